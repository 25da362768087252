#pragma once
// The bridge's listener port as a bench chooses, disturbs and watches it: a free one for
// ZELBridge.ini, held by another socket as when another program took it, and waited for until
// something accepts connections on it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace benchsupport {

// A free TCP port on every address (what the bridge's listener binds).
std::optional<uint16_t> FreeListenerPort();

// Holds a port: a socket bound to it on every address and listening, never accepting.
// Owned by one thread; the destructor lets the port go.
class PortHolder {
 public:
  PortHolder() = default;
  ~PortHolder() { Release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  bool Hold(uint16_t port);
  void Release();
  bool Holding() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Tries to connect to 127.0.0.1:port from a thread of its own, so that the caller goes on, until
// something accepts: when (wall clock, ms) that was. The destructor stops and joins the thread.
class AcceptWatch {
 public:
  AcceptWatch(uint16_t port, std::chrono::milliseconds limit);
  ~AcceptWatch();
  AcceptWatch(const AcceptWatch&) = delete;
  AcceptWatch& operator=(const AcceptWatch&) = delete;

  // Waits for the watch to end; nothing when the port did not accept within the limit.
  std::optional<int64_t> AcceptedAtMs();

 private:
  std::mutex m_lock;
  std::condition_variable m_stop;
  bool m_stopping = false;              // m_lock
  std::optional<int64_t> m_acceptedAt;  // written by the thread before it ends
  std::thread m_thread;
};

}  // namespace benchsupport
