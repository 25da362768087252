/*
 * Renders a BridgeHealth as a plain text table for people and reduces it to an exit code for
 * scripts. StatusTable gathers all rows and the note lines of each link first, measures the column
 * widths over them, and only then writes, each row followed by its indented notes. Ages are
 * counted against the snapshot's takenAt and not the clock, so the whole table speaks of one
 * moment.
 */
#include "bridge/health/status_report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "bridge/health/health_summary.h"

namespace health {

int StatusExitCode(const BridgeHealth& health) {
  int enabled = 0;
  int healthy = 0;
  for (const LinkHealthSnapshot& link : health.links) {
    if (!link.identity.enabled) continue;
    ++enabled;
    if (link.Healthy()) ++healthy;
  }
  // Links that are not enabled do not count. This test comes first so that a bridge with no
  // enabled link, 0 of 0, reports all healthy and not none healthy. With three enabled, one
  // healthy gives kStatusSomeUnhealthy.
  if (healthy == enabled) return kStatusAllHealthy;
  return healthy == 0 ? kStatusNoneHealthy : kStatusSomeUnhealthy;
}

std::string DurationText(std::chrono::seconds duration) {
  // Negative durations, as when the system clock was set back, show as "0 s". Two units at most
  // are shown and the rest is cut off, not rounded: 61 gives "1 min 01 s", 3725 gives "1 h 02 min"
  // and 90000 gives "1 d 1 h".
  long long s = std::max<long long>(0, duration.count());
  char text[64];
  if (s < 60) {
    std::snprintf(text, sizeof(text), "%lld s", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof(text), "%lld min %02lld s", s / 60, s % 60);
  } else if (s < 86400) {
    std::snprintf(text, sizeof(text), "%lld h %02lld min", s / 3600, s % 3600 / 60);
  } else {
    std::snprintf(text, sizeof(text), "%lld d %lld h", s / 86400, s % 86400 / 3600);
  }
  return text;
}

namespace {

std::string LocalTime(Moment moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string ForText(Moment since, Moment now) {
  return "for " + DurationText(std::chrono::duration_cast<std::chrono::seconds>(now - since));
}

// Bit 0 is channel 1, so a mask of binary 101 gives "1,3".
std::string ChannelList(uint64_t mask) {
  std::string text;
  for (int channel = 0; channel < 64; ++channel) {
    if (!((mask >> channel) & 1u)) continue;
    if (!text.empty()) text += ',';
    text += std::to_string(channel + 1);
  }
  return text;
}

std::string ActiveAlarms(const LinkHealthSnapshot& link) {
  std::string text;
  auto add = [&](const char* name, uint64_t mask) {
    if (mask == 0) return;
    if (!text.empty()) text += ' ';
    text += name;
    text += ' ';
    text += ChannelList(mask);
  };
  add("motion", link.motion);
  add("video-loss", link.videoLoss);
  add("tamper", link.tamper);
  return text.empty() ? "-" : text;
}

std::string DiskText(const LinkHealthSnapshot& link) {
  // "-" means no count was reported, which differs from a reported "0".
  if (!link.diskCount) return "-";
  std::string text = std::to_string(*link.diskCount);
  if (!link.faultyDisks.empty()) text += " (" + std::to_string(link.faultyDisks.size()) + " faulty)";
  return text;
}

std::string SideText(std::string_view state, Moment since, bool running, Moment now) {
  std::string text(state);
  std::replace(text.begin(), text.end(), '_', ' ');
  // The time in the state is shown only for a running link; otherwise since is not used.
  if (running) text += " " + ForText(since, now);
  return text;
}

using Row = std::vector<std::string>;

// Each width must be at least the size of its cell, since the subtraction is unsigned. The last
// cell is not padded, so lines carry no trailing spaces.
void AppendRow(std::string& out, const Row& row, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t c = 0; c < row.size(); ++c) {
    line += row[c];
    if (c + 1 < row.size()) line.append(widths[c] - row[c].size() + 2, ' ');
  }
  out += line + "\n";
}

}  // namespace

std::string StatusTable(const BridgeHealth& health, const std::string& summary) {
  const Moment now = health.takenAt;
  std::string out = "Bridge " + health.version + ", service " + (health.serviceOn ? "on" : "off") + ", running " +
                    ForText(health.startedAt, now) + ".\n";
  if (!summary.empty()) out += summary + "\n";
  if (health.links.empty()) return out;
  out += "\n";

  std::vector<Row> rows = {{"LINK", "FAMILY", "ON", "STATION", "RECORDER", "LAST ALARM", "ACTIVE ALARMS", "DISKS"}};
  // Starts with one empty entry for the heading row, so that notes[r] belongs to rows[r] in the
  // output loop.
  std::vector<std::vector<std::string>> notes(1);
  for (const LinkHealthSnapshot& link : health.links) {
    rows.push_back({link.identity.name, link.identity.family, link.identity.enabled ? "yes" : "no",
                    SideText(StateName(link.station), link.stationSince, link.running, now),
                    SideText(StateName(link.recorder), link.recorderSince, link.running, now),
                    link.lastAlarm ? LocalTime(*link.lastAlarm) : "-", ActiveAlarms(link), DiskText(link)});
    std::vector<std::string> lines;
    lines.push_back("station " + link.identity.stationAddress + ", recorder " + link.identity.recorderAddress +
                    "; station reconnects " + std::to_string(link.stationReconnects) + ", recorder failures " +
                    std::to_string(link.recorderFailures) + ", alarms forwarded " +
                    std::to_string(link.forwarded[0] + link.forwarded[1] + link.forwarded[2]));
    if (!link.stationError.words.empty()) {
      lines.push_back("station: " + link.stationError.words + " (since " + LocalTime(link.stationError.since) + ")");
    }
    if (!link.recorderError.words.empty()) {
      lines.push_back("recorder: " + link.recorderError.words + " (since " + LocalTime(link.recorderError.since) + ")");
    }
    // A backoff time is shown only while the recorder side is backing off, so one left in the
    // snapshot in another state is not announced as a coming try.
    if (link.recorder == RecorderState::kBackingOff && link.backoffUntil) {
      lines.push_back("recorder: next try at " + LocalTime(*link.backoffUntil));
    }
    if (link.subscriptionExpires) lines.push_back("subscription expires " + LocalTime(*link.subscriptionExpires));
    for (const FaultyDisk& disk : link.faultyDisks) {
      lines.push_back("disk " + std::to_string(disk.id) + ": " + disk.state);
    }
    // A link that is not running gets no reason line, though Healthy() may be false for it too.
    if (link.running && !link.Healthy()) {
      lines.push_back(std::string("not healthy: ") + EnglishHealthTexts()(ReasonKey(ReasonOf(link))));
    }
    notes.push_back(std::move(lines));
  }
  // The heading row sets the number of columns, so each link's row must have as many cells. The
  // headings are measured as well, which keeps a column at least as wide as its title.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const Row& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    AppendRow(out, rows[r], widths);
    for (const std::string& line : notes[r]) out += "    " + line + "\n";
  }
  return out;
}

}  // namespace health
