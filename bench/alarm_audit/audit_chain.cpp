#include "bench/alarm_audit/audit_chain.h"

#include <arpa/inet.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "bench/alarm_audit/json_lines_file.h"
#include "bench/alarm_audit/truth_log.h"
#include "bridge/config/link_record.h"

namespace audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kStationPassword[] = "audit-station-pass";
constexpr char kRecorderUser[] = "admin";
constexpr char kRaysharpPassword[] = "sim-pass-1";
constexpr char kUniviewPassword[] = "sim-pass-2";
constexpr char kFirstRecorder[] = "127.0.0.2";

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string LoginId(Family family, int index) {
  char id[32];
  std::snprintf(id, sizeof(id), "audit-%c%03d", family == Family::kRaysharp ? 'r' : 'u', index);
  return id;
}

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

std::string NextAddress(const std::string& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return kFirstRecorder;
  a.s_addr = htonl(ntohl(a.s_addr) + 1);
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, text, sizeof(text)) ? text : kFirstRecorder;
}

tagZELClientData Record(Family family, int index, const sim::SimEndpoint& recorder, uint16_t stationPort) {
  tagZELClientData record = NewLinkRecord();
  record.nModel = family == Family::kRaysharp ? kModelRaysharp : kModelUniview;
  record.wEnabled = 1;
  record.wStationPort = stationPort;
  record.wDevicePort = recorder.port;
  SetFieldText(record.szStationAddress, "127.0.0.1");
  SetFieldText(record.szStationLoginId, LoginId(family, index));
  SetFieldText(record.szStationPassword, kStationPassword);
  SetFieldText(record.szDeviceAddress, recorder.address);
  SetFieldText(record.szDeviceLoginId, kRecorderUser);
  SetFieldText(record.szDevicePassword, family == Family::kRaysharp ? kRaysharpPassword : kUniviewPassword);
  return record;
}

std::map<std::string, int> LinkOfUser(int perFamily) {
  std::map<std::string, int> links;
  for (int i = 0; i < perFamily; ++i) {
    links[LoginId(Family::kRaysharp, i)] = i;
    links[LoginId(Family::kUniview, i)] = perFamily + i;
  }
  return links;
}

bool Registration(const Json::Value& line) {
  const std::string type = line["type"].asString();
  return type == "login" || type == "deviceinfo" || type == "disconnect" || type == "logout";
}

}  // namespace

AuditChain::AuditChain(const AuditOptions& options)
    : m_options(options), m_live(LinkOfUser(options.linksPerFamily), static_cast<size_t>(2 * options.linksPerFamily)) {
  m_raysharpTruth = m_bridge.Root() / "truth-raysharp.jsonl";
  m_univiewTruth = m_bridge.Root() / "truth-uniview.jsonl";
  m_stationLog = m_bridge.Root() / "station.jsonl";
}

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
  m_uniview = sim::UniviewSim::Launch(
      {"--recorders", std::to_string(n), "--first-address", NextAddress(m_raysharp->Recorders().back().address),
       "--truth-log", m_univiewTruth.string()},
      UniviewDevice(m_options.channels), &simError);
  if (!m_uniview) return fail("uniview-sim: " + simError);
  if (!StartStation(0)) return fail("zel-station did not start");
  m_stationPort = m_station->Port();
  // Chosen once the recorders hold their ports, so that it is none of theirs.
  auto port = benchsupport::FreeListenerPort();
  if (!port) return fail("no free port for the bridge's listener");
  m_listenerPort = *port;

  std::vector<tagZELClientData> records;
  for (int i = 0; i < n; ++i)
    records.push_back(Record(Family::kRaysharp, i, m_raysharp->Recorders()[i], m_stationPort));
  for (int i = 0; i < n; ++i) records.push_back(Record(Family::kUniview, i, m_uniview->Recorders()[i], m_stationPort));
  std::string bridgeError;
  if (!m_bridge.Start(records, 60s, &bridgeError, m_listenerPort)) return fail("zelbridge: " + bridgeError);
  m_bridge.StartService();
  m_startedMs = WallMs();
  return true;
}

