#include "bridge/monitor/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/trace.h"

namespace monitor {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using error_code = boost::system::error_code;

struct ControlServer::State {
  State(std::filesystem::path socketPath, Handler handlerIn, GroupsOf groupsOfIn)
      : path(std::move(socketPath)), handler(std::move(handlerIn)), groupsOf(std::move(groupsOfIn)), acceptor(io) {}

  void Accept();
  void Serve(std::shared_ptr<local::socket> socket);

  std::filesystem::path path;
  Handler handler;
  GroupsOf groupsOf;
  asio::io_context io;
  local::acceptor acceptor;
  ino_t inode = 0;       // of the socket file this server made
  int connections = 0;   // the server's thread
  std::thread thread;
};

namespace {

// One connection: its socket, its request buffer and its deadline.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(asio::io_context& io, std::shared_ptr<local::socket> s)
      : socket(std::move(s)), buffer(kMaxRequestBytes), deadline(io) {}
  std::shared_ptr<local::socket> socket;
  asio::streambuf buffer;
  asio::steady_timer deadline;
  std::string answer;
};

std::optional<PeerCredentials> PeerOf(local::socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return PeerCredentials{credentials.uid, credentials.gid};
}

std::string ErrorAnswer(const char* text) { return std::string("{\"error\": \"") + text + "\"}\n"; }

}  // namespace

void ControlServer::State::Accept() {
  acceptor.async_accept([this](const error_code& error, local::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      auto owned = std::make_shared<local::socket>(std::move(socket));
      std::optional<PeerCredentials> peer = PeerOf(*owned);
      if (connections >= kMaxConnections || !peer || !PeerMayAsk(*peer, ::geteuid(), ::getegid(), groupsOf)) {
        error_code ignored;
        owned->close(ignored);  // refused or too many at once: closed without an answer
      } else {
        Serve(std::move(owned));
      }
    }
    Accept();
  });
}

void ControlServer::State::Serve(std::shared_ptr<local::socket> socket) {
  ++connections;
  auto exchange = std::make_shared<Exchange>(io, std::move(socket));
  exchange->deadline.expires_after(kConnectionDeadline);
  exchange->deadline.async_wait([exchange](const error_code& error) {
    if (error) return;
    error_code ignored;
    exchange->socket->close(ignored);
  });
  asio::async_read_until(
      *exchange->socket, exchange->buffer, '\n', [this, exchange](const error_code& error, std::size_t length) {
        if (error) {
          // Too long, cut off or too slow: no answer.
          exchange->deadline.cancel();
          --connections;
          return;
        }
        std::string line(asio::buffers_begin(exchange->buffer.data()),
                         asio::buffers_begin(exchange->buffer.data()) + static_cast<std::ptrdiff_t>(length));
        std::optional<ControlRequest> request = ParseRequest(line);
        exchange->answer = request ? handler(*request) : ErrorAnswer("not a request");
        asio::async_write(*exchange->socket, asio::buffer(exchange->answer),
                          [this, exchange](const error_code&, std::size_t) {
                            exchange->deadline.cancel();
                            error_code ignored;
                            exchange->socket->shutdown(local::socket::shutdown_both, ignored);
                            exchange->socket->close(ignored);
                            --connections;
                          });
      });
}

std::unique_ptr<ControlServer> ControlServer::Start(const std::filesystem::path& socketPath, Handler handler,
                                                    std::string& error, GroupsOf groupsOf) {
  auto state = std::make_unique<State>(socketPath, std::move(handler), std::move(groupsOf));
  // A socket left by a bridge that ended without removing it; the instance lock says no other
  // bridge of this namespace runs.
  struct stat info {};
  if (::lstat(socketPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      error = socketPath.string() + " exists and is not a socket";
      return nullptr;
    }
    ::unlink(socketPath.c_str());
  }
  // A Unix socket's path has room for 107 bytes; a longer one cannot be bound (Asio would throw).
  if (socketPath.string().size() >= sizeof(sockaddr_un::sun_path)) {
    error = "the path is longer than a socket's " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
    return nullptr;
  }
  error_code ec;
  state->acceptor.open(local(), ec);
  if (!ec) state->acceptor.bind(local::endpoint(socketPath.string()), ec);
  if (!ec) state->acceptor.listen(ControlServer::kMaxConnections, ec);
  if (ec) {
    error = ec.message();
    return nullptr;
  }
  // Owner and group only; the mode is set before the first peer could have connected to use it
  // for anything (the server answers nothing before its thread runs).
  if (::chmod(socketPath.c_str(), 0660) != 0 || ::lstat(socketPath.c_str(), &info) != 0) {
    error = std::strerror(errno);
    ::unlink(socketPath.c_str());
    return nullptr;
  }
  state->inode = info.st_ino;
  state->Accept();
  try {
    state->thread = std::thread([raw = state.get()] { raw->io.run(); });
  } catch (const std::system_error& failure) {
    error = failure.what();
    ::unlink(socketPath.c_str());
    return nullptr;
  }
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(state)));
}

ControlServer::ControlServer(std::unique_ptr<State> state) : m_state(std::move(state)) {}

ControlServer::~ControlServer() {
  m_state->io.stop();
  if (m_state->thread.joinable()) m_state->thread.join();
  // Only the file this server made: a newer bridge may own the name by now.
  struct stat info {};
  if (::lstat(m_state->path.c_str(), &info) == 0 && info.st_ino == m_state->inode) ::unlink(m_state->path.c_str());
}

const std::filesystem::path& ControlServer::Path() const { return m_state->path; }

}  // namespace monitor
