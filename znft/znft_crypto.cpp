// Key agreement goes through EC_KEY and ECDH_compute_key, which OpenSSL 3 marks
// deprecated; they give the raw X coordinate this format is defined on.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "znft/znft_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/serialize.h"

namespace znft {
namespace crypto {
namespace {

// Every OpenSSL error queued on this thread, oldest first, joined with "; ".
std::string openssl_errors() {
    std::string text;
    // ERR_get_error removes the oldest queued code and returns 0 once the queue is empty, so the
    // loop also leaves this thread's queue clear and a later failure does not report stale errors.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        // ERR_error_string_n cuts the text to fit the 256-byte buffer and always ends it with a
        // zero.
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    // An empty queue still yields a text, so a fail_ssl message never ends in a bare colon.
    return text.empty() ? "unknown OpenSSL error" : text;
}

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }
// The message is the step, a colon and the queued errors, e.g. "EncryptInit: <errors>".
[[noreturn]] void fail_ssl(const std::string& step) { fail(step + ": " + openssl_errors()); }

// Deleters for the unique_ptr aliases below. PointFree and BnFree use the clearing variants, which
// zero the memory before freeing it; the private scalar in ecdh_secp256k1 is held in a Bn.
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct KeyFree {
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Key = std::unique_ptr<EC_KEY, KeyFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Each call builds a new group object, which Group frees when the caller is done with it.
Group secp256k1_group() {
    Group group(EC_GROUP_new_by_curve_name(NID_secp256k1));
    if (!group) fail_ssl("EC_GROUP alloc");
    return group;
}

// OpenSSL takes int lengths; nothing here comes near, but a wrap would be silent.
int int_length(size_t n, const char* step) {
    // Any length above INT_MAX throws "<step>: input too long" instead of being narrowed to a
    // wrong or negative int.
    if (n > static_cast<size_t>(INT_MAX)) fail(std::string(step) + ": input too long");
    return static_cast<int>(n);
}

// Algorithms are fetched from the provider once for the whole process: an
// implicit fetch on every call (EVP_sha256(), HMAC(), a fresh EVP_PKEY_CTX)
// costs more than hashing a chunk header. Function-local statics make the
// first fetch thread-safe; the objects live as long as the process.
const EVP_MD* sha256_md() {
    // The static is initialised only once. If that fetch returns null, the null stays and every
    // later call throws again; the fetch is not retried.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) fail_ssl("EVP_MD_fetch SHA256");
    return md;
}

const EVP_CIPHER* aes256gcm_cipher() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) fail_ssl("EVP_CIPHER_fetch AES-256-GCM");
    return cipher;
}

EVP_MAC* hmac_mac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) fail_ssl("EVP_MAC_fetch HMAC");
    return mac;
}

EVP_KDF* hkdf_kdf() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) fail_ssl("EVP_KDF_fetch HKDF");
    return kdf;
}

// OSSL_PARAM takes a non-const char pointer, so callers const_cast this name; OpenSSL only reads
// it.
constexpr char kDigestName[] = "SHA256";

// HKDF info labels. label_bytes and the callers copy them without the terminating zero.
constexpr char kChunkNonceLabel[] = "ZNFT-chunk-nonce";
constexpr char kSessionLabel[] = "ZN-FT session";
constexpr char kKeyWrapLabel[] = "ZN-FT key";

template <size_t N>
Bytes label_bytes(const char (&label)[N]) {
    // N counts the terminating zero: "ZN-FT key" has 9 characters, N is 10, and 9 bytes are
    // copied.
    return Bytes(label, label + N - 1);  // without the terminating zero
}

}  // namespace

Hash32 sha256(const uint8_t* data, uint64_t length) {
    Hash32 out{};
    static const uint8_t kEmpty = 0;
    // For an empty input a pointer to kEmpty stands in, so `data` may be null when length is 0;
    // the result is then SHA-256 of nothing.
    EVP_Digest(length ? data : &kEmpty, static_cast<size_t>(length), out.data(), nullptr, sha256_md(), nullptr);
    return out;
}

Hash32 sha256(const Bytes& data) { return sha256(data.data(), data.size()); }

