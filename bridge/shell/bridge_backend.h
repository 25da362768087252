#pragma once
// The program's ServiceBackend: the station transport (Tcplane), CZELLink for every running
// link, and the firewall rule.
//
// Owned by the application for the life of the main window; called on the window thread, its
// links destroyed on the window's work2 thread.

#include "bridge/shell/running_link.h"
#include "libs/tcplane/tcplane.h"

class BridgeBackend : public ServiceBackend {
 public:
  bool OpenTransport() override;
  void CloseTransport() override;
  std::unique_ptr<RunningLink> CreateLink() override;
  void EnsureFirewallRule(int port) override;

 private:
  WsClientHandle m_transport = 0;
};
