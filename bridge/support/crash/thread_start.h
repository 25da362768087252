#pragma once
// Gives every thread started after the crash handler's installation its own alternate signal
// stack, so that a stack overflow on any thread (link threads, workers, the transport's and
// Qt's threads alike) reaches the handler. This program defines pthread_create; the dynamic
// linker binds every call in the process to it, and it starts the new thread through a small
// trampoline that arms the stack before running the thread's own routine.
//
// Thread: arming is one atomic flag; pthread_create stays as thread-safe as the C library's.

namespace crash {

void ArmStacksForNewThreads();

}  // namespace crash
