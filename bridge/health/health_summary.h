#pragma once
// How the bridge's links stand, counted over the enabled links, and the one line that says it:
// "1000 links: 998 healthy, 2 down (cam-7: recorder refused the login)". The line goes to the
// service manager's status and the journal in English and to the tray's tooltip in the
// window's language; both come from the same texts ("IDS_HEALTH_..." keys).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/health/health_registry.h"

namespace health {

// Why a running link is not healthy, as the summary names it.
enum class DownReason {
  kNone,
  kStationConnecting,
  kStationUnreachable,
  kStationTimedOut,
  kStationRefusedLogin,
  kNotRegistered,
  kRecorderConnecting,
  kRecorderUnreachable,
  kRecorderTimedOut,
  kRecorderRefusedLogin,
  kRecorderSubscription,
  kRecorderFailing,
  kRecorderOff,
};

// The station side first: without it nothing reaches the station whatever the recorder does.
DownReason ReasonOf(StationState station, const SideFailure& stationError, RecorderState recorder,
                    const SideFailure& recorderError);
DownReason ReasonOf(const LinkHealthSnapshot& link);
// The text key of a reason ("IDS_HEALTH_R_...").
std::string_view ReasonKey(DownReason reason);

struct HealthCount {
  bool serviceOn = false;
  int enabled = 0;
  int healthy = 0;
  int down = 0;  // running and not healthy, degraded ones included
  int off = 0;   // enabled and not running
  HealthLevel worst = HealthLevel::kOff;  // of the enabled links
  std::string firstDown;                  // the first not healthy link by name, if any
  DownReason firstDownReason = DownReason::kNone;
  friend bool operator==(const HealthCount&, const HealthCount&) = default;
};

HealthCount CountHealth(const BridgeHealth& health);

// Text of a key (a printf format for the counts); English or translated.
using HealthTexts = std::function<std::string(std::string_view key)>;
// The texts' English, built in.
HealthTexts EnglishHealthTexts();

std::string SummaryLine(const HealthCount& count, const HealthTexts& texts);

// The worse of two levels for the tray: down, degraded, healthy, off.
HealthLevel Worse(HealthLevel a, HealthLevel b);

}  // namespace health
