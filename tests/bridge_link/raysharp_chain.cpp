/*
 * Starts the simulator and the station before the link, whose record needs the ports of both, and
 * then lets a test read the station's lines in order while it sends commands to the simulator.
 */
#include "tests/bridge_link/raysharp_chain.h"

#include <gtest/gtest.h>

#include "bridge/config/link_record.h"

namespace linktest {

bool RaysharpChain::Start(const std::vector<std::string>& simArgs, const std::string& simConfig,
                          const std::vector<std::string>& stationArgs) {
  std::string error;
  recorder = sim::RaysharpSim::Launch(simArgs, simConfig, &error);
  if (!recorder) {
    ADD_FAILURE() << error;
    return false;
  }
  if (!harness.StartStation(station, stationArgs)) return false;

  link = harness.StartLink(
      RecorderLinkRecord(kModelRaysharp, station.Port(), addressScheme + "127.0.0.1", recorder->ApiPort(), "sim-pass-1"),
      3);
  if (!link) return false;
  // Registered, and the client's event reader is in place and waiting for events.
  return Next("deviceinfo", 30s).has_value() && recorder->WaitForCount("/API/Event/Check", 2, 10);
}

std::optional<Json::Value> RaysharpChain::Next(const char* type, std::chrono::milliseconds limit) {
  // The search starts after the last line found and moves `at` to the new match, so each line is
  // matched once and lines of other types in between are skipped for good.
  return station.WaitForType(type, limit, at + 1, &at);
}

std::optional<Json::Value> RaysharpChain::NextWhere(
    const std::function<bool(const Json::Value&)>& match, std::chrono::milliseconds limit) {
  return station.WaitFor(match, limit, at + 1, &at);
}

bool RaysharpChain::Control(const char* command, const Json::Value& args) {
  return recorder->Command(command, args);
}

}  // namespace linktest
