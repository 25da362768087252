/*
 * Runs the firewall rule on a thread of its own, so Request does not wait for it. Request puts the
 * port into m_pending under m_lock; Run takes it out, calls the rule without the lock and traces
 * the report. There is one slot, so 24001 and then 24002 requested during a run lead to one more
 * run, for 24002. m_changed wakes Run for work and WaitIdle when a run is over.
 */
#include "bridge/shell/firewall_step.h"

#include "platform/trace.h"

using platform::TraceLevel;

// Run starts as soon as m_thread is initialised, so the members it uses must be declared before
// m_thread.
FirewallStep::FirewallStep(Rule rule, std::chrono::milliseconds limit)
    : m_rule(std::move(rule)), m_limit(limit), m_thread([this] { Run(); }) {}

FirewallStep::~FirewallStep() {
  {
    std::lock_guard lock(m_lock);
    m_stop = true;
    // Only a port not yet taken is dropped; the join still waits for a rule that is running.
    m_pending.reset();
  }
  m_changed.notify_all();
  m_thread.join();
}

void FirewallStep::Request(int port) {
  {
    std::lock_guard lock(m_lock);
    m_pending = port;
  }
  m_changed.notify_all();
}

bool FirewallStep::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_lock);
  return m_changed.wait_for(lock, timeout, [this] { return !m_pending && !m_busy; });
}

void FirewallStep::Run() {
  std::unique_lock lock(m_lock);
  for (;;) {
    m_changed.wait(lock, [this] { return m_stop || m_pending.has_value(); });
    if (m_stop) return;
    const int port = *m_pending;
    m_pending.reset();
    // Set under the same lock that empties m_pending, so WaitIdle cannot see both clear while a
    // run is about to start.
    m_busy = true;
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    const FirewallReport report = m_rule(port, started + m_limit);
    Trace(port, report);
    lock.lock();
    m_busy = false;
    m_changed.notify_all();
  }
}

void FirewallStep::Trace(int port, const FirewallReport& report) const {
  for (const std::string& change : report.changes) {
    platform::TraceF(TraceLevel::kNotice, "[ZELBridge] - Firewall: %s", change.c_str());
  }
  for (const std::string& failure : report.failures) {
    platform::TraceF(TraceLevel::kWarning, "[ZELBridge] - Firewall: %s", failure.c_str());
  }
  if (report.timedOut) {
    platform::TraceF(TraceLevel::kWarning,
                     "[ZELBridge] - Firewall: the step for TCP %d did not finish within %g s; the bridge goes on "
                     "without waiting for it.",
                     port, std::chrono::duration<double>(m_limit).count());
    return;
  }
  if (report.kind == FirewallKind::kNone) {
    platform::TraceF("[ZELBridge] - Firewall: neither firewalld nor an active ufw found; TCP %d is left as this "
                     "machine's firewall has it.",
                     port);
    return;
  }
  if (report.changes.empty() && report.failures.empty()) {
    platform::TraceF("[ZELBridge] - Firewall: %s already lets TCP %d in (rule %s).", FirewallName(report.kind), port,
                     kFirewallRuleName);
  }
}
