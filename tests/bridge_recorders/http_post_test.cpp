// HttpSession against raw socket peers: caps on what a recorder may send, no crash or hang on
// broken answers, connection reuse where the request allows it, abandoning a held request, and
// many sessions held at once on the shared loop without descriptors of their own.
#include "bridge/recorders/http_post.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

int ListenOnLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  EXPECT_EQ(::listen(fd, 64), 0);
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads one request head and its body (Content-Length); false at the end of the connection.
bool ReadRequest(int fd, std::string& pending) {
  char buf[4096];
  for (;;) {
    size_t head = pending.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t length = 0;
      size_t at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < head) length = std::stoul(pending.substr(at + 16));
      if (pending.size() >= head + 4 + length) {
        pending.erase(0, head + 4 + length);
        return true;
      }
    }
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

// Accepts one connection, reads the request head, writes `answer` and closes.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::string answer) : m_answer(std::move(answer)) {
    m_listen = ListenOnLoopback(m_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~OneShotPeer() {
    ::shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/API/x"; }

 private:
  void Serve() {
    int fd = ::accept(m_listen, nullptr, nullptr);
    if (fd < 0) return;
    std::string pending;
    ReadRequest(fd, pending);
    SendAll(fd, m_answer);
    ::close(fd);
  }

  std::string m_answer;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
};

// An HTTP/1.1 peer that keeps connections open and answers every request on them, each
// connection on its own thread; it counts the connections it accepted. While held, requests
// wait for Release before they are answered.
class KeepAlivePeer {
 public:
  explicit KeepAlivePeer(bool held = false) : m_held(held) {
    m_listen = ListenOnLoopback(m_port);
    m_acceptor = std::thread([this] { Accept(); });
  }
  ~KeepAlivePeer() {
    Release();
    ::shutdown(m_listen, SHUT_RDWR);
    m_acceptor.join();
    {
      std::lock_guard lock(m_lock);
      for (int fd : m_connections) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : m_servers) t.join();
    for (int fd : m_connections) ::close(fd);
    ::close(m_listen);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/API/x"; }
  int Accepted() {
    std::lock_guard lock(m_lock);
    return static_cast<int>(m_connections.size());
  }
  int Requests() {
    std::lock_guard lock(m_lock);
    return m_requests;
  }
  bool WaitForRequests(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_requests >= count; });
  }
  void Release() {
    std::lock_guard lock(m_lock);
    m_held = false;
    m_changed.notify_all();
  }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(m_lock);
      m_connections.push_back(fd);
      m_servers.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string pending;
    while (ReadRequest(fd, pending)) {
      {
        std::unique_lock lock(m_lock);
        ++m_requests;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
      }
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    }
  }

  int m_listen = -1;
  uint16_t m_port = 0;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_held;
  int m_requests = 0;
  std::vector<int> m_connections;
  std::vector<std::thread> m_servers;
  std::thread m_acceptor;
};

std::string Answer(const std::string& extraHeaders, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "\r\n" + body;
}

recorders::HttpPostRequest RequestTo(const std::string& url, bool forbidReuse = false) {
  recorders::HttpPostRequest request;
  request.url = url;
  request.timeoutMs = 5000;
  request.forbidReuse = forbidReuse;
  return request;
}

recorders::HttpPostReply PostTo(const OneShotPeer& peer) {
  recorders::HttpSession session;
  return session.Post(RequestTo(peer.Url()));
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(HttpSession, CollectsTheFinalHeadersAndBody) {
  OneShotPeer peer(Answer("X-csrftoken: abc\r\n", R"({"result":"success"})"));
  auto reply = PostTo(peer);
  ASSERT_TRUE(reply.completed);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"result":"success"})");
  EXPECT_NE(reply.headers.find("X-csrftoken: abc\r\n"), std::string::npos);
}

TEST(HttpSession, OversizedRepliesFailTheTransfer) {
  {
    OneShotPeer peer(Answer("", std::string(recorders::kMaxReplyBodyBytes + 1, 'x')));
    EXPECT_FALSE(PostTo(peer).completed);
  }
  {
    std::string many;
    for (int i = 0; many.size() <= recorders::kMaxReplyHeaderBytes; ++i)
      many += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'y') + "\r\n";
    OneShotPeer peer(Answer(many, "{}"));
    EXPECT_FALSE(PostTo(peer).completed);
  }
}

TEST(HttpSession, ABrokenOrMissingPeerIsAFailedTransfer) {
  {
    OneShotPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    recorders::HttpPostReply reply = PostTo(peer);
    EXPECT_FALSE(reply.completed);
    EXPECT_FALSE(reply.failure.empty());
  }
  {
    OneShotPeer peer("");
    recorders::HttpPostReply reply = PostTo(peer);
    EXPECT_FALSE(reply.completed);
    EXPECT_EQ(reply.failure, "the connection closed without an answer");
  }
}

// Requests that allow it share the connection; one that forbids reuse closes it when it ends.
TEST(HttpSession, ReusesTheConnectionUnlessARequestForbidsIt) {
  KeepAlivePeer peer;
  recorders::HttpSession session;
  struct Step {
    bool forbidReuse;
    int connectionsAfter;
  };
  const Step steps[] = {{false, 1}, {false, 1}, {true, 1}, {false, 2}, {false, 2}};
  for (const Step& step : steps) {
    auto reply = session.Post(RequestTo(peer.Url(), step.forbidReuse));
    ASSERT_TRUE(reply.completed);
    EXPECT_EQ(peer.Accepted(), step.connectionsAfter);
  }
  EXPECT_EQ(peer.Requests(), 5);
}

TEST(HttpSession, AnAbandonedHeldRequestEndsAtOnce) {
  KeepAlivePeer peer(/*held=*/true);
  recorders::HttpSession session;
  std::atomic<bool> abandon{false};
  auto request = RequestTo(peer.Url());
  request.timeoutMs = 600000;  // only the abandon can end it
  request.abandon = &abandon;
  auto posted = std::async(std::launch::async, [&] { return session.Post(request); });
  ASSERT_TRUE(peer.WaitForRequests(1, 10s));
  abandon = true;
  session.Abandon();
  ASSERT_EQ(posted.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(posted.get().completed);
  // A request made with the flag set does not go out.
  EXPECT_FALSE(session.Post(request).completed);
  EXPECT_EQ(peer.Requests(), 1);
}

// Sessions share one loop: a held request costs its connection and nothing else.
TEST(HttpSession, ManyHeldRequestsHoldOneDescriptorEach) {
  constexpr int kSessions = 24;
  KeepAlivePeer peer(/*held=*/true);
  std::vector<std::unique_ptr<recorders::HttpSession>> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(std::make_unique<recorders::HttpSession>());
  const int before = OpenDescriptors();
  std::vector<std::future<recorders::HttpPostReply>> posted;
  for (auto& session : sessions) {
    posted.push_back(std::async(std::launch::async, [&session, url = peer.Url()] { return session->Post(RequestTo(url)); }));
  }
  ASSERT_TRUE(peer.WaitForRequests(kSessions, 20s));
  // Each held request: the session's connection and the peer's end of it, in this process.
  EXPECT_LE(OpenDescriptors() - before, 2 * kSessions);
  peer.Release();
  for (auto& reply : posted) {
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(reply.get().completed);
  }
  EXPECT_EQ(peer.Accepted(), kSessions);
}

}  // namespace
