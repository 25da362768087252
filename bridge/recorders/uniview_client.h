#pragma once
// The recorder client for the Uniview LAPI family. It reads the recorder's identity, channels
// and storage over HTTP (digest login), subscribes to the recorder's alarm events so that the
// recorder pushes them to the bridge's listener, keeps the subscription alive, reads the
// storage again every minute, and hands every result to its link (report codes 1, 4, 5, 7, 9).
//
// Sessions: Start queues a connection; a connection reads identity, channels and storage and
// subscribes. A recorder that cannot be reached, answers a request with nothing, or refuses a
// subscription ends the session, and the client tries again after a pause of 5 s doubling up
// to 60 s, for as long as it is enabled: one recorder reboot must not end a link's alarms for
// good. A renewal the recorder refuses (it forgot the subscription) subscribes anew at once.
// Disconnect ends the session (unsubscribing first), so that the link's next Start reads
// everything again. Only Stop and destruction disable the client, for good.
//
// Pushes reach the client through the listener by sender address: the owner key is the
// recorder's IPv4 address, resolved from a configured host name on the send worker before
// each subscription; when it changes, the client moves its registration to the new key.
// Reports keep the configured address text.
//
// Threads: Start, Stop, Restart, Refresh, Disconnect, QueryStorage, IsRunning, SetCallback,
// SetSubscriptionType, SetListenerPort and RegisterAlarmUrl may be called from any thread; they
// set atomics and queue tasks. Stop waits (at most the request time-out) for the send worker
// to send the unsubscription, so it must not be called on either worker or while holding a
// lock that the callback's OnReport takes. "Uniview_Send" makes every request to the recorder,
// one after another, and runs the upkeep; "Uniview_Recv" reads pushed alarms; OnHttpEvent runs
// on a listener thread under the listener's lock and only queues. The callback is called from
// both workers, synchronously; records passed with it are valid during the call only.
// Ownership: the client owns its tasks, its workers and its web client; it does not own the
// callback. The link removes it from the listener before deleting it; the destructor does so
// again, harmlessly, in case a registration moved meanwhile.
// Locks: m_ownerLock guards the listener registration (key, URL, registered flag) and is held
// while calling AddOwner and RemoveOwner (it is taken before the listener's lock, never
// after). m_stopLock guards the count of finished stops. Everything else marked "send worker"
// below belongs to that thread alone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/listener/event_owner.h"
#include "bridge/recorders/lapi_documents.h"
#include "bridge/recorders/lapi_records.h"
#include "bridge/recorders/log_client.h"
#include "bridge/recorders/uniview_timings.h"
#include "bridge/recorders/web_client.h"
#include "bridge/recorders/worker_thread.h"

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
  };

  // Pushes waiting for the receive worker at most; more are dropped with a trace line.
  static constexpr int kMaxPendingPushes = 256;

  CUniviewClient(std::string deviceAddress, uint16_t devicePort, std::string deviceUser,
                 std::string devicePassword, CLogClientCallback* callback,
                 const platform::GUID& linkGuid, UniviewTimings timings = {},
                 Resolver resolver = nullptr);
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
  // name is not resolved here (the caller may be the window thread): the send worker registers
  // it before subscribing. False when not registered now.
  [[nodiscard]] bool RegisterAlarmUrl();

  // The pause before the next connection after `failures` failures in a row.
  static uint32_t RetryPauseMs(int failures, const UniviewTimings& timings);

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

  // Send worker.
  void Connect();
  void ReadEverything();
  [[nodiscard]] bool ReadDeviceInfo();
  [[nodiscard]] bool ReadChannels();
  [[nodiscard]] bool ReadStorage();
  [[nodiscard]] bool Subscribe();
  [[nodiscard]] bool Renew();
  void Unsubscribe();
  void EndSession();
  void ConnectionFailed(const std::string& why);
  void ScheduleReconnect();
  bool Live() const;
  [[nodiscard]] WebReply Request(Verb verb, std::string_view path, std::string_view body = {});
  void UpdateRegistration();
  int32_t SubscriptionPort();

  // Receive worker.
  void HandlePush(const std::string& rawUrl, const std::string& body);

  [[nodiscard]] bool RegisterOwnerLocked(const std::string& key);
  void Report(int code, const std::string& text, const void* record);
  void Log(int flag);

  const UniviewTimings m_timings;
  CLogClientCallback* const m_callback;
  Resolver m_resolver;

  std::atomic<bool> m_enabled{true};
  std::atomic<Session> m_session{Session::kIdle};
  std::atomic<bool> m_abandon{false};  // ends a request in progress (Stop, destruction)
  std::atomic<int32_t> m_subscriptionType{0};
  std::atomic<int32_t> m_listenerPort{-1};
  std::atomic<int32_t> m_subscriptionId{0};  // written by the send worker only
  std::atomic<int32_t> m_channelCount{0};    // the last channel list's, for pushes without a source
  std::atomic<int> m_pendingPushes{0};
  std::atomic<bool> m_droppingPushes{false};  // the drop of a flood has been traced

  std::mutex m_ownerLock;
  std::string m_alarmUrl;            // guarded by m_ownerLock
  bool m_registered = false;         // guarded by m_ownerLock
  const void* m_registeredWith = nullptr;  // the server registered with; guarded by m_ownerLock

  std::mutex m_stopLock;
  std::condition_variable m_stopDone;
  uint64_t m_stopsAsked = 0;     // guarded by m_stopLock
  uint64_t m_stopsFinished = 0;  // guarded by m_stopLock

  // Send worker.
  CWebClientV2 m_web;
  std::string m_subscriptionReference;
  std::optional<Clock::time_point> m_subscribedAt;
  std::optional<Clock::time_point> m_lastStoragePoll;
  bool m_resubscribePending = false;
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
