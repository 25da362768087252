#include "bridge/monitor/peer_access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace monitor {

bool PeerMayAsk(const PeerCredentials& peer, uid_t ownUid, gid_t ownGid, const GroupsOf& groupsOf) {
  if (peer.uid == 0 || peer.uid == ownUid || peer.gid == ownGid) return true;
  const std::vector<gid_t> groups = groupsOf(peer.uid, peer.gid);
  return std::find(groups.begin(), groups.end(), ownGid) != groups.end();
}

std::vector<gid_t> SystemGroupsOf(uid_t uid, gid_t primary) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {primary};
  // A user in more groups than this is no user of this machine's ordinary kind; the first
  // ones are what getgrouplist gives, and only membership is asked.
  std::vector<gid_t> groups(256);
  int count = static_cast<int>(groups.size());
  if (getgrouplist(found->pw_name, primary, groups.data(), &count) < 0) count = static_cast<int>(groups.size());
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  return groups;
}

}  // namespace monitor
