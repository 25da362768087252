#pragma once
// ListenerEngine: the I/O side of the event server. A fixed pool of workers, each one thread
// running its own io_context; every port in use has an accepting socket on every worker (the
// kernel spreads new connections over them), and a connection stays on the worker that
// accepted it, so its handlers need no strand and no lock of their own.
//
// Threads: the worker threads are started by the constructor and joined by Stop (or the
// destructor). Attach, Detach and LocalPort may be called from any thread, also with the server
// lock held: none of them waits for a worker. m_mutex guards m_ports, m_failingPorts and
// m_stopped.
// Ownership: owned by CEventServer; owns the workers and the shared context.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "bridge/listener/listen_url.h"
#include "bridge/listener/listener_context.h"
#include "bridge/listener/listener_worker.h"

namespace listener {

class PortListener;

class ListenerEngine {
 public:
  // Throws std::system_error when no thread can be started.
  ListenerEngine(const EventServerOptions& options, DispatchFunction dispatch);
  ~ListenerEngine();
  ListenerEngine(const ListenerEngine&) = delete;
  ListenerEngine& operator=(const ListenerEngine&) = delete;

  // Serves the URL's path for the URL group, listening on its port first when no group uses
  // the port yet. False when the port cannot be had: traced with the port and the reason the
  // first time, and once more when the port is had after all, however often it is tried.
  [[nodiscard]] bool Attach(const ListenUrl& url, uint64_t urlGroupId);
  // The URL group's path is served no more; the last group of a port closes the port.
  void Detach(uint16_t port, uint64_t urlGroupId);
  // The port actually listened on for a URL's port; 0 when none.
  uint16_t LocalPort(uint16_t port);

  // Closes every port and connection and joins the threads; later calls do nothing.
  void Stop();

 private:
  ListenerContext m_context;  // outlives the workers, whose io_contexts end the last connections
  std::vector<std::unique_ptr<ListenerWorker>> m_workers;
  std::mutex m_mutex;
  std::map<uint16_t, std::shared_ptr<PortListener>> m_ports;  // by the port the URLs name
  std::set<uint16_t> m_failingPorts;  // could not be had at the last try, and said so
  bool m_stopped = false;
};

}  // namespace listener
