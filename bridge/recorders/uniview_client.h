#pragma once
// The recorder client for the Uniview LAPI family. It reads the recorder's identity, channels
// and storage over HTTP (digest login), subscribes to the recorder's alarm events so that the
// recorder pushes them to the bridge's listener, keeps the subscription alive, reads the
// storage again every minute, and hands every result to its link (report codes 1, 4, 5, 7, 9).
//
// Sessions: Start queues a connection; every session starts a fresh digest exchange, reports
// code 1, reads identity, channels and storage (the recorder's true state: a session's channel
// list is what the link builds on) and subscribes. A recorder that cannot be reached, answers
// a request with nothing, refuses its channel list (still booting) or refuses a subscription
// ends the session, and the client tries again after a pause of 5 s doubling up to 15 s (up to
// 60 s while the recorder refuses the login itself), for as long as it is enabled. The
// subscription is renewed at the latest every 15 s: a renewal the recorder refuses (it forgot
// the subscription in a reboot) starts a new session at once, so a rebooted recorder has its
// alarms flowing again within seconds of answering. Disconnect ends the session (unsubscribing
// first), so that the link's next Start reads everything again; the link does not call it when
// only the station connection drops. Only Stop and destruction disable the client, for good.
//
// Pushes reach the client through the listener by sender address: the owner key is the
// recorder's IPv4 address, resolved from a configured host name on the send worker before
// each subscription; when it changes, the client moves its registration to the new key. A
// registration the listener refused (its port held by another program) is tried again every
// few seconds, whatever the session does; once it is taken, a live session reads everything
// again and subscribes anew, since the pushes the recorder sent meanwhile are lost. Reports
// keep the configured address text.
//
// The upkeep (reconnection, renewal, storage poll, registration) runs on the send worker only
// when one of them falls due; the receive worker wakes only for pushes. Renewals and storage
// reads keep a phase of their own within their periods (from the link's GUID), so that many
// links spread them over the period. Requests run on the process's shared transfer loop. A
// renewal's answer is a yes or a no: the send worker starts it and does not wait; a yes is
// noted where the transfer ends (the loop's thread), and anything else hands the renewal back
// to the send worker, which renews the usual way (a fresh digest exchange, a new session).
//
// Threads: Start, Stop, Restart, Refresh, Disconnect, QueryStorage, IsRunning, SetCallback,
// SetSubscriptionType, SetListenerPort and RegisterAlarmUrl may be called from any thread; they
// set atomics and queue tasks. Stop waits (at most the request time-out) for the send worker
// to send the unsubscription, so it must not be called on either worker or while holding a
// lock that the callback's OnReport takes. "Uniview_Send" makes every request to the recorder,
// one after another, and runs the upkeep; "Uniview_Recv" reads pushed alarms in the order they
// arrived; OnHttpEvent runs on a listener thread under the listener's lock and only queues. The
// callback is called from both workers, synchronously; records passed with it are valid during
// the call only; alarm reports (code 9) come from the receive worker alone, which also sets the
// base's reply time for them. A started renewal's answer is taken on the transfer loop's
// thread (OnRenewalAnswer), which only notes it, or queues it for the send worker.
// Ownership: the client owns its tasks, its workers and its web client; it does not own the
// callback. The link removes it from the listener before deleting it; the destructor does so
// again, harmlessly, in case a registration moved meanwhile.
// Memory: pushes waiting for the receive worker are bounded per client in number and bytes,
// and in bytes over all clients of the process; more are dropped with a trace line.
// Locks: m_ownerLock guards the listener registration (key, URL, registered flag) and is held
// while calling AddOwner and RemoveOwner (it is taken before the listener's lock, never
// after). m_stopLock guards the count of finished stops. m_renewalLock guards the started
// renewal's state; while one runs, the web client is the transfer's, and the send worker waits
// for its end before any other use (Web()). Everything else marked "send worker" below belongs
// to that thread alone. None of them is taken while another is held.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/listener/body_budget.h"
#include "bridge/listener/event_owner.h"
#include "bridge/recorders/lapi_documents.h"
#include "bridge/recorders/lapi_records.h"
#include "bridge/recorders/log_client.h"
#include "bridge/recorders/uniview_timings.h"
#include "bridge/recorders/web_client.h"
#include "bridge/recorders/worker_thread.h"
#include "platform/annotated_mutex.h"

