#include "bridge/health/metrics_renderer.h"

#include <deque>
#include <vector>

namespace health {

bool MetricsRenderer::StillHolds(const Kept& kept, const ListedLink& listed, Moment now) const {
  if (!(kept.identity == listed.identity)) return false;
  if (!listed.record) return !kept.running;
  // A new record of the same name counts from zero again: only the same record's count tells.
  if (!kept.running || kept.record.lock() != listed.record) return false;
  if (listed.record->Changes() != kept.changes) return false;
  return !kept.validUntil || now < *kept.validUntil;
}

std::string MetricsRenderer::Render(const BridgeListing& listing, const ProcessMetrics& process) {
  ++m_renders;
  m_lastRemade = 0;
  std::vector<const LinkMetrics*> order;
  order.reserve(listing.links.size());
  std::deque<Kept> twice;  // a name listed twice (the window keys its links by name: never)
  for (const ListedLink& listed : listing.links) {
    auto [at, fresh] = m_kept.try_emplace(listed.identity.name);
    Kept* keptAt = &at->second;
    if (!fresh && keptAt->seen == m_renders) {
      keptAt = &twice.emplace_back();
      fresh = true;
    }
    Kept& kept = *keptAt;
    kept.seen = m_renders;
    order.push_back(&kept.metrics);
    if (!fresh && StillHolds(kept, listed, listing.takenAt)) continue;

    ++m_lastRemade;
    if (fresh || kept.identity != listed.identity) {
      kept.identity = listed.identity;
      kept.labels = LabelsOf(listed.identity);
    }
    const LinkHealthSnapshot snapshot = SnapshotOf(listed, listing.takenAt);
    kept.record = listed.record;
    kept.running = listed.record != nullptr;
    kept.changes = snapshot.changes;
    kept.validUntil = snapshot.tamperEnds;
    RenderLinkMetrics(snapshot, kept.labels, kept.metrics);
  }
  // Forgotten before the text is made: the order holds pointers into the table's nodes, which
  // erasing other nodes leaves where they are.
  std::erase_if(m_kept, [this](const auto& entry) { return entry.second.seen != m_renders; });
  return AssembleMetrics({listing.version, listing.serviceOn, listing.startedAt}, order, process);
}

}  // namespace health
