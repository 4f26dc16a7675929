#include "miner/header_hasher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/block_header.h"
#include "core/consensus.h"
#include "core/crypto.h"
#include "core/uint256.h"

namespace zelmor::mining {

void PrintTo(ShaEngine engine, std::ostream* os) { *os << sha_engine_name(engine); }

namespace {

using Header = std::array<uint8_t, kHeaderSize>;
using Bytes32 = std::array<uint8_t, 32>;

uint256 reference_hash(const Header& header) {
    return crypto::hash256(std::vector<uint8_t>(header.begin(), header.end()));
}

void put_le(Header& h, size_t offset, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

Header serialized(const BlockHeader& h) {
    Header bytes;
    h.serialize_header_into(bytes.data());
    return bytes;
}

bool at_most(const uint256& hash, const Bytes32& target) {
    uint256 t;
    t.data = target;
    return hash <= t;
}

std::vector<ShaEngine> engines() { return supported_engines(); }

class HeaderHasherTest : public ::testing::TestWithParam<ShaEngine> {
protected:
    std::mt19937_64 rng{0x5eed};
    Header random_header() {
        Header h;
        for (auto& b : h) b = static_cast<uint8_t>(rng());
        return h;
    }
    Bytes32 random_target() {
        Bytes32 t;
        for (auto& b : t) b = static_cast<uint8_t>(rng());
        return t;
    }
};

TEST_P(HeaderHasherTest, EqualsDoubleSha256OfTheWholeHeader) {
    HeaderHasher hasher(GetParam());
    const Bytes32 target{};
    for (int i = 0; i < 100'000; ++i) {
        Header h = random_header();
        hasher.load(h, target);
        const uint32_t nonce = static_cast<uint32_t>(rng());
        put_le(h, kHeaderNonceOffset, nonce, 4);
        ASSERT_EQ(hasher.hash(nonce), reference_hash(h)) << "header " << i;
        if (i % 4 == 0) {
            // A new timestamp must reach the prepared rounds, not only the block words.
            const uint64_t ts = rng();
            hasher.set_timestamp(ts);
            put_le(h, kHeaderTimestampOffset, ts, 8);
            ASSERT_EQ(hasher.hash(nonce), reference_hash(h)) << "header " << i << " after new timestamp";
        }
    }
}

// The search and the block's own header hash must never disagree: a block the miner reports has to be a block
// the chain accepts.
TEST_P(HeaderHasherTest, AgreesWithTheBlockHeaderHashAndItsProofOfWork) {
    HeaderHasher hasher(GetParam());
    for (int i = 0; i < 100'000; ++i) {
        BlockHeader h;
        h.version = static_cast<uint32_t>(rng());
        for (auto& b : h.prev_block_hash.data) b = static_cast<uint8_t>(rng());
        for (auto& b : h.merkle_root.data) b = static_cast<uint8_t>(rng());
        h.timestamp = rng();
        // Targets from about one hash in two down to about one in 2^24, so that both outcomes occur.
        h.bits = (static_cast<uint32_t>(0x1D + rng() % 4) << 24) | static_cast<uint32_t>(rng() & 0x7FFFFF);
        h.nonce = static_cast<uint32_t>(rng());
        hasher.load(h);
        ASSERT_EQ(hasher.hash(h.nonce), h.get_hash()) << "header " << i;
        uint8_t bytes[kBlockHeaderSize];
        h.serialize_header_into(bytes);
        ASSERT_EQ(hasher.hash(h.nonce), hash_header(bytes));
        ASSERT_EQ(hasher.meets_target(h.nonce), h.check_proof_of_work()) << "header " << i;
    }
}

TEST_P(HeaderHasherTest, LoadIgnoresTheNonceAlreadyInTheHeader) {
    HeaderHasher hasher(GetParam());
    Header h = random_header();
    put_le(h, kHeaderNonceOffset, 0xdeadbeef, 4);
    hasher.load(h, Bytes32{});
    put_le(h, kHeaderNonceOffset, 7, 4);
    EXPECT_EQ(hasher.hash(7), reference_hash(h));
}

TEST_P(HeaderHasherTest, ScanReportsTheFirstPassingNonceInStrideOrder) {
    HeaderHasher hasher(GetParam());
    struct Case {
        uint32_t first, stride, count;
        int top_zero_bits;  // how hard the random target is
    };
    const Case cases[] = {
        {0, 1, 64, 3},          {10'000'000, 3, 301, 5},  {0xFFFFFFF0u, 7, 50, 4},  // wraps
        {5'032'704, 500, 33, 2}, {123, 1, 1, 1},          {9, 2, 0, 1},
        {77, 1, 200, 12},  // usually no hit at all
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 40; ++round) {
            Header h = random_header();
            Bytes32 target = random_target();
            for (int bit = 0; bit < c.top_zero_bits; ++bit)
                target[31 - bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
            hasher.load(h, target);
            uint32_t expected = c.count;
            uint32_t nonce = c.first;
            for (uint32_t i = 0; i < c.count; ++i, nonce += c.stride) {
                put_le(h, kHeaderNonceOffset, nonce, 4);
                if (at_most(reference_hash(h), target)) {
                    expected = i;
                    break;
                }
            }
            ASSERT_EQ(hasher.scan(c.first, c.stride, c.count), expected)
                << "first " << c.first << " stride " << c.stride << " count " << c.count;
        }
    }
}

// Each position of a pass (a lane of the vector engines, a slot of the SHA-extension pipeline) is
// aimed at in turn: the target is exactly the block header hash of the nonce at that position, so the
// scan must stop there or at an earlier nonce that passes too, as the header hash decides.
TEST_P(HeaderHasherTest, EveryPositionOfAPassFindsItsOwnHash) {
    HeaderHasher hasher(GetParam());
    constexpr uint32_t kCount = 40;  // more than two passes of the widest engine
    for (int round = 0; round < 2'000; ++round) {
        BlockHeader h;
        for (auto& b : h.prev_block_hash.data) b = static_cast<uint8_t>(rng());
        for (auto& b : h.merkle_root.data) b = static_cast<uint8_t>(rng());
        h.timestamp = rng();
        const uint32_t first = static_cast<uint32_t>(rng());
        const uint32_t stride = 1 + static_cast<uint32_t>(rng() % 1024);
        const uint32_t aim = static_cast<uint32_t>(round % kCount);
        h.nonce = first + aim * stride;
        const uint256 target = h.get_hash();
        hasher.load(std::span<const uint8_t, kHeaderSize>(serialized(h)), target.data);
        const uint32_t found = hasher.scan(first, stride, kCount);
        ASSERT_LE(found, aim) << "round " << round;
        for (uint32_t i = 0; i <= found; ++i) {
            h.nonce = first + i * stride;
            ASSERT_EQ(h.get_hash() <= target, i == found) << "round " << round << " position " << i;
        }
    }
}

TEST_P(HeaderHasherTest, TargetComparisonIsExactAtTheBoundary) {
    HeaderHasher hasher(GetParam());
    for (int round = 0; round < 200; ++round) {
        Header h = random_header();
        const uint32_t nonce = static_cast<uint32_t>(rng());
        put_le(h, kHeaderNonceOffset, nonce, 4);
        const Bytes32 hash = reference_hash(h).data;
        hasher.load(h, hash);
        EXPECT_TRUE(hasher.meets_target(nonce)) << "a hash equal to the target passes";
        // One unit less or more in any byte; the low bytes exercise the
        // comparison past the top word.
        const int byte = static_cast<int>(rng() % 32);
        if (hash[byte] != 0) {
            Bytes32 below = hash;
            below[byte] = static_cast<uint8_t>(hash[byte] - 1);
            hasher.load(h, below);
            EXPECT_FALSE(hasher.meets_target(nonce)) << "byte " << byte;
        }
        if (hash[byte] != 0xFF) {
            Bytes32 above = hash;
            above[byte] = static_cast<uint8_t>(hash[byte] + 1);
            hasher.load(h, above);
            EXPECT_TRUE(hasher.meets_target(nonce)) << "byte " << byte;
        }
    }
}

TEST_P(HeaderHasherTest, ZeroTargetIsNeverMetAndFullTargetAlwaysIs) {
    HeaderHasher hasher(GetParam());
    Bytes32 full;
    full.fill(0xFF);
    const Header h = random_header();
    hasher.load(h, Bytes32{});
    EXPECT_EQ(hasher.scan(0, 1, 1000), 1000u);
    hasher.load(h, full);
    EXPECT_EQ(hasher.scan(42, 1, 1000), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, HeaderHasherTest, ::testing::ValuesIn(engines()), [](const auto& info) {
    std::string name = sha_engine_name(info.param);
    // Test names take letters, digits and underscores only.
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    std::replace(name.begin(), name.end(), '+', '_');
    return name;
});

// The dispatcher may only ever hand out an engine this CPU runs, and refuses the others by name.
TEST(ShaEngineTest, OnlyEnginesTheCpuRunsAreOffered) {
    const std::vector<ShaEngine> offered = supported_engines();
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), ShaEngine::portable);
    EXPECT_NE(std::find(offered.begin(), offered.end(), fastest_sha_engine()), offered.end());
    for (ShaEngine e : {ShaEngine::portable, ShaEngine::sha_ni, ShaEngine::avx2, ShaEngine::avx512,
                        ShaEngine::sha_ni_avx512}) {
        const bool listed = std::find(offered.begin(), offered.end(), e) != offered.end();
        EXPECT_EQ(listed, cpu_supports(e)) << sha_engine_name(e);
        if (!listed) {
            EXPECT_THROW(HeaderHasher{e}, std::invalid_argument) << sha_engine_name(e);
        }
    }
}

}  // namespace
}  // namespace zelmor::mining
