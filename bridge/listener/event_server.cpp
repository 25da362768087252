/*
 * Keeps the tables that tie owners to listened URLs and sends requests through them. A URL is
 * reduced to its canonical form, which maps to a numeric group id, and the id leads to the
 * listener holding the set of owners. A request arrives from the engine with that id and reaches
 * an owner only if the owner is in the set and its key equals the sender. The free functions at
 * the end publish one shared server and replace or stop it under a lock order of g_startStop
 * first, then g_serverPointer.
 */
#include "bridge/listener/event_server.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "bridge/health/process_metrics.h"
#include "bridge/listener/listen_url.h"
#include "bridge/listener/listener_engine.h"
#include "bridge/listener/url_listener.h"
#include "platform/event.h"
#include "platform/trace.h"

namespace {

// Holds the server lock for a scope; `held` is false when the lock could not be had.
class ServerLock {
 public:
  explicit ServerLock(QB_Mutex& mutex) : m_mutex(mutex), m_held(mutex.Lock(platform::kInfinite)) {}
  // Unlocks only what the constructor got, so a failed Lock is never paired with an Unlock.
  ~ServerLock() {
    if (m_held) m_mutex.Unlock();
  }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
  bool held() const { return m_held; }

 private:
  QB_Mutex& m_mutex;
  const bool m_held;
};

std::mutex g_startStop;  // serialises StartEventServer and StopEventServer
std::mutex g_serverPointer;
std::shared_ptr<CEventServer> g_server;  // guarded by g_serverPointer
std::atomic<bool> g_running{false};

// Needs g_startStop held. The pointer is taken out under its own lock, but Shutdown runs after
// that lock is released, so GetEventServer returns empty meanwhile instead of waiting for the I/O
// threads to end.
void StopLocked() {
  std::shared_ptr<CEventServer> server;
  {
    std::lock_guard lock(g_serverPointer);
    server.swap(g_server);
  }
  if (server) server->Shutdown();
}

}  // namespace

// The callback keeps a bare `this`, which stays valid because Shutdown destroys the engine before
// the tables and the lock go.
CEventServer::CEventServer(const EventServerOptions& options)
    : m_engine(std::make_unique<listener::ListenerEngine>(
          options, [this](uint64_t urlGroupId, std::string_view sender, std::string rawUrl, std::string body) {
            Dispatch(urlGroupId, sender, std::move(rawUrl), std::move(body));
          })) {}

CEventServer::~CEventServer() { Shutdown(); }

bool CEventServer::AddOwner(CEventOwner* owner) {
  if (owner == nullptr) return false;
  ServerLock lock(m_lock);
  if (!lock.held() || m_shutDown) return false;
  // Only the key is compared. URLs added to the owner since it was registered are not joined by
  // this call.
  if (auto registered = m_registrations.find(owner); registered != m_registrations.end()) {
    // Registered already: a new key needs RemoveOwner first.
    return registered->second.key == owner->Key();
  }

  std::vector<uint64_t> joined;
  for (const std::string& url : owner->Urls()) {
    if (JoinUrl(owner, url, joined)) continue;
    // Part-way: leave no trace of the owner in the listeners it joined.
    LeaveUrlGroups(owner, joined);
    return false;
  }
  m_owners.emplace(owner->Key(), owner);
  m_registrations.emplace(owner, Registration{owner->Key(), std::move(joined)});
  return true;
}

// Adds the owner to the URL's listener and records the group id in `joined`, which is what
// LeaveUrlGroups later undoes. On false, this URL has left no entry in the tables.
bool CEventServer::JoinUrl(CEventOwner* owner, const std::string& url, std::vector<uint64_t>& joined) {
  std::optional<listener::ListenUrl> where = listener::ParseListenUrl(url);
  if (!where) {
    platform::TraceF("[ZELBridge] HTTP listener cannot listen on \"%.260s\": not an http://HOST:PORT/PATH URL\n",
                     url.c_str());
    return false;
  }
  std::string canonical = listener::CanonicalUrl(*where);
  uint64_t urlGroupId = 0;
  if (auto known = m_urlGroups.find(canonical); known != m_urlGroups.end()) {
    urlGroupId = known->second;
  } else {
    // Ids are never reused, even when Attach fails. If group 3 is retired and its URL is
    // registered again, the new group gets a higher id, so a late request for 3 cannot reach the
    // new owners. Counting starts at 1 because a route of 0 means no group.
    urlGroupId = m_nextUrlGroupId++;
    // Attach comes before the table entries, so a failure needs no clean-up. A request that
    // arrives in between waits in Dispatch for m_lock and then finds the listener.
    if (!m_engine->Attach(*where, urlGroupId)) return false;
    m_urlGroups.emplace(canonical, urlGroupId);
    m_listeners.emplace(urlGroupId, std::make_unique<listener::CUrlListener>(urlGroupId, canonical, *where));
  }
  auto listener = m_listeners.find(urlGroupId);
  if (listener == m_listeners.end()) return false;
  listener->second->Owners().insert(owner);
  // Two URLs of one owner may have the same canonical form; their id is recorded once, just as the
  // set holds the owner once.
  if (std::find(joined.begin(), joined.end(), urlGroupId) == joined.end()) joined.push_back(urlGroupId);
  return true;
}

void CEventServer::LeaveUrlGroups(CEventOwner* owner, const std::vector<uint64_t>& urlGroups) {
  for (uint64_t urlGroupId : urlGroups) {
    auto listener = m_listeners.find(urlGroupId);
    if (listener == m_listeners.end()) continue;
    listener->second->Owners().erase(owner);
    // Retire erases the entry, so `listener` must not be used after this call.
    if (listener->second->Owners().empty()) Retire(urlGroupId);
  }
}

