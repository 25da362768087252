#include "bridge/health/metrics_text.h"

#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace health {

namespace {

// Length of the UTF-8 sequence at text[i], or 0 when it is not one.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return 0;
  }
  return length;
}

class Writer {
 public:
  explicit Writer(std::string& out) : m_out(out) {}

  void Family(const char* name, const char* type, const char* help) {
    m_out += "# HELP ";
    m_out += name;
    m_out += ' ';
    m_out += help;
    m_out += "\n# TYPE ";
    m_out += name;
    m_out += ' ';
    m_out += type;
    m_out += '\n';
  }

  // name{labels} value
  void Sample(std::string_view name, std::string_view labels, uint64_t value) {
    Start(name, labels);
    char text[32];
    std::snprintf(text, sizeof(text), " %" PRIu64 "\n", value);
    m_out += text;
  }
  void Sample(std::string_view name, std::string_view labels, double value) {
    Start(name, labels);
    // The shortest text that reads back as the same number: time stamps keep their fractions.
    char text[40];
    text[0] = ' ';
    const auto written = std::to_chars(text + 1, text + sizeof(text) - 1, value);
    *written.ptr = '\n';
    m_out.append(text, static_cast<size_t>(written.ptr + 1 - text));
  }

  void Histogram(const char* name, std::string_view labels, const DurationHistogram::Reading& reading) {
    const std::string bucket = std::string(name) + "_bucket";
    for (size_t i = 0; i < reading.bounds.size(); ++i) {
      char le[40];
      std::snprintf(le, sizeof(le), "le=\"%g\"", reading.bounds[i]);
      Sample(bucket, Join(labels, le), reading.cumulative[i]);
    }
    Sample(bucket, Join(labels, "le=\"+Inf\""), reading.count);
    Sample(std::string(name) + "_sum", labels, reading.sum);
    Sample(std::string(name) + "_count", labels, reading.count);
  }

  static std::string Join(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string joined(a);
    joined += ',';
    joined += b;
    return joined;
  }

 private:
  void Start(std::string_view name, std::string_view labels) {
    m_out += name;
    if (labels.empty()) return;
    m_out += '{';
    m_out += labels;
    m_out += '}';
  }

  std::string& m_out;
};

std::string Label(std::string_view name, std::string_view value) {
  std::string text(name);
  text += "=\"";
  text += LabelValue(value);
  text += '"';
  return text;
}

double Seconds(Moment moment) {
  return std::chrono::duration<double>(moment.time_since_epoch()).count();
}

}  // namespace

std::string LabelValue(std::string_view text) {
  std::string value;
  value.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8Length(text, i);
    if (length == 0) {
      value += '?';
      ++i;
      continue;
    }
    const char c = text[i];
    if (length == 1 && c == '\\') {
      value += "\\\\";
    } else if (length == 1 && c == '"') {
      value += "\\\"";
    } else if (length == 1 && c == '\n') {
      value += "\\n";
    } else {
      value.append(text.substr(i, length));
    }
    i += length;
  }
  return value;
}

