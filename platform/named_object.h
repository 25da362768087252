#pragma once
// System-wide named events and mutexes, for processes of any local user.
//
// A name such as "Global\QEN_ZEL_BRIDGE_EXIT_EVENT" names one object for every process of the
// machine; $QB_NAMESPACE (platform/folders.h) is put in front of every name so that test runs
// can go side by side. Open-or-create is atomic. As on Windows, an object lives while any
// process holds it open: once every holder has closed it (a crash included) the next opener
// gets a fresh object, so a stale signalled event of an earlier run never reaches a new one.
// Every local user may open, wait on and signal the events and wait on and own the mutexes.
// An existing event keeps the reset mode it was created with.

#include <memory>
#include <string_view>

#include "platform/event.h"
#include "platform/mutex.h"

namespace platform {

// Null on failure (an empty name is a failure here; unnamed objects are made directly).
std::unique_ptr<Event> OpenOrCreateNamedEvent(std::string_view name, Event::ResetMode mode);
std::unique_ptr<Mutex> OpenOrCreateNamedMutex(std::string_view name);

}  // namespace platform
