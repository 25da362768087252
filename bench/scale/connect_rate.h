#pragma once
// Connections the recorder simulator accepted, sampled once a second on a thread of its own:
// the peak rate since the last Restart and the count at any moment.
//
// Threads: the owner calls Restart, Peak and Total from one thread; the sampler thread (joined
// by the destructor) polls the simulator. m_lock guards the figures.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tools/raysharp-sim/sim_driver.h"

namespace scalebench {

class ConnectRate {
 public:
  explicit ConnectRate(sim::RaysharpSim& simulator);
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

  sim::RaysharpSim& m_simulator;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stopping = false;
  uint64_t m_peak = 0;
  std::thread m_thread;
};

}  // namespace scalebench
