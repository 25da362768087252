// What the chaos does to the chain, and what the chain keeps of it for the comparison: when
// the bridge went away and came back.
#include <chrono>
#include <cstdio>

#include "bench/alarm_audit/audit_chain.h"
#include "bench/support/recorder_links.h"

namespace audit {
namespace {

using namespace std::chrono_literals;
using benchsupport::WallMs;

}  // namespace

// The absence begins when the end is noticed, not when the process died, so this should be called
// often. It is stored already closed, with both families back at once, and only after a successful
// relaunch; the text in m_bridgeEnds stays either way.
bool AuditChain::RestartIfEnded(std::string* error) {
  auto status = m_bridge.Ended();
  if (!status) return true;
  const int64_t now = WallMs();
  char text[96];
  // With the start at 10000 and now at 93400, the text begins "83.4 s after the start".
  std::snprintf(text, sizeof(text), "%.1f s after the start, status %d", static_cast<double>(now - m_startedMs) / 1000.0,
                *status);
  m_bridgeEnds.push_back(text);
  std::string why;
  if (!m_bridge.Relaunch(60s, &why)) {
    if (error) *error = "zelbridge ended by itself and did not start again: " + why;
    return false;
  }
  m_bridge.StartService();
  const int64_t back = WallMs();
  m_absences.push_back({now, back, back, back, nullptr, false});
  return true;
}

// Only the newest absence can still be open. The pointer goes into m_absences, so it must not be
// kept past the next push_back.
AuditChain::BridgeAway* AuditChain::OpenAbsence() {
  if (m_absences.empty() || !m_absences.back().open) return nullptr;
  return &m_absences.back();
}

bool AuditChain::Perform(const ChaosStep& step, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  Json::Value args;
  args["recorder"] = step.recorder;
  switch (step.action) {
    case ChaosAction::kStationDrop:
      m_station->Command("drop");
      return true;
    case ChaosAction::kStationReconnect:
      m_station->Command("reconnect");
      return true;
    case ChaosAction::kStationStop:
      // Lines are taken again after the stop, because those written while the station was ending
      // would be lost once StartStation replaces the object.
      Pump();
      m_station->Stop();
      Pump();
      return true;
    case ChaosAction::kStationStart:
      return StartStation(m_stationPort) || fail("the station did not start again on its port");
    case ChaosAction::kRecorderReboot: {
      args["seconds"] = step.seconds;
      const bool ok =
          step.family == Family::kRaysharp ? m_raysharp->Command("reboot", args) : m_uniview->Command("reboot", args);
      return ok || fail("the simulator refused the reboot");
    }
    case ChaosAction::kRecorderOffline:
      return m_raysharp->Command("offline", args) || fail("the simulator refused to go offline");
    case ChaosAction::kRecorderOnline:
      return m_raysharp->Command("online", args) || fail("the simulator refused to come back");
    case ChaosAction::kBridgeKill:
      m_bridge.Kill();
      // Left open, with the return times at 0, until a later start or the freeing of the port
      // fills them in.
      m_absences.push_back({WallMs(), 0, 0, 0, nullptr, true});
      return true;
    case ChaosAction::kPortSteal:
      return m_portHolder.Hold(m_listenerPort) || fail("cannot hold the listener port");
    case ChaosAction::kBridgeStart: {
      std::string why;
      if (!m_bridge.Relaunch(60s, &why)) return fail("zelbridge did not start again: " + why);
      m_bridge.StartService();
      BridgeAway* away = OpenAbsence();
      if (away == nullptr) return true;
      away->started = away->raysharpBack = WallMs();
      // With the listener port held, only kRaysharp is back now, and the absence stays open for
      // kPortFree. Killed at 100 s, started at 110 s, freed at 140 s: raysharpBack is 110 s,
      // univiewBack 140 s.
      if (!m_portHolder.Holding()) {
        away->univiewBack = away->started;
        away->open = false;
      }
      return true;
    }
    // Has to follow kBridgeStart in such a sequence: this closes the absence, and a start after it
    // would find none open to note its time in.
    case ChaosAction::kPortFree: {
      m_portHolder.Release();
      BridgeAway* away = OpenAbsence();
      if (away == nullptr) return true;
      away->univiewBack = WallMs();
      // Alarms cannot flow before the listener takes connections; past the recovery target it
      // no longer matters when.
      const auto limit = std::chrono::milliseconds(m_options.settings.recoveryTargetMs + 5000);
      // With the default target of 30000 ms the watch lasts 35000 ms.
      away->listener = std::make_unique<benchsupport::AcceptWatch>(m_listenerPort, limit);
      away->open = false;
      return true;
    }
    case ChaosAction::kServiceStop:
      m_bridge.StopService();
      m_absences.push_back({WallMs(), 0, 0, 0, nullptr, true});
      return true;
    case ChaosAction::kServiceStart: {
      m_bridge.StartService();
      BridgeAway* away = OpenAbsence();
      if (away != nullptr) {
        away->started = away->raysharpBack = away->univiewBack = WallMs();
        away->open = false;
      }
      return true;
    }
  }
  // Each case above returns, so only a value the switch does not list gets here.
  return fail("unknown step");
}

void AuditChain::Complete(RunRecord& run) {
  run.linksPerFamily = m_options.linksPerFamily;
  run.channels = m_options.channels;
  run.seed = m_options.seed;
  run.linkNames = LinkNames();
  run.bridgeEnds = m_bridgeEnds;
  run.absences.clear();
  for (BridgeAway& away : m_absences) {
    int64_t listenerBack = 0;
    // Without a watch the 0 says the listener was not in question; a watch that saw no connection
    // taken gives kListenerNeverBack, for which Compare counts no recovery.
    if (away.listener) listenerBack = away.listener->AcceptedAtMs().value_or(kListenerNeverBack);
    run.absences.push_back({away.from, away.started, away.raysharpBack, away.univiewBack, listenerBack});
  }
}

}  // namespace audit