namespace {

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// A new HMAC-SHA256 context keyed with key[0, length); null on failure.
MacCtx keyed_hmac(const uint8_t* key, size_t length) {
    // kEmpty plays the same role here for a zero-length key.
    static const uint8_t kEmpty = 0;
    MacCtx ctx(EVP_MAC_CTX_new(hmac_mac()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigestName), 0),
        OSSL_PARAM_construct_end()};
    // Null on allocation or init failure. The OpenSSL errors stay queued, and each caller clears
    // them before throwing its own text.
    if (!ctx || EVP_MAC_init(ctx.get(), length ? key : &kEmpty, length, params) != 1) return nullptr;
    return ctx;
}

bool finish_mac(EVP_MAC_CTX* ctx, const uint8_t* data, uint64_t length, Hash32& out) {
    size_t out_length = 0;
    // Empty data skips the update. The MAC must come out at exactly 32 bytes or the call counts as
    // failed.
    return (length == 0 || EVP_MAC_update(ctx, data, static_cast<size_t>(length)) == 1) &&
           EVP_MAC_final(ctx, out.data(), &out_length, out.size()) == 1 && out_length == out.size();
}

}  // namespace

Hash32 hmac_sha256(const Bytes& key, const uint8_t* data, uint64_t length) {
    Hash32 out{};
    MacCtx ctx = keyed_hmac(key.data(), key.size());
    if (!ctx || !finish_mac(ctx.get(), data, length, out)) {
        // The queue is cleared so that every HMAC failure has the same fixed text and a later
        // fail_ssl does not pick up these errors.
        ERR_clear_error();
        fail("HMAC-SHA256 failed");
    }
    return out;
}

Hash32 hmac_sha256(const Bytes& key, const Bytes& data) { return hmac_sha256(key, data.data(), data.size()); }

Bytes random_bytes(uint64_t n) {
    Bytes out(static_cast<size_t>(n));
    size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes an int length, so the buffer is filled in pieces of at most 2^30 bytes:
        // n = 3·2^30 + 5 takes four calls. With n = 0 the loop never runs and the result is empty.
        const size_t part = std::min<size_t>(out.size() - done, 1u << 30);
        if (RAND_bytes(out.data() + done, static_cast<int>(part)) != 1) fail_ssl("RAND_bytes failed");
        done += part;
    }
    return out;
}

Bytes generate_file_key() { return random_bytes(kFileKeySize); }

Bytes ecdh_secp256k1(const Bytes& private_key, const Bytes& public_key) {
    // Both sizes are checked before any OpenSSL object is built; a public key must be in the
    // 33-byte compressed form.
    if (private_key.size() != kPrivateKeySize) fail("ecdh_secp256k1: privkey must be 32 bytes");
    if (public_key.size() != kPublicKeySize) fail("ecdh_secp256k1: pubkey must be 33 bytes (compressed)");
    Group group = secp256k1_group();
    Key key(EC_KEY_new());
    if (!key || EC_KEY_set_group(key.get(), group.get()) != 1) fail("EC_KEY_new");
    // BN_secure_new uses OpenSSL's secure heap when one is configured, and BnFree clears the
    // scalar when it is freed.
    Bn d(BN_secure_new());
    // The 32 bytes are read as a big-endian number.
    if (!d || BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), d.get()) == nullptr)
        fail("BN_bin2bn priv");
    // Zero or a scalar of n or more is no private key: with zero the shared
    // point is at infinity, and any other out-of-range value stands for a
    // different key than the one the caller holds.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        fail("EC_KEY_set_private_key: private key out of range");
    if (EC_KEY_set_private_key(key.get(), d.get()) != 1) fail_ssl("EC_KEY_set_private_key");
    // The key object carries its public point as well.
    Point own(EC_POINT_new(group.get()));
    // EC_POINT_mul with only the generator scalar computes d·G, the public point that matches d.
    if (!own || EC_POINT_mul(group.get(), own.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_KEY_set_public_key(key.get(), own.get()) != 1)
        fail_ssl("EC_KEY_set_private_key");
    Point peer(EC_POINT_new(group.get()));
    // oct2point refuses an encoding that does not decode to a point on secp256k1, and the function
    // throws with OpenSSL's reason.
    if (!peer || EC_POINT_oct2point(group.get(), peer.get(), public_key.data(), public_key.size(), nullptr) != 1)
        fail_ssl("EC_POINT_oct2point");
    Bytes secret(32, 0);
    // With no KDF, ECDH_compute_key copies the shared point's X coordinate into the 32-byte
    // buffer. A return of 0 or less is a failure, and the buffer is wiped before the throw.
    if (ECDH_compute_key(secret.data(), secret.size(), peer.get(), key.get(), nullptr) <= 0) {
        wipe_whole(secret);
        fail_ssl("ECDH_compute_key failed");
    }
    return secret;
}

