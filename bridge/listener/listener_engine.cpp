/*
 * Runs the worker threads and keeps the table of open ports. Attach opens a port for its first
 * route and Detach closes it after its last, both changing the table under m_mutex. The closing
 * itself happens after that lock is released, on a listener already taken out of the table. Stop
 * ends ports, io_contexts and threads in that order, and Attach refuses from then on.
 */
#include "bridge/listener/listener_engine.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "bridge/listener/port_listener.h"
#include "platform/trace.h"

namespace listener {

ListenerEngine::ListenerEngine(const EventServerOptions& options, DispatchFunction dispatch)
    : m_context(options, std::move(dispatch)) {
  const unsigned threads = std::max(1u, options.threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      auto worker = std::make_unique<ListenerWorker>();
      // The thread keeps a raw pointer: the worker lives on the heap, so moving its unique_ptr
      // into m_workers leaves the address valid.
      ListenerWorker* running = worker.get();
      worker->thread = std::thread([running] { running->io.run(); });
      pthread_setname_np(worker->thread.native_handle(), "HttpListener");
      m_workers.push_back(std::move(worker));
    }
  } catch (const std::system_error&) {
    if (m_workers.empty()) throw;  // a smaller pool still serves
  }
}

ListenerEngine::~ListenerEngine() { Stop(); }

bool ListenerEngine::Attach(const ListenUrl& url, uint64_t urlGroupId) {
  std::lock_guard lock(m_mutex);
  if (m_stopped) return false;
  auto found = m_ports.find(url.port);
  if (found == m_ports.end()) {
    auto port = std::make_shared<PortListener>(m_context);
    std::string error;
    if (!port->Open(url.port, m_workers, error)) {
      // Owners try again every few seconds: one line for the whole time the port is held.
      if (m_failingPorts.insert(url.port).second) {
        platform::TraceF(platform::TraceLevel::kWarning, "[ZELBridge] HTTP listener cannot listen on port %u: %s\n",
                         static_cast<unsigned>(url.port), error.c_str());
      }
      return false;
    }
    // A port is in the set only if its failure was traced, so one that opens at the first try
    // stays silent.
    if (m_failingPorts.erase(url.port) != 0) {
      platform::TraceF(platform::TraceLevel::kNotice, "[ZELBridge] HTTP listener listens on port %u now\n",
                       static_cast<unsigned>(url.port));
    }
    port->StartAccepting();
    found = m_ports.emplace(url.port, std::move(port)).first;
  }
  found->second->AddRoute(url.path, urlGroupId);
  return true;
}

void ListenerEngine::Detach(uint16_t port, uint64_t urlGroupId) {
  std::shared_ptr<PortListener> emptied;
  {
    std::lock_guard lock(m_mutex);
    auto found = m_ports.find(port);
    // RemoveRoute answers true once no route is left; until then the port stays open for the other
    // groups.
    if (found == m_ports.end() || !found->second->RemoveRoute(urlGroupId)) return;
    emptied = std::move(found->second);
    m_ports.erase(found);
  }
  emptied->Close();
}

uint16_t ListenerEngine::LocalPort(uint16_t port) {
  std::lock_guard lock(m_mutex);
  auto found = m_ports.find(port);
  // The table key is the port the URL names: for port 0 the entry stays under 0, while the
  // listener reports the port it was given.
  return found == m_ports.end() ? 0 : found->second->LocalPort();
}

void ListenerEngine::Stop() {
  std::map<uint16_t, std::shared_ptr<PortListener>> ports;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return;
    m_stopped = true;
    ports.swap(m_ports);
  }
  for (auto& entry : ports) entry.second->Close();
  ports.clear();
  for (auto& worker : m_workers) {
    // Dropping the guard alone would let run() go on until pending handlers are done; stop() makes
    // it return without them, so the join below does not wait for idle connections.
    worker->work.reset();
    worker->io.stop();
  }
  for (auto& worker : m_workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  // Connections still held by handlers that never ran end with their worker's io_context, after
  // its deadline list: they must not look for themselves in it then.
  for (auto& worker : m_workers) worker->deadlines.Clear();
}

}  // namespace listener
