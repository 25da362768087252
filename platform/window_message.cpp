/*
 * Carries window messages between processes over abstract Unix sequenced-packet sockets. Creating
 * an endpoint binds a socket for a random handle number and, if it has a title, tries to bind one
 * for the title; a thread then polls these, the accepted connections and an eventfd that ends it.
 * FindWindow connects to the title socket and reads the handle sent back. PostMessage connects to
 * the handle socket, sends one record and waits for a one-byte acceptance, which the endpoint
 * sends before it runs the handler.
 */
#include "platform/window_message.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace.h"
#include "platform/unique_fd.h"
#include "platform/window_message_record.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxHandle = 0x7FFFFFFF;
// Time an accepted poster has to deliver its record, counted from acceptance; it is half of what
// PostMessage waits for its answer.
constexpr auto kPosterTimeout = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxPendingPosters = 16;
constexpr int kListenBacklog = 64;

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// Abstract names carry no NUL terminator; their length is the address length.
std::optional<SocketAddress> AbstractAddress(std::string_view name) {
  SocketAddress result;
  // On Linux sun_path has 108 bytes. One goes to the leading NUL that marks an abstract name, so a
  // name of 107 bytes fits and one of 108 is refused.
  if (name.size() + 1 > sizeof(result.address.sun_path)) return std::nullopt;
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path + 1, name.data(), name.size());
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return result;
}

const sockaddr* AsSockaddr(const SocketAddress& a) {
  return reinterpret_cast<const sockaddr*>(&a.address);
}