void CEventServer::Retire(uint64_t urlGroupId) {
  auto listener = m_listeners.find(urlGroupId);
  if (listener == m_listeners.end()) return;
  m_urlGroups.erase(listener->second->Url());
  // Closing never waits for an I/O thread, so it may happen under the lock; requests of this
  // URL still in flight find no listener and are dropped after their answer.
  m_engine->Detach(listener->second->Where().port, urlGroupId);
  // Comes last, because the URL and the port used above are read from this listener.
  m_listeners.erase(listener);
}

void CEventServer::RemoveOwner(CEventOwner* owner) {
  // Dispatch holds the same lock throughout its owner calls, so this waits until a running
  // OnHttpEvent has returned.
  ServerLock lock(m_lock);
  if (!lock.held() || m_shutDown) return;
  auto registered = m_registrations.find(owner);
  if (registered == m_registrations.end()) return;
  LeaveUrlGroups(owner, registered->second.urlGroups);
  // Several owners can share a key, so the range is searched for this very pointer. Erasing
  // invalidates `entry`, hence the break.
  auto [first, last] = m_owners.equal_range(registered->second.key);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second != owner) continue;
    m_owners.erase(entry);
    break;
  }
  // Erased last, since the group ids and the key used above live in this registration.
  m_registrations.erase(registered);
}

void CEventServer::Dispatch(uint64_t urlGroupId, std::string_view sender, std::string rawUrl, std::string body) {
  ServerLock lock(m_lock);
  if (!lock.held() || m_shutDown) return;
  auto listener = m_listeners.find(urlGroupId);
  if (listener == m_listeners.end()) return;
  const std::set<CEventOwner*>& served = listener->second->Owners();
  std::vector<CEventOwner*> owners;
  // The table's transparent comparison allows the lookup by string_view without building a string.
  auto [first, last] = m_owners.equal_range(sender);
  for (auto entry = first; entry != last; ++entry) {
    // If owners A and B both have the sender's key but only A registered this URL, only A gets the
    // request.
    if (served.contains(entry->second)) owners.push_back(entry->second);
  }
  // Counted per request, not per owner: a request for two owners counts as one.
  health::ProcessMetrics::Get().PushReceived();
  if (owners.empty()) health::ProcessMetrics::Get().PushDropped(health::PushDrop::kNoOwner);
  for (size_t i = 0; i < owners.size(); ++i) {
    // Each owner gets its own copy; the last one takes the request's.
    const bool lastOwner = i + 1 == owners.size();
    // An exception ends here, so the remaining owners still get the request and the I/O thread
    // goes on.
    try {
      owners[i]->OnHttpEvent(lastOwner ? std::move(rawUrl) : rawUrl, lastOwner ? std::move(body) : body);
    } catch (const std::exception& error) {
      platform::TraceF("[ZELBridge] HTTP listener: the owner of %.*s failed to take a request: %s\n",
                       static_cast<int>(sender.size()), sender.data(), error.what());
    } catch (...) {
      platform::TraceF("[ZELBridge] HTTP listener: the owner of %.*s failed to take a request\n",
                       static_cast<int>(sender.size()), sender.data());
    }
  }
}

uint16_t CEventServer::ListeningPort(std::string_view url) {
  std::optional<listener::ListenUrl> where = listener::ParseListenUrl(url);
  if (!where) return 0;
  ServerLock lock(m_lock);
  // The canonical form is looked up, so a different spelling of a registered URL finds the same
  // listener.
  if (!lock.held() || m_shutDown || !m_urlGroups.contains(listener::CanonicalUrl(*where))) return 0;
  return m_engine->LocalPort(where->port);
}

void CEventServer::Shutdown() {
  std::unique_ptr<listener::ListenerEngine> engine;
  {
    ServerLock lock(m_lock);
    if (m_shutDown) return;
    m_shutDown = true;
    // m_engine is null from here on; the other methods test m_shutDown under the lock before they
    // use it.
    engine = std::move(m_engine);
    m_owners.clear();
    m_registrations.clear();
    m_urlGroups.clear();
    m_listeners.clear();
  }
  // Outside the lock: an I/O thread may be waiting for it in Dispatch and must end.
  engine.reset();
}

bool StartEventServer() { return StartEventServer(EventServerOptions{}); }

bool StartEventServer(const EventServerOptions& options) {
  std::lock_guard startStop(g_startStop);
  // StopLocked rather than StopEventServer, because g_startStop is held already and a std::mutex
  // cannot be locked twice by one thread. If creating the new server then fails, no server is
  // left.
  StopLocked();
  std::shared_ptr<CEventServer> server;
  try {
    server = std::make_shared<CEventServer>(options);
  } catch (const std::exception& error) {
    platform::TraceF("[ZELBridge] HTTP listener cannot start: %s\n", error.what());
    return false;
  }
  std::lock_guard lock(g_serverPointer);
  g_server = std::move(server);
  return true;
}

void StopEventServer() {
  std::lock_guard startStop(g_startStop);
  StopLocked();
}

std::shared_ptr<CEventServer> GetEventServer() {
  std::lock_guard lock(g_serverPointer);
  return g_server;
}

bool IsEventServerRunning() { return g_running.load(); }

// Changes the flag alone; starting or stopping the server does not touch it.
void SetEventServerRunning(bool running) { g_running.store(running); }
