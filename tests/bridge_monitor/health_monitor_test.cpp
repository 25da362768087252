// The once-a-second pass: the service manager's readiness and status line (at most once a
// second), and the watchdog's pings, which stop while a thread is hung and come back with it.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "bridge/monitor/health_monitor.h"
#include "platform/event.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = monitor::HealthMonitor::Clock;

class RecordingNotifier : public monitor::ServiceNotifier {
 public:
  // Stores a copy, since the view need not outlive the call.
  void Notify(std::string_view assignment) override { sent.emplace_back(assignment); }
  // Empties the list as it returns it, so each check sees only what was sent since the one before.
  std::vector<std::string> Take() { return std::exchange(sent, {}); }
  std::vector<std::string> sent;
};

class HealthMonitorTest : public ::testing::Test {
 protected:
  // Both links start with the station registered and the recorder up, which the status line counts
  // as healthy. The records carry the names of the configured links.
  void SetUp() override {
    registry.Configure({{"cam-1", "raysharp", "127.0.0.2:80", "127.0.0.1:5610", true},
                        {"cam-2", "uniview", "127.0.0.3:80", "127.0.0.1:5610", true}});
    registry.SetServiceOn(true);
    cam1 = std::make_shared<health::LinkHealth>(health::LinkIdentity{"cam-1", "raysharp", "", "", true});
    cam2 = std::make_shared<health::LinkHealth>(health::LinkIdentity{"cam-2", "uniview", "", "", true});
    registry.Attach(cam1);
    registry.Attach(cam2);
    for (auto& record : {cam1, cam2}) {
      record->StationRegistered();
      record->RecorderUp();
    }
  }
  // Without a watchdog period the monitor ticks every 1000 ms; with 2s it ticks every 500 ms. The
  // name given to the work thread's progress is the one HungThread returns.
  monitor::HealthMonitor Make(std::optional<std::chrono::microseconds> watchdog) {
    return monitor::HealthMonitor(registry, notifier, {60s, watchdog}, {{"the work thread", &work}});
  }

  health::HealthRegistry registry;
  RecordingNotifier notifier;
  platform::ThreadProgress work;
  std::shared_ptr<health::LinkHealth> cam1, cam2;
};

TEST_F(HealthMonitorTest, ReadyThenStatusLinesAtMostOnceASecond) {
  auto monitor = Make(std::nullopt);
  // The monitor is told the time instead of reading it, so the test steps through seconds without
  // sleeping.
  const Clock::time_point t0 = Clock::now();
  monitor.Ready(t0);
  // One notification carries both assignments, separated by a line break.
  EXPECT_EQ(notifier.Take(), std::vector<std::string>{"READY=1\nSTATUS=2 links: 2 healthy, 0 down"});

  monitor.Tick(t0 + 100ms);  // nothing changed
  EXPECT_TRUE(notifier.Take().empty());
  cam2->RecorderFailed("login failed (HTTP 401)", 5s);
  monitor.Tick(t0 + 500ms);  // changed within the second: held back
  EXPECT_TRUE(notifier.Take().empty());
  // The second is counted from the line sent by Ready at t0, so the change held back at 500 ms
  // goes out now.
  monitor.Tick(t0 + 1000ms);
  EXPECT_EQ(notifier.Take(),
            std::vector<std::string>{"STATUS=2 links: 1 healthy, 1 down (cam-2: recorder refused the login)"});
  EXPECT_EQ(monitor.Count().worst, health::HealthLevel::kDegraded);

  // The recovery at 1200 ms falls within a second of the line sent at 1000 ms and is held back. By
  // 2500 ms the link has failed again, so the text equals the last one sent and no line follows.
  cam2->RecorderUp();
  monitor.Tick(t0 + 1200ms);
  cam2->RecorderFailed("login failed (HTTP 401)", 5s);
  monitor.Tick(t0 + 1500ms);  // back where it was sent: nothing to say
  monitor.Tick(t0 + 2500ms);
  EXPECT_TRUE(notifier.Take().empty());
  monitor.Stopping();
  EXPECT_EQ(notifier.Take(), std::vector<std::string>{"STOPPING=1"});
  EXPECT_EQ(monitor.TickPeriod(), 1000ms);
}

