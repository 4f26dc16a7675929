/*
 * Computes the double SHA-256 of block headers for mining and picks which hashing engine to run.
 * load compresses the header's first 64-byte block once into a midstate and keeps the second block
 * with its nonce word blank, so each nonce costs only the rest of that block plus the second hash.
 * cpu_supports reads CPUID and the OS-saved register state, and fastest_sha_engine times each
 * supported engine once and caches the winner. A HeaderHasher must be loaded before hash,
 * meets_target or scan; set_timestamp edits the loaded header in place.
 */
#include "miner/header_hasher.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/consensus.h"
#include "core/serialize.h"
#include "miner/sha256_rounds.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace zelmor::mining {
namespace {

}  // namespace

namespace {

#if defined(__x86_64__)
// Each flag stays false unless the CPU reports the instructions and, for the vector ones, the OS
// also saves their registers.
struct CpuFeatures {
    bool sha_ni = false;
    bool avx2 = false;
    bool avx512 = false;
};

// Register state the OS saves on a context switch (XCR0): without it the
// instructions exist but their registers would be lost.
uint64_t os_saved_state() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t(hi) << 32 | lo;
}

// Every flag stays false when CPUID leaf 1 or 7 is unavailable. SHA-NI is settled before the
// OSXSAVE and AVX test, so it can hold on a CPU whose AVX state is unusable.
CpuFeatures detect_features() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool sse41 = (c & bit_SSE4_1) != 0;  // implies the SSSE3 byte shuffles
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    f.sha_ni = sse41 && (b & bit_SHA) != 0;
    if (!osxsave || !avx) return f;
    const uint64_t xcr0 = os_saved_state();
    const bool ymm_saved = (xcr0 & 0x6) == 0x6;             // SSE and AVX state
    const bool zmm_saved = ymm_saved && (xcr0 & 0xE0) == 0xE0;  // opmask and both halves of the ZMM file
    f.avx2 = ymm_saved && (b & bit_AVX2) != 0;
    f.avx512 = zmm_saved && (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0;
    return f;
}

// Function-local static: detection runs once, on first use.
const CpuFeatures& features() {
    static const CpuFeatures f = detect_features();
    return f;
}
#endif

// Nonces per timed run when choosing an engine: long enough to fill the
// widest engine's pipeline many times, short enough to cost milliseconds.
constexpr uint32_t kCalibrationNonces = 8192;
// Each engine keeps its best time over these rounds, so one slow run does not decide.
constexpr int kCalibrationRounds = 3;

// No timing is done when there is a single candidate. Portable is skipped and keeps its 1e300, so
// it wins only if nothing else was timed. Example: candidates {portable, sha_ni, avx2} with best
// {1e300, 0.002, 0.003} seconds give pick 1, sha_ni.
ShaEngine measure_fastest() {
    const std::vector<ShaEngine> candidates = supported_engines();
    if (candidates.size() == 1) return candidates.front();
    uint8_t header[kHeaderSize] = {};
    const uint8_t target[32] = {};  // never met: every nonce is hashed
    std::vector<double> best(candidates.size(), 1e300);
    // Rounds interleave the engines so that a burst of load elsewhere hits them all.
    for (int round = 0; round < kCalibrationRounds; ++round) {
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i] == ShaEngine::portable) continue;  // never the fastest where another runs
            HeaderHasher hasher(candidates[i]);
            hasher.load(std::span<const uint8_t, kHeaderSize>(header), std::span<const uint8_t, 32>(target));
            const auto start = std::chrono::steady_clock::now();
            volatile uint32_t sink = hasher.scan(0, 1, kCalibrationNonces);
            (void)sink;
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best[i] = std::min(best[i], took.count());
        }
    }
    size_t pick = 0;
    for (size_t i = 1; i < candidates.size(); ++i)
        if (best[i] < best[pick]) pick = i;
    return candidates[pick];
}

}  // namespace