bool AuditChain::RestartIfEnded(std::string* error) {
  auto status = m_bridge.Ended();
  if (!status) return true;
  const int64_t now = WallMs();
  char text[96];
  std::snprintf(text, sizeof(text), "%.1f s after the start, status %d", static_cast<double>(now - m_startedMs) / 1000.0,
                *status);
  m_bridgeEnds.push_back(text);
  std::string why;
  if (!m_bridge.Relaunch(60s, &why)) {
    if (error) *error = "zelbridge ended by itself and did not start again: " + why;
    return false;
  }
  m_bridge.StartService();
  const int64_t back = WallMs();
  m_absences.push_back({now, back, back, back, nullptr, false});
  return true;
}

bool AuditChain::StartStation(uint16_t port) {
  m_station = std::make_unique<station::StationProcess>();
  m_station->KeepOnly(Registration);
  m_fed = 0;
  return m_station->Start({"--port", std::to_string(port), "--protocol-version", "8", "--key-bits", "2048", "--key",
                           (m_bridge.Root() / "station.pem").string(), "--log", m_stationLog.string()},
                          60s);
}

void AuditChain::Pump() {
  if (!m_station) return;
  std::vector<Json::Value> lines = m_station->LinesFrom(m_fed);
  m_fed += lines.size();
  for (const Json::Value& line : lines) m_live.Add(line);
}

bool AuditChain::ReadTruth(std::vector<LinkInput>& links, int64_t endMs, std::string* error) const {
  const int n = m_options.linksPerFamily;
  auto raysharp = [n](int recorder) { return recorder < n ? recorder : -1; };
  auto uniview = [n](int recorder) { return recorder < n ? n + recorder : -1; };
  return ReadTruthLog(m_raysharpTruth, raysharp, endMs, links, nullptr, error) &&
         ReadTruthLog(m_univiewTruth, uniview, endMs, links, nullptr, error);
}

bool AuditChain::WaitFlowing(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;; std::this_thread::sleep_for(250ms)) {
    if (Clock::now() >= deadline) return false;
    Pump();
    if (m_live.RegisteredCount() < Links()) continue;
    std::vector<LinkInput> links(static_cast<size_t>(Links()));
    const int64_t now = WallMs();
    if (!ReadTruth(links, now, nullptr)) continue;
    bool all = true;
    for (size_t i = 0; i < links.size() && all; ++i) {
      const LinkInput& link = links[i];
      int64_t since = 0;
      if (!link.recorderDown.empty()) since = link.recorderDown.back().to;
      for (const BridgeAway& away : m_absences) {
        since = std::max(since, i < links.size() / 2 ? away.raysharpBack : away.univiewBack);
      }
      all = since < now && !link.ready.empty() && link.ready.back() >= since;
    }
    if (all) return true;
  }
}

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
  return std::all_of(replies.begin(), replies.end(), [](const Json::Value& r) { return r["truth_ok"].asBool(); });
}

AuditChain::BridgeAway* AuditChain::OpenAbsence() {
  if (m_absences.empty() || !m_absences.back().open) return nullptr;
  return &m_absences.back();
}

