#pragma once
// The embedded HTTP listener: one process-wide CEventServer receives the requests that
// recorders push and hands each to the owner (CEventOwner) registered for its sender.
//
// Routing: every distinct URL that some owner registered has one URL listener; the listener
// serves the URL's port on every IPv4 and IPv6 address and every request target under the URL's
// path. GET and POST are dispatched once, with the sender's dotted IPv4 text, the raw target and
// the body, to every owner whose key equals the sender (two links may watch one recorder), and
// then answered with an empty 200 "OK": a sender waits for the answer before its next request,
// so its requests reach the owners in the order it sent them. Targets outside every registered
// path get 404; other verbs lose their connection without an answer; senders with genuine IPv6
// addresses are answered and not dispatched.
//
// Threads: a small fixed pool of I/O threads, owned by the server, serves every connection.
// AddOwner, RemoveOwner and Dispatch may be called from any thread; m_lock (a QB_Mutex) guards
// the owner table, the URL and listener tables and every listener's owner set, and is held
// while an owner's OnHttpEvent runs. StartEventServer and StopEventServer may be called from
// any thread; a process-wide lock serialises them.
// Ownership: the process-wide server is shared (GetEventServer); StopEventServer ends its
// threads and closes every socket before it returns, and a holder that still has the object
// afterwards finds it stopped (AddOwner fails, nothing is dispatched).

#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/listener/event_owner.h"
#include "bridge/listener/event_server_options.h"
#include "bridge/support/qb_mutex.h"

namespace listener {
class CUrlListener;
class ListenerEngine;
}  // namespace listener

class CEventServer {
 public:
  explicit CEventServer(const EventServerOptions& options);
  ~CEventServer();
  CEventServer(const CEventServer&) = delete;
  CEventServer& operator=(const CEventServer&) = delete;

  // Registers the owner under a copy of its key and URLs, opening a URL listener for each URL
  // that has none; other owners of the same key keep theirs. True exactly when this owner is
  // registered afterwards (also when it was already, under the same key); false (the owner then
  // is in no listener) when a URL is malformed or its port cannot be listened on, which is
  // traced once per port until the port is had; a later AddOwner tries again.
  [[nodiscard]] bool AddOwner(CEventOwner* owner);
  // Takes out exactly this owner; a listener left without owners is retired. Does nothing for an
  // owner that is not registered. After it returns, the owner's OnHttpEvent is not called again.
  void RemoveOwner(CEventOwner* owner);
  // Hands one request of a URL listener to every owner of that listener whose key is the sender
  // text, byte for byte; nothing when the listener is gone or no owner matches.
  void Dispatch(uint64_t urlGroupId, std::string_view sender, std::string rawUrl, std::string body);

  // The TCP port the URL is being listened on (the bound one where the URL asks for port 0);
  // 0 when the URL has no listener.
  uint16_t ListeningPort(std::string_view url);

  // Ends the I/O threads and closes every listener and connection; later calls do nothing.
  void Shutdown();

 private:
  // What AddOwner registered for one owner, so that RemoveOwner undoes exactly that.
  struct Registration {
    std::string key;
    std::vector<uint64_t> urlGroups;
  };

  // Each with m_lock held.
  [[nodiscard]] bool JoinUrl(CEventOwner* owner, const std::string& url, std::vector<uint64_t>& joined);
  void LeaveUrlGroups(CEventOwner* owner, const std::vector<uint64_t>& urlGroups);
  void Retire(uint64_t urlGroupId);

  QB_Mutex m_lock;
  std::multimap<std::string, CEventOwner*, std::less<>> m_owners;  // owner key -> its owners
  std::map<CEventOwner*, Registration> m_registrations;
  std::map<std::string, uint64_t> m_urlGroups;  // canonical URL -> URL-group id
  std::map<uint64_t, std::unique_ptr<listener::CUrlListener>> m_listeners;
  uint64_t m_nextUrlGroupId = 1;
  bool m_shutDown = false;
  std::unique_ptr<listener::ListenerEngine> m_engine;  // threads, ports and connections
};

// Creates the process-wide server with default options (a running one is stopped first).
[[nodiscard]] bool StartEventServer();
[[nodiscard]] bool StartEventServer(const EventServerOptions& options);
// Stops and releases the process-wide server; nothing when there is none. Callers clear the
// listener-running flag first.
void StopEventServer();
// The process-wide server; empty while none exists.
std::shared_ptr<CEventServer> GetEventServer();

// The listener-running flag: set by whoever started the server successfully, cleared by
// whoever stops it.
bool IsEventServerRunning();
void SetEventServerRunning(bool running);
