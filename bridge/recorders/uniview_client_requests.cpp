// The Uniview client's exchanges with its recorder (all on the send worker), its reports to the
// link and its registration with the listener.
#include <cinttypes>
#include <optional>
#include <string>

#include "bridge/health/process_metrics.h"
#include "bridge/listener/event_server.h"
#include "bridge/recorders/local_address.h"
#include "bridge/recorders/uniview_client.h"
#include "platform/trace.h"

namespace {

constexpr long kHttpUnauthorized = 401;

std::string NoAnswer(const char* to, const WebReply& reply) {
  return std::string("no answer") + to + " (" + reply.failure + ")";
}

// A refusal as the recorder worded it: its HTTP status and, where it sent one, its LAPI code.
std::string Refused(const char* what, const WebReply& reply) {
  std::string text = std::string(what) + " (HTTP " + std::to_string(reply.status);
  if (std::optional<int32_t> code = lapi::ResponseCodeOf(reply.body))
    text += ", ResponseCode " + std::to_string(*code);
  return text + ")";
}

}  // namespace

bool CUniviewClient::Live() const { return m_enabled && m_session.load() == Session::kConnected; }

void CUniviewClient::ReadEverything() {
  if (!Live()) return;
  if (!ReadDeviceInfo() || !ReadChannels() || !ReadStorage()) return;
  Health().RecorderUp();
  // Without a subscription the id stays -1, and the next tick subscribes again.
  (void)Subscribe();
}

WebReply CUniviewClient::Request(Verb verb, std::string_view path, std::string_view body) {
  m_trustRefused = false;
  auto send = [&] {
    switch (verb) {
      case Verb::kGet: return m_web.Get(path);
      case Verb::kPost: return m_web.Post(path, body);
      case Verb::kPut: return m_web.Put(path, body);
      case Verb::kDelete: break;
    }
    return m_web.Delete(path);
  };
  const auto sent = Clock::now();
  WebReply reply = send();
  health::ProcessMetrics::Get().RecorderRequest(health::RecorderFamily::kUniview,
                                                std::chrono::duration<double>(Clock::now() - sent).count());
  // Some firmware refuses a stale nonce this way and never challenges again: start afresh once.
  if (reply.answered && lapi::ResponseCodeOf(reply.body) == lapi::kResponseNotAuthorized) {
    m_web.RestartAuthentication();
    reply = send();
  }
  if (reply.trustProblem) {
    // Traced by the web client; the failure it causes is not traced again.
    m_trustRefused = true;
    m_trustRefusal = reply.failure;
    if (m_callback) m_callback->OnTrustProblem(this, *reply.trustProblem);
  }
  return reply;
}

bool CUniviewClient::ReadDeviceInfo() {
  WebReply reply = Request(Verb::kGet, lapi::kDeviceInfoPath);
  if (!reply.answered) {
    m_deviceInfo = UniviewDeviceInfo{};
    ConnectionFailed(NoAnswer("", reply));
    return false;
  }
  if (lapi::ParseDeviceInfoAnswer(reply.body, m_deviceInfo)) {
    Report(kReportDeviceInfo, reply.body, &m_deviceInfo);
    return true;
  }
  // The login itself was refused: the other requests would only add failed logins, which
  // recorders count towards locking the account.
  if (reply.status == kHttpUnauthorized) {
    ConnectionFailed(Refused("login refused, user name or password", reply));
    return false;
  }
  return true;
}

bool CUniviewClient::ReadChannels() {
  WebReply reply = Request(Verb::kGet, lapi::kChannelsPath);
  if (!reply.answered) {
    m_channels = UniviewChannelList{};
    m_channelCount = 0;
    ConnectionFailed(NoAnswer("", reply));
    return false;
  }
  bool accepted = lapi::ParseChannelsAnswer(reply.body, m_channels);
  m_channelCount = m_channels.count;
  if (accepted) Report(kReportChannelList, reply.body, &m_channels);
  return true;
}

