#pragma once
// The process's limit of open files. Every running link holds its station connection and its
// recorder's, more while one is being replaced; a thousand links need more than the usual soft
// limit of 1024.
//
// Threads: called on the main thread at start-up, before the links run.

#include <cstddef>
#include <cstdint>

// The hard limit the bridge asks for when it may raise it (as root or with CAP_SYS_RESOURCE).
inline constexpr uint64_t kWantedHardFileLimit = 65536;

// Raises the soft limit to the hard one, and first the hard one to kWantedHardFileLimit (within
// the kernel's nr_open) when the process may. A refusal is traced, once.
void RaiseOpenFileLimit();

// Descriptors that `links` links may hold at once, with room for the rest of the process.
uint64_t DescriptorsForLinks(size_t links);

// Traces one line when the soft limit is below DescriptorsForLinks(links); true when it is not.
bool CheckOpenFileLimit(size_t links);
