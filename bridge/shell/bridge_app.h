#pragma once
// CZELBridgeApp: the life of the bridge process from its command line to its exit.
//
// Owned by main(); runs on the main thread. Owns the instance lock and, while it runs, the
// language table and the main window.

#include <filesystem>
#include <memory>

#include "bridge/shell/bridge_events.h"
#include "bridge/support/qb_mutex.h"
#include "platform/time.h"

// Exit statuses of zelbridge (a crash ends it with 1, see bridge/support/crash).
enum : int {
  kExitOk = 0,           // ended as asked; also --help, --version, and a start that only
                         // brings a running bridge forward
  kExitCheckFailed = 1,  // --check found a problem
  kExitStartFailed = 3,  // the window, the station transport or a work thread could not start
};

class CZELBridgeApp {
 public:
  // Opens the instance mutex; the exit event and the other four events are opened by main
  // around it, in the order the station software expects them to exist.
  CZELBridgeApp();
  ~CZELBridgeApp();

  // Runs the whole start-up, the modal main window and the exit; returns the exit status.
  [[nodiscard]] int Run(int argc, char** argv, BridgeEvents& events, const platform::SYSTEMTIME& processStart);

 private:
  QB_Mutex m_instanceLock;
  bool m_instanceLockHeld = false;
};

// The bridge's data folder: the common application data folder and "Quenbrook".
std::filesystem::path DataFolderPath();

// An administrator's first-word command (bridge_commands.h), run before anything of the bridge
// is opened; its exit status, or -1 when the first argument names none.
[[nodiscard]] int RunCommandIfGiven(int argc, char** argv);

// Asks a running bridge to restore and raise its window; false when none runs.
[[nodiscard]] bool ActivateRunningInstance();