bool CUniviewClient::ReadStorage() {
  // Taken before the request, so that a failed read is tried again a period later.
  m_lastStoragePoll = Clock::now();
  for (int attempt = 0; attempt < 2; ++attempt) {
    lapi::StorageLayout layout =
        m_oldStorage ? lapi::StorageLayout::kContainers : lapi::StorageLayout::kDetailInfos;
    WebReply reply = Request(Verb::kGet, m_oldStorage ? lapi::kOldStoragePath : lapi::kStoragePath);
    if (!reply.answered) {
      m_storage = UniviewStorageInfo{};
      ConnectionFailed(NoAnswer("", reply));
      return false;
    }
    if (lapi::ParseStorageAnswer(reply.body, layout, m_storage)) {
      Report(kReportStorage, reply.body, &m_storage);
      return true;
    }
    // Older recorders serve only the older document, and say so; a recorder updated since
    // may have dropped it.
    if (lapi::ResponseCodeOf(reply.body) != lapi::kResponseNotSupported) return true;
    m_oldStorage = !m_oldStorage;
  }
  return true;
}

int32_t CUniviewClient::SubscriptionPort() {
  int32_t port = m_listenerPort;
  if (port != 0) return port;
  std::lock_guard lock(m_ownerLock);
  std::shared_ptr<CEventServer> server = GetEventServer();
  return server && !m_alarmUrl.empty() ? server->ListeningPort(m_alarmUrl) : 0;
}

void CUniviewClient::UpdateRegistration() {
  std::string resolved = m_resolver(DeviceHost());
  // A resolver that fails for a moment leaves the last address in force.
  if (!resolved.empty()) m_resolvedAddress = std::move(resolved);
  if (m_resolvedAddress.empty() || m_listenerPort < 0 || !IsEventServerRunning()) return;
  std::lock_guard lock(m_ownerLock);
  // A failed registration stays unregistered and is tried again before the next subscription.
  (void)RegisterOwnerLocked(m_resolvedAddress);
}

bool CUniviewClient::Subscribe() {
  if (!m_enabled || m_listenerPort < 0 || !Live()) return false;
  UpdateRegistration();
  std::string local = recorders::LocalAddressFor(m_resolvedAddress);
  // A subscription left from an earlier session is ended before the recorder gets a new one,
  // so that it neither pushes twice nor runs out of subscriptions.
  if (m_subscriptionId.load() > 0) Unsubscribe();
  std::string body = lapi::SubscriptionBody(local, SubscriptionPort(),
                                            static_cast<int32_t>(m_timings.subscriptionSeconds),
                                            m_subscriptionType);
  m_subscriptionId = -1;
  m_subscribedAt.reset();
  WebReply reply = Request(Verb::kPost, lapi::kSubscriptionPath, body);
  if (!reply.answered) {
    ConnectionFailed(NoAnswer(" to the subscription", reply));
  } else {
    lapi::SubscriptionAnswer answer = lapi::ParseSubscriptionAnswer(reply.body);
    if (answer.accepted) {
      m_subscribedAt = Clock::now();
      Health().SubscriptionExpires(std::chrono::system_clock::now() +
                                   std::chrono::seconds(m_timings.subscriptionSeconds));
      m_subscriptionId = answer.id;
      m_subscriptionReference = std::move(answer.reference);
      if (m_failures > 0)
        platform::TraceF(platform::TraceLevel::kNotice, "[ZELBridge] %s subscribed after %d failed tries\n",
                         TraceName("Uniview").c_str(), m_failures);
      m_failures = 0;
    } else {
      ConnectionFailed(Refused("subscription refused", reply));
    }
  }
  int32_t id = m_subscriptionId;
  Log(id != -1);
  return id != -1;
}

