#pragma once
// The accepting side of the transport, for the station stand-in: the same framing and
// callbacks as the client side, on the same client handle's threads. Accepted connections are
// used with WsAsyncSend, WsDisconnect and WsCloseHandle like connected ones.
//
// Owned by one thread; Listen and Stop are not called concurrently, nor with StopIocpClient.
// The server may outlive its client handle: StopIocpClient closes and frees its listener. The
// accept handler runs on an I/O thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libs/tcplane/tcplane.h"

namespace tcplane {

class Listener;

class TcplaneServer {
 public:
  // Returns the callback object of the new connection, or null to refuse it. The object must
  // outlive the connection's OnDisconnect.
  using AcceptHandler = std::function<CLinkCallBack*(int connection, const std::string& peer)>;

  explicit TcplaneServer(WsClientHandle client);
  ~TcplaneServer();
  TcplaneServer(const TcplaneServer&) = delete;
  TcplaneServer& operator=(const TcplaneServer&) = delete;

  // Binds and starts accepting; returns the bound port (port 0 picks a free one) or 0.
  uint16_t Listen(const std::string& host, uint16_t port, AcceptHandler onAccept);
  // Stops accepting; connections already accepted stay open.
  void Stop();

 private:
  WsClientHandle m_client;
  std::weak_ptr<Listener> m_listener;  // owned by the engine, which may stop first
};

}  // namespace tcplane