// Outside x86-64, and for any unlisted value, the default case reports false; portable is always
// true.
bool cpu_supports(ShaEngine engine) {
    switch (engine) {
        case ShaEngine::portable:
            return true;
#if defined(__x86_64__)
        case ShaEngine::sha_ni:
            return features().sha_ni;
        case ShaEngine::avx2:
            return features().avx2;
        case ShaEngine::avx512:
            return features().avx512;
        case ShaEngine::sha_ni_avx512:
            return features().sha_ni && features().avx512;
#endif
        default:
            return false;
    }
}

bool cpu_has_sha_ni() { return cpu_supports(ShaEngine::sha_ni); }

std::vector<ShaEngine> supported_engines() {
    std::vector<ShaEngine> out;
    for (ShaEngine e : {ShaEngine::portable, ShaEngine::sha_ni, ShaEngine::avx2, ShaEngine::avx512,
                        ShaEngine::sha_ni_avx512})
        if (cpu_supports(e)) out.push_back(e);
    return out;
}

// Calibrates on the first call only, costing kCalibrationRounds times kCalibrationNonces hashes
// per non-portable engine.
ShaEngine fastest_sha_engine() {
    static const ShaEngine engine = measure_fastest();
    return engine;
}

const char* sha_engine_name(ShaEngine engine) {
    switch (engine) {
        case ShaEngine::sha_ni:
            return "sha-ni";
        case ShaEngine::avx2:
            return "avx2";
        case ShaEngine::avx512:
            return "avx512";
        case ShaEngine::sha_ni_avx512:
            return "sha-ni+avx512";
        default:
            return "portable";
    }
}

// Because of this check, hash and scan only ever dispatch to engines that cpu_supports accepted.
HeaderHasher::HeaderHasher(ShaEngine engine) : engine_(engine) {
    if (!cpu_supports(engine))
        throw std::invalid_argument(std::string("HeaderHasher: this CPU cannot run the ") + sha_engine_name(engine) +
                                    " engine");
}

// Words 0..4 of the second block hold header bytes 64..83; word 4 is the nonce slot, zeroed
// because every hash writes its own nonce there. p_.target[0] ends up as the most significant
// target word, the one scan_portable tests first.
void HeaderHasher::load(std::span<const uint8_t, kHeaderSize> header, std::span<const uint8_t, 32> target) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = read_u32_be(header.data() + 4 * i);
    detail::sha256_schedule(w);
    std::memcpy(p_.midstate, detail::kSha256Init, sizeof p_.midstate);
    uint32_t s[8];
    std::memcpy(s, p_.midstate, sizeof s);
    detail::sha256_rounds(s, w, 0, 64);
    for (int i = 0; i < 8; ++i) p_.midstate[i] += s[i];

    for (int i = 0; i < 5; ++i) p_.block[i] = read_u32_be(header.data() + 64 + 4 * i);
    p_.block[4] = 0;
    p_.block[5] = detail::kHeaderPadWord;
    for (int i = 6; i < 15; ++i) p_.block[i] = 0;
    p_.block[15] = detail::kHeaderBitLength;

    // The target is little-endian: its most significant word is bytes 28..31.
    for (int k = 0; k < 8; ++k) p_.target[k] = read_u32_le(target.data() + 28 - 4 * k);
    prepare_rounds();
}

void HeaderHasher::load(const BlockHeader& header) {
    uint8_t bytes[kHeaderSize];
    header.serialize_header_into(bytes);
    load(std::span<const uint8_t, kHeaderSize>(bytes), difficulty::bits_to_target(header.bits).data);
}

// The timestamp lies little-endian in the header while block words are read big-endian, hence the
// swap: timestamp 0x01020304 puts bytes 04 03 02 01 at 68..71, read as word 0x04030201. Words 1
// and 2 feed the cached rounds, so prepare_rounds must rerun.
void HeaderHasher::set_timestamp(uint64_t timestamp) {
    // Bytes 68..75 of the header are bytes 4..11 of the second block.
    p_.block[1] = __builtin_bswap32(static_cast<uint32_t>(timestamp));
    p_.block[2] = __builtin_bswap32(static_cast<uint32_t>(timestamp >> 32));
    prepare_rounds();
}