// What pushes waiting for a client's receive worker (a link whose station stalls holds it up)
// may hold: per client, and over all clients of the process.
struct UniviewPushLimits {
  static constexpr int kPushes = 256;
  static constexpr std::size_t kBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kTotalBytes = 64 * 1024 * 1024;
  int pushes = kPushes;
  std::size_t bytes = kBytes;
  listener::BodyBudget* total = nullptr;  // shared by the clients; null: the process's
};

class CUniviewClient : public CLogClient, public CEventOwner {
 public:
  // Dotted IPv4 text of a host, empty when there is none; tests give their own.
  using Resolver = std::function<std::string(const std::string& host)>;

  enum : int {
    kTaskConnect = 1,
    kTaskRefresh = 3,
    kTaskUnsubscribe = 4,
    kTaskNothing = 5,
    kTaskAlarmPush = 6,
    kTaskStop = 7,
    kTaskRestart = 8,
    kTaskRegister = 9,
    kTaskRenewalAnswer = 10,  // a started renewal was not answered with a yes
  };

  // No subscription (0 is an id like any other).
  static constexpr int32_t kNoSubscription = -1;

  using PushLimits = UniviewPushLimits;
  static constexpr int kMaxPendingPushes = UniviewPushLimits::kPushes;
  static constexpr std::size_t kMaxPendingPushBytes = UniviewPushLimits::kBytes;
  static constexpr std::size_t kMaxPendingPushBytesTotal = UniviewPushLimits::kTotalBytes;

  CUniviewClient(std::string deviceAddress, uint16_t devicePort, std::string deviceUser,
                 std::string devicePassword, CLogClientCallback* callback,
                 const platform::GUID& linkGuid, UniviewTimings timings = {},
                 Resolver resolver = nullptr, PushLimits pushLimits = {});
  ~CUniviewClient() override;

  bool Start() override;
  void Stop() override;
  bool Restart() override;
  bool Refresh() override;
  void Disconnect() override;
  bool QueryStorage() override;
  bool IsRunning() override;
  void SetCallback(CLogClientCallback* callback) override;

  int OnHttpEvent(std::string rawUrl, std::string body) override;

  // The link's notification mode, sent as "Type"; a change while subscribed ends the session
  // and reads everything again.
  void SetSubscriptionType(int32_t type);
  // The listener's port; 0 lets the listener pick a free one (tests), which the subscription
  // then names.
  void SetListenerPort(int32_t port) { m_listenerPort = port; }
  // Registers the client with the listener for pushes from its recorder. A configured host
  // name is not resolved here (the caller may be the window thread): the send worker resolves
  // and registers it. False when not registered now; the send worker then tries again.
  [[nodiscard]] bool RegisterAlarmUrl();

  // The pause before the next session after `failures` failures in a row; longer when the last
  // one failed because the recorder refused the login.
  static uint32_t RetryPauseMs(int failures, const UniviewTimings& timings, bool loginRefused = false);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Session : int { kIdle, kConnecting, kConnected, kEnding, kBackingOff };
  enum class Verb { kGet, kPost, kPut, kDelete };
  struct Task;

  static void OnSendWorker(int reason, void* context, void* item);
  static void OnRecvWorker(int reason, void* context, void* item);
  [[nodiscard]] bool Queue(int kind);
  void RunTask(int kind);
  void OnSendIdle();
  // Names the send worker's next idle notice: the first of the upkeep's deadlines.
  void ScheduleUpkeep();
  void ReleasePush(const Task& task);

  // Send worker.
  void Connect();
  void ReadEverything();
  [[nodiscard]] bool ReadDeviceInfo();
  [[nodiscard]] bool ReadChannels();
  [[nodiscard]] bool ReadStorage();
  [[nodiscard]] bool Subscribe();
  // Starts the renewal; its answer comes to OnRenewalAnswer.
  void StartRenewal();
  // Waits for a started renewal's end and takes up an answer that was not a yes.
  void SettleRenewal();
  // What a renewal's answer that was not a yes at first means for the session.
  void ConcludeRenewal(const WebReply& reply);
  void ScheduleRenewal();
  void Unsubscribe();
  void EndSession();
  // loginRefused: the recorder refused the user name or password of a fresh digest exchange.
  void ConnectionFailed(const std::string& why, bool loginRefused = false);
  void ScheduleReconnect(bool loginRefused);
  bool Live() const;
  [[nodiscard]] bool OpenWeb();
  // abandonable: Stop may cut it short; a subscription is let finish, so that it can be ended.
  [[nodiscard]] WebReply Request(Verb verb, std::string_view path, std::string_view body = {},
                                 bool abandonable = true);
  [[nodiscard]] WebReply Send(Verb verb, std::string_view path, std::string_view body, bool abandonable);
  // Retries once with a fresh digest exchange where the answer asks for it, and notes a refusal
  // for trust.
  [[nodiscard]] WebReply Settle(WebReply reply, Verb verb, std::string_view path, std::string_view body,
                                bool abandonable);
  // The web client, once no started renewal holds it.
  CWebClientV2& Web() EXCLUDES(m_renewalLock);
  // Resolves the recorder's address and registers under it; a refusal is tried again later.
  // False when not registered now.
  bool UpdateRegistration();
  void RetryRegistrationIfDue(Clock::time_point now);
  // After a refusal; a live subscription is made anew once registered.
  void RetryRegistration();
  int32_t SubscriptionPort();

