/*
 * Reduces the health of many links to one line of text. CountHealth tallies the enabled links of a
 * snapshot and keeps the first unhealthy one with its reason; SummaryLine turns that tally into
 * words through a text lookup supplied by the caller, so the same code serves English and
 * translated output. Formats from the lookup are checked before numbers go in, and a bad one is
 * replaced by the built-in English.
 */
#include "bridge/health/health_summary.h"

#include <iterator>

#include "bridge/lang/english_texts.h"

namespace health {

// The states decide first and the errors only refine them, because a record keeps its last failure
// after the side has recovered. The result is kNone only for a registered station with its
// recorder up, which is exactly the healthy level, so every degraded or down link gets a reason.
DownReason ReasonOf(StationState station, const SideFailure& stationError, RecorderState recorder,
                    const SideFailure& recorderError) {
  if (station == StationState::kOff || station == StationState::kConnecting) {
    switch (stationError.kind) {
      case FailureKind::kNone:
        return DownReason::kStationConnecting;
      case FailureKind::kUnreachable:
        return DownReason::kStationUnreachable;
      case FailureKind::kTimedOut:
        return DownReason::kStationTimedOut;
      case FailureKind::kLoginRefused:
      case FailureKind::kRefused:
        return DownReason::kStationRefusedLogin;
      // Other kinds, a lost connection for example, have no station phrase of their own and read
      // as still connecting.
      default:
        return DownReason::kStationConnecting;
    }
  }
  switch (recorder) {
    case RecorderState::kUp:
      // The station can only be logged in or registered here; logged in with a working recorder
      // leaves the missing registration as the reason.
      return station == StationState::kRegistered ? DownReason::kNone : DownReason::kNotRegistered;
    case RecorderState::kOff:
      return DownReason::kRecorderOff;
    case RecorderState::kConnecting:
      return DownReason::kRecorderConnecting;
    case RecorderState::kBackingOff:
      break;
  }
  switch (recorderError.kind) {
    case FailureKind::kUnreachable:
      return DownReason::kRecorderUnreachable;
    case FailureKind::kTimedOut:
      return DownReason::kRecorderTimedOut;
    case FailureKind::kLoginRefused:
      return DownReason::kRecorderRefusedLogin;
    case FailureKind::kSubscription:
      return DownReason::kRecorderSubscription;
    // Also takes kNone, which a failure reported with empty words has.
    default:
      return DownReason::kRecorderFailing;
  }
}

DownReason ReasonOf(const LinkHealthSnapshot& link) {
  return ReasonOf(link.station, link.stationError, link.recorder, link.recorderError);
}

std::string_view ReasonKey(DownReason reason) {
  switch (reason) {
    case DownReason::kNone: return "";
    case DownReason::kStationConnecting: return "IDS_HEALTH_R_STATION_CONNECTING";
    case DownReason::kStationUnreachable: return "IDS_HEALTH_R_STATION_UNREACHABLE";
    case DownReason::kStationTimedOut: return "IDS_HEALTH_R_STATION_TIMEOUT";
    case DownReason::kStationRefusedLogin: return "IDS_HEALTH_R_STATION_LOGIN";
    case DownReason::kNotRegistered: return "IDS_HEALTH_R_NOT_REGISTERED";
    case DownReason::kRecorderConnecting: return "IDS_HEALTH_R_RECORDER_CONNECTING";
    case DownReason::kRecorderUnreachable: return "IDS_HEALTH_R_RECORDER_UNREACHABLE";
    case DownReason::kRecorderTimedOut: return "IDS_HEALTH_R_RECORDER_TIMEOUT";
    case DownReason::kRecorderRefusedLogin: return "IDS_HEALTH_R_RECORDER_LOGIN";
    case DownReason::kRecorderSubscription: return "IDS_HEALTH_R_RECORDER_SUBSCRIPTION";
    case DownReason::kRecorderFailing: return "IDS_HEALTH_R_RECORDER_FAILING";
    case DownReason::kRecorderOff: return "IDS_HEALTH_R_RECORDER_OFF";
  }
  return "";
}

// Ranks are spelled out so that the result does not hang on the enum's numeric order. On a tie the
// first argument is returned, which is the same level.
HealthLevel Worse(HealthLevel a, HealthLevel b) {
  auto rank = [](HealthLevel level) {
    switch (level) {
      case HealthLevel::kOff: return 0;
      case HealthLevel::kHealthy: return 1;
      case HealthLevel::kDegraded: return 2;
      case HealthLevel::kDown: return 3;
    }
    return 0;
  };
  return rank(a) >= rank(b) ? a : b;
}

// Disabled links are left out entirely, and each enabled one lands in exactly one of off, healthy
// or down, so the three add up to `enabled`. An empty list leaves `worst` at kOff.
HealthCount CountHealth(const BridgeHealth& health) {
  HealthCount count;
  count.serviceOn = health.serviceOn;
  for (const LinkHealthSnapshot& link : health.links) {
    if (!link.identity.enabled) continue;
    ++count.enabled;
    const HealthLevel level = link.Level();
    count.worst = Worse(count.worst, level);
    // Only a link that is not running has this level, since LevelOf never returns it.
    if (level == HealthLevel::kOff) {
      ++count.off;
    } else if (level == HealthLevel::kHealthy) {
      ++count.healthy;
    } else {
      // The old value is tested, so only the first unhealthy link sets the name and reason. The
      // snapshot's links are sorted by name, which makes that choice stable from one count to the
      // next.
      if (count.down++ == 0) {
        count.firstDown = link.identity.name;
        count.firstDownReason = ReasonOf(link);
      }
    }
  }
  return count;
}

HealthTexts EnglishHealthTexts() {
  return [](std::string_view key) { return std::string(BuiltInEnglishText(key)); };
}

namespace {

// A translated format may take at most `count` numbers ("%d") and nothing else; any other
// conversion would read arguments that are not there.
bool TakesNumbersOnly(const std::string& format, int count) {
  int numbers = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    // "%%" is a literal percent sign; both characters are skipped so that the second is not taken
    // for the start of a conversion.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    // Refuses a lone "%" at the end, anything but a plain "%d" (so "%5d" and "%s" too), and one
    // number too many. Fewer than `count` is accepted.
    if (i + 1 >= format.size() || format[i + 1] != 'd' || ++numbers > count) return false;
  }
  return true;
}

// The format's "%d" in turn replaced by the numbers, "%%" by "%"; printf would take a format
// from the language file on trust.
std::string Format(const HealthTexts& texts, std::string_view key, int count, int a, int b = 0, int c = 0) {
  std::string format = texts(key);
  // With a count of 1, a translation holding two "%d" would print the unused default 0 for the
  // second, so the English text takes its place.
  if (!TakesNumbersOnly(format, count)) format = BuiltInEnglishText(key);
  const int numbers[] = {a, b, c};
  size_t next = 0;
  std::string text;
  for (size_t i = 0; i < format.size(); ++i) {
    // Numbers are taken strictly from left to right: "%d of %d" with 5 and 4 gives "5 of 4", and a
    // translation cannot reorder them. For "%%" the index already stands on the second sign, which
    // is appended below as a single "%".
    if (format[i] == '%' && i + 1 < format.size()) {
      ++i;
      if (format[i] == 'd' && next < std::size(numbers)) {
        text += std::to_string(numbers[next++]);
        continue;
      }
    }
    text += format[i];
  }
  return text;
}

}  // namespace

// With no enabled links the service state is not mentioned. With the service off only the number
// of enabled links is given. Otherwise the off part is added only when it is not zero: 10 enabled,
// 7 healthy, 2 down and 1 off gives the counts 10, 7 and 2, the first unhealthy link in brackets,
// then the 1.
std::string SummaryLine(const HealthCount& count, const HealthTexts& texts) {
  if (count.enabled == 0) return texts("IDS_HEALTH_NO_LINKS");
  if (!count.serviceOn) return Format(texts, "IDS_HEALTH_SERVICE_OFF", 1, count.enabled);
  std::string line = Format(texts, "IDS_HEALTH_SUMMARY", 3, count.enabled, count.healthy, count.down);
  if (count.down > 0) line += " (" + count.firstDown + ": " + texts(ReasonKey(count.firstDownReason)) + ")";
  if (count.off > 0) line += Format(texts, "IDS_HEALTH_SUMMARY_OFF", 1, count.off);
  return line;
}

}  // namespace health
