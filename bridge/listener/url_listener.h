#pragma once
// CUrlListener: one URL being listened on, known by its URL-group id. The engine serves its
// path on its port; the server's tables hold it while it has owners.
//
// Threads: every member is guarded by the server lock. Owned by the server's listener table.

#include <cstdint>
#include <set>
#include <string>

#include "bridge/listener/event_owner.h"
#include "bridge/listener/listen_url.h"

namespace listener {

class CUrlListener {
 public:
  CUrlListener(uint64_t urlGroupId, std::string url, ListenUrl where)
      : m_urlGroupId(urlGroupId), m_url(std::move(url)), m_where(std::move(where)) {}

  uint64_t UrlGroupId() const { return m_urlGroupId; }
  const std::string& Url() const { return m_url; }  // canonical form
  const ListenUrl& Where() const { return m_where; }
  std::set<CEventOwner*>& Owners() { return m_owners; }

 private:
  const uint64_t m_urlGroupId;
  const std::string m_url;
  const ListenUrl m_where;
  std::set<CEventOwner*> m_owners;
};

}  // namespace listener