EphemeralKeyPair generate_ephemeral_keypair() {
    Group group = secp256k1_group();
    Key key(EC_KEY_new());
    if (!key || EC_KEY_set_group(key.get(), group.get()) != 1 || EC_KEY_generate_key(key.get()) != 1)
        fail_ssl("EC_KEY_generate_key");
    EphemeralKeyPair pair;
    pair.private_key.assign(kPrivateKeySize, 0);
    // BN_bn2binpad pads with leading zeros to exactly 32 bytes, so a scalar whose top bytes are
    // zero still fills the whole buffer.
    if (BN_bn2binpad(EC_KEY_get0_private_key(key.get()), pair.private_key.data(), kPrivateKeySize) !=
        static_cast<int>(kPrivateKeySize))
        fail_ssl("EC_KEY_generate_key");
    pair.public_key.assign(kPublicKeySize, 0);
    // point2oct returns the number of bytes written, 33 for a compressed point and 0 on failure.
    if (EC_POINT_point2oct(group.get(), EC_KEY_get0_public_key(key.get()), POINT_CONVERSION_COMPRESSED,
                           pair.public_key.data(), pair.public_key.size(), nullptr) != kPublicKeySize) {
        wipe_whole(pair.private_key);
        fail("EC_POINT_point2oct failed");
    }
    return pair;
}

Bytes aes256gcm_encrypt(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
    if (key.size() != kAesKeySize) fail("AES-256-GCM: key must be 32 bytes");
    if (nonce.size() != kGcmNonceSize) fail("AES-256-GCM: nonce must be 12 bytes");
    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("EVP_CIPHER_CTX_new");
    // Init runs twice: first to select the cipher so that the nonce length can be set, then with
    // the key and the 12-byte nonce.
    if (EVP_EncryptInit_ex(ctx.get(), aes256gcm_cipher(), nullptr, nullptr, nullptr) != 1) fail_ssl("EncryptInit");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1)
        fail_ssl("SET_IVLEN");
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        fail_ssl("EncryptInit key/iv");
    int n = 0;
    // AAD goes in with a null output buffer, so it is only authenticated. Empty AAD skips the
    // call.
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int_length(aad.size(), "EncryptUpdate AAD")) != 1)
        fail_ssl("EncryptUpdate AAD");
    // GCM output is as long as its input, so the buffer is the plaintext plus room for the tag:
    // 65536 plaintext bytes give 65552.
    Bytes out(plaintext.size() + kGcmTagSize);
    size_t written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(),
                              int_length(plaintext.size(), "EncryptUpdate")) != 1)
            fail_ssl("EncryptUpdate");
        written = static_cast<size_t>(n);
    }
    // EncryptFinal_ex writes nothing for GCM, but its count is still added so the tag lands right
    // after whatever was produced.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &n) != 1) fail_ssl("EncryptFinal");
    written += static_cast<size_t>(n);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out.data() + written) !=
        1)
        fail_ssl("GET_TAG");
    // Trims the buffer to the ciphertext plus the 16-byte tag.
    out.resize(written + kGcmTagSize);
    return out;
}

