// The 84-byte block header that proof of work is computed over.
//
// Wire form (integers little-endian): version u32, prev_block_hash 32 bytes, merkle_root 32 bytes (both in
// uint256 stored order, least significant byte first), timestamp u64, bits u32, nonce u32.
#pragma once

#include "core/uint256.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelmor {

inline constexpr size_t kBlockHeaderSize = 84;

// The one hash of a header: double SHA-256 of its 84 wire bytes. Block ids, proof of work and any faster
// search (which may keep a hashing state between nonces) all agree with this function.
uint256 hash_header(const uint8_t header[kBlockHeaderSize]);

// Plain value type.
struct BlockHeader {
    uint32_t version = 1;
    uint256 prev_block_hash;
    uint256 merkle_root;
    uint64_t timestamp = 0;
    uint32_t bits = 0;
    uint32_t nonce = 0;

    // Writes the 84 wire bytes into a caller's buffer, without allocating.
    void serialize_header_into(uint8_t out[kBlockHeaderSize]) const;
    std::vector<uint8_t> serialize() const;
    // Reads 84 bytes at offset and advances it. Throws std::runtime_error "Not enough data" (or the uint256
    // reader's text when the cut is inside a hash).
    static BlockHeader deserialize(const std::vector<uint8_t>& data, uint64_t& offset);

    // Computed afresh on every call.
    uint256 get_hash() const;
    // The header hash, read as a number, is at most the target of `bits`. The bits themselves are not
    // range-checked here; that is difficulty::verify_bits, applied by the chain.
    bool check_proof_of_work() const;
};

}  // namespace zelmor
