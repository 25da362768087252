/*
 * Writes health data as Prometheus text in two stages. RenderLinkMetrics formats one link into a
 * separate string per metric family, and LinkSection joins those strings family by family under
 * their HELP and TYPE lines. AssembleMetrics then puts the bridge's series before that section and
 * the process's series after it. MetricsText runs all stages for a whole BridgeHealth, while a
 * caller that keeps LinkMetrics between scrapes can call the stages itself. The local Writer
 * produces the lines, and label values go through LabelValue for escaping.
 */
#include "bridge/health/metrics_text.h"

#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace health {

namespace {

// Length of the UTF-8 sequence at text[i], or 0 when it is not one.
size_t Utf8Length(std::string_view text, size_t i) {
  // The lead byte's high bits give the length and each following byte must start with bits 10. For
  // C3 A9, C3 >> 5 is 6, so the length is 2, and A9 >> 6 is 2, so 2 is returned. A9 on its own
  // matches no lead pattern and gives 0, as does a sequence cut off by the end of the text.
  const auto byte = static_cast<unsigned char>(text[i]);
  size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return 0;
  }
  return length;
}

// Appends lines to a string it only refers to, so that string must outlive the writer. Labels
// arrive already escaped and joined, without braces. Family has to be called before the samples it
// heads, and once per family, since nothing here checks the order.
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
    // The range leaves out the last byte of the buffer, which keeps room for the line feed written
    // at written.ptr. The shortest form of a double takes at most 24 characters, so the conversion
    // fits.
    const auto written = std::to_chars(text + 1, text + sizeof(text) - 1, value);
    *written.ptr = '\n';
    m_out.append(text, static_cast<size_t>(written.ptr + 1 - text));
  }

  // Expects cumulative counts, as DurationHistogram::Read gives them: each bucket line includes
  // the observations of the smaller bounds. With observations in the first and third buckets only,
  // one each, the lines read 1, 1, 2 and stay at 2.
  void Histogram(const char* name, std::string_view labels, const DurationHistogram::Reading& reading) {
    const std::string bucket = std::string(name) + "_bucket";
    for (size_t i = 0; i < reading.bounds.size(); ++i) {
      char le[40];
      std::snprintf(le, sizeof(le), "le=\"%g\"", reading.bounds[i]);
      Sample(bucket, Join(labels, le), reading.cumulative[i]);
    }
    // The format wants the +Inf bucket to equal _count, so both are written from reading.count.
    Sample(bucket, Join(labels, "le=\"+Inf\""), reading.count);
    Sample(std::string(name) + "_sum", labels, reading.sum);
    Sample(std::string(name) + "_count", labels, reading.count);
  }

  // An empty first part adds no comma, so a histogram without labels of its own gets {le="0.005"}
  // and not {,le="0.005"}.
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
    // A series without labels is written as the bare name, with no empty braces.
    if (labels.empty()) return;
    m_out += '{';
    m_out += labels;
    m_out += '}';
  }

  std::string& m_out;
};

// Only the value is escaped; the name is written as it stands, so it must be a valid label name
// already.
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

// Made apart from the samples so that a caller can keep the escaped labels for as long as the
// identity stays the same.
LinkLabels LabelsOf(const LinkIdentity& identity) {
  LinkLabels labels;
  labels.link = Label("link", identity.name);
  labels.linkFamily = labels.link + "," + Label("family", identity.family);
  return labels;
}

