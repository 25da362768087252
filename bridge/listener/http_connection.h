#pragma once
// HttpConnection: one accepted connection of the listener. Reads requests through a
// RequestReader, dispatches each request to the server and then answers it, and keeps the
// limits: each request whole within the deadline, the buffered bytes within the header limit.
//
// A request is handed to its owners before it is answered: a sender sends its next request only
// once it has the answer, so its requests reach the owners in the order it sent them, whichever
// connection and thread each came on.
//
// A request that is there whole when the connection is accepted and asks for the connection to
// be closed (the devices' way) is answered at once on the accepting thread, without the event
// loop; any other connection joins the worker's event loop and goes on there.
//
// Threads: lives on the worker that accepted it; every handler runs on that worker's thread,
// which alone uses the connection. Abort may be called from any thread.
// Ownership: held by its pending handlers (shared); it holds its host (the PortListener),
// which keeps a weak reference to it once it joined the event loop, so that closing the port
// can abort it.
// The ListenerContext and the worker outlive it.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "bridge/listener/deadline_list.h"
#include "bridge/listener/listener_worker.h"
#include "bridge/listener/listener_context.h"
#include "bridge/listener/request_reader.h"

namespace listener {

class HttpConnection;

// What a connection needs from the port that accepted it.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // The URL group of the path the target lies under; 0 for none.
  virtual uint64_t Route(std::string_view target) const = 0;
  // The connection joined the event loop and must be aborted when the port closes; false when
  // it is closed already.
  [[nodiscard]] virtual bool Adopt(const std::shared_ptr<HttpConnection>& connection) = 0;
  virtual void Forget(const HttpConnection* connection) = 0;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection>, private DeadlineEntry {
 public:
  // Takes over the accepted, non-blocking descriptor. `sender` is the dispatch text of the peer
  // (empty for a genuine IPv6 peer), `peer` its text for trace lines. The caller has counted
  // the connection in the context.
  HttpConnection(int fd, boost::asio::ip::tcp protocol, std::shared_ptr<ConnectionHost> port, ListenerContext& context,
                 ListenerWorker& worker, std::string sender, std::string peer);
  ~HttpConnection() override;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void Start();
  // Closes the connection soon; whatever it was doing is not finished.
  void Abort();

 private:
  void OnDeadline() override;
  [[nodiscard]] bool JoinEventLoop();
  void AnswerAtOnce();
  void StartDeadline();
  void ReadMore();
  RequestReader::Step FeedBuffered();
  void Process() { Act(FeedBuffered()); }
  void Act(RequestReader::Step step);
  void Answer();
  void WriteAnswer(bool keepAlive);
  void SendAnswerAndClose();
  // Hands the request on (unless its sender cannot be dispatched), then runs `answer`; through
  // the test gate when one is set, in which case `answer` may run on another thread.
  void HandOff(uint64_t route, std::string target, std::string body, std::function<void()> answer);
  void AnswerAndLinger(std::string_view answer);
  void Linger();
  void Close();
  void TraceDrop() const;

  int m_fd;  // until the socket takes it over
  const boost::asio::ip::tcp m_protocol;
  boost::asio::ip::tcp::socket m_socket;
  bool m_adopted = false;  // known to the port
  boost::beast::flat_buffer m_buffer;  // unparsed input, never above m_bufferLimit bytes
  const std::size_t m_bufferLimit;
  std::shared_ptr<ConnectionHost> m_port;
  ListenerContext& m_context;
  DeadlineList& m_deadlines;
  RequestReader m_reader;
  const std::string m_sender;
  const std::string m_peer;
  std::unique_ptr<std::array<char, 4096>> m_discard;  // only while lingering
};

}  // namespace listener
