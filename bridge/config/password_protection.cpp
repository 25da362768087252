#include "bridge/config/password_protection.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kKeyFileSize = 32;
constexpr char kKeyFileName[] = "ZELBridge.key";
constexpr char kKdfInfo[] = "ZELBridge.dat password fields v1";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in >> id && !id.empty()) return id;
  }
  return {};
}

bool ReadKeyFile(const std::filesystem::path& path, std::array<uint8_t, kKeyFileSize>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, out.data(), out.size());
  ::close(fd);
  return n == static_cast<ssize_t>(out.size());
}

bool CreateKeyFile(const std::filesystem::path& path, std::array<uint8_t, kKeyFileSize>& out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool DeriveKey(std::span<const uint8_t> secret, std::string_view salt, std::array<uint8_t, 32>& key) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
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

}  // namespace

std::optional<PasswordProtector> PasswordProtector::ForDataFolder(
    const std::filesystem::path& dataFolder, bool createKey) {
  const auto path = dataFolder / kKeyFileName;
  std::array<uint8_t, kKeyFileSize> secret{};
  if (!ReadKeyFile(path, secret)) {
    // Another process may have created it between the read and the create: read again.
    if (!createKey || (!CreateKeyFile(path, secret) && !ReadKeyFile(path, secret))) {
      return std::nullopt;
    }
  }
  std::array<uint8_t, 32> key{};
  if (!DeriveKey(secret, MachineId(), key)) return std::nullopt;
  return PasswordProtector(key);
}

PasswordProtector PasswordProtector::FromKey(std::span<const uint8_t, 32> key) {
  std::array<uint8_t, 32> copy{};
  std::copy(key.begin(), key.end(), copy.begin());
  return PasswordProtector(copy);
}

std::optional<PasswordProtector::Block> PasswordProtector::Protect(
    const Field& field, std::span<const uint8_t> additionalData) const {
  Block block{};
  uint8_t* nonce = block.data();
  uint8_t* cipherText = nonce + kNonceSize;
  uint8_t* tag = cipherText + kFieldSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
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
  uint8_t tag[kTagSize];
  std::copy(cipherText + kFieldSize, cipherText + kFieldSize + kTagSize, tag);
  Field field{};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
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
