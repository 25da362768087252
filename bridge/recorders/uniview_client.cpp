// The Uniview client's life: construction, the operations the link calls, the two workers,
// the tasks they run and the send worker's upkeep.
#include "bridge/recorders/uniview_client.h"

#include <utility>

#include "bridge/health/process_metrics.h"
#include "bridge/listener/event_server.h"
#include "bridge/recorders/lapi_alarms.h"
#include "bridge/recorders/local_address.h"
#include "platform/trace.h"

struct CUniviewClient::Task {
  int kind;
  std::string rawUrl;  // alarm push only
  std::string body;    // alarm push only
};

namespace {

WebLimits LimitsOf(const UniviewTimings& timings) {
  WebLimits limits;
  limits.connectTimeoutMs = timings.connectTimeoutMs;
  limits.totalTimeoutMs = timings.requestTimeoutMs;
  return limits;
}

}  // namespace

CUniviewClient::CUniviewClient(std::string deviceAddress, uint16_t devicePort,
                               std::string deviceUser, std::string devicePassword,
                               CLogClientCallback* callback, const platform::GUID& linkGuid,
                               UniviewTimings timings, Resolver resolver)
    : CLogClient(linkGuid, std::move(deviceAddress), devicePort, std::move(deviceUser),
                 std::move(devicePassword), kClientTypeUniview),
      m_timings(timings),
      m_callback(callback),
      m_resolver(resolver ? std::move(resolver) : Resolver(recorders::ResolveIpv4)),
      m_web(LimitsOf(timings), &m_abandon) {
  if (!m_recvWorker.Create("Uniview_Recv", this, &CUniviewClient::OnRecvWorker) ||
      !m_sendWorker.Create("Uniview_Send", this, &CUniviewClient::OnSendWorker,
                           static_cast<int32_t>(m_timings.idleTickMs)))
    platform::TraceF(platform::TraceLevel::kError, "[ZELBridge] %s: cannot start its worker threads\n",
                     TraceName("Uniview").c_str());
  if (!IsEventServerRunning()) {
    bool started = StartEventServer();
    SetEventServerRunning(started);
    if (!started) StopEventServer();
  }
}

CUniviewClient::~CUniviewClient() {
  m_enabled = false;
  m_abandon = true;
  for (void* item : m_sendWorker.Stop()) delete static_cast<Task*>(item);
  for (void* item : m_recvWorker.Stop()) delete static_cast<Task*>(item);
  m_web.Close();
  std::lock_guard lock(m_ownerLock);
  if (m_registered) {
    if (std::shared_ptr<CEventServer> server = GetEventServer()) server->RemoveOwner(this);
  }
}

bool CUniviewClient::Start() {
  if (!m_enabled) return false;
  Session session = m_session.load();
  do {
    // Connecting, connected or waiting for the next try: nothing more to queue.
    if (session != Session::kIdle && session != Session::kEnding) return false;
  } while (!m_session.compare_exchange_weak(session, Session::kConnecting));
  if (Queue(kTaskConnect)) return true;
  Session connecting = Session::kConnecting;
  m_session.compare_exchange_strong(connecting, Session::kIdle);
  return false;
}

void CUniviewClient::Stop() {
  m_enabled = false;
  Health().RecorderOff();
  m_abandon = true;  // a request in progress gives way to the unsubscription
  uint64_t ticket = 0;
  {
    std::lock_guard lock(m_stopLock);
    ticket = ++m_stopsAsked;
  }
  if (!Queue(kTaskStop)) return;
  std::unique_lock lock(m_stopLock);
  m_stopDone.wait_for(lock, std::chrono::milliseconds(m_timings.requestTimeoutMs),
                      [&] { return m_stopsFinished >= ticket; });
}

bool CUniviewClient::Restart() {
  if (!m_enabled) return false;
  return Queue(kTaskRestart);
}

bool CUniviewClient::Refresh() {
  if (!m_enabled || m_session.load() != Session::kConnected) return false;
  Report(kReportSessionStarting, {}, nullptr);
  return Queue(kTaskRefresh);
}

void CUniviewClient::Disconnect() {
  Session connected = Session::kConnected;
  // A stopped worker belongs to a client being stopped, which ends the session itself.
  if (m_session.compare_exchange_strong(connected, Session::kEnding)) (void)Queue(kTaskUnsubscribe);
}

bool CUniviewClient::QueryStorage() {
  if (!m_enabled || m_session.load() != Session::kConnected) return false;
  return Queue(kTaskNothing);
}

bool CUniviewClient::IsRunning() { return m_enabled && m_session.load() == Session::kConnected; }

void CUniviewClient::SetCallback(CLogClientCallback* /*callback*/) {}

void CUniviewClient::SetSubscriptionType(int32_t type) {
  int32_t previous = m_subscriptionType.exchange(type);
  if (previous == type || m_subscriptionId.load() <= 0) return;
  // The recorder keeps the old type until it is asked again: end the session and start anew.
  Disconnect();
  Start();
}

