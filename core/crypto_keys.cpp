// secp256k1 keys, deterministic ECDSA signatures and ECDH key agreement.

// Signing and verification go through the EC_KEY / ECDSA interface on purpose:
// which signatures verify is a consensus rule, and it is defined as exactly what
// OpenSSL's ECDSA_verify accepts. Signing needs ECDSA_do_sign_ex to inject the
// deterministic nonce. Both are deprecated in OpenSSL 3, hence:
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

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

struct EcKeyFree {
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using EcKey = std::unique_ptr<EC_KEY, EcKeyFree>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// An EC key on secp256k1 with no value set yet.
EcKey new_secp256k1_key() {
    EcKey key(EC_KEY_new());
    EcGroup group = internal::new_secp256k1_group();
    if (!key || !group || EC_KEY_set_group(key.get(), group.get()) != 1) return nullptr;
    return key;
}

// A secret scalar from big-endian bytes, flagged so that the library takes its
// constant-time paths with it.
Bn secret_scalar(const uint8_t* bytes, size_t size) {
    Bn bn(BN_bin2bn(bytes, static_cast<int>(size), nullptr));
    if (bn) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    return bn;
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
    OPENSSL_cleanse(mac, sizeof mac);
    if (!ok) fail("sign_message_deterministic: kinv/rp precompute failed");
}

// The deterministic nonce: RFC 6979 section 3.2 with HMAC-SHA256, except that
// the hash enters the seed as it is, not reduced modulo n. Signatures depend on
// that difference for hashes at or above n, so it must stay.
Bn rfc6979_k(const std::vector<uint8_t>& private_key, const std::vector<uint8_t>& hash, const BIGNUM* order) {
    uint8_t x[32], h[32], k[32], v[32];
    // Seed buffer: V || marker || X || H.
    uint8_t seed[32 + 1 + 32 + 32];
    right_align_32(private_key, x);
    right_align_32(hash, h);
    std::memset(v, 0x01, sizeof v);
    std::memset(k, 0x00, sizeof k);
    auto wipe = [&] {
        OPENSSL_cleanse(x, sizeof x);
        OPENSSL_cleanse(h, sizeof h);
        OPENSSL_cleanse(k, sizeof k);
        OPENSSL_cleanse(v, sizeof v);
        OPENSSL_cleanse(seed, sizeof seed);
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
            Bn candidate = secret_scalar(v, 32);
            if (!candidate) fail("sign_message_deterministic: kinv/rp precompute failed");
            if (!BN_is_zero(candidate.get()) && BN_cmp(candidate.get(), order) < 0) {
                wipe();
                return candidate;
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
        secure_zero(secret);
        fail(caller + "failed to extract ECDH X coordinate");
    }
    return secret;
}

}  // namespace internal

std::vector<uint8_t> derive_public_key(const std::vector<uint8_t>& private_key) {
    if (private_key.size() != kPrivateKeySize) fail("derive_public_key: invalid private key size");
    EcGroup group = new_secp256k1_group();
    if (!group) fail("derive_public_key: EC_GROUP_new_by_curve_name failed");
    Bn d = secret_scalar(private_key.data(), private_key.size());
    if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        fail("derive_public_key: private key out of range");
    EcPoint point(EC_POINT_new(group.get()));
    BnCtx ctx(BN_CTX_new());
    if (!point || !ctx || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1)
        fail("derive_public_key: EC_POINT_mul failed");
    std::vector<uint8_t> out(kCompressedKeySize);
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, out.data(), out.size(),
                           ctx.get()) != kCompressedKeySize)
        fail("derive_public_key: EC_POINT_point2oct failed");
    return out;
}

KeyPair generate_keypair() {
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
        secure_zero(pair.private_key);
        fail("generate_keypair: BN_bn2binpad failed for private key");
    }
    scalar.reset();
    try {
        pair.public_key = derive_public_key(pair.private_key);
    } catch (...) {
        secure_zero(pair.private_key);
        throw;
    }
    return pair;
}

