// The firewall step off the window thread, with its time limit, and the ufw way against a
// stand-in ufw on PATH (never the machine's own firewall).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>

#include "bridge/shell/firewall_step.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Captures stderr from construction until Take. Google Test allows one such capture at a time, so
// Take has to be called before the next Traces is made.
class Traces {
 public:
  Traces() { testing::internal::CaptureStderr(); }
  std::string Take() { return testing::internal::GetCapturedStderr(); }
};

// Runs one report after another through a step whose rule is replaced by a function that blocks.
// The port handed over, the time Request takes and the trace written for the report are checked
// for each.
TEST(FirewallStepTest, TheWindowThreadNeverWaitsAndEveryOutcomeIsTraced) {
  struct Case {
    const char* what;
    FirewallReport report;
    // Pieces that must occur in the trace, not the whole of it; the text for no firewall, for one,
    // is given only up to the middle of its line.
    std::vector<std::string> traced;
  };
  FirewallReport changed{FirewallKind::kUfw, {"ufw: added rule allow 24000/tcp (comment QB-ZEL)"}, {}, false};
  FirewallReport refused{FirewallKind::kUfw, {}, {"ufw: 'ufw allow 24000/tcp comment QB-ZEL' ended with status 1"}, false};
  FirewallReport inPlace{FirewallKind::kFirewalld, {}, {}, false};
  FirewallReport none{FirewallKind::kNone, {}, {}, false};
  // A late report has both a failure and the timedOut flag, and the trace is expected to have a
  // line for each. The 0.2 s in the second comes from the 200 ms limit given to the step below.
  FirewallReport late{FirewallKind::kUfw, {}, {"ufw: 'ufw status' did not finish in time and was stopped"}, true};
  const Case cases[] = {
      {"a change", changed, {"[ZELBridge] - Firewall: ufw: added rule allow 24000/tcp (comment QB-ZEL)\n"}},
      {"a refusal", refused, {"[ZELBridge] - Firewall: ufw: 'ufw allow 24000/tcp comment QB-ZEL' ended with status 1\n"}},
      {"the rule in place", inPlace, {"[ZELBridge] - Firewall: firewalld already lets TCP 24000 in (rule QB-ZEL).\n"}},
      {"no firewall", none, {"[ZELBridge] - Firewall: neither firewalld nor an active ufw found; TCP 24000 is left"}},
      {"too late", late,
       {"[ZELBridge] - Firewall: ufw: 'ufw status' did not finish in time and was stopped\n",
        "[ZELBridge] - Firewall: the step for TCP 24000 did not finish within 0.2 s; the bridge goes on"}},
  };
  for (const Case& c : cases) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the rule function writes it on the step's side while the test's thread reads
    // it.
    std::atomic<int> seenPort{0};
    Traces traces;
    {
      // The step lives in an inner block so that it is gone before the trace is taken. What its
      // function refers to is declared outside and outlives it.
      FirewallStep step(
          [&](int port, FirewallDeadline deadline) {
            seenPort = port;
            // The rule takes its time, as a firewall may; the window goes on meanwhile.
            released.wait_until(deadline);
            return c.report;
          },
          200ms);
      const auto asked = std::chrono::steady_clock::now();
      step.Request(24000);
      // The function is released only after this check. If Request ran it on this thread, it would
      // wait out the full 200 ms limit and miss the 50 ms bound.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 50ms) << c.what;
      release.set_value();
      ASSERT_TRUE(step.WaitIdle(5s)) << c.what;
    }
    const std::string trace = traces.Take();
    EXPECT_EQ(seenPort, 24000) << c.what;
    for (const auto& line : c.traced) EXPECT_NE(trace.find(line), std::string::npos) << c.what << "\n" << trace;
  }
}

// The first rule run is held until three requests have been made, so the later ones arrive while
// it is busy or has not yet begun.
TEST(FirewallStepTest, RequestsMadeWhileOneRunsEndWithTheLatestPort) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> ports;
  std::mutex lock;
  Traces traces;
  {
    FirewallStep step([&](int port, FirewallDeadline deadline) {
      released.wait_until(deadline);
      // The function fills ports away from the test's thread. The test reads the list without the
      // lock further down, after WaitIdle has returned and the step is destroyed.
      std::lock_guard guard(lock);
      ports.push_back(port);
      return FirewallReport{FirewallKind::kNone, {}, {}, false};
    });
    step.Request(24000);
    step.Request(24001);
    step.Request(24002);
    release.set_value();
    ASSERT_TRUE(step.WaitIdle(5s));
  }
  (void)traces.Take();
  ASSERT_FALSE(ports.empty());
  // How many runs there are depends on timing. If 24000 was picked up at once, the list is 24000,
  // 24002; if the step was slow to begin, it may be 24002 alone. Three runs would mean that a
  // request already replaced was still carried out.
  EXPECT_LE(ports.size(), 2u);
  EXPECT_EQ(ports.back(), 24002);
}

