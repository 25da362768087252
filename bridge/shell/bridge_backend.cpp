/*
 * Gives the shell its links, transport, listener stop and firewall step. OpenTransport obtains the
 * client handle that CreateLink passes to each new link, so it has to succeed first. A link enters
 * the health registry once it has started and leaves it when its ZelRunningLink is destroyed; the
 * registry is only referred to and must outlive backend and links.
 */
#include "bridge/shell/bridge_backend.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "bridge/link/alarm_path_times.h"
#include "bridge/link/zel_link.h"
#include "bridge/listener/event_server.h"
#include "bridge/shell/firewall_rule.h"
#include "platform/trace.h"

namespace {

class ZelRunningLink : public RunningLink {
 public:
  ZelRunningLink(WsClientHandle transport, health::HealthRegistry& registry) : m_link(transport), m_registry(registry) {}
  // The status readers see the link off from here on, while it logs out and ends.
  ~ZelRunningLink() override { m_registry.Detach(m_link.Health().get()); }

  [[nodiscard]] bool Start(const tagZELClientData& record, uint32_t row) override {
    if (!m_link.Start(record, row)) return false;
    // Attached only after a successful start, so a link that failed to start is not shown to the
    // status readers.
    m_registry.Attach(m_link.Health());
    return true;
  }
  void RequestStop() override { m_link.RequestStop(); }
  void SetRow(uint32_t row) override { m_link.SetRow(row); }
  std::string StatusNote() const override { return m_link.StatusNote(); }
  health::HealthLevel Level() const override {
    // The shared pointer held here keeps the record alive while both its sides are read.
    const std::shared_ptr<health::LinkHealth> record = m_link.Health();
    return record ? health::LevelOf(record->Station(), record->Recorder()) : health::HealthLevel::kDown;
  }

 private:
  CZELLink m_link;  // its destructor waits for the link thread
  health::HealthRegistry& m_registry;
};

}  // namespace

bool BridgeBackend::OpenTransport() {
  if (!WsInitialize(0)) {
    platform::OutputDebugString("[ZELBridge]: WsInitialize #Error\n", platform::TraceLevel::kError);
    return false;
  }
  m_transport = StartIocpClient();
  if (m_transport == 0) {
    platform::OutputDebugString("[ZELBridge] -Failed to Start IocpClient.\n", platform::TraceLevel::kError);
    // Undoes WsInitialize, so a failed open leaves nothing for the caller to close.
    WsUninitialize();
    return false;
  }
  return true;
}

void BridgeBackend::CloseTransport() {
  // Reverse order of OpenTransport: the client stops before the library under it is shut down.
  if (m_transport != 0) StopIocpClient(m_transport);
  m_transport = 0;
  WsUninitialize();
}

void BridgeBackend::StopListener() {
  if (!IsEventServerRunning()) return;
  SetEventServerRunning(false);
  StopEventServer();
}

std::unique_ptr<RunningLink> BridgeBackend::CreateLink() {
  // Null when memory runs out, which the caller has to check.
  return std::unique_ptr<RunningLink>(new (std::nothrow) ZelRunningLink(m_transport, m_health));
}

// QB_FIREWALL=off leaves the machine's firewall alone (tests and the demo, which run the bridge
// on loopback and must not change the rules of the machine they run on).
BridgeBackend::BridgeBackend(health::HealthRegistry& health) : m_health(health) {
  const char* setting = std::getenv("QB_FIREWALL");
  const std::optional<FirewallMode> mode = FirewallModeFrom(setting);
  if (!mode) {
    platform::TraceF(platform::TraceLevel::kWarning,
                     "[ZELBridge] - QB_FIREWALL=%s is not one of off, nftables (or unset); the firewall is left alone.",
                     setting);
    return;
  }
  if (*mode == FirewallMode::kOff) return;
  // The mode is copied into the lambda because the local ends with the constructor. The leading ::
  // is needed: without it the name would find the member function, which takes only a port.
  m_firewall = std::make_unique<FirewallStep>(
      [mode = *mode](int port, FirewallDeadline deadline) { return ::EnsureFirewallRule(port, mode, deadline); });
}

void BridgeBackend::EnsureFirewallRule(int port) {
  // Without a firewall step (mode off or an unknown setting) the request does nothing.
  if (m_firewall) m_firewall->Request(port);
}

void BridgeBackend::ServiceStopped() {
  const std::string summary = AlarmPathTimes::Process().TakeSummary();
  if (summary.empty()) return;
  platform::TraceF("[ZELBridge] Alarm path inside the bridge since the service started: %s", summary.c_str());
}
