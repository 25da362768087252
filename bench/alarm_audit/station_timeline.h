#pragma once
// What the station stand-in saw of each audited link, built from its JSON lines (live, as they
// come, or from its --log file afterwards): when the link was registered (device description
// received) until its connection ended or the station went away, its status blocks and its
// tamper events. A "listening" line starts a new station process: connections of the one
// before ended with its last line.
//
// Not thread-safe: one owner feeds it.

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/alarm_audit/audit_compare.h"

namespace audit {

class StationTimeline {
 public:
  // linkOfUser: the station login of each audited link and its index.
  StationTimeline(std::map<std::string, int> linkOfUser, size_t links);

  void Add(const Json::Value& line);
  // Closes what is still open at `endMs`.
  void Finish(int64_t endMs);

  bool Registered(int link) const { return m_openSince[static_cast<size_t>(link)] >= 0; }
  int RegisteredCount() const;
  size_t Lines() const { return m_lines; }

  // The registrations, status blocks (in time order) and tamper events into links[i].
  void MoveInto(std::vector<LinkInput>& links);

 private:
  struct Connection {
    int link = -1;
    bool registered = false;
  };
  void Close(Connection& connection, int64_t ms);

  std::map<std::string, int> m_linkOfUser;
  std::map<int, Connection> m_connections;  // of the station process now running
  std::vector<int64_t> m_openSince;         // per link: when its registration began, -1 when none
  std::vector<LinkInput> m_views;
  int64_t m_lastMs = 0;
  size_t m_lines = 0;
};

}  // namespace audit
