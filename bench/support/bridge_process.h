#pragma once
// The bridge as the station software runs it, for the benchmarks: a zelbridge process started
// with "Service" in a folder root of its own, and the station's side of the named events. It
// can be killed and started again on the same files, as after a crash.
//
// Owned by the bench's main thread. The destructor ends a bridge still running (exit event,
// then SIGKILL after a grace period) and removes the folder root.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/config/link_record.h"
#include "platform/event.h"

namespace benchsupport {

class BridgeProcess {
 public:
  BridgeProcess();
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Writes the link file (and the listener port into ZELBridge.ini when one is given), starts
  // the bridge and waits for its ready event. False, with the reason in error, when any step
  // fails.
  bool Start(const std::vector<tagZELClientData>& records, std::chrono::milliseconds readyLimit, std::string* error,
             std::optional<uint16_t> listenerPort = std::nullopt);
  // Starts the bridge again on the files it left and waits for its ready event; its output is
  // added to the same log.
  bool Relaunch(std::chrono::milliseconds readyLimit, std::string* error);
  // Ends the process at once (SIGKILL), as a crash or an operator's kill would, and reaps it.
  void Kill();
  // Whether the process ended by itself: its exit status (128 + the signal), reaped; nothing
  // while it runs.
  std::optional<int> Ended();

  pid_t Pid() const { return m_pid; }
  bool Running() const { return m_pid > 0; }
  // The run's folder root (removed with this object): room for the other processes' files.
  const std::filesystem::path& Root() const { return m_root; }

  // The station's service starts (start and update events) or stops (start reset, update set).
  void StartService();
  void StopService();

  // Sets the exit event and waits for the process; its exit code, nothing at the deadline.
  std::optional<int> Exit(std::chrono::milliseconds limit);

  // What the bridge wrote to its standard output and error so far.
  std::string Output() const;
  // Waits until a line holding `text` appears in the output; that line, nothing at the deadline.
  std::optional<std::string> WaitForLine(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  bool Spawn(bool appendLog, std::chrono::milliseconds readyLimit, std::string* error);
  std::optional<int> WaitExit(std::chrono::milliseconds limit);

  std::filesystem::path m_root;
  std::filesystem::path m_log;
  std::string m_namespace;
  std::unique_ptr<platform::Event> m_exit;
  std::unique_ptr<platform::Event> m_ready;
  std::unique_ptr<platform::Event> m_serviceStart;
  std::unique_ptr<platform::Event> m_serviceUpdate;
  pid_t m_pid = -1;
};

}  // namespace benchsupport
