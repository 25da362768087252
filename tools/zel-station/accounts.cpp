/*
 * Creates and checks salted PBKDF2 password hashes and keeps the table that logins are looked up
 * in. HashPassword writes the salt and iteration count into the text it returns, and
 * VerifyPassword reads both back to repeat the same derivation, so the two must agree on the four
 * '$'-separated parts. Load fills the table that Check searches; until a Load succeeds, every user
 * is unknown. DecodePasswordField stands apart, turning a hex field into clear text without the
 * table or a hash.
 */
#include "tools/zel-station/accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace station {

namespace {

// Applies to new hashes only: VerifyPassword takes the count from the stored text, so hashes made
// with another value still verify.
constexpr int kIterations = 10000;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 32;

std::string Hex(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd length or one non-hex character rejects the whole text, while an empty text gives an
// empty vector, not nullopt.
std::optional<std::vector<uint8_t>> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigit(text[i]);
    int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

bool Derive(std::string_view password, const std::vector<uint8_t>& salt, int iterations, uint8_t* out, size_t size) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(size),
                           out) == 1;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  std::vector<uint8_t> salt(kSaltSize);
  uint8_t hash[kHashSize];
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
      !Derive(password, salt, kIterations, hash, sizeof(hash))) {
    // Empty means failure and cannot be mistaken for a hash, which has at least its prefix.
    return {};
  }
  return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + Hex(salt.data(), salt.size()) + "$" +
         Hex(hash, sizeof(hash));
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  std::vector<std::string> parts;
  std::stringstream in{std::string(hash)};
  for (std::string part; std::getline(in, part, '$');) parts.push_back(part);
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int iterations = std::atoi(parts[1].c_str());
  auto salt = Unhex(parts[2]);
  auto expected = Unhex(parts[3]);
  // The stored length decides how many bytes are derived. An empty one would leave nothing to
  // compare, so any password would match.
  if (iterations <= 0 || !salt || !expected || expected->empty() || expected->size() > 64) return false;
  std::vector<uint8_t> actual(expected->size());
  if (!Derive(password, *salt, iterations, actual.data(), actual.size())) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, which memcmp does not promise.
  return CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

std::optional<std::string> DecodePasswordField(std::string_view field) {
  auto bytes = Unhex(field);
  if (!bytes) return std::nullopt;
  size_t n = bytes->size();
  std::string password(n, '\0');
  // Each byte loses the length and gains its position, modulo 256: "646464" is three bytes of 100,
  // giving 97, 98, 99, or "abc".
  for (size_t i = 0; i < n; ++i) password[i] = static_cast<char>(static_cast<uint8_t>((*bytes)[i] - n + i));
  return password;
}

bool Accounts::Load(const std::filesystem::path& file, std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = "cannot read " + file.string();
    return false;
  }
  std::map<std::string, Account, std::less<>> accounts;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::istringstream fields(line);
    std::string user, enabled, hash, extra;
    if (!(fields >> user) || user[0] == '#') continue;
    // Reading a fourth field must fail, so trailing words make the line malformed.
    if (!(fields >> enabled >> hash) || (fields >> extra) || (enabled != "0" && enabled != "1") ||
        !hash.starts_with("pbkdf2-sha256$")) {
      error = file.string() + ":" + std::to_string(number) + ": expected 'user enabled pbkdf2-sha256$...'";
      return false;
    }
    // A user listed twice keeps the later line.
    accounts[user] = {enabled == "1", hash};
  }
  // Replaces the table only once the whole file has parsed.
  m_accounts = std::move(accounts);
  return true;
}

int32_t Accounts::Check(std::string_view user, std::string_view password) const {
  auto it = m_accounts.find(user);
  if (it == m_accounts.end()) return kStationUnknownUser;
  // The password is checked before the enabled flag, so only a caller with the right password
  // learns that an account is disabled.
  if (!VerifyPassword(password, it->second.hash)) return kStationWrongPassword;
  if (!it->second.enabled) return kStationDisabled;
  return kStationLoginOk;
}

}  // namespace station
