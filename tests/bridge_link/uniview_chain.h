#pragma once
// The whole chain on loopback for the Uniview family: recorders of the simulator (each on its
// own 127.0.0.x address), real links (each at a zel-station process of its own, one or more per
// recorder), and the process-wide listener that every recorder pushes to.

#include <json/value.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/listener/event_server_options.h"
#include "tests/bridge_link/link_harness.h"
#include "tools/uniview-sim/sim_driver.h"

namespace linktest {

class UniviewChain {
 public:
  struct Leg {
    station::StationProcess station;
    std::unique_ptr<CZELLink> link;
    size_t recorder = 0;  // index of the recorder the link watches
    size_t at = 0;        // index of the last station line looked at
  };

  // listenerPort: the listener port setting the links subscribe with (0: a free one, which the
  // listener picks). listener: the listener is started with these options before any link.
  explicit UniviewChain(uint16_t listenerPort = 0, std::optional<EventServerOptions> listener = std::nullopt);
  ~UniviewChain();

  // Starts the simulator with `recorders` recorders (and its options), one station (with its
  // options) and one link per recorder, and (unless told not to) waits until each link is
  // registered and its client subscribed at its recorder.
  bool Start(int recorders, const std::vector<std::string>& simArgs = {},
             const std::vector<std::string>& stationArgs = kStationArgs, bool waitForRegistration = true);

  // The steps of Start, for chains of another shape.
  bool LaunchRecorders(int recorders, const std::vector<std::string>& simArgs = {});
  // A new link, at a station of its own, to recorder `recorder`; its index in legs.
  std::optional<size_t> AddLeg(size_t recorder, const std::vector<std::string>& stationArgs = kStationArgs);
  // The leg's station got the device description.
  bool WaitForRegistration(size_t leg);

  std::optional<Json::Value> Next(size_t leg, const char* type, std::chrono::milliseconds limit = 10s);
  std::optional<Json::Value> NextWhere(size_t leg, const std::function<bool(const Json::Value&)>& match,
                                       std::chrono::milliseconds limit = 10s);
  // Raises an alarm at recorder `index`; true when it was pushed to a subscriber at least and
  // the listener took it from every one.
  bool Push(size_t index, const char* type, int source = -1);
  // Waits until recorder `index` has a live subscription again after `subscriptions` were made.
  bool WaitForSubscription(size_t index, int subscriptions);
  // Reboots recorder `index` (it forgets its subscriptions and nonces) for that long and waits
  // until it is back and subscribed to again.
  bool Reboot(size_t index, double seconds);

  static inline const std::vector<std::string> kStationArgs = {"--protocol-version", "8"};

  LinkHarness harness;
  std::string addressScheme;  // put before the recorders' addresses in the link records ("https://")
  std::unique_ptr<sim::UniviewSim> recorders;
  std::vector<std::unique_ptr<Leg>> legs;
};

// A station status line whose alarm and video-loss channel lists (1-based) are these.
std::function<bool(const Json::Value&)> StatusIs(std::vector<int> alarm, std::vector<int> videoLoss);

}  // namespace linktest
