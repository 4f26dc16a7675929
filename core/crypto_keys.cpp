// secp256k1 keys, deterministic ECDSA signatures and ECDH key agreement.
//
// Keys, signing and verification run on libsecp256k1, about eight times faster than the
// generic-curve code of OpenSSL. Which signatures verify is a consensus rule, defined by what
// OpenSSL's ECDSA_verify accepted; the checks in front of libsecp256k1 below keep exactly that
// set. Key agreement for encrypted messages stays on OpenSSL's EC_POINT interface.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/crypto.h"
#include "core/crypto_internal.h"

namespace zelmor::crypto {

using namespace internal;

namespace {

constexpr size_t kPrivateKeySize = 32;
constexpr size_t kCompressedKeySize = 33;
constexpr size_t kUncompressedKeySize = 65;
constexpr size_t kMaxDerSignature = 72;  // 0x30 len, then 0x02 len and up to 33 bytes, twice

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The one libsecp256k1 context of the process, created on first use. Signing and key
// derivation blind their secret-dependent work with a random value set once here; after that
// the context is only read, so every thread may use it at the same time.
const secp256k1_context* context() {
    static const secp256k1_context* const ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        unsigned char seed[32];
        // Blinding only hardens against side channels; without a seed the results are the same.
        ErrorQueueScope errors;
        if (RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(c, seed) != 1) {
            // Only a context the library cannot blind refuses; it still signs correctly.
        }
        wipe_whole(seed);
        return c;
    }();
    return ctx;
}

// A secret scalar from big-endian bytes, flagged so that OpenSSL takes its constant-time paths
// with it.
Bn secret_scalar(const uint8_t* bytes, size_t size) {
    Bn bn(BN_bin2bn(bytes, static_cast<int>(size), nullptr));
    if (bn) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    return bn;
}

// The 32-byte message the ECDSA equations use: the leftmost 256 bits of a longer hash, and a
// shorter hash read as a big-endian number (left-padded), as OpenSSL reads a digest.
void message_32(const std::vector<uint8_t>& hash, unsigned char out[32]) {
    std::memset(out, 0, 32);
    if (hash.size() >= 32) {
        std::memcpy(out, hash.data(), 32);
    } else if (!hash.empty()) {
        std::memcpy(out + 32 - hash.size(), hash.data(), hash.size());
    }
}

// 32 bytes holding the last min(32, size) bytes of in, right-aligned.
void right_align_32(const std::vector<uint8_t>& in, uint8_t out[32]) {
    std::memset(out, 0, 32);
    const size_t n = in.size() < 32 ? in.size() : 32;
    if (n != 0) std::memcpy(out + 32 - n, in.data() + in.size() - n, n);
}

// out may alias key or msg.
void hmac_sha256(const uint8_t key[32], const uint8_t* msg, size_t len, uint8_t out[32]) {
    uint8_t mac[32];
    unsigned int mac_len = 0;
    const bool ok = HMAC(EVP_sha256(), key, 32, msg, len, mac, &mac_len) != nullptr && mac_len == 32;
    if (ok) std::memcpy(out, mac, 32);
    wipe_whole(mac);
    if (!ok) {
        fail("sign_message_deterministic: kinv/rp precompute failed");
    }
}

// The deterministic nonce into k_out: RFC 6979 section 3.2 with HMAC-SHA256, except that the
// hash enters the seed as it is, not reduced modulo n. Signatures depend on that difference
// for hashes at or above n, so it must stay.
void rfc6979_k(const std::vector<uint8_t>& private_key, const std::vector<uint8_t>& hash, uint8_t k_out[32]) {
    uint8_t x[32], h[32], k[32], v[32];
    // Seed buffer: V || marker || X || H.
    uint8_t seed[32 + 1 + 32 + 32];
    right_align_32(private_key, x);
    right_align_32(hash, h);
    std::memset(v, 0x01, sizeof v);
    std::memset(k, 0x00, sizeof k);
    auto wipe = [&] {
        wipe_whole(x);
        wipe_whole(h);
        wipe_whole(k);
        wipe_whole(v);
        wipe_whole(seed);
    };
    try {
        for (uint8_t marker : {uint8_t{0x00}, uint8_t{0x01}}) {
            std::memcpy(seed, v, 32);
            seed[32] = marker;
            std::memcpy(seed + 33, x, 32);
            std::memcpy(seed + 65, h, 32);
            hmac_sha256(k, seed, sizeof seed, k);
            hmac_sha256(k, v, 32, v);
        }
        for (;;) {
            hmac_sha256(k, v, 32, v);
            // A candidate is taken when 1 <= k < n, exactly the range of a secret key.
            if (secp256k1_ec_seckey_verify(context(), v) == 1) {
                std::memcpy(k_out, v, 32);
                wipe();
                return;
            }
            std::memcpy(seed, v, 32);
            seed[32] = 0x00;
            hmac_sha256(k, seed, 33, k);
            hmac_sha256(k, v, 32, v);
        }
    } catch (...) {
        wipe();
        throw;
    }
}

// Hands libsecp256k1 the nonce computed above instead of its own. A second attempt is only
// asked for when s = 0 (a chance of about 2^-256); it is refused, so signing fails as it
// always has in that case rather than signing with another nonce.
int fixed_nonce(unsigned char* nonce32, const unsigned char*, const unsigned char*, const unsigned char*, void* data,
                unsigned int attempt) {
    if (attempt != 0) return 0;
    std::memcpy(nonce32, data, 32);
    return 1;
}

}  // namespace

