// Hashing, hex, key derivation, secp256k1 keys and signatures, addresses and
// encrypted messages. Every primitive comes from OpenSSL's libcrypto.
//
// All functions are stateless: each call creates and frees its own library
// objects, so they may run on any thread at the same time. Failures are
// std::runtime_error whose text begins with the function's name (hex readers
// throw std::invalid_argument, as std::stoul does). Secrets held in byte
// vectors are wiped (wipe_whole, below) before they are released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/uint256.h"

namespace zelmor::crypto {

// ---- Wiping secrets ------------------------------------------------------
//
// Every secret in the tree is wiped by these: OPENSSL_cleanse is a store the
// compiler may not drop, however dead the buffer looks afterwards.

// Overwrites the first n bytes at p; n == 0 does nothing (p may then be null).
void wipe_first(void* p, size_t n);

// Overwrites every byte a buffer holds. A vector or a string is then emptied
// (its capacity kept, so no copy of the bytes is made elsewhere), so that a
// later read finds nothing rather than zeros passing for the secret. A fixed
// array keeps its size. A list of words has each word wiped, then is emptied.
void wipe_whole(std::vector<uint8_t>& v);
void wipe_whole(std::string& s);
void wipe_whole(std::vector<std::string>& words);
template <size_t N>
void wipe_whole(uint8_t (&a)[N]) {
    wipe_first(a, N);
}
template <size_t N>
void wipe_whole(std::array<uint8_t, N>& a) {
    wipe_first(a.data(), N);
}

// wipe_whole of one buffer when the scope ends, whichever way it ends. The
// buffer must outlive the guard. Never guard a variable that is returned: the
// returned object may be that very variable, wiped on the way out.
template <class Buffer>
class ScopedWipe {
public:
    explicit ScopedWipe(Buffer& b) : b_(b) {}
    ~ScopedWipe() { wipe_whole(b_); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    Buffer& b_;
};

// Digests are held in digest order: digest byte i is byte i of the value.
uint256 sha256(const std::vector<uint8_t>& data);
// The same over bytes held elsewhere (a part of a larger buffer), without copying them.
uint256 sha256(const uint8_t* data, size_t size);
// SHA-256 of SHA-256: ids, block hashes, Merkle nodes, address checksums.
uint256 hash256(const std::vector<uint8_t>& data);
// RIPEMD-160 of SHA-256: 20 bytes.
std::vector<uint8_t> hash160(const std::vector<uint8_t>& data);

// PBKDF2 with HMAC-SHA256; key_len in [1, 64], iterations > 0.
std::vector<uint8_t> pbkdf2_hmac_sha256(const std::vector<uint8_t>& password, const std::vector<uint8_t>& salt,
                                        uint32_t iterations, size_t key_len);
// scrypt; N a power of two >= 2, r and p > 0, key_len in [1, 64]; memory
// limit N * r * 256 bytes.
std::vector<uint8_t> scrypt_kdf(const std::vector<uint8_t>& password, const std::vector<uint8_t>& salt, uint64_t N,
                                uint32_t r, uint32_t p, size_t key_len);

// Bytes of hex text in text order. An optional "0x" or "0X" is removed and an
// odd length is padded with a leading '0'; each pair is read as std::stoul
// reads it (std::invalid_argument "stoul" when a pair holds no digit).
std::vector<uint8_t> hex_to_bytes(const std::string& hex);
// Lower-case hex, two digits per byte, in order.
std::string bytes_to_hex(const std::vector<uint8_t>& bytes);

// ---- Keys and deterministic signatures (secp256k1) -----------------------

struct KeyPair {
    std::vector<uint8_t> private_key;  // 32 bytes, big-endian scalar
    std::vector<uint8_t> public_key;   // 33 bytes, compressed point
};

// 33-byte compressed public key of a 32-byte private key in [1, n - 1].
std::vector<uint8_t> derive_public_key(const std::vector<uint8_t>& private_key);
// A fresh random key pair from OpenSSL's generator.
KeyPair generate_keypair();
// DER signature of a caller-computed hash with an RFC 6979 style nonce (the
// hash enters the nonce unreduced) and low S. Same inputs, same bytes.
std::vector<uint8_t> sign_message_deterministic(const std::vector<uint8_t>& hash,
                                                const std::vector<uint8_t>& private_key);
// Same operation and result as sign_message_deterministic.
std::vector<uint8_t> sign_message(const std::vector<uint8_t>& hash, const std::vector<uint8_t>& private_key);
// Accepts exactly what OpenSSL's ECDSA verification accepts (strict DER, any S)
// for a 33- or 65-byte public key. Never throws.
bool verify_signature(const std::vector<uint8_t>& hash, const std::vector<uint8_t>& signature,
                      const std::vector<uint8_t>& public_key);

// ---- Base58 and addresses ------------------------------------------------

// Base58 text. The digit array starts as one zero digit, so the empty input
// gives "1" and k zero bytes give k + 1 '1' characters.
std::string base58_encode(const std::vector<uint8_t>& data);
// Bytes of Base58 text; the empty text gives one zero byte and k leading '1'
// give k + 1 zero bytes. Throws "base58_decode: invalid character".
std::vector<uint8_t> base58_decode(const std::string& text);
// Address text of a 20-byte hash; empty if the hash is not 20 bytes.
std::string hash160_to_address(const std::vector<uint8_t>& hash160, uint8_t version = 0);
// Address text of HASH160 of the key, whatever its length.
std::string pubkey_to_address(const std::vector<uint8_t>& public_key, uint8_t version = 0);
// The 20-byte hash inside an address; any version byte is accepted. Throws
// std::runtime_error on bad characters, a payload that is not 25 bytes or a
// wrong checksum.
std::vector<uint8_t> address_to_hash160(const std::string& address);
// True if address_to_hash160 accepts the text. Never throws.
bool validate_address(const std::string& address);

// ---- Encrypted messages --------------------------------------------------

// A text encrypted to a public key: ECDH with an ephemeral key, AES-256 key =
// SHA-256 of the shared x coordinate, AES-256-GCM.
//
// Wire form: version (1 byte), L (4 bytes, big-endian), ciphertext with its
// 16-byte tag (L bytes), nonce (12 bytes for version 1, 24 for version 0),
// ephemeral public key (33 bytes).
struct EncryptedMessage {
    static constexpr uint8_t kVersion = 1;             // the only version written
    static constexpr uint32_t kMaxCiphertext = 4194304;  // largest L a reader accepts

    uint8_t version = kVersion;
    std::vector<uint8_t> ciphertext;        // encrypted text followed by the 16-byte tag
    std::vector<uint8_t> nonce;             // GCM IV
    std::vector<uint8_t> ephemeral_pubkey;  // sender's one-time key, 33 bytes

    // The fields as they are, unchecked.
    std::vector<uint8_t> serialize() const;
    // The record at offset; offset moves past it. Throws std::runtime_error;
    // offset may have moved when it does.
    static EncryptedMessage deserialize(const std::vector<uint8_t>& in, size_t& offset);
};

// A version-1 record for the holder of a 33-byte compressed public key.
EncryptedMessage encrypt_message(const std::string& plaintext, const std::vector<uint8_t>& recipient_pubkey);
// The text, or "" when authentication fails (wrong key or altered bytes).
// Throws std::runtime_error on malformed keys or records.
std::string decrypt_message(const EncryptedMessage& message, const std::vector<uint8_t>& private_key);

}  // namespace zelmor::crypto
