// Proof-of-work search over one block header.
//
// A serialised header is 84 bytes: SHA-256 eats it as two 64-byte blocks, and
// everything the search changes (timestamp at 68, nonce at 80) lies in the
// second one. So the first block is compressed once per template (the
// midstate), the first four rounds of the second block (which see only the
// tail of the merkle root, the timestamp and the bits) once per timestamp, and
// each nonce costs the rest of the second block plus the one compression of the
// outer hash. The target is decoded once, into the order the digest words come
// out in.
//
// Several engines compute the same thing: the CPU's SHA instructions with a
// few nonces in flight, vector lanes (8 nonces at once on AVX2, 16 on
// AVX-512), the SHA instructions and AVX-512 lanes together (the two use
// different units), and portable C++ for any machine. An engine is offered only where
// the CPU has its instructions and the OS saves their registers;
// `fastest_sha_engine` times the offered ones once and keeps the fastest.
//
// A HeaderHasher is a plain value owned by one thread; const methods may run
// concurrently on one instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/block_header.h"
#include "core/uint256.h"

namespace zelmor::mining {

// Layout of the serialised header that the search edits in place.
inline constexpr size_t kHeaderSize = kBlockHeaderSize;
inline constexpr size_t kHeaderTimestampOffset = 68;  // uint64 little-endian
inline constexpr size_t kHeaderBitsOffset = 76;       // uint32 little-endian
inline constexpr size_t kHeaderNonceOffset = 80;      // uint32 little-endian

enum class ShaEngine : uint8_t {
    portable,  // plain C++
    sha_ni,    // x86 SHA extensions
    avx2,      // 8 lanes of 32 bits
    avx512,    // 16 lanes of 32 bits
    sha_ni_avx512,  // SHA extensions and 16-lane vectors interleaved in one thread
};

// Whether this CPU, and the OS's handling of its register state, can run the engine.
bool cpu_supports(ShaEngine engine);
bool cpu_has_sha_ni();

// Every engine cpu_supports, portable first.
std::vector<ShaEngine> supported_engines();

// The fastest of the supported engines on this machine, measured once per
// process (a few milliseconds on first use).
ShaEngine fastest_sha_engine();

const char* sha_engine_name(ShaEngine engine);

class HeaderHasher {
public:
    // Throws std::invalid_argument when asked for an engine the CPU cannot run.
    explicit HeaderHasher(ShaEngine engine = fastest_sha_engine());

    ShaEngine engine() const { return engine_; }

    // Takes a serialised header (its nonce field is ignored) and the target as
    // the 32 bytes of a uint256, least significant first.
    void load(std::span<const uint8_t, kHeaderSize> header, std::span<const uint8_t, 32> target);
    // The same for a header and the target of its own bits.
    void load(const BlockHeader& header);

    // Replaces the header's timestamp for later hashes.
    void set_timestamp(uint64_t timestamp);

    // Double SHA-256 of the header carrying `nonce`: what BlockHeader::get_hash gives.
    // (The lane engines compute single hashes with the portable code.)
    uint256 hash(uint32_t nonce) const;

    // Whether that hash, read as a little-endian number, is at most the target.
    bool meets_target(uint32_t nonce) const;

    // Tries first, first + stride, first + 2 * stride, ... (modulo 2^32), `count`
    // nonces in that order, and returns the position of the first one that
    // meets the target, or `count` when none does.
    uint32_t scan(uint32_t first, uint32_t stride, uint32_t count) const;

    // Fixed state shared with the engines; public so that they can be free
    // functions, not part of the interface.
    struct Prepared {
        uint32_t midstate[8];   // state after the header's first 64 bytes
        uint32_t state4[8];     // midstate after rounds 0-3 of the second block
        uint32_t block[16];     // second block as big-endian words; word 4 is the nonce
        uint32_t target[8];     // target words, most significant first
    };

private:
    void prepare_rounds();

    ShaEngine engine_;
    Prepared p_{};
};

}  // namespace zelmor::mining
