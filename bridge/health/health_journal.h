#pragma once
// Health in the journal, debounced: a link that stays down for a whole period (a setting,
// 60 s by default) gets one warning line naming it, what is down and why; one info line when it
// is healthy again, with how long it was down. A link that flaps never stays down a whole
// period, and a second warning waits at least a period after the first, so there is at most
// one pair of lines per link per period.
//
// Threads: one (the program's once-a-second pass). Pure logic over the observations it is
// given; the times come from the caller, so tests drive the periods with their own clock.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/trace.h"

namespace health {

class HealthJournal {
 public:
  using Clock = std::chrono::steady_clock;

  struct Observation {
    std::string_view name;  // the link's name; links are told apart without regard to case
    bool down = false;      // enabled, running and not healthy
  };
  struct Line {
    platform::TraceLevel level;
    std::string text;
  };
  // What is down and why, for the warning: "recorder backing off: login failed (HTTP 401)".
  using Why = std::function<std::string(std::string_view name)>;

  explicit HealthJournal(std::chrono::seconds period);

  // One pass over the links being watched now; a link missing from it stopped being watched
  // (stopped, disabled, the service off) and is forgotten without a line. Returns the lines to
  // write, in the order of the observations.
  std::vector<Line> Pass(Clock::time_point now, std::span<const Observation> links, const Why& why);

  std::chrono::seconds Period() const { return m_period; }

 private:
  struct State {
    std::optional<Clock::time_point> downSince;
    std::optional<Clock::time_point> lastWarning;
    bool warned = false;
    uint64_t seenInPass = 0;
  };

  const std::chrono::seconds m_period;
  std::unordered_map<std::string, State> m_links;  // by lower-cased name
  uint64_t m_pass = 0;
};

}  // namespace health
