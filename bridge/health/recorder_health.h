#pragma once
// The one thing a recorder client tells about its session: connecting, up, failed (in words,
// with the pause before the next try), off, and for subscribing families when the recorder's
// subscription runs out. The link's health record implements it; a client without one uses
// NoRecorderHealth(). Calls are cheap (a small lock of the record) and never wait for the
// link, so a client may make them from any of its threads, with or without its own locks.

#include <chrono>
#include <optional>
#include <string_view>

namespace health {

class RecorderHealth {
 public:
  using Moment = std::chrono::system_clock::time_point;

  // A session is being set up (login, first reads).
  virtual void RecorderConnecting() = 0;
  // The session works: the recorder answered its reads.
  virtual void RecorderUp() = 0;
  // The session failed; the client tries again after retryIn.
  virtual void RecorderFailed(std::string_view words, std::chrono::milliseconds retryIn) = 0;
  // The client stopped for good.
  virtual void RecorderOff() = 0;
  // When the recorder's alarm subscription runs out; none: no subscription.
  virtual void SubscriptionExpires(std::optional<Moment> at) = 0;

 protected:
  ~RecorderHealth() = default;
};

// Takes every call and keeps nothing.
RecorderHealth& NoRecorderHealth();

}  // namespace health