int CUniviewClient::OnHttpEvent(std::string rawUrl, std::string body) {
  if (m_pendingPushes.fetch_add(1) >= kMaxPendingPushes) {
    m_pendingPushes.fetch_sub(1);
    // One line per flood, not one per push.
    health::ProcessMetrics::Get().PushDropped(health::PushDrop::kQueueFull);
    if (!m_droppingPushes.exchange(true))
      platform::TraceF(platform::TraceLevel::kWarning,
                       "[ZELBridge] %s: %d pushes waiting, further ones dropped\n",
                       TraceName("Uniview").c_str(), kMaxPendingPushes);
    return -1;
  }
  auto* task = new Task{kTaskAlarmPush, std::move(rawUrl), std::move(body)};
  if (m_recvWorker.Post(task)) return 0;
  m_pendingPushes.fetch_sub(1);
  delete task;
  return -1;
}

bool CUniviewClient::Queue(int kind) {
  auto* task = new Task{kind, {}, {}};
  if (m_sendWorker.Post(task)) return true;
  delete task;
  return false;
}

void CUniviewClient::OnSendWorker(int reason, void* context, void* item) {
  auto* self = static_cast<CUniviewClient*>(context);
  if (reason == CWorkerThread::kReasonIdle) {
    self->OnSendIdle();
    return;
  }
  auto* task = static_cast<Task*>(item);
  int kind = task->kind;
  delete task;
  self->RunTask(kind);
}

void CUniviewClient::OnRecvWorker(int reason, void* context, void* item) {
  if (reason != CWorkerThread::kReasonItem) return;
  auto* self = static_cast<CUniviewClient*>(context);
  auto* task = static_cast<Task*>(item);
  if (self->m_pendingPushes.fetch_sub(1) == 1) self->m_droppingPushes = false;
  if (task->kind == kTaskAlarmPush) self->HandlePush(task->rawUrl, task->body);
  delete task;
}

void CUniviewClient::RunTask(int kind) {
  switch (kind) {
    case kTaskConnect:
      if (m_enabled && m_session.load() == Session::kConnecting) Connect();
      return;
    case kTaskRefresh:
      ReadEverything();
      return;
    case kTaskUnsubscribe: {
      // Stop sends its own unsubscription once the client is disabled.
      if (!m_enabled) return;
      Unsubscribe();
      EndSession();
      Session ending = Session::kEnding;
      m_session.compare_exchange_strong(ending, Session::kIdle);
      return;
    }
    case kTaskStop:
      m_abandon = false;
      Unsubscribe();
      EndSession();
      m_session = Session::kIdle;
      {
        std::lock_guard lock(m_stopLock);
        ++m_stopsFinished;
      }
      m_stopDone.notify_all();
      return;
    case kTaskRestart:
      if (!m_enabled) return;
      Unsubscribe();
      EndSession();
      ScheduleReconnect();
      return;
    default:
      return;  // kTaskNothing
  }
}

void CUniviewClient::Connect() {
  Health().RecorderConnecting();
  if (!m_web.Open(m_deviceAddress, m_devicePort, m_deviceUser, m_devicePassword, m_trust, TraceName("Uniview"))) {
    ConnectionFailed("not a usable address");
    return;
  }
  Session connecting = Session::kConnecting;
  if (!m_session.compare_exchange_strong(connecting, Session::kConnected)) return;
  Refresh();
}

void CUniviewClient::OnSendIdle() {
  if (!m_enabled) return;
  Clock::time_point now = Clock::now();
  if (m_session.load() == Session::kBackingOff && now >= m_reconnectAt) {
    Session waiting = Session::kBackingOff;
    if (m_session.compare_exchange_strong(waiting, Session::kConnecting)) Connect();
    return;
  }
  if (!Live()) return;

  if (m_resubscribePending) m_resubscribePending = !Subscribe();
  if (!Live()) return;

  if (m_subscribedAt) {
    auto remaining = *m_subscribedAt + std::chrono::seconds(m_timings.subscriptionSeconds) - now;
    if (remaining < Clock::duration::zero()) {
      // Run out before it could be renewed: the recorder has dropped it; a new one replaces it.
      m_subscribedAt.reset();
      m_resubscribePending = !Subscribe();
    } else if (remaining < std::chrono::milliseconds(m_timings.renewalMarginMs)) {
      if (!Renew() && Live()) {
        Unsubscribe();
        m_resubscribePending = !Subscribe();
      }
    }
  } else if (m_subscriptionId.load() < 0) {
    m_resubscribePending = true;
  }
  if (!Live()) return;

  if (m_lastStoragePoll && now - *m_lastStoragePoll >= std::chrono::milliseconds(m_timings.storagePollMs))
    (void)ReadStorage();  // a failure is the connection's, reported and retried there
}

void CUniviewClient::HandlePush(const std::string& rawUrl, const std::string& body) {
  if (!m_enabled || rawUrl != lapi::kAlarmPath) {
    health::ProcessMetrics::Get().PushDropped(health::PushDrop::kRefused);
    return;
  }
  UniviewAlarmInfo info;
  UniviewAlarmReport report;
  if (lapi::ParseAlarm(body, m_channelCount.load(), info, report)) Report(kReportAlarms, body, &report);
}
