#pragma once
// Whether the station takes what the link sends. The transport completes a message once it is
// written to the connection; a station that stops reading while its connection stays open
// leaves messages waiting and completes none. Once nothing was completed for the stall period
// while messages wait, the connection counts as lost.
//
// Threads: any (the link thread and report threads send, the transport's threads complete);
// atomics only. Times are millisecond tick counts, given by the caller.

#include <atomic>
#include <cstdint>

class CSendWatch {
 public:
  explicit CSendWatch(uint32_t stallMs) : m_stallMs(stallMs) {}

  // Before a message is offered to the transport; NotTaken when it was refused or busy.
  void Offering(uint32_t now);
  void NotTaken();
  // A message came back from the transport, sent or dropped.
  void Completed(uint32_t now);
  // A new connection starts with a full stall period.
  void NewConnection(uint32_t now);

  bool Stalled(uint32_t now) const;
  bool Waiting() const { return m_waiting.load() > 0; }
  // How often a waiter looks again while messages wait.
  uint32_t CheckPeriodMs() const;
  // How long from `now` until a stall could be declared at the earliest (UINT32_MAX while
  // nothing waits): a waiter that sleeps this long misses none.
  uint32_t MsUntilStalled(uint32_t now) const;

 private:
  const uint32_t m_stallMs;
  std::atomic<int> m_waiting{0};
  std::atomic<uint32_t> m_lastProgress{0};
};
