/*
 * Builds the list of disturbances for a run, either a fixed short one or a random one drawn from a
 * seed, and words each step for the log. Steps carry their time in milliseconds from the start of
 * the alarms and are returned in time order. Steps with equal times are meant to run in list
 * order, which matters where a bridge is killed, its port taken and a new one started at the same
 * moment.
 */
#include "bench/alarm_audit/chaos_schedule.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace audit {
namespace {

using A = ChaosAction;

// For steps that touch the whole chain; the family and recorder are only fillers, and Describe
// does not print them for such steps.
ChaosStep Step(int64_t atMs, ChaosAction action) { return {atMs, action, Family::kRaysharp, 0, 0}; }
ChaosStep RecorderStep(int64_t atMs, ChaosAction action, Family family, int recorder, double seconds = 0) {
  return {atMs, action, family, recorder, seconds};
}
int64_t Ms(double seconds) { return static_cast<int64_t>(seconds * 1000.0); }

enum class Episode { kDrop, kReconnect, kStationAway, kShortReboot, kLongReboot, kOffline, kKill, kSteal, kService };
// One round of the random schedule. The short reboot is listed twice, so that a full round of ten
// has one for each family.
constexpr Episode kEpisodes[] = {
    Episode::kDrop,       Episode::kReconnect, Episode::kStationAway, Episode::kShortReboot, Episode::kShortReboot,
    Episode::kLongReboot, Episode::kOffline,   Episode::kKill,        Episode::kSteal,       Episode::kService};

}  // namespace

const char* FamilyName(Family family) { return family == Family::kRaysharp ? "raysharp" : "uniview"; }

// Needs its 47 s inside the run's duration. The bridge start at 28000 comes after the port is
// taken, so the new bridge finds its port held until 32000. With one recorder per family, `other`
// falls back to recorder 0.
std::vector<ChaosStep> ShortSchedule(int recordersPerFamily) {
  const int other = recordersPerFamily > 1 ? 1 : 0;
  return {
      Step(3000, A::kStationDrop),
      RecorderStep(3000, A::kRecorderReboot, Family::kUniview, 0, 3),
      Step(10000, A::kBridgeKill),
      Step(10000, A::kBridgeStart),
      RecorderStep(10000, A::kRecorderReboot, Family::kRaysharp, 0, 3),
      Step(18000, A::kStationStop),
      RecorderStep(18000, A::kRecorderOffline, Family::kRaysharp, other),
      Step(21000, A::kStationStart),
      RecorderStep(22000, A::kRecorderOnline, Family::kRaysharp, other),
      Step(28000, A::kBridgeKill),
      Step(28000, A::kPortSteal),
      Step(28000, A::kBridgeStart),
      Step(32000, A::kPortFree),
      Step(40000, A::kStationReconnect),
      Step(44000, A::kServiceStop),
      Step(47000, A::kServiceStart),
  };
}

