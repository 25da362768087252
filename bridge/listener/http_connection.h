#pragma once
// HttpConnection: one accepted connection of the listener. Reads requests through a
// RequestReader, writes the answers, dispatches answered requests to the server, and keeps the
// limits: the whole request within the deadline, the buffered bytes within the header limit.
//
// Threads: every handler runs on the connection's strand; Abort may be called from any thread.
// Ownership: held by its pending handlers (shared); it holds its PortListener, which keeps a
// weak reference to it so that closing the port can abort it. The ListenerContext outlives it.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "bridge/listener/listener_context.h"
#include "bridge/listener/request_reader.h"

namespace listener {

class PortListener;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // `sender` is the dispatch text of the peer (empty for a genuine IPv6 peer), `peer` its text
  // for trace lines. The caller has counted the connection in the context.
  HttpConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<PortListener> port, ListenerContext& context,
                 std::string sender, std::string peer);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void Start();
  // Closes the connection soon; whatever it was doing is not finished.
  void Abort();

 private:
  void ReadMore();
  void Process();
  void Answer();
  void AnswerAndLinger(std::string_view answer);
  void Linger();
  void Close();
  void TraceDrop() const;

  boost::beast::tcp_stream m_stream;
  boost::beast::flat_buffer m_buffer;  // unparsed input, never above m_bufferLimit bytes
  const std::size_t m_bufferLimit;
  std::shared_ptr<PortListener> m_port;
  ListenerContext& m_context;
  RequestReader m_reader;
  const std::string m_sender;
  const std::string m_peer;
  std::array<char, 4096> m_discard{};  // input read and thrown away before closing
};

}  // namespace listener
