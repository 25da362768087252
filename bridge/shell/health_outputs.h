#pragma once
// Where the program shows its links' health besides the window's rows: the control socket that
// answers `zelbridge status`, the metrics endpoint of `[Metrics] Listen`, the service manager's
// readiness, status and watchdog with the health journal, and the tray's icon and tip.
//
// Settings (ZELBridge.ini): `[Metrics] Listen=HOST:PORT` (absent: no endpoint) and
// `[Health] DownSeconds=N` (how long a link stays down before the journal warns; 60).
//
// Lives on the main thread for the life of the window; owns the servers (each with its own
// thread) and the once-a-second timer. Does not own the registry or the window.

#include <QTimer>

#include <memory>
#include <string>

#include "bridge/config/settings_files.h"
#include "bridge/health/health_registry.h"
#include "bridge/health/metrics_renderer.h"
#include "bridge/monitor/control_server.h"
#include "bridge/monitor/health_monitor.h"
#include "bridge/monitor/metrics_endpoint.h"
#include "bridge/monitor/service_notifier.h"

class CZELBridgeDlg;

class HealthOutputs {
 public:
  HealthOutputs(health::HealthRegistry& registry, const BridgeFolders& folders, CZELBridgeDlg& dialog);
  ~HealthOutputs();

  // The window is up and the service's state known: the servers start, the service manager
  // hears READY=1 and the timer runs.
  void Start();
  // The exit path: STOPPING=1.
  void Stopping();

 private:
  void Tick();
  std::string Answer(const monitor::ControlRequest& request) const;

  health::HealthRegistry& m_registry;
  const BridgeFolders m_folders;
  CZELBridgeDlg& m_dialog;
  monitor::SystemdNotifier m_notifier;
  std::unique_ptr<monitor::HealthMonitor> m_monitor;
  std::unique_ptr<monitor::ControlServer> m_control;
  health::MetricsRenderer m_metricsRenderer;  // the metrics endpoint's thread
  std::unique_ptr<monitor::MetricsEndpoint> m_metrics;
  QTimer m_timer;
};

// [Health] DownSeconds, 60 when missing or not a number from 1 up.
std::chrono::seconds ReadDownPeriod(const BridgeFolders& folders);
