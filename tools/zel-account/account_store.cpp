/*
 * Keeps station users in an SQLite database, one row per guid. Each function opens the database,
 * runs its statements and closes it again, so nothing stays open between calls. Database and
 * Statement release their SQLite handles in their destructors, and on failure Database::Fail turns
 * the connection's last error into the caller's message. The adding functions create the database
 * when it is absent; removing and listing require it to exist.
 */
#include "tools/zel-account/account_store.h"

#include <sqlite3.h>

#include "libs/qbcmsact/account_schema.h"

namespace {

constexpr int kBusyTimeoutMs = 5000;

class Database {
 public:
  // sqlite3_close refuses while statements are unfinalized. The functions below declare the
  // Database first, so their Statements are destroyed before it.
  ~Database() { sqlite3_close(m_handle); }

  bool Open(const std::filesystem::path& path, bool create, std::string& error) {
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    // SQLite normally supplies a handle even when opening fails, which lets Fail read the message
    // and the destructor close it.
    if (sqlite3_open_v2(path.c_str(), &m_handle, flags, nullptr) != SQLITE_OK) return Fail(error);
    // Makes SQLite retry for up to 5000 ms while another connection holds a lock, instead of
    // failing at once.
    sqlite3_busy_timeout(m_handle, kBusyTimeoutMs);
    // This runs on every opening with create, including that of an existing database, so the
    // schema must tolerate tables that are already there.
    if (create && sqlite3_exec(m_handle, kAccountSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(error);
    }
    return true;
  }

  // Returns false so that callers can report and leave in one statement. It must run before
  // another SQLite call on this connection replaces the error.
  bool Fail(std::string& error) const {
    error = m_handle != nullptr ? sqlite3_errmsg(m_handle) : "out of memory";
    return false;
  }

  sqlite3* Handle() const { return m_handle; }

 private:
  sqlite3* m_handle = nullptr;
};

class Statement {
 public:
  Statement(const Database& db, const char* sql) {
    m_ok = sqlite3_prepare_v2(db.Handle(), sql, -1, &m_handle, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(m_handle); }
  bool Ok() const { return m_ok; }
  sqlite3_stmt* Handle() const { return m_handle; }

 private:
  sqlite3_stmt* m_handle = nullptr;
  bool m_ok = false;
};

// SQL NULL becomes an empty string. The text is copied because SQLite's pointer is valid only
// until the statement is stepped or finalized.
std::string ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

// Fills ?1 to ?3 as guid, name and flags, the order both INSERT statements rely on. A statement
// that failed to prepare is refused before anything is bound.
bool BindUser(const Statement& statement, const StationUser& user) {
  return statement.Ok() &&
         sqlite3_bind_text(statement.Handle(), 1, user.guid.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_text(statement.Handle(), 2, user.name.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_int(statement.Handle(), 3, user.flags) == SQLITE_OK;
}

// The query must select guid, name and flags in this order. Flags are narrowed to eight bits, so a
// stored 257 would read as 1.
StationUser UserOfRow(sqlite3_stmt* statement) {
  return {ColumnText(statement, 0), ColumnText(statement, 1),
          static_cast<uint8_t>(sqlite3_column_int(statement, 2))};
}

}  // namespace

bool AddUser(const std::filesystem::path& database, const StationUser& user, std::string& error) {
  Database db;
  if (!db.Open(database, true, error)) return false;
  // A guid that is already present is no error: its row takes over the new name and flags.
  Statement insert(db, "INSERT INTO users (guid, name, flags) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT (guid) DO UPDATE SET guid = excluded.guid, "
                       "name = excluded.name, flags = excluded.flags");
  if (!BindUser(insert, user) || sqlite3_step(insert.Handle()) != SQLITE_DONE) return db.Fail(error);
  return true;
}

AddNewUserResult AddNewUser(const std::filesystem::path& database, const StationUser& user,
                            StationUser& existing, std::string& error) {
  Database db;
  if (!db.Open(database, true, error)) return AddNewUserResult::kFailed;
  // One statement: the identity is looked up and taken in the same step, so two writers
  // cannot both add it.
  Statement insert(db, "INSERT INTO users (guid, name, flags) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT (guid) DO NOTHING");
  if (!BindUser(insert, user) || sqlite3_step(insert.Handle()) != SQLITE_DONE) {
    db.Fail(error);
    return AddNewUserResult::kFailed;
  }
  // A new row counts as one change, while DO NOTHING on a known guid counts as none. In that case
  // the stored row is read back, and existing is written only then.
  if (sqlite3_changes(db.Handle()) > 0) return AddNewUserResult::kAdded;
  Statement select(db, "SELECT guid, name, flags FROM users WHERE guid = ?1");
  if (!select.Ok() ||
      sqlite3_bind_text(select.Handle(), 1, user.guid.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(select.Handle()) != SQLITE_ROW) {
    db.Fail(error);
    return AddNewUserResult::kFailed;
  }
  existing = UserOfRow(select.Handle());
  return AddNewUserResult::kExists;
}

bool RemoveUser(const std::filesystem::path& database, const std::string& guid, bool& removed,
                std::string& error) {
  // Cleared first, so that a failure never leaves an old true behind.
  removed = false;
  Database db;
  if (!db.Open(database, false, error)) return false;
  Statement remove(db, "DELETE FROM users WHERE guid = ?1");
  if (!remove.Ok() ||
      sqlite3_bind_text(remove.Handle(), 1, guid.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(remove.Handle()) != SQLITE_DONE) {
    return db.Fail(error);
  }
  // A guid that was not there still counts as success and is told apart only by removed.
  removed = sqlite3_changes(db.Handle()) > 0;
  return true;
}

bool ListUsers(const std::filesystem::path& database, std::vector<StationUser>& users,
               std::string& error) {
  users.clear();
  Database db;
  if (!db.Open(database, false, error)) return false;
  // Ordering by guid as well keeps users with the same name in a fixed order.
  Statement select(db, "SELECT guid, name, flags FROM users ORDER BY name, guid");
  if (!select.Ok()) return db.Fail(error);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(select.Handle())) == SQLITE_ROW) {
    users.push_back(UserOfRow(select.Handle()));
  }
  // The loop also ends on an error, which only the last step code reveals; users then holds the
  // rows read so far.
  return step == SQLITE_DONE || db.Fail(error);
}
