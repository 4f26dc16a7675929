// The header hasher with SHA-extension nonces and AVX-512 lanes in one thread. The SHA round
// instructions and the 512-bit vector operations issue to different units, so a pass hashes a
// few nonces on the one and sixteen (or more) on the other, slotting the vector rounds between
// the SHA-extension groups so that both units always have independent work in the scheduler's
// window. Compiled from the same kernels as the two single engines; only the function here
// carries both instruction sets, and the dispatcher calls it only after cpuid and the OS said
// yes to both.
#include <utility>

#include "miner/sha256_rounds.h"

#if defined(__x86_64__)

#include <immintrin.h>

// GCC 12 warns that the pass-through operand of the unmasked AVX-512 rotate is left undefined,
// which is what that operand is for.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define ZELMOR_SHA_NI __attribute__((target("sha,sse4.1")))
#define ZELMOR_SHA_NI_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline
#define ZELMOR_HYBRID __attribute__((target("sha,sse4.1,avx512f,avx512bw")))
#define ZELMOR_HYBRID_INLINE __attribute__((target("sha,sse4.1,avx512f,avx512bw"), always_inline)) inline

namespace zelmor::mining::detail {
namespace {

#include "miner/header_hasher_sha_ni.inc"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
#endif

namespace hybrid_lanes {

#include "miner/header_hasher_avx512.inc"
#include "miner/sha256_lanes.inc"

}  // namespace hybrid_lanes

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

using hybrid_lanes::Fixed;
using hybrid_lanes::kLaneSteps;
using hybrid_lanes::LaneState;

// The mix of one pass: nonces on the SHA unit, and 16-lane vectors. Two and one measured
// fastest (on an AMD core with both): the SHA instructions reach only the sixteen legacy
// registers, so more SHA nonces, or a second vector, spill and slow the whole pass.
#ifndef ZELMOR_HYBRID_SHA_NONCES
#define ZELMOR_HYBRID_SHA_NONCES 2
#endif
#ifndef ZELMOR_HYBRID_VECTORS
#define ZELMOR_HYBRID_VECTORS 1
#endif
constexpr int kShaNonces = ZELMOR_HYBRID_SHA_NONCES;
constexpr int kVectors = ZELMOR_HYBRID_VECTORS;
constexpr int kPassNonces = kShaNonces + hybrid_lanes::kLanes * kVectors;
static_assert(kPassNonces <= 64, "a pass's candidates are one 64-bit mask");

// Vector step k of every vector, one after the other, for steps [first, last).
template <int first, int last, int... v>
ZELMOR_HYBRID_INLINE void vector_steps(LaneState (&lanes)[kVectors], const Fixed& fx,
                                       std::integer_sequence<int, v...> all) {
    if constexpr (first < last) {
        (hybrid_lanes::lane_step<first>(lanes[v], fx), ...);
        vector_steps<first + 1, last>(lanes, fx, all);
    }
}

// SHA-extension stage g (four rounds of each SHA nonce) with its share of the vector rounds.
template <int g>
ZELMOR_HYBRID_INLINE void mixed_stage(const Context& c, const uint32_t (&nonces)[kShaNonces],
                                      ShaLanes<kShaNonces>& sha, LaneState (&lanes)[kVectors], const Fixed& fx) {
    sha_stage<g, kShaNonces, false>(c, nonces, sha);
    vector_steps<g * kLaneSteps / kShaStages, (g + 1) * kLaneSteps / kShaStages>(
        lanes, fx, std::make_integer_sequence<int, kVectors>{});
}

template <int... g>
ZELMOR_HYBRID_INLINE void mixed_pass(const Context& c, const uint32_t (&nonces)[kShaNonces],
                                     ShaLanes<kShaNonces>& sha, LaneState (&lanes)[kVectors], const Fixed& fx,
                                     std::integer_sequence<int, g...>) {
    (mixed_stage<g>(c, nonces, sha, lanes, fx), ...);
}

}  // namespace

ZELMOR_HYBRID uint32_t scan_sha_ni_avx512(const HeaderHasher::Prepared& p, uint32_t first, uint32_t stride,
                                          uint32_t count) {
    using hybrid_lanes::bcast;
    const Context c(p);
    const Fixed fx(p);
    const hybrid_lanes::V steps = hybrid_lanes::lane_steps(stride);
    const hybrid_lanes::V target_top = bcast(fx.target_top);
    const uint32_t pass_stride = stride * static_cast<uint32_t>(kPassNonces);
    uint32_t base = first;
    // Pass position j holds nonce base + j * stride: the SHA nonces first, then the vectors' lanes.
    for (uint64_t done = 0; done < count; done += kPassNonces, base += pass_stride) {
        uint32_t nonces[kShaNonces];
        for (int l = 0; l < kShaNonces; ++l) nonces[l] = base + static_cast<uint32_t>(l) * stride;
        ShaLanes<kShaNonces> sha;
        LaneState lanes[kVectors];
        for (int v = 0; v < kVectors; ++v) {
            const uint32_t lane0 = base + static_cast<uint32_t>(kShaNonces + hybrid_lanes::kLanes * v) * stride;
            hybrid_lanes::lanes_begin(lanes[v], fx, hybrid_lanes::add(bcast(lane0), steps));
        }
        mixed_pass(c, nonces, sha, lanes, fx, std::make_integer_sequence<int, kShaStages>{});

        // The top word only rules nonces out; a position that passes it is hashed again in full.
        // The last pass may carry positions past `count`; they are never reported.
        uint64_t mask = 0;
        for (int l = 0; l < kShaNonces; ++l)
            if (sha_ni_top_word(sha, l) <= p.target[0]) mask |= uint64_t{1} << l;
        for (int v = 0; v < kVectors; ++v)
            mask |= uint64_t{hybrid_lanes::at_most_mask(hybrid_lanes::lanes_top_words(lanes[v]), target_top)}
                    << (kShaNonces + hybrid_lanes::kLanes * v);
        while (mask != 0) {
            const int pos = __builtin_ctzll(mask);
            mask &= mask - 1;
            if (done + pos >= count) break;
            uint32_t h[8];
            sha_ni_digest(c, base + static_cast<uint32_t>(pos) * stride, h);
            if (digest_words_meet_target(h, p.target)) return static_cast<uint32_t>(done + pos);
        }
    }
    return count;
}

}  // namespace zelmor::mining::detail

#else  // not x86: the dispatcher never selects this engine

#include <stdexcept>

namespace zelmor::mining::detail {

uint32_t scan_sha_ni_avx512(const HeaderHasher::Prepared&, uint32_t, uint32_t, uint32_t) {
    throw std::logic_error("SHA extensions and AVX-512 are not available on this architecture");
}

}  // namespace zelmor::mining::detail

#endif
