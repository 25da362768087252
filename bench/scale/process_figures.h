#pragma once
// What /proc says about a process of the bench (CPU time, memory, threads, descriptors,
// context switches) and about the machine's loopback sockets.
//
// Plain functions, callable from any thread; each call reads /proc afresh.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace scalebench {

struct ProcessSample {
  double cpuSeconds = 0;         // user + system, all threads, since the process started
  uint64_t contextSwitches = 0;  // voluntary + involuntary, summed over the live threads
  uint64_t wakeUps = 0;          // the voluntary ones: a thread slept and was woken
  uint64_t rssKiB = 0;
  int threads = 0;
  int fds = 0;
};

// Nothing when the process is gone.
std::optional<ProcessSample> SampleProcess(pid_t pid);

// CPU time (user + system, all threads) since the process started, from /proc/PID/stat alone:
// cheap enough to ask every second. Nothing when the process is gone.
std::optional<double> ProcessCpuSeconds(pid_t pid);

// IPv4 TCP sockets in TIME_WAIT whose local or remote port is one of `ports`.
int CountTimeWait(const std::vector<uint16_t>& ports);

}  // namespace scalebench
