/*
 * Turns the station identity into a name and two rights. The identity is looked up in the account
 * database, and each failed step goes through Clear, so an earlier user's rights do not outlive a
 * failed read.
 */
#include "bridge/shell/current_user.h"

#include "libs/qbcmsact/qbcmsact.h"
#include "platform/trace.h"

namespace {
constexpr std::size_t kMinIdentityChars = 3;
}

void CurrentUser::Clear() {
  m_name.clear();
  m_mayConfigure = false;
  m_mayStop = false;
}

void CurrentUser::Read(const BridgeFolders& folders) {
  const std::string identity = ReadCurrentUserId(folders);
  if (identity.size() < kMinIdentityChars) {
    Clear();
    platform::OutputDebugString("[ZELBridge] -Unable to load current ID. #Error\n", platform::TraceLevel::kError);
    return;
  }
  AC_USERINFO* info = AC_GetUserByGUID(folders.AccountDatabaseFile().c_str(), identity.c_str());
  if (info == nullptr) {
    Clear();
    platform::OutputDebugString("[ZELBridge] -Unable to read current ID. #Error\n", platform::TraceLevel::kError);
    return;
  }
  // The name is copied and the flags are reduced to two bools first, because info is gone after
  // AC_FreeUserInfo.
  m_name = info->szUserName != nullptr ? info->szUserName : "";
  m_mayConfigure = (info->bFlags & kAccountMayConfigure) != 0;
  m_mayStop = (info->bFlags & kAccountMayStop) != 0;
  AC_FreeUserInfo(info);
}
