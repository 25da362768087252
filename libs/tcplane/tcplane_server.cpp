/*
 * Accepts TCP connections and hands them to the engine. Listen creates a Listener, which binds,
 * registers with the engine and posts its first accept. The accept handler asks the owner for a
 * callback object, gives the socket to Engine::Adopt and starts the next accept, so at most one is
 * pending. Once that first accept is posted, the acceptor is touched only on m_strand, so a close
 * cannot cut into a running handler.
 */
#include "libs/tcplane/tcplane_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <future>

#include "libs/tcplane/listener.h"

namespace tcplane {

namespace asio = boost::asio;
using asio::ip::tcp;

Listener::Listener(Engine& engine, TcplaneServer::AcceptHandler onAccept)
    : m_engine(engine),
      m_onAccept(std::move(onAccept)),
      m_strand(asio::make_strand(engine.Io())),
      m_acceptor(engine.Io()) {}

uint16_t Listener::Open(const std::string& host, uint16_t port) {
  boost::system::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address(host, error), port);
  if (error) return 0;
  m_acceptor.open(endpoint.protocol(), error);
  if (!error) m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) m_acceptor.bind(endpoint, error);
  if (!error) m_acceptor.listen(asio::socket_base::max_listen_connections, error);
  // With port 0 the system picks a free port at bind, so the real number is read back from the
  // socket.
  uint16_t bound = error ? 0 : m_acceptor.local_endpoint(error).port();
  if (error || bound == 0 || !m_engine.AddListener(shared_from_this())) {
    m_acceptor.close(error);
    return 0;
  }
  asio::post(m_strand, [self = shared_from_this()] { self->Accept(); });
  return bound;
}

// Waits until the strand has run the close, so calling it from the accept handler, which occupies
// that strand, would deadlock.
void Listener::Close() {
  // The first close runs while the I/O threads do (the engine stops its listeners first).
  if (m_closed.exchange(true)) return;
  std::promise<void> closed;
  asio::post(m_strand, [self = shared_from_this(), &closed] {
    boost::system::error_code ignored;
    self->m_acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

void Listener::Accept() {
  if (!m_acceptor.is_open()) return;
  m_acceptor.async_accept(
      m_engine.Io(), asio::bind_executor(m_strand, [self = shared_from_this()](
                                                       const boost::system::error_code& error, tcp::socket socket) {
        // An accept may have succeeded just before the close ran; its socket is then dropped
        // without the owner hearing of it.
        if (error == asio::error::operation_aborted || !self->m_acceptor.is_open()) return;
        if (!error) {
          boost::system::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto peer = socket.remote_endpoint(ignored);
          std::string peerText = peer.address().to_string() + ":" + std::to_string(peer.port());
          // The number is drawn before the owner is asked, so the owner knows it before any
          // callback arrives. A null answer skips Adopt, and the socket closes with the handler's
          // parameter.
          int handle = self->m_engine.NextHandle();
          CLinkCallBack* callback = self->m_onAccept(handle, peerText);
          // The owner heard of the connection: it ends with an OnDisconnect even when the
          // engine is stopping and never starts it.
          if (callback != nullptr && !self->m_engine.Adopt(handle, std::move(socket), callback)) {
            callback->OnDisconnect(handle);
          }
        }
        self->Accept();
      }));
}

TcplaneServer::TcplaneServer(WsClientHandle client) : m_client(client) {}

TcplaneServer::~TcplaneServer() { Stop(); }

uint16_t TcplaneServer::Listen(const std::string& host, uint16_t port, AcceptHandler onAccept) {
  Engine* engine = EngineOf(m_client);
  // One live listener at a time; Listen works again after Stop or a failed attempt.
  if (engine == nullptr || !m_listener.expired() || !onAccept) return 0;
  auto listener = std::make_shared<Listener>(*engine, std::move(onAccept));
  uint16_t bound = listener->Open(host, port);
  if (bound != 0) m_listener = listener;
  return bound;
}

void TcplaneServer::Stop() {
  // Expired when the engine has stopped (and freed the listener) already.
  std::shared_ptr<Listener> listener = m_listener.lock();
  m_listener.reset();
  if (listener) EngineOf(m_client)->RemoveListener(listener.get());
}

}  // namespace tcplane
