/*
 * Builds the metrics text of one scrape while reusing per-link shares from the scrape before.
 * Render lines m_kept up with the listing, through Rearrange when the names differ, then remakes
 * each share that StillHolds turns down, and joins m_section again only if a share or the order
 * changed. The process's own series are written on each call.
 */
#include "bridge/health/metrics_renderer.h"

#include <unordered_map>

namespace health {

bool MetricsRenderer::StillHolds(const Kept& kept, const ListedLink& listed, Moment now) const {
  if (!kept.made || kept.identity != listed.identity) return false;
  if (!listed.record) return !kept.running;
  // A new record of the same name counts from zero again: only the same record's count tells.
  if (!kept.running || kept.record.lock() != listed.record) return false;
  if (listed.record->Changes() != kept.changes) return false;
  // The end is exclusive: at exactly validUntil the share is remade.
  return !kept.validUntil || now < *kept.validUntil;
}

void MetricsRenderer::Rearrange(const BridgeListing& listing) {
  // A multimap, since two links may carry the same name: each match is erased once taken, so no
  // share is moved from twice.
  std::unordered_multimap<std::string, Kept*> byName;
  for (Kept& kept : m_kept) byName.emplace(kept.identity.name, &kept);
  std::vector<Kept> arranged(listing.links.size());
  for (size_t i = 0; i < listing.links.size(); ++i) {
    auto found = byName.find(listing.links[i].identity.name);
    if (found == byName.end()) continue;  // made anew
    arranged[i] = std::move(*found->second);
    byName.erase(found);
  }
  m_kept = std::move(arranged);
  // The order or the set of links changed, so the section is stale even if each share still holds,
  // as after a removal.
  m_sectionMade = false;
}

std::string MetricsRenderer::Render(const BridgeListing& listing, const ProcessMetrics& process) {
  m_lastRemade = 0;
  // Scrape after scrape the same links are listed in the same order: the shares stay in place.
  bool sameNames = m_kept.size() == listing.links.size();
  for (size_t i = 0; sameNames && i < m_kept.size(); ++i) sameNames = m_kept[i].identity.name == listing.links[i].identity.name;
  if (!sameNames) Rearrange(listing);

  for (size_t i = 0; i < listing.links.size(); ++i) {
    const ListedLink& listed = listing.links[i];
    Kept& kept = m_kept[i];
    if (StillHolds(kept, listed, listing.takenAt)) continue;

    ++m_lastRemade;
    if (!kept.made || kept.identity != listed.identity) {
      kept.identity = listed.identity;
      kept.labels = LabelsOf(listed.identity);
    }
    const LinkHealthSnapshot snapshot = SnapshotOf(listed, listing.takenAt);
    kept.made = true;
    kept.record = listed.record;
    kept.running = listed.record != nullptr;
    // The count comes from the snapshot, not from a second Changes() call, which could already
    // include a change this share does not show.
    kept.changes = snapshot.changes;
    kept.validUntil = snapshot.tamperEnds;
    RenderLinkMetrics(snapshot, kept.labels, kept.metrics);
  }

  if (m_lastRemade > 0 || !m_sectionMade) {
    std::vector<const LinkMetrics*> order;
    order.reserve(m_kept.size());
    for (const Kept& kept : m_kept) order.push_back(&kept.metrics);
    m_section = LinkSection(order);
    m_sectionMade = true;
  }
  return AssembleMetrics({listing.version, listing.serviceOn, listing.startedAt}, m_section, process);
}

}  // namespace health