Bytes aes256gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext_and_tag, const Bytes& aad) {
    if (key.size() != kAesKeySize) fail("AES-256-GCM dec: key must be 32 bytes");
    if (nonce.size() != kGcmNonceSize) fail("AES-256-GCM dec: nonce must be 12 bytes");
    if (ciphertext_and_tag.size() < kGcmTagSize) fail("AES-256-GCM dec: ciphertext too short");
    // The last 16 bytes are the tag: a 65552-byte input has a 65536-byte body. Exactly 16 bytes
    // give an empty body.
    const size_t body = ciphertext_and_tag.size() - kGcmTagSize;
    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("EVP_CIPHER_CTX_new");
    if (EVP_DecryptInit_ex(ctx.get(), aes256gcm_cipher(), nullptr, nullptr, nullptr) != 1) fail_ssl("DecryptInit");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1)
        fail_ssl("SET_IVLEN");
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        fail_ssl("DecryptInit key/iv");
    int n = 0;
    if (!aad.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), int_length(aad.size(), "DecryptUpdate AAD")) != 1)
        fail_ssl("DecryptUpdate AAD");
    Bytes out(body);
    ScopedWipe wipe_on_failure(out);  // disarmed by the move on success
    size_t written = 0;
    if (body > 0) {
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext_and_tag.data(),
                              int_length(body, "DecryptUpdate")) != 1)
            fail_ssl("DecryptUpdate");
        written = static_cast<size_t>(n);
    }
    uint8_t tag[kGcmTagSize];
    // The tag is copied into a local array because SET_TAG takes a non-const pointer.
    std::memcpy(tag, ciphertext_and_tag.data() + body, kGcmTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1)
        fail_ssl("SET_TAG");
    // GCM's final step writes no plaintext; the buffer only receives the zero-length tail.
    uint8_t tail[16];
    // The tag is checked here. The error queue is cleared so a mismatch carries this fixed text,
    // and on the throw ScopedWipe wipes the plaintext already written.
    if (EVP_DecryptFinal_ex(ctx.get(), tail, &n) != 1) {
        ERR_clear_error();
        fail("AES-256-GCM authentication failed (tag mismatch)");
    }
    out.resize(written);
    Bytes result = std::move(out);
    // clear() leaves the moved-from vector definitely empty before the guard runs at return.
    out.clear();
    return result;
}

Bytes hkdf_sha256(const Bytes& ikm, const Bytes& salt, const Bytes& info, uint64_t length) {
    // A fresh EVP_PKEY HKDF context on every call. ChunkCipher keeps one context for the per-chunk
    // nonces instead.
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    if (!ctx) fail_ssl("HKDF ctx alloc failed");
    if (EVP_PKEY_derive_init(ctx.get()) <= 0) fail_ssl("HKDF derive_init");
    if (EVP_PKEY_CTX_set_hkdf_md(ctx.get(), sha256_md()) <= 0) fail_ssl("HKDF set_md");
    // An empty salt becomes 32 zero bytes, the SHA-256 output length.
    static const uint8_t kZeroSalt[32] = {};
    const uint8_t* salt_data = salt.empty() ? kZeroSalt : salt.data();
    const size_t salt_size = salt.empty() ? sizeof kZeroSalt : salt.size();
    if (EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt_data, int_length(salt_size, "HKDF set_salt")) <= 0)
        fail_ssl("HKDF set_salt");
    if (EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), int_length(ikm.size(), "HKDF set_key")) <= 0)
        fail_ssl("HKDF set_key");
    // Empty info is not added at all.
    if (!info.empty() &&
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), int_length(info.size(), "HKDF add_info")) <= 0)
        fail_ssl("HKDF add_info");
    Bytes out(static_cast<size_t>(length));
    size_t out_length = out.size();
    // A short derivation counts as failed, and the buffer is wiped before the throw.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &out_length) <= 0 || out_length != out.size()) {
        wipe_whole(out);
        fail_ssl("HKDF derive");
    }
    return out;
}

// Info is the 16-byte label followed by the index as 4 big-endian bytes, 20 bytes in all. Index 3
// ends the info with 00 00 00 03. ChunkCipher::nonce must build exactly the same info and salt, or
// the two paths would disagree on every nonce.
Bytes derive_chunk_nonce(const Bytes& file_key, uint32_t index) {
    Bytes info = label_bytes(kChunkNonceLabel);
    zelmor::write_u32_be(info, index);
    // The salt is the key's first 16 bytes, or the whole key if it is shorter.
    const Bytes salt(file_key.begin(), file_key.begin() + static_cast<long>(std::min<size_t>(16, file_key.size())));
    return hkdf_sha256(file_key, salt, info, kGcmNonceSize);
}

