// The open-file limit: raised at start-up as far as the process may, and one trace line when it
// is still too low for the links loaded. Each case runs in a forked child, whose limits it may
// lower for good.
#include "bridge/support/file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "tests/support/fork_child.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;

uint64_t NrOpen() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t value = 1024 * 1024;
  in >> value;
  return value;
}

// Raising a hard limit takes CAP_SYS_RESOURCE, which root in a container may lack.
bool MayRaiseHardLimits() {
  constexpr int kCapSysResource = 24;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> kCapSysResource) & 1;
  }
  return false;
}

TEST(OpenFileLimit, TooLowForTheLinksLoadedIsSaidInOneLine) {
  testsupport::StderrCapture trace;
  pid_t child = testsupport::ForkChild([] {
    const rlimit low{512, 512};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
    return !CheckOpenFileLimit(1000) && CheckOpenFileLimit(50);
  });
  ASSERT_TRUE(testsupport::ChildSucceeded(child));
  auto line = trace.WaitForLine("The open-file limit of 512 is too low for 1000 links, which may need", 5s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("LimitNOFILE="), std::string::npos) << *line;
  EXPECT_EQ(trace.LinesWith("open-file limit").size(), 1u);
}

TEST(OpenFileLimit, SoftGoesToHardAndHardUpWhereThePrivilegeAllows) {
  struct Case {
    const char* name;
    bool dropPrivilege;
  };
  for (const Case& c : {Case{"unprivileged", true}, Case{"privileged", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.dropPrivilege && !MayRaiseHardLimits()) continue;  // only a privileged run shows that way
    const uint64_t wantedHard = std::min<uint64_t>(kWantedHardFileLimit, NrOpen());
    pid_t child = testsupport::ForkChild([&] {
      const rlimit start{1024, 2048};
      if (setrlimit(RLIMIT_NOFILE, &start) != 0) return false;
      if (c.dropPrivilege && ::geteuid() == 0 && ::setuid(65534) != 0) return false;
      RaiseOpenFileLimit();
      rlimit now{};
      getrlimit(RLIMIT_NOFILE, &now);
      const uint64_t hard = c.dropPrivilege ? 2048 : wantedHard;
      return now.rlim_max == hard && now.rlim_cur == hard;
    });
    EXPECT_TRUE(testsupport::ChildSucceeded(child));
  }
}

}  // namespace
