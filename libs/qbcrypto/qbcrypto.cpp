/*
 * Encrypts one short block under an RSA public key given as DER and returns the ciphertext in a
 * record on the C heap. Each call parses the key anew and shares no state with others; the padding
 * comes from SetOaepSha256, the function the decrypting side uses too.
 */
#include "libs/qbcrypto/qbcrypto.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "libs/qbcrypto/oaep.h"

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

QbCryptBuffer* QbEncryptByKeyEz(const uint8_t* key, uint32_t keyLength, const uint8_t* plain,
                                uint32_t plainLength) {
  if (key == nullptr || keyLength == 0 || (plain == nullptr && plainLength != 0)) return nullptr;
  const unsigned char* cursor = key;
  // d2i_PUBKEY advances cursor to the end of what it parsed, which is what the check for trailing
  // bytes compares.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(keyLength)));
  // Trailing bytes after the key structure mean the key is not what the station announced.
  if (!pkey || cursor != key + keyLength || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
    return nullptr;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !qbcrypto::SetOaepSha256(ctx.get())) {
    return nullptr;
  }
  // The first call only asks for the size. A 2048-bit key gives 256 bytes and takes at most 256 -
  // 2 * 32 - 2 = 190 bytes of plaintext.
  size_t outLength = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, plain, plainLength) <= 0) return nullptr;
  // Zeroed so that QbFreeCryptBuffer finds a null pData if the next allocation fails.
  auto* record = static_cast<QbCryptBuffer*>(std::calloc(1, sizeof(QbCryptBuffer)));
  if (record == nullptr) return nullptr;
  record->pData = static_cast<uint8_t*>(std::malloc(outLength));
  if (record->pData == nullptr ||
      EVP_PKEY_encrypt(ctx.get(), record->pData, &outLength, plain, plainLength) <= 0) {
    QbFreeCryptBuffer(record);
    return nullptr;
  }
  record->dwLength = static_cast<uint32_t>(outLength);
  return record;
}

void QbFreeCryptBuffer(QbCryptBuffer* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->pData);
  std::free(buffer);
}
