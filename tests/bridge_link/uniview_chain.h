#pragma once
// The whole chain on loopback for the Uniview family: recorders of the simulator (each on its
// own 127.0.0.x address), one real link per recorder, each link at a zel-station process of its
// own, and the process-wide listener on a free port that every recorder pushes to.

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/bridge_link/link_harness.h"
#include "tools/uniview-sim/sim_driver.h"

namespace linktest {

class UniviewChain {
 public:
  struct Leg {
    station::StationProcess station;
    std::unique_ptr<CZELLink> link;
    size_t at = 0;  // index of the last station line looked at
  };

  UniviewChain();
  ~UniviewChain();

  // Starts the simulator with `recorders` recorders (and its options), one station (with its
  // options) and one link per recorder, and (unless told not to) waits until each link is
  // registered and its client subscribed at its recorder.
  bool Start(int recorders, const std::vector<std::string>& simArgs = {},
             const std::vector<std::string>& stationArgs = {"--protocol-version", "8"},
             bool waitForRegistration = true);

  std::optional<Json::Value> Next(size_t leg, const char* type, std::chrono::milliseconds limit = 10s);
  std::optional<Json::Value> NextWhere(size_t leg, const std::function<bool(const Json::Value&)>& match,
                                       std::chrono::milliseconds limit = 10s);
  // Raises an alarm at recorder `index`; true when it was pushed to exactly one subscriber and
  // the listener took it.
  bool Push(size_t index, const char* type, int source = -1);
  // Waits until recorder `index` has a live subscription again after `subscriptions` were made.
  bool WaitForSubscription(size_t index, int subscriptions);

  LinkHarness harness;
  std::string addressScheme;  // put before the recorders' addresses in the link records ("https://")
  std::unique_ptr<sim::UniviewSim> recorders;
  std::vector<std::unique_ptr<Leg>> legs;
};

// A station status line whose alarm and video-loss channel lists (1-based) are these.
std::function<bool(const Json::Value&)> StatusIs(std::vector<int> alarm, std::vector<int> videoLoss);

}  // namespace linktest
