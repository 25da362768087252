#pragma once
// What the delivery audit does to the chain while alarms come and go: the station drops its
// connections, asks for reconnects or goes away; recorders reboot or drop off the network; the
// bridge is killed, started with its listener port held by another socket, or its service is
// stopped. A schedule is a time-ordered list of single steps; an episode that lasts (the
// station away, a stolen port) is two steps, one to begin and one to end it.
//
// Pure values; the run carries the steps out.

#include <cstdint>
#include <string>
#include <vector>

namespace audit {

enum class Family : uint8_t { kRaysharp, kUniview };
const char* FamilyName(Family family);

enum class ChaosAction : uint8_t {
  kStationDrop,       // the station closes every link's connection
  kStationReconnect,  // the station asks every link to reconnect
  kStationStop,       // the station process ends...
  kStationStart,      // ...and a new one listens on the same port
  kRecorderReboot,    // the recorder goes away for `seconds`, forgetting its sessions
  kRecorderOffline,   // the recorder drops off the network (Raysharp family)...
  kRecorderOnline,    // ...and answers again
  kBridgeKill,        // SIGKILL
  kBridgeStart,       // the bridge started again, its service signalled
  kPortSteal,         // another socket listens on the bridge's listener port...
  kPortFree,          // ...and lets it go
  kServiceStop,       // the station's service stops (named events)...
  kServiceStart,      // ...and starts again
};

struct ChaosStep {
  int64_t atMs = 0;  // from the start of the alarms
  ChaosAction action = ChaosAction::kStationDrop;
  Family family = Family::kRaysharp;  // recorder steps
  int recorder = 0;                   // recorder steps
  double seconds = 0;                 // reboot
};

// The same episode of every kind once, over about 50 s: the test suite's run.
std::vector<ChaosStep> ShortSchedule(int recordersPerFamily);

// Episodes of every kind in a seeded order until `lastEndMs`, by which every one has ended.
std::vector<ChaosStep> RandomSchedule(uint32_t seed, int64_t lastEndMs, int recordersPerFamily);

// One line about the step, e.g. "recorder reboot uniview 3 for 4.5 s".
std::string Describe(const ChaosStep& step);

}  // namespace audit