  // Receive worker.
  void HandlePush(const Task& task);

  // The transfer loop's thread (or the send worker's, for a renewal that could not start).
  void OnRenewalAnswer(WebReply reply, int32_t id, const std::string& reference, Clock::time_point sent)
      EXCLUDES(m_renewalLock);

  [[nodiscard]] bool RegisterOwnerLocked(const std::string& key) REQUIRES(m_ownerLock);
  void Report(int code, const std::string& text, const void* record);
  void Log(int flag);

  const UniviewTimings m_timings;
  const uint64_t m_phaseSeed;  // where in their periods this client's renewals and storage reads fall
  const PushLimits m_pushLimits;
  CLogClientCallback* const m_callback;
  Resolver m_resolver;

  std::atomic<bool> m_enabled{true};
  std::atomic<Session> m_session{Session::kIdle};
  std::atomic<bool> m_abandon{false};  // ends a request in progress (Stop, destruction)
  std::atomic<int32_t> m_subscriptionType{0};
  std::atomic<int32_t> m_listenerPort{-1};
  std::atomic<int32_t> m_subscriptionId{kNoSubscription};  // written by the send worker only
  std::atomic<int32_t> m_channelCount{0};    // the last channel list's, for pushes without a source
  std::atomic<int> m_pendingPushes{0};
  std::atomic<std::size_t> m_pendingPushBytes{0};
  std::atomic<bool> m_droppingPushes{false};  // the drop of a flood has been traced

  platform::sync::Mutex m_ownerLock;
  std::string m_alarmUrl GUARDED_BY(m_ownerLock);
  bool m_registered GUARDED_BY(m_ownerLock) = false;
  const void* m_registeredWith GUARDED_BY(m_ownerLock) = nullptr;  // the server registered with

  platform::sync::Mutex m_stopLock;
  platform::sync::ConditionVariable m_stopDone;
  uint64_t m_stopsAsked GUARDED_BY(m_stopLock) = 0;
  uint64_t m_stopsFinished GUARDED_BY(m_stopLock) = 0;

  // A renewal that was started and has not ended; and the answer of one that ended without a
  // yes, for the send worker (with the subscription it renewed).
  struct FailedRenewal {
    int32_t id;
    WebReply reply;
  };
  platform::sync::Mutex m_renewalLock;
  platform::sync::ConditionVariable m_renewalEnded;
  bool m_renewalRunning GUARDED_BY(m_renewalLock) = false;
  std::optional<FailedRenewal> m_failedRenewal GUARDED_BY(m_renewalLock);

  // Send worker.
  CWebClientV2 m_web;
  bool m_authenticationFresh = true;  // no request of this digest exchange got through yet
  std::string m_subscriptionReference;
  std::optional<Clock::time_point> m_renewAt;        // the subscription's next renewal
  std::optional<Clock::time_point> m_storagePollAt;  // the next storage read
  std::optional<Clock::time_point> m_registerAt;     // the next try to register with the listener
  bool m_oldStorage = false;  // the recorder serves only the older storage document
  bool m_trustRefused = false;  // the last request was refused for trust (traced by m_web)
  std::string m_trustRefusal;   // and why
  int m_failures = 0;
  Clock::time_point m_reconnectAt{};
  std::string m_resolvedAddress;  // the recorder's IPv4 text, last resolved
  UniviewDeviceInfo m_deviceInfo;
  UniviewChannelList m_channels;
  UniviewStorageInfo m_storage;

  CWorkerThread m_recvWorker;
  CWorkerThread m_sendWorker;
};
