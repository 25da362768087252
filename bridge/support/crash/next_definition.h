#pragma once
// Where the crash handler's replacements of C library routines pass a call on to: the
// definition the call would have reached without them. In a sanitizer build that is the
// sanitizer's interceptor, which must see every thread start and every signal handler change
// (a thread started past it is unknown to the sanitizer and crashes it); otherwise it is the
// C library's.
//
// Thread: any; looks the name up in the dynamic linker, so call it before signal handlers
// could need the answer and keep what it returns.

namespace crash {

// Nothing when neither has the routine.
void* NextDefinition(const char* name);

}  // namespace crash
