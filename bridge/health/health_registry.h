#pragma once
// HealthRegistry: every configured link of the bridge and the health record of each running
// one, for the status command, the metrics, the journal, the tray and the watchdog.
//
// The main window publishes the configured links (from its records) and whether the service
// is on; each running link attaches its record when it starts and detaches it when it goes.
// A configured link without a record is off.
//
// Threads: any. m_lock guards the tables and is held only to copy them (names and shared
// pointers); the records are read afterwards under their own locks, so a snapshot waits for
// no link. Ownership: owned by the program for the life of its window; shares the records.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/health/link_health.h"

namespace health {

struct HealthCount;

struct BridgeHealth {
  std::string version;
  bool serviceOn = false;
  Moment startedAt{};
  Moment takenAt{};
  std::vector<LinkHealthSnapshot> links;  // by name, without regard to case
};

// A configured link and the record of its running link object (null when it does not run).
struct ListedLink {
  LinkIdentity identity;
  std::shared_ptr<LinkHealth> record;
};

// The bridge and its links without their records' contents: what a reader that keeps what it
// made of earlier snapshots needs to see which links changed (LinkHealth::Changes).
struct BridgeListing {
  std::string version;
  bool serviceOn = false;
  Moment startedAt{};
  Moment takenAt{};
  std::vector<ListedLink> links;  // by name, without regard to case
};

class HealthRegistry {
 public:
  explicit HealthRegistry(std::string version = "unknown");

  // The configured links (replacing the last list) and the service's state.
  void Configure(std::vector<LinkIdentity> links);
  void SetServiceOn(bool on);

  // A running link; replaces the record of the same name (without regard to case).
  void Attach(std::shared_ptr<LinkHealth> record);
  // Removes exactly this record; a newer one of the same name stays.
  void Detach(const LinkHealth* record);

  // Every configured link, or those whose names are given (without regard to case); `missing`
  // receives the given names that name no link.
  BridgeHealth Snapshot(std::span<const std::string> names = {}, std::vector<std::string>* missing = nullptr) const;
  // The same links without their snapshots.
  BridgeListing Listing(std::span<const std::string> names = {}, std::vector<std::string>* missing = nullptr) const;

  // The counts of the summary line, from the records' atomics (one record's lock for the first
  // link that is not healthy): cheap enough for every second.
  HealthCount Count() const;

  // The running records, for passes that read only their atomics.
  std::vector<std::shared_ptr<LinkHealth>> Running() const;
  // The configured links that are enabled.
  std::vector<LinkIdentity> Enabled() const;
  bool ServiceOn() const;

 private:
  const std::string m_version;
  const Moment m_startedAt;
  mutable std::mutex m_lock;
  struct Configured {
    std::string key;  // HealthKey of the name
    LinkIdentity identity;
    std::shared_ptr<LinkHealth> record;  // of m_running; null: not running
  };
  // Where a configured link's record is kept, so that the readers of every link (a scrape, the
  // summary each second) look nothing up by name.
  void Place(const std::string& key, const std::shared_ptr<LinkHealth>& record);

  std::vector<Configured> m_configured;                                      // m_lock; by name
  std::unordered_multimap<std::string, size_t> m_position;                   // m_lock; key -> m_configured
  std::unordered_map<std::string, std::shared_ptr<LinkHealth>> m_running;    // m_lock; by lower-cased name
  bool m_serviceOn = false;                                                  // m_lock
};

// One listed link's snapshot (an empty one, not running, when it has no record).
LinkHealthSnapshot SnapshotOf(const ListedLink& listed, Moment now);

// The key of a link name: lower-cased, as the window keys its records.
std::string HealthKey(std::string_view name);

}  // namespace health
