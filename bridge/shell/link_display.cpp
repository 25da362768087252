// The running links' state in the list: the status column ("-", "X", "O") and the note.

#include "bridge/health/link_identity.h"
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

void BridgeController::ShowLinkHealth() {
  // Levels are read without waiting (atomics of each link); rows are looked up only for the
  // links whose level changed, so an unchanged second costs a pass over the running links.
  std::unordered_map<std::string, health::HealthLevel> changed;
  {
    std::lock_guard lock(m_linkLock);
    for (auto& [key, entry] : m_links) {
      const health::HealthLevel level = entry.link->Level();
      if (level == entry.shownLevel) continue;
      entry.shownLevel = level;
      changed.emplace(key, level);
    }
  }
  if (changed.empty()) return;
  for (int row = 0; row < m_view.RowCount() && !changed.empty(); ++row) {
    auto found = changed.find(LowerKey(m_view.RowText(row, ListColumn::kLoginId)));
    if (found == changed.end()) continue;
    m_view.SetRowHealth(row, found->second);
    changed.erase(found);
  }
}

void BridgeController::PublishLinks() {
  std::vector<health::LinkIdentity> links;
  {
    std::lock_guard lock(m_recordLock);
    links.reserve(m_records.size());
    for (const auto& [key, record] : m_records) links.push_back(health::IdentityOf(*record));
  }
  m_backend.LinksConfigured(std::move(links));
}
