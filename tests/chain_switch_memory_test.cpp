// A reorganisation builds the new state beside the old one; once the new one is published the old one's
// memory goes back to the system, so the process at rest after a switch is about the size it was before.
#include "chain/blockchain.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// Resident memory of the process in bytes.
int64_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

TEST(SwitchMemory, AReorganisationGivesTheStateItLeftBack) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "measured with the GNU allocator";
#endif
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by design";
    TempDir dir;
    Blockchain chain(dir.path());
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    const int64_t empty = resident_bytes();

    // 150,000 outputs to fresh key hashes, connected without checks.
    std::mt19937_64 random(11);
    Block tip = genesis();
    for (uint32_t h = 1; h <= 6; ++h) {
        Transaction fan;
        fan.type = TxType::TRANSFER;
        fan.timestamp = 1'700'000'000 + h;
        TxIn in;
        for (auto& b : in.prevout.txid.data) b = static_cast<uint8_t>(random());
        fan.inputs.push_back(in);
        for (int i = 0; i < 25'000; ++i) {
            std::vector<uint8_t> pkh(20);
            for (auto& b : pkh) b = static_cast<uint8_t>(random());
            fan.outputs.emplace_back(1000, pkh);
        }
        tip = build_block(tip.get_hash(), h, test_key(1).address, {std::move(fan)}, 0, 0, false);
        Access::connect_unchecked(chain, tip);
    }
    ASSERT_TRUE(chain.save_state());
    const int64_t before = resident_bytes();
    const int64_t state = before - empty;
    ASSERT_GT(state, 20 * 1024 * 1024) << "the state should take tens of MB";

    // A branch from the block below the tip overtakes it: the whole state is rebuilt aside and swapped in.
    const std::vector<Block> branch = mined_branch(tip.header.prev_block_hash, tip.height - 1, 2, 3, 40);
    std::string err;
    ASSERT_TRUE(chain.add_block(branch[0], err)) << err;
    ASSERT_TRUE(chain.add_block(branch[1], err)) << err;
    ASSERT_EQ(chain.get_chain_state().best_hash, branch[1].get_hash());
    chain.wait_for_snapshot_worker();
    const int64_t after = resident_bytes();
    EXPECT_LT(after - before, state / 2) << "at rest: " << empty / 1048576 << " MB empty, " << before / 1048576
                                         << " MB before the switch, " << after / 1048576 << " MB after it";
}

}  // namespace
}  // namespace zelmor
