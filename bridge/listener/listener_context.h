#pragma once
// What every connection of the listener shares: the limits, the body budget, the count of open
// connections and where answered requests are dispatched.
//
// Threads: read by every I/O thread; the counters are atomic. Owned by the ListenerEngine, which
// destroys it only after its I/O threads have ended and every connection is gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/listener/body_budget.h"
#include "bridge/listener/event_server_options.h"
#include "bridge/listener/request_reader.h"

namespace listener {

// Hands one answered request on: URL group, sender, raw URL, body.
using DispatchFunction = std::function<void(uint64_t, std::string_view, std::string, std::string)>;

struct ListenerContext {
  ListenerContext(const EventServerOptions& serverOptions, DispatchFunction dispatchTo)
      : options(serverOptions),
        limits{serverOptions.maxHeaderBytes, serverOptions.maxBodyBytes},
        budget(serverOptions.bodyBudgetBytes),
        dispatch(std::move(dispatchTo)) {}

  // One more open connection, unless the cap is reached.
  [[nodiscard]] bool TryOpenConnection() {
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
  const DispatchFunction dispatch;
};

}  // namespace listener
