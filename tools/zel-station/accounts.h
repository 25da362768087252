#pragma once
// The station stand-in's accounts: one per line, "user enabled hash", where enabled is 1 or 0
// and hash is "pbkdf2-sha256$ITERATIONS$SALTHEX$HASHHEX" (zel-station --hash-password makes
// one). Blank lines and lines starting with '#' are skipped. Passwords are never kept in
// clear, in the file or in memory beyond one check.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace station {

// Station login results.
enum : int32_t {
  kStationLoginOk = 0,
  kStationVersionRefused = 1,
  kStationUnknownUser = 2,
  kStationWrongPassword = 3,
  kStationDisabled = 5,
};

class Accounts {
 public:
  // False when the file cannot be read or a line is malformed (the table is then unchanged).
  [[nodiscard]] bool Load(const std::filesystem::path& file, std::string& error);
  int32_t Check(std::string_view user, std::string_view password) const;
  size_t Size() const { return m_accounts.size(); }

 private:
  struct Account {
    bool enabled = false;
    std::string hash;
  };
  std::map<std::string, Account, std::less<>> m_accounts;
};

// A fresh "pbkdf2-sha256$..." hash of the password with a random salt.
std::string HashPassword(std::string_view password);
bool VerifyPassword(std::string_view password, std::string_view hash);

// The password the bridge's password field stands for, or empty when the field is not one.
[[nodiscard]] std::optional<std::string> DecodePasswordField(std::string_view field);

}  // namespace station
