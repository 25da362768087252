/*
 * Joins two sets of facts about links under one lock: the configured identities, sorted by name,
 * and the records of the links now running. Configure replaces the first, Attach and Detach change
 * the second, and both sides refresh the record pointers, so a link may be attached before or
 * after it is configured. Readers copy identities and shared pointers out under the lock, and
 * detailed snapshots are taken after it is released.
 */
#include "bridge/health/health_registry.h"

#include "bridge/health/health_summary.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <utility>

namespace health {

std::string HealthKey(std::string_view name) {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

HealthRegistry::HealthRegistry(std::string version)
    : m_version(std::move(version)), m_startedAt(std::chrono::system_clock::now()) {}

void HealthRegistry::Configure(std::vector<LinkIdentity> links) {
  // Sorted once here, not at every snapshot.
  std::vector<Configured> configured;
  configured.reserve(links.size());
  for (LinkIdentity& identity : links) {
    // Taken before the identity is moved away on the next line.
    std::string key = HealthKey(identity.name);
    configured.push_back({std::move(key), std::move(identity), nullptr});
  }
  // Names that differ only in case compare equal and keep the order they were given in. Sorting
  // before the lock is taken keeps readers from waiting for it.
  std::stable_sort(configured.begin(), configured.end(), [](const Configured& a, const Configured& b) {
    return strcasecmp(a.identity.name.c_str(), b.identity.name.c_str()) < 0;
  });
  std::lock_guard lock(m_lock);
  m_configured = std::move(configured);
  // Positions are indexes into m_configured, so they are rebuilt under the same lock that swaps
  // it. m_running is left alone: a running link dropped from the configuration is found again if a
  // later call brings it back.
  m_position.clear();
  for (size_t i = 0; i < m_configured.size(); ++i) {
    Configured& link = m_configured[i];
    m_position.emplace(link.key, i);
    auto running = m_running.find(link.key);
    link.record = running == m_running.end() ? nullptr : running->second;
  }
}

// Needs m_lock held by the caller. More than one configured link can share a key, and each gets
// the record; with none configured, nothing happens.
void HealthRegistry::Place(const std::string& key, const std::shared_ptr<LinkHealth>& record) {
  const auto [first, last] = m_position.equal_range(key);
  for (auto position = first; position != last; ++position) m_configured[position->second].record = record;
}

void HealthRegistry::SetServiceOn(bool on) {
  std::lock_guard lock(m_lock);
  m_serviceOn = on;
}

void HealthRegistry::Attach(std::shared_ptr<LinkHealth> record) {
  if (!record) return;
  std::string key = HealthKey(record->Identity().name);
  std::lock_guard lock(m_lock);
  // Must precede the next line, which moves both key and record away.
  Place(key, record);
  m_running[std::move(key)] = std::move(record);
}

void HealthRegistry::Detach(const LinkHealth* record) {
  if (record == nullptr) return;
  std::lock_guard lock(m_lock);
  auto found = m_running.find(HealthKey(record->Identity().name));
  // Compares the record itself, not just the name: when a restarted link has already attached a
  // new record, the late Detach of the old one must not remove it.
  if (found == m_running.end() || found->second.get() != record) return;
  // Uses the key inside the map entry, so it has to run before the erase.
  Place(found->first, nullptr);
  m_running.erase(found);
}

BridgeListing HealthRegistry::Listing(std::span<const std::string> names, std::vector<std::string>* missing) const {
  BridgeListing listing;
  listing.version = m_version;
  listing.startedAt = m_startedAt;
  listing.takenAt = std::chrono::system_clock::now();
  std::unordered_set<std::string> wanted;
  for (const std::string& name : names) wanted.insert(HealthKey(name));
  std::unordered_set<std::string> found;
  {
    std::lock_guard lock(m_lock);
    listing.serviceOn = m_serviceOn;
    listing.links.reserve(wanted.empty() ? m_configured.size() : wanted.size());
    for (const Configured& configured : m_configured) {
      // An empty request means all links, not none.
      if (!wanted.empty() && !wanted.contains(configured.key)) continue;
      listing.links.push_back({configured.identity, configured.record});
      if (!wanted.empty()) found.insert(configured.key);
    }
  }
  if (missing != nullptr) {
    for (const std::string& name : names) {
      // Reports the caller's own spelling, in the order asked; an unknown name asked for twice is
      // reported twice.
      if (!found.contains(HealthKey(name))) missing->push_back(name);
    }
  }
  return listing;
}

BridgeHealth HealthRegistry::Snapshot(std::span<const std::string> names, std::vector<std::string>* missing) const {
  BridgeListing listing = Listing(names, missing);
  BridgeHealth health;
  health.version = std::move(listing.version);
  health.serviceOn = listing.serviceOn;
  health.startedAt = listing.startedAt;
  health.takenAt = listing.takenAt;
  health.links.reserve(listing.links.size());
  // One time serves all links, so the whole answer refers to the same moment.
  for (const ListedLink& listed : listing.links) health.links.push_back(SnapshotOf(listed, health.takenAt));
  return health;
}

LinkHealthSnapshot SnapshotOf(const ListedLink& listed, Moment now) {
  LinkHealthSnapshot link;
  // Replaces the whole snapshot, so the identity has to be set after it. Without a record the
  // default values stay.
  if (listed.record) link = listed.record->Snapshot(now);
  // The window's record is the truth about the configuration; the link keeps what it started with.
  link.identity = listed.identity;
  return link;
}

HealthCount HealthRegistry::Count() const {
  HealthCount count;
  std::shared_ptr<LinkHealth> firstDown;
  {
    std::lock_guard lock(m_lock);
    count.serviceOn = m_serviceOn;
    for (const auto& [key, identity, record] : m_configured) {
      if (!identity.enabled) continue;
      ++count.enabled;
      // An enabled link without a record is not running and counts as off, not as down.
      const HealthLevel level = record ? LevelOf(record->Station(), record->Recorder()) : HealthLevel::kOff;
      count.worst = Worse(count.worst, level);
      if (level == HealthLevel::kOff) {
        ++count.off;
      } else if (level == HealthLevel::kHealthy) {
        // The increment sits in the condition and runs for every link that reaches it; only the
        // name comparison is skipped for the first.
        ++count.healthy;
      } else if (count.down++ == 0 || strcasecmp(identity.name.c_str(), count.firstDown.c_str()) < 0) {
        count.firstDown = identity.name;
        firstDown = record;
      }
    }
  }
  // Done after the lock is released; the shared pointer keeps the record alive if it is detached
  // meanwhile. The link may have changed since it was counted, so the reason can describe a later
  // state.
  if (firstDown) count.firstDownReason = ReasonOf(firstDown->Snapshot());
  return count;
}

// The copied shared pointers keep the records alive for the caller after a Detach.
std::vector<std::shared_ptr<LinkHealth>> HealthRegistry::Running() const {
  std::vector<std::shared_ptr<LinkHealth>> records;
  std::lock_guard lock(m_lock);
  records.reserve(m_running.size());
  for (const auto& [key, record] : m_running) records.push_back(record);
  return records;
}

std::vector<LinkIdentity> HealthRegistry::Enabled() const {
  std::vector<LinkIdentity> enabled;
  std::lock_guard lock(m_lock);
  for (const Configured& configured : m_configured) {
    if (configured.identity.enabled) enabled.push_back(configured.identity);
  }
  return enabled;
}

bool HealthRegistry::ServiceOn() const {
  std::lock_guard lock(m_lock);
  return m_serviceOn;
}

}  // namespace health
