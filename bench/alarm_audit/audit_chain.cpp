/*
 * Brings up and holds together the processes of an audit run: two recorder simulators, a station
 * and a bridge with one link per recorder. Start goes in order of need, since the bridge's link
 * records carry the recorders' endpoints and the station's port. Registration lines pass from the
 * station through Pump into m_live; WaitFlowing sets them against the truth logs and m_absences to
 * tell whether alarms can flow. Links count the same way in the records, the names and
 * WaitFlowing: first all of kRaysharp, then all of kUniview. The logs lie in the bridge's folder,
 * so KeepLogs has to run before this object is destroyed.
 */
#include "bench/alarm_audit/audit_chain.h"

#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "bench/support/recorder_links.h"

namespace audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using benchsupport::WallMs;

constexpr char kStationPassword[] = "audit-station-pass";
constexpr char kFirstRecorder[] = "127.0.0.2";

// An empty indentation makes the writer put the whole value on one line.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// Channels 1..n/2 are analog inputs ("CH1"), the rest network cameras ("IP CH1") counted after
// them, so that the k-th channel of the list is channel k at the station.
std::string RaysharpDevice(int channels) {
  Json::Value device;
  device["channel_num"] = channels;
  device["sys_channel_num"] = channels / 2;
  Json::Value list(Json::arrayValue);
  for (int i = 1; i <= channels; ++i) {
    // Integer division gives an odd channel to the network side: with 5 channels, 1 and 2 are CH1
    // and CH2, and 3 to 5 become IP CH1 to IP CH3.
    const bool analog = i <= channels / 2;
    Json::Value c;
    c["channel"] = analog ? "CH" + std::to_string(i) : "IP CH" + std::to_string(i - channels / 2);
    c["channel_name"] = "Cam " + std::to_string(i);
    c["connect_status"] = "Online";
    c["analog"] = analog;
    list.append(c);
  }
  device["channels"] = list;
  return Compact(device);
}

std::string UniviewDevice(int channels) {
  Json::Value list(Json::arrayValue);
  for (int i = 1; i <= channels; ++i) {
    Json::Value c;
    c["ID"] = i;
    c["Name"] = "Cam " + std::to_string(i);
    c["Status"] = 1;
    c["OffReason"] = 0;
    list.append(c);
  }
  Json::Value device;
  device["channels"] = list;
  return Compact(device);
}

// The filter StartStation gives to KeepOnly; it picks the lines that tell of a link coming or
// going, which are what m_live follows. A line without a type reads as an empty string and is
// dropped.
bool Registration(const Json::Value& line) {
  const std::string type = line["type"].asString();
  return type == "login" || type == "deviceinfo" || type == "disconnect" || type == "logout";
}

}  // namespace

AuditChain::AuditChain(const AuditOptions& options)
    : m_options(options), m_live(LinkOfLogin(options.linksPerFamily), static_cast<size_t>(2 * options.linksPerFamily)) {
  m_raysharpTruth = m_bridge.Root() / kRaysharpTruthFile;
  m_univiewTruth = m_bridge.Root() / kUniviewTruthFile;
  m_stationLog = m_bridge.Root() / kStationLogFile;
}

// The held port, the bridge and the station are let go explicitly. Members then go in reverse
// order of declaration, so m_bridge, whose folder holds the logs, outlasts the station and
// simulator objects that write there.
AuditChain::~AuditChain() {
  m_portHolder.Release();
  if (m_bridge.Running()) m_bridge.Kill();
  if (m_station) m_station->Stop();
}

bool AuditChain::Start(std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  const int n = m_options.linksPerFamily;
  std::string simError;
  m_raysharp = sim::RaysharpSim::Launch(
      {"--recorders", std::to_string(n), "--host", kFirstRecorder, "--truth-log", m_raysharpTruth.string()},
      RaysharpDevice(m_options.channels), &simError);
  if (!m_raysharp) return fail("raysharp-sim: " + simError);
  // The second family's addresses begin after the last one of the first, so the two never share an
  // address. Taking back() needs at least one recorder per family.
  m_uniview = sim::UniviewSim::Launch(
      {"--recorders", std::to_string(n), "--first-address", benchsupport::NextAddress(m_raysharp->Recorders().back().address),
       "--truth-log", m_univiewTruth.string()},
      UniviewDevice(m_options.channels), &simError);
  if (!m_uniview) return fail("uniview-sim: " + simError);
  if (!StartStation(0)) return fail("zel-station did not start");
  // Port 0 let the system choose. The choice is kept because the bridge's records name it, and a
  // later station has to come back on the same port.
  m_stationPort = m_station->Port();
  // Chosen once the recorders hold their ports, so that it is none of theirs.
  auto port = benchsupport::FreeListenerPort();
  if (!port) return fail("no free port for the bridge's listener");
  m_listenerPort = *port;

  std::vector<tagZELClientData> records;
  for (int i = 0; i < n; ++i) {
    records.push_back(benchsupport::SimulatedRecorderLink(benchsupport::RecorderModel::kRaysharp,
                                                          LoginId(Family::kRaysharp, i), kStationPassword,
                                                          m_raysharp->Recorders()[static_cast<size_t>(i)], m_stationPort));
  }
  for (int i = 0; i < n; ++i) {
    records.push_back(benchsupport::SimulatedRecorderLink(benchsupport::RecorderModel::kUniview,
                                                          LoginId(Family::kUniview, i), kStationPassword,
                                                          m_uniview->Recorders()[static_cast<size_t>(i)], m_stationPort));
  }
  std::string bridgeError;
  if (!m_bridge.Start(records, 60s, &bridgeError, m_listenerPort)) return fail("zelbridge: " + bridgeError);
  m_bridge.StartService();
  m_startedMs = WallMs();
  return true;
}

