#pragma once
// CZELBridgeApp: the life of the bridge process from its command line to its exit.
//
// Owned by main(); runs on the main thread. Owns the instance lock and, while it runs, the
// language table and the main window.

#include <memory>

#include "bridge/shell/bridge_events.h"
#include "bridge/support/qb_mutex.h"
#include "platform/time.h"

class CZELBridgeApp {
 public:
  // Opens the instance mutex; the exit event and the other four events are opened by main
  // around it, in the order the station software expects them to exist.
  CZELBridgeApp();
  ~CZELBridgeApp();

  // Runs the whole start-up, the modal main window and the exit; returns the exit code.
  int Run(int argc, char** argv, BridgeEvents& events, const platform::SYSTEMTIME& processStart);

 private:
  QB_Mutex m_instanceLock;
  bool m_instanceLockHeld = false;
};

// Asks a running bridge to restore and raise its window; false when none runs.
bool ActivateRunningInstance();
