// The header hasher on the x86 SHA extensions. Only these functions carry the
// instruction-set attribute, so the rest of the program runs on any x86-64 and
// the dispatcher in header_hasher.cpp calls in here only after cpuid said yes.
#include "miner/sha256_rounds.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define ZELMOR_SHA_NI __attribute__((target("sha,sse4.1")))
#define ZELMOR_SHA_NI_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline

namespace zelmor::mining::detail {
namespace {

// How many nonces one pass keeps in flight. The round instruction has a
// latency of several cycles but issues more often, so independent hashes fill
// the gaps. Three measured fastest (two leave the unit idle; four and more
// spill more of the sixteen vector registers than they gain).
constexpr int kLanes = 3;

ZELMOR_SHA_NI_INLINE __m128i round_keys(int group) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * group]));
}

// Words a..h to the instructions' layout: s0 = (a, b, e, f), s1 = (c, d, g, h),
// written from the highest lane down.
ZELMOR_SHA_NI_INLINE void to_lanes(const uint32_t st[8], __m128i& s0, __m128i& s1) {
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&st[0]));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&st[4]));
    abcd = _mm_shuffle_epi32(abcd, 0xB1);
    efgh = _mm_shuffle_epi32(efgh, 0x1B);
    s0 = _mm_alignr_epi8(abcd, efgh, 8);
    s1 = _mm_blend_epi16(efgh, abcd, 0xF0);
}

// The reverse: lo = (a, b, c, d) and hi = (e, f, g, h) with a in lane 0, which
// is also the first message group of a block that hashes these words.
ZELMOR_SHA_NI_INLINE void from_lanes(__m128i s0, __m128i s1, __m128i& lo, __m128i& hi) {
    __m128i t = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    lo = _mm_blend_epi16(t, s1, 0xF0);
    hi = _mm_alignr_epi8(s1, t, 8);
}

// Message groups G0..15 of one compression on every lane; groups below G0 are
// already folded into the state. w[l][g % 4] holds message group g on entry
// for g < 4 and is extended in place. Without kLastPair the compression stops
// after round 61: the state then holds e of round 60 in lane 0 of s1, which
// becomes digest word 7 (h of round 63) once the initial value is added.
template <int G0, bool kLastPair = true>
ZELMOR_SHA_NI_INLINE void compress_groups(__m128i (&s0)[kLanes], __m128i (&s1)[kLanes], __m128i (&w)[kLanes][4]) {
#pragma GCC unroll 16
    for (int g = G0; g < 16; ++g) {
#pragma GCC unroll 4
        for (int l = 0; l < kLanes; ++l) {
            if (g >= 4) {
                __m128i t = _mm_sha256msg1_epu32(w[l][g & 3], w[l][(g + 1) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[l][(g + 3) & 3], w[l][(g + 2) & 3], 4));
                w[l][g & 3] = _mm_sha256msg2_epu32(t, w[l][(g + 3) & 3]);
            }
            __m128i m = _mm_add_epi32(w[l][g & 3], round_keys(g));
            s1[l] = _mm_sha256rnds2_epu32(s1[l], s0[l], m);
            if (kLastPair || g < 15) s0[l] = _mm_sha256rnds2_epu32(s0[l], s1[l], _mm_shuffle_epi32(m, 0x0E));
        }
    }
}

// Per-template constants in vector form.
struct Context {
    __m128i mid0, mid1;      // midstate, for the feed-forward of the second block
    __m128i st4_0, st4_1;    // state after rounds 0-3 of the second block
    __m128i block0, block1, block3;  // message groups 0, 1 (nonce lane zero) and 3
    __m128i init0, init1;    // initial hash value
    __m128i pad, length;     // groups 2 and 3 of the outer hash

    ZELMOR_SHA_NI explicit Context(const HeaderHasher::Prepared& p) {
        to_lanes(p.midstate, mid0, mid1);
        to_lanes(p.state4, st4_0, st4_1);
        to_lanes(kSha256Init, init0, init1);
        block0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&p.block[0]));
        block1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&p.block[4]));
        block3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&p.block[12]));
        pad = _mm_setr_epi32(static_cast<int>(kHeaderPadWord), 0, 0, 0);
        length = _mm_setr_epi32(0, 0, 0, static_cast<int>(kDigestBitLength));
    }
};

