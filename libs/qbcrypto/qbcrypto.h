#pragma once
// Encryption of a login's credential block with the station's public key.
//
// The key is the DER SubjectPublicKeyInfo of an RSA public key, exactly as the station sends
// it; the cipher is RSA-OAEP with SHA-256 and MGF1-SHA-256. Any thread may call these.

#include <cstdint>

struct QbCryptBuffer {
  uint32_t dwLength;  // bytes of ciphertext
  uint8_t* pData;     // owned by the record; released by QbFreeCryptBuffer
};

// The ciphertext of the plaintext under the key, or null on any failure (a key that does not
// parse or is not RSA, a plaintext too long for the key). Release the result once with
// QbFreeCryptBuffer.
QbCryptBuffer* QbEncryptByKeyEz(const uint8_t* key, uint32_t keyLength, const uint8_t* plain,
                                uint32_t plainLength);

// Releases what QbEncryptByKeyEz returned; null is allowed.
void QbFreeCryptBuffer(QbCryptBuffer* buffer);
