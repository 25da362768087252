#pragma once
// Protects the two password fields of a link record for storage: AES-256-GCM under a key bound
// to this machine. The key is derived (HKDF-SHA-256) from a random key file readable only by
// the bridge's own account and from the machine id, so a ZELBridge.dat copied to another machine
// (or read by another account) yields no passwords.
//
// The key file is written like the data file (a temporary beside it, flushed, linked into
// place), so a kill leaves either no key file or a whole one. A key file that is there but
// cannot be used is never replaced while stored passwords may depend on it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

inline constexpr char kKeyFileName[] = "ZELBridge.key";

// What the key file beside ZELBridge.dat looks like.
enum class KeyFileState {
  kUsable,      // a whole key
  kMissing,     // no file
  kShort,       // fewer bytes than a key (an interrupted write of an older bridge)
  kUnreadable,  // there, but it cannot be read (permissions, not a file)
};

struct KeyFileStatus {
  KeyFileState state = KeyFileState::kMissing;
  int error = 0;         // errno for kUnreadable
  std::size_t size = 0;  // bytes found, for kShort

  // "missing", "cut short (N bytes)", "unreadable: <system message>".
  std::string Describe() const;
};

class PasswordProtector {
 public:
  static constexpr std::size_t kFieldSize = 64;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kBlockSize = kNonceSize + kFieldSize + kTagSize;
  static constexpr std::size_t kKeyFileSize = 32;
  using Field = std::array<uint8_t, kFieldSize>;
  using Block = std::array<uint8_t, kBlockSize>;

  // The protector of the key file in the data folder, read only: nothing when the file cannot
  // be used, and `status` (when given) says why.
  [[nodiscard]] static std::optional<PasswordProtector> FromKeyFile(const std::filesystem::path& dataFolder,
                                                                    KeyFileStatus* status = nullptr);

  // The protector for a save; the caller holds the folder's platform::FolderLock. A missing key
  // file is made; a short one is replaced only when `keyMayBeReplaced` (no stored password can
  // depend on it). Nothing, with `error` saying why, when there is no usable key.
  [[nodiscard]] static std::optional<PasswordProtector> ForSaving(const std::filesystem::path& dataFolder,
                                                                  bool keyMayBeReplaced, std::string& error);

  // FromKeyFile, or with createKey ForSaving under the folder's lock, never replacing a key
  // file that is there.
  [[nodiscard]] static std::optional<PasswordProtector> ForDataFolder(const std::filesystem::path& dataFolder,
                                                                      bool createKey);
  // A protector over a given key, for tests.
  static PasswordProtector FromKey(std::span<const uint8_t, 32> key);

  // The whole fixed-width field is encrypted, so the block does not reveal the length.
  // additionalData binds the block to its record and field.
  [[nodiscard]] std::optional<Block> Protect(const Field& field, std::span<const uint8_t> additionalData) const;
  [[nodiscard]] std::optional<Field> Unprotect(const Block& block, std::span<const uint8_t> additionalData) const;

 private:
  explicit PasswordProtector(const std::array<uint8_t, 32>& key) : m_key(key) {}
  std::array<uint8_t, 32> m_key;
};
