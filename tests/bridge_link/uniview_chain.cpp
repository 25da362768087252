#include "tests/bridge_link/uniview_chain.h"

#include <gtest/gtest.h>

#include "bridge/config/link_record.h"
#include "bridge/listener/event_server.h"
#include "bridge/support/listener_port.h"

namespace linktest {

UniviewChain::UniviewChain() {
  // Port 0: the listener takes a free port, which the subscriptions then name.
  SetListenerPortSetting({0, 1});
}

UniviewChain::~UniviewChain() {
  legs.clear();
  SetEventServerRunning(false);
  StopEventServer();
  SetListenerPortSetting({});
}

bool UniviewChain::Start(int count, const std::vector<std::string>& simArgs,
                         const std::vector<std::string>& stationArgs, bool waitForRegistration) {
  std::vector<std::string> args = {"--recorders", std::to_string(count)};
  args.insert(args.end(), simArgs.begin(), simArgs.end());
  std::string error;
  recorders = sim::UniviewSim::Launch(args, "", &error);
  if (!recorders) {
    ADD_FAILURE() << error;
    return false;
  }
  for (const sim::UniviewSim::Recorder& recorder : recorders->Recorders()) {
    auto leg = std::make_unique<Leg>();
    if (!harness.StartStation(leg->station, stationArgs)) return false;
    leg->link = harness.StartLink(
        RecorderLinkRecord(kModelUniview, leg->station.Port(), addressScheme + recorder.address, recorder.port,
                           "sim-pass-2"),
        static_cast<uint32_t>(legs.size()));
    if (!leg->link) return false;
    legs.push_back(std::move(leg));
  }
  if (!waitForRegistration) return true;
  for (size_t i = 0; i < legs.size(); ++i) {
    if (!Next(i, "deviceinfo", 30s)) return false;
    if (!recorders->WaitForCount(static_cast<int>(i), "subscribe", 1, 10)) return false;
  }
  return true;
}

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
  // The simulator sends each push on a connection of its own and answers at once: two pushes
  // in a row could overtake each other, as a recorder's never do.
  int i = static_cast<int>(index);
  int sent = recorders->Count(i, "push-sent");
  return recorders->Push(i, type, source) == 1 && recorders->WaitForCount(i, "push-sent", sent + 1, 10);
}

bool UniviewChain::WaitForSubscription(size_t index, int subscriptions) {
  int i = static_cast<int>(index);
  if (!recorders->WaitForCount(i, "subscribe", subscriptions + 1, 15)) return false;
  return recorders->Subscriptions(i).size() >= 1;
}

std::function<bool(const Json::Value&)> StatusIs(std::vector<int> alarm, std::vector<int> videoLoss) {
  return [alarm = std::move(alarm), videoLoss = std::move(videoLoss)](const Json::Value& l) {
    return Text(l, "type") == "status" && Channels(l, "alarm") == alarm && Channels(l, "video_loss") == videoLoss;
  };
}

}  // namespace linktest
