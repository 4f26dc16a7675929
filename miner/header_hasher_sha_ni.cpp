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
// the gaps; the message-schedule instructions share its unit, so the fewer of
// them a nonce needs the better. Four measured fastest: three leave the unit
// idle now and then, five and more spill the sixteen vector registers.
#ifndef ZELMOR_SHA_NI_LANES
#define ZELMOR_SHA_NI_LANES 4
#endif
constexpr int kLanes = ZELMOR_SHA_NI_LANES;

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

// Four rounds: m holds four message words plus their round constants. Without
// `second` only the first two run.
ZELMOR_SHA_NI_INLINE void rounds4(__m128i& s0, __m128i& s1, __m128i m, bool second = true) {
    s1 = _mm_sha256rnds2_epu32(s1, s0, m);
    if (second) s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(m, 0x0E));
}

// Message group g from groups g-4 .. g-1.
ZELMOR_SHA_NI_INLINE __m128i next_group(__m128i g4, __m128i g3, __m128i g2, __m128i g1) {
    const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(g4, g3), _mm_alignr_epi8(g1, g2, 4));
    return _mm_sha256msg2_epu32(t, g1);
}

// sigma0 of the message schedule, in lane 3.
ZELMOR_SHA_NI_INLINE __m128i sigma0_lane3(uint32_t x) {
    const uint32_t s = ((x >> 7) | (x << 25)) ^ ((x >> 18) | (x << 14)) ^ (x >> 3);
    return _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(s)), 12);
}

// Per-template constants in vector form. Of the second block only word 4 (the
// nonce) changes, and of the outer hash's message only words 0-7, so several
// schedule terms are fixed per template:
// - group 4 (words 16-19) reads the nonce only through sigma0(word 4), added
//   to word 19;
// - group 5's first terms (word 4 + sigma0(word 5), ...) are group 1 plus
//   fixed words, and group 6's are zero;
// - group 7's sigma0 terms, and the outer hash's group 6's, read padding only.
struct Context {
    __m128i mid0, mid1;      // midstate, for the feed-forward of the second block
    __m128i st4_0, st4_1;    // state after rounds 0-3 of the second block
    __m128i init0, init1;    // initial hash value
    __m128i block1;          // message group 1 of the second block, nonce zero
    __m128i m2, m3;          // groups 2 and 3 plus their round constants
    __m128i g4;              // group 4 for nonce zero
    __m128i t5;              // group 5's first terms less group 1
    __m128i t7;              // group 7's sigma0 terms
    __m128i pad, length;     // groups 2 and 3 of the outer hash
    __m128i om2, om3;        // the same plus their round constants
    __m128i ot6;             // the outer hash's group 6 sigma0 terms

    ZELMOR_SHA_NI explicit Context(const HeaderHasher::Prepared& p) {
        to_lanes(p.midstate, mid0, mid1);
        to_lanes(p.state4, st4_0, st4_1);
        to_lanes(kSha256Init, init0, init1);
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&p.block[0]));
        block1 = _mm_insert_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&p.block[4])), 0, 0);
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&p.block[8]));
        const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&p.block[12]));
        m2 = _mm_add_epi32(b2, round_keys(2));
        m3 = _mm_add_epi32(b3, round_keys(3));
        g4 = next_group(b0, block1, b2, b3);
        t5 = _mm_sub_epi32(_mm_add_epi32(_mm_sha256msg1_epu32(block1, b2), _mm_alignr_epi8(g4, b3, 4)), block1);
        t7 = _mm_sha256msg1_epu32(b3, g4);
        pad = _mm_setr_epi32(static_cast<int>(kHeaderPadWord), 0, 0, 0);
        length = _mm_setr_epi32(0, 0, 0, static_cast<int>(kDigestBitLength));
        om2 = _mm_add_epi32(pad, round_keys(2));
        om3 = _mm_add_epi32(length, round_keys(3));
        ot6 = _mm_sha256msg1_epu32(pad, length);
    }
};