Bytes derive_session_key(const Bytes& shared_secret, const uint8_t* h32, const uint8_t* transfer_id,
                         const uint8_t* sender_nonce, const uint8_t* receiver_nonce) {
    // Salt is h32 followed by transfer_id, 48 bytes. The pointers are not checked, so they must
    // reach 32, 16, 16 and 16 readable bytes.
    Bytes salt(32 + 16);
    std::memcpy(salt.data(), h32, 32);
    std::memcpy(salt.data() + 32, transfer_id, 16);
    constexpr size_t kLabelSize = sizeof(kSessionLabel) - 1;  // without the terminating zero
    // Info is the 13-byte "ZN-FT session" label, then the sender nonce, then the receiver nonce:
    // 45 bytes.
    Bytes info(kLabelSize + 16 + 16);
    std::memcpy(info.data(), kSessionLabel, kLabelSize);
    std::memcpy(info.data() + kLabelSize, sender_nonce, 16);
    std::memcpy(info.data() + kLabelSize + 16, receiver_nonce, 16);
    return hkdf_sha256(shared_secret, salt, info, kSessionKeySize);
}

Bytes encrypt_chunk(const Bytes& file_key, const Bytes& plaintext, uint32_t index) {
    // The nonce depends only on the key and the index, so one file key must never encrypt two
    // different plaintexts under the same index.
    return aes256gcm_encrypt(file_key, derive_chunk_nonce(file_key, index), plaintext, {});
}

Bytes decrypt_chunk(const Bytes& file_key, const Bytes& ciphertext_and_tag, uint32_t index) {
    return aes256gcm_decrypt(file_key, derive_chunk_nonce(file_key, index), ciphertext_and_tag, {});
}

// The output is the ephemeral public key (33), a random nonce (12) and the sealed file key with
// its tag (32 + 16): 93 bytes, then resized to kWrappedKeySize.
Bytes ecies_encrypt_key(const Bytes& file_key, const Bytes& receiver_public_key) {
    if (file_key.size() != kFileKeySize) fail("ecies_encrypt_key: file_key must be 32 bytes");
    if (receiver_public_key.size() != kPublicKeySize) fail("ecies_encrypt_key: receiver_pubkey must be 33 bytes");
    EphemeralKeyPair e = generate_ephemeral_keypair();
    // The ScopedWipe guards clear the ephemeral scalar, the shared secret and the wrapping key on
    // every exit, a throw included.
    ScopedWipe wipe_e(e.private_key);
    Bytes shared = ecdh_secp256k1(e.private_key, receiver_public_key);
    ScopedWipe wipe_shared(shared);
    // The wrapping key is HKDF of the shared X coordinate, salted with the ephemeral public key,
    // under the key-wrap label.
    Bytes k = hkdf_sha256(shared, e.public_key, label_bytes(kKeyWrapLabel), kAesKeySize);
    ScopedWipe wipe_k(k);
    // A fresh random nonce is enough here because each call derives a new wrapping key from a new
    // ephemeral pair.
    const Bytes nonce = random_bytes(kGcmNonceSize);
    const Bytes sealed = aes256gcm_encrypt(k, nonce, file_key, {});
    Bytes out;
    out.reserve(kWrappedKeySize);
    out.insert(out.end(), e.public_key.begin(), e.public_key.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    out.resize(kWrappedKeySize, 0);
    return out;
}

Bytes ecies_decrypt_key(const Bytes& wrapped_key, const Bytes& receiver_private_key) {
    // The slices below read bytes 0 to 93: the ephemeral key at 0..33, the nonce at 33..45 and the
    // sealed key at 45..93. Bytes after 93 are ignored.
    if (wrapped_key.size() < kWrappedKeyUsed) fail("ecies_decrypt_key: enc_sym_key too short");
    if (receiver_private_key.size() != kPrivateKeySize) fail("ecies_decrypt_key: receiver_privkey must be 32 bytes");
    const Bytes e(wrapped_key.begin(), wrapped_key.begin() + 33);
    const Bytes nonce(wrapped_key.begin() + 33, wrapped_key.begin() + 45);
    const Bytes sealed(wrapped_key.begin() + 45, wrapped_key.begin() + 93);
    // An ephemeral key that is not a valid point throws from ecdh_secp256k1 before any decryption.
    Bytes shared = ecdh_secp256k1(receiver_private_key, e);
    ScopedWipe wipe_shared(shared);
    Bytes k = hkdf_sha256(shared, e, label_bytes(kKeyWrapLabel), kAesKeySize);
    ScopedWipe wipe_k(k);
    // A wrong private key or altered bytes give a different wrapping key or tag, so this throws
    // the tag-mismatch error.
    Bytes key = aes256gcm_decrypt(k, nonce, sealed, {});
    if (key.size() != kFileKeySize) {
        wipe_whole(key);
        fail("ecies_decrypt_key: unexpected decrypted key size");
    }
    return key;
}

// ---- Contexts reused over a stream ----------------------------------------------

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // The constructor already runs reset, so update can be called at once.
    if (ctx_ == nullptr) fail_ssl("EVP_MD_CTX_new");
    reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::reset() {
    // After finish the context takes no more data until reset runs again; this re-arms it for the
    // next stream.
    if (EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) fail_ssl("SHA-256 init");
}

void Sha256::update(const uint8_t* data, size_t length) {
    // Zero-length updates are skipped, so `data` may be null when length is 0.
    if (length > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, length) != 1)
        fail_ssl("SHA-256 update");
}

