/*
 * Looks up one user row in a SQLite file and returns it as a record on the C heap. A lookup opens
 * its own connection, runs a single prepared query and copies the text columns, so the record
 * stays valid after SQLite has released everything. The only state shared between calls is the
 * application name, which goes into the trace lines.
 */
#include "libs/qbcmsact/qbcmsact.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "libs/qbcmsact/account_schema.h"
#include "platform/trace.h"

namespace {

constexpr int kBusyTimeoutMs = 2000;

std::mutex g_appNameLock;
std::string g_appName;  // guarded by g_appNameLock

std::string AppName() {
  std::lock_guard lock(g_appNameLock);
  return g_appName;
}

// A NULL column becomes an empty text, so a null result can only mean that memory ran out.
char* CopyText(const unsigned char* text) {
  const char* source = text == nullptr ? "" : reinterpret_cast<const char*>(text);
  return ::strdup(source);
}

struct Database {
  sqlite3* handle = nullptr;
  ~Database() { sqlite3_close(handle); }
};

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

}  // namespace

void AC_SetAppName(const char* name) {
  std::lock_guard lock(g_appNameLock);
  g_appName = name == nullptr ? "" : name;
}

AC_USERINFO* AC_GetUserByGUID(const char* databasePath, const char* guid) {
  if (databasePath == nullptr || guid == nullptr) return nullptr;
  Database db;
  if (sqlite3_open_v2(databasePath, &db.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    platform::TraceF("[QbCmsAct] %s: cannot open the account database\n", AppName().c_str());
    return nullptr;
  }
  sqlite3_busy_timeout(db.handle, kBusyTimeoutMs);
  // Declared after db so that it is destroyed first: sqlite3_close refuses to close a connection
  // that still has an unfinalized statement.
  Statement query;
  if (sqlite3_prepare_v2(db.handle, kSelectUserByGuid, -1, &query.handle, nullptr) != SQLITE_OK ||
      sqlite3_bind_text(query.handle, 1, guid, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
    platform::TraceF("[QbCmsAct] %s: cannot read the account database: %s\n", AppName().c_str(),
                     sqlite3_errmsg(db.handle));
    return nullptr;
  }
  // No matching row and a failed step, such as a database still locked after the busy timeout,
  // both end here as null, without a trace line.
  if (sqlite3_step(query.handle) != SQLITE_ROW) return nullptr;

  auto* info = static_cast<AC_USERINFO*>(std::calloc(1, sizeof(AC_USERINFO)));
  if (info == nullptr) return nullptr;
  info->dwSize = sizeof(AC_USERINFO);
  info->dwUserId = static_cast<uint32_t>(sqlite3_column_int64(query.handle, 0));
  info->szGuid = CopyText(sqlite3_column_text(query.handle, 1));
  info->szUserName = CopyText(sqlite3_column_text(query.handle, 2));
  info->bFlags = static_cast<uint8_t>(sqlite3_column_int(query.handle, 3));
  // calloc has zeroed the record, so the release also works when just one of the two copies
  // succeeded.
  if (info->szGuid == nullptr || info->szUserName == nullptr) {
    AC_FreeUserInfo(info);
    return nullptr;
  }
  return info;
}

void AC_FreeUserInfo(AC_USERINFO* info) {
  if (info == nullptr) return;
  std::free(info->szUserName);
  std::free(info->szGuid);
  std::free(info);
}
