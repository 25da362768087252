/*
 * Seals fixed-width password fields with AES-256-GCM and looks after the key file behind the
 * cipher key. The file's 32 bytes go through HKDF-SHA-256 with the machine id as salt, and only
 * the derived key is kept in a PasswordProtector. Loading goes through FromKeyFile, which writes
 * nothing; saving goes through ForSaving, which may write a key file first and so relies on its
 * caller holding the folder lock. Protect and Unprotect share one block layout and need the same
 * additional data on both sides.
 */
#include "bridge/config/password_protection.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "platform/file_replace.h"
#include "platform/unique_fd.h"

namespace {

// Part of the derivation, without its closing NUL: change one byte and the same key file gives
// another key, so blocks already stored no longer open.
constexpr char kKdfInfo[] = "ZELBridge.dat password fields v1";
using Secret = std::array<uint8_t, PasswordProtector::kKeyFileSize>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Takes the first word of the first file that has one. The id salts the key, so a machine whose id
// changes can no longer open its earlier blocks.
std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in >> id && !id.empty()) return id;
  }
  return {};
}

KeyFileStatus ReadKeyFile(const std::filesystem::path& path, Secret& out) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The type check below uses
  // this descriptor, so it judges the very file that is read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return {KeyFileState::kMissing, 0, 0};
    return {KeyFileState::kUnreadable, errno, 0};
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) return {KeyFileState::kUnreadable, errno, 0};
  // No call failed here, so errno says nothing; EINVAL gives Describe() a message to show.
  if (!S_ISREG(info.st_mode)) return {KeyFileState::kUnreadable, EINVAL, 0};
  std::size_t filled = 0;
  // One read may return less than was asked for, so this goes on until 32 bytes are in or the file
  // ends. Bytes past the 32nd are not looked at.
  while (filled < out.size()) {
    const ssize_t n = ::read(fd.Get(), out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {KeyFileState::kUnreadable, errno, 0};
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled < out.size()) return {KeyFileState::kShort, 0, filled};
  return {KeyFileState::kUsable, 0, filled};
}

bool DeriveKey(std::span<const uint8_t> secret, std::string_view salt, std::array<uint8_t, 32>& key) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so ours can go at once, on the failure
  // path too.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies: digest, secret and salt must all outlive
  // EVP_KDF_derive. The casts only satisfy the signatures, as the derivation just reads these
  // inputs.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKdfInfo),
                                        sizeof(kKdfInfo) - 1),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

std::optional<PasswordProtector> ProtectorFromSecret(const Secret& secret) {
  std::array<uint8_t, 32> key{};
  // The temporary string from MachineId() lives until this full expression ends, so the view
  // DeriveKey takes of it stays valid.
  if (!DeriveKey(secret, MachineId(), key)) return std::nullopt;
  return PasswordProtector::FromKey(key);
}

}  // namespace

std::string KeyFileStatus::Describe() const {
  switch (state) {
    case KeyFileState::kUsable:
      return "usable";
    case KeyFileState::kMissing:
      return "missing";
    // With 20 bytes found this reads "cut short (20 of 32 bytes)".
    case KeyFileState::kShort:
      return "cut short (" + std::to_string(size) + " of " + std::to_string(PasswordProtector::kKeyFileSize) +
             " bytes)";
    case KeyFileState::kUnreadable:
      return std::string("unreadable: ") + std::strerror(error);
  }
  return {};
}

std::optional<PasswordProtector> PasswordProtector::FromKeyFile(const std::filesystem::path& dataFolder,
                                                                KeyFileStatus* status) {
  Secret secret{};
  const KeyFileStatus found = ReadKeyFile(dataFolder / kKeyFileName, secret);
  if (status != nullptr) *status = found;
  if (found.state != KeyFileState::kUsable) return std::nullopt;
  return ProtectorFromSecret(secret);
}

