#pragma once
// Lock annotations the compiler checks: clang's thread-safety analysis (-Wthread-safety) reads
// them, other compilers see nothing. State on a member which lock guards it (GUARDED_BY), on a
// function which locks its caller must hold (REQUIRES) or must not hold (EXCLUDES), and on lock
// types what they take and give back (CAPABILITY, ACQUIRE, RELEASE, SCOPED_CAPABILITY).
//
// What the analysis does not see: constructors and destructors, the bodies of lambdas (they
// start with nothing held; a wait's condition is therefore written as a loop in the function
// that holds the lock), and calls through pointers to functions.

#if defined(__clang__)
#define QB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QB_THREAD_ANNOTATION(x)
#endif

// A type whose objects are held and let go: a lock, or a role a thread plays.
#define CAPABILITY(kind) QB_THREAD_ANNOTATION(capability(kind))
// A type whose objects hold a capability from construction to destruction.
#define SCOPED_CAPABILITY QB_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the capability held.
#define GUARDED_BY(x) QB_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read or written only with the capability held.
#define PT_GUARDED_BY(x) QB_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds these, and still holds them when the function returns.
#define REQUIRES(...) QB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold these (the function takes them itself).
#define EXCLUDES(...) QB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (gives back) the capability and returns with it held (let go).
#define ACQUIRE(...) QB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the capability when it returns the value given.
#define TRY_ACQUIRE(...) QB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// From here on the capability counts as held: for code the analysis cannot follow to its
// caller (a library's callback, a thread's entry point).
#define ASSERT_CAPABILITY(x) QB_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to this capability.
#define RETURN_CAPABILITY(x) QB_THREAD_ANNOTATION(lock_returned(x))

// The function is not analysed; say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS QB_THREAD_ANNOTATION(no_thread_safety_analysis)
