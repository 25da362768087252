#include "bridge/recorders/transfer_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

namespace recorders {
namespace {

using platform::sync::MutexLock;

constexpr int kMaxEvents = 64;
// libcurl asks for its time-out at once while it has work left; a few rounds finish that.
constexpr int kTimerRounds = 4;
// The loop looks at libcurl's time-outs at least this often, so that a started transfer, whose
// caller does not wait to watch them, needs no wake-up of the loop for them.
constexpr int kLongestWaitMs = 1000;

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Shared by the waiting worker and whoever tells it, so telling after m_lock was released stays
// safe when the worker has already returned. A started transfer has nobody waiting: `then` is
// called instead.
struct TransferLoop::Outcome {
  explicit Outcome(Done whenDone = nullptr) : then(std::move(whenDone)) {}

  platform::sync::Mutex lock;
  platform::sync::ConditionVariable told;
  bool done GUARDED_BY(lock) = false;
  CURLcode result GUARDED_BY(lock) = CURLE_OK;
  const Done then;
};

struct TransferLoop::Transfer {
  const std::atomic<bool>* abandon;
  std::shared_ptr<Outcome> outcome;
};

std::shared_ptr<TransferLoop> TransferLoop::Acquire() {
  static platform::sync::Mutex lock;
  static std::weak_ptr<TransferLoop> current;  // guarded by lock
  MutexLock guard(lock);
  if (auto loop = current.lock()) return loop;
  std::shared_ptr<TransferLoop> loop(new TransferLoop());
  if (!loop->Open()) return nullptr;
  current = loop;
  return loop;
}

bool TransferLoop::Open() {
  GlobalInitOnce();
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_epoll < 0 || m_wake < 0) return false;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = m_wake;
  if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0) return false;
  {
    MutexLock lock(m_lock);
    m_multi = curl_multi_init();
    if (m_multi == nullptr) return false;
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &TransferLoop::OnSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &TransferLoop::OnTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
  }
  try {
    m_thread = std::thread([this] { Run(); });
    pthread_setname_np(m_thread.native_handle(), "RecorderHttp");
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

TransferLoop::~TransferLoop() {
  {
    MutexLock lock(m_lock);
    m_stopping = true;
  }
  if (m_thread.joinable()) {
    WakeLoop();
    m_thread.join();
  }
  {
    // Its callbacks expect the lock held, as everywhere else.
    MutexLock lock(m_lock);
    if (m_multi != nullptr) curl_multi_cleanup(m_multi);
  }
  if (m_wake >= 0) ::close(m_wake);
  if (m_epoll >= 0) ::close(m_epoll);
}

CURLcode TransferLoop::Perform(CURL* easy, const std::atomic<bool>* abandon) {
  auto shared = std::make_shared<Outcome>();
  MutexLock lock(m_lock);
  if (const CURLcode refused = Add(easy, abandon, shared); refused != CURLE_OK) return refused;
  // The transfer starts here, on the caller's thread: the loop thread needs no wake-up unless
  // libcurl now wants its time-out before the loop's wait ends. Even then, the answer mostly
  // comes first and wakes the loop, which then takes the new time-out: so this thread, which
  // waits anyway, watches the time and wakes the loop only when the time-out is due.
  RunTimerIfDue();
  FinishDone();
  const bool loopLate = LoopLate();
  const bool waiting = m_running.contains(easy);
  if (loopLate && !waiting) WakeLoop();
  const int64_t watchUntilMs = loopLate && waiting ? m_timerDueMs : -1;
  Finished finished = TakeFinished();
  lock.unlock();
  Tell(std::move(finished));
  Outcome& outcome = *shared;
  MutexLock told(outcome.lock);
  if (watchUntilMs >= 0) {
    // steady_clock is CLOCK_MONOTONIC, the clock of the time-outs.
    const std::chrono::steady_clock::time_point due{std::chrono::milliseconds(watchUntilMs)};
    bool late = false;
    while (!outcome.done && !late) late = !outcome.told.WaitUntil(outcome.lock, due);
    if (!outcome.done) WakeLoop();
  }
  while (!outcome.done) outcome.told.Wait(outcome.lock);
  return outcome.result;
}

void TransferLoop::Start(CURL* easy, const std::atomic<bool>* abandon, Done done) {
  auto shared = std::make_shared<Outcome>(std::move(done));
  Finished finished;
  {
    MutexLock lock(m_lock);
    if (const CURLcode refused = Add(easy, abandon, shared); refused != CURLE_OK) {
      finished.emplace_back(shared, refused);
    } else {
      // Nobody waits to watch the time-out; the loop takes it within a second, which a
      // request that is not waited for can afford.
      RunTimerIfDue();
      FinishDone();
      finished = TakeFinished();
    }
  }
  Tell(std::move(finished));
}

CURLcode TransferLoop::Add(CURL* easy, const std::atomic<bool>* abandon, const std::shared_ptr<Outcome>& outcome) {
  if (m_stopping) return CURLE_FAILED_INIT;
  if (abandon != nullptr && abandon->load()) return CURLE_ABORTED_BY_CALLBACK;
  SizeConnectionCache();
  m_running.emplace(easy, Transfer{abandon, outcome});
  if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
    m_running.erase(easy);
    return CURLE_FAILED_INIT;
  }
  return CURLE_OK;
}

bool TransferLoop::LoopLate() const {
  return m_loopWaiting && m_timerDueMs >= 0 && m_timerDueMs < m_loopDeadlineMs;
}

void TransferLoop::Abandon() {
  Finished finished;
  {
    MutexLock lock(m_lock);
    std::vector<CURL*> flagged;
    for (const auto& [easy, transfer] : m_running) {
      if (transfer.abandon != nullptr && transfer.abandon->load()) flagged.push_back(easy);
    }
    for (CURL* easy : flagged) Finish(easy, CURLE_ABORTED_BY_CALLBACK);
    finished = TakeFinished();
  }
  Tell(std::move(finished));
}

void TransferLoop::Tell(Finished finished) {
  for (auto& [shared, result] : finished) {
    if (shared->then) {
      shared->then(result);
      continue;
    }
    Outcome& outcome = *shared;
    {
      MutexLock told(outcome.lock);
      outcome.result = result;
      outcome.done = true;
    }
    outcome.told.NotifyOne();
  }
}

void TransferLoop::WakeLoop() {
  uint64_t one = 1;
  // A full counter already wakes the loop.
  (void)::write(m_wake, &one, sizeof(one));
}

void TransferLoop::Run() {
  epoll_event events[kMaxEvents];
  MutexLock lock(m_lock);
  while (!m_stopping) {
    RunTimerIfDue();
    FinishDone();
    const int64_t now = NowMs();
    int timeoutMs = kLongestWaitMs;
    if (m_timerDueMs >= 0 && m_timerDueMs - now < kLongestWaitMs)
      timeoutMs = m_timerDueMs <= now ? 0 : static_cast<int>(m_timerDueMs - now);
    m_loopDeadlineMs = now + timeoutMs;
    m_loopWaiting = true;
    Finished finished = TakeFinished();
    lock.unlock();
    Tell(std::move(finished));
    int count = epoll_wait(m_epoll, events, kMaxEvents, timeoutMs);
    lock.lock();
    m_loopWaiting = false;
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == m_wake) {
        uint64_t drained = 0;
        (void)::read(m_wake, &drained, sizeof(drained));
        continue;
      }
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(m_multi, fd, flags, &running);
    }
  }
  // The last user is gone, so nobody waits; end whatever is left all the same.
  std::vector<CURL*> left;
  for (const auto& [easy, transfer] : m_running) left.push_back(easy);
  for (CURL* easy : left) Finish(easy, CURLE_ABORTED_BY_CALLBACK);
  Finished finished = TakeFinished();
  lock.unlock();
  Tell(std::move(finished));
}

