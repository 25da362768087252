#pragma once
// The firewall step of a service start, run off the window thread: opening the listener port
// may wait on D-Bus or on a ufw child, and the window must never wait for that. Each request
// runs with a time limit (10 s); past it the step stops waiting, traces the time-out and the
// bridge carries on. Requests made while one runs are merged: the latest port is what counts.
// Every change, failure and time-out is traced ("[ZELBridge] - Firewall: ...").
//
// Threads: Request() from any thread (the window thread); the rule runs on the step's own
// thread, which the destructor joins (a running step ends by its time limit).
// Locks: m_lock guards m_pending, m_busy and m_stop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/shell/firewall_rule.h"

inline constexpr std::chrono::milliseconds kFirewallStepLimit{10000};

class FirewallStep {
 public:
  using Rule = std::function<FirewallReport(int port, FirewallDeadline deadline)>;

  explicit FirewallStep(Rule rule, std::chrono::milliseconds limit = kFirewallStepLimit);
  ~FirewallStep();
  FirewallStep(const FirewallStep&) = delete;
  FirewallStep& operator=(const FirewallStep&) = delete;

  // Returns at once.
  void Request(int port);
  // Waits until no request waits or runs; false at the time-out.
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void Run();
  void Trace(int port, const FirewallReport& report) const;

  const Rule m_rule;
  const std::chrono::milliseconds m_limit;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::optional<int> m_pending;  // guarded by m_lock
  bool m_busy = false;           // guarded by m_lock
  bool m_stop = false;           // guarded by m_lock
  std::thread m_thread;          // last: it starts once the members above exist
};
