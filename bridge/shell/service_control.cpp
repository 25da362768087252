// The service: every ticked row has a running link while it is on. Links are created here on
// the window thread and handed to the work2 thread for destruction, because destroying one
// waits for its thread.

#include "bridge/lang/language.h"
#include "bridge/shell/bridge_controller.h"
#include "bridge/support/listener_port.h"
#include "platform/wait_table.h"

namespace {

// A link's thread sleeps on its seven events at once and its recorder client's workers on one
// each; the window, the listener and the transports sleep beside them.
constexpr size_t kSleepersPerLink = 10;
constexpr size_t kSleepersBesideLinks = 64;

}  // namespace

void BridgeController::OnStartStop() {
  if (m_serviceOn) {
    m_view.SetWaitCursor(true);
    StopService(true);
    m_view.SetWaitCursor(false);
    return;
  }
  if (PollEvent(m_events.serviceStart)) {
    StartService(true);
    return;
  }
  m_view.ShowMessage(LoadText("IDS_CHECK_ZEL"), MessageIcon::kExclamation, false);
}

void BridgeController::StartService(bool byUser) {
  if (m_serviceOn) return;
  SaveChangedRecords(byUser);
  const int port = ReadListenerPort(m_folders);
  m_backend.EnsureFirewallRule(port);
  SetListenerPortSetting({port, 1});

  // Sized for every row, so rows ticked while the service runs are covered too.
  (void)platform::ReserveWaitSlots(kSleepersBesideLinks + kSleepersPerLink * static_cast<size_t>(m_view.RowCount()));
  for (int row = 0; row < m_view.RowCount(); ++row) {
    if (!m_view.IsRowChecked(row)) continue;
    if (tagZELClientData* record = m_view.RowRecord(row)) StartRowLink(row, *record);
  }
  m_serviceOn = true;
  m_backend.ServiceStateChanged(true);
  m_view.SetStartButtonLatched(true);
  WriteOrTrace([&] { return WriteServiceOn(m_folders, true); }, m_folders.BridgeIniFile(), "IsServiceOn");
  m_view.SetTitle(LoadText("IDS_APP_TITLE") + " - " + LoadText("IDS_SERVICE_ACTIVED"));
  OnSelectionChanged();
}

void BridgeController::StopService(bool byUser) {
  if (!m_serviceOn) return;
  if (byUser && !m_user.MayStop()) {
    ShowNoPrivilege();
    return;
  }
  {
    std::lock_guard lock(m_linkLock);
    for (auto& [key, entry] : m_links) entry.link->RequestStop();
  }
  m_serviceOn = false;
  m_backend.ServiceStateChanged(false);
  m_view.SetStartButtonLatched(false);
  WriteOrTrace([&] { return WriteServiceOn(m_folders, false); }, m_folders.BridgeIniFile(), "IsServiceOn");
  {
    std::lock_guard lock(m_linkLock);
    std::lock_guard pendingLock(m_pendingLock);
    for (auto& [key, entry] : m_links) m_pending.push_back(std::move(entry.link));
    m_links.clear();
  }
  if (m_work2Wake) m_work2Wake->Set();
  m_view.SetTitle(LoadText("IDS_APP_TITLE"));
  for (int row = 0; row < m_view.RowCount(); ++row) {
    if (!m_view.IsRowChecked(row)) continue;
    m_view.SetRowText(row, ListColumn::kStatus, "-");
    m_view.SetRowHealth(row, health::HealthLevel::kOff);
    const tagZELClientData* record = m_view.RowRecord(row);
    m_view.SetRowText(row, ListColumn::kNote, record != nullptr ? IdleNote(*record) : "");
  }
  OnSelectionChanged();
  m_backend.ServiceStopped();
}

std::string BridgeController::IdleNote(const tagZELClientData& record) const {
  return NeedsPassword(record) ? LoadText("IDS_ENTER_PW") : std::string();
}

void BridgeController::StartRowLink(int row, tagZELClientData& record) {
  std::unique_ptr<RunningLink> link = m_backend.CreateLink();
  if (!link) return;
  m_view.SetRowText(row, ListColumn::kStatus, "X");
  m_view.SetRowText(row, ListColumn::kNote, "");
  m_view.SetRowHealth(row, health::HealthLevel::kDown);
  RunningLink* started = link.get();
  std::unique_ptr<RunningLink> replaced;
  {
    std::lock_guard lock(m_linkLock);
    LinkEntry& entry = m_links[RecordKey(record)];
    replaced = std::move(entry.link);
    entry = LinkEntry{std::move(link)};
  }
  if (replaced) HandOver(std::move(replaced));
  // A failed start (an unknown recorder model) keeps the link in the map until the next stop;
  // the link traces why.
  (void)started->Start(record, static_cast<uint32_t>(row));
}

void BridgeController::HandOver(std::unique_ptr<RunningLink> link) {
  {
    std::lock_guard lock(m_pendingLock);
    m_pending.push_back(std::move(link));
  }
  if (m_work2Wake) m_work2Wake->Set();
}

void BridgeController::OnTickBoxClick(int row) {
  if (row < 0 || row >= m_view.RowCount()) return;
  tagZELClientData* record = m_view.RowRecord(row);
  if (record == nullptr) return;
  const bool ticked = !m_view.IsRowChecked(row);
  const uint16_t wanted = ticked ? 1 : 0;
  if (wanted == record->wEnabled) {
    m_view.SetRowChecked(row, ticked);
    return;
  }
  if (m_serviceOn && record->wEnabled == 1) {
    if (!m_user.MayStop()) {
      ShowNoPrivilege();
      return;
    }
    if (!m_view.ShowMessage(LoadText("IDS_STOP_DEVICE"), MessageIcon::kQuestion, true)) return;
    std::unique_ptr<RunningLink> link;
    {
      std::lock_guard lock(m_linkLock);
      if (auto found = m_links.find(RecordKey(*record)); found != m_links.end()) {
        link = std::move(found->second.link);
        m_links.erase(found);
      }
    }
    if (link) {
      link->RequestStop();
      HandOver(std::move(link));
    }
    m_view.SetRowText(row, ListColumn::kStatus, "-");
    m_view.SetRowText(row, ListColumn::kNote, IdleNote(*record));
    m_view.SetRowHealth(row, health::HealthLevel::kOff);
  } else if (m_serviceOn) {
    StartRowLink(row, *record);
  }
  record->wEnabled = wanted;
  m_recordsChanged = true;
  PublishLinks();
  m_view.SetRowChecked(row, ticked);
  OnSelectionChanged();
}
