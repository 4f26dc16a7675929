// Cryptography of the encrypted file transfer, and the transfer id.
//
// Free functions without state on OpenSSL 3 (libcrypto): hashing, HMAC,
// wiping, random bytes, ECDH and ephemeral keys on secp256k1, AES-256-GCM,
// HKDF-SHA-256, the encryption of file chunks under a file key, and the
// wrapping of a file key for its recipient (ECIES).
//
// Every failure throws std::runtime_error with a fixed text (the sizes are
// tested on entry, before any library call); nothing returns an error code.
// The functions may run on any thread; OpenSSL's error queue, whose texts some
// messages end with, belongs to the calling thread. Secrets the functions make
// internally are wiped before they return; secrets they hand back (file keys,
// shared secrets, ephemeral private keys) are the caller's to wipe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto.h"

namespace znft {

using Bytes = std::vector<uint8_t>;
using Hash32 = std::array<uint8_t, 32>;

// Sixteen bytes naming one transfer. Record files, chunk directories, the
// control payload and every protocol frame carry it. Its text form is 32
// lower-case hex digits, byte 0 first.
struct TransferId {
    std::array<uint8_t, 16> bytes{};

    // Random, laid out as an RFC 4122 version-4 identifier.
    static TransferId generate();
    std::string to_hex() const;
    // Fewer than 32 characters give the all-zero id; characters after the
    // 32nd are ignored. Each pair is read as std::stoul reads it, so a pair
    // without a hex digit throws std::invalid_argument.
    static TransferId from_hex(const std::string& text);

    friend bool operator==(const TransferId&, const TransferId&) = default;
};

namespace crypto {

constexpr size_t kPrivateKeySize = 32;
constexpr size_t kPublicKeySize = 33;   // compressed point
constexpr size_t kAesKeySize = 32;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;      // always appended to the ciphertext
constexpr size_t kFileKeySize = 32;
constexpr size_t kSessionKeySize = 32;
constexpr size_t kWrappedKeySize = 98;  // E (33) | nonce (12) | key (32) | tag (16) | 5 zero bytes
constexpr size_t kWrappedKeyUsed = 93;  // the bytes an unwrapper reads

struct EphemeralKeyPair {
    Bytes private_key;  // 32 bytes, big-endian; the caller wipes it
    Bytes public_key;   // 33 bytes, compressed
};

Hash32 sha256(const uint8_t* data, uint64_t length);
Hash32 sha256(const Bytes& data);
Hash32 hmac_sha256(const Bytes& key, const Bytes& data);
Hash32 hmac_sha256(const Bytes& key, const uint8_t* data, uint64_t length);

// The transfer wipes its secrets as the rest of the system does.
using zelmor::crypto::ScopedWipe;
using zelmor::crypto::wipe_first;
using zelmor::crypto::wipe_whole;

Bytes random_bytes(uint64_t n);
Bytes generate_file_key();

// The X coordinate of private x public, 32 bytes big-endian.
Bytes ecdh_secp256k1(const Bytes& private_key, const Bytes& public_key);
EphemeralKeyPair generate_ephemeral_keypair();

// Ciphertext followed by the tag (plaintext length + 16 bytes). An empty aad
// is not fed to the cipher.
Bytes aes256gcm_encrypt(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad);
// The plaintext; "AES-256-GCM authentication failed (tag mismatch)" when the
// tag does not verify, and then no plaintext leaves the function.
Bytes aes256gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext_and_tag, const Bytes& aad);

// RFC 5869 with SHA-256. An empty salt stands for 32 zero bytes; an empty
// info is not fed to the derivation.
Bytes hkdf_sha256(const Bytes& ikm, const Bytes& salt, const Bytes& info, uint64_t length);

// The 12-byte GCM nonce of chunk `index`: never stored, recomputed by both ends.
Bytes derive_chunk_nonce(const Bytes& file_key, uint32_t index);
// The key that authenticates the chunk frames of one connection. Both ends
// pass the sending wallet's nonce first.
Bytes derive_session_key(const Bytes& shared_secret, const uint8_t* h32, const uint8_t* transfer_id,
                         const uint8_t* sender_nonce, const uint8_t* receiver_nonce);

// AES-256-GCM under the file key with the chunk's derived nonce and no aad,
// so a chunk decrypted under another index fails its tag.
Bytes encrypt_chunk(const Bytes& file_key, const Bytes& plaintext, uint32_t index);
Bytes decrypt_chunk(const Bytes& file_key, const Bytes& ciphertext_and_tag, uint32_t index);

// SHA-256 fed piece by piece; reset() starts a new message. One thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void reset();
    void update(const uint8_t* data, size_t length);
    Hash32 finish();

private:
    void* ctx_;  // EVP_MD_CTX
};

// HMAC-SHA256 under one key for many messages: the key is set up once, each
// message only re-initialises the context. One thread at a time.
class Hmac {
public:
    explicit Hmac(const Bytes& key);
    ~Hmac();
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    Hash32 mac(const uint8_t* data, size_t length);

private:
    void* ctx_;  // EVP_MAC_CTX
};

// The chunks of one file under its file key, as encrypt_chunk and
// decrypt_chunk make them, with the key schedule and the nonce derivation
// set up once for the whole file. Holds a copy of the key, wiped by the
// destructor. One thread at a time.
class ChunkCipher {
public:
    // Throws "AES-256-GCM: key must be 32 bytes" for another length.
    explicit ChunkCipher(const Bytes& file_key);
    ~ChunkCipher();
    ChunkCipher(const ChunkCipher&) = delete;
    ChunkCipher& operator=(const ChunkCipher&) = delete;

    // derive_chunk_nonce(file_key, index) into out[0, 12).
    void nonce(uint32_t index, uint8_t* out);
    // Ciphertext and tag of plaintext[0, size) into out[0, size + 16).
    void encrypt(uint32_t index, const uint8_t* plaintext, size_t size, uint8_t* out);
    // The plaintext of ciphertext_and_tag[0, size) into out[0, size - 16);
    // false when size < 16 or the tag does not verify, and then out holds
    // nothing of the plaintext.
    bool decrypt(uint32_t index, const uint8_t* ciphertext_and_tag, size_t size, uint8_t* out);

private:
    void* kdf_ = nullptr;  // EVP_KDF_CTX, key and salt set
    void* enc_ = nullptr;  // EVP_CIPHER_CTX keyed for encryption, made on first use
    void* dec_ = nullptr;  // EVP_CIPHER_CTX keyed for decryption, made on first use
    Bytes key_;
};

// The 98-byte wrapped form of a 32-byte file key for the holder of
// receiver_public_key; a new ephemeral key and nonce every call.
Bytes ecies_encrypt_key(const Bytes& file_key, const Bytes& receiver_public_key);
// The file key from its wrapped form (bytes from 93 on are not read).
Bytes ecies_decrypt_key(const Bytes& wrapped_key, const Bytes& receiver_private_key);

}  // namespace crypto
}  // namespace znft
