#pragma once
// The program's ServiceBackend: the station transport (Tcplane), CZELLink for every running
// link, and the firewall step, as QB_FIREWALL allows it ("off", unset: firewalld or ufw,
// "nftables": the raw nftables chains too).
//
// Owned by the application for the life of the main window; called on the window thread, its
// links destroyed on the window's work2 thread. Each running link's health record is listed in
// the program's registry from its start to its destruction.

#include <memory>
#include <optional>

#include "bridge/health/health_registry.h"
#include "bridge/shell/firewall_step.h"
#include "bridge/shell/running_link.h"
#include "libs/tcplane/tcplane.h"

class BridgeBackend : public ServiceBackend {
 public:
  bool OpenTransport() override;
  void CloseTransport() override;
  void StopListener() override;
  std::unique_ptr<RunningLink> CreateLink() override;
  void EnsureFirewallRule(int port) override;
  // Traces how long the alarms of the service's run spent inside the bridge.
  void ServiceStopped() override;
  void LinksConfigured(std::vector<health::LinkIdentity> links) override { m_health.Configure(std::move(links)); }
  void ServiceStateChanged(bool on) override { m_health.SetServiceOn(on); }

 public:
  // Running links list their health in `health`, which outlives the backend's links.
  explicit BridgeBackend(health::HealthRegistry& health);

 private:
  health::HealthRegistry& m_health;
  WsClientHandle m_transport = 0;
  std::unique_ptr<FirewallStep> m_firewall;  // null when the firewall is not to be changed
};
