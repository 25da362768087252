#pragma once
// Station user accounts and their rights, read from the station's account database.
//
// The database is SQLite, opened read-only for each lookup; the schema is in
// account_schema.h. The user record keeps the offsets its callers read: the user name pointer
// at +12 and the flags byte at +32. On 64-bit Linux a pointer is 8 bytes, so the record is
// packed to 4 bytes to keep both offsets where the 32-bit layout has them (the pointer then
// spans +12..+19; the compiler reads it through the packed member).
//
// Threads: every function may be called from any thread. A record belongs to the caller from
// AC_GetUserByGUID until AC_FreeUserInfo; it owns its texts.

#include <cstddef>
#include <cstdint>

// Rights bits of bFlags that the bridge reads; other bits belong to the station software.
inline constexpr uint8_t kAccountMayConfigure = 0x02;  // add, delete and edit links
inline constexpr uint8_t kAccountMayStop = 0x04;       // stop links and the service, exit

#pragma pack(push, 4)
struct AC_USERINFO {
  uint32_t dwSize;     // +0  sizeof(AC_USERINFO)
  uint32_t dwUserId;   // +4  the user's row in the database
  uint32_t dwReserved; // +8
  char* szUserName;    // +12
  char* szGuid;        // +20 the identity the record was looked up by, as stored
  uint32_t dwReserved2;// +28
  uint8_t bFlags;      // +32
  uint8_t bReserved[3];
};
#pragma pack(pop)
static_assert(offsetof(AC_USERINFO, szUserName) == 12);
static_assert(offsetof(AC_USERINFO, bFlags) == 32);
static_assert(sizeof(AC_USERINFO) == 36);

// The application name that the library's trace lines carry.
void AC_SetAppName(const char* name);

// The user with that identity (compared without regard to case), or null when the database
// cannot be read or holds no such user. Free the record with AC_FreeUserInfo.
AC_USERINFO* AC_GetUserByGUID(const char* databasePath, const char* guid);

// Releases a record of AC_GetUserByGUID; null is allowed.
void AC_FreeUserInfo(AC_USERINFO* info);
