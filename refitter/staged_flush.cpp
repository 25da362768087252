/*
 * Passes written files through a bounded queue to a thread that flushes them one at a time and
 * keeps the first fault. One condition variable serves three waits: room in the queue, work for
 * the thread, and everything flushed. So each change notifies all, as a single wakeup might reach
 * a waiter whose condition is still false.
 */
#include "refitter/staged_flush.h"

#include <unistd.h>

namespace refitter {

CStagedFlush::CStagedFlush() : m_thread([this](std::stop_token stop) { Flush(stop); }) {}

CStagedFlush::~CStagedFlush() {
  m_thread.request_stop();
  m_changed.notify_all();
}

void CStagedFlush::Add(platform::UniqueFd fd, std::filesystem::path file) {
  std::unique_lock lock(m_lock);
  m_changed.wait(lock, [&] { return m_waiting.size() < kMaxWaiting; });
  m_waiting.push_back({std::move(fd), std::move(file)});
  m_changed.notify_all();
}

std::optional<FileFault> CStagedFlush::Wait() {
  std::unique_lock lock(m_lock);
  m_changed.wait(lock, [&] { return m_waiting.empty() && !m_flushing; });
  return m_fault;
}

void CStagedFlush::Flush(std::stop_token stop) {
  std::unique_lock lock(m_lock);
  while (true) {
    m_changed.wait(lock, stop, [&] { return !m_waiting.empty(); });
    if (stop.stop_requested()) {
      m_waiting.clear();  // the run is over: what was not flushed is only closed
      return;
    }
    Waiting next = std::move(m_waiting.front());
    m_waiting.pop_front();
    // The file has left the queue but is not on disk yet; without this flag Wait would return too
    // early.
    m_flushing = true;
    const bool failedBefore = m_fault.has_value();
    m_changed.notify_all();
    lock.unlock();
    std::optional<FileFault> fault;
    if (!failedBefore && ::fdatasync(next.fd.Get()) != 0) fault = FaultFromErrno("Cannot write", next.file);
    next.fd.Reset();
    lock.lock();
    if (fault && !m_fault) m_fault = std::move(fault);
    m_flushing = false;
    m_changed.notify_all();
  }
}

}  // namespace refitter
