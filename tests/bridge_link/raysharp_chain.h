#pragma once
// The whole chain on loopback: a real link of the Raysharp family between the recorder
// simulator and a zel-station process.

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/bridge_link/link_harness.h"
#include "tools/raysharp-sim/sim_driver.h"

namespace linktest {

struct RaysharpChain {
  LinkHarness harness;
  station::StationProcess station;
  std::unique_ptr<sim::RaysharpSim> recorder;
  std::unique_ptr<CZELLink> link;
  size_t at = 0;  // index of the last station line looked at
  std::string addressScheme;  // put before the recorder's address in the link record ("https://")

  // Starts the simulator (with its options and device file), the station (with its options)
  // and the link, and waits for the registration.
  bool Start(const std::vector<std::string>& simArgs, const std::string& simConfig,
             const std::vector<std::string>& stationArgs);

  std::optional<Json::Value> Next(const char* type, std::chrono::milliseconds limit = 10s);
  std::optional<Json::Value> NextWhere(const std::function<bool(const Json::Value&)>& match,
                                       std::chrono::milliseconds limit = 10s);
  bool Control(const char* command, const Json::Value& args = Json::objectValue);
};

}  // namespace linktest
