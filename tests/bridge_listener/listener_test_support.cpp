/*
 * Records what a listener hands to an owner and plays the sender's side over raw blocking sockets.
 * Listener threads append records under a mutex and wake the test thread, which waits for a count
 * and then takes copies. On the sending side Connect fixes the source address, Send writes the
 * bytes, and both read methods go through ReadSome with one deadline for the whole call. Bytes
 * read beyond the answers asked for stay in m_pending for the next read.
 */
#include "tests/bridge_listener/listener_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace listenertest {

RecordingOwner::RecordingOwner(std::string key, std::vector<std::string> urls) {
  SetKey(std::move(key));
  for (auto& url : urls) AddUrl(std::move(url));
}

int RecordingOwner::OnHttpEvent(std::string rawUrl, std::string body) {
  // A late request is counted and still recorded, so Count shows it too.
  if (m_removed.load()) m_afterRemoval.fetch_add(1);
  {
    std::lock_guard lock(m_mutex);
    m_requests.push_back({std::move(rawUrl), std::move(body)});
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  m_arrived.notify_all();
  return 0;
}

bool RecordingOwner::WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // The predicate is checked before waiting as well, so requests that arrived earlier count and
  // spurious wakeups do no harm.
  return m_arrived.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

std::vector<Received> RecordingOwner::Requests() {
  std::lock_guard lock(m_mutex);
  // Returns a copy made under the lock; a reference would be read while listener threads append.
  return m_requests;
}

std::size_t RecordingOwner::Count() {
  std::lock_guard lock(m_mutex);
  return m_requests.size();
}

namespace {

bool FillAddress(const std::string& text, uint16_t port, sockaddr_storage& address, socklen_t& length) {
  std::memset(&address, 0, sizeof(address));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  // The text decides the family: IPv4 is tried first, then IPv6. The length must match the family,
  // since bind and connect get it together with the larger storage.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<TestSender> TestSender::Connect(uint16_t port, const std::string& source,
                                                const std::string& destination) {
  sockaddr_storage from{}, to{};
  socklen_t fromLength = 0, toLength = 0;
  if (!FillAddress(source, 0, from, fromLength) || !FillAddress(destination, port, to, toLength)) return nullptr;
  int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Binding first sets the address the listener sees as the sender; source port 0 leaves the port
  // to the kernel.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), fromLength) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), toLength) != 0) {
    ::close(fd);
    return nullptr;
  }
  int noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
  return std::unique_ptr<TestSender>(new TestSender(fd));
}

TestSender::~TestSender() { ::close(m_fd); }

bool TestSender::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
    // test program.
    ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void TestSender::ShutdownSend() { ::shutdown(m_fd, SHUT_WR); }

bool TestSender::ReadSome(std::string& bytes, std::chrono::steady_clock::time_point deadline, bool& closed) {
  closed = false;
  for (;;) {
    // Computed anew each round, so interrupted calls do not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{m_fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      return true;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

std::string TestSender::ReadAnswers(int count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto complete = [&](std::size_t& end) {
    end = 0;
    for (int i = 0; i < count; ++i) {
      std::size_t found = m_pending.find("\r\n\r\n", end);
      if (found == std::string::npos) return false;
      end = found + 4;
    }
    return true;
  };
  std::size_t end = 0;
  bool closed = false;
  while (!complete(end) && !closed) {
    if (!ReadSome(m_pending, deadline, closed)) break;
  }
  // On a close or timeout with too few answers, everything pending is returned, so a failed
  // comparison shows what did arrive.
  if (!complete(end)) end = m_pending.size();
  std::string answers = m_pending.substr(0, end);
  m_pending.erase(0, end);
  return answers;
}

bool TestSender::ReadUntilClosed(std::string& bytes, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bytes = std::move(m_pending);
  // A moved-from string has no specified content, so it is emptied explicitly.
  m_pending.clear();
  bool closed = false;
  while (!closed) {
    if (!ReadSome(bytes, deadline, closed)) return false;
  }
  return true;
}

std::string Push(std::string_view target, std::string_view body) {
  // The 5 is the length of "Json=": a body of "{}" is announced as 7 bytes.
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(body.size() + 5) + "\r\nConnection: close\r\n\r\nJson=";
  request += body;
  return request;
}

std::string ExchangeOnce(uint16_t port, std::string_view request, const std::string& source) {
  auto sender = TestSender::Connect(port, source);
  // The texts in parentheses match no HTTP answer, so a comparison fails and names the reason.
  if (!sender || !sender->Send(request)) return "(no connection)";
  std::string bytes;
  if (!sender->ReadUntilClosed(bytes)) return "(still open) " + bytes;
  return bytes;
}

}  // namespace listenertest
