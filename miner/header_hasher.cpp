#include "miner/header_hasher.h"

#include <cstring>
#include <stdexcept>

#include "core/consensus.h"
#include "miner/sha256_rounds.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zelmor::mining {
namespace {

uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

bool cpu_has_sha_ni() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse41 = (c & bit_SSE4_1) != 0;  // implies the SSSE3 byte shuffles
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b & bit_SHA) != 0;
    return sse41 && sha;
#else
    return false;
#endif
}

ShaEngine fastest_sha_engine() {
    static const ShaEngine engine = cpu_has_sha_ni() ? ShaEngine::sha_ni : ShaEngine::portable;
    return engine;
}

const char* sha_engine_name(ShaEngine engine) {
    return engine == ShaEngine::sha_ni ? "sha-ni" : "portable";
}

HeaderHasher::HeaderHasher(ShaEngine engine) : engine_(engine) {
    if (engine == ShaEngine::sha_ni && !cpu_has_sha_ni())
        throw std::invalid_argument("HeaderHasher: this CPU has no SHA extensions");
}

void HeaderHasher::load(std::span<const uint8_t, kHeaderSize> header, std::span<const uint8_t, 32> target) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(header.data() + 4 * i);
    detail::sha256_schedule(w);
    std::memcpy(p_.midstate, detail::kSha256Init, sizeof p_.midstate);
    uint32_t s[8];
    std::memcpy(s, p_.midstate, sizeof s);
    detail::sha256_rounds(s, w, 0, 64);
    for (int i = 0; i < 8; ++i) p_.midstate[i] += s[i];

    for (int i = 0; i < 5; ++i) p_.block[i] = load_be32(header.data() + 64 + 4 * i);
    p_.block[4] = 0;
    p_.block[5] = detail::kHeaderPadWord;
    for (int i = 6; i < 15; ++i) p_.block[i] = 0;
    p_.block[15] = detail::kHeaderBitLength;

    // The target is little-endian: its most significant word is bytes 28..31.
    for (int k = 0; k < 8; ++k) p_.target[k] = load_le32(target.data() + 28 - 4 * k);
    prepare_rounds();
}

void HeaderHasher::load(const BlockHeader& header) {
    uint8_t bytes[kHeaderSize];
    header.serialize_header_into(bytes);
    load(std::span<const uint8_t, kHeaderSize>(bytes), difficulty::bits_to_target(header.bits).data);
}

void HeaderHasher::set_timestamp(uint64_t timestamp) {
    // Bytes 68..75 of the header are bytes 4..11 of the second block.
    p_.block[1] = __builtin_bswap32(static_cast<uint32_t>(timestamp));
    p_.block[2] = __builtin_bswap32(static_cast<uint32_t>(timestamp >> 32));
    prepare_rounds();
}

void HeaderHasher::prepare_rounds() {
    // Rounds 0-3 of the second block read words 0-3 only, none of them the nonce.
    std::memcpy(p_.state4, p_.midstate, sizeof p_.state4);
    detail::sha256_rounds(p_.state4, p_.block, 0, 4);
}

uint256 HeaderHasher::hash(uint32_t nonce) const {
    uint32_t h[8];
    if (engine_ == ShaEngine::sha_ni)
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

bool HeaderHasher::meets_target(uint32_t nonce) const { return scan(nonce, 1, 1) == 0; }

uint32_t HeaderHasher::scan(uint32_t first, uint32_t stride, uint32_t count) const {
    if (engine_ == ShaEngine::sha_ni) return detail::scan_sha_ni(p_, first, stride, count);
    return detail::scan_portable(p_, first, stride, count);
}

namespace detail {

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