// errno is left as bind() set it, so that the caller can tell a taken name from other failures.
UniqueFd ListenOn(std::string_view name) {
  auto address = AbstractAddress(name);
  if (!address) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // An abstract name vanishes with its socket, so there is no stale file to unlink first, and
  // EADDRINUSE means that a socket still open holds the name.
  if (::bind(fd.Get(), AsSockaddr(*address), address->length) != 0 ||
      ::listen(fd.Get(), kListenBacklog) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Blocking socket whose connect, send and receive each give up after kPostTimeoutMs.
UniqueFd ConnectTo(std::string_view name) {
  auto address = AbstractAddress(name);
  if (!address) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // 2000 ms becomes 2 s and 0 µs; the second factor of 1000 turns the remaining milliseconds into
  // microseconds. The send timeout bounds connect too, which would otherwise wait as long as the
  // listener's backlog is full.
  timeval timeout{kPostTimeoutMs / 1000, (kPostTimeoutMs % 1000) * 1000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  while (::connect(fd.Get(), AsSockaddr(*address), address->length) != 0) {
    if (errno != EINTR) return UniqueFd();
  }
  return fd;
}

uint32_t RandomHandle() {
  uint32_t value = 0;
  while (::getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
    if (errno != EINTR) {
      // Clock and process number stand in when the kernel gives no random bytes; a number already
      // taken only costs Create another draw.
      value = static_cast<uint32_t>(Clock::now().time_since_epoch().count()) ^
              static_cast<uint32_t>(::getpid());
      break;
    }
  }
  // Maps the whole 32-bit range onto 1..0x7FFFFFFF: 0 gives 1, 0x7FFFFFFE gives 0x7FFFFFFF, and
  // 0x7FFFFFFF wraps to 1. Zero cannot come out.
  return value % kMaxHandle + 1;
}

// Receives one record; retries interrupted calls.
ssize_t ReceiveRecord(int fd, uint8_t* buffer, std::size_t size, int flags, bool& truncated) {
  iovec io{buffer, size};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &header, flags);
  } while (n < 0 && errno == EINTR);
  // Sequenced packets keep record bounds: the part of a record that exceeds the buffer is
  // discarded and flagged here, not left for the next read.
  truncated = (header.msg_flags & MSG_TRUNC) != 0;
  return n;
}

// Thread: its own, started by the constructor and joined by the destructor; m_pending and the
// sockets are touched by that thread only, m_wake by the destructor to stop it.
class SocketEndpoint final : public MessageEndpoint {
 public:
  SocketEndpoint(uint32_t handle, UniqueFd handleSocket, UniqueFd titleSocket, UniqueFd wake,
                 Handler handler)
      : m_handle(handle),
        m_handleSocket(std::move(handleSocket)),
        m_titleSocket(std::move(titleSocket)),
        m_wake(std::move(wake)),
        m_handler(std::move(handler)),
        m_thread([this] { Run(); }) {}

  // The count written to the eventfd stays readable, so a stop requested while the handler runs is
  // seen at the next poll. The join precedes the destruction of the members, so the sockets close
  // only after the thread has ended.
  ~SocketEndpoint() override {
    uint64_t one = 1;
    while (::write(m_wake.Get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    m_thread.join();
  }

  uint64_t Handle() const override { return m_handle; }

 private:
  struct Poster {
    UniqueFd fd;
    Clock::time_point deadline;
  };

  void Run();
  bool PeerAllowed(int fd) const;
  void AcceptPosters();
  void AnswerFinders();
  // False while the poster's record has not arrived yet.
  bool Receive(int fd);
  void Deliver(const WindowMessage& message);

  const uint32_t m_handle;
  UniqueFd m_handleSocket;
  UniqueFd m_titleSocket;  // invalid when another endpoint already holds the title
  UniqueFd m_wake;
  Handler m_handler;
  std::vector<Poster> m_pending;  // accepted posters whose record has not arrived yet
  std::thread m_thread;           // last: starts once every member above is ready
};

// Each pass looks at the wake event, then the waiting posters, then the listening sockets. Poll
// entries 0 to 2 are fixed and entry 3 + i belongs to m_pending[i], so m_pending must not change
// between building the list and reading the results.
void SocketEndpoint::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({m_wake.Get(), POLLIN, 0});
    fds.push_back({m_handleSocket.Get(), POLLIN, 0});
    fds.push_back({m_titleSocket.Get(), POLLIN, 0});  // a negative fd is skipped by poll
    int timeoutMs = -1;
    auto now = Clock::now();
    for (const Poster& poster : m_pending) {
      fds.push_back({poster.fd.Get(), POLLIN, 0});
      // Rounded up, because 0.4 ms cut to 0 would make poll return at once, over and over, until
      // the deadline had really passed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(poster.deadline - now).count();
      int leftMs = static_cast<int>(std::max<decltype(left)>(left, 0));
      // To poll, -1 means no limit, so the first poster replaces it instead of being compared with
      // it. Posters with 700 and 300 ms left give a wait of 300.
      timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      TraceF("MessageEndpoint %u: poll failed (%s)", m_handle, std::strerror(errno));
      return;
    }
    // Checked before anything else, so posters still waiting at a stop are closed without an
    // answer.
    if (fds[0].revents != 0) return;

    // Posters first: their poll entries are positional, and accepting adds to m_pending.
    now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_pending.size(); ++i) {
      // A poster with something to read is served even past its deadline; the deadline counts only
      // for a silent one.
      bool done = fds[3 + i].revents != 0 ? Receive(m_pending[i].fd.Get())
                                          : m_pending[i].deadline <= now;
      // Closes the gaps while keeping the order: of A, B, C with B done, C moves to index 1 and
      // the resize drops the emptied last slot. Before the first gap an element is moved onto
      // itself, which UniqueFd's assignment allows for.
      if (!done) m_pending[kept++] = std::move(m_pending[i]);
    }
    m_pending.resize(kept);

    if (fds[1].revents != 0) AcceptPosters();
    if (fds[2].revents != 0) AnswerFinders();
  }
}

