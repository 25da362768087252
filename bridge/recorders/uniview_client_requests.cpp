// The Uniview client's exchanges with its recorder (all on the send worker) and its reports to
// the link.
#include <algorithm>
#include <cinttypes>
#include <optional>
#include <string>
#include <utility>

#include "bridge/health/process_metrics.h"
#include "bridge/recorders/local_address.h"
#include "bridge/recorders/phased_deadline.h"
#include "bridge/recorders/retry_pause.h"
#include "bridge/recorders/uniview_client.h"
#include "platform/trace.h"

using platform::sync::MutexLock;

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
  // A new session: the recorder may have rebooted and forgotten every nonce it handed out.
  Web().RestartAuthentication();
  m_authenticationFresh = true;
  if (!ReadDeviceInfo() || !ReadChannels() || !ReadStorage()) return;
  Health().RecorderUp();
  // A refused or unanswered subscription ends the session, and the next one tries again.
  (void)Subscribe();
}

bool CUniviewClient::OpenWeb() {
  if (!Web().Open(m_deviceAddress, m_devicePort, m_deviceUser, m_devicePassword, m_trust, TraceName("Uniview"))) {
    return false;
  }
  m_web.RestartAuthentication();
  m_authenticationFresh = true;
  return true;
}

CWebClientV2& CUniviewClient::Web() {
  MutexLock lock(m_renewalLock);
  while (m_renewalRunning) m_renewalEnded.Wait(m_renewalLock);
  return m_web;
}

WebReply CUniviewClient::Request(Verb verb, std::string_view path, std::string_view body, bool abandonable) {
  return Settle(Send(verb, path, body, abandonable), verb, path, body, abandonable);
}

WebReply CUniviewClient::Send(Verb verb, std::string_view path, std::string_view body, bool abandonable) {
  CWebClientV2& web = Web();
  const auto sent = Clock::now();
  WebReply reply = [&] {
    switch (verb) {
      case Verb::kGet: return web.Get(path);
      case Verb::kPost: return web.Post(path, body, abandonable);
      case Verb::kPut: return web.Put(path, body);
      case Verb::kDelete: break;
    }
    return web.Delete(path);
  }();
  health::ProcessMetrics::Get().RecorderRequest(health::RecorderFamily::kUniview,
                                                std::chrono::duration<double>(Clock::now() - sent).count());
  return reply;
}

WebReply CUniviewClient::Settle(WebReply reply, Verb verb, std::string_view path, std::string_view body,
                                bool abandonable) {
  m_trustRefused = false;
  // Some firmware refuses a stale nonce without a new challenge; a recorder that rebooted
  // challenges a digest it no longer knows, which libcurl takes as a refusal. Either way one
  // fresh exchange follows; only a refusal of that is the user name or password.
  bool staleNonce = reply.answered && lapi::ResponseCodeOf(reply.body) == lapi::kResponseNotAuthorized;
  bool challengedAgain = reply.answered && reply.status == kHttpUnauthorized && !m_authenticationFresh;
  if (staleNonce || challengedAgain) {
    Web().RestartAuthentication();
    m_authenticationFresh = true;
    reply = Send(verb, path, body, abandonable);
  }
  if (reply.trustProblem) {
    // Traced by the web client; the failure it causes is not traced again.
    m_trustRefused = true;
    m_trustRefusal = reply.failure;
    if (m_callback) m_callback->OnTrustProblem(this, *reply.trustProblem);
  }
  if (reply.answered && reply.status != kHttpUnauthorized) m_authenticationFresh = false;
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
    ConnectionFailed(Refused("login refused, user name or password", reply), /*loginRefused=*/true);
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
  if (!accepted) {
    // Without its channels the link cannot register the device (a recorder still booting
    // refuses them): the session is tried again after the pause.
    ConnectionFailed(Refused("channel list refused", reply), reply.status == kHttpUnauthorized);
    return false;
  }
  Report(kReportChannelList, reply.body, &m_channels);
  return true;
}

