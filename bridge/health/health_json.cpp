/*
 * Writes a status document as JSON text and reads such text back. Writing goes through a small
 * streaming writer that appends to one string and tracks only whether a comma is due, so callers
 * must open, key and close in proper order. Reading builds a JsonCpp tree and is strict about
 * names, states and times, while absent counters, masks and texts become zero or empty. Values the
 * snapshot can work out itself, such as healthy and level, are written but not read back.
 */
#include "bridge/health/health_json.h"

#include <json/json.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

namespace health {

namespace {

// At about 1400 bytes a link, the figure HealthJson reserves by, this leaves room for some 47,900
// links.
constexpr size_t kMaxDocumentBytes = 64 * 1024 * 1024;
constexpr int kMaxDepth = 16;

// The document is written directly: at a thousand links a tree of values and its writer took
// several times as long as the snapshot itself.
class Writer {
 public:
  explicit Writer(std::string& out) : m_out(out) {}

  // Quotes and escapes the text without touching the comma state, so Key and Text call Separate
  // first. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 intact.
  void String(std::string_view text) {
    m_out += '"';
    for (const char c : text) {
      switch (c) {
        case '"': m_out += "\\\""; break;
        case '\\': m_out += "\\\\"; break;
        case '\n': m_out += "\\n"; break;
        case '\r': m_out += "\\r"; break;
        case '\t': m_out += "\\t"; break;
        default:
          // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and
          // be taken for a control character.
          if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            // Six characters and the terminator fit the buffer; byte 0x1b, for example, ends in
            // 001b.
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            m_out += escaped;
          } else {
            m_out += c;
          }
      }
    }
    m_out += '"';
  }
  void Key(std::string_view name) {
    Separate();
    String(name);
    m_out += ':';
    m_first = true;  // the value follows without a comma
    m_afterKey = true;
  }
  // Separate must come before the bracket, since the comma belongs to the enclosing container;
  // m_first then starts afresh for the new one.
  void Open(char bracket) {
    Separate();
    m_out += bracket;
    m_first = true;
  }
  // No stack of containers is needed: a container that was just closed is itself an element of the
  // outer one, so whatever follows there needs a comma.
  void Close(char bracket) {
    m_out += bracket;
    m_first = false;
  }
  void Text(std::string_view text) {
    Separate();
    String(text);
  }
  void TextOrNull(std::string_view text) { text.empty() ? Null() : Text(text); }
  void Time(Moment moment) { Text(IsoTime(moment)); }
  void TimeOrNull(const std::optional<Moment>& moment) { moment ? Time(*moment) : Null(); }
  void Number(uint64_t value) {
    Separate();
    m_out += std::to_string(value);
  }
  void Bool(bool value) {
    Separate();
    m_out += value ? "true" : "false";
  }
  void Null() {
    Separate();
    m_out += "null";
  }
  // Bit 0 is channel 1, so a mask of 5 (bits 0 and 2) is written as [1,3] and an empty mask as [].
  void Channels(uint64_t mask) {
    Open('[');
    for (int channel = 0; channel < 64; ++channel) {
      if ((mask >> channel) & 1u) Number(static_cast<uint64_t>(channel + 1));
    }
    Close(']');
  }

 private:
  // Called before every key and value. After Open, the key "a" gets no comma, its value takes the
  // m_afterKey branch, and a key "b" then finds m_first false and gets one: {"a":1,"b":2}.
  void Separate() {
    if (m_afterKey) {
      m_afterKey = false;
      m_first = false;
      return;
    }
    if (!m_first) m_out += ',';
    m_first = false;
  }

