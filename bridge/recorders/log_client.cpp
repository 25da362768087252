/*
 * Holds what the recorder clients share: link identity, recorder address, login and the label for
 * trace lines. The request methods here are inert defaults that refuse or do nothing; a client
 * acts only through those it overrides.
 */
#include "bridge/recorders/log_client.h"

#include <utility>

#include "bridge/recorders/recorder_endpoint.h"
#include "platform/secret_wipe.h"

// The host is taken from the member because the parameter has been moved from by then; this relies
// on m_deviceAddress being declared before m_deviceHost.
CLogClient::CLogClient(const platform::GUID& linkGuid, std::string deviceAddress,
                       uint16_t devicePort, std::string deviceUser, std::string devicePassword,
                       int clientType)
    : m_clientType(clientType),
      m_linkGuid(linkGuid),
      m_linkGuidText(platform::GuidText(linkGuid)),
      m_deviceAddress(std::move(deviceAddress)),
      m_deviceHost(recorders::RecorderHostOf(m_deviceAddress)),
      m_devicePort(devicePort),
      m_deviceUser(std::move(deviceUser)),
      m_devicePassword(std::move(devicePassword)) {}

// Runs after a derived client's destructor, which can therefore still use the password.
CLogClient::~CLogClient() { platform::WipeText(m_devicePassword); }

std::string CLogClient::TraceName(std::string_view family) const {
  std::string name = m_linkName.empty() ? std::string{} : "Link " + m_linkName + ", ";
  name += family;
  name += " recorder " + m_deviceAddress + ":" + std::to_string(m_devicePort);
  return name;
}

bool CLogClient::Start() { return false; }
void CLogClient::Stop() {}
bool CLogClient::Restart() { return false; }
bool CLogClient::Refresh() { return false; }
void CLogClient::Disconnect() {}
bool CLogClient::QueryStorage() { return false; }
bool CLogClient::PollEvents() { return false; }
bool CLogClient::HasLoginRange() { return false; }
bool CLogClient::IsRunning() { return false; }
void CLogClient::SetCallback(CLogClientCallback* /*callback*/) {}
