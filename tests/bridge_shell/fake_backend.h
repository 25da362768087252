/*
 * Stands in for the service side of the bridge shell: it hands out links, keeps a record for each
 * one and counts or stores the other calls it receives. CreateLink gives a link a number, and the
 * link writes through its back reference into the LinkFacts entry under that number. The entry
 * outlives the link, so a test can still read it after destruction. Links and test helpers take
 * the same mutex, so one thread may change a record while another reads it. The backend must
 * outlive its links, because their destructors still write to it.
 */
#pragma once
// A ServiceBackend whose links record what the controller asks of them and on which thread
// they are destroyed. Links are reached by their login id while they live.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/shell/running_link.h"

class FakeBackend : public ServiceBackend {
 public:
  struct LinkFacts {
    std::string loginId;
    uint32_t row = 0;
    bool started = false;
    bool stopRequested = false;
    bool destroyed = false;
    std::thread::id destroyedOn;
    std::string note;
    health::HealthLevel level = health::HealthLevel::kDown;
  };

  class Link : public RunningLink {
   public:
    Link(FakeBackend& backend, int id) : m_backend(backend), m_id(id) {}
    ~Link() override {
      std::lock_guard lock(m_backend.m_lock);
      // Marks the entry instead of erasing it: Links() and WaitDestroyed count dead links too, and
      // CreateLink takes the next id from the map's size.
      auto& facts = m_backend.m_links[m_id];
      facts.destroyed = true;
      facts.destroyedOn = std::this_thread::get_id();
      m_backend.m_changed.notify_all();
    }
    bool Start(const tagZELClientData& record, uint32_t row) override {
      std::lock_guard lock(m_backend.m_lock);
      auto& facts = m_backend.m_links[m_id];
      // The facts are stored before the model is judged, so a refused link also shows as started
      // and can be found by its login id until it is destroyed.
      facts.loginId = FieldText(record.szStationLoginId);
      facts.row = row;
      facts.started = true;
      // Models 0 and 1 start; another value, such as 2, plays a link that refuses its record.
      return record.nModel == 0 || record.nModel == 1;
    }
    void RequestStop() override {
      std::lock_guard lock(m_backend.m_lock);
      m_backend.m_links[m_id].stopRequested = true;
    }
    void SetRow(uint32_t row) override {
      std::lock_guard lock(m_backend.m_lock);
      m_backend.m_links[m_id].row = row;
    }
    std::string StatusNote() const override {
      std::lock_guard lock(m_backend.m_lock);
      return m_backend.m_links[m_id].note;
    }
    health::HealthLevel Level() const override {
      std::lock_guard lock(m_backend.m_lock);
      return m_backend.m_links[m_id].level;
    }

   private:
    FakeBackend& m_backend;
    const int m_id;
  };

  bool OpenTransport() override {
    ++transportOpens;
    return transportWorks;
  }
  void CloseTransport() override { ++transportCloses; }
  void StopListener() override {
    std::lock_guard lock(m_lock);
    ++listenerStops;
    // Counted afresh at each stop, so the number belongs to the latest one. With three links of
    // which two are gone it becomes 2, which lets a test check whether links ended before the
    // listener.
    destroyedAtListenerStop = 0;
    for (const auto& [id, facts] : m_links) destroyedAtListenerStop += facts.destroyed ? 1 : 0;
  }
  std::unique_ptr<RunningLink> CreateLink() override {
    // Returns before an entry is made, so a failed creation leaves no trace in Links().
    if (!linksConstructible) return nullptr;
    std::lock_guard lock(m_lock);
    const int id = static_cast<int>(m_links.size());
    m_links[id] = LinkFacts{};
    // The lock is still held here. That works because Link's constructor does not take it; its
    // destructor does.
    return std::make_unique<Link>(*this, id);
  }
  void EnsureFirewallRule(int port) override { firewallPorts.push_back(port); }
  void ServiceStopped() override { ++serviceStops; }
  void LinksConfigured(std::vector<health::LinkIdentity> links) override { configured = std::move(links); }
  void ServiceStateChanged(bool on) override { serviceStates.push_back(on); }

  // Facts of every link ever made, in creation order.
  std::vector<LinkFacts> Links() const {
    std::lock_guard lock(m_lock);
    std::vector<LinkFacts> out;
    for (const auto& [id, facts] : m_links) out.push_back(facts);
    return out;
  }
  // The living link started for the login id, if any.
  bool FindLive(const std::string& loginId, LinkFacts& found) const {
    std::lock_guard lock(m_lock);
    for (const auto& [id, facts] : m_links) {
      // The login id stays empty until Start, so a link that was created but not started is not
      // found by its id.
      if (facts.loginId == loginId && !facts.destroyed) {
        found = facts;
        return true;
      }
    }
    return false;
  }
  void SetLevel(const std::string& loginId, health::HealthLevel level) {
    std::lock_guard lock(m_lock);
    for (auto& [id, facts] : m_links) {
      if (facts.loginId == loginId && !facts.destroyed) facts.level = level;
    }
  }
  void SetNote(const std::string& loginId, const std::string& note) {
    std::lock_guard lock(m_lock);
    for (auto& [id, facts] : m_links) {
      if (facts.loginId == loginId && !facts.destroyed) facts.note = note;
    }
  }
  // Waits until count links have been destroyed.
  bool WaitDestroyed(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    // The predicate runs under the lock and is tested before the first wait, so links already
    // destroyed count at once. The total covers the backend's whole life: to wait for one more
    // after two have gone, pass 3. False means the time ran out.
    return m_changed.wait_for(lock, timeout, [&] {
      std::size_t destroyed = 0;
      for (const auto& [id, facts] : m_links) destroyed += facts.destroyed ? 1 : 0;
      return destroyed >= count;
    });
  }

  bool transportWorks = true;
  bool linksConstructible = true;
  int transportOpens = 0;
  int transportCloses = 0;
  int listenerStops = 0;
  std::size_t destroyedAtListenerStop = 0;  // links destroyed when the listener was stopped
  int serviceStops = 0;
  std::vector<int> firewallPorts;
  std::vector<health::LinkIdentity> configured;  // the last list the controller published
  std::vector<bool> serviceStates;

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<int, LinkFacts> m_links;  // guarded by m_lock
};
