// The Uniview client's life: construction, the operations the link calls, the two workers,
// the tasks they run, the send worker's upkeep and the pushes waiting for the receive worker.
#include "bridge/recorders/uniview_client.h"

#include <utility>

#include "bridge/health/process_metrics.h"
#include "bridge/listener/event_server.h"
#include "bridge/recorders/lapi_alarms.h"
#include "bridge/recorders/local_address.h"
#include "bridge/recorders/phased_deadline.h"
#include "platform/trace.h"

using platform::sync::MutexLock;

struct CUniviewClient::Task {
  int kind;
  std::string rawUrl;         // alarm push only
  std::string body;           // alarm push only
  int64_t receivedAtNs = 0;   // alarm push: when the listener had it (steady clock)
  std::size_t bytes = 0;      // alarm push: what it holds of the push limits
};

namespace {

WebLimits LimitsOf(const UniviewTimings& timings) {
  WebLimits limits;
  limits.connectTimeoutMs = timings.connectTimeoutMs;
  limits.totalTimeoutMs = timings.requestTimeoutMs;
  return limits;
}

listener::BodyBudget& ProcessPushBudget() {
  static listener::BodyBudget budget(CUniviewClient::kMaxPendingPushBytesTotal);
  return budget;
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CUniviewClient::CUniviewClient(std::string deviceAddress, uint16_t devicePort,
                               std::string deviceUser, std::string devicePassword,
                               CLogClientCallback* callback, const platform::GUID& linkGuid,
                               UniviewTimings timings, Resolver resolver, PushLimits pushLimits)
    : CLogClient(linkGuid, std::move(deviceAddress), devicePort, std::move(deviceUser),
                 std::move(devicePassword), kClientTypeUniview),
      m_timings(timings),
      m_phaseSeed(recorders::PhaseSeedOf(linkGuid)),
      m_pushLimits(pushLimits.total ? pushLimits
                                    : PushLimits{pushLimits.pushes, pushLimits.bytes, &ProcessPushBudget()}),
      m_callback(callback),
      m_resolver(resolver ? std::move(resolver) : Resolver(recorders::ResolveIpv4)),
      m_web(LimitsOf(timings), &m_abandon) {
  // Both wake only for work: pushes, tasks, or the upkeep's next deadline.
  if (!m_recvWorker.Create("Uniview_Recv", this, &CUniviewClient::OnRecvWorker, CWorkerThread::kNoPeriodicIdle) ||
      !m_sendWorker.Create("Uniview_Send", this, &CUniviewClient::OnSendWorker, CWorkerThread::kNoPeriodicIdle))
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
  m_web.Abandon();
  for (void* item : m_sendWorker.Stop()) delete static_cast<Task*>(item);
  for (void* item : m_recvWorker.Stop()) {
    auto* task = static_cast<Task*>(item);
    ReleasePush(*task);
    delete task;
  }
  // A renewal still running calls back into this object; the abandon flag ends it at once.
  Web().Close();
  MutexLock lock(m_ownerLock);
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
  m_web.Abandon();
  uint64_t ticket = 0;
  {
    MutexLock lock(m_stopLock);
    ticket = ++m_stopsAsked;
  }
  if (!Queue(kTaskStop)) return;
  const auto giveUp = Clock::now() + std::chrono::milliseconds(m_timings.requestTimeoutMs);
  MutexLock lock(m_stopLock);
  while (m_stopsFinished < ticket && Clock::now() < giveUp) (void)m_stopDone.WaitUntil(m_stopLock, giveUp);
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
  if (previous == type || m_subscriptionId.load() == kNoSubscription) return;
  // The recorder keeps the old type until it is asked again: end the session and start anew.
  Disconnect();
  Start();
}

int CUniviewClient::OnHttpEvent(std::string rawUrl, std::string body) {
  const int64_t receivedAtNs = SteadyNowNs();
  const std::size_t bytes = rawUrl.size() + body.size();
  bool taken = false;
  if (m_pendingPushes.fetch_add(1) < m_pushLimits.pushes) {
    // One push, however large, is always taken while none waits: the listener bounds its size.
    std::size_t held = m_pendingPushBytes.fetch_add(bytes);
    taken = (held == 0 || held + bytes <= m_pushLimits.bytes) && m_pushLimits.total->TryTake(bytes);
    if (!taken) m_pendingPushBytes.fetch_sub(bytes);
  }
  if (!taken) {
    int waiting = m_pendingPushes.fetch_sub(1) - 1;
    health::ProcessMetrics::Get().PushDropped(health::PushDrop::kQueueFull);
    // One line per flood, not one per push.
    if (!m_droppingPushes.exchange(true))
      platform::TraceF(platform::TraceLevel::kWarning,
                       "[ZELBridge] %s: %d pushes (%zu bytes) waiting, %zu bytes over all links; further ones "
                       "dropped\n",
                       TraceName("Uniview").c_str(), waiting, m_pendingPushBytes.load(), m_pushLimits.total->InUse());
    return -1;
  }
  auto* task = new Task{kTaskAlarmPush, std::move(rawUrl), std::move(body), receivedAtNs, bytes};
  if (m_recvWorker.Post(task)) return 0;
  ReleasePush(*task);
  delete task;
  return -1;
}

void CUniviewClient::ReleasePush(const Task& task) {
  m_pendingPushBytes.fetch_sub(task.bytes);
  m_pushLimits.total->Give(task.bytes);
  if (m_pendingPushes.fetch_sub(1) == 1) m_droppingPushes = false;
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
  } else {
    auto* task = static_cast<Task*>(item);
    int kind = task->kind;
    delete task;
    self->RunTask(kind);
  }
  self->ScheduleUpkeep();
}

void CUniviewClient::OnRecvWorker(int reason, void* context, void* item) {
  if (reason != CWorkerThread::kReasonItem) return;
  auto* self = static_cast<CUniviewClient*>(context);
  auto* task = static_cast<Task*>(item);
  self->ReleasePush(*task);
  if (task->kind == kTaskAlarmPush) self->HandlePush(*task);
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
      // The request Stop cut short is over; the unsubscription must go out.
      m_abandon = false;
      Unsubscribe();
      EndSession();
      m_session = Session::kIdle;
      {
        MutexLock lock(m_stopLock);
        ++m_stopsFinished;
      }
      m_stopDone.NotifyAll();
      return;
    case kTaskRestart:
      if (!m_enabled) return;
      Unsubscribe();
      EndSession();
      ScheduleReconnect(/*loginRefused=*/false);
      return;
    case kTaskRegister:
      if (m_enabled) RetryRegistration();
      return;
    case kTaskRenewalAnswer:
      SettleRenewal();
      return;
    default:
      return;  // kTaskNothing
  }
}

