#pragma once
// Who may ask the bridge over its control socket: root, the bridge's own user, and members of
// the bridge's group (the site's administrators and the station software's user join it).
// The socket's mode says the same; this check holds even where the mode could not be set.

#include <sys/types.h>

#include <functional>
#include <vector>

namespace monitor {

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The groups of a user (primary and supplementary), as the system's user database has them.
using GroupsOf = std::function<std::vector<gid_t>(uid_t uid, gid_t primary)>;

bool PeerMayAsk(const PeerCredentials& peer, uid_t ownUid, gid_t ownGid, const GroupsOf& groupsOf);

// The system's user database (getpwuid_r, getgrouplist).
std::vector<gid_t> SystemGroupsOf(uid_t uid, gid_t primary);

}  // namespace monitor
