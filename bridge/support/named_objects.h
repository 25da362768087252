#pragma once
// The bridge's rule for the system-wide objects it shares with the station software: a named
// object is "Global\" + its name, opened when it exists and created otherwise, usable by every
// local user; an empty or missing name gives an unnamed object of this process.
//
// Threads: callable from any thread; the caller owns what is returned.

#include <memory>

#include "platform/event.h"
#include "platform/mutex.h"

// An existing event keeps its state and reset mode; a new one starts non-signalled with the
// reset mode asked for. Null on failure.
std::unique_ptr<platform::Event> OpenNamedEvent(const char* name, bool manualReset);

// A new mutex is not owned. Null on failure.
std::unique_ptr<platform::Mutex> OpenNamedMutex(const char* name);