void CUniviewClient::Connect() {
  Health().RecorderConnecting();
  if (!OpenWeb()) {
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
  RetryRegistrationIfDue(now);
  if (m_session.load() == Session::kBackingOff) {
    Session waiting = Session::kBackingOff;
    if (now >= m_reconnectAt && m_session.compare_exchange_strong(waiting, Session::kConnecting)) Connect();
    return;
  }
  if (!Live()) return;
  // The storage first, where both fall due together: the renewal's answer is then waited for
  // by nobody.
  if (m_storagePollAt && now >= *m_storagePollAt)
    (void)ReadStorage();  // a failure is the connection's, reported and retried there
  if (Live() && m_renewAt && now >= *m_renewAt) StartRenewal();
}

void CUniviewClient::ScheduleUpkeep() {
  Clock::time_point next = Clock::time_point::max();
  auto consider = [&next](const std::optional<Clock::time_point>& at) {
    if (at && *at < next) next = *at;
  };
  if (m_enabled) {
    consider(m_registerAt);
    Session session = m_session.load();
    if (session == Session::kBackingOff) consider(m_reconnectAt);
    if (session == Session::kConnected) {
      consider(m_renewAt);
      consider(m_storagePollAt);
    }
  }
  m_sendWorker.SetNextIdle(next);
}

void CUniviewClient::HandlePush(const Task& task) {
  if (!m_enabled || task.rawUrl != lapi::kAlarmPath) {
    health::ProcessMetrics::Get().PushDropped(health::PushDrop::kRefused);
    return;
  }
  UniviewAlarmInfo info;
  UniviewAlarmReport report;
  if (!lapi::ParseAlarm(task.body, m_channelCount.load(), info, report)) return;
  m_replyReceivedAtNs = task.receivedAtNs;
  Report(kReportAlarms, task.body, &report);
}