bool CUniviewClient::Renew() {
  if (!m_enabled) return false;
  std::string path = lapi::SubscriptionReference(m_subscriptionId);
  m_subscribedAt.reset();
  WebReply reply =
      Request(Verb::kPut, path, lapi::RenewalBody(static_cast<int32_t>(m_timings.subscriptionSeconds)));
  if (!reply.answered) {
    ConnectionFailed(NoAnswer(" to the renewal", reply));
    return false;
  }
  if (reply.body.empty()) return false;
  if (lapi::ParseRenewalAnswer(reply.body, m_subscriptionReference)) {
    m_subscribedAt = Clock::now();
    Health().SubscriptionExpires(std::chrono::system_clock::now() +
                                 std::chrono::seconds(m_timings.subscriptionSeconds));
  } else {
    // Forgotten (a reboot, say): the caller subscribes anew at once.
    m_subscriptionId = -1;
  }
  int32_t id = m_subscriptionId;
  Log(id != -1);
  return id != -1;
}

void CUniviewClient::Unsubscribe() {
  int32_t id = m_subscriptionId;
  if (id <= 0) return;
  std::string path = lapi::SubscriptionReference(id);
  m_subscriptionId = -1;
  m_subscriptionReference.clear();
  m_subscribedAt.reset();
  Health().SubscriptionExpires(std::nullopt);
  // Whatever the recorder answers, the subscription is over for this side.
  (void)Request(Verb::kDelete, path);
  Log(0);
}

void CUniviewClient::EndSession() {
  m_web.Close();
  Health().SubscriptionExpires(std::nullopt);
  m_subscribedAt.reset();
  m_lastStoragePoll.reset();
  m_resubscribePending = false;
}

void CUniviewClient::ConnectionFailed(const std::string& why) {
  EndSession();
  ScheduleReconnect();
  if (!m_enabled) return;  // a request Stop cut short
  // A refusal for trust says so in the health record, whatever the failing read made of it.
  Health().RecorderFailed(m_trustRefused ? m_trustRefusal : why,
                          std::chrono::milliseconds(RetryPauseMs(m_failures, m_timings)));
  if (m_trustRefused) return;
  platform::TraceF(platform::TraceLevel::kWarning, "[ZELBridge] %s: %s, next try in %" PRIu32 " ms\n",
                   TraceName("Uniview").c_str(), why.c_str(), RetryPauseMs(m_failures, m_timings));
}

void CUniviewClient::ScheduleReconnect() {
  ++m_failures;
  m_reconnectAt = Clock::now() + std::chrono::milliseconds(RetryPauseMs(m_failures, m_timings));
  // A subscription id that is still set is ended by the next session before it subscribes.
  m_session = m_enabled ? Session::kBackingOff : Session::kIdle;
}

bool CUniviewClient::RegisterAlarmUrl() {
  if (!IsEventServerRunning()) return false;
  std::string key = recorders::NumericIpv4(DeviceHost());
  std::lock_guard lock(m_ownerLock);
  m_alarmUrl = "http://+:" + std::to_string(m_listenerPort.load()) + std::string(lapi::kAlarmPath);
  // A host name is resolved, and registered, by the send worker before it subscribes.
  if (key.empty()) return false;
  return RegisterOwnerLocked(key);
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
  m_registered = server->AddOwner(this);
  m_registeredWith = server.get();
  return m_registered;
}

uint32_t CUniviewClient::RetryPauseMs(int failures, const UniviewTimings& timings) {
  uint32_t pause = timings.firstRetryMs;
  for (int i = 1; i < failures && pause < timings.longestRetryMs; ++i) pause *= 2;
  return pause < timings.longestRetryMs ? pause : timings.longestRetryMs;
}

void CUniviewClient::Report(int code, const std::string& text, const void* record) {
  if (m_callback) m_callback->OnReport(code, m_deviceAddress.c_str(), this, text.c_str(), record);
}

void CUniviewClient::Log(int flag) {
  if (m_callback) m_callback->OnLog(m_deviceAddress.c_str(), this, flag);
}
