/*
 * Moves a run's record to JSON and back, and rebuilds the comparison's input from the files in a
 * run's folder. WriteRunRecord and ReadRunRecord share their key names as bare strings, so a key
 * must be changed in both. ReadRun sizes the links first, then fills them from the truth logs, the
 * station's log and the bridge absences in the record. All these steps rely on one numbering of
 * links: 0..n-1 for Raysharp, n..2n-1 for Uniview.
 */
#include "bench/alarm_audit/audit_record.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "bench/alarm_audit/json_lines_file.h"
#include "bench/alarm_audit/station_timeline.h"
#include "bench/alarm_audit/truth_log.h"

namespace audit {
namespace {

namespace fs = std::filesystem;

// A record names every link and step of a run: a few hundred kilobytes at most.
constexpr uintmax_t kMaxRecordBytes = 16 * 1024 * 1024;

// Returns false so that a caller can set the message and give up in one expression; a null `error`
// drops the message.
bool Fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

Json::Value Strings(const std::vector<std::string>& texts) {
  Json::Value list(Json::arrayValue);
  for (const std::string& text : texts) list.append(text);
  return list;
}

// A missing key or anything but an array reads as an empty list, so a record without it still
// loads.
std::vector<std::string> StringsOf(const Json::Value& list) {
  std::vector<std::string> texts;
  if (!list.isArray()) return texts;
  for (const Json::Value& text : list) texts.push_back(text.asString());
  return texts;
}

// A missing or non-integer time becomes 0, which ReadRun takes as "did not happen before the end"
// for a bridge's start and return.
int64_t Ms(const Json::Value& value) { return value.isIntegral() ? value.asInt64() : 0; }

}  // namespace

// The index is padded to three digits at least, not cut to them: 7 gives "audit-r007", 1000 gives
// "audit-r1000".
std::string LoginId(Family family, int index) {
  char id[32];
  std::snprintf(id, sizeof(id), "audit-%c%03d", family == Family::kRaysharp ? 'r' : 'u', index);
  return id;
}

// With two links per family, audit-r000 and audit-r001 map to 0 and 1, audit-u000 and audit-u001
// to 2 and 3.
std::map<std::string, int> LinkOfLogin(int perFamily) {
  std::map<std::string, int> links;
  for (int i = 0; i < perFamily; ++i) {
    links[LoginId(Family::kRaysharp, i)] = i;
    links[LoginId(Family::kUniview, i)] = perFamily + i;
  }
  return links;
}

bool ReadTruthLogs(const fs::path& folder, int perFamily, int64_t endMs, std::vector<LinkInput>& links,
                   std::string* error) {
  // Each mapping turns a family's own recorder number into a link index: with 100 per family,
  // Uniview recorder 3 is link 103. A number outside the run gives -1, so it can't land on a link
  // of the other family.
  auto raysharp = [perFamily](int recorder) { return recorder < perFamily ? recorder : -1; };
  auto uniview = [perFamily](int recorder) { return recorder < perFamily ? perFamily + recorder : -1; };
  return ReadTruthLog(folder / kRaysharpTruthFile, raysharp, endMs, links, nullptr, error) &&
         ReadTruthLog(folder / kUniviewTruthFile, uniview, endMs, links, nullptr, error);
}

bool WriteRunRecord(const fs::path& file, const RunRecord& record, std::string* error) {
  Json::Value root;
  root["links_per_family"] = record.linksPerFamily;
  root["channels"] = record.channels;
  root["seed"] = record.seed;
  root["alarms_from_ms"] = static_cast<Json::Int64>(record.alarmsFromMs);
  root["quiet_from_ms"] = static_cast<Json::Int64>(record.quietFromMs);
  root["end_ms"] = static_cast<Json::Int64>(record.endMs);
  root["link_names"] = Strings(record.linkNames);
  root["chaos"] = Strings(record.chaos);
  Json::Value absences(Json::arrayValue);
  for (const BridgeAbsence& a : record.absences) {
    Json::Value absence;
    absence["from"] = static_cast<Json::Int64>(a.from);
    absence["started"] = static_cast<Json::Int64>(a.started);
    absence["raysharp_back"] = static_cast<Json::Int64>(a.raysharpBack);
    absence["uniview_back"] = static_cast<Json::Int64>(a.univiewBack);
    absence["listener_back"] = static_cast<Json::Int64>(a.listenerBack);
    absences.append(absence);
  }
  root["bridge_absences"] = absences;
  root["flowing_before_clear"] = record.flowingBeforeClear;
  root["bridge_exit"] = record.bridgeExit;
  root["bridge_ends"] = Strings(record.bridgeEnds);
  root["seconds"] = record.seconds;
  std::ofstream out(file, std::ios::trunc);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = " ";
  out << Json::writeString(writer, root) << "\n";
  // Closing flushes the buffer before the stream is tested; left to the destructor, a failed last
  // write would go unnoticed and the function would report success.
  out.close();
  return out ? true : Fail(error, "cannot write " + file.string());
}

std::optional<RunRecord> ReadRunRecord(const fs::path& file, std::string* error) {
  std::error_code ec;
  // The error_code overload reports a missing file without throwing, and the size is known before
  // anything is loaded into memory.
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kMaxRecordBytes) {
    Fail(error, "cannot read " + file.string() + (ec ? ": " + ec.message() : ": too large"));
    return std::nullopt;
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  Json::CharReaderBuilder builder;
  // Caps the nesting depth; jsoncpp throws when it is exceeded, which is why the parse sits in a
  // try block.
  builder["stackLimit"] = 32;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  bool parsed = false;
  try {
    parsed = reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, nullptr) && root.isObject();
  } catch (const std::exception&) {
    parsed = false;
  }
  // The link count is the one field that must be present and in range, since ReadRun sizes its
  // links from it. Other absent keys read as null, giving 0, false or an empty list; so a record
  // without "flowing_before_clear" loads as false, not as the struct's default of true.
  if (!parsed || !root["links_per_family"].isInt() || root["links_per_family"].asInt() < 1 ||
      root["links_per_family"].asInt() > 100000) {
    Fail(error, file.string() + " is not the record of an audit run");
    return std::nullopt;
  }
  RunRecord record;
  record.linksPerFamily = root["links_per_family"].asInt();
  record.channels = root["channels"].asInt();
  record.seed = root["seed"].asUInt();
  record.alarmsFromMs = Ms(root["alarms_from_ms"]);
  record.quietFromMs = Ms(root["quiet_from_ms"]);
  record.endMs = Ms(root["end_ms"]);
  record.linkNames = StringsOf(root["link_names"]);
  record.chaos = StringsOf(root["chaos"]);
  record.flowingBeforeClear = root["flowing_before_clear"].asBool();
  record.bridgeExit = root["bridge_exit"].asInt();
  record.bridgeEnds = StringsOf(root["bridge_ends"]);
  record.seconds = root["seconds"].asDouble();
  for (const Json::Value& a : root["bridge_absences"]) {
    record.absences.push_back({Ms(a["from"]), Ms(a["started"]), Ms(a["raysharp_back"]), Ms(a["uniview_back"]),
                               Ms(a["listener_back"])});
  }
  return record;
}

