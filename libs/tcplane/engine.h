#pragma once
// What one client handle stands for: the I/O threads, the callback threads and the table of
// open connections.
//
// I/O threads run socket handlers only and never block; callback threads run OnReceive and
// OnDisconnect, which may block. Created by StartIocpClient, destroyed by StopIocpClient (which
// joins every thread). m_lock guards m_connections, m_listeners, m_stopped
// and m_live.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/tcplane/tcplane.h"

namespace tcplane {

class Connection;
class Listener;

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  boost::asio::io_context& Io() { return m_io; }
  boost::asio::thread_pool& Callbacks() { return m_callbacks; }

  // failure (optional): 0, or why the connection failed (see WsGetLastError).
  [[nodiscard]] int Connect(CLinkCallBack* callback, const std::string& host, uint16_t port, int* failure = nullptr);
  // Handles are never reused, so a late callback can always tell its connection apart.
  int NextHandle() { return m_nextHandle.fetch_add(1); }
  // Registers a connected socket under the handle and starts reading; false after Stop.
  [[nodiscard]] bool Adopt(int handle, boost::asio::ip::tcp::socket socket, CLinkCallBack* callback);

  // The engine owns its listeners, so none outlives the I/O context it runs on; Stop closes
  // them so that the I/O threads can end.
  [[nodiscard]] bool AddListener(std::shared_ptr<Listener> listener);
  void RemoveListener(const Listener* listener);

  uint32_t CloseWaitMs() const { return m_closeWaitMs.load(std::memory_order_relaxed); }
  void SetCloseWaitMs(uint32_t milliseconds) { m_closeWaitMs.store(milliseconds, std::memory_order_relaxed); }

  // A connection's last callback has returned.
  void ConnectionEnded();

  std::shared_ptr<Connection> Find(int handle);
  std::shared_ptr<Connection> Forget(int handle);

  // Closes every connection (within the close wait) and joins the threads; later calls do nothing.
  void Stop();

 private:
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  boost::asio::thread_pool m_callbacks;
  std::vector<std::thread> m_ioThreads;
  std::atomic<int> m_nextHandle{1};
  std::atomic<uint32_t> m_closeWaitMs{kTcplaneCloseWaitMs};
  std::mutex m_lock;
  std::unordered_map<int, std::shared_ptr<Connection>> m_connections;
  std::vector<std::shared_ptr<Listener>> m_listeners;
  bool m_stopped = false;
  // Connections started and not yet ended; Stop keeps the I/O threads until there are none,
  // because a callback thread still hands work back to them until then.
  int m_live = 0;
  std::condition_variable m_allEnded;
};

Engine* EngineOf(WsClientHandle client);

}  // namespace tcplane