// Judges by the credentials the kernel recorded when the peer connected, not by anything the peer
// sends. If they cannot be read, the connection is refused without a trace.
bool SocketEndpoint::PeerAllowed(int fd) const {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  if (peer.uid == ::geteuid() || peer.uid == 0) return true;
  TraceF("MessageEndpoint %u: refused a connection from uid %u (pid %d)", m_handle,
         static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
  return false;
}

void SocketEndpoint::AcceptPosters() {
  for (;;) {
    UniqueFd fd(::accept4(m_handleSocket.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!PeerAllowed(fd.Get())) continue;
    // A flood of silent posters costs the oldest its slot, never the endpoint its thread.
    if (m_pending.size() >= kMaxPendingPosters) m_pending.erase(m_pending.begin());
    // Appending keeps m_pending in order of acceptance, which is what makes its first element the
    // oldest.
    m_pending.push_back({std::move(fd), Clock::now() + kPosterTimeout});
  }
}

// A finder sends no request: connecting is the question, and the reply goes out at once. The
// connection closes at the end of each round, but a reply already queued stays readable at the
// other end.
void SocketEndpoint::AnswerFinders() {
  auto reply = EncodeWindowHandleReply(m_handle);
  for (;;) {
    UniqueFd fd(::accept4(m_titleSocket.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!PeerAllowed(fd.Get())) continue;
    (void)::send(fd.Get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

bool SocketEndpoint::Receive(int fd) {
  // The spare byte exposes oversized records: one of 25 bytes arrives whole and fails the
  // decoder's size check, a longer one sets truncated.
  uint8_t buffer[kWindowMessageRecordSize + 1];
  bool truncated = false;
  ssize_t n = ReceiveRecord(fd, buffer, sizeof(buffer), MSG_DONTWAIT, truncated);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) return true;  // the poster hung up
  auto message = truncated ? std::nullopt
                           : DecodeWindowMessage(std::span(buffer, static_cast<std::size_t>(n)));
  if (!message) {
    TraceF("MessageEndpoint %u: dropped a malformed message", m_handle);
    return true;
  }
  (void)::send(fd, &kWindowMessageAccepted, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // The acceptance has gone out by now, so a poster learns that its message was taken, not that it
  // was handled. A slow handler holds up the posters that follow.
  Deliver(*message);
  return true;
}

// An exception that left the thread's function would end the whole process, so it stops here and
// the endpoint goes on with the next message.
void SocketEndpoint::Deliver(const WindowMessage& message) {
  try {
    m_handler(message);
  } catch (const std::exception& e) {
    TraceF("MessageEndpoint %u: handler failed on message 0x%X (%s)", m_handle, message.message,
           e.what());
  } catch (...) {
    TraceF("MessageEndpoint %u: handler failed on message 0x%X", m_handle, message.message);
  }
}

}  // namespace

// The names are bound and listening before the thread starts, so a peer that connects early waits
// in the backlog instead of being turned away.
std::unique_ptr<MessageEndpoint> MessageEndpoint::Create(std::string_view title,
                                                         Handler handler) {
  if (!handler) return nullptr;
  uint32_t handle = 0;
  UniqueFd handleSocket;
  // A taken name means a live endpoint holds that number; draw another.
  for (int attempt = 0; attempt < 64 && !handleSocket; ++attempt) {
    handle = RandomHandle();
    handleSocket = ListenOn(WindowHandleSocketName(handle));
    if (!handleSocket && errno != EADDRINUSE) return nullptr;
  }
  if (!handleSocket) return nullptr;

  UniqueFd titleSocket;
  if (!title.empty()) {
    // As on Windows a second window may carry the same title; FindWindow finds the first.
    titleSocket = ListenOn(WindowTitleSocketName(title));
    // With the title taken, titleSocket stays invalid and this endpoint can be reached by its
    // handle only; it does not take the title over later.
    if (!titleSocket && errno != EADDRINUSE) return nullptr;
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return nullptr;
  try {
    // If the thread cannot start, the constructor throws and the members already built are
    // destroyed, which closes the sockets. The destructor, with its join, does not run in that
    // case.
    return std::make_unique<SocketEndpoint>(handle, std::move(handleSocket),
                                            std::move(titleSocket), std::move(wake),
                                            std::move(handler));
  } catch (const std::exception& e) {
    TraceF("MessageEndpoint: cannot start its thread (%s)", e.what());
    return nullptr;
  }
}

std::optional<uint64_t> FindWindow(std::string_view title) {
  if (title.empty()) return std::nullopt;
  UniqueFd fd = ConnectTo(WindowTitleSocketName(title));
  if (!fd) return std::nullopt;
  uint8_t buffer[kWindowHandleReplySize + 1];
  bool truncated = false;
  ssize_t n = ReceiveRecord(fd.Get(), buffer, sizeof(buffer), 0, truncated);
  // Zero bytes mean that the endpoint closed the connection without a reply, as it does to a
  // refused peer; a negative count includes the timeout.
  if (n <= 0 || truncated) return std::nullopt;
  return DecodeWindowHandleReply(std::span(buffer, static_cast<std::size_t>(n)));
}

bool PostMessage(uint64_t handle, const WindowMessage& message) {
  // Has to come before the narrowing below, which would turn 0x100000001 into handle 1 and reach
  // the wrong endpoint.
  if (handle == 0 || handle > kMaxHandle) return false;
  UniqueFd fd = ConnectTo(WindowHandleSocketName(static_cast<uint32_t>(handle)));
  if (!fd) return false;
  auto record = EncodeWindowMessage(message);
  ssize_t sent;
  do {
    sent = ::send(fd.Get(), record.data(), record.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(record.size())) return false;
  uint8_t answer = 0;
  ssize_t n;
  do {
    n = ::recv(fd.Get(), &answer, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A connection closed without an answer reads as 0 bytes and counts as a refusal. False can also
  // mean that the answer came too late, so posting again may deliver the message twice.
  return n == 1 && answer == kWindowMessageAccepted;
}

}  // namespace platform
