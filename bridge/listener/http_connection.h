#pragma once
// HttpConnection: one accepted connection of the listener. Reads requests through a
// RequestReader, writes the answers, dispatches answered requests to the server, and keeps the
// limits: each request whole within the deadline, the buffered bytes within the header limit.
//
// Threads: lives on the worker that accepted it; every handler runs on that worker's thread,
// which alone uses the connection. Abort may be called from any thread.
// Ownership: held by its pending handlers (shared); it holds its PortListener, which keeps a
// weak reference to it so that closing the port can abort it. The ListenerContext and the
// worker's DeadlineList outlive it.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "bridge/listener/deadline_list.h"
#include "bridge/listener/listener_context.h"
#include "bridge/listener/request_reader.h"

namespace listener {

class PortListener;

class HttpConnection : public std::enable_shared_from_this<HttpConnection>, private DeadlineEntry {
 public:
  // `sender` is the dispatch text of the peer (empty for a genuine IPv6 peer), `peer` its text
  // for trace lines. The caller has counted the connection in the context.
  HttpConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<PortListener> port, ListenerContext& context,
                 DeadlineList& deadlines, std::string sender, std::string peer);
  ~HttpConnection() override;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void Start();
  // Closes the connection soon; whatever it was doing is not finished.
  void Abort();

 private:
  void OnDeadline() override;
  void StartDeadline();
  void ReadMore();
  void Process();
  void Answer();
  void AnswerAndLinger(std::string_view answer);
  void Linger();
  void Close();
  void TraceDrop() const;

  boost::asio::ip::tcp::socket m_socket;
  boost::beast::flat_buffer m_buffer;  // unparsed input, never above m_bufferLimit bytes
  const std::size_t m_bufferLimit;
  std::shared_ptr<PortListener> m_port;
  ListenerContext& m_context;
  DeadlineList& m_deadlines;
  RequestReader m_reader;
  const std::string m_sender;
  const std::string m_peer;
  std::unique_ptr<std::array<char, 4096>> m_discard;  // only while lingering
};

}  // namespace listener
