#include "bridge/listener/listener_engine.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "bridge/listener/port_listener.h"
#include "platform/trace.h"

namespace listener {

ListenerEngine::ListenerEngine(const EventServerOptions& options, CEventServer& server)
    : m_context(options, server),
      m_io(static_cast<int>(std::max(1u, options.threads))),
      m_work(boost::asio::make_work_guard(m_io)) {
  const unsigned threads = std::max(1u, options.threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      m_threads.emplace_back([this] { m_io.run(); });
      pthread_setname_np(m_threads.back().native_handle(), "HttpListener");
    }
  } catch (const std::system_error&) {
    if (m_threads.empty()) throw;  // a smaller pool still serves
  }
}

ListenerEngine::~ListenerEngine() { Stop(); }

bool ListenerEngine::Attach(const ListenUrl& url, uint64_t urlGroupId) {
  std::lock_guard lock(m_mutex);
  if (m_stopped) return false;
  auto found = m_ports.find(url.port);
  if (found == m_ports.end()) {
    auto port = std::make_shared<PortListener>(m_io, m_context);
    std::string error;
    if (!port->Open(url.port, error)) {
      platform::TraceF("[ZELBridge] HTTP listener cannot listen on port %u: %s\n", static_cast<unsigned>(url.port),
                       error.c_str());
      return false;
    }
    port->StartAccepting(static_cast<unsigned>(m_threads.size()));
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
    if (found == m_ports.end() || !found->second->RemoveRoute(urlGroupId)) return;
    emptied = std::move(found->second);
    m_ports.erase(found);
  }
  emptied->Close();
}

uint16_t ListenerEngine::LocalPort(uint16_t port) {
  std::lock_guard lock(m_mutex);
  auto found = m_ports.find(port);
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
  m_work.reset();
  m_io.stop();
  for (auto& thread : m_threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace listener
