// Hashing, hex text and password-based key derivation.

// The low-level SHA256_* and RIPEMD160_* contexts are deprecated in OpenSSL 3
// but give the same bytes as the one-shot and EVP forms, which fetch a provider
// implementation on every call and cost several times more on a block header.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "core/crypto.h"
#include "core/crypto_internal.h"
#include "core/hex_pair.h"
#include "core/sha256_stream.h"

namespace zelmor::crypto {

namespace {

// Both key derivations refuse a key_len above this, so asking for 65 bytes throws before the
// library is called.
constexpr size_t kMaxDerivedKey = 64;

// Copies exactly SHA256_DIGEST_LENGTH bytes, so the caller's buffer must hold a full 32-byte
// digest.
uint256 digest_to_value(const unsigned char* digest) {
    uint256 v;
    std::copy_n(digest, SHA256_DIGEST_LENGTH, v.data.begin());
    return v;
}

// The context holds the last input block, so it is wiped after use; the input may be secret, as
// the first digest inside hash256 and hash160 is.
void sha256_raw(const void* data, size_t size, unsigned char out[SHA256_DIGEST_LENGTH]) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data, size);
    SHA256_Final(out, &ctx);
    wipe_first(&ctx, sizeof ctx);
}

}  // namespace

void wipe_first(void* p, size_t n) {
    if (n != 0) OPENSSL_cleanse(p, n);
}

void wipe_whole(std::vector<uint8_t>& v) {
    wipe_first(v.data(), v.size());
    v.clear();
}

void wipe_whole(std::string& s) {
    wipe_first(s.data(), s.size());
    s.clear();
}

// Each word is wiped on its own first, because clearing the outer vector would free the strings'
// buffers without overwriting them.
void wipe_whole(std::vector<std::string>& words) {
    for (std::string& w : words) wipe_whole(w);
    words.clear();
}

uint256 sha256(const std::vector<uint8_t>& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    sha256_raw(data.data(), data.size(), d);
    return digest_to_value(d);
}

struct Sha256Stream::State {
    SHA256_CTX ctx;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }

Sha256Stream::~Sha256Stream() { wipe_first(&state_->ctx, sizeof state_->ctx); }

void Sha256Stream::add(const uint8_t* data, size_t size) { SHA256_Update(&state_->ctx, data, size); }

// The context is set up again after finishing, so the stream can be reused at once: the next add
// starts a new message rather than extending the finished one.
uint256 Sha256Stream::finish() {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256_Final(d, &state_->ctx);
    SHA256_Init(&state_->ctx);
    return digest_to_value(d);
}

uint256 sha256(const uint8_t* data, size_t size) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    sha256_raw(data, size, d);
    return digest_to_value(d);
}

// The first digest d1 is wiped once the second pass has read it. For example, an empty input
// hashes zero bytes, then those 32 digest bytes.
uint256 hash256(const std::vector<uint8_t>& data) {
    unsigned char d1[SHA256_DIGEST_LENGTH];
    unsigned char d2[SHA256_DIGEST_LENGTH];
    sha256_raw(data.data(), data.size(), d1);
    sha256_raw(d1, sizeof d1, d2);
    wipe_whole(d1);
    return digest_to_value(d2);
}

// out is sized to 20 bytes first, because RIPEMD160_Final writes straight into its storage.
std::vector<uint8_t> hash160(const std::vector<uint8_t>& data) {
    unsigned char d1[SHA256_DIGEST_LENGTH];
    std::vector<uint8_t> out(RIPEMD160_DIGEST_LENGTH);
    sha256_raw(data.data(), data.size(), d1);
    RIPEMD160_CTX ctx;
    RIPEMD160_Init(&ctx);
    RIPEMD160_Update(&ctx, d1, sizeof d1);
    RIPEMD160_Final(out.data(), &ctx);
    wipe_first(&ctx, sizeof ctx);
    wipe_whole(d1);
    return out;
}

