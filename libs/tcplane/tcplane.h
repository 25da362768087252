#pragma once
// The station transport: whole messages over TCP, each framed on the wire as a 4-byte
// little-endian length and the message bytes. A length of 0 or above kTcplaneMaxMessage drops
// the connection.
//
// One client handle serves the whole program; its small pool of I/O threads carries every
// connection. Callbacks arrive on the library's threads:
// - OnReceive and OnDisconnect of one connection come one at a time, in order, on a callback
//   thread that may block (a receive waits for the previous one to return);
// - OnSendComplete runs on an I/O thread and must not block: release the buffer, signal, return;
// - every buffer WsAsyncSend accepted comes back exactly once to OnSendComplete (status 0 sent,
//   1 dropped), before the connection's OnDisconnect;
// - OnDisconnect comes exactly once per connection and is its last callback, also when the
//   owner closed it with WsDisconnect.

#include <cstdint>

inline constexpr uint32_t kTcplaneMaxMessage = 65536;

// What goes out and comes back in OnSendComplete. The descriptor is copied; the buffer belongs
// to the library from acceptance until OnSendComplete.
struct WsSendBuffer {
  uint8_t* pBuffer;
  uint32_t dwLength;
  uint32_t dwRelease;  // the owner's release tag, returned untouched
};

class CLinkCallBack {
 public:
  virtual void OnDisconnect(int connection) = 0;
  virtual void OnReceive(int connection, const uint8_t* data, uint32_t count) = 0;
  virtual void OnSendComplete(int connection, WsSendBuffer* buffer, int status) = 0;
  virtual void OnNotify(int a, int b, int c) = 0;

 protected:
  ~CLinkCallBack() = default;
};

using WsClientHandle = uintptr_t;

// WsAsyncSend results.
enum : int {
  kWsSendAccepted = 0,
  kWsSendBusy = 1,     // the connection's send queue is full; retry later
  kWsSendRefused = 2,  // unknown or closed connection, or an empty or oversized message
};

[[nodiscard]] bool WsInitialize(int flags);
void WsUninitialize();

// 0 when the library is not initialised or the threads cannot start.
[[nodiscard]] WsClientHandle StartIocpClient();
// Closes every connection still open (in order, within the close wait), delivers their last
// callbacks and joins the threads.
void StopIocpClient(WsClientHandle client);

// Blocks until connected or failed (refused, unresolvable, or kTcplaneConnectTimeoutMs).
// Returns the connection handle (> 0, never reused) or 0.
inline constexpr uint32_t kTcplaneConnectTimeoutMs = 5000;
[[nodiscard]] int WsConnect(WsClientHandle client, CLinkCallBack* callback, const char* host, uint16_t port);

// Why the calling thread's last WsConnect failed: 0 after a success, else an errno value
// (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ...) or kWsErrorHostNotFound.
inline constexpr int kWsErrorHostNotFound = -1;
int WsGetLastError();

[[nodiscard]] int WsAsyncSend(WsClientHandle client, int connection, const WsSendBuffer* buffer);

// Closing calls: -1 for a handle that is unknown (or already forgotten), which a caller that
// closes on every path may pass over.
// Starts closing the connection; its callbacks finish on the library's threads. The close is
// orderly, so that what was sent reaches the peer: sends still queued are dropped, the one on
// its way is finished, then the peer gets the end of the stream while what it still sends is
// read and discarded, until it closes too or the close wait (WsSetCloseWait) has passed.
int WsDisconnect(WsClientHandle client, int connection);
// Forgets the handle (closing the connection as WsDisconnect does if still open); later calls
// with it are refused.
int WsCloseHandle(WsClientHandle client, int connection);
// Drops the connection at once, for one given up as stalled: unsent bytes are lost and the
// peer may see a reset. The handle stays known until WsCloseHandle.
int WsAbortConnection(WsClientHandle client, int connection);

// The longest an orderly close waits for the peer, for every later close of this client.
inline constexpr uint32_t kTcplaneCloseWaitMs = 1000;
void WsSetCloseWait(WsClientHandle client, uint32_t milliseconds);
