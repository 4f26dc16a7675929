#include "core/block_header.h"

#include "core/consensus.h"
#include "core/crypto.h"
#include "core/fuzz_hooks.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace zelmor {
namespace {

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void need(const std::vector<uint8_t>& data, uint64_t offset, uint64_t n) {
    if (offset > data.size() || data.size() - offset < n) throw std::runtime_error("Not enough data");
}

}  // namespace

uint256 hash_header(const uint8_t header[kBlockHeaderSize]) {
    return crypto::hash256(std::vector<uint8_t>(header, header + kBlockHeaderSize));
}

void BlockHeader::serialize_header_into(uint8_t out[kBlockHeaderSize]) const {
    put_u32(out + 0, version);
    std::memcpy(out + 4, prev_block_hash.data.data(), 32);
    std::memcpy(out + 36, merkle_root.data.data(), 32);
    put_u64(out + 68, timestamp);
    put_u32(out + 76, bits);
    put_u32(out + 80, nonce);
}

std::vector<uint8_t> BlockHeader::serialize() const {
    std::vector<uint8_t> out(kBlockHeaderSize);
    serialize_header_into(out.data());
    return out;
}

BlockHeader BlockHeader::deserialize(const std::vector<uint8_t>& data, uint64_t& offset) {
    BlockHeader h;
    need(data, offset, 4);
    h.version = get_u32(data.data() + offset);
    offset += 4;
    h.prev_block_hash = uint256::deserialize(data, offset);
    h.merkle_root = uint256::deserialize(data, offset);
    need(data, offset, 8);
    h.timestamp = get_u64(data.data() + offset);
    offset += 8;
    need(data, offset, 4);
    h.bits = get_u32(data.data() + offset);
    offset += 4;
    need(data, offset, 4);
    h.nonce = get_u32(data.data() + offset);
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
std::atomic<bool> any_proof_of_work{false};
}  // namespace

void fuzz_hooks::accept_any_proof_of_work(bool on) { any_proof_of_work = on; }

bool BlockHeader::check_proof_of_work() const {
    if (any_proof_of_work.load(std::memory_order_relaxed)) return true;
    return get_hash() <= difficulty::bits_to_target(bits);
}
#else
bool BlockHeader::check_proof_of_work() const { return get_hash() <= difficulty::bits_to_target(bits); }
#endif

}  // namespace zelmor