namespace internal {

EcGroup new_secp256k1_group() {
    // Only ever read after construction, so copies may be taken on any thread.
    static const EC_GROUP* const prototype = EC_GROUP_new_by_curve_name(NID_secp256k1);
    if (prototype == nullptr) return EcGroup(EC_GROUP_new_by_curve_name(NID_secp256k1));
    return EcGroup(EC_GROUP_dup(prototype));
}

void validate_ec_pubkey(const EC_GROUP* group, EC_POINT* point, const std::vector<uint8_t>& public_key) {
    if (public_key.size() != kCompressedKeySize) fail("validate_ec_pubkey: expected 33-byte compressed key");
    if (EC_POINT_oct2point(group, point, public_key.data(), public_key.size(), nullptr) != 1)
        fail("validate_ec_pubkey: EC_POINT_oct2point failed \xE2\x80\x94 key not on curve");
    if (EC_POINT_is_at_infinity(group, point) == 1) fail("validate_ec_pubkey: point at infinity");
    if (EC_POINT_is_on_curve(group, point, nullptr) != 1) fail("validate_ec_pubkey: point not on curve");
}

std::vector<uint8_t> ecdh_shared_secret(const std::vector<uint8_t>& private_key,
                                        const std::vector<uint8_t>& peer_public_key, const EcdhTexts& texts) {
    ErrorQueueScope errors;
    const std::string caller = std::string(texts.caller) + ": ";
    EcGroup group = new_secp256k1_group();
    if (!group) fail(caller + "EC_GROUP_new failed");
    Bn d = secret_scalar(private_key.data(), private_key.size());
    if (!d) fail(caller + texts.load_private_failed);
    EcPoint peer(EC_POINT_new(group.get()));
    EcPoint shared(EC_POINT_new(group.get()));
    if (!peer || !shared) fail(caller + "EC_POINT_new failed");
    validate_ec_pubkey(group.get(), peer.get(), peer_public_key);
    BnCtx ctx(BN_CTX_new());
    if (!ctx || EC_POINT_mul(group.get(), shared.get(), nullptr, peer.get(), d.get(), ctx.get()) != 1)
        fail(caller + "ECDH multiplication failed");
    Bn x(BN_new());
    std::vector<uint8_t> secret(32, 0);
    if (!x || EC_POINT_get_affine_coordinates(group.get(), shared.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_bn2binpad(x.get(), secret.data(), 32) != 32) {
        wipe_whole(secret);
        fail(caller + "failed to extract ECDH X coordinate");
    }
    return secret;
}

}  // namespace internal

std::vector<uint8_t> derive_public_key(const std::vector<uint8_t>& private_key) {
    if (private_key.size() != kPrivateKeySize) fail("derive_public_key: invalid private key size");
    const secp256k1_context* ctx = context();
    if (secp256k1_ec_seckey_verify(ctx, private_key.data()) != 1) fail("derive_public_key: private key out of range");
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_create(ctx, &point, private_key.data()) != 1) fail("derive_public_key: EC_POINT_mul failed");
    std::vector<uint8_t> out(kCompressedKeySize);
    size_t len = out.size();
    if (secp256k1_ec_pubkey_serialize(ctx, out.data(), &len, &point, SECP256K1_EC_COMPRESSED) != 1 ||
        len != kCompressedKeySize)
        fail("derive_public_key: EC_POINT_point2oct failed");
    return out;
}

