// The list's commands: filling, sorting, Add, Delete, Edit and the selection rules.

#include <strings.h>

#include "bridge/lang/language.h"
#include "bridge/shell/bridge_controller.h"

// Appends a row for each record and returns how many are ticked. It does not clear the list, so
// rows already there would stay.
int BridgeController::FillList() {
  const std::string headers[kListColumnCount] = {LoadText("IDS_STATUS"), LoadText("IDS_LOGIN_ID"),
                                                 LoadText("IDS_DEVICE_IP"),
                                                 LoadText("IDS_DEVICE_PORT"), LoadText("IDS_NOTE")};
  m_view.SetColumnHeaders(headers);
  int ticked = 0;
  {
    std::lock_guard lock(m_recordLock);
    for (auto& [key, record] : m_records) {
      // The row keeps a pointer to the record that m_records owns, which is why OnDelete() removes
      // the row before freeing the record.
      const int row = m_view.AppendRow(record.get());
      m_view.SetRowText(row, ListColumn::kStatus, "-");
      // Only the lowest bit counts: a value of 3 ticks the row, 2 does not.
      if (record->wEnabled & 1) {
        m_view.SetRowChecked(row, true);
        ++ticked;
      }
      ShowRecordColumns(row, *record);
      if (NeedsPassword(*record)) m_view.SetRowText(row, ListColumn::kNote, IdleNote(*record));
    }
  }
  // Done after the loop, because sorting moves rows and would make the row numbers used there
  // wrong.
  SortList();
  OnSelectionChanged();
  return ticked;
}

void BridgeController::ShowRecordColumns(int row, const tagZELClientData& record) {
  m_view.SetRowText(row, ListColumn::kLoginId, FieldText(record.szStationLoginId));
  m_view.SetRowText(row, ListColumn::kDeviceIp, FieldText(record.szDeviceAddress));
  m_view.SetRowText(row, ListColumn::kDevicePort, std::to_string(record.wDevicePort));
}

// Sorting and SyncLinkRows() belong together: without the second step a running link would go on
// reporting to the row it had before.
void BridgeController::SortList() {
  m_view.SortRows(m_sortColumn);
  SyncLinkRows();
}

void BridgeController::UpdateAddButton() {
  m_view.EnableButton(ToolButton::kAdd, RecordCount() < kMaxRecordsByWindow);
}

void BridgeController::OnColumnClick(int column) {
  const auto clicked = static_cast<ListColumn>(column);
  if (clicked != ListColumn::kLoginId && clicked != ListColumn::kDeviceIp) return;
  // A second click on the same column does nothing; the order is not reversed.
  if (clicked == m_sortColumn) return;
  m_sortColumn = clicked;
  SortList();
}

void BridgeController::OnAdd() {
  if (RecordCount() >= kMaxRecordsByWindow) {
    m_view.ShowMessage(LoadText("IDS_MAX_QB_DEVICE") + ": " + std::to_string(kMaxRecordsByWindow),
                       MessageIcon::kError, false);
    return;
  }
  if (!m_user.MayConfigure()) {
    ShowNoPrivilege();
    return;
  }
  ClientDialogRequest request;
  request.record = NewLinkRecord();
  request.mode.edit = false;
  request.mode.recordExists = [this](const std::string& key) { return HasRecord(key); };
  if (m_view.RunClientDialog(request)) {
    auto record = std::make_unique<tagZELClientData>(request.record);
    // Taken before the move below. Moving the unique_ptr leaves the object where it is, so this
    // pointer stays good for the key and the row.
    tagZELClientData* added = record.get();
    {
      std::lock_guard lock(m_recordLock);
      m_records[RecordKey(*added)] = std::move(record);
    }
    const int row = m_view.AppendRow(added);
    m_view.SetRowText(row, ListColumn::kStatus, "-");
    ShowRecordColumns(row, *added);
    m_recordsChanged = true;
    // From here on `row` may name another record, so the columns are filled before. The sort and
    // PublishLinks() run outside the lock scope above, as PublishLinks() takes m_recordLock
    // itself.
    SortList();
    PublishLinks();
  }
  if (RecordCount() >= kMaxRecordsByWindow) m_view.EnableButton(ToolButton::kAdd, false);
}

