#pragma once
// What every connection of the listener shares: the limits, the body budget, the count of open
// connections and the server that requests are dispatched to.
//
// Threads: read by every I/O thread; the counters are atomic. Owned by the ListenerEngine, which
// destroys it only after its I/O threads have ended and every connection is gone.

#include <atomic>
#include <cstddef>

#include "bridge/listener/body_budget.h"
#include "bridge/listener/event_server.h"
#include "bridge/listener/request_reader.h"

namespace listener {

struct ListenerContext {
  ListenerContext(const EventServerOptions& serverOptions, CEventServer& eventServer)
      : options(serverOptions),
        limits{serverOptions.maxHeaderBytes, serverOptions.maxBodyBytes},
        budget(serverOptions.bodyBudgetBytes),
        server(eventServer) {}

  // One more open connection, unless the cap is reached.
  bool TryOpenConnection() {
    std::size_t open = connections.load(std::memory_order_relaxed);
    do {
      if (open >= options.maxConnections) return false;
    } while (!connections.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    return true;
  }
  void CloseConnection() { connections.fetch_sub(1, std::memory_order_relaxed); }

  const EventServerOptions options;
  const RequestLimits limits;
  BodyBudget budget;
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> capReported{false};  // one trace line per time the cap is reached
  CEventServer& server;
};

}  // namespace listener
