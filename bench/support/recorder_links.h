#pragma once
// Link records that lead to the recorder simulators, as the chain benchmarks write them: the
// station on 127.0.0.1, the simulators' own user and passwords, and the loopback addresses
// the simulators take one after another.

#include <chrono>
#include <cstdint>
#include <string>

#include "bridge/config/link_record.h"
#include "tools/sim-support/sim_process.h"

namespace benchsupport {

enum class RecorderModel { kRaysharp, kUniview };

// An enabled link with this station login to the simulated recorder.
tagZELClientData SimulatedRecorderLink(RecorderModel model, const std::string& login, const std::string& stationPassword,
                                       const sim::SimEndpoint& recorder, uint16_t stationPort);

// The IPv4 address after `address` ("127.0.0.9" -> "127.0.0.10"), where a second simulator's
// recorders begin; "127.0.0.2" for text that is not one.
std::string NextAddress(const std::string& address);

// The wall clock in milliseconds, the clock the station stand-in and the simulators' truth logs
// stamp their lines with.
inline int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace benchsupport
