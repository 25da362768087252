/*
 * Turns the station's event lines into per-link intervals, status masks and tamper events. Each
 * line is dispatched on its type: a successful login ties a connection id to a link, a device
 * description opens that link's registration, and a disconnect, logout, reconnect command, newer
 * login or station restart closes it. Connections know their link, while the start of an open
 * registration is kept per link. Lines go in as they happen, then Finish closes what is open, and
 * MoveInto hands the results over; a registration still open at that point would be missing.
 */
#include "bench/alarm_audit/station_timeline.h"

#include <algorithm>

namespace audit {
namespace {

uint64_t Mask(const Json::Value& channels) {
  uint64_t mask = 0;
  if (!channels.isArray()) return mask;
  for (const Json::Value& channel : channels) {
    // Channel n becomes bit n-1, so [1, 3] gives 5. Numbers outside 1 to 64 are dropped, since
    // they have no bit in the mask and shifting by them would be undefined.
    if (channel.isInt() && channel.asInt() >= 1 && channel.asInt() <= 64) mask |= uint64_t{1} << (channel.asInt() - 1);
  }
  return mask;
}

constexpr int kTamperSubtype = 12;

}  // namespace

StationTimeline::StationTimeline(std::map<std::string, int> linkOfUser, size_t links)
    : m_linkOfUser(std::move(linkOfUser)), m_openSince(links, -1), m_views(links) {}

// Closing twice is harmless, as only the first call on a registered connection records an
// interval. Registered at 1000, told to reconnect at 4000 and disconnected at 4500, a link gets
// {1000, 4000} and nothing more.
void StationTimeline::Close(Connection& connection, int64_t ms) {
  if (!connection.registered) return;
  connection.registered = false;
  const size_t link = static_cast<size_t>(connection.link);
  if (m_openSince[link] >= 0) m_views[link].registered.push_back({m_openSince[link], ms});
  m_openSince[link] = -1;
}

void StationTimeline::Add(const Json::Value& line) {
  if (!line.isObject() || !line["ts_ms"].isIntegral()) return;
  ++m_lines;
  const std::string type = line["type"].asString();
  const int64_t ms = line["ts_ms"].asInt64();
  if (type == "listening") {
    // The old process is known to have lived only until its last line, so its registrations end
    // there and not at the restart, which leaves the gap uncovered.
    for (auto& [id, connection] : m_connections) Close(connection, m_lastMs);
    m_connections.clear();
    m_lastMs = ms;
    return;
  }
  m_lastMs = std::max(m_lastMs, ms);
  if (type == "command" && line["command"].asString() == "reconnect") {
    // Asked to drop, a link keeps what it sees for its next connection from here on, while
    // the old one may stay open through its reconnect pause.
    for (auto& [id, connection] : m_connections) {
      // A command without a connection id addresses all of them. The entries stay in the map, so
      // status blocks still arriving on the old connection are recorded.
      if (!line["conn"].isInt() || line["conn"].asInt() == id) Close(connection, ms);
    }
    return;
  }
  if (!line["conn"].isInt()) return;
  const int id = line["conn"].asInt();
  if (type == "login") {
    auto user = m_linkOfUser.find(line["user"].asString());
    if (user == m_linkOfUser.end() || line["result"].asInt() != 0) return;
    // A new login of the link ends what an older connection of it still had.
    for (auto& [other, connection] : m_connections) {
      if (connection.link == user->second) Close(connection, ms);
    }
    m_connections[id].link = user->second;
    return;
  }
  auto found = m_connections.find(id);
  if (found == m_connections.end()) return;
  Connection& connection = found->second;
  if (type == "disconnect" || type == "logout") {
    Close(connection, ms);
    // After a logout the entry remains until the disconnect, because the connection itself is
    // still there.
    if (type == "disconnect") m_connections.erase(found);
    return;
  }
  LinkInput& view = m_views[static_cast<size_t>(connection.link)];
  // A repeated device description does not move the start of a registration that is already open.
  if (type == "deviceinfo" && !connection.registered) {
    connection.registered = true;
    m_openSince[static_cast<size_t>(connection.link)] = ms;
  } else if (type == "status") {
    view.statuses.push_back({ms, Mask(line["alarm"]), Mask(line["video_loss"])});
  } else if (type == "event" && line["subtype"].asInt() == kTamperSubtype && line["channel"].isInt()) {
    view.tampers.push_back({ms, line["channel"].asInt()});
  }
}

void StationTimeline::Finish(int64_t endMs) {
  for (auto& [id, connection] : m_connections) Close(connection, endMs);
}

int StationTimeline::RegisteredCount() const {
  return static_cast<int>(std::count_if(m_openSince.begin(), m_openSince.end(), [](int64_t t) { return t >= 0; }));
}

void StationTimeline::MoveInto(std::vector<LinkInput>& links) {
  for (size_t i = 0; i < links.size() && i < m_views.size(); ++i) {
    LinkInput& view = m_views[i];
    auto byTime = [](const auto& a, const auto& b) { return a.ms < b.ms; };
    // Stable, so blocks stamped with the same millisecond keep the order in which they were added.
    std::stable_sort(view.statuses.begin(), view.statuses.end(), byTime);
    std::stable_sort(view.tampers.begin(), view.tampers.end(), byTime);
    std::sort(view.registered.begin(), view.registered.end(),
              [](const Interval& a, const Interval& b) { return a.from < b.from; });
    links[i].registered = std::move(view.registered);
    links[i].statuses = std::move(view.statuses);
    links[i].tampers = std::move(view.tampers);
  }
}

}  // namespace audit
