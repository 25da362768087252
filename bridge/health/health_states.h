#pragma once
// The words of a link's health: the state of each side, the level a person sees, and the kind
// of a failure. Their names are the stable texts of the status command's JSON and of the
// metrics' labels; never rename one.

#include <cstdint>
#include <string_view>

namespace health {

enum class StationState : uint8_t { kOff, kConnecting, kLoggedIn, kRegistered };
enum class RecorderState : uint8_t { kOff, kConnecting, kUp, kBackingOff };

// What the window's status column and the tray show. A link that is not running is off; one
// registered at the station with its recorder up is healthy; one with a single side working is
// degraded; one with neither is down.
enum class HealthLevel : uint8_t { kOff, kHealthy, kDegraded, kDown };

// Why a side failed, as a metric label and as the short phrase of the summary line.
enum class FailureKind : uint8_t {
  kNone,
  kUnreachable,   // refused, no route, host not found, not a usable address
  kTimedOut,      // no answer in time
  kLoginRefused,  // user name or password, account disabled
  kRefused,       // any other refusal: an HTTP error, a result word, a version or key refused
  kSubscription,  // the recorder refused or did not answer the alarm subscription
  kBadAnswer,     // an answer that could not be used
  kConnectionLost,
  kOther,
};

enum class AlarmKind : uint8_t { kMotion, kVideoLoss, kTamper };
inline constexpr int kAlarmKindCount = 3;

std::string_view StateName(StationState state);
std::string_view StateName(RecorderState state);
std::string_view LevelName(HealthLevel level);
std::string_view FailureLabel(FailureKind kind);
std::string_view AlarmKindName(AlarmKind kind);

inline constexpr StationState kStationStates[] = {StationState::kOff, StationState::kConnecting,
                                                  StationState::kLoggedIn, StationState::kRegistered};
inline constexpr RecorderState kRecorderStates[] = {RecorderState::kOff, RecorderState::kConnecting,
                                                    RecorderState::kUp, RecorderState::kBackingOff};
inline constexpr AlarmKind kAlarmKinds[] = {AlarmKind::kMotion, AlarmKind::kVideoLoss, AlarmKind::kTamper};

// The level of a running link from its two sides.
HealthLevel LevelOf(StationState station, RecorderState recorder);

// The kind of a failure from the words a recorder client or a link gives it ("Connection
// refused", "timed out", "login refused, user name or password (HTTP 401)", ...).
FailureKind ClassifyFailure(std::string_view words);

}  // namespace health
