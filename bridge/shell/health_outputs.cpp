/*
 * Connects the health registry to its outlets: a control socket, an optional metrics endpoint, the
 * health monitor and the window. The constructor only wires things up; Start() opens the servers,
 * reports readiness, does a first tick and starts the timer, and Stopping() ends the ticks. Each
 * tick drives the monitor and passes its count to the window, while status requests and metrics
 * read the registry when they are asked. A server that cannot start is traced and the program goes
 * on without it.
 */
#include "bridge/shell/health_outputs.h"

#include "bridge/health/health_json.h"
#include "bridge/health/health_summary.h"
#include "bridge/lang/language.h"
#include "bridge/monitor/status_answer.h"
#include "bridge/shell/bridge_dialog.h"
#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/trace.h"

// A missing or empty setting gives the default silently; a text that does not parse gives the same
// default with a warning.
std::chrono::seconds ReadDownPeriod(const BridgeFolders& folders) {
  const std::string text = platform::GetPrivateProfileString("Health", "DownSeconds", "", folders.BridgeIniFile());
  if (text.empty()) return monitor::HealthMonitor::kDefaultDownPeriod;
  if (const std::optional<std::chrono::seconds> seconds = monitor::ParseDownSeconds(text)) return *seconds;
  platform::TraceF(platform::TraceLevel::kWarning,
                   "[ZELBridge] - [Health] DownSeconds=%s is not a number of seconds from 1 up; %lld is used.",
                   text.c_str(), static_cast<long long>(monitor::HealthMonitor::kDefaultDownPeriod.count()));
  return monitor::HealthMonitor::kDefaultDownPeriod;
}

HealthOutputs::HealthOutputs(health::HealthRegistry& registry, const BridgeFolders& folders, CZELBridgeDlg& dialog)
    : m_registry(registry), m_folders(folders), m_dialog(dialog) {
  monitor::HealthMonitor::Settings settings;
  settings.downPeriod = ReadDownPeriod(folders);
  settings.watchdog = monitor::WatchdogPeriod();
  m_monitor = std::make_unique<monitor::HealthMonitor>(
      registry, m_notifier, settings,
      std::vector<std::pair<std::string, const platform::ThreadProgress*>>{
          {"the work thread", &dialog.Controller().WorkThreadProgress()}});
  // The connection has no receiver object and lasts as long as m_timer, which is the last member
  // and so is destroyed first.
  QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
}

HealthOutputs::~HealthOutputs() { m_timer.stop(); }

void HealthOutputs::Start() {
  std::string error;
  const std::filesystem::path socket = monitor::ControlSocketPath(m_folders.data, platform::ObjectNamespace());
  m_control = monitor::ControlServer::Start(
      socket, [this](const monitor::ControlRequest& request) { return Answer(request); }, error);
  if (!m_control) {
    platform::TraceF(platform::TraceLevel::kWarning,
                     "[ZELBridge] - Cannot answer status requests on %s: %s", socket.c_str(), error.c_str());
  }

  const std::string listen = platform::GetPrivateProfileString("Metrics", "Listen", "", m_folders.BridgeIniFile());
  if (!listen.empty()) {
    if (std::optional<monitor::ListenAddress> address = monitor::ParseListenAddress(listen)) {
      // The callback uses m_metricsRenderer, which is declared before m_metrics and therefore
      // outlives the endpoint.
      m_metrics = monitor::MetricsEndpoint::Start(
          *address,
          [this] { return m_metricsRenderer.Render(m_registry.Listing(), health::ProcessMetrics::Get()); }, error);
      if (m_metrics) {
        platform::TraceF(platform::TraceLevel::kNotice, "[ZELBridge] Metrics on http://%s/metrics",
                         m_metrics->Where().c_str());
      } else {
        platform::TraceF(platform::TraceLevel::kWarning, "[ZELBridge] - Metrics cannot listen on %s: %s",
                         listen.c_str(), error.c_str());
      }
    } else {
      platform::TraceF(platform::TraceLevel::kWarning,
                       "[ZELBridge] - [Metrics] Listen=%s is not HOST:PORT; no metrics are served.", listen.c_str());
    }
  }

  m_monitor->Ready(std::chrono::steady_clock::now());
  // A first tick by hand, so the window does not wait a whole period for its health display.
  Tick();
  m_timer.start(m_monitor->TickPeriod());
}

void HealthOutputs::Stopping() {
  // Stopped first, so that no tick follows the stopping notice.
  m_timer.stop();
  m_monitor->Stopping();
}

void HealthOutputs::Tick() {
  m_monitor->Tick(std::chrono::steady_clock::now());
  // Read after the monitor's tick above. The line is built in the window's language, unlike the
  // one in Answer().
  const health::HealthCount& count = m_monitor->Count();
  m_dialog.ShowHealth(count.worst, health::SummaryLine(count, [](std::string_view key) { return LoadText(key); }));
}

// Answers one control request. An unknown command gets a JSON error, and a form other than "table"
// gets JSON.
std::string HealthOutputs::Answer(const monitor::ControlRequest& request) const {
  if (request.command != "status") return "{\"error\": \"unknown command\"}\n";
  health::StatusDocument document;
  document.health = m_registry.Snapshot(request.links, &document.missing);
  // Counted from this document's own entries, not from the monitor, and worded in English whatever
  // the window's language.
  document.summary = health::SummaryLine(health::CountHealth(document.health), health::EnglishHealthTexts());
  return monitor::StatusAnswer(document,
                               request.form == "table" ? monitor::StatusForm::kTable : monitor::StatusForm::kJson);
}
