/*
 * Owns the I/O and callback threads, the table from handle to connection and the list of
 * listeners. Connect resolves and connects on the I/O threads while its caller waits on a future,
 * then Adopt registers and starts the Connection. Forget or Stop takes a connection out of the
 * table, but m_live counts it until its OnDisconnect has returned. m_lock guards this state and is
 * released before a connection or listener is started or closed.
 */
#include "libs/tcplane/engine.h"

#include <pthread.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>

#include "libs/tcplane/connection.h"
#include "libs/tcplane/listener.h"

namespace tcplane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr unsigned kIoThreads = 2;
constexpr unsigned kCallbackThreads = 4;

// Resolver codes are numbered apart from errno and could be mistaken for it, so they become one
// value of their own. The result is never 0, which Finish would take as connected.
int ResolveError(const boost::system::error_code& error) {
  if (error.category() == asio::error::get_netdb_category() ||
      error.category() == asio::error::get_addrinfo_category())
    return kWsErrorHostNotFound;
  return error.value() != 0 ? error.value() : EIO;
}

int ConnectError(const boost::system::error_code& error) {
  if (!error) return 0;
  // Only system errors carry an errno value.
  return error.category() == boost::system::system_category() ? error.value() : EIO;
}

// One connect in progress: resolve, connect, and a timer that cancels both.
struct ConnectAttempt : std::enable_shared_from_this<ConnectAttempt> {
  // Every handler of the attempt is bound to strand, so done and the I/O objects need no lock.
  explicit ConnectAttempt(asio::io_context& io)
      : strand(asio::make_strand(io)), resolver(io), socket(io), timer(io) {}

  // error: 0 when connected, else an errno value or kWsErrorHostNotFound.
  void Finish(int error) {
    // Timeout, resolve and connect can each get here; the first one wins. A second set_value on
    // the promise would throw.
    if (done) return;
    done = true;
    timer.cancel();
    resolver.cancel();
    if (error != 0) {
      boost::system::error_code ignored;
      // After a timeout this aborts a connect still under way, whose handler then stops at done.
      socket.close(ignored);
    }
    result.set_value(error);
  }

  asio::strand<asio::io_context::executor_type> strand;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool done = false;
  std::promise<int> result;
};

}  // namespace

// The work guard keeps run() from returning while there is nothing to do yet.
Engine::Engine() : m_work(asio::make_work_guard(m_io)), m_callbacks(kCallbackThreads) {
  for (unsigned i = 0; i < kIoThreads; ++i) {
    m_ioThreads.emplace_back([this] { m_io.run(); });
    pthread_setname_np(m_ioThreads.back().native_handle(), "TcplaneIo");
  }
}

Engine::~Engine() { Stop(); }

int Engine::Connect(CLinkCallBack* callback, const std::string& host, uint16_t port, int* failure) {
  // Stands for the early returns below, a stopped engine included; later the connect result
  // replaces it, 0 on success.
  if (failure != nullptr) *failure = EINVAL;
  if (callback == nullptr || host.empty() || port == 0) return 0;
  {
    std::lock_guard lock(m_lock);
    if (m_stopped) return 0;
  }
  auto attempt = std::make_shared<ConnectAttempt>(m_io);
  std::future<int> connected = attempt->result.get_future();
  asio::post(attempt->strand, [attempt, host, port] {
    attempt->timer.expires_after(std::chrono::milliseconds(kTcplaneConnectTimeoutMs));
    attempt->timer.async_wait(asio::bind_executor(attempt->strand, [attempt](const boost::system::error_code& error) {
      if (!error) attempt->Finish(ETIMEDOUT);
    }));
    attempt->resolver.async_resolve(
        host, std::to_string(port),
        asio::bind_executor(attempt->strand, [attempt](const boost::system::error_code& error,
                                                       const tcp::resolver::results_type& results) {
          // The names may have been resolved just before the timeout, too late to cancel. Going on
          // would open the closed socket again.
          if (attempt->done) return;
          if (error) return attempt->Finish(ResolveError(error));
          asio::async_connect(
              attempt->socket, results,
              asio::bind_executor(attempt->strand, [attempt](const boost::system::error_code& connectError,
                                                             const tcp::endpoint&) {
                attempt->Finish(ConnectError(connectError));
              }));
        }));
  });
  // Blocks until Finish, which the timer forces after kTcplaneConnectTimeoutMs. A caller on an I/O
  // thread, as in OnSendComplete, occupies one of the two threads this depends on.
  int error = connected.get();
  if (failure != nullptr) *failure = error;
  if (error != 0) return 0;

  boost::system::error_code ignored;
  attempt->socket.set_option(tcp::no_delay(true), ignored);
  int handle = NextHandle();
  // Stop may have run during the connect, so Adopt checks m_stopped again.
  if (!Adopt(handle, std::move(attempt->socket), callback)) {
    if (failure != nullptr) *failure = ECONNABORTED;
    return 0;
  }
  return handle;
}