KeyPair generate_keypair() {
    ErrorQueueScope errors;
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
    if (!pkey) fail("generate_keypair: EVP_PKEY_Q_keygen failed");
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1 || raw == nullptr) {
        BN_clear_free(raw);
        fail("generate_keypair: could not extract private key");
    }
    Bn scalar(raw);
    KeyPair pair;
    pair.private_key.assign(kPrivateKeySize, 0);
    if (BN_bn2binpad(scalar.get(), pair.private_key.data(), kPrivateKeySize) != static_cast<int>(kPrivateKeySize)) {
        wipe_whole(pair.private_key);
        fail("generate_keypair: BN_bn2binpad failed for private key");
    }
    scalar.reset();
    try {
        pair.public_key = derive_public_key(pair.private_key);
    } catch (...) {
        wipe_whole(pair.private_key);
        throw;
    }
    return pair;
}

std::vector<uint8_t> sign_message_deterministic(const std::vector<uint8_t>& hash,
                                                const std::vector<uint8_t>& private_key) {
    if (private_key.size() != kPrivateKeySize) fail("sign_message_deterministic: invalid private key size");
    if (hash.size() > INT_MAX) fail("sign_message_deterministic: ECDSA_do_sign_ex failed");
    const secp256k1_context* ctx = context();
    // 0 and values >= n have no public key; a signature made with one could never verify.
    if (secp256k1_ec_seckey_verify(ctx, private_key.data()) != 1)
        fail("sign_message_deterministic: failed to set private key");

    ErrorQueueScope errors;
    uint8_t nonce[32];
    ScopedWipe wipe_nonce(nonce);
    rfc6979_k(private_key, hash, nonce);
    unsigned char msg[32];
    message_32(hash, msg);

    // libsecp256k1 computes s = k^-1 (e + r d) mod n and replaces a high s by n - s: the
    // same (r, s) as the specified steps.
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_sign(ctx, &sig, msg, private_key.data(), fixed_nonce, nonce) != 1)
        fail("sign_message_deterministic: ECDSA_do_sign_ex failed");
    std::vector<uint8_t> der(kMaxDerSignature);
    size_t der_len = der.size();
    if (secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &der_len, &sig) != 1)
        fail("sign_message_deterministic: ECDSA_do_sign_ex failed");
    der.resize(der_len);
    return der;
}

std::vector<uint8_t> sign_message(const std::vector<uint8_t>& hash, const std::vector<uint8_t>& private_key) {
    return sign_message_deterministic(hash, private_key);
}

bool verify_signature(const std::vector<uint8_t>& hash, const std::vector<uint8_t>& signature,
                      const std::vector<uint8_t>& public_key) {
    // Each check keeps one rule of the verdicts that OpenSSL's ECDSA_verify gave:
    // - only 33- and 65-byte keys (libsecp256k1 parses the same encodings: compressed,
    //   uncompressed and hybrid, each checked to be a curve point);
    if (public_key.size() != kCompressedKeySize && public_key.size() != kUncompressedKeySize) return false;
    // - an empty signature is refused, and so is any length the old interface could not take;
    if (signature.empty() || signature.size() > INT_MAX || hash.size() > INT_MAX) return false;
    const secp256k1_context* ctx = context();
    secp256k1_pubkey key;
    if (secp256k1_ec_pubkey_parse(ctx, &key, public_key.data(), public_key.size()) != 1) return false;
    // - strict DER: exactly the bytes the canonical encoding of (r, s) gives, nothing after it;
    //   r or s outside [1, n - 1] parse here but never verify;
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_signature_parse_der(ctx, &sig, signature.data(), signature.size()) != 1) return false;
    // - a high s verifies (libsecp256k1 alone would refuse it);
    secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
    // - the digest rule: leftmost 256 bits, a shorter hash being a number.
    unsigned char msg[32];
    message_32(hash, msg);
    return secp256k1_ecdsa_verify(ctx, &sig, msg, &key) == 1;
}

}  // namespace zelmor::crypto
