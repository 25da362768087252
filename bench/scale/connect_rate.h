#pragma once
// Connections the recorder simulators accepted, sampled once a second on a thread of its own:
// the peak rate since the last Restart and the count at any moment.
//
// Threads: the owner calls Restart, Peak and Total from one thread; the sampler thread (joined
// by the destructor) asks the simulators through `count`, which must allow calls from both
// threads. m_lock guards the figures.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace scalebench {

class ConnectRate {
 public:
  // count: connections accepted so far by every simulator of the run.
  explicit ConnectRate(std::function<uint64_t()> count);
  ~ConnectRate();
  ConnectRate(const ConnectRate&) = delete;
  ConnectRate& operator=(const ConnectRate&) = delete;

  // Starts a new window for Peak.
  void Restart();
  // The highest count of connections in one second of the window.
  uint64_t Peak() const;
  // Connections accepted since the simulator started (asked now).
  uint64_t Total();

 private:
  void Run();

  std::function<uint64_t()> m_count;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stopping = false;
  uint64_t m_peak = 0;
  std::thread m_thread;
};

}  // namespace scalebench