  std::string& m_out;
  // True when the next item needs no comma, as at the start of a container.
  bool m_first = true;
  bool m_afterKey = false;
};

// Each line joins a key to its value with the comma operator; a key left without a value would
// break the document. ReadLink must keep accepting whatever is written here, nulls included.
void WriteLink(Writer& w, const LinkHealthSnapshot& link) {
  w.Open('{');
  w.Key("name"), w.Text(link.identity.name);
  w.Key("family"), w.Text(link.identity.family);
  w.Key("enabled"), w.Bool(link.identity.enabled);
  w.Key("running"), w.Bool(link.running);
  w.Key("healthy"), w.Bool(link.Healthy());
  w.Key("level"), w.Text(LevelName(link.Level()));

  w.Key("station"), w.Open('{');
  w.Key("address"), w.Text(link.identity.stationAddress);
  w.Key("state"), w.Text(StateName(link.station));
  // The conditional binds tighter than the comma, so the key is always written and only the value
  // is chosen. A link that is not running has no meaningful start time and gets null.
  w.Key("since"), link.running ? w.Time(link.stationSince) : w.Null();
  w.Key("error"), w.TextOrNull(link.stationError.words);
  w.Key("error_kind"), w.Text(FailureLabel(link.stationError.kind));
  w.Key("error_since"), link.stationError.words.empty() ? w.Null() : w.Time(link.stationError.since);
  w.Close('}');

  w.Key("recorder"), w.Open('{');
  w.Key("address"), w.Text(link.identity.recorderAddress);
  w.Key("state"), w.Text(StateName(link.recorder));
  w.Key("since"), link.running ? w.Time(link.recorderSince) : w.Null();
  w.Key("backoff_until"), w.TimeOrNull(link.backoffUntil);
  w.Key("error"), w.TextOrNull(link.recorderError.words);
  w.Key("error_kind"), w.Text(FailureLabel(link.recorderError.kind));
  w.Key("error_since"), link.recorderError.words.empty() ? w.Null() : w.Time(link.recorderError.since);
  w.Key("subscription_expires"), w.TimeOrNull(link.subscriptionExpires);
  w.Close('}');

  w.Key("last_alarm"), w.TimeOrNull(link.lastAlarm);
  w.Key("alarms"), w.Open('{');
  w.Key("motion"), w.Channels(link.motion);
  w.Key("video_loss"), w.Channels(link.videoLoss);
  w.Key("tamper"), w.Channels(link.tamper);
  w.Close('}');

  w.Key("disks"), w.Open('{');
  w.Key("count"), link.diskCount ? w.Number(*link.diskCount) : w.Null();
  w.Key("faulty"), w.Open('[');
  for (const FaultyDisk& disk : link.faultyDisks) {
    w.Open('{');
    w.Key("id"), w.Number(disk.id);
    w.Key("state"), w.Text(disk.state);
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');

  w.Key("counters"), w.Open('{');
  w.Key("station_reconnects"), w.Number(link.stationReconnects);
  w.Key("recorder_failures"), w.Number(link.recorderFailures);
  w.Key("recorder_failures_by_kind"), w.Open('{');
  // The comma operator also keeps both calls in the loop body; a semicolon would leave the value
  // outside it.
  for (const auto& [kind, count] : link.recorderFailuresByKind) w.Key(FailureLabel(kind)), w.Number(count);
  w.Close('}');
  w.Key("alarms_forwarded"), w.Open('{');
  for (AlarmKind kind : kAlarmKinds) w.Key(AlarmKindName(kind)), w.Number(link.forwarded[static_cast<size_t>(kind)]);
  w.Close('}');
  w.Close('}');
  w.Close('}');
}

// Null means no time, and JsonCpp yields null for an absent member too, so both are accepted.
// Other values must be strings that ParseIsoTime takes.
bool ReadTime(const Json::Value& value, std::optional<Moment>& moment) {
  if (value.isNull()) {
    moment.reset();
    return true;
  }
  // Parsed into a local, because ParseIsoTime may already have assigned its output when it refuses
  // the text.
  Moment read{};
  if (!value.isString() || !ParseIsoTime(value.asString(), read)) return false;
  moment = read;
  return true;
}

// For times that are not optional, null becomes the epoch. WriteLink writes null for the start
// times of a link that is not running, and that must not fail the document.
bool ReadTime(const Json::Value& value, Moment& moment) {
  std::optional<Moment> read;
  if (!ReadTime(value, read)) return false;
  moment = read.value_or(Moment{});
  return true;
}

// The reverse of Writer::Channels: [1,3] gives 5. Entries outside 1 to 64 are skipped, as their
// shift would be undefined; duplicates set the same bit again.
uint64_t ReadMask(const Json::Value& list) {
  uint64_t mask = 0;
  if (!list.isArray()) return mask;
  for (const Json::Value& channel : list) {
    if (channel.isInt() && channel.asInt() >= 1 && channel.asInt() <= 64) mask |= uint64_t{1} << (channel.asInt() - 1);
  }
  return mask;
}

// Looks the text up by the names StateName gives, so reader and writer share one table. Unlike
// ReadKind there is no fallback: an unknown state refuses the link.
template <typename State, size_t N>
bool ReadState(const Json::Value& value, const State (&states)[N], State& state) {
  if (!value.isString()) return false;
  for (State candidate : states) {
    if (StateName(candidate) == value.asString()) {
      state = candidate;
      return true;
    }
  }
  return false;
}

// An unknown or missing label reads as kOther, so a kind this build does not know does not cost
// the whole document.
FailureKind ReadKind(const Json::Value& value) {
  for (int k = 0; k <= static_cast<int>(FailureKind::kOther); ++k) {
    if (value.isString() && FailureLabel(static_cast<FailureKind>(k)) == value.asString()) {
      return static_cast<FailureKind>(k);
    }
  }
  return FailureKind::kOther;
}

std::string Text(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

// Negative, too large, missing or non-numeric values count as 0.
uint64_t Count(const Json::Value& value) { return value.isUInt64() ? value.asUInt64() : 0; }

// Expects a fresh snapshot, as it appends disks and leaves an unknown disk count unset. Indexing a
// value that is neither an object nor null makes JsonCpp throw, which ParseHealthJson catches.
bool ReadLink(const Json::Value& value, LinkHealthSnapshot& link) {
  if (!value.isObject() || !value["name"].isString()) return false;
  link.identity.name = value["name"].asString();
  link.identity.family = Text(value["family"]);
  link.identity.enabled = value["enabled"].asBool();
  link.running = value["running"].asBool();
  const Json::Value& station = value["station"];
  const Json::Value& recorder = value["recorder"];
  if (!station.isObject() || !recorder.isObject()) return false;
  link.identity.stationAddress = Text(station["address"]);
  link.identity.recorderAddress = Text(recorder["address"]);
  if (!ReadState(station["state"], kStationStates, link.station) ||
      !ReadState(recorder["state"], kRecorderStates, link.recorder))
    return false;
  if (!ReadTime(station["since"], link.stationSince) || !ReadTime(recorder["since"], link.recorderSince)) return false;
  link.stationError = {Text(station["error"]), ReadKind(station["error_kind"]), {}};
  if (!ReadTime(station["error_since"], link.stationError.since)) return false;
  link.recorderError = {Text(recorder["error"]), ReadKind(recorder["error_kind"]), {}};
  if (!ReadTime(recorder["error_since"], link.recorderError.since)) return false;
  if (!ReadTime(recorder["backoff_until"], link.backoffUntil) ||
      !ReadTime(recorder["subscription_expires"], link.subscriptionExpires) ||
      !ReadTime(value["last_alarm"], link.lastAlarm))
    return false;
  const Json::Value& alarms = value["alarms"];
  link.motion = ReadMask(alarms["motion"]);
  link.videoLoss = ReadMask(alarms["video_loss"]);
  link.tamper = ReadMask(alarms["tamper"]);
  const Json::Value& disks = value["disks"];
  if (disks["count"].isUInt()) link.diskCount = disks["count"].asUInt();
  if (disks["faulty"].isArray()) {
    for (const Json::Value& disk : disks["faulty"]) {
      if (disk["id"].isUInt()) link.faultyDisks.push_back({disk["id"].asUInt(), Text(disk["state"])});
    }
  }
  const Json::Value& counters = value["counters"];
  link.stationReconnects = Count(counters["station_reconnects"]);
  link.recorderFailures = Count(counters["recorder_failures"]);
  const Json::Value& byKind = counters["recorder_failures_by_kind"];
  if (byKind.isObject()) {
    // The member name converts to a Json::Value, which lets ReadKind serve keys as well as values.
    for (const std::string& name : byKind.getMemberNames()) link.recorderFailuresByKind[ReadKind(name)] = Count(byKind[name]);
  }
  for (AlarmKind kind : kAlarmKinds) {
    link.forwarded[static_cast<size_t>(kind)] = Count(counters["alarms_forwarded"][std::string(AlarmKindName(kind))]);
  }
  return true;
}

}  // namespace

// Whole seconds only, so a fraction of a second is lost when a time is written and read back.
std::string IsoTime(Moment moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Accepts just the 20 characters IsoTime writes. The Z is checked by position, since the sscanf
// pattern ends at the seconds and would not notice it.
bool ParseIsoTime(std::string_view text, Moment& moment) {
  if (text.size() != 20 || text[19] != 'Z') return false;
  std::tm utc{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char t = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &year, &month, &day, &t, &hour, &minute, &second) != 7 ||
      t != 'T')
    return false;
  // tm counts years from 1900 and months from 0: 2025-03 becomes 125 and 2.
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  const std::time_t seconds = timegm(&utc);
  if (seconds == static_cast<std::time_t>(-1)) return false;
  moment = std::chrono::system_clock::from_time_t(seconds);
  // timegm carries impossible dates over, so 2025-02-30 becomes March 2; writing the result back
  // and comparing refuses these and any loose spelling sscanf let through.
  return IsoTime(moment) == text;
}

std::string HealthJson(const StatusDocument& status) {
  const BridgeHealth& health = status.health;
  std::string out;
  // An estimate to avoid repeated growth: a thousand links reserve 1,401,024 bytes. A longer
  // document still fits, at the price of a reallocation.
  out.reserve(1024 + health.links.size() * 1400);
  Writer w(out);
  w.Open('{');
  w.Key("bridge"), w.Open('{');
  w.Key("version"), w.Text(health.version);
  w.Key("service"), w.Text(health.serviceOn ? "on" : "off");
  w.Key("started"), w.Time(health.startedAt);
  w.Key("taken"), w.Time(health.takenAt);
  w.Close('}');
  if (!status.summary.empty()) w.Key("summary"), w.Text(status.summary);
  if (!status.missing.empty()) {
    w.Key("missing"), w.Open('[');
    for (const std::string& name : status.missing) w.Text(name);
    w.Close(']');
  }
  w.Key("links"), w.Open('[');
  for (const LinkHealthSnapshot& link : health.links) {
    // Appended past the writer, so it lands before the comma of the next link; JSON allows white
    // space there.
    out += '\n';
    WriteLink(w, link);
  }
  w.Close(']');
  w.Close('}');
  out += '\n';
  return out;
}

// On false the status may be partly filled, so callers may use it only on true.
bool ParseHealthJson(std::string_view text, StatusDocument& status) {
  BridgeHealth& health = status.health;
  if (text.size() > kMaxDocumentBytes) return false;
  Json::CharReaderBuilder builder;
  // What HealthJson writes nests six containers deep, down to a faulty disk's object, so the limit
  // stops only foreign text.
  builder["stackLimit"] = kMaxDepth;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value document;
  // JsonCpp throws past its nesting limit and on conversions of the wrong type.
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &document, nullptr)) return false;
    // The types are checked before any member is read from them, because indexing a string or
    // number would throw.
    if (!document.isObject() || !document["bridge"].isObject() || !document["links"].isArray()) return false;
    const Json::Value& bridge = document["bridge"];
    health.version = Text(bridge["version"]);
    health.serviceOn = Text(bridge["service"]) == "on";
    if (!ReadTime(bridge["started"], health.startedAt) || !ReadTime(bridge["taken"], health.takenAt)) return false;
    status.summary = Text(document["summary"]);
    status.missing.clear();
    if (document["missing"].isArray()) {
      for (const Json::Value& name : document["missing"]) status.missing.push_back(Text(name));
    }
    health.links.clear();
    for (const Json::Value& value : document["links"]) {
      LinkHealthSnapshot link;
      if (!ReadLink(value, link)) return false;
      health.links.push_back(std::move(link));
    }
    return true;
  } catch (const Json::Exception&) {
    return false;
  }
}

}  // namespace health