TEST_F(HealthMonitorTest, WatchdogPingsAtHalfThePeriodWhileEveryThreadProgresses) {
  auto monitor = Make(2s);
  EXPECT_EQ(monitor.TickPeriod(), 500ms);
  const Clock::time_point t0 = Clock::now();
  monitor.Ready(t0);
  std::vector<Clock::duration> pings;
  // Nine ticks give five pings. Ready's own ping is collected in the first round, so the tick at 0
  // ms must not add another.
  for (auto at = 0ms; at <= 4000ms; at += 500ms) {
    monitor.Tick(t0 + at);
    for (const std::string& sent : notifier.Take()) {
      if (sent == "WATCHDOG=1") pings.push_back(at);
    }
  }
  // Ready pings at once; then every second.
  EXPECT_EQ(pings, (std::vector<Clock::duration>{0ms, 1000ms, 2000ms, 3000ms, 4000ms}));
}

TEST_F(HealthMonitorTest, NoPingWhileALinkOrTheWorkThreadIsHung) {
  auto monitor = Make(2s);
  const Clock::time_point t0 = Clock::now();
  monitor.Ready(t0);
  // Drops what Ready sent, including its ping, which would fail the check for no pings below.
  notifier.Take();

  // A link thread out of its waits (a stand-in thread that holds a lock the test owns).
  std::mutex hang;
  // Taken before the thread starts, so that the thread is sure to block on it.
  std::unique_lock held(hang);
  platform::Event started(platform::Event::ResetMode::kManual);
  std::thread linkThread([&] {
    const platform::AttachedProgress attached(cam1->LinkThread());
    started.Set();
    std::lock_guard stuck(hang);
  });
  ASSERT_TRUE(started.Wait(10000));
  // The thread attached a little before this moment. 1100 ms later is therefore surely past the
  // 1000 ms bound, while 900 ms leaves 100 ms for the delay in between.
  const Clock::time_point stuckFrom = Clock::now();
  testsupport::StderrCapture trace;
  EXPECT_FALSE(monitor.HungThread(stuckFrom + 900ms));
  EXPECT_EQ(monitor.HungThread(stuckFrom + 1100ms), "Link cam-1");
  // Eight ticks, from 1100 to 4600 ms, all during the same hang: none may ping, and together they
  // write one warning.
  for (auto at = 1100ms; at <= 5000ms; at += 500ms) monitor.Tick(stuckFrom + at);
  for (const std::string& sent : notifier.Take()) EXPECT_NE(sent, "WATCHDOG=1");
  EXPECT_TRUE(trace.WaitForLine("[ZELBridge] Link cam-1 has made no progress for more than 1000 ms; the service "
                                 "manager's watchdog is no longer told that the bridge is alive.",
                                 5s));
  EXPECT_EQ(trace.LinesWith("has made no progress").size(), 1u);  // once per hang

  // Must come before the join, which would otherwise wait forever.
  held.unlock();
  linkThread.join();
  testsupport::StderrCapture again;
  monitor.Tick(stuckFrom + 5500ms);
  // The first tick after the hang pings at once. No status line comes with it, as the hang did not
  // change the links' health.
  EXPECT_EQ(notifier.Take(), std::vector<std::string>{"WATCHDOG=1"});
  EXPECT_TRUE(again.WaitForLine("[ZELBridge] Link cam-1 makes progress again.", 5s));

  // The work thread the same way.
  std::unique_lock heldAgain(hang);
  platform::Event workStarted(platform::Event::ResetMode::kManual);
  std::thread workThread([&] {
    const platform::AttachedProgress attached(work);
    workStarted.Set();
    std::lock_guard stuck(hang);
  });
  ASSERT_TRUE(workStarted.Wait(10000));
  // Asks directly with a time 1100 ms ahead instead of ticking.
  EXPECT_EQ(monitor.HungThread(Clock::now() + 1100ms), "the work thread");
  heldAgain.unlock();
  workThread.join();
}

}  // namespace
