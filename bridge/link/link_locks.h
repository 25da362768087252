#pragma once
// The three locks of a link, all recursive. The connection lock may be held while taking the
// data or the queue lock, and the data lock while taking the queue lock; never the reverse.
// - connection: the station connection and every call into the transport, the recorder client
//   pointer; a recorder report is handled entirely under it, so reports apply one at a time.
// - data: the session's station key and alternate addresses; the state's device description,
//   registration message, storage model, storage info, command queue and status note.
// - queue: the state's status block, channel masks, status changes and event records.

#include <mutex>

struct LinkLocks {
  std::recursive_mutex connection;
  std::recursive_mutex data;
  std::recursive_mutex queue;
};
