// Encrypted messages: ECDH with a one-time key, then AES-256-GCM.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "core/crypto.h"
#include "core/crypto_internal.h"
#include "core/serialize.h"

namespace zelmor::crypto {

using namespace internal;

namespace {

// Size of the big-endian length field that precedes the ciphertext in a serialized record.
constexpr size_t kLengthSize = 4;
// Nonce length that encrypt_message writes for the current format.
constexpr size_t kNonceV1 = 12;
constexpr size_t kNonceV0 = 24;  // read and decrypted, never written
constexpr size_t kEphemeralKeySize = 33;
// GCM tag length; the tag is stored as the last 16 bytes of `ciphertext`, not as a separate field.
constexpr size_t kTagSize = 16;
constexpr size_t kRecipientKeySize = 33;
constexpr size_t kPrivateKeySize = 32;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// The AES key: SHA-256 of the shared secret, in digest order. Wipes the secret.
std::vector<uint8_t> aes_key_from_secret(std::vector<uint8_t>& secret) {
    uint256 digest = sha256(secret);
    wipe_whole(secret);
    std::vector<uint8_t> key(digest.data.begin(), digest.data.end());
    // The digest is wiped once copied, so the returned vector is the only copy of the key.
    wipe_whole(digest.data);
    return key;
}

}  // namespace

// Record layout is version byte, ciphertext length (4 bytes, big-endian), ciphertext with its tag,
// nonce, then ephemeral key. For example, a 5-byte plaintext in the current format gives a 21-byte
// ciphertext and a 1+4+21+12+33 = 71-byte record.
std::vector<uint8_t> EncryptedMessage::serialize() const {
    // The length field is 4 bytes; a longer ciphertext would be written as a
    // record that reads back as something else.
    if (ciphertext.size() > UINT32_MAX) throw std::runtime_error("EncryptedMessage::serialize: ciphertext too long");
    const auto len = static_cast<uint32_t>(ciphertext.size());
    std::vector<uint8_t> out;
    out.reserve(1 + kLengthSize + ciphertext.size() + nonce.size() + ephemeral_pubkey.size());
    out.push_back(version);
    write_u32_be(out, len);
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), ephemeral_pubkey.begin(), ephemeral_pubkey.end());
    return out;
}

// Reads one record starting at `offset` and leaves `offset` just past it. On an unknown version,
// `offset` has already moved past the version byte when the exception is thrown.
EncryptedMessage EncryptedMessage::deserialize(const std::vector<uint8_t>& in, size_t& offset) {
    need(in, offset, 1, "EncryptedMessage::deserialize: truncated version byte");
    EncryptedMessage m;
    m.version = in[offset];
    offset += 1;
    // Every version from 0 up to kVersion is accepted; the version chooses the nonce length below.
    if (m.version > kVersion) fail("EncryptedMessage::deserialize: unknown format version");
    need(in, offset, kLengthSize, "EncryptedMessage::deserialize: truncated header");
    const uint32_t len = read_u32_be(in.data() + offset);
    offset += kLengthSize;
    // The length is capped before anything is sized from it, so a forged header cannot request a
    // huge allocation.
    if (len > kMaxCiphertext) fail("EncryptedMessage::deserialize: implausible ciphertext length");
    const size_t nonce_size = m.version == 0 ? kNonceV0 : kNonceV1;
    // The sum is taken in 64 bits so that a length near UINT32_MAX cannot wrap around where size_t
    // is 32 bits.
    need(in, offset, uint64_t{len} + nonce_size + kEphemeralKeySize, "EncryptedMessage::deserialize: truncated body");
    // Copies the next n bytes into a field and advances `offset`; the bounds check above covers
    // all three calls.
    auto take = [&](std::vector<uint8_t>& field, size_t n) {
        field.assign(in.begin() + static_cast<std::ptrdiff_t>(offset),
                     in.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
    };
    take(m.ciphertext, len);
    take(m.nonce, nonce_size);
    take(m.ephemeral_pubkey, kEphemeralKeySize);
    return m;
}

// Each call makes a fresh ephemeral key pair, so each message has its own ECDH secret and AES key
// even for the same recipient. A random nonce is then added.
EncryptedMessage encrypt_message(const std::string& plaintext, const std::vector<uint8_t>& recipient_pubkey) {
    if (recipient_pubkey.size() != kRecipientKeySize) fail("encrypt_message: invalid recipient public key size");
    ErrorQueueScope errors;
    KeyPair ephemeral = generate_keypair();
    ScopedWipe wipe_ephemeral(ephemeral.private_key);

    std::vector<uint8_t> secret = ecdh_shared_secret(ephemeral.private_key, recipient_pubkey,
                                                     {"encrypt_message", "failed to load ephemeral private key"});
    std::vector<uint8_t> key = aes_key_from_secret(secret);
    ScopedWipe wipe_key(key);

    EncryptedMessage m;
    // Only the current 12-byte nonce is ever written, so new messages always use the current
    // version.
    m.nonce.resize(kNonceV1);
    if (RAND_bytes(m.nonce.data(), static_cast<int>(m.nonce.size())) != 1)
        fail("encrypt_message: RAND_bytes failed");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("encrypt_message: EVP_CIPHER_CTX_new failed");
    // The nonce length must be set after the cipher is chosen and before the key and nonce are
    // loaded, which is why init runs in two steps.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceV1), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), m.nonce.data()) != 1)
        fail("encrypt_message: AES-GCM init failed");

    // Keeps plaintext.size() plus the tag within int, the length type the EVP calls take.
    if (plaintext.size() > static_cast<size_t>(INT_MAX) - kTagSize) fail("encrypt_message: EVP_EncryptUpdate failed");
    // One buffer holds the encrypted body followed by the tag.
    m.ciphertext.resize(plaintext.size() + kTagSize);
    int out_len = 0;
    // An empty plaintext skips the update; out_len stays 0 and the ciphertext is just the 16-byte
    // tag.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), m.ciphertext.data(), &out_len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1)
        fail("encrypt_message: EVP_EncryptUpdate failed");
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), m.ciphertext.data() + out_len, &final_len) != 1)
        fail("encrypt_message: EVP_EncryptFinal_ex failed");
    // GCM does not pad, so the body must match the plaintext length exactly; any mismatch is
    // treated as failure.
    const size_t body = static_cast<size_t>(out_len) + static_cast<size_t>(final_len);
    if (body != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), m.ciphertext.data() + body) !=
            1)
        fail("encrypt_message: EVP_CTRL_GCM_GET_TAG failed");

    m.version = EncryptedMessage::kVersion;
    m.ephemeral_pubkey = ephemeral.public_key;
    return m;
}