std::string MetricsText(const BridgeHealth& health, const ProcessMetrics& process) {
  std::string out;
  out.reserve(4096 + health.links.size() * 2600);
  Writer w(out);

  w.Family("zelbridge_build_info", "gauge", "The bridge's version; always 1.");
  w.Sample("zelbridge_build_info", Label("version", health.version), uint64_t{1});
  w.Family("zelbridge_start_time_seconds", "gauge", "When the bridge started, in seconds since the epoch.");
  w.Sample("zelbridge_start_time_seconds", "", Seconds(health.startedAt));
  w.Family("zelbridge_service_on", "gauge", "1 while the bridge's service runs (the station software's service is on).");
  w.Sample("zelbridge_service_on", "", uint64_t{health.serviceOn ? 1u : 0u});

  // The labels every per-link sample starts with.
  std::vector<std::string> link(health.links.size());
  std::vector<std::string> linkFamily(health.links.size());
  for (size_t i = 0; i < health.links.size(); ++i) {
    link[i] = Label("link", health.links[i].identity.name);
    linkFamily[i] = link[i] + "," + Label("family", health.links[i].identity.family);
  }

  w.Family("zelbridge_link_enabled", "gauge", "1 when the link is ticked to run, 0 when not.");
  for (size_t i = 0; i < health.links.size(); ++i) {
    w.Sample("zelbridge_link_enabled", linkFamily[i], uint64_t{health.links[i].identity.enabled ? 1u : 0u});
  }
  w.Family("zelbridge_link_up", "gauge", "1 when the link is registered at the station and its recorder is up, else 0.");
  for (size_t i = 0; i < health.links.size(); ++i) {
    w.Sample("zelbridge_link_up", linkFamily[i], uint64_t{health.links[i].Healthy() ? 1u : 0u});
  }
  w.Family("zelbridge_link_station_state", "gauge", "The station side's state: 1 for the current one of each link.");
  for (size_t i = 0; i < health.links.size(); ++i) {
    for (StationState state : kStationStates) {
      w.Sample("zelbridge_link_station_state", linkFamily[i] + "," + Label("state", StateName(state)),
               uint64_t{health.links[i].station == state ? 1u : 0u});
    }
  }
  w.Family("zelbridge_link_recorder_state", "gauge", "The recorder side's state: 1 for the current one of each link.");
  for (size_t i = 0; i < health.links.size(); ++i) {
    for (RecorderState state : kRecorderStates) {
      w.Sample("zelbridge_link_recorder_state", linkFamily[i] + "," + Label("state", StateName(state)),
               uint64_t{health.links[i].recorder == state ? 1u : 0u});
    }
  }
  w.Family("zelbridge_link_alarms_active", "gauge", "Channels of the link's recorder in alarm now, by kind.");
  for (size_t i = 0; i < health.links.size(); ++i) {
    const LinkHealthSnapshot& l = health.links[i];
    const uint64_t masks[] = {l.motion, l.videoLoss, l.tamper};
    for (AlarmKind kind : kAlarmKinds) {
      w.Sample("zelbridge_link_alarms_active", link[i] + "," + Label("kind", AlarmKindName(kind)),
               static_cast<uint64_t>(std::popcount(masks[static_cast<size_t>(kind)])));
    }
  }
  w.Family("zelbridge_link_disks", "gauge", "Disks the link's recorder reported (absent until it did).");
  for (size_t i = 0; i < health.links.size(); ++i) {
    if (health.links[i].diskCount) w.Sample("zelbridge_link_disks", link[i], uint64_t{*health.links[i].diskCount});
  }
  w.Family("zelbridge_link_disks_faulty", "gauge", "Disks of the link's recorder that are full, failing or missing.");
  for (size_t i = 0; i < health.links.size(); ++i) {
    if (health.links[i].diskCount)
      w.Sample("zelbridge_link_disks_faulty", link[i], uint64_t{health.links[i].faultyDisks.size()});
  }
  w.Family("zelbridge_link_last_alarm_timestamp_seconds", "gauge",
           "When the link's recorder last reported an alarm, in seconds since the epoch.");
  for (size_t i = 0; i < health.links.size(); ++i) {
    if (health.links[i].lastAlarm)
      w.Sample("zelbridge_link_last_alarm_timestamp_seconds", link[i], Seconds(*health.links[i].lastAlarm));
  }
  w.Family("zelbridge_link_subscription_expiry_timestamp_seconds", "gauge",
           "When the recorder's alarm subscription runs out, in seconds since the epoch (subscribing families).");
  for (size_t i = 0; i < health.links.size(); ++i) {
    if (health.links[i].subscriptionExpires)
      w.Sample("zelbridge_link_subscription_expiry_timestamp_seconds", link[i],
               Seconds(*health.links[i].subscriptionExpires));
  }

  w.Family("zelbridge_alarms_forwarded_total", "counter",
           "Alarm changes the link sent to the station since it started, by kind.");
  for (size_t i = 0; i < health.links.size(); ++i) {
    if (!health.links[i].running) continue;
    for (AlarmKind kind : kAlarmKinds) {
      w.Sample("zelbridge_alarms_forwarded_total", link[i] + "," + Label("kind", AlarmKindName(kind)),
               health.links[i].forwarded[static_cast<size_t>(kind)]);
    }
  }
  w.Family("zelbridge_recorder_failures_total", "counter",
           "Failed sessions of the link's recorder since the link started, by reason.");
  for (size_t i = 0; i < health.links.size(); ++i) {
    for (const auto& [kind, count] : health.links[i].recorderFailuresByKind) {
      w.Sample("zelbridge_recorder_failures_total", link[i] + "," + Label("reason", FailureLabel(kind)), count);
    }
  }
  w.Family("zelbridge_station_reconnects_total", "counter", "Logins of the link at the station after its first one.");
  for (size_t i = 0; i < health.links.size(); ++i) {
    if (health.links[i].running) w.Sample("zelbridge_station_reconnects_total", link[i], health.links[i].stationReconnects);
  }

  w.Family("zelbridge_pushes_received_total", "counter", "Alarm pushes the listener received from recorders.");
  w.Sample("zelbridge_pushes_received_total", "", process.PushesReceived());
  w.Family("zelbridge_pushes_dropped_total", "counter", "Pushes that reached no link, by reason.");
  for (PushDrop reason : kPushDrops) {
    w.Sample("zelbridge_pushes_dropped_total", Label("reason", PushDropLabel(reason)), process.PushesDropped(reason));
  }
  w.Family("zelbridge_alarm_path_seconds", "histogram",
           "From a recorder's answer to the status block that shows it handed to the station transport.");
  w.Histogram("zelbridge_alarm_path_seconds", "", process.AlarmPathReading());
  w.Family("zelbridge_recorder_request_duration_seconds", "histogram", "Requests to recorders, by family.");
  for (RecorderFamily family : {RecorderFamily::kRaysharp, RecorderFamily::kUniview}) {
    w.Histogram("zelbridge_recorder_request_duration_seconds", Label("family", FamilyLabel(family)),
                process.RequestReading(family));
  }
  return out;
}

}  // namespace health
