// Internal to the crypto sources: owners for libcrypto objects and the key
// agreement shared by encrypted messages. Not for use outside core/crypto_*.cpp.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"

namespace zelmor::crypto::internal {

struct BnClearFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct EcGroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct EcPointClearFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

using Bn = std::unique_ptr<BIGNUM, BnClearFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using EcGroup = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPoint = std::unique_ptr<EC_POINT, EcPointClearFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Leaves the thread's OpenSSL error queue as the scope found it. A failed library call queues
// errors; left there, they would be read later as the reason of some unrelated failure (the
// file transfer and the TLS code report the queue's texts).
class ErrorQueueScope {
public:
    ErrorQueueScope() { ERR_set_mark(); }
    ~ErrorQueueScope() { ERR_pop_to_mark(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// A fresh secp256k1 group owned by the caller: a copy of one built once per
// process (building it from the curve's constants costs more than a copy).
// Null if the library cannot allocate.
EcGroup new_secp256k1_group();

// Loads a peer's 33-byte compressed key into point (allocated by the caller
// on group), throwing std::runtime_error "validate_ec_pubkey: ..." if it is
// not a usable point.
void validate_ec_pubkey(const EC_GROUP* group, EC_POINT* point, const std::vector<uint8_t>& public_key);

// The failure texts of one key-agreement caller; each is prefixed with
// "<caller>: ".
struct EcdhTexts {
    const char* caller;               // "encrypt_message"
    const char* load_private_failed;  // "failed to load ephemeral private key"
};

// ECDH: the affine x coordinate of d * Q as 32 big-endian bytes. The private
// key is not range-checked. The caller wipes the result.
std::vector<uint8_t> ecdh_shared_secret(const std::vector<uint8_t>& private_key,
                                        const std::vector<uint8_t>& peer_public_key, const EcdhTexts& texts);

}  // namespace zelmor::crypto::internal