std::vector<uint8_t> sign_message_deterministic(const std::vector<uint8_t>& hash,
                                                const std::vector<uint8_t>& private_key) {
    if (private_key.size() != kPrivateKeySize) fail("sign_message_deterministic: invalid private key size");
    if (hash.size() > INT_MAX) fail("sign_message_deterministic: ECDSA_do_sign_ex failed");
    EcKey key = new_secp256k1_key();
    if (!key) fail("sign_message_deterministic: EC_KEY_new failed");
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    const BIGNUM* order = EC_GROUP_get0_order(group);

    // The library takes 0 and values >= n as private keys without complaint;
    // the signature would match no public key that derive_public_key gives.
    Bn d = secret_scalar(private_key.data(), private_key.size());
    if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0 || EC_KEY_set_private_key(key.get(), d.get()) != 1)
        fail("sign_message_deterministic: failed to set private key");

    // The signature needs only d, r and kinv. Setting the public value d * G as
    // well would cost a third scalar multiplication and change no byte; with d
    // in [1, n - 1] it cannot fail for any reason but memory.
    BnCtx ctx(BN_CTX_new());
    if (!ctx) fail("sign_message_deterministic: derive public key failed");

    Bn k = rfc6979_k(private_key, hash, order);

    // r = x(k * G) mod n and kinv = k^-1 mod n, handed to the library so that
    // it signs with this nonce instead of drawing one.
    EcPoint big_r(EC_POINT_new(group));
    Bn x(BN_new());
    Bn r(BN_new());
    Bn kinv(BN_new());
    if (!big_r || !x || !r || !kinv || EC_POINT_mul(group, big_r.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, big_r.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), order, ctx.get()) != 1 ||
        BN_mod_inverse(kinv.get(), k.get(), order, ctx.get()) == nullptr)
        fail("sign_message_deterministic: kinv/rp precompute failed");

    EcdsaSig sig(ECDSA_do_sign_ex(hash.data(), static_cast<int>(hash.size()), kinv.get(), r.get(), key.get()));
    if (!sig) fail("sign_message_deterministic: ECDSA_do_sign_ex failed");

    // Low S: (r, s) and (r, n - s) are both valid; only the lower one is made.
    const BIGNUM* sig_r = nullptr;
    const BIGNUM* sig_s = nullptr;
    ECDSA_SIG_get0(sig.get(), &sig_r, &sig_s);
    Bn half(BN_dup(order));
    if (!half || BN_rshift1(half.get(), half.get()) != 1) fail("sign_message_deterministic: ECDSA_do_sign_ex failed");
    if (BN_cmp(sig_s, half.get()) > 0) {
        Bn new_r(BN_dup(sig_r));
        Bn new_s(BN_new());
        if (!new_r || !new_s || BN_sub(new_s.get(), order, sig_s) != 1 ||
            ECDSA_SIG_set0(sig.get(), new_r.get(), new_s.get()) != 1)
            fail("sign_message_deterministic: ECDSA_do_sign_ex failed");
        new_r.release();
        new_s.release();
    }

    const int der_len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (der_len <= 0) fail("sign_message_deterministic: ECDSA_do_sign_ex failed");
    std::vector<uint8_t> der(static_cast<size_t>(der_len));
    unsigned char* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != der_len) fail("sign_message_deterministic: ECDSA_do_sign_ex failed");
    return der;
}

std::vector<uint8_t> sign_message(const std::vector<uint8_t>& hash, const std::vector<uint8_t>& private_key) {
    return sign_message_deterministic(hash, private_key);
}

bool verify_signature(const std::vector<uint8_t>& hash, const std::vector<uint8_t>& signature,
                      const std::vector<uint8_t>& public_key) {
    if (public_key.size() != kCompressedKeySize && public_key.size() != kUncompressedKeySize) return false;
    if (signature.empty() || signature.size() > INT_MAX || hash.size() > INT_MAX) return false;
    EcKey key = new_secp256k1_key();
    if (!key) return false;
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    EcPoint point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), public_key.data(), public_key.size(), nullptr) != 1 ||
        EC_KEY_set_public_key(key.get(), point.get()) != 1 || EC_POINT_is_on_curve(group, point.get(), nullptr) != 1)
        return false;
    return ECDSA_verify(0, hash.data(), static_cast<int>(hash.size()), signature.data(),
                        static_cast<int>(signature.size()), key.get()) == 1;
}

}  // namespace zelmor::crypto
