/*
 * Checks the 84-byte block header encoding, its id and its proof-of-work test. The tests pin the
 * field order and byte order, check that reading starts at any offset inside a larger buffer and
 * moves the cursor by exactly 84 bytes, and check each truncated length against one of two exact
 * error texts. They also check that both encoders hash to hash256 of the same bytes, and that
 * check_proof_of_work agrees with a direct comparison of hash and target.
 */
#include "core/block_header.h"

#include "core/consensus.h"
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

using zelmor::BlockHeader;
using zelmor::uint256;

namespace {

// Every field holds different bytes, so a swapped, shortened or reordered field changes the
// expected hex.
BlockHeader sample_header() {
    BlockHeader h;
    h.version = 0x04030201;
    h.prev_block_hash = uint256("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
    h.merkle_root = uint256("3f3e3d3c3b3a393837363534333231302f2e2d2c2b2a29282726252423222120");
    h.timestamp = 0x1122334455667788ULL;
    h.bits = 0x1E0FFFFF;
    h.nonce = 0xA1B2C3D4;
    return h;
}

// Returns the runtime_error text, or an empty string if parsing succeeds; any other exception type
// escapes and fails the test.
std::string parse_error(const std::vector<uint8_t>& bytes) {
    uint64_t offset = 0;
    try {
        BlockHeader::deserialize(bytes, offset);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(BlockHeader, WireLayoutAndRoundTrip) {
    const BlockHeader h = sample_header();
    const std::vector<uint8_t> bytes = h.serialize();
    ASSERT_EQ(bytes.size(), 84u);
    EXPECT_EQ(zelmor::crypto::bytes_to_hex(bytes),
              "01020304"                                                          // version
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"  // prev hash, stored order
              "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"  // merkle root
              "8877665544332211"                                                  // timestamp
              "ffff0f1e"                                                          // bits
              "d4c3b2a1");                                                        // nonce

    // Two filler bytes before the header and one after: reading from offset 2 must end at 2 + 84 =
    // 86 and leave the last byte unread.
    std::vector<uint8_t> framed(2 + bytes.size() + 1, 0xEE);
    std::copy(bytes.begin(), bytes.end(), framed.begin() + 2);
    uint64_t offset = 2;
    const BlockHeader back = BlockHeader::deserialize(framed, offset);
    EXPECT_EQ(offset, 86u);
    EXPECT_EQ(back.version, h.version);
    EXPECT_EQ(back.prev_block_hash, h.prev_block_hash);
    EXPECT_EQ(back.merkle_root, h.merkle_root);
    EXPECT_EQ(back.timestamp, h.timestamp);
    EXPECT_EQ(back.bits, h.bits);
    EXPECT_EQ(back.nonce, h.nonce);

    uint8_t fixed[zelmor::kBlockHeaderSize];
    h.serialize_header_into(fixed);
    EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + 84), bytes);
}

TEST(BlockHeader, TruncationTexts) {
    const std::vector<uint8_t> bytes = sample_header().serialize();
    // Lengths 4 to 67 stop inside one of the two 32-byte hashes (bytes 4 to 67), so the uint256
    // reader's text appears; every other cut fails in an integer field.
    for (size_t length = 0; length < 84; ++length) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        const bool inside_hash = length >= 4 && length < 68;
        EXPECT_EQ(parse_error(cut), inside_hash ? "Not enough bytes to deserialize uint256" : "Not enough data")
            << length;
    }
    uint64_t past_end = 100;
    EXPECT_THROW(BlockHeader::deserialize(bytes, past_end), std::runtime_error);
}

TEST(BlockHeader, HashIsDoubleSha256OfTheWireBytes) {
    const BlockHeader h = sample_header();
    const uint256 expected = zelmor::crypto::hash256(h.serialize());
    EXPECT_EQ(h.get_hash(), expected);
    uint8_t fixed[zelmor::kBlockHeaderSize];
    h.serialize_header_into(fixed);
    EXPECT_EQ(zelmor::hash_header(fixed), expected);
}

TEST(BlockHeader, ProofOfWorkComparesHashWithTarget) {
    BlockHeader h = sample_header();
    h.bits = 0x207FFFFF;  // about every second nonce meets it
    int passed = 0;
    // Each expected result is recomputed from the hash and bits_to_target, and the pass-count
    // bounds show the easy target neither always passes nor always fails.
    for (uint32_t nonce = 0; nonce < 64; ++nonce) {
        h.nonce = nonce;
        const bool expected = h.get_hash() <= zelmor::difficulty::bits_to_target(h.bits);
        EXPECT_EQ(h.check_proof_of_work(), expected);
        passed += expected ? 1 : 0;
    }
    EXPECT_GT(passed, 10);
    EXPECT_LT(passed, 54);

    // A target of zero is met by no hash; the largest encodable one by almost every hash.
    h.bits = 0;
    EXPECT_FALSE(h.check_proof_of_work());
    h.bits = 0x2200FFFF;  // 0xFF << 248
    h.nonce = 0;
    EXPECT_EQ(h.check_proof_of_work(), h.get_hash() <= (uint256(static_cast<uint64_t>(0xFF)) << 248));
}
