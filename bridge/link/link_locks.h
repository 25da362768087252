#pragma once
// The three locks of a link. The connection lock may be held while taking the data or the queue
// lock, and the data lock while taking the queue lock; never the reverse.
// - connection: the station connection and every call into the transport, the recorder client
//   and its translation; a recorder report is handled entirely under it, so reports apply one
//   at a time.
// - data: the session's station key and alternate addresses; the state's device description,
//   registration message, storage model, storage info, command queue and status note.
// - queue: the state's status block, channel masks, status changes and event records.
//
// The connection lock is recursive: a report applied under it may send at once (a storage info
// the report completed goes out through the session's send, which takes the lock for any
// caller), and the stop procedure holds it across the logout's send so that no report sends
// between the logout and the close. The data and queue locks are plain: nothing that holds one
// calls anything that takes it.

#include "platform/annotated_mutex.h"

struct LinkLocks {
  platform::sync::RecursiveMutex connection;
  platform::sync::Mutex data;
  platform::sync::Mutex queue;
};