// Malformed sizes throw, while a failed authentication returns an empty string. An empty plaintext
// also decrypts to an empty string, so the two look the same to the caller.
std::string decrypt_message(const EncryptedMessage& message, const std::vector<uint8_t>& private_key) {
    if (private_key.size() != kPrivateKeySize) fail("decrypt_message: invalid private key size");
    if (message.ephemeral_pubkey.size() != kEphemeralKeySize)
        fail("decrypt_message: invalid ephemeral public key size");
    // The ciphertext must be at least long enough to hold the tag.
    if (message.ciphertext.size() < kTagSize) fail("decrypt_message: ciphertext too short");
    ErrorQueueScope errors;

    std::vector<uint8_t> secret = ecdh_shared_secret(private_key, message.ephemeral_pubkey,
                                                     {"decrypt_message", "failed to load private key"});
    std::vector<uint8_t> key = aes_key_from_secret(secret);
    ScopedWipe wipe_key(key);

    // For a 21-byte ciphertext, the body is bytes 0–4 and the tag is bytes 5–20.
    const size_t body_size = message.ciphertext.size() - kTagSize;
    const uint8_t* body = message.ciphertext.data();
    const uint8_t* tag = body + body_size;

    // Version-0 messages are decrypted by setting the IV length to 24 instead of 12.
    const size_t nonce_size = message.version == 0 ? kNonceV0 : kNonceV1;
    if (message.nonce.size() != nonce_size) fail("decrypt_message: nonce size mismatch for version");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("decrypt_message: EVP_CIPHER_CTX_new failed");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), message.nonce.data()) != 1)
        fail("decrypt_message: AES-GCM init failed");

    // Authentication failures of any kind read as "no message for this key".
    if (body_size > static_cast<size_t>(INT_MAX)) return {};
    // The extra byte lets an empty body still yield a valid pointer for DecryptFinal to write to.
    std::vector<uint8_t> plain(body_size + 1);  // never empty, so data() is a real buffer
    int out_len = 0;
    if (body_size != 0 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &out_len, body, static_cast<int>(body_size)) != 1)
        return {};
    // The expected tag is set before Final, which is where it is checked.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            const_cast<uint8_t*>(tag)) != 1)
        return {};
    int final_len = 0;
    // Plaintext already written by Update is wiped when the tag does not verify, so
    // unauthenticated output does not linger in memory.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + out_len, &final_len) != 1) {
        wipe_whole(plain);
        return {};
    }
    return std::string(reinterpret_cast<const char*>(plain.data()),
                       static_cast<size_t>(out_len) + static_cast<size_t>(final_len));
}

}  // namespace zelmor::crypto
