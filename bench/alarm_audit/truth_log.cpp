/*
 * Sorts a recorder's log into the outages, ready marks and alarm edges of the audited links. Each
 * line is first mapped from recorder to link, then taken as an event if it has that member and as
 * an alarm transition otherwise. Outages are paired through a map of open "down" times, which is
 * settled after the last line. Results are appended to what the links already hold, and edges and
 * ready marks are then put in time order.
 */
#include "bench/alarm_audit/truth_log.h"

#include <algorithm>
#include <map>
#include <optional>

#include "bench/alarm_audit/json_lines_file.h"

namespace audit {
namespace {

std::optional<Kind> KindOf(const std::string& text) {
  if (text == "motion") return Kind::kMotion;
  if (text == "videoloss") return Kind::kVideoLoss;
  if (text == "tamper") return Kind::kTamper;
  return std::nullopt;
}

bool IsReadyMark(const std::string& event) { return event == "reader" || event == "polled" || event == "subscribed"; }

}  // namespace

bool ReadTruthLog(const std::filesystem::path& file, const std::function<int(int recorder)>& linkOf, int64_t endMs,
                  std::vector<LinkInput>& links, TruthRead* read, std::string* error) {
  TruthRead counts;
  std::map<int, int64_t> downSince;  // link -> when its recorder went down
  auto each = [&](const Json::Value& line) {
    const int link = line["recorder"].isInt() ? linkOf(line["recorder"].asInt()) : -1;
    if (link < 0 || link >= static_cast<int>(links.size()) || !line["ts_ms"].isIntegral()) {
      ++counts.skipped;
      return;
    }
    LinkInput& target = links[static_cast<size_t>(link)];
    const int64_t ms = line["ts_ms"].asInt64();
    if (line.isMember("event")) {
      ++counts.lines;
      const std::string event = line["event"].asString();
      // The first "down" counts: down at 100, down again at 150 and up at 300 give one outage
      // {100, 300}. An "up" with no outage open adds none.
      if (event == "down" && !downSince.contains(link)) downSince[link] = ms;
      if (event == "up" && downSince.contains(link)) {
        target.recorderDown.push_back({downSince[link], ms});
        downSince.erase(link);
      }
      if (IsReadyMark(event)) target.ready.push_back(ms);
      return;
    }
    auto kind = KindOf(line["kind"].asString());
    if (!kind || !line["channel"].isInt() || !line["on"].isBool()) {
      ++counts.skipped;
      return;
    }
    ++counts.lines;
    target.edges.push_back({ms, line["channel"].asInt(), *kind, line["on"].asBool()});
  };
  JsonLinesRead lines;
  // A file that cannot be opened yields no lines, so links and read are left as they were.
  if (!ReadJsonLines(file, each, &lines, error)) return false;
  counts.skipped += lines.skipped;
  for (const auto& [link, since] : downSince) links[static_cast<size_t>(link)].recorderDown.push_back({since, endMs});
  for (LinkInput& link : links) {
    // Stable, so an on and an off within the same millisecond stay in logged order; swapping them
    // would reverse the final state.
    std::stable_sort(link.edges.begin(), link.edges.end(),
                     [](const TruthEdge& a, const TruthEdge& b) { return a.ms < b.ms; });
    std::sort(link.ready.begin(), link.ready.end());
  }
  if (read) *read = counts;
  return true;
}

}  // namespace audit