// First compression of kLanes headers that differ only in the nonce, and the
// outer hash's message and initial state set up in s0, s1 and w.
ZELMOR_SHA_NI_INLINE void inner_hash_lanes(const Context& c, const uint32_t (&nonce)[kLanes], __m128i (&s0)[kLanes],
                                           __m128i (&s1)[kLanes], __m128i (&w)[kLanes][4]) {
#pragma GCC unroll 4
    for (int l = 0; l < kLanes; ++l) {
        s0[l] = c.st4_0;
        s1[l] = c.st4_1;
        w[l][0] = c.block0;
        w[l][1] = _mm_insert_epi32(c.block1, static_cast<int>(__builtin_bswap32(nonce[l])), 0);
        w[l][2] = _mm_setzero_si128();
        w[l][3] = c.block3;
    }
    compress_groups<1>(s0, s1, w);
#pragma GCC unroll 4
    for (int l = 0; l < kLanes; ++l) {
        from_lanes(_mm_add_epi32(s0[l], c.mid0), _mm_add_epi32(s1[l], c.mid1), w[l][0], w[l][1]);
        w[l][2] = c.pad;
        w[l][3] = c.length;
        s0[l] = c.init0;
        s1[l] = c.init1;
    }
}

// Double SHA-256: the final state in the instructions' layout.
ZELMOR_SHA_NI_INLINE void double_hash_lanes(const Context& c, const uint32_t (&nonce)[kLanes],
                                            __m128i (&s0)[kLanes], __m128i (&s1)[kLanes]) {
    __m128i w[kLanes][4];
    inner_hash_lanes(c, nonce, s0, s1, w);
    compress_groups<0>(s0, s1, w);
#pragma GCC unroll 4
    for (int l = 0; l < kLanes; ++l) {
        s0[l] = _mm_add_epi32(s0[l], c.init0);
        s1[l] = _mm_add_epi32(s1[l], c.init1);
    }
}

// Digest word 7 only, which holds the hash's most significant bytes: enough
// to reject almost every nonce.
ZELMOR_SHA_NI_INLINE void top_words_lanes(const Context& c, const uint32_t (&nonce)[kLanes], uint32_t (&top)[kLanes]) {
    __m128i s0[kLanes], s1[kLanes], w[kLanes][4];
    inner_hash_lanes(c, nonce, s0, s1, w);
    compress_groups<0, false>(s0, s1, w);
#pragma GCC unroll 4
    for (int l = 0; l < kLanes; ++l)
        top[l] = __builtin_bswap32(static_cast<uint32_t>(_mm_cvtsi128_si32(s1[l])) + kSha256Init[7]);
}

ZELMOR_SHA_NI_INLINE void store_digest(__m128i s0, __m128i s1, uint32_t out[8]) {
    __m128i lo, hi;
    from_lanes(s0, s1, lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[0]), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[4]), hi);
}

}  // namespace

ZELMOR_SHA_NI void double_hash_sha_ni(const HeaderHasher::Prepared& p, uint32_t nonce, uint32_t out[8]) {
    const Context c(p);
    uint32_t nonces[kLanes];
    for (auto& n : nonces) n = nonce;
    __m128i s0[kLanes], s1[kLanes];
    double_hash_lanes(c, nonces, s0, s1);
    store_digest(s0[0], s1[0], out);
}

ZELMOR_SHA_NI uint32_t scan_sha_ni(const HeaderHasher::Prepared& p, uint32_t first, uint32_t stride,
                                   uint32_t count) {
    const Context c(p);
    uint32_t nonce = first;
    uint32_t done = 0;
    while (done < count) {
        uint32_t nonces[kLanes];
        for (auto& n : nonces) {
            n = nonce;
            nonce += stride;
        }
        uint32_t top[kLanes];
        top_words_lanes(c, nonces, top);
        // The last pass may carry lanes past `count`; they are never reported.
        for (int l = 0; l < kLanes && done < count; ++l, ++done) {
            if (top[l] > p.target[0]) continue;
            uint32_t h[8];
            double_hash_sha_ni(p, nonces[l], h);
            if (digest_words_meet_target(h, p.target)) return done;
        }
    }
    return count;
}

}  // namespace zelmor::mining::detail

#else  // not x86: the dispatcher never selects this engine

#include <stdexcept>

namespace zelmor::mining::detail {

void double_hash_sha_ni(const HeaderHasher::Prepared&, uint32_t, uint32_t*) {
    throw std::logic_error("SHA extensions are not available on this architecture");
}

uint32_t scan_sha_ni(const HeaderHasher::Prepared&, uint32_t, uint32_t, uint32_t) {
    throw std::logic_error("SHA extensions are not available on this architecture");
}

}  // namespace zelmor::mining::detail

#endif