void RenderLinkMetrics(const LinkHealthSnapshot& l, const LinkLabels& labels, LinkMetrics& out) {
  // The caller may pass an out filled by an earlier call. Clearing each family first keeps old
  // samples from being doubled, and leaves a family empty when its value is now absent. clear()
  // usually keeps the capacity, so remaking a share seldom allocates.
  for (std::string& text : out.families) text.clear();
  auto writer = [&](LinkFamily family) { return Writer(out.families[static_cast<size_t>(family)]); };
  const std::string& link = labels.link;
  const std::string& linkFamily = labels.linkFamily;

  // The uint64_t braces choose the integer overload of Sample: a plain unsigned int converts
  // equally well to uint64_t and double, and the call would be ambiguous.
  writer(LinkFamily::kEnabled).Sample("zelbridge_link_enabled", linkFamily, uint64_t{l.identity.enabled ? 1u : 0u});
  writer(LinkFamily::kUp).Sample("zelbridge_link_up", linkFamily, uint64_t{l.Healthy() ? 1u : 0u});
  {
    Writer w = writer(LinkFamily::kStationState);
    // A sample is written for each listed state, 0 for those that are not current, so a state the
    // link leaves drops to 0 in the next text instead of vanishing.
    for (StationState state : kStationStates) {
      w.Sample("zelbridge_link_station_state", Writer::Join(linkFamily, Label("state", StateName(state))),
               uint64_t{l.station == state ? 1u : 0u});
    }
  }
  {
    Writer w = writer(LinkFamily::kRecorderState);
    for (RecorderState state : kRecorderStates) {
      w.Sample("zelbridge_link_recorder_state", Writer::Join(linkFamily, Label("state", StateName(state))),
               uint64_t{l.recorder == state ? 1u : 0u});
    }
  }
  {
    Writer w = writer(LinkFamily::kAlarmsActive);
    // Indexed by the value of AlarmKind, so the masks must stand in the enum's order. Each set bit
    // is a channel in alarm: a mask of binary 1011 gives 3, and an empty mask still writes 0.
    const uint64_t masks[] = {l.motion, l.videoLoss, l.tamper};
    for (AlarmKind kind : kAlarmKinds) {
      w.Sample("zelbridge_link_alarms_active", Writer::Join(link, Label("kind", AlarmKindName(kind))),
               static_cast<uint64_t>(std::popcount(masks[static_cast<size_t>(kind)])));
    }
  }
  // Without a disk report neither sample is written, which keeps "not known" apart from "no
  // disks". Once there is a count, the faulty sample appears too, even at 0.
  if (l.diskCount) {
    writer(LinkFamily::kDisks).Sample("zelbridge_link_disks", link, uint64_t{*l.diskCount});
    writer(LinkFamily::kDisksFaulty).Sample("zelbridge_link_disks_faulty", link, uint64_t{l.faultyDisks.size()});
  }
  if (l.lastAlarm) {
    writer(LinkFamily::kLastAlarm).Sample("zelbridge_link_last_alarm_timestamp_seconds", link, Seconds(*l.lastAlarm));
  }
  if (l.subscriptionExpires) {
    writer(LinkFamily::kSubscriptionExpiry)
        .Sample("zelbridge_link_subscription_expiry_timestamp_seconds", link, Seconds(*l.subscriptionExpires));
  }
  // A link that is not running gets no forwarded or reconnect samples at all, rather than counters
  // at 0.
  if (l.running) {
    Writer w = writer(LinkFamily::kForwarded);
    for (AlarmKind kind : kAlarmKinds) {
      w.Sample("zelbridge_alarms_forwarded_total", Writer::Join(link, Label("kind", AlarmKindName(kind))),
               l.forwarded[static_cast<size_t>(kind)]);
    }
  }
  {
    Writer w = writer(LinkFamily::kRecorderFailures);
    // Only the reasons present in the snapshot get a sample; a reason without an entry has no
    // line.
    for (const auto& [kind, count] : l.recorderFailuresByKind) {
      w.Sample("zelbridge_recorder_failures_total", Writer::Join(link, Label("reason", FailureLabel(kind))), count);
    }
  }
  if (l.running) {
    writer(LinkFamily::kStationReconnects).Sample("zelbridge_station_reconnects_total", link, l.stationReconnects);
  }
}