// state4 is the state after four rounds of the second block, and double_hash_portable resumes from
// it at round 4; any change to block words 0..3 without this call leaves it stale.
void HeaderHasher::prepare_rounds() {
    // Rounds 0-3 of the second block read words 0-3 only, none of them the nonce.
    std::memcpy(p_.state4, p_.midstate, sizeof p_.state4);
    detail::sha256_rounds(p_.state4, p_.block, 0, 4);
}

// Only the two SHA-NI engines have their own single-nonce path; avx2, avx512 and portable all use
// the portable one.
uint256 HeaderHasher::hash(uint32_t nonce) const {
    uint32_t h[8];
    if (engine_ == ShaEngine::sha_ni || engine_ == ShaEngine::sha_ni_avx512)
        detail::double_hash_sha_ni(p_, nonce, h);
    else
        detail::double_hash_portable(p_, nonce, h);
    // A digest held in a uint256 keeps digest byte i in data[i].
    uint256 out;
    for (int i = 0; i < 8; ++i) {
        out.data[4 * i] = static_cast<uint8_t>(h[i] >> 24);
        out.data[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
        out.data[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
        out.data[4 * i + 3] = static_cast<uint8_t>(h[i]);
    }
    return out;
}

// With count 1, scan returns 0 on a hit and 1 otherwise.
bool HeaderHasher::meets_target(uint32_t nonce) const { return scan(nonce, 1, 1) == 0; }

// Returns the offset i of the first nonce, first + i*stride, that meets the target, or count when
// none does.
uint32_t HeaderHasher::scan(uint32_t first, uint32_t stride, uint32_t count) const {
    switch (engine_) {
        case ShaEngine::sha_ni:
            return detail::scan_sha_ni(p_, first, stride, count);
        case ShaEngine::avx2:
            return detail::scan_avx2(p_, first, stride, count);
        case ShaEngine::avx512:
            return detail::scan_avx512(p_, first, stride, count);
        case ShaEngine::sha_ni_avx512:
            return detail::scan_sha_ni_avx512(p_, first, stride, count);
        default:
            return detail::scan_portable(p_, first, stride, count);
    }
}

namespace detail {

// The second hash takes the 32-byte first digest as words 0..7, then padding and the digest bit
// length, and starts from the initial state rather than a midstate.
void double_hash_portable(const HeaderHasher::Prepared& p, uint32_t nonce, uint32_t out[8]) {
    uint32_t w[64];
    std::memcpy(w, p.block, 16 * sizeof(uint32_t));
    w[4] = __builtin_bswap32(nonce);
    sha256_schedule(w);
    uint32_t s[8];
    std::memcpy(s, p.state4, sizeof s);
    sha256_rounds(s, w, 4, 64);
    for (int i = 0; i < 8; ++i) w[i] = s[i] + p.midstate[i];
    w[8] = kHeaderPadWord;
    for (int i = 9; i < 15; ++i) w[i] = 0;
    w[15] = kDigestBitLength;
    sha256_schedule(w);
    std::memcpy(s, kSha256Init, sizeof s);
    sha256_rounds(s, w, 0, 64);
    for (int i = 0; i < 8; ++i) out[i] = s[i] + kSha256Init[i];
}

// The nonce is unsigned 32-bit, so stepping by stride wraps past 0xFFFFFFFF instead of stopping.
uint32_t scan_portable(const HeaderHasher::Prepared& p, uint32_t first, uint32_t stride, uint32_t count) {
    uint32_t nonce = first;
    for (uint32_t i = 0; i < count; ++i, nonce += stride) {
        uint32_t h[8];
        double_hash_portable(p, nonce, h);
        // Most hashes fail on their top word; finish the comparison only for the rest.
        if (__builtin_bswap32(h[7]) <= p.target[0] && digest_words_meet_target(h, p.target)) return i;
    }
    return count;
}

}  // namespace detail
}  // namespace zelmor::mining