// Draws everything from one generator, so the same arguments give the same schedule with the same
// standard library; an added or moved draw changes all that follows. recordersPerFamily must be at
// least 1, or the range for a recorder is empty. If lastEndMs comes before the first episode can
// end, the schedule is empty.
std::vector<ChaosStep> RandomSchedule(uint32_t seed, int64_t lastEndMs, int recordersPerFamily) {
  std::mt19937 random(seed);
  auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
  auto recorder = [&] { return std::uniform_int_distribution<int>(0, recordersPerFamily - 1)(random); };
  auto family = [&] { return random() % 2 == 0 ? Family::kRaysharp : Family::kUniview; };
  std::vector<ChaosStep> steps;
  std::vector<Episode> round;
  int64_t at = Ms(uniform(10, 20));
  int shortReboots = 0;
  for (;;) {
    // Episodes are dealt from a shuffled round, not drawn independently, so each kind comes up
    // once per round (the short reboot twice) before any further repeat.
    if (round.empty()) {
      round.assign(std::begin(kEpisodes), std::end(kEpisodes));
      std::shuffle(round.begin(), round.end(), random);
    }
    const Episode episode = round.back();
    round.pop_back();
    // How long the chain is disturbed; the next episode waits for that and a calm spell.
    double lasts = 0;
    std::vector<ChaosStep> planned;
    switch (episode) {
      case Episode::kDrop:
        planned = {Step(at, A::kStationDrop)};
        break;
      case Episode::kReconnect:
        planned = {Step(at, A::kStationReconnect)};
        break;
      case Episode::kStationAway:
        lasts = uniform(2, 10);
        planned = {Step(at, A::kStationStop), Step(at + Ms(lasts), A::kStationStart)};
        break;
      case Episode::kShortReboot: {
        // Both families in turn.
        const Family f = shortReboots++ % 2 == 0 ? Family::kRaysharp : Family::kUniview;
        lasts = uniform(1, 8);
        planned = {RecorderStep(at, A::kRecorderReboot, f, recorder(), lasts)};
        break;
      }
      case Episode::kLongReboot:
        lasts = uniform(40, 90);
        planned = {RecorderStep(at, A::kRecorderReboot, family(), recorder(), lasts)};
        break;
      case Episode::kOffline: {
        lasts = uniform(3, 20);
        // Drawn once and used for both steps, so that the recorder taken off the network is the
        // one brought back.
        const int r = recorder();
        planned = {RecorderStep(at, A::kRecorderOffline, Family::kRaysharp, r),
                   RecorderStep(at + Ms(lasts), A::kRecorderOnline, Family::kRaysharp, r)};
        break;
      }
      case Episode::kKill:
        planned = {Step(at, A::kBridgeKill), Step(at, A::kBridgeStart)};
        break;
      case Episode::kSteal:
        lasts = uniform(3, 10);
        planned = {Step(at, A::kBridgeKill), Step(at, A::kPortSteal), Step(at, A::kBridgeStart),
                   Step(at + Ms(lasts), A::kPortFree)};
        break;
      case Episode::kService:
        lasts = uniform(2, 8);
        planned = {Step(at, A::kServiceStop), Step(at + Ms(lasts), A::kServiceStart)};
        break;
    }
    // The first episode that would end too late ends the whole schedule, even if a shorter one
    // would still fit: with a limit of 1170000, a 60 s reboot at 1120000 would end at 1180000 and
    // is dropped. As its steps are added only after this test, no stop is left without its start.
    if (at + Ms(lasts) > lastEndMs) break;
    steps.insert(steps.end(), planned.begin(), planned.end());
    // A recorder's outage goes on by itself; the chain-wide ones are followed by a calm spell.
    const bool recorderOnly =
        episode == Episode::kShortReboot || episode == Episode::kLongReboot || episode == Episode::kOffline;
    // The next episode may begin while a recorder is still out: after a 60 s reboot at 100 s it
    // can start at 110 s. After a 5 s service stop at 200 s it waits for the 5 s and a calm of 15
    // to 30 s, so until 220 s at the earliest.
    at += recorderOnly ? Ms(uniform(5, 15)) : Ms(lasts + uniform(15, 30));
  }
  // Overlapping episodes leave the list out of order: a recorder off at 100 s and back at 118 s
  // may be followed by an episode at 108 s. RunAudit sleeps from step to step and needs them
  // sorted; the sort must be stable to keep kill, port and start in order at one time.
  std::stable_sort(steps.begin(), steps.end(), [](const ChaosStep& a, const ChaosStep& b) { return a.atMs < b.atMs; });
  return steps;
}

std::string Describe(const ChaosStep& step) {
  char text[96];
  auto recorderText = [&](const char* what) {
    std::snprintf(text, sizeof(text), "%s %s %d", what, FamilyName(step.family), step.recorder);
    return std::string(text);
  };
  switch (step.action) {
    case A::kStationDrop:
      return "station drops every connection";
    case A::kStationReconnect:
      return "station asks every link to reconnect";
    case A::kStationStop:
      return "station goes away";
    case A::kStationStart:
      return "station back on its port";
    case A::kRecorderReboot:
      // Worded apart from the other recorder steps because a reboot is one step that carries its
      // own length, while going offline is ended by a second step.
      std::snprintf(text, sizeof(text), "recorder reboot %s %d for %.1f s", FamilyName(step.family), step.recorder,
                    step.seconds);
      return text;
    case A::kRecorderOffline:
      return recorderText("recorder off the network");
    case A::kRecorderOnline:
      return recorderText("recorder back on the network");
    case A::kBridgeKill:
      return "bridge killed (SIGKILL)";
    case A::kBridgeStart:
      return "bridge started, service signalled";
    case A::kPortSteal:
      return "listener port held by another socket";
    case A::kPortFree:
      return "listener port freed";
    case A::kServiceStop:
      return "service stopped";
    case A::kServiceStart:
      return "service started";
  }
  // Reached only by an action that has no case above.
  return "?";
}

}  // namespace audit