void TransferLoop::RunTimerIfDue() {
  for (int round = 0; round < kTimerRounds && m_timerDueMs >= 0 && NowMs() >= m_timerDueMs; ++round) {
    m_timerDueMs = -1;
    int running = 0;
    curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

void TransferLoop::SizeConnectionCache() {
  const long wanted = 2 * m_sessions.load() + 8;
  if (wanted == m_cacheSize) return;
  m_cacheSize = wanted;
  curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, wanted);
}

void TransferLoop::FinishDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
    if (message->msg == CURLMSG_DONE) Finish(message->easy_handle, message->data.result);
  }
}

void TransferLoop::Finish(CURL* easy, CURLcode result) {
  auto found = m_running.find(easy);
  if (found == m_running.end()) return;
  std::shared_ptr<Outcome> outcome = std::move(found->second.outcome);
  m_running.erase(found);
  curl_multi_remove_handle(m_multi, easy);
  // Told once m_lock is released.
  m_finished.emplace_back(std::move(outcome), result);
}

void TransferLoop::Watch(curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, socket, nullptr);
    return;
  }
  epoll_event event{};
  event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  event.data.fd = socket;
  if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT)
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event);
}

int TransferLoop::OnSocket(CURL*, curl_socket_t socket, int what, void* loop, void*) {
  static_cast<TransferLoop*>(loop)->Watch(socket, what);
  return 0;
}

int TransferLoop::OnTimer(CURLM*, long timeoutMs, void* loop) {
  auto* self = static_cast<TransferLoop*>(loop);
  // libcurl calls it from inside the multi handle's calls, which are made under m_lock only.
  self->m_lock.AssertHeld();
  self->m_timerDueMs = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  return 0;
}

}  // namespace recorders
