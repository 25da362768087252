/*
 * Takes the main window's controller from start to end: it opens the transport, starts two
 * threads, loads the records, publishes the window, and later stops, saves and frees everything.
 * The work thread turns the station's events into posted messages, which come back to
 * OnBridgeControl on the window thread. Links that are given up wait in m_pending until the work2
 * thread destroys them. Two flags order the exit: m_exiting says that it has begun, m_exitDone
 * that its steps have been entered. OnCreate must succeed before OnInitDialog runs.
 */
#include "bridge/shell/bridge_controller.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "bridge/config/link_store_load.h"
#include "bridge/lang/language.h"
#include "bridge/support/bridge_tick.h"
#include "bridge/support/file_limit.h"
#include "bridge/support/window_messages.h"
#include "libs/qbcmsact/qbcmsact.h"
#include "platform/termination_signals.h"
#include "platform/trace.h"

namespace {

using platform::TraceLevel;

// In milliseconds: after 10 seconds without an event the work thread sets the keepalive event
// itself, even while the window thread is busy.
constexpr uint32_t kWorkWaitMs = 10000;
// With the one-second timer, the window thread sets the keepalive event about every 8 seconds.
constexpr int kKeepaliveEveryTicks = 8;
constexpr char kSaveFailedTrace[] = "[ZELBridge] - Failed to save data @ start service.\n";

}  // namespace

