#pragma once
// Protects the two password fields of a link record for storage: AES-256-GCM under a key bound
// to this machine. The key is derived (HKDF-SHA-256) from a random key file readable only by
// the bridge's own account and from the machine id, so a ZELBridge.dat copied to another machine
// (or read by another account) yields no passwords.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

class PasswordProtector {
 public:
  static constexpr std::size_t kFieldSize = 64;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kBlockSize = kNonceSize + kFieldSize + kTagSize;
  using Field = std::array<uint8_t, kFieldSize>;
  using Block = std::array<uint8_t, kBlockSize>;

  // The protector of this machine for the key file "ZELBridge.key" in the data folder. With
  // createKey a missing key file is made (mode 0600); without it a missing file is a failure.
  static std::optional<PasswordProtector> ForDataFolder(const std::filesystem::path& dataFolder,
                                                        bool createKey);
  // A protector over a given key, for tests.
  static PasswordProtector FromKey(std::span<const uint8_t, 32> key);

  // The whole fixed-width field is encrypted, so the block does not reveal the length.
  // additionalData binds the block to its record and field.
  std::optional<Block> Protect(const Field& field, std::span<const uint8_t> additionalData) const;
  std::optional<Field> Unprotect(const Block& block, std::span<const uint8_t> additionalData) const;

 private:
  explicit PasswordProtector(const std::array<uint8_t, 32>& key) : m_key(key) {}
  std::array<uint8_t, 32> m_key;
};
