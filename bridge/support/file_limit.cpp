#include "bridge/support/file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/trace.h"

namespace {

// Station connection, recorder connection and one more while a connection is replaced.
constexpr uint64_t kDescriptorsPerLink = 3;
// The window, the listener, the transport, logs and libraries.
constexpr uint64_t kDescriptorsBesideLinks = 256;

// The most any process may have open (fs.nr_open).
uint64_t KernelMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t value = 0;
  if (in >> value && value > 0) return value;
  return 1024 * 1024;
}

}  // namespace

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(std::min(kWantedHardFileLimit, KernelMaximum()));
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    // Only a process that may raise its hard limit succeeds; the others keep theirs.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    platform::TraceF(platform::TraceLevel::kWarning, "[ZELBridge] - Cannot raise the open-file limit: %s",
                     std::strerror(errno));
  }
}

uint64_t DescriptorsForLinks(size_t links) {
  return kDescriptorsBesideLinks + kDescriptorsPerLink * static_cast<uint64_t>(links);
}

bool CheckOpenFileLimit(size_t links) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const uint64_t needed = DescriptorsForLinks(links);
  if (limit.rlim_cur >= needed) return true;
  platform::TraceF(platform::TraceLevel::kWarning,
                   "[ZELBridge] - The open-file limit of %llu is too low for %zu links, which may need %llu: links "
                   "will fail to connect. Raise it (LimitNOFILE=%llu in the service unit, or ulimit -Hn).",
                   static_cast<unsigned long long>(limit.rlim_cur), links, static_cast<unsigned long long>(needed),
                   static_cast<unsigned long long>(needed));
  return false;
}
