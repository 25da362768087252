#pragma once
// One libcurl multi handle for the recorder requests of the whole process, with a thread of its
// own that waits for the transfers' sockets over epoll. A client keeps its own easy handle and
// its own worker thread: the worker adds the handle and starts the transfer itself, then waits
// while the loop thread carries it on, so the client's requests still run one after another on
// its worker. What the process gains: no poll loop per transfer (with its pair of wake-up
// descriptors and a wake-up every second while a long poll is held), and one connection cache,
// so that requests which allow it reuse the recorder's open connection.
//
// Threads: Perform and Start are called by the clients' worker threads, each with its own easy
// handle and one transfer at a time; Abandon from any thread. Start is for a request whose
// answer needs no worker (a yes or a no): the worker does not wait, and its Done is called where
// the transfer ends, mostly on the loop thread, which wakes for the answer anyway. The loop's
// wait ends at least once a second, so a started transfer's time-outs need no wake-up of their
// own (they come at most a second late). A worker whose transfer brought libcurl's
// time-out forward watches that time itself while it waits, and wakes the loop thread only if
// the time-out falls due before an answer: a request answered at once costs the loop thread
// one wake-up, for the answer. Whoever holds m_lock may call into the multi
// handle (libcurl's callbacks of a transfer run there too); the loop thread holds it except while
// it waits in epoll_wait. A waiting worker is told its result after m_lock was let go, so it
// wakes once and does not sleep again on the lock.
// Ownership: shared by its users (Acquire); the last one's release ends and joins the thread.
// The easy handles stay their clients'.
// Locks: m_lock guards the multi handle and the loop's bookkeeping (the members name it); libcurl's
// timer callback runs inside calls made under it. Each transfer's Outcome has a lock of its own,
// taken after m_lock is released. The epoll and wake-up descriptors are set before the thread
// starts and closed after it ended.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/annotated_mutex.h"

namespace recorders {

class TransferLoop {
 public:
  // The process's loop, started when nobody holds one. Null when it cannot start.
  static std::shared_ptr<TransferLoop> Acquire();
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Runs the transfer `easy` is set up for and returns its result once it has ended. The easy
  // handle must not be touched until then. A transfer whose abandon flag is set when Abandon
  // is called ends at once with CURLE_ABORTED_BY_CALLBACK; so does one submitted with the
  // flag already set.
  CURLcode Perform(CURL* easy, const std::atomic<bool>* abandon) EXCLUDES(m_lock);

  // Called with a started transfer's result once it has ended, by the thread that saw it end
  // (mostly the loop thread; a worker whose own call ended it; the caller of Start when it
  // could not start), with no lock of the loop held. It must be short and must not call Start
  // or Perform for the same handle before returning.
  using Done = std::function<void(CURLcode)>;
  // Starts the transfer `easy` is set up for and returns at once; `done` gets its result. The
  // easy handle must not be touched until then. Abandoned as Perform's are.
  void Start(CURL* easy, const std::atomic<bool>* abandon, Done done) EXCLUDES(m_lock);

  // Ends the transfers whose abandon flag is set.
  void Abandon() EXCLUDES(m_lock);

  // The sessions that use the loop, each with its easy handle: the connection cache keeps up to
  // two open connections per session, so idle connections are reused rather than closed while
  // the other sessions' long polls fill the cache.
  void SessionOpened() { m_sessions.fetch_add(1); }
  void SessionClosed() { m_sessions.fetch_sub(1); }

 private:
  struct Transfer;
  struct Outcome;
  using Finished = std::vector<std::pair<std::shared_ptr<Outcome>, CURLcode>>;

  TransferLoop() = default;
  [[nodiscard]] bool Open();
  void Run() EXCLUDES(m_lock);
  // Adds the transfer to the multi handle; CURLE_OK or why it was not added.
  CURLcode Add(CURL* easy, const std::atomic<bool>* abandon, const std::shared_ptr<Outcome>& outcome)
      REQUIRES(m_lock);
  // The loop thread waits past libcurl's time-out.
  bool LoopLate() const REQUIRES(m_lock);
  void WakeLoop();
  void RunTimerIfDue() REQUIRES(m_lock);
  void FinishDone() REQUIRES(m_lock);
  void Finish(CURL* easy, CURLcode result) REQUIRES(m_lock);
  // The results of the transfers that ended, to be told with m_lock released.
  Finished TakeFinished() REQUIRES(m_lock) { return std::exchange(m_finished, {}); }
  static void Tell(Finished finished);
  void Watch(curl_socket_t socket, int what);
  void SizeConnectionCache() REQUIRES(m_lock);

  static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* loop, void* socketData);
  static int OnTimer(CURLM* multi, long timeoutMs, void* loop);

  int m_epoll = -1;
  int m_wake = -1;  // eventfd
  std::thread m_thread;
  std::atomic<long> m_sessions{0};

  platform::sync::Mutex m_lock;
  CURLM* m_multi GUARDED_BY(m_lock) = nullptr;
  std::unordered_map<CURL*, Transfer> m_running GUARDED_BY(m_lock);
  Finished m_finished GUARDED_BY(m_lock);  // ended, their workers not told yet
  // Monotonic ms when libcurl wants its time-out run; -1: none.
  int64_t m_timerDueMs GUARDED_BY(m_lock) = -1;
  // When the loop thread's wait ends.
  int64_t m_loopDeadlineMs GUARDED_BY(m_lock) = -1;
  bool m_loopWaiting GUARDED_BY(m_lock) = false;  // the loop thread is in epoll_wait
  bool m_stopping GUARDED_BY(m_lock) = false;
  long m_cacheSize GUARDED_BY(m_lock) = 0;  // the connection cache's size as last set
};

}  // namespace recorders