Hash32 Sha256::finish() {
    Hash32 out{};
    unsigned int length = 0;
    // The digest must come out at exactly 32 bytes.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &length) != 1 || length != out.size())
        fail_ssl("SHA-256 final");
    return out;
}

// The keyed context is released into the raw ctx_ that Hmac owns and frees in its destructor.
Hmac::Hmac(const Bytes& key) : ctx_(keyed_hmac(key.data(), key.size()).release()) {
    if (ctx_ == nullptr) {
        ERR_clear_error();
        fail("HMAC-SHA256 failed");
    }
}

Hmac::~Hmac() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

// Each call is an independent MAC under the same key; nothing carries over from the previous call.
Hash32 Hmac::mac(const uint8_t* data, size_t length) {
    Hash32 out{};
    EVP_MAC_CTX* ctx = static_cast<EVP_MAC_CTX*>(ctx_);
    // Without a key the context starts again from the key it holds.
    if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || !finish_mac(ctx, data, length, out)) {
        ERR_clear_error();
        fail("HMAC-SHA256 failed");
    }
    return out;
}

namespace {
EVP_CIPHER_CTX* cipher_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }
}  // namespace

ChunkCipher::ChunkCipher(const Bytes& file_key) : key_(file_key) {
    // The copied key is wiped before throwing, here and on the KDF failure below, because the
    // destructor does not run for a constructor that throws.
    if (key_.size() != kAesKeySize) {
        wipe_whole(key_);
        fail("AES-256-GCM: key must be 32 bytes");
    }
    // The KDF context gets its digest, key and salt once; nonce() then sets only the info for each
    // chunk.
    EVP_KDF_CTX* kdf = EVP_KDF_CTX_new(hkdf_kdf());
    // The salt is the first half of the key, as derive_chunk_nonce takes it.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(kDigestName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_.data(), key_.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, key_.data(), 16),
        OSSL_PARAM_construct_end()};
    if (kdf == nullptr || EVP_KDF_CTX_set_params(kdf, params) != 1) {
        // EVP_KDF_CTX_free accepts null, so this frees correctly whether allocation or set_params
        // failed.
        EVP_KDF_CTX_free(kdf);
        wipe_whole(key_);
        fail_ssl("HKDF derive_init");
    }
    kdf_ = kdf;
}

ChunkCipher::~ChunkCipher() {
    EVP_KDF_CTX_free(static_cast<EVP_KDF_CTX*>(kdf_));
    EVP_CIPHER_CTX_free(cipher_ctx(enc_));
    EVP_CIPHER_CTX_free(cipher_ctx(dec_));
    wipe_whole(key_);
}

