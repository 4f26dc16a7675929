// The header hasher on vector lanes: 8 nonces at once on AVX2, 16 on AVX-512. The kernel in
// sha256_lanes.inc is compiled twice, each time under its instruction set's target pragma (GCC's
// form or clang's), so only these functions use those instructions and the dispatcher in
// header_hasher.cpp calls in here only after cpuid and the OS said yes.
#include <utility>

#include "miner/sha256_rounds.h"

#if defined(__x86_64__)

#include <immintrin.h>

// GCC 12 warns that the pass-through operand of the unmasked AVX-512 rotate is left undefined,
// which is what that operand is for.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zelmor::mining::detail {
namespace {

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace avx2_lanes {

using V = __m256i;
inline constexpr int kLanes = 8;

__attribute__((always_inline)) inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
__attribute__((always_inline)) inline V zero() { return _mm256_setzero_si256(); }
__attribute__((always_inline)) inline V bcast(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
template <int n>
__attribute__((always_inline)) inline V rotr(V x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}
template <int n>
__attribute__((always_inline)) inline V shr(V x) {
    return _mm256_srli_epi32(x, n);
}
__attribute__((always_inline)) inline V xor3(V a, V b, V c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
__attribute__((always_inline)) inline V choose(V e, V f, V g) {
    return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
}
__attribute__((always_inline)) inline V majority(V a, V b, V c) {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
}
__attribute__((always_inline)) inline V bswap(V x) {
    const V order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11,
                                     10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(x, order);
}
__attribute__((always_inline)) inline uint32_t at_most_mask(V x, V limit) {
    const V le = _mm256_cmpeq_epi32(_mm256_max_epu32(x, limit), limit);
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(le)));
}
__attribute__((always_inline)) inline V lane_steps(uint32_t stride) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), bcast(stride));
}

#include "miner/sha256_lanes.inc"

}  // namespace avx2_lanes

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
#endif

namespace avx512_lanes {

#include "miner/header_hasher_avx512.inc"
#include "miner/sha256_lanes.inc"

}  // namespace avx512_lanes

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace

uint32_t scan_avx2(const HeaderHasher::Prepared& p, uint32_t first, uint32_t stride, uint32_t count) {
    return avx2_lanes::scan_lanes(p, first, stride, count);
}

uint32_t scan_avx512(const HeaderHasher::Prepared& p, uint32_t first, uint32_t stride, uint32_t count) {
    return avx512_lanes::scan_lanes(p, first, stride, count);
}

}  // namespace zelmor::mining::detail

#else  // not x86: the dispatcher never selects these engines

#include <stdexcept>

namespace zelmor::mining::detail {

uint32_t scan_avx2(const HeaderHasher::Prepared&, uint32_t, uint32_t, uint32_t) {
    throw std::logic_error("AVX2 is not available on this architecture");
}

uint32_t scan_avx512(const HeaderHasher::Prepared&, uint32_t, uint32_t, uint32_t) {
    throw std::logic_error("AVX-512 is not available on this architecture");
}

}  // namespace zelmor::mining::detail

#endif