// A stand-in ufw: answers `status` with the given text, logs every call, and hangs when asked to.
class UfwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (m_folder.Path().string() + ":" + m_oldPath).c_str(), 1);
    // No firewalld: the system bus is one that does not exist.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (m_folder / "no-bus").string()).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", m_oldPath.c_str(), 1);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // Writes the script anew. The status text is placed between single quotes in the shell code, so
  // it must not contain one itself.
  void WriteUfw(const std::string& status, bool hang) const {
    const fs::path ufw = m_folder / "ufw";
    // The call and the process id are written before the hang, so both can be read even when the
    // script is stopped. With exec, sleep takes over the shell's process id; as a child it would
    // have its own, and the id in the file would say nothing about it.
    testsupport::WriteFile(ufw, "#!/bin/sh\n"
                                "echo \"$*\" >> '" + Log().string() + "'\n"
                                "echo $$ > '" + (m_folder / "pid").string() + "'\n" +
                                (hang ? "exec sleep 3600\n" : "") +
                                "if [ \"$1\" = status ]; then printf '%s' '" + status + "'; fi\n");
    // The file needs the execute bit to be run as a command.
    fs::permissions(ufw, fs::perms::owner_all);
  }
  fs::path Log() const { return m_folder / "calls"; }

  testsupport::TempFolder m_folder;
  std::string m_oldPath;
};

// Two rules are in place, and only the one on 23000 has the QB-ZEL comment. That one is replaced,
// while port 22 must not appear in the changes or in the calls.
TEST_F(UfwTest, TheRuleMovesToTheNewPortAndEachChangeIsReported) {
  WriteUfw("Status: active\n\nTo   Action  From\n--   ------  ----\n"
           "23000/tcp   ALLOW   Anywhere   # QB-ZEL\n22/tcp   ALLOW   Anywhere\n",
           false);
  const FirewallReport report =
      EnsureFirewallRule(24000, FirewallMode::kManaged, std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(report.kind, FirewallKind::kUfw);
  EXPECT_FALSE(report.timedOut);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(report.changes, (std::vector<std::string>{"ufw: deleted rule allow 23000/tcp (QB-ZEL)",
                                                      "ufw: added rule allow 24000/tcp (comment QB-ZEL)"}));
  // The log gives the exact calls in order: read the status, delete the old port, allow the new
  // one. The script joins its arguments with spaces, so each call is one line.
  EXPECT_EQ(testsupport::ReadFile(Log()), "status\ndelete allow 23000/tcp\nallow 24000/tcp comment QB-ZEL\n");
}

TEST_F(UfwTest, AnInactiveUfwLeavesTheFirewallAloneUnlessNftablesIsAskedFor) {
  WriteUfw("Status: inactive\n", false);
  const FirewallReport report =
      EnsureFirewallRule(24000, FirewallMode::kManaged, std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(report.kind, FirewallKind::kNone);
  EXPECT_TRUE(report.changes.empty());
  EXPECT_EQ(testsupport::ReadFile(Log()), "status\n");
  const FirewallReport off = EnsureFirewallRule(24000, FirewallMode::kOff, std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(off.kind, FirewallKind::kNone);
  // The script appends to its log, so a second question would have made this two status lines.
  EXPECT_EQ(testsupport::ReadFile(Log()), "status\n");  // not even asked
}

TEST_F(UfwTest, AHungUfwIsStoppedAtTheDeadline) {
  WriteUfw("", true);
  const auto started = std::chrono::steady_clock::now();
  const FirewallReport report = EnsureFirewallRule(24000, FirewallMode::kManaged, started + 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  // Far looser than the 300 ms deadline, to allow for a slow machine, yet far below the hour the
  // script would sleep.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(report.timedOut);
  EXPECT_EQ(report.failures, (std::vector<std::string>{"ufw: 'ufw status' did not finish in time and was stopped"}));
  const pid_t hung = std::stoi(testsupport::ReadFile(m_folder / "pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it is gone and
  // has been reaped, since an unreaped zombie would still be found.
  EXPECT_EQ(::kill(hung, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
