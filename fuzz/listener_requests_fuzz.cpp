// Bytes a sender might send to the HTTP listener, through the request reader as a connection
// feeds it: the first byte picks the size of each read, the rest is the stream. Checks what the
// listener relies on: only answered requests under the listened path are handed on, bodies stay
// within their limit, the budget share is given back, and the buffered input stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/listener/body_budget.h"
#include "bridge/listener/listen_url.h"
#include "bridge/listener/request_reader.h"
#include "fuzz/fuzz_target.h"

namespace {

using listener::RequestReader;
using Step = RequestReader::Step;

constexpr uint64_t kGroup = 3;
constexpr std::string_view kPath = "/LAPI/V1.0/System/Event/Notification/Alarm";
constexpr listener::RequestLimits kLimits{2048, 1024};
constexpr std::size_t kBudget = 1536;

void Require(bool condition) {
  if (!condition) std::abort();
}

void Serve(std::string_view stream, std::size_t piece, listener::BodyBudget& budget) {
  RequestReader reader(kLimits, budget, [](std::string_view target) {
    return listener::IsUnderPath(target, kPath) ? kGroup : 0;
  });
  std::string pending;
  std::size_t offset = 0;
  for (int steps = 0; steps < 100000; ++steps) {
    std::size_t used = 0;
    Step step = reader.Feed(pending, used);
    Require(used <= pending.size());
    pending.erase(0, used);
    Require(budget.InUse() <= kBudget);
    switch (step) {
      case Step::kSendContinue:
        continue;
      case Step::kNeedMore: {
        // The connection gives up when its buffer is full.
        if (offset >= stream.size() || pending.size() >= kLimits.maxHeaderBytes + piece) return;
        std::size_t n = std::min(piece, stream.size() - offset);
        pending.append(stream.substr(offset, n));
        offset += n;
        continue;
      }
      case Step::kAnswer: {
        Require(reader.Route() == kGroup);
        std::string target = reader.TakeTarget();
        Require(listener::IsUnderPath(target, kPath));
        std::string body = reader.TakeBody();
        Require(body.size() <= kLimits.maxBodyBytes);
        Require(reader.BudgetShare() == 0);
        if (!reader.KeepAlive()) return;
        reader.Reset();
        continue;
      }
      case Step::kNotFound:
      case Step::kDrop:
      case Step::kClose:
        Require(reader.BudgetShare() == 0);
        return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  listener::BodyBudget budget(kBudget);
  Serve(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), piece, budget);
  Require(budget.InUse() == 0);
  return 0;
}