// A strict ordering, as sorting needs: empty text comes before any other, two empty texts are
// equal, and case is ignored, so "abc" and "ABC" are equal too.
bool ListTextLess(const std::string& a, const std::string& b) {
  if (a.empty()) return !b.empty();
  if (b.empty()) return false;
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

BridgeController::BridgeController(BridgeView& view, BridgeEvents& events, BridgeFolders folders,
                                   ServiceBackend& backend, std::string version)
    : m_view(view), m_events(events), m_folders(std::move(folders)), m_backend(backend),
      m_version(std::move(version)) {}

std::thread BridgeController::StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

bool BridgeController::OnCreate() {
  if (!m_backend.OpenTransport()) return false;
  m_transportOpen = true;
  SetEvent(m_events.keepalive);
  // Made before the threads start, because Work2Thread dereferences it at once.
  m_work2Wake = std::make_unique<platform::Event>(platform::Event::ResetMode::kAuto);
  try {
    m_workThread = StartThread([this] { WorkThread(); });
  } catch (const std::system_error&) {
    platform::OutputDebugString("[ZELBridge] -Failed to create work thread.\n", TraceLevel::kError);
    return false;
  }
  try {
    m_work2Thread = StartThread([this] { Work2Thread(); });
  } catch (const std::system_error&) {
    platform::OutputDebugString("[ZELBridge] -Failed to create work2 thread.\n", TraceLevel::kError);
    // The bridge ends without a window: the work thread ends on this process's own stop.
    m_localStop.Set();
    m_workThread.join();
    return false;
  }
  return true;
}

void BridgeController::OnInitDialog() {
  const std::string title = LoadText("IDS_APP_TITLE");
  m_view.SetTitle(title);
  m_view.SetTrayTexts(title, LoadText("IDS_READY_MESSAGE"));
  AC_SetAppName(LoadText("IDS_ZEL").c_str());
  m_user.Clear();
  m_user.Read(m_folders);
  const std::string tips[kToolButtonCount] = {LoadText("IDS_ADD_ZEL"), LoadText("IDS_DEL_ZEL"),
                                              LoadText("IDS_EDIT_ZEL"), LoadText("IDS_START_ZEL")};
  m_view.SetButtonTips(tips);

  LoadRecords();
  const int ticked = FillList();
  PublishLinks();
  platform::TraceF("[ZELBridge] Started: version %s, data folder %s, install folder %s, %zu link(s) loaded, %d "
                   "enabled.",
                   m_version.c_str(), m_folders.data.c_str(), m_folders.install.c_str(), RecordCount(), ticked);
  // Said once at start-up, before links fail to connect for want of descriptors.
  (void)CheckOpenFileLimit(RecordCount());
  SetEvent(m_events.keepalive);
  if (RecordCount() >= kMaxRecordsByWindow) m_view.EnableButton(ToolButton::kAdd, false);
  // Set only after the records are loaded and the list is filled, so whoever waits for it meets a
  // prepared window.
  SetEvent(m_events.ready);
  WriteOrTrace([&] { return WriteBridgeWindowHandle(m_folders, m_view.WindowHandle()); }, m_folders.StationIniFile(),
               "the window handle (BridgehWnd)");
  WriteOrTrace([&] { return WriteBridgeActive(m_folders, true); }, m_folders.StationIniFile(), "BridgehActive");
  if (ticked > 0) m_view.PostMinimize();
  // The start/stop command with the service off: the service starts when the station's runs.
  if (PollEvent(m_events.serviceStart)) StartService(false);
}

void BridgeController::LoadRecords() {
  LinkStoreReading loaded = LoadLinkStoreForUse(m_folders.LinkStoreFile());
  m_sealed = std::move(loaded.sealed);
  // The file has been read by now, so the lock covers only the swap of the records; m_sealed needs
  // no lock, as it belongs to the window thread.
  std::lock_guard lock(m_recordLock);
  m_records.clear();
  InsertLoadedRecords(m_records, std::move(loaded.records));
}

bool BridgeController::NeedsPassword(const tagZELClientData& record) const {
  // The leading :: reaches the free function, which the member of the same name hides here.
  return ::NeedsPassword(m_sealed, record);
}

void BridgeController::WriteOrTrace(const std::function<bool()>& write, const std::filesystem::path& file,
                                    const char* what) const {
  if (write()) return;
  // Copied at once, before the trace calls can change errno.
  const int error = errno;
  platform::TraceF(TraceLevel::kError, "[ZELBridge] - Cannot write %s to %s: %s", what, file.c_str(),
                   std::strerror(error));
}

std::size_t BridgeController::RecordCount() const {
  std::lock_guard lock(m_recordLock);
  return m_records.size();
}

bool BridgeController::HasRecord(const std::string& key) const {
  std::lock_guard lock(m_recordLock);
  return m_records.contains(key);
}

std::size_t BridgeController::RunningLinkCount() const {
  std::lock_guard lock(m_linkLock);
  return m_links.size();
}

std::size_t BridgeController::PendingLinkCount() const {
  std::lock_guard lock(m_pendingLock);
  return m_pending.size();
}

bool BridgeController::SaveRecords(bool personAsked) {
  LinkStoreSaveResult result;
  {
    // Held for the whole save, so the file gets one consistent set of records, but released before
    // the message box: its nested event loop can run handlers that take this lock again.
    std::lock_guard lock(m_recordLock);
    result = SaveLinkStore(m_folders.LinkStoreFile(), RecordsOf(m_records));
  }
  if (result.ok) return true;
  platform::TraceF(TraceLevel::kError, "[ZELBridge] - The links were not saved: %s", result.error.c_str());
  // A modal box nobody can see would stop the window thread for good.
  if (personAsked && m_view.IsSeenByUser()) m_view.ShowMessage(result.error, MessageIcon::kError, false);
  return false;
}

void BridgeController::SaveChangedRecords(bool personAsked) {
  if (!m_recordsChanged) return;
  m_recordsChanged = false;
  if (!SaveRecords(personAsked)) platform::OutputDebugString(kSaveFailedTrace, TraceLevel::kError);
}

void BridgeController::OnTimer() {
  if (AdvanceBridgeTick() % kKeepaliveEveryTicks == 0) SetEvent(m_events.keepalive);
  ShowLinkHealth();
}

void BridgeController::OnBridgeControl(uint32_t code) {
  switch (code) {
    case kControlShowBalloon:
      m_view.ShowBalloonAgain();
      break;
    case kControlStartService:
      StartService(false);
      break;
    case kControlStopService:
      StopService(false);
      break;
    case kControlExit:
      // The work thread sets m_exiting before it posts this code, so the code does nothing when no
      // exit is under way.
      if (m_exiting.load()) FinishExit(false);
      break;
    case kControlReadUser:
      m_user.Read(m_folders);
      break;
    default:
      break;
  }
}

void BridgeController::OnCancel() {
  // Rights and confirmation are asked only for a new exit; one already under way goes straight to
  // FinishExit.
  if (!m_exiting.load()) {
    if (!m_user.MayStop()) {
      ShowNoPrivilege();
      return;
    }
    if (!m_view.ShowMessage(LoadText("IDS_EXIT_AP"), MessageIcon::kQuestion, true)) return;
    // Stored before the event is set: the work thread wakes on that event, finds the flag already
    // true and posts no kControlExit.
    m_exiting.store(true);
    SetEvent(m_events.exit);
  }
  FinishExit(true);
}

void BridgeController::OnTerminationSignal(int signal) {
  if (m_exitDone) return;
  platform::TraceF("[ZELBridge] %s received: stopping the links, saving and ending.",
                   platform::TerminationSignalName(signal));
  // Set before the steps, so that an exit event arriving meanwhile posts nothing more.
  m_exiting.store(true);
  FinishExit(false);
}

// The user, the station's exit event and a termination signal all lead here; the first to arrive
// runs the steps and later calls return at once.
void BridgeController::FinishExit(bool userExit) {
  if (m_exitDone) return;
  m_exitDone = true;
  if (m_view.IsWindowVisible()) m_view.HideWindow();
  StopService(false);
  // A failed save keeps the old file and is traced; the exit goes on.
  (void)SaveRecords(false);
  WriteOrTrace([&] { return WriteBridgeWindowHandle(m_folders, 0); }, m_folders.StationIniFile(),
               "the window handle (BridgehWnd)");
  // Only an exit by the user clears BridgehActive; after the station's event or a signal the value
  // is left as it was.
  if (userExit) {
    WriteOrTrace([&] { return WriteBridgeActive(m_folders, false); }, m_folders.StationIniFile(), "BridgehActive");
  }
  m_view.EndDialog();
}

void BridgeController::OnMinimize() { SaveChangedRecords(true); }

void BridgeController::WorkThread() {
  const platform::AttachedProgress progress(m_workProgress);
  platform::Event* events[] = {m_events.exit.get(), m_events.serviceUpdate.get(), &m_localStop};
  for (;;) {
    switch (platform::WaitForAny(events, kWorkWaitMs)) {
      case 0:
        // exchange returns the old value, so the exit is posted only if no other path had begun
        // it.
        if (!m_exiting.exchange(true)) PostToMainWindow(UM_BRIDGECONTROL, kControlExit, 0);
        return;
      case 2:
        return;
      case 1:
        // One update event serves both directions; whether serviceStart is set decides between
        // start and stop.
        PostToMainWindow(UM_BRIDGECONTROL,
                         PollEvent(m_events.serviceStart) ? kControlStartService : kControlStopService,
                         0);
        break;
      case platform::kWaitTimeout:
        SetEvent(m_events.keepalive);
        break;
      default:
        return;
    }
  }
}

void BridgeController::Work2Thread() {
  platform::Event* events[] = {m_events.exit.get(), m_work2Wake.get(), &m_localStop};
  for (;;) {
    // Index 1 is the wake event; the station's exit, the local stop or a failed wait ends the
    // thread, and links still queued are left to the destructor.
    if (platform::WaitForAny(events, platform::kInfinite) != 1) return;
    std::unique_ptr<RunningLink> link;
    bool more = false;
    {
      std::lock_guard lock(m_pendingLock);
      if (!m_pending.empty()) {
        link = std::move(m_pending.front());
        m_pending.pop_front();
      }
      more = !m_pending.empty();
    }
    link.reset();  // waits for the link's thread, outside every lock
    // The wake event resets itself, so one signal may stand for several links. With three queued,
    // the first and second passes set it again and the third does not; between passes the stop
    // events are waited on too.
    if (more) m_work2Wake->Set();
  }
}

BridgeController::~BridgeController() {
  ResetEvent(m_events.ready);
  WriteOrTrace([&] { return WriteServiceOn(m_folders, false); }, m_folders.BridgeIniFile(), "IsServiceOn");
  m_backend.StopListener();
  // Every way out ends the threads without touching the station's events.
  m_localStop.Set();
  // Not joinable if OnCreate failed before starting the thread, or has already joined it.
  if (m_workThread.joinable()) m_workThread.join();
  if (m_work2Thread.joinable()) m_work2Thread.join();
  {
    std::lock_guard lock(m_recordLock);
    m_records.clear();
  }
  std::deque<std::unique_ptr<RunningLink>> pending;
  {
    std::lock_guard lock(m_pendingLock);
    // Swapped out under the lock and destroyed after its release, since destroying a link waits
    // for that link's thread; m_links is treated the same way below.
    pending.swap(m_pending);
  }
  pending.clear();
  std::unordered_map<std::string, LinkEntry> links;
  {
    std::lock_guard lock(m_linkLock);
    links.swap(m_links);
  }
  links.clear();
  // Comes last, when no link is left, and only if OnCreate had opened the transport.
  if (m_transportOpen) m_backend.CloseTransport();
}
