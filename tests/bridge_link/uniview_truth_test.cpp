// What the station shows of a Uniview-family recorder is what the recorder reports, through
// twin links, restarts, a listener port held by another program, station gaps, recorder
// reboots, pushes racing each other and a recorder still booting: the whole chain, simulator
// -> listener -> link -> station stand-in, on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "bridge/support/window_messages.h"
#include "tests/bridge_link/uniview_chain.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace linktest;

constexpr const char* kSubscriptionPath = "/LAPI/V1.0/System/Event/Subscription";

bool IsLogin(const Json::Value& line, int result) {
  return Text(line, "type") == "login" && line["result"].asInt() == result;
}

// Two station logins that watch the same recorder each get every push.
TEST(UniviewTruth, TwoLinksWatchingOneRecorderBothGetEveryPush) {
  UniviewChain c;
  ASSERT_TRUE(c.LaunchRecorders(1));
  ASSERT_TRUE(c.AddLeg(0));
  ASSERT_TRUE(c.AddLeg(0));
  for (size_t leg : {0u, 1u}) ASSERT_TRUE(c.WaitForRegistration(leg)) << leg;
  ASSERT_TRUE(c.recorders->WaitForCount(0, "subscribe", 2, 10));
  for (size_t leg : {0u, 1u}) ASSERT_TRUE(c.NextWhere(leg, StatusIs({}, {3}))) << leg;

  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 2));
  for (size_t leg : {0u, 1u}) EXPECT_TRUE(c.NextWhere(leg, StatusIs({2}, {3}))) << leg;
  ASSERT_TRUE(c.Push(0, "MotionAlarmOff", 2));
  for (size_t leg : {0u, 1u}) EXPECT_TRUE(c.NextWhere(leg, StatusIs({}, {3}))) << leg;
}

// The service stops and starts while the recorder answers slowly: the new link's client is
// registered while the old one, still ending, holds the recorder's address, and it keeps its
// pushes once the old one is gone.
TEST(UniviewTruth, ANewLinkKeepsItsPushesWhenTheOldOneEndsSlowly) {
  UniviewChain c;
  ASSERT_TRUE(c.Start(1));
  Json::Value subscriptions = c.recorders->Subscriptions(0);
  ASSERT_EQ(subscriptions.size(), 1u);
  Json::Value slow;
  slow["path"] = std::string(kSubscriptionPath) + "/" + std::to_string(subscriptions[0]["id"].asInt());
  slow["seconds"] = 2;
  ASSERT_TRUE(c.recorders->Command("delay", slow));

  std::optional<size_t> next = c.AddLeg(0);
  ASSERT_TRUE(next);
  ASSERT_TRUE(c.WaitForRegistration(*next));
  ASSERT_TRUE(c.recorders->WaitForCount(0, "subscribe", 2, 10));
  c.legs[0]->link->RequestStop();
  c.legs[0]->link.reset();  // waits for the slow unsubscription
  ASSERT_EQ(c.recorders->Count(0, "unsubscribe"), 1);

  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 1));
  EXPECT_TRUE(c.NextWhere(*next, StatusIs({1}, {3})));
}

// The listener port is held by another program when the service starts and freed later: the
// client takes it as soon as it can, whatever its session does, and says so once each way; what
// the recorder pushed meanwhile was refused, so the session reads its state again.
TEST(UniviewTruth, AListenerPortHeldAtTheStartIsTakenOnceFree) {
  // Not inherited by the stand-ins started below, which would hold the port on.
  int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  int both = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof(both));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  // Bound, not listening: the recorder's pushes to the port are refused at once.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  socklen_t length = sizeof(any);
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&any), &length), 0);
  const uint16_t port = ntohs(any.sin6_port);
  const std::string held = "HTTP listener cannot listen on port " + std::to_string(port) + ":";

  testsupport::StderrCapture trace;
  UniviewChain c(port);
  ASSERT_TRUE(c.Start(1));
  ASSERT_TRUE(trace.WaitForLine(held, 10s));
  // The recorder pushes to the held port and is refused: channel 2 loses its video.
  ASSERT_EQ(c.recorders->Push(0, "VideoLossAlarmOn", 2), 1);
  ASSERT_TRUE(c.recorders->WaitForCount(0, "push-failed", 1, 10));
  ASSERT_EQ(c.recorders->Count(0, "subscribe"), 1);

  ::close(blocker);
  ASSERT_TRUE(trace.WaitForLine("HTTP listener listens on port " + std::to_string(port) + " now", 10s));
  EXPECT_TRUE(c.NextWhere(0, StatusIs({}, {2, 3})));
  ASSERT_TRUE(c.recorders->WaitForCount(0, "subscribe", 2, 10));
  EXPECT_EQ(c.recorders->Count(0, "unsubscribe"), 1);
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 1));
  EXPECT_TRUE(c.NextWhere(0, StatusIs({1}, {2, 3})));
  EXPECT_EQ(trace.LinesWith(held).size(), 1u);
}