void ChunkCipher::nonce(uint32_t index, uint8_t* out) {
    // Same 20 bytes as derive_chunk_nonce: the 16-byte label followed by the big-endian index.
    // With the same salt this gives the same nonce, so encrypt_chunk and ChunkCipher can decrypt
    // each other's chunks.
    uint8_t info[sizeof kChunkNonceLabel - 1 + 4];
    std::memcpy(info, kChunkNonceLabel, sizeof kChunkNonceLabel - 1);
    uint8_t* tail = info + sizeof kChunkNonceLabel - 1;
    zelmor::store_u32_be(tail, index);
    // Setting the info replaces the one of the previous chunk.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info),
                           OSSL_PARAM_construct_end()};
    if (EVP_KDF_derive(static_cast<EVP_KDF_CTX*>(kdf_), out, kGcmNonceSize, params) != 1) fail_ssl("HKDF derive");
}

void ChunkCipher::encrypt(uint32_t index, const uint8_t* plaintext, size_t size, uint8_t* out) {
    // The cipher context is made on first use with the key and then kept, so later chunks skip the
    // key setup.
    if (enc_ == nullptr) {
        Cipher ctx(EVP_CIPHER_CTX_new());
        if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256gcm_cipher(), key_.data(), nullptr, nullptr) != 1)
            fail_ssl("EncryptInit");
        enc_ = ctx.release();
    }
    EVP_CIPHER_CTX* ctx = cipher_ctx(enc_);
    // `out` must hold size + 16 bytes: the ciphertext followed by the tag.
    uint8_t iv[kGcmNonceSize];
    nonce(index, iv);
    // The key schedule stays; only the nonce changes (the default nonce length is 12).
    int n = 0, tail = 0;
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1) fail_ssl("EncryptInit key/iv");
    if (size > 0 && EVP_EncryptUpdate(ctx, out, &n, plaintext, int_length(size, "EncryptUpdate")) != 1)
        fail_ssl("EncryptUpdate");
    if (EVP_EncryptFinal_ex(ctx, out + n, &tail) != 1) fail_ssl("EncryptFinal");
    // The output must be exactly as long as the plaintext, and the tag is written right after it
    // at out + size.
    if (static_cast<size_t>(n + tail) != size ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out + size) != 1)
        fail_ssl("GET_TAG");
}

// Short input, an oversized body and a failed tag give false rather than an exception. Only a
// context that cannot be made, or a failed nonce derivation, throws.
bool ChunkCipher::decrypt(uint32_t index, const uint8_t* ciphertext_and_tag, size_t size, uint8_t* out) {
    // The body is passed to OpenSSL as an int below, hence the INT_MAX bound; fewer than 16 bytes
    // cannot hold a tag.
    if (size < kGcmTagSize || size - kGcmTagSize > static_cast<size_t>(INT_MAX)) return false;
    if (dec_ == nullptr) {
        Cipher ctx(EVP_CIPHER_CTX_new());
        if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes256gcm_cipher(), key_.data(), nullptr, nullptr) != 1)
            fail_ssl("DecryptInit");
        dec_ = ctx.release();
    }
    EVP_CIPHER_CTX* ctx = cipher_ctx(dec_);
    uint8_t iv[kGcmNonceSize];
    nonce(index, iv);
    const size_t body = size - kGcmTagSize;
    int n = 0, tail = 0;
    // Each step runs only if the one before it succeeded; the tag check happens in
    // DecryptFinal_ex, and the total must equal the body length.
    const bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) == 1 &&
                    (body == 0 || EVP_DecryptUpdate(ctx, out, &n, ciphertext_and_tag, static_cast<int>(body)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                                        const_cast<uint8_t*>(ciphertext_and_tag + body)) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out + n, &tail) == 1 && static_cast<size_t>(n + tail) == body;
    if (!ok) {
        ERR_clear_error();
        // On failure the queue is cleared and the body bytes already written to `out` are wiped,
        // so no unauthenticated plaintext is left there.
        wipe_first(out, body);
    }
    return ok;
}

}  // namespace crypto

TransferId TransferId::generate() {
    TransferId id;
    // An id made of whatever the buffer held would not be unique; refuse instead.
    if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1)
        crypto::fail_ssl("RAND_bytes failed");
    // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10, the version
    // and variant bits of a random (version 4) UUID; the other 122 bits stay random.
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

}  // namespace znft
