#pragma once
// The station's side of the credential encryption: an RSA key pair whose public half goes out
// in the hello reply (DER SubjectPublicKeyInfo) and whose private half opens the ciphertext
// of QbEncryptByKeyEz.
//
// Not thread-safe for modification; Decrypt and PublicKeyDer may run on several threads at
// once. Owns its OpenSSL key.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace qbcrypto {

class QbKeyPair {
 public:
  QbKeyPair();
  ~QbKeyPair();
  QbKeyPair(QbKeyPair&&) noexcept;
  QbKeyPair& operator=(QbKeyPair&&) noexcept;

  // A fresh key of the given size; empty on failure.
  [[nodiscard]] static std::optional<QbKeyPair> Generate(unsigned bits);
  // A private key from a PEM file (PKCS#8 or traditional RSA); empty when unreadable or not RSA.
  [[nodiscard]] static std::optional<QbKeyPair> LoadPem(const std::filesystem::path& file);

  // Writes the private key as PKCS#8 PEM, readable by the owner only, replacing the file
  // atomically.
  [[nodiscard]] bool SavePem(const std::filesystem::path& file) const;

  bool IsValid() const { return m_key != nullptr; }
  unsigned Bits() const;

  // DER SubjectPublicKeyInfo of the public half.
  std::vector<uint8_t> PublicKeyDer() const;

  // The plaintext of an RSA-OAEP (SHA-256) ciphertext; empty when it does not decrypt.
  std::optional<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> cipher) const;

 private:
  struct KeyDeleter {
    void operator()(evp_pkey_st* key) const;
  };
  explicit QbKeyPair(evp_pkey_st* key) : m_key(key) {}
  std::unique_ptr<evp_pkey_st, KeyDeleter> m_key;
};

}  // namespace qbcrypto
