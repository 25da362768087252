#pragma once
// What one client handle stands for: the I/O threads, the callback threads and the table of
// open connections.
//
// I/O threads run socket handlers only and never block; callback threads run OnReceive and
// OnDisconnect, which may block. Created by StartIocpClient, destroyed by StopIocpClient (which
// joins every thread). m_lock guards m_connections, m_listeners and m_stopped.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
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

  int Connect(CLinkCallBack* callback, const std::string& host, uint16_t port);
  // Handles are never reused, so a late callback can always tell its connection apart.
  int NextHandle() { return m_nextHandle.fetch_add(1); }
  // Registers a connected socket under the handle and starts reading; false after Stop.
  bool Adopt(int handle, boost::asio::ip::tcp::socket socket, CLinkCallBack* callback);

  // Listeners are closed by Stop so that the I/O threads can end.
  bool AddListener(std::weak_ptr<Listener> listener);

  std::shared_ptr<Connection> Find(int handle);
  std::shared_ptr<Connection> Forget(int handle);

  // Closes every connection and joins the threads; later calls do nothing.
  void Stop();

 private:
  boost::asio::io_context m_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  boost::asio::thread_pool m_callbacks;
  std::vector<std::thread> m_ioThreads;
  std::atomic<int> m_nextHandle{1};
  std::mutex m_lock;
  std::unordered_map<int, std::shared_ptr<Connection>> m_connections;
  std::vector<std::weak_ptr<Listener>> m_listeners;
  bool m_stopped = false;
};

Engine* EngineOf(WsClientHandle client);

}  // namespace tcplane
