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

  tagZELClientData record = NewLinkRecord();
  record.nModel = kModelRaysharp;
  record.wStationPort = station.Port();
  record.wDevicePort = recorder->ApiPort();
  SetFieldText(record.szStationAddress, "127.0.0.1");
  SetFieldText(record.szStationLoginId, "alice");
  SetFieldText(record.szStationPassword, "secret");
  SetFieldText(record.szDeviceAddress, "127.0.0.1");
  SetFieldText(record.szDeviceLoginId, "admin");
  SetFieldText(record.szDevicePassword, "sim-pass-1");
  link = harness.StartLink(record, 3);
  if (!link) return false;
  // Registered, and the client's event reader is in place and waiting for events.
  return Next("deviceinfo", 30s).has_value() && recorder->WaitForCount("/API/Event/Check", 2, 10);
}

std::optional<Json::Value> RaysharpChain::Next(const char* type, std::chrono::milliseconds limit) {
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
