/*
 * Checks RSA encryption under a DER public key and the key pair class that decrypts it. The tests
 * encrypt through the C-style buffer interface, wrapped by Encrypt, and open the result with
 * QbKeyPair, so the two halves are tested against each other. Most tests share one key, made on
 * first use.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libs/qbcrypto/qb_key_pair.h"
#include "libs/qbcrypto/qbcrypto.h"

namespace {

using qbcrypto::QbKeyPair;

// The static is generated once on the first call, since making a 3072-bit key is slow.
const QbKeyPair& StationKey() {
  static const QbKeyPair key = *QbKeyPair::Generate(3072);
  return key;
}

// Copies the library's buffer and frees it at once, so no test handles ownership. An empty result
// stands for a null return.
std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& plain) {
  QbCryptBuffer* out = QbEncryptByKeyEz(key.data(), static_cast<uint32_t>(key.size()),
                                        plain.data(), static_cast<uint32_t>(plain.size()));
  if (out == nullptr) return {};
  std::vector<uint8_t> bytes(out->pData, out->pData + out->dwLength);
  QbFreeCryptBuffer(out);
  return bytes;
}

TEST(QbCrypto, CredentialBlockRoundTripsThroughTheStationKey) {
  std::vector<uint8_t> der = StationKey().PublicKeyDer();
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(StationKey().Bits(), 3072u);
  // 24 bytes: two zero-terminated texts, then the 16 values 0, 17, 34 up to 255. The embedded
  // zeros show that the length counts, not a terminator.
  std::vector<uint8_t> plain = {'u', 's', 'e', 'r', 0, '6', '4', 0};
  for (int i = 0; i < 16; ++i) plain.push_back(static_cast<uint8_t>(i * 17));

  std::vector<uint8_t> cipher = Encrypt(der, plain);
  ASSERT_EQ(cipher.size(), 384u);  // one RSA block of a 3072-bit key
  auto opened = StationKey().Decrypt(cipher);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);

  // OAEP is randomised: the same block never gives the same ciphertext twice.
  EXPECT_NE(Encrypt(der, plain), cipher);
  // One flipped bit breaks the OAEP check, so decryption gives no value rather than altered text.
  cipher[100] ^= 1;
  EXPECT_FALSE(StationKey().Decrypt(cipher).has_value());
}

TEST(QbCrypto, FailuresGiveNull) {
  std::vector<uint8_t> der = StationKey().PublicKeyDer();
  // OAEP with SHA-256 carries at most 384 - 2*32 - 2 = 318 bytes in a 3072-bit block.
  EXPECT_FALSE(Encrypt(der, std::vector<uint8_t>(318, 'a')).empty());
  EXPECT_TRUE(Encrypt(der, std::vector<uint8_t>(319, 'a')).empty());

  // The outer DER length now promises one byte more than there is. The next case has one byte too
  // many: the key must fill the buffer exactly.
  std::vector<uint8_t> truncated(der.begin(), der.end() - 1);
  EXPECT_TRUE(Encrypt(truncated, {1, 2, 3}).empty());
  std::vector<uint8_t> trailing = der;
  trailing.push_back(0);
  EXPECT_TRUE(Encrypt(trailing, {1, 2, 3}).empty());
  EXPECT_TRUE(Encrypt({}, {1, 2, 3}).empty());
  // 0x30 is the DER tag of a sequence, so the first byte looks right and the parser must fail
  // further in.
  EXPECT_TRUE(Encrypt(std::vector<uint8_t>(300, 0x30), {1, 2, 3}).empty());
  QbFreeCryptBuffer(nullptr);

  // A valid key that is not RSA is refused.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  unsigned char* ecDer = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the output itself, hence the OPENSSL_free after the
  // copy.
  int ecLength = i2d_PUBKEY(ec, &ecDer);
  ASSERT_GT(ecLength, 0);
  std::vector<uint8_t> ecKey(ecDer, ecDer + ecLength);
  OPENSSL_free(ecDer);
  EVP_PKEY_free(ec);
  EXPECT_TRUE(Encrypt(ecKey, {1, 2, 3}).empty());
}

TEST(QbKeyPair, PemFileKeepsTheKeyAndIsPrivate) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/qbcrypto-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path dir = pattern;
  auto key = QbKeyPair::Generate(2048);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->SavePem(dir / "station.pem"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "station.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto loaded = QbKeyPair::LoadPem(dir / "station.pem");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->PublicKeyDer(), key->PublicKeyDer());
  // Encrypting under the original key and decrypting with the loaded one proves that the file kept
  // the private half too.
  std::vector<uint8_t> cipher = Encrypt(key->PublicKeyDer(), {'h', 'i'});
  EXPECT_EQ(loaded->Decrypt(cipher), (std::vector<uint8_t>{'h', 'i'}));

  EXPECT_FALSE(QbKeyPair::LoadPem(dir / "missing.pem").has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