bool AuditChain::Perform(const ChaosStep& step, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  Json::Value args;
  args["recorder"] = step.recorder;
  switch (step.action) {
    case ChaosAction::kStationDrop:
      m_station->Command("drop");
      return true;
    case ChaosAction::kStationReconnect:
      m_station->Command("reconnect");
      return true;
    case ChaosAction::kStationStop:
      Pump();
      m_station->Stop();
      Pump();
      return true;
    case ChaosAction::kStationStart:
      return StartStation(m_stationPort) || fail("the station did not start again on its port");
    case ChaosAction::kRecorderReboot: {
      args["seconds"] = step.seconds;
      const bool ok =
          step.family == Family::kRaysharp ? m_raysharp->Command("reboot", args) : m_uniview->Command("reboot", args);
      return ok || fail("the simulator refused the reboot");
    }
    case ChaosAction::kRecorderOffline:
      return m_raysharp->Command("offline", args) || fail("the simulator refused to go offline");
    case ChaosAction::kRecorderOnline:
      return m_raysharp->Command("online", args) || fail("the simulator refused to come back");
    case ChaosAction::kBridgeKill:
      m_bridge.Kill();
      m_absences.push_back({WallMs(), 0, 0, 0, nullptr, true});
      return true;
    case ChaosAction::kPortSteal:
      return m_portHolder.Hold(m_listenerPort) || fail("cannot hold the listener port");
    case ChaosAction::kBridgeStart: {
      std::string why;
      if (!m_bridge.Relaunch(60s, &why)) return fail("zelbridge did not start again: " + why);
      m_bridge.StartService();
      BridgeAway* away = OpenAbsence();
      if (away == nullptr) return true;
      away->started = away->raysharpBack = WallMs();
      if (!m_portHolder.Holding()) {
        away->univiewBack = away->started;
        away->open = false;
      }
      return true;
    }
    case ChaosAction::kPortFree: {
      m_portHolder.Release();
      BridgeAway* away = OpenAbsence();
      if (away == nullptr) return true;
      away->univiewBack = WallMs();
      // Alarms cannot flow before the listener takes connections; past the recovery target it
      // no longer matters when.
      const auto limit = std::chrono::milliseconds(m_options.settings.recoveryTargetMs + 5000);
      away->listener = std::make_unique<benchsupport::AcceptWatch>(m_listenerPort, limit);
      away->open = false;
      return true;
    }
    case ChaosAction::kServiceStop:
      m_bridge.StopService();
      m_absences.push_back({WallMs(), 0, 0, 0, nullptr, true});
      return true;
    case ChaosAction::kServiceStart: {
      m_bridge.StartService();
      BridgeAway* away = OpenAbsence();
      if (away != nullptr) {
        away->started = away->raysharpBack = away->univiewBack = WallMs();
        away->open = false;
      }
      return true;
    }
  }
  return fail("unknown step");
}

std::optional<int> AuditChain::Finish() {
  auto code = m_bridge.Exit(120s);
  if (m_station) m_station->Stop();
  return code;
}

std::optional<AuditInput> AuditChain::Collect(int64_t quietFromMs, int64_t endMs, std::string* error) {
  AuditInput input;
  input.quietFromMs = quietFromMs;
  input.endMs = endMs;
  input.settings = m_options.settings;
  input.links.resize(static_cast<size_t>(Links()));
  const std::vector<std::string> names = LinkNames();
  for (size_t i = 0; i < names.size(); ++i) input.links[i].name = names[i];
  if (!ReadTruth(input.links, endMs, error)) return std::nullopt;

  StationTimeline station(LinkOfUser(m_options.linksPerFamily), input.links.size());
  if (!ReadJsonLines(
          m_stationLog, [&](const Json::Value& line) { station.Add(line); }, nullptr, error)) {
    return std::nullopt;
  }
  station.Finish(endMs);
  station.MoveInto(input.links);

  const size_t half = input.links.size() / 2;
  for (BridgeAway& away : m_absences) {
    const int64_t started = away.started ? away.started : endMs;
    int64_t listenerBack = 0;
    if (away.listener) listenerBack = away.listener->AcceptedAtMs().value_or(kListenerNeverBack);
    for (size_t i = 0; i < input.links.size(); ++i) {
      BridgeOutage outage{away.from, started, i < half ? away.raysharpBack : away.univiewBack,
                          i < half ? 0 : listenerBack};
      if (outage.back == 0) outage.back = endMs;
      input.links[i].bridgeOutages.push_back(outage);
    }
  }
  return input;
}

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

void AuditChain::KeepLogs(const fs::path& folder) const {
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const fs::path& file : {m_raysharpTruth, m_univiewTruth, m_stationLog, m_bridge.Root() / "bridge.log"}) {
    fs::copy_file(file, folder / file.filename(), fs::copy_options::overwrite_existing, ec);
  }
}

}  // namespace audit
