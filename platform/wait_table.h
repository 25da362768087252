#pragma once
// The kernel's table of this process's sleeping waiters (events, mutexes, condition variables
// all sleep on futexes). Since Linux 6.16 a threaded process gets a table of its own, sized by
// the CPU count: 16 slots on a 2-CPU machine. A thousand links put some ten thousand waiters
// in it, so every wake-up walks hundreds of foreign entries under the slot's lock. Sizing the
// table for the waiters expected keeps a wake-up at a few entries.
//
// Threads: any; the kernel moves existing waiters to the new table.

#include <cstddef>

namespace platform {

// Grows the table to at least one slot per expected sleeper (a power of two, capped at 65536).
// True when it holds that many now; false on a kernel without per-process tables (whose
// waiters share the system-wide table) or when the kernel refused.
bool ReserveWaitSlots(std::size_t sleepers);

// The table's slot count; 0 when the process uses the system-wide table, -1 when the kernel
// cannot tell.
long WaitSlots();

}  // namespace platform
