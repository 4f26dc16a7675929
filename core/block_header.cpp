/*
 * Turns a block header into its 84 wire bytes and back, and derives the header's hash and
 * proof-of-work check from those bytes. get_hash and check_proof_of_work both serialise into a
 * stack buffer and pass it to hash_header, so every hash is taken over the same bytes the wire
 * carries. Fuzzing builds add a process-wide switch that makes any header pass proof of work.
 */
#include "core/block_header.h"

#include "core/consensus.h"
#include "core/crypto.h"
#include "core/fuzz_hooks.h"
#include "core/serialize.h"

#include <atomic>
#include <cstring>

namespace zelmor {

uint256 hash_header(const uint8_t header[kBlockHeaderSize]) {
    return crypto::hash256(std::vector<uint8_t>(header, header + kBlockHeaderSize));
}

// Offsets follow the field widths: 4 (version) + 32 + 32 (hashes) + 8 (timestamp) + 4 (bits) + 4
// (nonce) = 84.
void BlockHeader::serialize_header_into(uint8_t out[kBlockHeaderSize]) const {
    store_u32_le(out + 0, version);
    std::memcpy(out + 4, prev_block_hash.data.data(), 32);
    std::memcpy(out + 36, merkle_root.data.data(), 32);
    store_u64_le(out + 68, timestamp);
    store_u32_le(out + 76, bits);
    store_u32_le(out + 80, nonce);
}

std::vector<uint8_t> BlockHeader::serialize() const {
    std::vector<uint8_t> out(kBlockHeaderSize);
    serialize_header_into(out.data());
    return out;
}

// Each integer read is preceded by need, so a short buffer throws before reading. The hash readers
// do their own length checks. On a throw, offset may already have moved past fields that were
// read.
BlockHeader BlockHeader::deserialize(const std::vector<uint8_t>& data, uint64_t& offset) {
    BlockHeader h;
    need(data, offset, 4);
    h.version = read_u32_le(data.data() + offset);
    offset += 4;
    h.prev_block_hash = uint256::deserialize(data, offset);
    h.merkle_root = uint256::deserialize(data, offset);
    need(data, offset, 8);
    h.timestamp = read_u64_le(data.data() + offset);
    offset += 8;
    need(data, offset, 4);
    h.bits = read_u32_le(data.data() + offset);
    offset += 4;
    need(data, offset, 4);
    h.nonce = read_u32_le(data.data() + offset);
    offset += 4;
    return h;
}

uint256 BlockHeader::get_hash() const {
    uint8_t bytes[kBlockHeaderSize];
    serialize_header_into(bytes);
    return hash_header(bytes);
}

#ifdef ZELMOR_FUZZ_HOOKS
namespace {
// Relaxed ordering is enough because the flag guards no other data.
std::atomic<bool> any_proof_of_work{false};
}  // namespace

void fuzz_hooks::accept_any_proof_of_work(bool on) { any_proof_of_work = on; }

bool BlockHeader::check_proof_of_work() const {
    if (any_proof_of_work.load(std::memory_order_relaxed)) return true;
    // Passes when the hash, read as a number, is at most the target. Equality counts as a pass.
    return get_hash() <= difficulty::bits_to_target(bits);
}
#else
bool BlockHeader::check_proof_of_work() const { return get_hash() <= difficulty::bits_to_target(bits); }
#endif

}  // namespace zelmor
