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
//
// Supported subset: open-or-create only (no open-existing-only), events and mutexes sharing
// one name space (a name held by an event cannot be opened as a mutex: null), names up to
// about 240 bytes after escaping. Names are case-sensitive, as on Windows.
//
// How: each object is a POSIX shared-memory object "/qb.<namespace>.<name>" (bytes other than
// letters, digits, '_' and '-' written as %XX), mode 0666 whatever the umask. Every process
// that has it open holds a shared flock on it; opening and closing are serialised by an
// exclusive flock on "<object>.init", and an opener that can also lock the object exclusively
// is alone and initialises it afresh. The last closer removes both names. A process maps an
// object once; all its handles share that mapping.
//
// Threads: both functions may be called from any thread; the handles they return are owned
// by the caller and may be used from any thread.

#include <memory>
#include <string_view>

#include "platform/event.h"
#include "platform/mutex.h"

namespace platform {

// Null on failure (an empty name is a failure here; unnamed objects are made directly).
[[nodiscard]] std::unique_ptr<Event> OpenOrCreateNamedEvent(std::string_view name, Event::ResetMode mode);
[[nodiscard]] std::unique_ptr<Mutex> OpenOrCreateNamedMutex(std::string_view name);

}  // namespace platform