// Replaces the station object, so the lines of the old one must have been pumped before. The
// filter is set before the process starts, and m_fed returns to 0 because the new process counts
// its lines from the beginning. The key and log paths stay the same across restarts.
bool AuditChain::StartStation(uint16_t port) {
  m_station = std::make_unique<station::StationProcess>();
  m_station->KeepOnly(Registration);
  m_fed = 0;
  return m_station->Start({"--port", std::to_string(port), "--protocol-version", "8", "--key-bits", "2048", "--key",
                           (m_bridge.Root() / "station.pem").string(), "--log", m_stationLog.string()},
                          60s);
}

// Moves on by the number of lines just read, so each call hands m_live only what is new. After 10
// lines, with 3 more arrived, it reads from 10 and leaves m_fed at 13.
void AuditChain::Pump() {
  if (!m_station) return;
  std::vector<Json::Value> lines = m_station->LinesFrom(m_fed);
  m_fed += lines.size();
  for (const Json::Value& line : lines) m_live.Add(line);
}

bool AuditChain::WaitFlowing(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;; std::this_thread::sleep_for(250ms)) {
    if (Clock::now() >= deadline) return false;
    Pump();
    if (m_live.RegisteredCount() < Links()) continue;
    std::vector<LinkInput> links(static_cast<size_t>(Links()));
    const int64_t now = WallMs();
    if (!ReadTruthLogs(Folder(), m_options.linksPerFamily, now, links, nullptr)) continue;
    bool all = true;
    for (size_t i = 0; i < links.size() && all; ++i) {
      const LinkInput& link = links[i];
      int64_t since = 0;
      // The latest moment from which a fresh ready mark is required: the end of the recorder's
      // last outage or the bridge's last return for this family, whichever is later.
      if (!link.recorderDown.empty()) since = link.recorderDown.back().to;
      for (const BridgeAway& away : m_absences) {
        since = std::max(since, i < links.size() / 2 ? away.raysharpBack : away.univiewBack);
      }
      // An outage that ends at `now` is one still open, hence the strict comparison. If the bridge
      // came back at 100000, a last ready mark at 99500 belongs to the time before and does not
      // count; one at 100000 does.
      all = since < now && !link.ready.empty() && link.ready.back() >= since;
    }
    if (all) return true;
  }
}

// The second simulator is not asked when the first refuses; its reply then stays null.
bool AuditChain::BothSims(std::string_view command, const Json::Value& args, std::vector<Json::Value>* replies) {
  Json::Value first, second;
  const bool ok = m_raysharp->Command(command, args, &first) && m_uniview->Command(command, args, &second);
  if (replies) *replies = {first, second};
  return ok;
}

bool AuditChain::StartAlarms() {
  const AlarmSettings& a = m_options.alarms;
  Json::Value args;
  args["recorder"] = "all";
  args["rate"] = a.rate;
  args["short_share"] = a.shortShare;
  args["short"].append(a.shortFrom);
  args["short"].append(a.shortTo);
  args["long"].append(a.longFrom);
  args["long"].append(a.longTo);
  // Each family draws its own sequence from the run's seed.
  args["seed"] = std::to_string(m_options.seed) + "-raysharp";
  if (!m_raysharp->Command("random", args)) return false;
  // Only the seed changes between the two commands: seed 7 gives "7-raysharp" and "7-uniview", so
  // a run can be repeated while the families differ.
  args["seed"] = std::to_string(m_options.seed) + "-uniview";
  return m_uniview->Command("random", args);
}

bool AuditChain::StopAlarms() {
  Json::Value args;
  args["recorder"] = "all";
  args["on"] = false;
  return BothSims("random", args);
}

bool AuditChain::ClearAlarms() {
  Json::Value args;
  args["recorder"] = "all";
  std::vector<Json::Value> replies;
  if (!BothSims("clear", args, &replies)) return false;
  // A reply without truth_ok reads as false, so silence about the log counts as a failure.
  return std::all_of(replies.begin(), replies.end(), [](const Json::Value& r) { return r["truth_ok"].asBool(); });
}

// The bridge ends first, while the station is still there to receive what it sends on its way out.
// The station is stopped even when the bridge did not end in time.
std::optional<int> AuditChain::Finish() {
  auto code = m_bridge.Exit(120s);
  if (m_station) m_station->Stop();
  return code;
}

// Names stand in link index order, which findings refer to. A simulator that was never launched
// leaves the bare login, without an address.
std::vector<std::string> AuditChain::LinkNames() const {
  std::vector<std::string> names;
  auto add = [&](Family family, const std::vector<sim::SimEndpoint>* recorders) {
    for (int i = 0; i < m_options.linksPerFamily; ++i) {
      std::string name = LoginId(family, i);
      if (recorders && i < static_cast<int>(recorders->size()))
        name += " (" + (*recorders)[static_cast<size_t>(i)].address + ")";
      names.push_back(name);
    }
  };
  add(Family::kRaysharp, m_raysharp ? &m_raysharp->Recorders() : nullptr);
  add(Family::kUniview, m_uniview ? &m_uniview->Recorders() : nullptr);
  return names;
}

bool AuditChain::KeepLogs(const fs::path& folder, const RunRecord& run, std::string* error) const {
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const fs::path& file : {m_raysharpTruth, m_univiewTruth, m_stationLog, m_bridge.Root() / "bridge.log"}) {
    // The result of create_directories is not looked at by itself: a folder that could not be made
    // shows here as a failed copy. The first failure ends the work, before the record is written.
    fs::copy_file(file, folder / file.filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) {
      if (error) *error = "cannot keep " + file.string() + ": " + ec.message();
      return false;
    }
  }
  return WriteRunRecord(folder / kRunRecordFile, run, error);
}

}  // namespace audit
