#include "bridge/health/health_json.h"

#include <json/json.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

namespace health {

namespace {

constexpr size_t kMaxDocumentBytes = 64 * 1024 * 1024;
constexpr int kMaxDepth = 16;

Json::Value TimeOrNull(const std::optional<Moment>& moment) {
  return moment ? Json::Value(IsoTime(*moment)) : Json::Value(Json::nullValue);
}

Json::Value Channels(uint64_t mask) {
  Json::Value list(Json::arrayValue);
  for (int channel = 0; channel < 64; ++channel) {
    if ((mask >> channel) & 1u) list.append(channel + 1);
  }
  return list;
}

Json::Value LinkJson(const LinkHealthSnapshot& link) {
  Json::Value value(Json::objectValue);
  value["name"] = link.identity.name;
  value["family"] = link.identity.family;
  value["enabled"] = link.identity.enabled;
  value["running"] = link.running;
  value["healthy"] = link.Healthy();
  value["level"] = std::string(LevelName(link.Level()));

  Json::Value& station = value["station"];
  station["address"] = link.identity.stationAddress;
  station["state"] = std::string(StateName(link.station));
  station["since"] = link.running ? Json::Value(IsoTime(link.stationSince)) : Json::Value(Json::nullValue);
  station["error"] = link.stationError.words.empty() ? Json::Value(Json::nullValue) : Json::Value(link.stationError.words);
  station["error_kind"] = std::string(FailureLabel(link.stationError.kind));
  station["error_since"] =
      link.stationError.words.empty() ? Json::Value(Json::nullValue) : Json::Value(IsoTime(link.stationError.since));

  Json::Value& recorder = value["recorder"];
  recorder["address"] = link.identity.recorderAddress;
  recorder["state"] = std::string(StateName(link.recorder));
  recorder["since"] = link.running ? Json::Value(IsoTime(link.recorderSince)) : Json::Value(Json::nullValue);
  recorder["backoff_until"] = TimeOrNull(link.backoffUntil);
  recorder["error"] =
      link.recorderError.words.empty() ? Json::Value(Json::nullValue) : Json::Value(link.recorderError.words);
  recorder["error_kind"] = std::string(FailureLabel(link.recorderError.kind));
  recorder["error_since"] =
      link.recorderError.words.empty() ? Json::Value(Json::nullValue) : Json::Value(IsoTime(link.recorderError.since));
  recorder["subscription_expires"] = TimeOrNull(link.subscriptionExpires);

  value["last_alarm"] = TimeOrNull(link.lastAlarm);
  Json::Value& alarms = value["alarms"];
  alarms["motion"] = Channels(link.motion);
  alarms["video_loss"] = Channels(link.videoLoss);
  alarms["tamper"] = Channels(link.tamper);

  Json::Value& disks = value["disks"];
  disks["count"] = link.diskCount ? Json::Value(*link.diskCount) : Json::Value(Json::nullValue);
  disks["faulty"] = Json::Value(Json::arrayValue);
  for (const FaultyDisk& disk : link.faultyDisks) {
    Json::Value entry(Json::objectValue);
    entry["id"] = disk.id;
    entry["state"] = disk.state;
    disks["faulty"].append(entry);
  }

  Json::Value& counters = value["counters"];
  counters["station_reconnects"] = Json::UInt64(link.stationReconnects);
  counters["recorder_failures"] = Json::UInt64(link.recorderFailures);
  Json::Value& byKind = counters["recorder_failures_by_kind"];
  byKind = Json::Value(Json::objectValue);
  for (const auto& [kind, count] : link.recorderFailuresByKind) byKind[std::string(FailureLabel(kind))] = Json::UInt64(count);
  Json::Value& forwarded = counters["alarms_forwarded"];
  for (AlarmKind kind : kAlarmKinds) {
    forwarded[std::string(AlarmKindName(kind))] = Json::UInt64(link.forwarded[static_cast<size_t>(kind)]);
  }
  return value;
}

bool ReadTime(const Json::Value& value, std::optional<Moment>& moment) {
  if (value.isNull()) {
    moment.reset();
    return true;
  }
  Moment read{};
  if (!value.isString() || !ParseIsoTime(value.asString(), read)) return false;
  moment = read;
  return true;
}

bool ReadTime(const Json::Value& value, Moment& moment) {
  std::optional<Moment> read;
  if (!ReadTime(value, read)) return false;
  moment = read.value_or(Moment{});
  return true;
}

uint64_t ReadMask(const Json::Value& list) {
  uint64_t mask = 0;
  if (!list.isArray()) return mask;
  for (const Json::Value& channel : list) {
    if (channel.isInt() && channel.asInt() >= 1 && channel.asInt() <= 64) mask |= uint64_t{1} << (channel.asInt() - 1);
  }
  return mask;
}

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

FailureKind ReadKind(const Json::Value& value) {
  for (int k = 0; k <= static_cast<int>(FailureKind::kOther); ++k) {
    if (value.isString() && FailureLabel(static_cast<FailureKind>(k)) == value.asString()) {
      return static_cast<FailureKind>(k);
    }
  }
  return FailureKind::kOther;
}

std::string Text(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

uint64_t Count(const Json::Value& value) { return value.isUInt64() ? value.asUInt64() : 0; }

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
    for (const std::string& name : byKind.getMemberNames()) link.recorderFailuresByKind[ReadKind(name)] = Count(byKind[name]);
  }
  for (AlarmKind kind : kAlarmKinds) {
    link.forwarded[static_cast<size_t>(kind)] = Count(counters["alarms_forwarded"][std::string(AlarmKindName(kind))]);
  }
  return true;
}

}  // namespace

std::string IsoTime(Moment moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool ParseIsoTime(std::string_view text, Moment& moment) {
  if (text.size() != 20 || text[19] != 'Z') return false;
  std::tm utc{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char t = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &year, &month, &day, &t, &hour, &minute, &second) != 7 ||
      t != 'T')
    return false;
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  const std::time_t seconds = timegm(&utc);
  if (seconds == static_cast<std::time_t>(-1)) return false;
  moment = std::chrono::system_clock::from_time_t(seconds);
  return IsoTime(moment) == text;
}

std::string HealthJson(const StatusDocument& status) {
  const BridgeHealth& health = status.health;
  Json::Value document(Json::objectValue);
  Json::Value& bridge = document["bridge"];
  bridge["version"] = health.version;
  bridge["service"] = health.serviceOn ? "on" : "off";
  bridge["started"] = IsoTime(health.startedAt);
  bridge["taken"] = IsoTime(health.takenAt);
  if (!status.summary.empty()) document["summary"] = status.summary;
  if (!status.missing.empty()) {
    Json::Value& missing = document["missing"];
    for (const std::string& name : status.missing) missing.append(name);
  }
  Json::Value& links = document["links"];
  links = Json::Value(Json::arrayValue);
  for (const LinkHealthSnapshot& link : health.links) links.append(LinkJson(link));
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, document) + "\n";
}

bool ParseHealthJson(std::string_view text, StatusDocument& status) {
  BridgeHealth& health = status.health;
  if (text.size() > kMaxDocumentBytes) return false;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kMaxDepth;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value document;
  // JsonCpp throws past its nesting limit and on conversions of the wrong type.
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &document, nullptr)) return false;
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
