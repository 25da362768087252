#pragma once
// The behaviour of the bridge's main window, without widgets: the records, the running links,
// the service, the current user's rights, the two background threads, the exit paths and
// every command. The window (CZELBridgeDlg) forwards its messages here and is driven through
// BridgeView. The code is split by idea: bridge_controller.cpp (life, threads, exit),
// list_commands.cpp (Add, Delete, Edit, selection, sorting), service_control.cpp (service,
// tick boxes, ">"), link_display.cpp (the links' state in the list).
//
// Threads: every public member runs on the window thread. The work thread only posts
// messages; the work2 thread takes links from m_pending and destroys them. Both end on the
// station's exit event or on m_localStop, this process's own stop, which never reaches the
// station's events (a set exit event would also end the next bridge the station starts).
// Ownership: the controller owns the records (m_records), the running links (m_links) and the
// links awaiting destruction (m_pending); the view and the backend are not owned.
// Locks: m_recordLock guards m_records; m_linkLock guards m_links with the display fields of
// each entry; m_pendingLock guards m_pending. The only nesting is m_linkLock, then
// m_pendingLock. Links are destroyed with no lock held.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "bridge/config/link_store.h"
#include "bridge/config/record_map.h"
#include "bridge/config/settings_files.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/shell/bridge_view.h"
#include "bridge/shell/current_user.h"
#include "bridge/shell/running_link.h"
#include "platform/event.h"
#include "platform/thread_progress.h"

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
  // `version` is the program's version, for the start-up trace line.
  BridgeController(BridgeView& view, BridgeEvents& events, BridgeFolders folders,
                   ServiceBackend& backend, std::string version = "unknown");
  // The window's destruction: stops the threads, frees records and links, closes the
  // transport.
  virtual ~BridgeController();
  BridgeController(const BridgeController&) = delete;
  BridgeController& operator=(const BridgeController&) = delete;

  // Window creation: false fails it (the process then ends without a window, its threads
  // ended by the process's own stop).
  [[nodiscard]] bool OnCreate();
  // Dialog initialisation, up to publishing the window and the automatic service start.
  void OnInitDialog();
  // The 1-second timer.
  void OnTimer();
  void OnBridgeControl(uint32_t code);
  // The cancel command: Escape, the close box.
  void OnCancel();
  // SIGTERM or SIGINT: the steps of the station's exit request, without setting the station's
  // exit event.
  void OnTerminationSignal(int signal);
  // A minimise request; saves changed records before the window hides into the tray.
  void OnMinimize();

  // List and button commands.
  void OnAdd();
  void OnDelete();
  void OnEdit();
  void OnStartStop();
  void OnSelectionChanged();
  void OnColumnClick(int column);
  // A click on a row's tick box, before the list would toggle it; the controller sets the
  // tick itself when the change goes ahead.
  void OnTickBoxClick(int row);

  // Messages of the links.
  void OnLinkState(uint64_t row, bool connected);
  void OnLinkNote(uint64_t row);
  // The status column's colour and icon follow each running link's health; called every
  // second (with the timer) and whenever links start or stop.
  void ShowLinkHealth();

  // The work thread's progress, for the service watchdog.
  const platform::ThreadProgress& WorkThreadProgress() const { return m_workProgress; }

  bool IsExiting() const { return m_exiting.load(); }
  bool HasExited() const { return m_exitDone; }
  bool IsServiceOn() const { return m_serviceOn; }
  const CurrentUser& User() const { return m_user; }
  std::size_t RecordCount() const;
  bool HasRecord(const std::string& key) const;
  std::size_t RunningLinkCount() const;
  std::size_t PendingLinkCount() const;
  // The record waits for a password that is stored but could not be opened on this machine.
  bool NeedsPassword(const tagZELClientData& record) const;

 protected:
  // Starts one of the two background threads; tests make it fail.
  virtual std::thread StartThread(std::function<void()> body);

 private:
  struct LinkEntry {
    std::unique_ptr<RunningLink> link;
    bool connected = false;       // display: the last state shown
    bool neverConnected = true;   // display: no connected report yet
    health::HealthLevel shownLevel = health::HealthLevel::kDown;  // display: the colour shown; a started link is down until it says otherwise
  };

  // bridge_controller.cpp
  void LoadRecords();
  // Traces a failure with the path and the reason; a message box only when `personAsked`
  // and someone can see the window (never on an exit or a station's request).
  bool SaveRecords(bool personAsked);
  void SaveChangedRecords(bool personAsked);
  void FinishExit(bool userExit);
  // Runs one settings write; a failure is traced with the file and the system's reason.
  void WriteOrTrace(const std::function<bool()>& write, const std::filesystem::path& file, const char* what) const;
  void WorkThread();
  void Work2Thread();
  // list_commands.cpp
  int FillList();
  void ShowRecordColumns(int row, const tagZELClientData& record);
  void SortList();
  void UpdateAddButton();
  // service_control.cpp
  void StartService(bool byUser);
  void StopService(bool byUser);
  void StartRowLink(int row, tagZELClientData& record);
  void HandOver(std::unique_ptr<RunningLink> link);
  void ShowNoPrivilege();
  // Column 4 of a row whose link is not running: empty, or the note that it needs its password.
  std::string IdleNote(const tagZELClientData& record) const;
  // link_display.cpp
  void SyncLinkRows();
  // Tells the backend the configured links as the records now have them.
  void PublishLinks();

  BridgeView& m_view;
  BridgeEvents& m_events;
  const BridgeFolders m_folders;
  ServiceBackend& m_backend;

  const std::string m_version;
  std::atomic<bool> m_exiting{false};  // set once, never cleared
  bool m_exitDone = false;             // the exit steps ran; set once
  bool m_serviceOn = false;
  bool m_recordsChanged = false;
  CurrentUser m_user;
  ListColumn m_sortColumn = ListColumn::kLoginId;
  bool m_transportOpen = false;

  mutable std::mutex m_recordLock;
  RecordMap m_records;         // guarded by m_recordLock
  SealedPasswordMap m_sealed;  // window thread: passwords stored but not opened, by record key

  mutable std::mutex m_linkLock;
  std::unordered_map<std::string, LinkEntry> m_links;  // guarded by m_linkLock

  mutable std::mutex m_pendingLock;
  std::deque<std::unique_ptr<RunningLink>> m_pending;  // guarded by m_pendingLock

  std::unique_ptr<platform::Event> m_work2Wake;  // automatic reset
  platform::Event m_localStop{platform::Event::ResetMode::kManual};
  platform::ThreadProgress m_workProgress;
  std::thread m_workThread;
  std::thread m_work2Thread;
};