// The station is away while a motion alarm ends: the recorder session goes on without it, and
// the first status blocks after the link is back show the alarm ended.
TEST(UniviewTruth, AnAlarmThatEndedWhileTheStationWasAwayShowsEndedWhenItIsBack) {
  UniviewChain c;
  ASSERT_TRUE(c.Start(1));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 1));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({1}, {3})));
  const int devices = c.recorders->Count(0, "device");

  station::StationProcess& station = c.legs[0]->station;
  station.Command("login-result 2");
  size_t posts = c.harness.PostCount();
  station.Command("drop");
  ASSERT_TRUE(c.harness.WaitForPost(UM_LINKSTATE, 0, 5s, posts));
  // The link is away for good until the station takes its logins again.
  ASSERT_TRUE(station.WaitFor([](const Json::Value& l) { return IsLogin(l, 2); }, 10s, c.legs[0]->at + 1));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOff", 1));
  ASSERT_TRUE(c.Push(0, "VideoLossAlarmOn", 2));
  station.Command("login-result auto");

  ASSERT_TRUE(station.WaitFor([](const Json::Value& l) { return IsLogin(l, 0); }, 10s, c.legs[0]->at + 1,
                              &c.legs[0]->at));
  EXPECT_TRUE(c.NextWhere(0, StatusIs({}, {2, 3})));
  EXPECT_EQ(c.recorders->Count(0, "unsubscribe"), 0);
  EXPECT_EQ(c.recorders->Count(0, "device"), devices);
}

// Short periods everywhere but the subscription's: 300 s, as the recorders are asked, renewed
// no later than 30 s before its end, and the storage read once a minute. Only the check of the
// subscription is short.
LinkTimings LongSubscription() {
  LinkTimings timings = QuickTimings();
  timings.uniview.subscriptionSeconds = 300;
  timings.uniview.renewalMarginMs = 30000;
  timings.uniview.storagePollMs = 60000;
  return timings;
}

// A reboot forgets subscriptions and nonces and pushes no "off" for what was on: the client
// finds the recorder back within a check, the station sees the alarm ended, and new alarms flow.
TEST(UniviewTruth, AShortRebootIsFoundAtOnceAndTheStationSeesTheRecordersTrueState) {
  UniviewChain c;
  c.harness.m_timings = LongSubscription();
  ASSERT_TRUE(c.Start(1));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 2));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({2}, {3})));
  ASSERT_TRUE(c.Reboot(0, 0.5));
  EXPECT_TRUE(c.NextWhere(0, StatusIs({}, {3})));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 1));
  EXPECT_TRUE(c.NextWhere(0, StatusIs({1}, {3})));
}

// A recorder away for long forgot every nonce too: it is neither taken for a wrong password nor
// kept waiting for the back-off of one, and its alarms flow again as soon as it answers.
TEST(UniviewTruth, ALongRebootIsNotTakenForAWrongPassword) {
  UniviewChain c;
  ASSERT_TRUE(c.Start(1));
  testsupport::StderrCapture trace;
  ASSERT_TRUE(c.Reboot(0, 2.5));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 1));
  EXPECT_TRUE(c.NextWhere(0, StatusIs({1}, {3})));

  EXPECT_TRUE(trace.LinesWith("login refused").empty());
  // Every pause while it was away is one for a recorder that did not answer.
  const std::regex pause("next try in ([0-9]+) ms");
  std::vector<std::string> tries = trace.LinesWith("next try in");
  EXPECT_FALSE(tries.empty());
  for (const std::string& line : tries) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, pause)) << line;
    EXPECT_LE(std::stoul(match[1].str()), c.harness.m_timings.uniview.longestRetryMs) << line;
  }
}

