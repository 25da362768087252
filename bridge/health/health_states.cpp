/*
 * Turns the health enums into fixed words, derives a running link's level from the states of its
 * two sides, and sorts a failure's free text into a kind by searching it for known pieces. Nothing
 * here keeps state, so any thread may call these functions without a lock. Link records classify
 * the words when a failure arrives, while a snapshot works out its level each time it is asked.
 */
#include "bridge/health/health_states.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace health {

std::string_view StateName(StationState state) {
  switch (state) {
    case StationState::kOff: return "off";
    case StationState::kConnecting: return "connecting";
    case StationState::kLoggedIn: return "logged_in";
    case StationState::kRegistered: return "registered";
  }
  // Reached only by a value outside the enum, such as one made by a cast. With no default in the
  // switch, a compiler can still warn when a new state has no name.
  return "off";
}

std::string_view StateName(RecorderState state) {
  switch (state) {
    case RecorderState::kOff: return "off";
    case RecorderState::kConnecting: return "connecting";
    case RecorderState::kUp: return "up";
    case RecorderState::kBackingOff: return "backing_off";
  }
  return "off";
}

std::string_view LevelName(HealthLevel level) {
  switch (level) {
    case HealthLevel::kOff: return "off";
    case HealthLevel::kHealthy: return "healthy";
    case HealthLevel::kDegraded: return "degraded";
    case HealthLevel::kDown: return "down";
  }
  return "off";
}

std::string_view FailureLabel(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNone: return "none";
    case FailureKind::kUnreachable: return "unreachable";
    case FailureKind::kTimedOut: return "timeout";
    case FailureKind::kLoginRefused: return "login";
    case FailureKind::kRefused: return "refused";
    case FailureKind::kSubscription: return "subscription";
    case FailureKind::kBadAnswer: return "answer";
    case FailureKind::kConnectionLost: return "connection_lost";
    case FailureKind::kOther: return "other";
  }
  return "other";
}

std::string_view AlarmKindName(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::kMotion: return "motion";
    case AlarmKind::kVideoLoss: return "video_loss";
    case AlarmKind::kTamper: return "tamper";
  }
  return "motion";
}

// Never gives kOff: a running link with both sides off is down, and the off level is left to the
// caller, which knows whether the link runs. A station that is logged in but not registered counts
// as half working, so kLoggedIn with kUp is degraded, not healthy.
HealthLevel LevelOf(StationState station, RecorderState recorder) {
  const bool stationWorks = station == StationState::kRegistered || station == StationState::kLoggedIn;
  const bool recorderWorks = recorder == RecorderState::kUp;
  if (station == StationState::kRegistered && recorderWorks) return HealthLevel::kHealthy;
  if (stationWorks || recorderWorks) return HealthLevel::kDegraded;
  return HealthLevel::kDown;
}

namespace {

bool Has(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

}  // namespace

// The first matching group wins, so the order of the tests is part of the rule: narrow phrases
// stand before the broad words they contain. Text that matches nothing is kOther; only empty text
// is kNone.
FailureKind ClassifyFailure(std::string_view words) {
  if (words.empty()) return FailureKind::kNone;
  std::string text(words);
  // The pieces searched for are all lower case, so the text must be too. The lambda takes unsigned
  // char because tolower is undefined for negative values, which bytes above 127 can be as plain
  // char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  // The subscription's own failures first: their words quote the answer's refusal or time-out.
  if (Has(text, "subscription") || Has(text, "renewal")) return FailureKind::kSubscription;
  // The bridge's own refusals of a key, a certificate or a password in clear, before the words
  // "password" or "key" read as a refused login.
  if (Has(text, "not logging in") || Has(text, "not connecting") || Has(text, "no plain login") ||
      Has(text, "password in clear"))
    return FailureKind::kRefused;
  // Must precede the general refusals below: "HTTP 401" also contains "http ", and "login refused"
  // also contains "refused".
  if (Has(text, "http 401") || Has(text, "password") || Has(text, "disabled") || Has(text, "login refused"))
    return FailureKind::kLoginRefused;
  if (Has(text, "timed out") || Has(text, "timeout") || Has(text, "no answer to the login"))
    return FailureKind::kTimedOut;
  // "Connection refused" means nobody listened at the address, so it has to be caught before the
  // bare "refused" further down.
  if (Has(text, "connection refused") || Has(text, "host not found") || Has(text, "not a usable address") ||
      Has(text, "no route") || Has(text, "unreachable") || Has(text, "could not resolve") ||
      Has(text, "couldn't connect") || Has(text, "network is down"))
    return FailureKind::kUnreachable;
  if (Has(text, "connection ended") || Has(text, "closed the connection") || Has(text, "connection lost") ||
      Has(text, "reset by peer"))
    return FailureKind::kConnectionLost;
  if (Has(text, "http ") || Has(text, "result \"") || Has(text, "refused") || Has(text, "does not accept") ||
      Has(text, "key cannot be used"))
    return FailureKind::kRefused;
  // "answer" is the broadest piece and comes last; "no answer to the login" has already left as a
  // time-out.
  if (Has(text, "not json") || Has(text, "token") || Has(text, "answer")) return FailureKind::kBadAnswer;
  return FailureKind::kOther;
}

}  // namespace health
