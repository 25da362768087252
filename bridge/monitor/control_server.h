#pragma once
// ControlServer: the bridge's end of its control socket (control_socket.h). One thread runs an
// I/O context that accepts connections, checks each peer (peer_access.h), reads one request
// line within a deadline, hands it to the handler and writes the answer back.
//
// Threads: Start and the destructor on the owner's thread; the handler runs on the server's
// thread, one request at a time, and must not block for long (the status snapshot waits for
// no link). Bounds: a request line of kMaxRequestBytes, kMaxConnections at once, each done
// within kConnectionDeadline or closed.
// Ownership: owns its thread, its sockets and the socket file, which it removes when it ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bridge/monitor/control_socket.h"
#include "bridge/monitor/peer_access.h"

namespace monitor {

class ControlServer {
 public:
  static constexpr int kMaxConnections = 8;
  static constexpr std::chrono::seconds kConnectionDeadline{5};

  // The answer to one request (a JSON document).
  using Handler = std::function<std::string(const ControlRequest& request)>;

  // Null, with the reason in `error`, when the socket cannot be made. An old socket file of an
  // ended bridge is replaced. groupsOf: the user database (tests give their own).
  static std::unique_ptr<ControlServer> Start(const std::filesystem::path& socketPath, Handler handler,
                                              std::string& error, GroupsOf groupsOf = SystemGroupsOf);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& Path() const;

 private:
  struct State;
  explicit ControlServer(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace monitor
