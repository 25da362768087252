#pragma once
// An accepting socket of TcplaneServer. Accepts run on m_strand; each accepted socket becomes
// a Connection of the engine. Owned by the engine (and its own pending accept); the server
// refers to it weakly.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>

#include "libs/tcplane/engine.h"
#include "libs/tcplane/tcplane_server.h"

namespace tcplane {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Engine& engine, TcplaneServer::AcceptHandler onAccept);

  uint16_t Open(const std::string& host, uint16_t port);
  void Close();

 private:
  void Accept();

  Engine& m_engine;
  TcplaneServer::AcceptHandler m_onAccept;
  boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
  boost::asio::ip::tcp::acceptor m_acceptor;
  std::atomic<bool> m_closed{false};
};

}  // namespace tcplane
