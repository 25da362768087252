// The running links' state in the list: the status column ("-", "X", "O") and the note.

#include "bridge/shell/bridge_controller.h"

void BridgeController::OnLinkState(uint64_t row, bool connected) {
  if (row >= static_cast<uint64_t>(m_view.RowCount())) return;
  const int index = static_cast<int>(row);
  const std::string key = LowerKey(m_view.RowText(index, ListColumn::kLoginId));
  const char* shown = nullptr;
  {
    std::lock_guard lock(m_linkLock);
    auto found = m_links.find(key);
    if (found == m_links.end()) return;
    LinkEntry& entry = found->second;
    const bool wasConnected = entry.connected;
    entry.connected = connected;
    if (connected) {
      if (entry.neverConnected) {
        entry.neverConnected = false;
        shown = "O";
      } else if (!wasConnected) {
        shown = "O";
      }
    } else if (!entry.neverConnected && wasConnected) {
      shown = "X";
    }
  }
  if (shown != nullptr) m_view.SetRowText(index, ListColumn::kStatus, shown);
}

void BridgeController::OnLinkNote(uint64_t row) {
  if (row >= static_cast<uint64_t>(m_view.RowCount())) return;
  const int index = static_cast<int>(row);
  const std::string key = LowerKey(m_view.RowText(index, ListColumn::kLoginId));
  std::string note;
  {
    std::lock_guard lock(m_linkLock);
    auto found = m_links.find(key);
    if (found == m_links.end()) return;
    note = found->second.link->StatusNote();
  }
  if (!note.empty()) m_view.SetRowText(index, ListColumn::kNote, note);
}

// Links report by row; after a sort or a deletion each running link learns its new row, so
// that its reports land on its own row.
void BridgeController::SyncLinkRows() {
  std::lock_guard lock(m_linkLock);
  if (m_links.empty()) return;
  for (int row = 0; row < m_view.RowCount(); ++row) {
    auto found = m_links.find(LowerKey(m_view.RowText(row, ListColumn::kLoginId)));
    if (found != m_links.end()) found->second.link->SetRow(static_cast<uint32_t>(row));
  }
}