// Takes the record and its link out of their maps, each under its own lock, then hands over the
// link, removes the row and frees the record.
void BridgeController::OnDelete() {
  const int row = m_view.SelectedRow();
  if (row < 0) return;
  if (!m_user.MayConfigure()) {
    ShowNoPrivilege();
    return;
  }
  if (!m_view.ShowMessage(LoadText("IDS_REMOVE_DEVICE"), MessageIcon::kQuestion, true)) return;

  // The row's text gives the key for both maps, so it is read while the row still exists.
  const std::string key = LowerKey(m_view.RowText(row, ListColumn::kLoginId));
  std::unique_ptr<tagZELClientData> record;
  {
    std::lock_guard lock(m_recordLock);
    if (auto found = m_records.find(key); found != m_records.end()) {
      record = std::move(found->second);
      m_records.erase(found);
    }
  }
  std::unique_ptr<RunningLink> link;
  {
    std::lock_guard lock(m_linkLock);
    if (auto found = m_links.find(key); found != m_links.end()) {
      link = std::move(found->second.link);
      m_links.erase(found);
    }
  }
  if (link) HandOver(std::move(link));
  m_view.DeleteRow(row);  // before the record it points to is freed
  record.reset();
  m_recordsChanged = true;
  PublishLinks();
  // The rows below have moved up by one: after deleting row 2, the link of row 3 must report to
  // row 2.
  SyncLinkRows();
  OnSelectionChanged();
  if (RecordCount() < kMaxRecordsByWindow) m_view.EnableButton(ToolButton::kAdd, true);
}

void BridgeController::OnEdit() {
  const int row = m_view.SelectedRow();
  if (row < 0) return;
  tagZELClientData* record = m_view.RowRecord(row);
  if (record == nullptr) return;

  // Kept from before the dialog, since the record may have another login ID afterwards while the
  // map still holds it under this key.
  const std::string keyAtOpening = RecordKey(*record);
  bool running = false;
  {
    std::lock_guard lock(m_linkLock);
    running = m_links.contains(keyAtOpening);
  }
  ClientDialogRequest request;
  // The dialog works on a copy, so cancelling leaves the stored record untouched.
  request.record = *record;
  request.mode.edit = true;
  request.mode.loginIdAtOpening = FieldText(record->szStationLoginId);
  request.mode.recordExists = [this](const std::string& key) { return HasRecord(key); };
  // A running link's record can be looked at but not changed, and so can any record without the
  // right to configure.
  request.readOnly = running || !m_user.MayConfigure();
  if (!m_view.RunClientDialog(request)) return;

  *record = request.record;
  ShowRecordColumns(row, *record);
  m_view.SetRowText(row, ListColumn::kNote, IdleNote(*record));  // an entered password clears the request
  // A change of letter case alone, such as "Desk1" to "DESK1", needs no new key. For other changes
  // the record moves to its new key.
  if (strcasecmp(request.mode.loginIdAtOpening.c_str(), record->szStationLoginId) != 0) {
    std::lock_guard lock(m_recordLock);
    auto found = m_records.find(keyAtOpening);
    if (found != m_records.end()) {
      // Ownership is taken out before the erase, which would otherwise free the record that the
      // row still points to.
      auto owned = std::move(found->second);
      m_records.erase(found);
      m_records[RecordKey(*record)] = std::move(owned);
    }
  }
  m_recordsChanged = true;
  PublishLinks();
}

void BridgeController::OnSelectionChanged() {
  const int row = m_view.SelectedRow();
  if (row < 0) {
    m_view.EnableButton(ToolButton::kDelete, false);
    m_view.EnableButton(ToolButton::kEdit, false);
    return;
  }
  m_view.EnableButton(ToolButton::kEdit, true);
  // A row whose link runs is stopped first (its tick box), then deleted.
  m_view.EnableButton(ToolButton::kDelete, !(m_serviceOn && m_view.IsRowChecked(row)));
}

void BridgeController::ShowNoPrivilege() {
  m_view.ShowMessage(LoadText("IDS_NO_PRIVILEGE"), MessageIcon::kInformation, false);
}
