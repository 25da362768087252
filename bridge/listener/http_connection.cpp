/*
 * Drives one connection from its first bytes to its close. Start tries a plain recv on the
 * descriptor; a complete request that wants no further ones is answered right there, and other
 * live connections move to an asio socket. From then on a loop runs: FeedBuffered gives the buffer
 * to the reader, Act turns the resulting step into a read, a write or a close, and the completion
 * handler feeds the reader again. Each pending handler holds a shared pointer, so the object goes
 * away once no operation or hand-off refers to it.
 */
#include "bridge/listener/http_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/trace.h"

namespace listener {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// A push fits the first read; bodies that do not are read in larger steps.
constexpr std::size_t kFirstRead = 4 * 1024;
// Also the headroom above the header limit: by default the buffer may hold 65,536 + 16,384 =
// 81,920 bytes.
constexpr std::size_t kLaterRead = 16 * 1024;

}  // namespace

// The reader's routing callback holds a bare pointer to the port. That works because m_port is
// declared before m_reader, so it is set earlier and released later.
HttpConnection::HttpConnection(int fd, asio::ip::tcp protocol, std::shared_ptr<ConnectionHost> port,
                               ListenerContext& context, ListenerWorker& worker, std::string sender, std::string peer)
    : m_fd(fd),
      m_protocol(protocol),
      m_socket(worker.io),
      m_bufferLimit(context.limits.maxHeaderBytes + kLaterRead),
      m_port(std::move(port)),
      m_context(context),
      m_deadlines(worker.deadlines),
      m_reader(context.limits, context.budget,
               [port = m_port.get()](std::string_view target) { return port->Route(target); }),
      m_sender(std::move(sender)),
      m_peer(std::move(peer)) {}

// A descriptor is left here only if no socket took it over and no answer closed it. Leaving the
// deadline list is essential, since the list holds a bare pointer to this object, and Forget is
// called only after a successful Adopt. CloseConnection gives back the count the caller took.
HttpConnection::~HttpConnection() {
  if (m_fd >= 0) ::close(m_fd);
  m_deadlines.Remove(this);
  if (m_adopted) m_port->Forget(this);
  m_context.CloseConnection();
}

// Needs a shared_ptr owner, because the paths below call shared_from_this. A return without a
// pending handler or hand-off leaves the object to its caller's reference, and the destructor then
// closes the descriptor.
void HttpConnection::Start() {
  // Accepted connections usually hold their whole request already.
  RequestReader::Step step = RequestReader::Step::kNeedMore;
  ssize_t n = ::recv(m_fd, m_buffer.prepare(kFirstRead).data(), kFirstRead, 0);
  if (n > 0) {
    m_buffer.commit(static_cast<std::size_t>(n));
    step = FeedBuffered();
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    return;  // gone before it said anything; the destructor closes
  }
  // With keep-alive, the same step goes through the event loop instead, because a further request
  // has to be awaited there.
  if (step == RequestReader::Step::kAnswer && !m_reader.KeepAlive()) return AnswerAtOnce();
  if (step == RequestReader::Step::kClose) return Act(step);  // the destructor closes the descriptor
  if (!JoinEventLoop()) return;
  Act(step);
}

// Works on the bare descriptor: the asio socket is still unopened and no deadline is running.
void HttpConnection::AnswerAtOnce() {
  const uint64_t route = m_reader.Route();
  std::string target = m_reader.TakeTarget();
  std::string body = m_reader.TakeBody();
  HandOff(route, std::move(target), std::move(body), [self = shared_from_this()] { self->SendAnswerAndClose(); });
}

