#pragma once
// The behaviour of the bridge's main window, without widgets: the records, the running links,
// the service, the two background threads, the exit paths and every command. The window
// (CZELBridgeDlg) forwards its messages here and is driven through BridgeView.
//
// Threads: every public member runs on the window thread, except that the work and work2
// threads are owned here and reach the window only by posting messages.
// Locks: m_recordLock guards m_records; m_linkLock guards m_links and the links' display
// fields; m_pendingLock guards m_pending. The only nesting is m_linkLock, then m_pendingLock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/config/record_map.h"
#include "bridge/config/settings_files.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/shell/bridge_view.h"
#include "platform/event.h"

inline constexpr int kMaxRecordsByWindow = 1000;

// Codes of UM_BRIDGECONTROL.
enum : uint32_t {
  kControlShowBalloon = 0x100,
  kControlStartService = 0x101,
  kControlStopService = 0x102,
  kControlExit = 0x200,
  kControlReadUser = 0x221,
};

class BridgeController {
 public:
  BridgeController(BridgeView& view, BridgeEvents& events, BridgeFolders folders);
  // The window's destruction: stops the threads, frees records and links.
  ~BridgeController();
  BridgeController(const BridgeController&) = delete;
  BridgeController& operator=(const BridgeController&) = delete;

  // Window creation: false fails it (the process then ends without a window).
  bool OnCreate();
  // Dialog initialisation, up to publishing the window and the automatic service start.
  void OnInitDialog();
  // The 1-second timer.
  void OnTimer();
  void OnBridgeControl(uint32_t code);
  // The cancel command: Escape, the close box.
  void OnCancel();
  // A minimise request from the system menu or the minimise box; true when the window is to
  // go on minimising (into the tray).
  void OnMinimize();

  bool IsExiting() const { return m_exiting.load(); }
  bool IsServiceOn() const { return m_serviceOn; }
  std::size_t RecordCount() const;

 private:
  void LoadRecordsAndFillList();
  int FillList();
  bool SaveRecords();
  void StartService();
  void StopService(bool byUser);
  void FinishExit(bool userExit);
  bool MayStop() const { return m_mayStop; }

  void WorkThread();
  void Work2Thread();

  BridgeView& m_view;
  BridgeEvents& m_events;
  const BridgeFolders m_folders;

  std::atomic<bool> m_exiting{false};  // set once, never cleared
  bool m_serviceOn = false;
  bool m_recordsChanged = false;
  bool m_mayConfigure = false;
  bool m_mayStop = false;
  ListColumn m_sortColumn = ListColumn::kLoginId;
  bool m_created = false;

  mutable std::mutex m_recordLock;
  RecordMap m_records;  // guarded by m_recordLock

  std::unique_ptr<platform::Event> m_work2Wake;  // automatic reset
  std::thread m_workThread;
  std::thread m_work2Thread;
};
