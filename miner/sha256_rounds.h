// SHA-256 building blocks shared by the header hasher's engines.
// Internal to the miner; the rest of the system hashes through core/crypto.h.
#pragma once

#include <cstdint>

#include "miner/header_hasher.h"

namespace zelmor::mining::detail {

inline constexpr uint32_t kSha256Init[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

alignas(64) inline constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Second-block padding of the 84-byte header: 0x80 after byte 84, length 672 bits.
inline constexpr uint32_t kHeaderPadWord = 0x80000000;
inline constexpr uint32_t kHeaderBitLength = kHeaderSize * 8;
// Padding of the outer hash over a 32-byte digest.
inline constexpr uint32_t kDigestBitLength = 256;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Runs rounds [first, last) of one compression on working variables s (a..h),
// with the message schedule w, which must hold at least `last` words.
inline void sha256_rounds(uint32_t s[8], const uint32_t* w, int first, int last) {
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int i = first; i < last; ++i) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s[0] = a; s[1] = b; s[2] = c; s[3] = d; s[4] = e; s[5] = f; s[6] = g; s[7] = h;
}

// Extends w[0..15] to the full 64-word schedule.
inline void sha256_schedule(uint32_t w[64]) {
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
}

// Hash words of the final digest compared with the target words (most
// significant first): number word k is the byte-swapped digest word 7 - k.
inline bool digest_words_meet_target(const uint32_t h[8], const uint32_t target[8]) {
    for (int k = 0; k < 8; ++k) {
        uint32_t v = __builtin_bswap32(h[7 - k]);
        if (v != target[k]) return v < target[k];
    }
    return true;
}

// The engines: they return the final digest words H0..H7 or scan as
// HeaderHasher::scan does. The lane engines only scan.
void double_hash_portable(const HeaderHasher::Prepared& p, uint32_t nonce, uint32_t out[8]);
uint32_t scan_portable(const HeaderHasher::Prepared& p, uint32_t first, uint32_t stride, uint32_t count);
void double_hash_sha_ni(const HeaderHasher::Prepared& p, uint32_t nonce, uint32_t out[8]);
uint32_t scan_sha_ni(const HeaderHasher::Prepared& p, uint32_t first, uint32_t stride, uint32_t count);
uint32_t scan_avx2(const HeaderHasher::Prepared& p, uint32_t first, uint32_t stride, uint32_t count);
uint32_t scan_avx512(const HeaderHasher::Prepared& p, uint32_t first, uint32_t stride, uint32_t count);
uint32_t scan_sha_ni_avx512(const HeaderHasher::Prepared& p, uint32_t first, uint32_t stride, uint32_t count);

}  // namespace zelmor::mining::detail