void HttpConnection::SendAnswerAndClose() {
  // A fresh socket's send buffer takes the short answer whole; a sender that is gone by now
  // has lost nothing: its request was handed on already.
  std::string_view answer = m_reader.AnswerText();
  (void)::send(m_fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(m_fd);
  // Keeps the destructor from closing the same number again, which by then may belong to another
  // connection.
  m_fd = -1;
}

// Dispatch comes before `answer` on both paths; swapping them would let a sender's next request
// overtake this one.
void HttpConnection::HandOff(uint64_t route, std::string target, std::string body, std::function<void()> answer) {
  if (m_sender.empty()) return answer();
  if (!m_context.options.handOffGate) {
    m_context.dispatch(route, m_sender, std::move(target), std::move(body));
    return answer();
  }
  // The hand-off carries its own copy of the sender and owns the target and body. It moves them
  // out when it runs, so a second run would have nothing left to dispatch.
  m_context.options.handOffGate(
      m_sender, [context = &m_context, route, sender = m_sender, target = std::move(target), body = std::move(body),
                 answer = std::move(answer)]() mutable {
        context->dispatch(route, sender, std::move(target), std::move(body));
        answer();
      });
}

bool HttpConnection::JoinEventLoop() {
  error_code error;
  // After a successful assign the socket owns the descriptor, so m_fd is cleared at once to
  // prevent a double close. This precedes Adopt because the port may call Abort from then on, and
  // that closes the socket.
  m_socket.assign(m_protocol, m_fd, error);
  if (error) return false;  // the destructor closes the descriptor
  m_fd = -1;
  if (!m_port->Adopt(shared_from_this())) {
    Close();
    return false;
  }
  m_adopted = true;
  StartDeadline();
  return true;
}

// Posted, because the socket and the deadline list belong to the worker's thread. The captured
// pointer keeps the connection alive until the close has run.
void HttpConnection::Abort() {
  asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void HttpConnection::OnDeadline() { Close(); }

// Add moves an entry that is already listed, so calling this again renews the deadline. It runs
// when the connection joins the loop, after a keep-alive answer and when lingering starts. With
// the default of 10,000 ms, a sender that stays idle for ten seconds after an answer is therefore
// disconnected.
void HttpConnection::StartDeadline() {
  m_deadlines.Add(this, std::chrono::steady_clock::now() + m_context.options.requestDeadline);
}

void HttpConnection::ReadMore() {
  // The min keeps the unsigned subtraction from wrapping. With the default limit of 81,920 and
  // 70,000 bytes unparsed, room is 11,920, so the next read asks for that instead of 16,384.
  std::size_t room = m_bufferLimit - std::min(m_bufferLimit, m_buffer.size());
  // Only a header block or a chunk line longer than the limits can fill the buffer.
  if (room == 0) return Close();
  std::size_t step = m_buffer.capacity() == 0 ? kFirstRead : kLaterRead;
  m_socket.async_read_some(m_buffer.prepare(std::min(room, step)),
                           [self = shared_from_this()](const error_code& error, std::size_t bytes) {
                             if (error) return self->Close();
                             self->m_buffer.commit(bytes);
                             self->Process();
                           });
}

// The reader sees the buffered bytes in place and reports how many it used; only those are
// removed. If it uses 180 of 300 bytes, the other 120 wait for the next call.
RequestReader::Step HttpConnection::FeedBuffered() {
  auto data = m_buffer.data();
  std::size_t used = 0;
  RequestReader::Step step =
      m_reader.Feed(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
  m_buffer.consume(used);
  return step;
}

// Needs the event loop, except for kClose, which Start may pass in before the socket is open;
// closing it then does nothing.
void HttpConnection::Act(RequestReader::Step step) {
  switch (step) {
    case RequestReader::Step::kNeedMore:
      return ReadMore();
    case RequestReader::Step::kSendContinue:
      return asio::async_write(m_socket, asio::buffer(kAnswerContinue),
                               [self = shared_from_this()](const error_code& error, std::size_t) {
                                 if (error) return self->Close();
                                 // Goes back to the buffer before reading, as part of the body may
                                 // have arrived already.
                                 self->Process();
                               });
    case RequestReader::Step::kAnswer:
      return Answer();
    case RequestReader::Step::kNotFound:
      return AnswerAndLinger(kAnswerNotFound);
    case RequestReader::Step::kDrop:
      TraceDrop();
      return AnswerAndLinger(kAnswerOkClose);
    case RequestReader::Step::kClose:
      if (!m_reader.RefusedVerb().empty()) {
        platform::TraceF("[ZELBridge] HTTP listener: unexpected verb %.*s from %s, connection closed\n",
                         static_cast<int>(m_reader.RefusedVerb().size()), m_reader.RefusedVerb().data(),
                         m_peer.c_str());
      }
      return Close();
  }
}

void HttpConnection::Answer() {
  const bool keepAlive = m_reader.KeepAlive();
  const uint64_t route = m_reader.Route();
  std::string target = m_reader.TakeTarget();
  std::string body = m_reader.TakeBody();
  const bool gated = static_cast<bool>(m_context.options.handOffGate);
  HandOff(route, std::move(target), std::move(body), [self = shared_from_this(), keepAlive, gated] {
    // A gate may hand off on a thread of its own; the socket is the worker's.
    if (!gated) return self->WriteAnswer(keepAlive);
    asio::post(self->m_socket.get_executor(), [self, keepAlive] { self->WriteAnswer(keepAlive); });
  });
}

// asio::buffer makes no copy, so the answer text must stay valid until the handler runs; the
// reader is reset only there.
void HttpConnection::WriteAnswer(bool keepAlive) {
  asio::async_write(m_socket, asio::buffer(m_reader.AnswerText()),
                    [self = shared_from_this(), keepAlive](const error_code& error, std::size_t) {
                      if (error || !keepAlive) return self->Close();
                      self->m_reader.Reset();
                      self->StartDeadline();
                      // Process rather than ReadMore: the next request may already be in the
                      // buffer, and a read could then wait for bytes that never come.
                      self->Process();
                    });
}

// Drops the unparsed input, so no further request is taken from this connection. The text must
// outlive the write, because only a view of it is kept.
void HttpConnection::AnswerAndLinger(std::string_view answer) {
  m_buffer.clear();
  asio::async_write(m_socket, asio::buffer(answer), [self = shared_from_this()](const error_code& error, std::size_t) {
    if (error) return self->Close();
    // Closing with unread input would reset the connection and could destroy the answer in
    // flight; read and discard until the sender closes or the deadline passes.
    error_code ignored;
    self->m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    self->m_discard = std::make_unique<std::array<char, 4096>>();
    // Set once for the whole linger and not renewed per read, so a sender that keeps sending is
    // still cut off.
    self->StartDeadline();
    self->Linger();
  });
}

void HttpConnection::Linger() {
  m_socket.async_read_some(asio::buffer(*m_discard), [self = shared_from_this()](const error_code& error, std::size_t) {
    // The sender's close arrives as an end-of-file error, and the deadline's Close cancels the
    // read with an error; either way the loop ends here.
    if (error) return self->Close();
    self->Linger();
  });
}

// May run more than once: Remove ignores an unlisted entry and the socket error is discarded.
// Closing cancels pending operations, whose handlers then run with an error and release their
// references.
void HttpConnection::Close() {
  m_deadlines.Remove(this);
  error_code ignored;
  m_socket.close(ignored);
}

void HttpConnection::TraceDrop() const {
  if (m_reader.Cause() == RequestReader::DropCause::kNoBudget) {
    platform::TraceF("[ZELBridge] HTTP listener: request body from %s answered and dropped, %zu bytes of bodies "
                     "are being received\n",
                     m_peer.c_str(), m_context.budget.InUse());
    return;
  }
  // With the default limit of 16,777,216 bytes, an announced body of 20,000,000 is traced with
  // both figures. Without an announced size, only the limit can be given.
  if (m_reader.AnnouncedBytes()) {
    platform::TraceF("[ZELBridge] HTTP listener: request body of %llu bytes from %s answered and dropped (limit %zu)\n",
                     static_cast<unsigned long long>(*m_reader.AnnouncedBytes()), m_peer.c_str(),
                     m_context.limits.maxBodyBytes);
    return;
  }
  platform::TraceF("[ZELBridge] HTTP listener: request body from %s answered and dropped, over %zu bytes\n",
                   m_peer.c_str(), m_context.limits.maxBodyBytes);
}

}  // namespace listener
