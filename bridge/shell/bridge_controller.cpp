#include "bridge/shell/bridge_controller.h"

#include <strings.h>

#include <system_error>
#include <vector>

#include "bridge/config/link_store.h"
#include "bridge/lang/language.h"
#include "bridge/support/bridge_tick.h"
#include "bridge/support/window_messages.h"
#include "libs/qbcmsact/qbcmsact.h"
#include "platform/trace.h"

namespace {

constexpr uint32_t kWorkWaitMs = 10000;
constexpr int kKeepaliveEveryTicks = 8;
constexpr char kSaveFailedTrace[] = "[ZELBridge] - Failed to save data @ start service.\n";

}  // namespace

bool ListTextLess(const std::string& a, const std::string& b) {
  if (a.empty()) return !b.empty();
  if (b.empty()) return false;
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

BridgeController::BridgeController(BridgeView& view, BridgeEvents& events, BridgeFolders folders,
                                   ServiceBackend& backend)
    : m_view(view), m_events(events), m_folders(std::move(folders)), m_backend(backend) {}

bool BridgeController::OnCreate() {
  if (!m_backend.OpenTransport()) return false;
  m_transportOpen = true;
  SetEvent(m_events.keepalive);
  m_work2Wake = std::make_unique<platform::Event>(platform::Event::ResetMode::kAuto);
  try {
    m_workThread = std::thread([this] { WorkThread(); });
  } catch (const std::system_error&) {
    platform::OutputDebugString("[ZELBridge] -Failed to create work thread.\n");
    return false;
  }
  try {
    m_work2Thread = std::thread([this] { Work2Thread(); });
  } catch (const std::system_error&) {
    platform::OutputDebugString("[ZELBridge] -Failed to create work2 thread.\n");
    // The bridge ends without a window; the work thread ends only on the exit event.
    SetEvent(m_events.exit);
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
  SetEvent(m_events.keepalive);
  if (RecordCount() >= kMaxRecordsByWindow) m_view.EnableButton(ToolButton::kAdd, false);
  SetEvent(m_events.ready);
  WriteBridgeWindowHandle(m_folders, m_view.WindowHandle());
  WriteBridgeActive(m_folders, true);
  if (ticked > 0) m_view.PostMinimize();
  if (PollEvent(m_events.serviceStart)) OnStartStop();
}

void BridgeController::LoadRecords() {
  std::vector<tagZELClientData> loaded;
  LoadLinkStore(m_folders.LinkStoreFile(), loaded);
  std::lock_guard lock(m_recordLock);
  m_records.clear();
  InsertLoadedRecords(m_records, std::move(loaded));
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

bool BridgeController::SaveRecords() {
  LinkStoreSaveResult result;
  {
    std::lock_guard lock(m_recordLock);
    result = SaveLinkStore(m_folders.LinkStoreFile(), RecordsOf(m_records));
  }
  if (!result.ok) m_view.ShowMessage(result.error, MessageIcon::kError, false);
  return result.ok;
}

void BridgeController::SaveChangedRecords() {
  if (!m_recordsChanged) return;
  m_recordsChanged = false;
  if (!SaveRecords()) platform::OutputDebugString(kSaveFailedTrace);
}

void BridgeController::OnTimer() {
  if (AdvanceBridgeTick() % kKeepaliveEveryTicks == 0) SetEvent(m_events.keepalive);
}

void BridgeController::OnBridgeControl(uint32_t code) {
  switch (code) {
    case kControlShowBalloon:
      m_view.ShowBalloonAgain();
      break;
    case kControlStartService:
      StartService();
      break;
    case kControlStopService:
      StopService(false);
      break;
    case kControlExit:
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
  if (!m_exiting.load()) {
    if (!m_user.MayStop()) {
      ShowNoPrivilege();
      return;
    }
    if (!m_view.ShowMessage(LoadText("IDS_EXIT_AP"), MessageIcon::kQuestion, true)) return;
    m_exiting.store(true);
    SetEvent(m_events.exit);
  }
  FinishExit(true);
}

void BridgeController::FinishExit(bool userExit) {
  if (m_view.IsWindowVisible()) m_view.HideWindow();
  StopService(false);
  SaveRecords();
  WriteBridgeWindowHandle(m_folders, 0);
  if (userExit) WriteBridgeActive(m_folders, false);
  m_view.EndDialog();
}

void BridgeController::OnMinimize() { SaveChangedRecords(); }

void BridgeController::WorkThread() {
  platform::Event* events[] = {m_events.exit.get(), m_events.serviceUpdate.get()};
  for (;;) {
    switch (platform::WaitForAny(events, kWorkWaitMs)) {
      case 0:
        if (!m_exiting.exchange(true)) PostToMainWindow(UM_BRIDGECONTROL, kControlExit, 0);
        return;
      case 1:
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
  platform::Event* events[] = {m_events.exit.get(), m_work2Wake.get()};
  for (;;) {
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
    if (more) m_work2Wake->Set();
  }
}

BridgeController::~BridgeController() {
  ResetEvent(m_events.ready);
  WriteServiceOn(m_folders, false);
  if (m_workThread.joinable()) m_workThread.join();
  if (m_work2Thread.joinable()) m_work2Thread.join();
  {
    std::lock_guard lock(m_recordLock);
    m_records.clear();
  }
  std::deque<std::unique_ptr<RunningLink>> pending;
  {
    std::lock_guard lock(m_pendingLock);
    pending.swap(m_pending);
  }
  pending.clear();
  std::unordered_map<std::string, LinkEntry> links;
  {
    std::lock_guard lock(m_linkLock);
    links.swap(m_links);
  }
  links.clear();
  if (m_transportOpen) m_backend.CloseTransport();
}