std::optional<PasswordProtector> PasswordProtector::ForSaving(const std::filesystem::path& dataFolder,
                                                              bool keyMayBeReplaced, std::string& error) {
  const auto path = dataFolder / kKeyFileName;
  Secret secret{};
  const KeyFileStatus found = ReadKeyFile(path, secret);
  // A kUnreadable file is not replaced even with keyMayBeReplaced: its bytes may be a whole key
  // that merely cannot be read now.
  const bool replace = found.state == KeyFileState::kShort && keyMayBeReplaced;
  if (found.state == KeyFileState::kMissing || replace) {
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
      error = "Cannot make a new key for " + path.string();
      return std::nullopt;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
    // Creation and replacement are separate calls, so the path that found no file never asks for
    // an existing one to be overwritten. Both pass mode 0600.
    const bool written = replace ? platform::ReplaceFileAtomically(path, bytes, 0600)
                                 : platform::CreateFileAtomically(path, bytes, 0600);
    if (!written) {
      error = "Cannot write the key file " + path.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
  } else if (found.state != KeyFileState::kUsable) {
    error = "The key file " + path.string() + " is " + found.Describe() +
            (found.state == KeyFileState::kShort ? ", and stored passwords may depend on it" : "");
    return std::nullopt;
  }
  // Here secret holds either the bytes read or the new ones just written, so the file need not be
  // read again.
  auto protector = ProtectorFromSecret(secret);
  if (!protector) error = "Cannot derive the key from " + path.string();
  return protector;
}

std::optional<PasswordProtector> PasswordProtector::ForDataFolder(const std::filesystem::path& dataFolder,
                                                                  bool createKey) {
  // Reading alone changes nothing and takes no lock; the lock below covers both the check for a
  // key file and its creation.
  if (!createKey) return FromKeyFile(dataFolder);
  const platform::FolderLock lock(dataFolder);
  if (!lock.Held()) return std::nullopt;
  std::string error;
  // With false a short key file yields nothing instead of a new key. The error text is dropped, as
  // this function has no way to return it.
  return ForSaving(dataFolder, false, error);
}

PasswordProtector PasswordProtector::FromKey(std::span<const uint8_t, 32> key) {
  std::array<uint8_t, 32> copy{};
  std::copy(key.begin(), key.end(), copy.begin());
  return PasswordProtector(copy);
}

std::optional<PasswordProtector::Block> PasswordProtector::Protect(
    const Field& field, std::span<const uint8_t> additionalData) const {
  // The block is 92 bytes: nonce at 0, ciphertext at 12, tag at 76. Unprotect reads the same
  // offsets, so a change of layout makes stored blocks unreadable.
  Block block{};
  uint8_t* nonce = block.data();
  uint8_t* cipherText = nonce + kNonceSize;
  uint8_t* tag = cipherText + kFieldSize;
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one, even for an
  // unchanged password.
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // The order is fixed: additional data first (null output), then the field, then Final, and only
  // then does the tag exist. GCM does not pad, so 64 bytes in give 64 out.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, m_key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, additionalData.data(),
                        static_cast<int>(additionalData.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipherText, &length, field.data(), kFieldSize) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipherText + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return std::nullopt;
  }
  return block;
}

std::optional<PasswordProtector::Field> PasswordProtector::Unprotect(
    const Block& block, std::span<const uint8_t> additionalData) const {
  const uint8_t* nonce = block.data();
  const uint8_t* cipherText = nonce + kNonceSize;
  // A copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer and the block is const.
  uint8_t tag[kTagSize];
  std::copy(cipherText + kFieldSize, cipherText + kFieldSize + kTagSize, tag);
  Field field{};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // The field is filled before anything is verified; only DecryptFinal checks the tag, which must
  // be set by then. A wrong key, altered block or different additional data ends here, and the
  // decrypted bytes are not returned.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, m_key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, additionalData.data(),
                        static_cast<int>(additionalData.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), field.data(), &length, cipherText, kFieldSize) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), field.data() + length, &length) != 1) {
    return std::nullopt;
  }
  return field;
}
