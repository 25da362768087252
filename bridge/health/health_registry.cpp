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
  std::lock_guard lock(m_lock);
  m_configured = std::move(links);
}

void HealthRegistry::SetServiceOn(bool on) {
  std::lock_guard lock(m_lock);
  m_serviceOn = on;
}

void HealthRegistry::Attach(std::shared_ptr<LinkHealth> record) {
  if (!record) return;
  std::string key = HealthKey(record->Identity().name);
  std::lock_guard lock(m_lock);
  m_running[std::move(key)] = std::move(record);
}

void HealthRegistry::Detach(const LinkHealth* record) {
  if (record == nullptr) return;
  std::lock_guard lock(m_lock);
  auto found = m_running.find(HealthKey(record->Identity().name));
  if (found != m_running.end() && found->second.get() == record) m_running.erase(found);
}

BridgeHealth HealthRegistry::Snapshot(std::span<const std::string> names, std::vector<std::string>* missing) const {
  BridgeHealth health;
  health.version = m_version;
  health.startedAt = m_startedAt;
  health.takenAt = std::chrono::system_clock::now();
  std::unordered_set<std::string> wanted;
  for (const std::string& name : names) wanted.insert(HealthKey(name));
  std::unordered_set<std::string> found;
  std::vector<std::pair<LinkIdentity, std::shared_ptr<LinkHealth>>> picked;
  {
    std::lock_guard lock(m_lock);
    health.serviceOn = m_serviceOn;
    picked.reserve(wanted.empty() ? m_configured.size() : wanted.size());
    for (const LinkIdentity& identity : m_configured) {
      std::string key = HealthKey(identity.name);
      if (!wanted.empty() && !wanted.contains(key)) continue;
      auto running = m_running.find(key);
      picked.emplace_back(identity, running == m_running.end() ? nullptr : running->second);
      found.insert(std::move(key));
    }
  }
  if (missing != nullptr) {
    for (const std::string& name : names) {
      if (!found.contains(HealthKey(name))) missing->push_back(name);
    }
  }
  health.links.reserve(picked.size());
  for (auto& [identity, record] : picked) {
    LinkHealthSnapshot link;
    if (record) link = record->Snapshot(health.takenAt);
    // The window's record is the truth about the configuration; the link keeps what it started with.
    link.identity = std::move(identity);
    health.links.push_back(std::move(link));
  }
  std::sort(health.links.begin(), health.links.end(), [](const LinkHealthSnapshot& a, const LinkHealthSnapshot& b) {
    return strcasecmp(a.identity.name.c_str(), b.identity.name.c_str()) < 0;
  });
  return health;
}

HealthCount HealthRegistry::Count() const {
  HealthCount count;
  std::shared_ptr<LinkHealth> firstDown;
  {
    std::lock_guard lock(m_lock);
    count.serviceOn = m_serviceOn;
    for (const LinkIdentity& identity : m_configured) {
      if (!identity.enabled) continue;
      ++count.enabled;
      auto running = m_running.find(HealthKey(identity.name));
      const HealthLevel level = running == m_running.end()
                                    ? HealthLevel::kOff
                                    : LevelOf(running->second->Station(), running->second->Recorder());
      count.worst = Worse(count.worst, level);
      if (level == HealthLevel::kOff) {
        ++count.off;
      } else if (level == HealthLevel::kHealthy) {
        ++count.healthy;
      } else if (count.down++ == 0 || strcasecmp(identity.name.c_str(), count.firstDown.c_str()) < 0) {
        count.firstDown = identity.name;
        firstDown = running->second;
      }
    }
  }
  if (firstDown) count.firstDownReason = ReasonOf(firstDown->Snapshot());
  return count;
}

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
  for (const LinkIdentity& identity : m_configured) {
    if (identity.enabled) enabled.push_back(identity);
  }
  return enabled;
}

bool HealthRegistry::ServiceOn() const {
  std::lock_guard lock(m_lock);
  return m_serviceOn;
}

}  // namespace health