std::vector<uint8_t> pbkdf2_hmac_sha256(const std::vector<uint8_t>& password, const std::vector<uint8_t>& salt,
                                        uint32_t iterations, size_t key_len) {
    if (iterations == 0) throw std::runtime_error("pbkdf2_hmac_sha256: iterations must be > 0");
    if (key_len == 0 || key_len > kMaxDerivedKey) throw std::runtime_error("pbkdf2_hmac_sha256: key_len out of range");
    // The library takes int lengths and an int count: a value that does not fit
    // would turn negative and, as a count, into an endless derivation.
    if (iterations > INT_MAX || password.size() > INT_MAX || salt.size() > INT_MAX)
        throw std::runtime_error("pbkdf2_hmac_sha256: PKCS5_PBKDF2_HMAC failed");
    // Errors queued by a failing library call are dropped when this scope ends, so the exception
    // text is the only report of the failure.
    internal::ErrorQueueScope errors;
    std::vector<uint8_t> key(key_len, 0);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key_len), key.data()) != 1) {
        // The key buffer is wiped before the throw, because it may already hold part of the
        // derived output.
        wipe_whole(key);
        throw std::runtime_error("pbkdf2_hmac_sha256: PKCS5_PBKDF2_HMAC failed");
    }
    return key;
}

std::vector<uint8_t> scrypt_kdf(const std::vector<uint8_t>& password, const std::vector<uint8_t>& salt, uint64_t N,
                                uint32_t r, uint32_t p, size_t key_len) {
    if (N < 2 || (N & (N - 1)) != 0) throw std::runtime_error("scrypt_kdf: N must be a power of 2 and >= 2");
    if (r == 0) throw std::runtime_error("scrypt_kdf: r must be > 0");
    if (p == 0) throw std::runtime_error("scrypt_kdf: p must be > 0");
    if (key_len == 0 || key_len > kMaxDerivedKey) throw std::runtime_error("scrypt_kdf: key_len must be in [1, 64]");
    // Example: N = 16384 and r = 8 give 33554432 bytes, which is twice the 128 * N * r bytes that
    // scrypt's main table takes.
    const uint64_t maxmem = N * r * 256;
    internal::ErrorQueueScope errors;
    std::vector<uint8_t> key(key_len, 0);
    if (EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(), salt.size(), N,
                       r, p, maxmem, key.data(), key_len) != 1) {
        wipe_whole(key);
        throw std::runtime_error(
            "scrypt_kdf: EVP_PBE_scrypt failed \xE2\x80\x94 ensure OpenSSL >= 1.1 and that N/r/p values are valid");
    }
    return key;
}

// Example: "0xABC" has start 2 and three digits, so "0A" gives 0x0a and "BC" gives 0xbc, for
// {0x0a, 0xbc}. An empty text, or "0x" alone, gives an empty vector.
std::vector<uint8_t> hex_to_bytes(const std::string& hex) {
    size_t start = 0;
    if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) start = 2;
    const size_t digits = hex.size() - start;
    std::vector<uint8_t> out;
    out.reserve((digits + 1) / 2);
    size_t pos = start;
    // A leading odd digit is read from a two-character buffer with a '0' in front, so the loop
    // below only ever sees whole pairs.
    if (digits % 2 != 0) {
        const char first[2] = {'0', hex[pos]};
        out.push_back(detail::hex_pair_value(first));
        pos += 1;
    }
    // Once an odd digit has been taken, an even count remains, so pos + 1 always lies inside the
    // text.
    for (; pos < hex.size(); pos += 2) out.push_back(detail::hex_pair_value(hex.data() + pos));
    return out;
}

std::string bytes_to_hex(const std::vector<uint8_t>& bytes) {
    // Both digits of a byte at once: block templates and raw blocks are megabytes of this.
    static constexpr std::array<char, 512> kPairs = [] {
        std::array<char, 512> t{};
        for (int b = 0; b < 256; ++b) {
            t[2 * b] = detail::kHexDigits[b >> 4];
            t[2 * b + 1] = detail::kHexDigits[b & 0x0f];
        }
        return t;
    }();
    // The string is sized exactly in advance so each pair is copied into place. The '0' fill is
    // always overwritten.
    std::string out(bytes.size() * 2, '0');
    char* p = out.data();
    for (const uint8_t b : bytes) {
        std::memcpy(p, &kPairs[2 * b], 2);
        p += 2;
    }
    return out;
}

}  // namespace zelmor::crypto
