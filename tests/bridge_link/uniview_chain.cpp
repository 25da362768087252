/*
 * Builds simulated recorders, links and stations into one chain, drives it and takes it down. The
 * constructor sets the listener port before a link exists; Start then launches the simulator, adds
 * a leg per recorder and waits for them in turn. LaunchRecorders has to succeed before the other
 * steps, which use the simulator without a check. Pushes and reboots are confirmed by comparing
 * the simulator's event counts with those taken beforehand.
 */
#include "tests/bridge_link/uniview_chain.h"

#include <gtest/gtest.h>

#include "bridge/config/link_record.h"
#include "bridge/listener/event_server.h"
#include "bridge/support/listener_port.h"

namespace linktest {

UniviewChain::UniviewChain(uint16_t listenerPort, std::optional<EventServerOptions> listener) {
  SetListenerPortSetting({listenerPort, 1});
  if (listener) {
    EXPECT_TRUE(StartEventServer(*listener));
    SetEventServerRunning(true);
  }
}

// The links go first, while the listener still runs; within a leg the link is destroyed before its
// station, being declared after it. The port setting is process-wide, so it is put back for the
// next test.
UniviewChain::~UniviewChain() {
  legs.clear();
  SetEventServerRunning(false);
  StopEventServer();
  SetListenerPortSetting({});
}

bool UniviewChain::Start(int count, const std::vector<std::string>& simArgs,
                         const std::vector<std::string>& stationArgs, bool waitForRegistration) {
  if (!LaunchRecorders(count, simArgs)) return false;
  for (size_t i = 0; i < recorders->Recorders().size(); ++i) {
    // The test is on the optional, so index 0 of the first leg counts as success.
    if (!AddLeg(i, stationArgs)) return false;
  }
  if (!waitForRegistration) return true;
  // Legs were added in recorder order, so i names both the leg and its recorder.
  for (size_t i = 0; i < legs.size(); ++i) {
    if (!WaitForRegistration(i)) return false;
    if (!recorders->WaitForCount(static_cast<int>(i), "subscribe", 1, 10)) return false;
  }
  return true;
}

bool UniviewChain::LaunchRecorders(int count, const std::vector<std::string>& simArgs) {
  std::vector<std::string> args = {"--recorders", std::to_string(count)};
  args.insert(args.end(), simArgs.begin(), simArgs.end());
  std::string error;
  recorders = sim::UniviewSim::Launch(args, "", &error);
  if (!recorders) ADD_FAILURE() << error;
  return recorders != nullptr;
}

// The leg joins the list once its station and link are both up, so a failure leaves no half-built
// entry. The link gets the index the leg is about to take.
std::optional<size_t> UniviewChain::AddLeg(size_t recorder, const std::vector<std::string>& stationArgs) {
  const sim::UniviewSim::Recorder& at = recorders->Recorders()[recorder];
  auto leg = std::make_unique<Leg>();
  leg->recorder = recorder;
  if (!harness.StartStation(leg->station, stationArgs)) return std::nullopt;
  leg->link = harness.StartLink(
      RecorderLinkRecord(kModelUniview, leg->station.Port(), addressScheme + at.address, at.port, "sim-pass-2"),
      static_cast<uint32_t>(legs.size()));
  if (!leg->link) return std::nullopt;
  legs.push_back(std::move(leg));
  return legs.size() - 1;
}

bool UniviewChain::WaitForRegistration(size_t leg) { return Next(leg, "deviceinfo", 30s).has_value(); }

// The search starts after the last line looked at and moves that position, so lines passed over
// are not offered again, to NextWhere either.
std::optional<Json::Value> UniviewChain::Next(size_t leg, const char* type, std::chrono::milliseconds limit) {
  Leg& l = *legs[leg];
  return l.station.WaitForType(type, limit, l.at + 1, &l.at);
}

std::optional<Json::Value> UniviewChain::NextWhere(size_t leg, const std::function<bool(const Json::Value&)>& match,
                                                   std::chrono::milliseconds limit) {
  Leg& l = *legs[leg];
  return l.station.WaitFor(match, limit, l.at + 1, &l.at);
}

bool UniviewChain::Push(size_t index, const char* type, int source) {
  // Waiting for the listener's answers keeps one test's pushes apart from the next ones.
  int i = static_cast<int>(index);
  // Counted before the push, or a quick answer would be missed. With 5 sent and 2 subscribers it
  // waits for 7.
  int sent = recorders->Count(i, "push-sent");
  int subscribers = recorders->Push(i, type, source);
  return subscribers >= 1 && recorders->WaitForCount(i, "push-sent", sent + subscribers, 10);
}

bool UniviewChain::WaitForSubscription(size_t index, int subscriptions) {
  int i = static_cast<int>(index);
  if (!recorders->WaitForCount(i, "subscribe", subscriptions + 1, 15)) return false;
  // The count never shows an ended subscription, so the live list is asked too.
  return recorders->Subscriptions(i).size() >= 1;
}

bool UniviewChain::Reboot(size_t index, double seconds) {
  int i = static_cast<int>(index);
  // Both counts are read before the command, so that an early return of the recorder is still seen
  // as new.
  int subscriptions = recorders->Count(i, "subscribe");
  int online = recorders->Count(i, "online");
  Json::Value reboot;
  reboot["recorder"] = i;
  reboot["seconds"] = seconds;
  return recorders->Command("reboot", reboot) && recorders->WaitForCount(i, "online", online + 1, seconds + 10) &&
         WaitForSubscription(index, subscriptions);
}

// Both lists must match completely and in order: StatusIs({2}, {3}) rejects a status with alarms
// on 2 and 4. The lists are moved into the returned function, which may outlive this call.
std::function<bool(const Json::Value&)> StatusIs(std::vector<int> alarm, std::vector<int> videoLoss) {
  return [alarm = std::move(alarm), videoLoss = std::move(videoLoss)](const Json::Value& l) {
    return Text(l, "type") == "status" && Channels(l, "alarm") == alarm && Channels(l, "video_loss") == videoLoss;
  };
}

}  // namespace linktest
