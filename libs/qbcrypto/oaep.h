#pragma once
// The padding both ends agree on: RSA-OAEP with SHA-256 and MGF1-SHA-256.

struct evp_pkey_ctx_st;

namespace qbcrypto {

// Configures an encrypt- or decrypt-initialised context; false on failure.
bool SetOaepSha256(evp_pkey_ctx_st* ctx);

}  // namespace qbcrypto
