// The Uniview client's registration with the listener, under the recorder's IPv4 address, and
// the port its subscriptions name.
#include <memory>
#include <string>

#include "bridge/listener/event_server.h"
#include "bridge/recorders/local_address.h"
#include "bridge/recorders/uniview_client.h"

using platform::sync::MutexLock;

bool CUniviewClient::RegisterAlarmUrl() {
  std::string key = recorders::NumericIpv4(DeviceHost());
  bool registered = false;
  {
    MutexLock lock(m_ownerLock);
    m_alarmUrl = "http://+:" + std::to_string(m_listenerPort.load()) + std::string(lapi::kAlarmPath);
    // A host name is resolved, and registered, by the send worker.
    if (!key.empty()) registered = RegisterOwnerLocked(key);
  }
  // The send worker tries again until the listener takes it.
  if (!registered) (void)Queue(kTaskRegister);
  return registered;
}

bool CUniviewClient::RegisterOwnerLocked(const std::string& key) {
  std::shared_ptr<CEventServer> server = GetEventServer();
  if (!server || m_alarmUrl.empty()) return false;
  bool current = m_registered && m_registeredWith == server.get();
  if (current && Key() == key) return true;
  if (current) server->RemoveOwner(this);
  m_registered = false;
  SetKey(key);
  ClearUrls();
  AddUrl(m_alarmUrl);
  // True only when this client is registered: another owner of the key does not count.
  m_registered = server->AddOwner(this);
  m_registeredWith = server.get();
  return m_registered;
}

int32_t CUniviewClient::SubscriptionPort() {
  int32_t port = m_listenerPort;
  if (port != 0) return port;
  MutexLock lock(m_ownerLock);
  std::shared_ptr<CEventServer> server = GetEventServer();
  return server && !m_alarmUrl.empty() ? server->ListeningPort(m_alarmUrl) : 0;
}

bool CUniviewClient::UpdateRegistration() {
  std::string resolved = m_resolver(DeviceHost());
  // A resolver that fails for a moment leaves the last address in force.
  if (!resolved.empty()) m_resolvedAddress = std::move(resolved);
  // Without an address the next subscription resolves again.
  if (m_resolvedAddress.empty() || m_listenerPort < 0) return false;
  bool registered = false;
  {
    MutexLock lock(m_ownerLock);
    registered = RegisterOwnerLocked(m_resolvedAddress);
  }
  // Refused (its port held by another program, say): tried again whatever the session does.
  if (registered) {
    m_registerAt.reset();
  } else {
    m_registerAt = Clock::now() + std::chrono::milliseconds(m_timings.listenerRetryMs);
  }
  return registered;
}

void CUniviewClient::RetryRegistrationIfDue(Clock::time_point now) {
  if (!m_registerAt || now < *m_registerAt) return;
  RetryRegistration();
}

void CUniviewClient::RetryRegistration() {
  m_registerAt.reset();
  // What the recorder pushed to a subscription while no listener took it is lost: the session
  // reads the recorder's state again and subscribes anew.
  if (UpdateRegistration() && Live() && m_subscriptionId.load() != kNoSubscription) (void)Refresh();
}