namespace {

// The name repeats the one RenderLinkMetrics writes on the samples. The two must stay equal, and a
// row must keep the position of its LinkFamily value, or samples end up under another family's
// head. A new family needs an enum value, a row here, a block in RenderLinkMetrics and a higher
// kLinkFamilyCount.
struct FamilyHead {
  const char* name;
  const char* type;
  const char* help;
};

// In the order of LinkFamily.
constexpr FamilyHead kLinkFamilyHeads[kLinkFamilyCount] = {
    {"zelbridge_link_enabled", "gauge", "1 when the link is ticked to run, 0 when not."},
    {"zelbridge_link_up", "gauge", "1 when the link is registered at the station and its recorder is up, else 0."},
    {"zelbridge_link_station_state", "gauge", "The station side's state: 1 for the current one of each link."},
    {"zelbridge_link_recorder_state", "gauge", "The recorder side's state: 1 for the current one of each link."},
    {"zelbridge_link_alarms_active", "gauge", "Channels of the link's recorder in alarm now, by kind."},
    {"zelbridge_link_disks", "gauge", "Disks the link's recorder reported (absent until it did)."},
    {"zelbridge_link_disks_faulty", "gauge", "Disks of the link's recorder that are full, failing or missing."},
    {"zelbridge_link_last_alarm_timestamp_seconds", "gauge",
     "When the link's recorder last reported an alarm, in seconds since the epoch."},
    {"zelbridge_link_subscription_expiry_timestamp_seconds", "gauge",
     "When the recorder's alarm subscription runs out, in seconds since the epoch (subscribing families)."},
    {"zelbridge_alarms_forwarded_total", "counter",
     "Alarm changes the link sent to the station since it started, by kind."},
    {"zelbridge_recorder_failures_total", "counter",
     "Failed sessions of the link's recorder since the link started, by reason."},
    {"zelbridge_station_reconnects_total", "counter", "Logins of the link at the station after its first one."},
};

}  // namespace

std::string LinkSection(std::span<const LinkMetrics* const> links) {
  std::string heads[kLinkFamilyCount];
  size_t size = 0;
  for (size_t f = 0; f < kLinkFamilyCount; ++f) {
    Writer(heads[f]).Family(kLinkFamilyHeads[f].name, kLinkFamilyHeads[f].type, kLinkFamilyHeads[f].help);
    size += heads[f].size();
    for (const LinkMetrics* link : links) size += link->families[f].size();
  }
  // One allocation of the exact size: at a thousand links the section is over a megabyte.
  std::string section;
  section.reserve(size);
  // Families outside, links inside: the format wants all samples of a metric together under one
  // head. A family for which no link has a sample still gets its HELP and TYPE lines.
  for (size_t f = 0; f < kLinkFamilyCount; ++f) {
    section += heads[f];
    for (const LinkMetrics* link : links) section += link->families[f];
  }
  return section;
}

std::string AssembleMetrics(const MetricsHead& head, std::string_view linkSection, const ProcessMetrics& process) {
  std::string out;
  // The 8192 bytes are an allowance for the series around the section, not a limit; the string
  // grows if they need more.
  out.reserve(linkSection.size() + 8192);
  Writer w(out);
  w.Family("zelbridge_build_info", "gauge", "The bridge's version; always 1.");
  w.Sample("zelbridge_build_info", Label("version", head.version), uint64_t{1});
  w.Family("zelbridge_start_time_seconds", "gauge", "When the bridge started, in seconds since the epoch.");
  w.Sample("zelbridge_start_time_seconds", "", Seconds(head.startedAt));
  w.Family("zelbridge_service_on", "gauge", "1 while the bridge's service runs (the station software's service is on).");
  w.Sample("zelbridge_service_on", "", uint64_t{head.serviceOn ? 1u : 0u});

  // The section can be appended as it is, because each head and sample in it ends with its own
  // line feed.
  out += linkSection;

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
  // Both recorder families share the one head above, told apart by the family label; a second
  // Family call would repeat HELP and TYPE for the same metric.
  for (RecorderFamily family : {RecorderFamily::kRaysharp, RecorderFamily::kUniview}) {
    w.Histogram("zelbridge_recorder_request_duration_seconds", Label("family", FamilyLabel(family)),
                process.RequestReading(family));
  }
  return out;
}

std::string MetricsText(const BridgeHealth& health, const ProcessMetrics& process) {
  // Sized up front and never grown, so the pointers collected in order stay valid until
  // LinkSection has read them.
  std::vector<LinkMetrics> links(health.links.size());
  std::vector<const LinkMetrics*> order;
  order.reserve(links.size());
  for (size_t i = 0; i < health.links.size(); ++i) {
    RenderLinkMetrics(health.links[i], LabelsOf(health.links[i].identity), links[i]);
    order.push_back(&links[i]);
  }
  return AssembleMetrics({health.version, health.serviceOn, health.startedAt}, LinkSection(order), process);
}

}  // namespace health
