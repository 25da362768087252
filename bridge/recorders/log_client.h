#pragma once
// The recorder side of a link. A link owns one client (Raysharp or Uniview family) and receives
// its reports through CLogClientCallback. Report codes: 1 session (re)starting, 2 recorder
// lost, 3 logged out, 4 device identity, 5 channel list, 7 storage, 9 alarms; 6 and 8 unused.
//
// Threads: Start, Stop, Disconnect, IsRunning and SetCallback are called from the link's thread
// and from the station transport's threads; each client only sets flags and queues work for its
// own worker there. Reports come from the client's worker threads, synchronously.

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/health/recorder_health.h"
#include "bridge/recorders/recorder_trust.h"
#include "platform/guid.h"

class CLogClient;

enum : int {
  kClientTypeRaysharp = 1,
  kClientTypeUniview = 2,
};

enum : int {
  kReportSessionStarting = 1,
  kReportRecorderLost = 2,
  kReportLoggedOut = 3,
  kReportDeviceInfo = 4,
  kReportChannelList = 5,
  kReportStorage = 7,
  kReportAlarms = 9,
};

class CLogClientCallback {
 public:
  virtual void OnLog(const char* deviceAddress, CLogClient* client, int flag) = 0;
  // json: the recorder's reply text (Raysharp) or the raw LAPI text (Uniview); record: null for
  // Raysharp, the client's parsed record for Uniview. Both are valid during the call only.
  virtual void OnReport(int code, const char* deviceAddress, CLogClient* client, const char* json,
                        const void* record) = 0;
  // The client gave the recorder nothing, for a reason of trust (a changed certificate, the
  // password asked for in clear); the client's own thread, traced by the client already.
  virtual void OnTrustProblem(CLogClient* /*client*/, RecorderTrustProblem /*problem*/) {}

 protected:
  ~CLogClientCallback() = default;
};

class CLogClient {
 public:
  CLogClient(const platform::GUID& linkGuid, std::string deviceAddress, uint16_t devicePort,
             std::string deviceUser, std::string devicePassword, int clientType);
  // Virtual so that a link deletes both kinds alike.
  virtual ~CLogClient();
  CLogClient(const CLogClient&) = delete;
  CLogClient& operator=(const CLogClient&) = delete;

  // Requests to the client's own thread. True when the request was taken; the link asks again
  // on its next turn, so it may pass a refusal over.
  virtual bool Start();
  virtual void Stop();
  virtual bool Restart();
  virtual bool Refresh();
  virtual void Disconnect();
  virtual bool QueryStorage();
  virtual bool PollEvents();
  virtual bool HasLoginRange();
  virtual bool IsRunning();
  virtual void SetCallback(CLogClientCallback* callback);

  int ClientType() const { return m_clientType; }
  // When the recorder's reply behind the report in progress came in (steady clock, ns), for
  // the timing of the alarm path; 0 when the client does not say. Read on the reporting
  // thread, during the report.
  int64_t ReplyReceivedAtNs() const { return m_replyReceivedAtNs; }
  const std::string& DeviceAddress() const { return m_deviceAddress; }
  uint16_t DevicePort() const { return m_devicePort; }
  // The link's station login ID, which the client's trace lines name; set before Start.
  void SetLinkName(std::string name) { m_linkName = std::move(name); }
  // Where the client tells how its session stands (null: nowhere); set before Start, and it
  // outlives the client.
  void SetHealth(health::RecorderHealth* sink) { m_health = sink != nullptr ? sink : &health::NoRecorderHealth(); }
  // Pins and allowances for the recorder; set before Start.
  void SetTrust(RecorderTrust trust) { m_trust = std::move(trust); }
  // The host of the configured address, without "https://" or "http://".
  const std::string& DeviceHost() const { return m_deviceHost; }

 protected:
  // Who a trace line is about: "Link L, <family> recorder HOST:PORT", without the link part
  // when no link name was set.
  std::string TraceName(std::string_view family) const;
  health::RecorderHealth& Health() const { return *m_health; }

  int m_clientType;
  platform::GUID m_linkGuid;
  std::string m_linkGuidText;
  std::string m_deviceAddress;  // as configured, also "https://HOST"
  std::string m_deviceHost;
  uint16_t m_devicePort;
  std::string m_deviceUser;
  std::string m_devicePassword;
  std::string m_reserved;
  std::string m_linkName;
  RecorderTrust m_trust;
  int64_t m_replyReceivedAtNs = 0;  // the reporting thread's

 private:
  health::RecorderHealth* m_health = &health::NoRecorderHealth();
};
