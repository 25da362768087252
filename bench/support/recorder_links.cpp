/*
 * Builds station-to-recorder link records on top of the defaults from NewLinkRecord, with the port
 * and address taken from the simulator's endpoint, and steps IPv4 addresses so a second simulator
 * can start where the first leaves off.
 */
#include "bench/support/recorder_links.h"

#include <arpa/inet.h>

namespace benchsupport {
namespace {

constexpr char kRecorderUser[] = "admin";
constexpr char kRaysharpPassword[] = "sim-pass-1";
constexpr char kUniviewPassword[] = "sim-pass-2";

}  // namespace

tagZELClientData SimulatedRecorderLink(RecorderModel model, const std::string& login, const std::string& stationPassword,
                                       const sim::SimEndpoint& recorder, uint16_t stationPort) {
  const bool raysharp = model == RecorderModel::kRaysharp;
  tagZELClientData record = NewLinkRecord();
  record.nModel = raysharp ? kModelRaysharp : kModelUniview;
  record.wEnabled = 1;
  record.wStationPort = stationPort;
  record.wDevicePort = recorder.port;
  SetFieldText(record.szStationAddress, "127.0.0.1");
  SetFieldText(record.szStationLoginId, login);
  SetFieldText(record.szStationPassword, stationPassword);
  SetFieldText(record.szDeviceAddress, recorder.address);
  SetFieldText(record.szDeviceLoginId, kRecorderUser);
  SetFieldText(record.szDevicePassword, raysharp ? kRaysharpPassword : kUniviewPassword);
  return record;
}

std::string NextAddress(const std::string& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return "127.0.0.2";
  a.s_addr = htonl(ntohl(a.s_addr) + 1);
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, text, sizeof(text)) ? text : "127.0.0.2";
}

}  // namespace benchsupport
