#pragma once
// The station's side of the account database: creates it and adds, lists and removes users.
// The bridge only reads it (libs/qbcmsact). Used by zel-account, tests and the demo.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct StationUser {
  std::string guid;
  std::string name;
  uint8_t flags = 0;
};

// Each returns false (or kFailed) and fills error when the database cannot be opened or changed.
// AddUser replaces a user with the same identity (any letter case).
[[nodiscard]] bool AddUser(const std::filesystem::path& database, const StationUser& user, std::string& error);

enum class AddNewUserResult { kAdded, kExists, kFailed };
// Adds the user only when no user has the same identity (any letter case); with kExists the
// database is unchanged and existing holds the user found.
[[nodiscard]] AddNewUserResult AddNewUser(const std::filesystem::path& database, const StationUser& user,
                                          StationUser& existing, std::string& error);
// removed is false when no such user existed.
[[nodiscard]] bool RemoveUser(const std::filesystem::path& database, const std::string& guid, bool& removed,
                              std::string& error);
[[nodiscard]] bool ListUsers(const std::filesystem::path& database, std::vector<StationUser>& users,
                             std::string& error);