bool CUniviewClient::ReadStorage() {
  // Taken before the request, so that a failed read is tried again a period later; in the
  // client's phase, so that the links do not all read in the same second.
  m_storagePollAt =
      recorders::NextInPhase(Clock::now(), std::chrono::milliseconds(m_timings.storagePollMs), m_phaseSeed);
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

bool CUniviewClient::Subscribe() {
  if (!m_enabled || m_listenerPort < 0 || !Live()) return false;
  (void)UpdateRegistration();  // refused: the subscription goes on, and a retry reads everything again
  std::string local = recorders::LocalAddressFor(m_resolvedAddress);
  // A subscription left from an earlier session is ended before the recorder gets a new one,
  // so that it neither pushes twice nor runs out of subscriptions.
  if (m_subscriptionId.load() != kNoSubscription) Unsubscribe();
  std::string body = lapi::SubscriptionBody(local, SubscriptionPort(),
                                            static_cast<int32_t>(m_timings.subscriptionSeconds),
                                            m_subscriptionType);
  m_subscriptionId = kNoSubscription;
  m_renewAt.reset();
  // Not cut short by Stop: a subscription the recorder made must be known to be ended.
  WebReply reply = Request(Verb::kPost, lapi::kSubscriptionPath, body, /*abandonable=*/false);
  if (!reply.answered) {
    ConnectionFailed(NoAnswer(" to the subscription", reply));
  } else {
    lapi::SubscriptionAnswer answer = lapi::ParseSubscriptionAnswer(reply.body);
    if (!answer.accepted) {
      ConnectionFailed(Refused("subscription refused", reply));
    } else if (answer.id == kNoSubscription) {
      ConnectionFailed("subscription answered without an id");
    } else {
      m_subscriptionId = answer.id;
      m_subscriptionReference = std::move(answer.reference);
      ScheduleRenewal();
      Health().SubscriptionExpires(std::chrono::system_clock::now() +
                                   std::chrono::seconds(m_timings.subscriptionSeconds));
      if (m_failures > 0)
        platform::TraceF(platform::TraceLevel::kNotice, "[ZELBridge] %s subscribed after %d failed tries\n",
                         TraceName("Uniview").c_str(), m_failures);
      m_failures = 0;
    }
  }
  int32_t id = m_subscriptionId;
  Log(id != kNoSubscription);
  return id != kNoSubscription;
}

void CUniviewClient::ScheduleRenewal() {
  // Renewed before the recorder would drop it, and often enough that a recorder which forgot
  // it (a reboot) is found soon.
  auto lifetime = std::chrono::milliseconds(static_cast<int64_t>(m_timings.subscriptionSeconds) * 1000 -
                                            static_cast<int64_t>(m_timings.renewalMarginMs));
  auto period = std::min(std::chrono::milliseconds(m_timings.subscriptionCheckMs), lifetime);
  if (period.count() <= 0) period = std::chrono::milliseconds(m_timings.subscriptionSeconds * 500);
  // In the client's phase, at most a period from now.
  m_renewAt = recorders::NextInPhase(Clock::now(), period, m_phaseSeed);
}

void CUniviewClient::StartRenewal() {
  const int32_t id = m_subscriptionId;
  std::string path = lapi::SubscriptionReference(id);
  ScheduleRenewal();  // the next one; a renewal handed back is made at once
  CWebClientV2& web = Web();
  {
    MutexLock lock(m_renewalLock);
    m_renewalRunning = true;
  }
  web.PutStarted(path, lapi::RenewalBody(static_cast<int32_t>(m_timings.subscriptionSeconds)),
                 [this, id, reference = m_subscriptionReference, sent = Clock::now()](WebReply reply) {
                   OnRenewalAnswer(std::move(reply), id, reference, sent);
                 });
}

void CUniviewClient::OnRenewalAnswer(WebReply reply, int32_t id, const std::string& reference,
                                     Clock::time_point sent) {
  health::ProcessMetrics::Get().RecorderRequest(health::RecorderFamily::kUniview,
                                                std::chrono::duration<double>(Clock::now() - sent).count());
  const bool renewed = reply.answered && !reply.trustProblem && lapi::ParseRenewalAnswer(reply.body, reference);
  if (renewed) {
    Health().SubscriptionExpires(std::chrono::system_clock::now() +
                                 std::chrono::seconds(m_timings.subscriptionSeconds));
  } else {
    // Queued first: once the renewal counts as ended, this object may be going away.
    (void)Queue(kTaskRenewalAnswer);
  }
  MutexLock lock(m_renewalLock);
  if (!renewed) m_failedRenewal = FailedRenewal{id, std::move(reply)};
  m_renewalRunning = false;
  m_renewalEnded.NotifyAll();
}

void CUniviewClient::SettleRenewal() {
  std::optional<FailedRenewal> failed;
  {
    MutexLock lock(m_renewalLock);
    while (m_renewalRunning) m_renewalEnded.Wait(m_renewalLock);
    failed = std::exchange(m_failedRenewal, std::nullopt);
  }
  // One for a subscription that has ended since is of no concern.
  if (failed && m_enabled && Live() && failed->id == m_subscriptionId.load()) {
    const std::string path = lapi::SubscriptionReference(failed->id);
    const std::string body = lapi::RenewalBody(static_cast<int32_t>(m_timings.subscriptionSeconds));
    ConcludeRenewal(Settle(std::move(failed->reply), Verb::kPut, path, body, /*abandonable=*/true));
  }
}

void CUniviewClient::ConcludeRenewal(const WebReply& reply) {
  if (!reply.answered) {
    ConnectionFailed(NoAnswer(" to the renewal", reply));
    return;
  }
  if (lapi::ParseRenewalAnswer(reply.body, m_subscriptionReference)) {
    Health().SubscriptionExpires(std::chrono::system_clock::now() +
                                 std::chrono::seconds(m_timings.subscriptionSeconds));
    return;
  }
  // Forgotten (a reboot, say): what the recorder pushed meanwhile is lost, so a new session
  // reads its state again before it subscribes anew, at once.
  m_subscriptionId = kNoSubscription;
  m_subscriptionReference.clear();
  m_renewAt.reset();
  m_storagePollAt.reset();  // the new session reads it
  Health().SubscriptionExpires(std::nullopt);
  Log(0);
  platform::TraceF(platform::TraceLevel::kNotice, "[ZELBridge] %s: %s; reading the recorder again\n",
                   TraceName("Uniview").c_str(), Refused("renewal refused", reply).c_str());
  (void)Refresh();
}

void CUniviewClient::Unsubscribe() {
  int32_t id = m_subscriptionId;
  if (id == kNoSubscription) return;
  std::string path = lapi::SubscriptionReference(id);
  m_subscriptionId = kNoSubscription;
  m_subscriptionReference.clear();
  m_renewAt.reset();
  Health().SubscriptionExpires(std::nullopt);
  // Also after the session ended (a request Stop cut short, say): the recorder keeps few
  // subscriptions. Whatever it answers, the subscription is over for this side.
  if (Web().IsOpen() || OpenWeb()) (void)Request(Verb::kDelete, path);
  Log(0);
}

void CUniviewClient::EndSession() {
  Web().Close();
  Health().SubscriptionExpires(std::nullopt);
  m_renewAt.reset();
  m_storagePollAt.reset();
}

void CUniviewClient::ConnectionFailed(const std::string& why, bool loginRefused) {
  EndSession();
  ScheduleReconnect(loginRefused);
  if (!m_enabled) return;  // a request Stop cut short
  const uint32_t pause = RetryPauseMs(m_failures, m_timings, loginRefused);
  // A refusal for trust says so in the health record, whatever the failing read made of it.
  Health().RecorderFailed(m_trustRefused ? m_trustRefusal : why, std::chrono::milliseconds(pause));
  if (m_trustRefused) return;
  platform::TraceF(platform::TraceLevel::kWarning, "[ZELBridge] %s: %s, next try in %" PRIu32 " ms\n",
                   TraceName("Uniview").c_str(), why.c_str(), pause);
}

void CUniviewClient::ScheduleReconnect(bool loginRefused) {
  ++m_failures;
  m_reconnectAt = Clock::now() + std::chrono::milliseconds(RetryPauseMs(m_failures, m_timings, loginRefused));
  // A subscription id that is still set is ended by the next session before it subscribes.
  m_session = m_enabled ? Session::kBackingOff : Session::kIdle;
}

uint32_t CUniviewClient::RetryPauseMs(int failures, const UniviewTimings& timings, bool loginRefused) {
  return recorders::RetryPauseMs(failures, timings.firstRetryMs,
                                 loginRefused ? timings.longestRefusedLoginRetryMs : timings.longestRetryMs);
}

void CUniviewClient::Report(int code, const std::string& text, const void* record) {
  if (m_callback) m_callback->OnReport(code, m_deviceAddress.c_str(), this, text.c_str(), record);
}

void CUniviewClient::Log(int flag) {
  if (m_callback) m_callback->OnLog(m_deviceAddress.c_str(), this, flag);
}
