/*
 * Flat functions over tcplane::Engine: a client handle is the Engine pointer cast to an integer,
 * and a connection handle is a number looked up in that engine. The lookup yields a shared_ptr, so
 * a connection lives through the call even if another thread forgets its handle meanwhile.
 * WsInitialize must come before StartIocpClient. StopIocpClient frees the engine, so the client
 * handle must not be used afterwards.
 */
#include "libs/tcplane/tcplane.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "libs/tcplane/connection.h"
#include "libs/tcplane/engine.h"

namespace {

std::atomic<int> g_initialised{0};

}  // namespace

bool WsInitialize(int /*flags*/) {
  g_initialised.fetch_add(1);
  return true;
}

void WsUninitialize() {
  // The count stays at zero on a surplus call. A failed exchange reloads it: two threads racing at
  // 1 leave 0, not -1.
  int count = g_initialised.load();
  while (count > 0 && !g_initialised.compare_exchange_weak(count, count - 1)) {
  }
}

WsClientHandle StartIocpClient() {
  if (g_initialised.load() == 0) return 0;
  auto* engine = new (std::nothrow) tcplane::Engine();
  return reinterpret_cast<WsClientHandle>(engine);
}

void StopIocpClient(WsClientHandle client) {
  tcplane::Engine* engine = tcplane::EngineOf(client);
  if (engine == nullptr) return;
  engine->Stop();
  delete engine;
}

namespace {

thread_local int t_lastConnectError = 0;

}  // namespace

int WsConnect(WsClientHandle client, CLinkCallBack* callback, const char* host, uint16_t port) {
  // Stands for the early return below; Connect gets the address and reports its own outcome there.
  t_lastConnectError = EINVAL;
  tcplane::Engine* engine = tcplane::EngineOf(client);
  if (engine == nullptr || host == nullptr) return 0;
  return engine->Connect(callback, host, port, &t_lastConnectError);
}

int WsGetLastError() { return t_lastConnectError; }

namespace {

// The open connection a handle names, or none for an unknown client or handle.
std::shared_ptr<tcplane::Connection> Known(WsClientHandle client, int connection) {
  tcplane::Engine* engine = tcplane::EngineOf(client);
  return engine != nullptr ? engine->Find(connection) : nullptr;
}

}  // namespace

int WsAsyncSend(WsClientHandle client, int connection, const WsSendBuffer* buffer) {
  auto target = buffer != nullptr ? Known(client, connection) : nullptr;
  return target ? target->Send(*buffer) : kWsSendRefused;
}

int WsDisconnect(WsClientHandle client, int connection) {
  auto target = Known(client, connection);
  if (!target) return -1;
  target->Close();
  return 0;
}

int WsCloseHandle(WsClientHandle client, int connection) {
  tcplane::Engine* engine = tcplane::EngineOf(client);
  // Forget takes the handle out of the table but hands over the connection, so it can still be
  // closed here.
  auto target = engine != nullptr ? engine->Forget(connection) : nullptr;
  if (!target) return -1;
  target->Close();
  return 0;
}

int WsAbortConnection(WsClientHandle client, int connection) {
  auto target = Known(client, connection);
  if (!target) return -1;
  target->Abort();
  return 0;
}

void WsSetCloseWait(WsClientHandle client, uint32_t milliseconds) {
  if (tcplane::Engine* engine = tcplane::EngineOf(client)) engine->SetCloseWaitMs(milliseconds);
}
