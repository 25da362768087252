#pragma once
// The recorder client for the Raysharp web API family: JSON over HTTP, paths under "/API/",
// digest login, a heartbeat every 5 s, a disk query every 30 s and a continuous long-polled
// event check (periods and waits in RaysharpTimings). Every HTTP action runs on one worker thread, as a queue of actions; each action
// queues the next, so a started client keeps polling until it is stopped.
//
// Threads: Start, Stop, Restart, Refresh, Disconnect, QueryStorage, PollEvents, IsRunning and
// SetCallback may be called from any thread; they set flags and queue actions. Actions, the
// idle upkeep and every report run on the command worker, one after another. The destructor
// must not run on the worker (it joins it) and must not hold a lock that the callback's
// OnReport takes.
// Ownership: the client owns its action items, its worker and its HTTP session (one easy handle,
// so heartbeats and queries reuse the recorder's connection); it does not own the callback.
// Locks: none of its own; the flags are atomics, the worker's queue has its lock. The session
// texts (csrf, cookie), reader id, tick stamps and retry state belong to the command worker:
// they are guarded by its role (m_workerRole), which the worker's entry point claims and the
// functions it runs require.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/recorders/http_post.h"
#include "bridge/recorders/log_client.h"
#include "bridge/recorders/raysharp_timings.h"
#include "bridge/recorders/recorder_endpoint.h"
#include "bridge/recorders/worker_thread.h"
#include "platform/thread_role.h"

namespace recorders {
class RecorderTls;
}

class CRaysharpClient : public CLogClient {
 public:
  // Millisecond ticks; tests drive the client's long periods with their own source.
  using TickSource = std::function<uint32_t()>;

  enum : int {
    kActionLogin = 1,
    kActionReadInfo = 3,
    kActionLogout = 4,
    kActionPollEvents = 5,
    kActionQueryStorage = 6,
  };

  // ticks: the clock of the heartbeat, disk query and login retry periods.
  CRaysharpClient(std::string deviceAddress, const platform::GUID& linkGuid, uint16_t devicePort,
                  std::string deviceUser, std::string devicePassword,
                  RaysharpTimings timings = {}, TickSource ticks = nullptr);
  ~CRaysharpClient() override;

  bool Start() override;
  void Stop() override;
  bool Restart() override;
  bool Refresh() override;
  void Disconnect() override;
  bool QueryStorage() override;
  bool PollEvents() override;
  bool HasLoginRange() override;
  bool IsRunning() override;
  void SetCallback(CLogClientCallback* callback) override;

  // The pause before the next login after `failures` failed sessions in a row; longer when the
  // last one failed because the recorder refused the login (user name or password).
  static uint32_t LoginRetryPauseMs(int failures, const RaysharpTimings& timings = {},
                                    bool loginRefused = false);

 private:
  struct Action;

  static void OnWorker(int reason, void* context, void* item);
  void RunAction(int action) REQUIRES(m_workerRole);
  void OnIdle() REQUIRES(m_workerRole);
  [[nodiscard]] bool Queue(int action);

  void ActionLogin() REQUIRES(m_workerRole);
  void ActionReadInfo() REQUIRES(m_workerRole);
  void ActionLogout() REQUIRES(m_workerRole);
  void ActionPollEvents() REQUIRES(m_workerRole);
  void ActionQueryStorage() REQUIRES(m_workerRole);
  // False, with the reason in `problem`, when the recorder did not answer it well.
  [[nodiscard]] bool Heartbeat(std::string& problem) REQUIRES(m_workerRole);
  // A login, the reads after it or a heartbeat failed (why: the reason for the trace line):
  // the session ends and the next login waits for the back-off. A failure the recorder's TLS
  // policy refused was traced there and is not traced again.
  void SessionFailed(const char* what, const std::string& why, bool loginRefused = false) REQUIRES(m_workerRole);

  recorders::HttpPostReply Post(std::string_view path, std::string body,
                                std::vector<std::string> headers, long timeoutMs,
                                bool forbidReuse = false, bool digest = false) REQUIRES(m_workerRole);
  void AddSessionHeaders(std::vector<std::string>& headers) const REQUIRES(m_workerRole);
  void Report(int code, const char* body);
  uint32_t Now() const;

  const RaysharpTimings m_timings;
  TickSource m_ticks;
  std::atomic<CLogClientCallback*> m_callback{nullptr};
  std::atomic<bool> m_loginRangeAnswered{false};
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_loggedIn{false};
  std::atomic<bool> m_infoRead{false};
  std::atomic<bool> m_destroying{false};  // abandons a transfer in progress

  // The command worker's.
  platform::sync::ThreadRole m_workerRole;
  int32_t m_readerId GUARDED_BY(m_workerRole) = -1;
  std::string m_csrfHeader GUARDED_BY(m_workerRole);
  std::string m_cookieHeader GUARDED_BY(m_workerRole);
  uint32_t m_lastHeartbeat GUARDED_BY(m_workerRole) = 0;
  uint32_t m_lastStorageQuery GUARDED_BY(m_workerRole) = 0;
  uint32_t m_lastEventCheckStart GUARDED_BY(m_workerRole) = 0;
  // The next check waits for the idle upkeep.
  bool m_eventCheckDeferred GUARDED_BY(m_workerRole) = false;
  // The last alarm list, time stamps left out.
  std::string m_lastAlarmSnapshot GUARDED_BY(m_workerRole);
  int m_failedSessions GUARDED_BY(m_workerRole) = 0;  // in a row; reset by a full healthy cycle
  bool m_loginRetryPending GUARDED_BY(m_workerRole) = false;
  uint32_t m_loginRetryAt GUARDED_BY(m_workerRole) = 0;
  const std::optional<recorders::RecorderEndpoint> m_endpoint;  // nothing: not a usable address
  // HTTPS only; made by the first request.
  std::unique_ptr<recorders::RecorderTls> m_tls GUARDED_BY(m_workerRole);
  bool m_trustRefused GUARDED_BY(m_workerRole) = false;  // the last request's handshake was refused

  // The command worker's requests; the destructor abandons the one in progress from its thread.
  recorders::HttpSession m_http;
  CWorkerThread m_commandWorker;
};
