// HttpPost against a raw socket peer: caps on what a recorder may send, and no crash or hang
// on broken answers.
#include "bridge/recorders/http_post.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// Accepts one connection, reads the request head, writes `answer` and closes.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::string answer) : m_answer(std::move(answer)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(m_listen, 4), 0);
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
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t sent = 0;
    while (sent < m_answer.size()) {
      ssize_t n = ::send(fd, m_answer.data() + sent, m_answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  std::string m_answer;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
};

std::string Answer(const std::string& extraHeaders, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "\r\n" + body;
}

recorders::HttpPostReply PostTo(const OneShotPeer& peer) {
  recorders::HttpPostRequest request;
  request.url = peer.Url();
  request.timeoutMs = 5000;
  return recorders::HttpPost(request);
}

TEST(HttpPost, CollectsTheFinalHeadersAndBody) {
  OneShotPeer peer(Answer("X-csrftoken: abc\r\n", R"({"result":"success"})"));
  auto reply = PostTo(peer);
  ASSERT_TRUE(reply.completed);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"result":"success"})");
  EXPECT_NE(reply.headers.find("X-csrftoken: abc\r\n"), std::string::npos);
}

TEST(HttpPost, OversizedRepliesFailTheTransfer) {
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

TEST(HttpPost, ABrokenOrMissingPeerIsAFailedTransfer) {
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

}  // namespace
