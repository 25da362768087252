/*
 * Wraps pthread_create so that new threads arm a crash stack before their own routine runs. Until
 * ArmStacksForNewThreads sets the flag, calls pass straight through to the real function.
 */
#include "bridge/support/crash/thread_start.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <new>

#include "bridge/support/crash/handler.h"
#include "bridge/support/crash/next_definition.h"

namespace crash {
namespace {

using CreateRoutine = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> g_armed{false};
std::atomic<CreateRoutine> g_realCreate{nullptr};

// Threads racing here look up the same name and store the same answer, so no lock is needed.
CreateRoutine RealCreate() {
  CreateRoutine real = g_realCreate.load(std::memory_order_acquire);
  if (real != nullptr) return real;
  real = reinterpret_cast<CreateRoutine>(NextDefinition("pthread_create"));
  g_realCreate.store(real, std::memory_order_release);
  return real;
}

// Resolves at load time; a constructor that starts a thread earlier still gets the lookup through
// RealCreate.
[[gnu::constructor]] void ResolveRealCreate() { RealCreate(); }

struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

void* StartWithCrashStack(void* opaque) {
  const ThreadStart start = *static_cast<ThreadStart*>(opaque);
  // Freed before the routine runs, because a routine that ends in pthread_exit never returns here.
  delete static_cast<ThreadStart*>(opaque);
  ArmCrashStackForThread();
  return start.routine(start.argument);
}

}  // namespace

void ArmStacksForNewThreads() { g_armed.store(true, std::memory_order_release); }

}  // namespace crash

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) noexcept {
  const crash::CreateRoutine real = crash::RealCreate();
  if (real == nullptr) return ENOSYS;
  if (!crash::g_armed.load(std::memory_order_acquire)) return real(thread, attributes, routine, argument);
  auto* start = new (std::nothrow) crash::ThreadStart{routine, argument};
  // Without memory the thread still starts, just without the trampoline.
  if (start == nullptr) return real(thread, attributes, routine, argument);
  const int result = real(thread, attributes, crash::StartWithCrashStack, start);
  // On success the new thread owns `start` and may already have deleted it.
  if (result != 0) delete start;
  return result;
}
