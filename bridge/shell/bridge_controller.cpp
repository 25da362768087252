#include "bridge/shell/bridge_controller.h"

#include <strings.h>

#include "bridge/config/link_store.h"
#include "bridge/lang/language.h"
#include "bridge/support/bridge_tick.h"
#include "bridge/support/window_messages.h"
#include "platform/trace.h"

namespace {

constexpr uint32_t kWorkWaitMs = 10000;
constexpr int kKeepaliveEveryTicks = 8;

}  // namespace

bool ListTextLess(const std::string& a, const std::string& b) {
  if (a.empty()) return !b.empty();
  if (b.empty()) return false;
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

BridgeController::BridgeController(BridgeView& view, BridgeEvents& events, BridgeFolders folders)
    : m_view(view), m_events(events), m_folders(std::move(folders)) {}

bool BridgeController::OnCreate() {
  SetEvent(m_events.keepalive);
  m_work2Wake = std::make_unique<platform::Event>(platform::Event::ResetMode::kAuto);
  m_workThread = std::thread([this] { WorkThread(); });
  m_work2Thread = std::thread([this] { Work2Thread(); });
  m_created = true;
  return true;
}

void BridgeController::OnInitDialog() {
  m_view.SetTitle(LoadText("IDS_APP_TITLE"));
  const std::string headers[kListColumnCount] = {LoadText("IDS_STATUS"), LoadText("IDS_LOGIN_ID"),
                                                 LoadText("IDS_DEVICE_IP"),
                                                 LoadText("IDS_DEVICE_PORT"), LoadText("IDS_NOTE")};
  m_view.SetColumnHeaders(headers);

  LoadRecordsAndFillList();
  const int ticked = FillList();
  SetEvent(m_events.keepalive);
  if (RecordCount() >= kMaxRecordsByWindow) m_view.EnableButton(ToolButton::kAdd, false);
  SetEvent(m_events.ready);
  WriteBridgeWindowHandle(m_folders, m_view.WindowHandle());
  WriteBridgeActive(m_folders, true);
  if (ticked > 0) m_view.PostMinimize();
  if (PollEvent(m_events.serviceStart)) StartService();
}

void BridgeController::LoadRecordsAndFillList() {
  std::vector<tagZELClientData> loaded;
  LoadLinkStore(m_folders.LinkStoreFile(), loaded);
  std::lock_guard lock(m_recordLock);
  m_records.clear();
  InsertLoadedRecords(m_records, std::move(loaded));
}

int BridgeController::FillList() {
  int ticked = 0;
  {
    std::lock_guard lock(m_recordLock);
    for (auto& [key, record] : m_records) {
      const int row = m_view.AppendRow(record.get());
      m_view.SetRowText(row, ListColumn::kStatus, "-");
      if (record->wEnabled & 1) {
        m_view.SetRowChecked(row, true);
        ++ticked;
      }
      m_view.SetRowText(row, ListColumn::kLoginId, FieldText(record->szStationLoginId));
      m_view.SetRowText(row, ListColumn::kDeviceIp, FieldText(record->szDeviceAddress));
      m_view.SetRowText(row, ListColumn::kDevicePort, std::to_string(record->wDevicePort));
    }
  }
  m_view.SortRows(m_sortColumn);
  return ticked;
}

std::size_t BridgeController::RecordCount() const {
  std::lock_guard lock(m_recordLock);
  return m_records.size();
}

bool BridgeController::SaveRecords() {
  std::vector<const tagZELClientData*> records;
  LinkStoreSaveResult result;
  {
    std::lock_guard lock(m_recordLock);
    records = RecordsOf(m_records);
    result = SaveLinkStore(m_folders.LinkStoreFile(), records);
  }
  if (!result.ok) m_view.ShowMessage(result.error, MessageIcon::kError, false);
  return result.ok;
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
    default:
      break;
  }
}

void BridgeController::OnCancel() {
  if (!m_exiting.load()) {
    if (!MayStop()) {
      m_view.ShowMessage(LoadText("IDS_NO_PRIVILEGE"), MessageIcon::kInformation, false);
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

void BridgeController::OnMinimize() {
  if (!m_recordsChanged) return;
  m_recordsChanged = false;
  if (!SaveRecords()) platform::OutputDebugString("[ZELBridge] - Failed to save data @ start service.\n");
}

void BridgeController::StartService() {
  if (m_serviceOn) return;
  if (m_recordsChanged) {
    m_recordsChanged = false;
    if (!SaveRecords()) platform::OutputDebugString("[ZELBridge] - Failed to save data @ start service.\n");
  }
  m_serviceOn = true;
  m_view.SetStartButtonLatched(true);
  WriteServiceOn(m_folders, true);
  m_view.SetTitle(LoadText("IDS_APP_TITLE") + " - " + LoadText("IDS_SERVICE_ACTIVED"));
}

void BridgeController::StopService(bool byUser) {
  if (!m_serviceOn) return;
  if (byUser && !MayStop()) {
    m_view.ShowMessage(LoadText("IDS_NO_PRIVILEGE"), MessageIcon::kInformation, false);
    return;
  }
  m_serviceOn = false;
  m_view.SetStartButtonLatched(false);
  WriteServiceOn(m_folders, false);
  m_work2Wake->Set();
  m_view.SetTitle(LoadText("IDS_APP_TITLE"));
  for (int row = 0; row < m_view.RowCount(); ++row) {
    if (!m_view.IsRowChecked(row)) continue;
    m_view.SetRowText(row, ListColumn::kStatus, "-");
    m_view.SetRowText(row, ListColumn::kNote, "");
  }
}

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
  }
}

BridgeController::~BridgeController() {
  ResetEvent(m_events.ready);
  WriteServiceOn(m_folders, false);
  if (m_workThread.joinable()) m_workThread.join();
  if (m_work2Thread.joinable()) m_work2Thread.join();
  std::lock_guard lock(m_recordLock);
  m_records.clear();
}