// Both compressions of N headers that differ only in the nonce; the final
// state in the instructions' layout, before the initial value is added.
// Without kFull the outer compression stops after round 61: s1 then holds e
// of round 60 in lane 0, which becomes digest word 7 (h of round 63) once the
// initial value is added. w[l][g % 4] holds message group g.
template <int N, bool kFull>
ZELMOR_SHA_NI_INLINE void hash_lanes(const Context& c, const uint32_t (&nonce)[N], __m128i (&s0)[N],
                                     __m128i (&s1)[N]) {
    __m128i w[N][4];
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
        s0[l] = c.st4_0;
        s1[l] = c.st4_1;
        const uint32_t n = __builtin_bswap32(nonce[l]);
        w[l][1] = _mm_insert_epi32(c.block1, static_cast<int>(n), 0);
        w[l][0] = _mm_add_epi32(c.g4, sigma0_lane3(n));
        rounds4(s0[l], s1[l], _mm_add_epi32(w[l][1], round_keys(1)));
    }
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) rounds4(s0[l], s1[l], c.m2);
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) rounds4(s0[l], s1[l], c.m3);
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) rounds4(s0[l], s1[l], _mm_add_epi32(w[l][0], round_keys(4)));
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
        w[l][1] = _mm_sha256msg2_epu32(_mm_add_epi32(w[l][1], c.t5), w[l][0]);
        rounds4(s0[l], s1[l], _mm_add_epi32(w[l][1], round_keys(5)));
    }
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
        w[l][2] = _mm_sha256msg2_epu32(_mm_alignr_epi8(w[l][1], w[l][0], 4), w[l][1]);
        rounds4(s0[l], s1[l], _mm_add_epi32(w[l][2], round_keys(6)));
    }
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
        w[l][3] = _mm_sha256msg2_epu32(_mm_add_epi32(c.t7, _mm_alignr_epi8(w[l][2], w[l][1], 4)), w[l][2]);
        rounds4(s0[l], s1[l], _mm_add_epi32(w[l][3], round_keys(7)));
    }
#pragma GCC unroll 8
    for (int g = 8; g < 16; ++g) {
#pragma GCC unroll 8
        for (int l = 0; l < N; ++l) {
            w[l][g & 3] = next_group(w[l][g & 3], w[l][(g + 1) & 3], w[l][(g + 2) & 3], w[l][(g + 3) & 3]);
            rounds4(s0[l], s1[l], _mm_add_epi32(w[l][g & 3], round_keys(g)));
        }
    }

    // The outer hash over the first one's digest: words 0-7, then padding.
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
        from_lanes(_mm_add_epi32(s0[l], c.mid0), _mm_add_epi32(s1[l], c.mid1), w[l][0], w[l][1]);
        s0[l] = c.init0;
        s1[l] = c.init1;
        rounds4(s0[l], s1[l], _mm_add_epi32(w[l][0], round_keys(0)));
    }
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) rounds4(s0[l], s1[l], _mm_add_epi32(w[l][1], round_keys(1)));
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) rounds4(s0[l], s1[l], c.om2);
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) rounds4(s0[l], s1[l], c.om3);
    // Groups 4-7 in w[l][0..3]; words 9-14 are zero.
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
        w[l][0] = _mm_sha256msg2_epu32(_mm_sha256msg1_epu32(w[l][0], w[l][1]), c.length);
        rounds4(s0[l], s1[l], _mm_add_epi32(w[l][0], round_keys(4)));
    }
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
        const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w[l][1], c.pad), _mm_alignr_epi8(w[l][0], c.length, 4));
        w[l][1] = _mm_sha256msg2_epu32(t, w[l][0]);
        rounds4(s0[l], s1[l], _mm_add_epi32(w[l][1], round_keys(5)));
    }
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
        w[l][2] = _mm_sha256msg2_epu32(_mm_add_epi32(c.ot6, _mm_alignr_epi8(w[l][1], w[l][0], 4)), w[l][1]);
        rounds4(s0[l], s1[l], _mm_add_epi32(w[l][2], round_keys(6)));
    }
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
        const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(c.length, w[l][0]), _mm_alignr_epi8(w[l][2], w[l][1], 4));
        w[l][3] = _mm_sha256msg2_epu32(t, w[l][2]);
        rounds4(s0[l], s1[l], _mm_add_epi32(w[l][3], round_keys(7)));
    }
#pragma GCC unroll 8
    for (int g = 8; g < 16; ++g) {
#pragma GCC unroll 8
        for (int l = 0; l < N; ++l) {
            w[l][g & 3] = next_group(w[l][g & 3], w[l][(g + 1) & 3], w[l][(g + 2) & 3], w[l][(g + 3) & 3]);
            rounds4(s0[l], s1[l], _mm_add_epi32(w[l][g & 3], round_keys(g)), kFull || g < 15);
        }
    }
}

}  // namespace

ZELMOR_SHA_NI void double_hash_sha_ni(const HeaderHasher::Prepared& p, uint32_t nonce, uint32_t out[8]) {
    const Context c(p);
    const uint32_t nonces[1] = {nonce};
    __m128i s0[1], s1[1];
    hash_lanes<1, true>(c, nonces, s0, s1);
    __m128i lo, hi;
    from_lanes(_mm_add_epi32(s0[0], c.init0), _mm_add_epi32(s1[0], c.init1), lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[0]), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[4]), hi);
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
        __m128i s0[kLanes], s1[kLanes];
        hash_lanes<kLanes, false>(c, nonces, s0, s1);
        // Digest word 7 holds the hash's most significant bytes: enough to
        // reject almost every nonce. The last pass may carry lanes past
        // `count`; they are never reported.
        for (int l = 0; l < kLanes && done < count; ++l, ++done) {
            const uint32_t top = __builtin_bswap32(static_cast<uint32_t>(_mm_cvtsi128_si32(s1[l])) + kSha256Init[7]);
            if (top > p.target[0]) continue;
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