// The check, the table entry and the count share one lock, so Stop either sees the connection or
// makes this return false. A refused connection never started, so its callback hears nothing. If
// Stop closes it just before Start, the read loop still starts, and it discards input until the
// peer closes or the close wait ends.
bool Engine::Adopt(int handle, tcp::socket socket, CLinkCallBack* callback) {
  auto connection = std::make_shared<Connection>(*this, handle, std::move(socket), callback);
  {
    std::lock_guard lock(m_lock);
    if (m_stopped) return false;
    m_connections.emplace(handle, connection);
    ++m_live;
  }
  connection->Start();
  return true;
}

bool Engine::AddListener(std::shared_ptr<Listener> listener) {
  std::lock_guard lock(m_lock);
  if (m_stopped) return false;
  m_listeners.push_back(std::move(listener));
  return true;
}

void Engine::RemoveListener(const Listener* listener) {
  // Keeps the listener alive until its Close has returned, outside the lock.
  std::shared_ptr<Listener> removed;
  {
    std::lock_guard lock(m_lock);
    auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                           [listener](const std::shared_ptr<Listener>& owned) { return owned.get() == listener; });
    if (it == m_listeners.end()) return;
    removed = std::move(*it);
    m_listeners.erase(it);
  }
  removed->Close();
}

std::shared_ptr<Connection> Engine::Find(int handle) {
  std::lock_guard lock(m_lock);
  auto it = m_connections.find(handle);
  return it == m_connections.end() ? nullptr : it->second;
}

// Only the table entry goes; the connection still counts in m_live until ConnectionEnded.
std::shared_ptr<Connection> Engine::Forget(int handle) {
  std::lock_guard lock(m_lock);
  auto it = m_connections.find(handle);
  if (it == m_connections.end()) return nullptr;
  auto connection = std::move(it->second);
  m_connections.erase(it);
  return connection;
}

void Engine::ConnectionEnded() {
  std::lock_guard lock(m_lock);
  if (--m_live == 0) m_allEnded.notify_all();
}

// Closes everything, waits for the last OnDisconnect, then ends the threads. It must not be called
// from OnReceive or OnDisconnect: that connection could not end until the callback returned, and
// the wait would last forever. A second call returns at once, even if the first is still waiting.
void Engine::Stop() {
  std::unordered_map<int, std::shared_ptr<Connection>> open;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(m_lock);
    if (m_stopped) return;
    m_stopped = true;
    open.swap(m_connections);
    listeners.swap(m_listeners);
  }
  for (auto& [handle, connection] : open) connection->Close();
  open.clear();
  for (auto& listener : listeners) listener->Close();
  {
    std::unique_lock lock(m_lock);
    // Also covers connections that Forget took out of the table earlier.
    m_allEnded.wait(lock, [this] { return m_live == 0; });
  }
  // Once the closes have run and every handler is done, run() returns on its own.
  m_work.reset();
  for (std::thread& thread : m_ioThreads) thread.join();
  m_ioThreads.clear();
  // Joined after the I/O threads, since their handlers post work to this pool.
  m_callbacks.join();
  // Every handler has run: the listeners' last references are these.
  listeners.clear();
}

// The client handle is the engine's address itself, so it is valid only as long as the engine
// exists.
Engine* EngineOf(WsClientHandle client) { return reinterpret_cast<Engine*>(client); }

}  // namespace tcplane