// Holds back the hand-off of the first request of one sender until the sender's next request
// has been handed off, or for a given time when none comes.
class HoldFirstHandOff {
 public:
  EventServerOptions Options() {
    EventServerOptions options;
    options.handOffGate = [this](std::string_view sender, std::function<void()> handOff) {
      std::unique_lock lock(m_lock);
      if (sender == m_sender && m_armed) {
        m_armed = false;
        m_held = std::move(handOff);
        m_changed.notify_all();
        return;
      }
      lock.unlock();
      handOff();
      lock.lock();
      if (sender == m_sender && m_held) ++m_overtaking;
      m_changed.notify_all();
    };
    return options;
  }
  void Arm(const std::string& sender) {
    std::lock_guard lock(m_lock);
    m_sender = sender;
    m_armed = true;
  }
  bool WaitUntilHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return static_cast<bool>(m_held); });
  }
  // Lets the held hand-off go once another one of the sender overtook it, or after `longest`.
  void ReleaseAfterTheNextOr(std::chrono::milliseconds longest) {
    std::function<void()> held;
    {
      std::unique_lock lock(m_lock);
      m_changed.wait_for(lock, longest, [&] { return m_overtaking > 0; });
      held = std::move(m_held);
      m_held = nullptr;
    }
    if (held) held();
  }
  void Release() { ReleaseAfterTheNextOr(0ms); }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::string m_sender;
  bool m_armed = false;
  std::function<void()> m_held;
  int m_overtaking = 0;
};

// A recorder pushes an alarm's start and end one after the other, each on a connection of its
// own, the end once the start was answered. However long the start's hand-off takes, the end
// reaches the link after it, and the station is left showing the channel quiet.
TEST(UniviewTruth, PushesReachTheStationInTheOrderTheRecorderSentThem) {
  HoldFirstHandOff gate;
  UniviewChain c(0, gate.Options());
  struct ReleaseAtEnd {
    HoldFirstHandOff& gate;
    ~ReleaseAtEnd() { gate.Release(); }  // before the listener stops
  } release{gate};
  ASSERT_TRUE(c.Start(1));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {3})));

  gate.Arm(c.recorders->Recorders()[0].address);
  ASSERT_EQ(c.recorders->Push(0, "MotionAlarmOn", 1), 1);
  ASSERT_TRUE(gate.WaitUntilHeld(10s));
  ASSERT_EQ(c.recorders->Push(0, "MotionAlarmOff", 1), 1);
  gate.ReleaseAfterTheNextOr(1500ms);
  ASSERT_TRUE(c.recorders->WaitForCount(0, "push-sent", 2, 10));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({1}, {3})));
  EXPECT_TRUE(c.NextWhere(0, StatusIs({}, {3})));
}

// A recorder still booting refuses its channel list: the link asks again after the pause and
// registers the device once the recorder gives it.
TEST(UniviewTruth, ARefusedChannelListIsAskedAgainUntilTheLinkRegisters) {
  UniviewChain c;
  ASSERT_TRUE(c.LaunchRecorders(1));
  Json::Value booting;
  booting["path"] = "/LAPI/V1.0/Channels/System/ChannelDetailInfos";
  booting["count"] = 2;
  ASSERT_TRUE(c.recorders->Command("refuse", booting));
  testsupport::StderrCapture trace;
  ASSERT_TRUE(c.AddLeg(0));
  ASSERT_TRUE(c.WaitForRegistration(0));
  EXPECT_EQ(c.recorders->Count(0, "refused"), 2);
  EXPECT_EQ(c.recorders->Count(0, "channels"), 1);
  EXPECT_EQ(trace.LinesWith("channel list refused (HTTP 400, ResponseCode 1)").size(), 2u);
  ASSERT_TRUE(c.recorders->WaitForCount(0, "subscribe", 1, 10));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 2));
  EXPECT_TRUE(c.NextWhere(0, StatusIs({2}, {3})));
}

}  // namespace