std::optional<AuditInput> ReadRun(const fs::path& folder, const RunRecord& record, const AuditSettings& settings,
                                  std::string* error) {
  const int n = record.linksPerFamily;
  AuditInput input;
  input.quietFromMs = record.quietFromMs;
  input.endMs = record.endMs;
  input.settings = settings;
  // The links must exist before the logs are read, as the readers fill them by index. If the
  // record has fewer names than links, the rest keep their default name.
  input.links.resize(static_cast<size_t>(2 * n));
  for (size_t i = 0; i < input.links.size() && i < record.linkNames.size(); ++i) {
    input.links[i].name = record.linkNames[i];
  }
  if (!ReadTruthLogs(folder, n, record.endMs, input.links, error)) return std::nullopt;

  StationTimeline station(LinkOfLogin(n), input.links.size());
  if (!ReadJsonLines(
          folder / kStationLogFile, [&](const Json::Value& line) { station.Add(line); }, nullptr, error)) {
    return std::nullopt;
  }
  // Finish comes after the last line and before MoveInto, so that the links receive states already
  // closed at the run's end.
  station.Finish(record.endMs);
  station.MoveInto(input.links);

  for (const BridgeAbsence& away : record.absences) {
    for (size_t i = 0; i < input.links.size(); ++i) {
      const bool raysharpLink = static_cast<int>(i) < n;
      // One bridge serves every link, so each absence is added to all of them, with the return
      // time of the link's own family. Only Uniview links get the listener's return; Raysharp ones
      // get 0, not in question. A start or return still 0 becomes the run's end: a bridge away
      // from 50000 that never came back in a run ending at 90000 is out until 90000.
      BridgeOutage outage{away.from, away.started ? away.started : record.endMs,
                          raysharpLink ? away.raysharpBack : away.univiewBack, raysharpLink ? 0 : away.listenerBack};
      if (outage.back == 0) outage.back = record.endMs;
      input.links[i].bridgeOutages.push_back(outage);
    }
  }
  return input;
}

}  // namespace audit
