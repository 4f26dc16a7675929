// The header hasher on the x86 SHA extensions. Only these functions carry the
// instruction-set attribute, so the rest of the program runs on any x86-64 and
// the dispatcher in header_hasher.cpp calls in here only after cpuid said yes.
#include "miner/sha256_rounds.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <utility>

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

#include "miner/header_hasher_sha_ni.inc"

}  // namespace

ZELMOR_SHA_NI void double_hash_sha_ni(const HeaderHasher::Prepared& p, uint32_t nonce, uint32_t out[8]) {
    sha_ni_digest(Context(p), nonce, out);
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
        ShaLanes<kLanes> st;
        hash_lanes<kLanes, false>(c, nonces, st);
        // Digest word 7 holds the hash's most significant bytes: enough to
        // reject almost every nonce. The last pass may carry lanes past
        // `count`; they are never reported.
        for (int l = 0; l < kLanes && done < count; ++l, ++done) {
            if (sha_ni_top_word(st, l) > p.target[0]) continue;
            uint32_t h[8];
            sha_ni_digest(c, nonces[l], h);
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
