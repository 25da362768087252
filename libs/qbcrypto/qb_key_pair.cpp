/*
 * Holds an RSA private key in OpenSSL's form, generated or read from PEM, and uses it to decrypt,
 * to export the public half and to save itself. Each operation builds its own context or BIO,
 * which the small deleters release on every return path. A pair without a key, default-constructed
 * or moved from, answers with false, zero or an empty result.
 */
#include "libs/qbcrypto/qb_key_pair.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "libs/qbcrypto/oaep.h"
#include "platform/file_replace.h"

namespace qbcrypto {

// The padding mode has to come first, because OpenSSL accepts the OAEP digest only on a context
// already set to OAEP. The calls can fail with 0 or a negative value, hence the test for above
// zero.
bool SetOaepSha256(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

void QbKeyPair::KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

QbKeyPair::QbKeyPair() = default;
QbKeyPair::~QbKeyPair() = default;
QbKeyPair::QbKeyPair(QbKeyPair&&) noexcept = default;
QbKeyPair& QbKeyPair::operator=(QbKeyPair&&) noexcept = default;

std::optional<QbKeyPair> QbKeyPair::Generate(unsigned bits) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0) {
    return std::nullopt;
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return std::nullopt;
  return QbKeyPair(key);
}

std::optional<QbKeyPair> QbKeyPair::LoadPem(const std::filesystem::path& file) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) return std::nullopt;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return std::nullopt;
  // The pair takes ownership before the type check, so a key that is not RSA is freed on the early
  // return.
  QbKeyPair pair(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  return pair;
}

bool QbKeyPair::SavePem(const std::filesystem::path& file) const {
  if (!m_key) return false;
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  char* pem = nullptr;
  // pem points into the BIO's own memory, so the file must be written before bio goes out of
  // scope.
  const long length = BIO_get_mem_data(bio.get(), &pem);
  if (length <= 0) return false;
  return platform::ReplaceFileAtomically(file, std::string_view(pem, static_cast<std::size_t>(length)), 0600);
}

unsigned QbKeyPair::Bits() const {
  return m_key ? static_cast<unsigned>(EVP_PKEY_get_bits(m_key.get())) : 0;
}

std::vector<uint8_t> QbKeyPair::PublicKeyDer() const {
  if (!m_key) return {};
  int length = i2d_PUBKEY(m_key.get(), nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  // i2d_PUBKEY moves the pointer it is given past the bytes it wrote, so it gets a separate
  // cursor. The first call, with null, only measured the length.
  unsigned char* cursor = der.data();
  if (i2d_PUBKEY(m_key.get(), &cursor) != length) return {};
  return der;
}

std::optional<std::vector<uint8_t>> QbKeyPair::Decrypt(std::span<const uint8_t> cipher) const {
  if (!m_key) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetOaepSha256(ctx.get())) {
    return std::nullopt;
  }
  // With a null output the call reports an upper bound, the modulus size: 256 bytes for a 2048-bit
  // key. The second call replaces length with the real size, say 32, and the resize below cuts the
  // buffer to that.
  size_t length = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, cipher.data(), cipher.size()) <= 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> plain(length);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, cipher.data(), cipher.size()) <= 0) {
    return std::nullopt;
  }
  plain.resize(length);
  return plain;
}

}  // namespace qbcrypto
