// A snapshot read back restores every part of the derived state it was written from: a field dropped or
// swapped on either side (the treasury's pending payout above all, which decides what the next distribution
// block must carry) would make a restarted node judge blocks differently from one that never stopped.
#include "chain/blockchain.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;

struct DerivedState {
    ChainState tip;
    TreasuryState treasury;
    std::vector<std::pair<OutPoint, TxOut>> utxos;
    std::map<uint256, uint32_t> tx_index;
    std::map<std::string, std::vector<uint8_t>> pubkeys;
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint256>>> addresses;
};

DerivedState derived_state(Blockchain& chain) {
    DerivedState s;
    s.tip = chain.get_chain_state();
    s.treasury = Access::treasury(chain);
    s.utxos = chain.utxo_set.get_all();
    s.tx_index = Access::tx_index(chain);
    s.pubkeys = Access::pubkey_index(chain);
    for (const auto& [key, txids] : Access::address_index(chain)) {
        s.addresses.emplace_back(std::vector<uint8_t>(key.begin(), key.end()), txids);
    }
    return s;
}

void expect_same(const DerivedState& got, const DerivedState& want) {
    EXPECT_EQ(got.tip.best_hash, want.tip.best_hash);
    EXPECT_EQ(got.tip.height, want.tip.height);
    EXPECT_EQ(got.tip.total_supply, want.tip.total_supply);
    EXPECT_EQ(got.treasury.balance, want.treasury.balance);
    EXPECT_EQ(got.treasury.last_distribution_height, want.treasury.last_distribution_height);
    EXPECT_EQ(got.treasury.pending_amount, want.treasury.pending_amount);
    EXPECT_EQ(got.treasury.distribution_pending, want.treasury.distribution_pending);
    EXPECT_EQ(got.treasury.miner_blocks, want.treasury.miner_blocks);
    EXPECT_EQ(got.treasury.distribution_miners, want.treasury.distribution_miners);
    ASSERT_EQ(got.utxos.size(), want.utxos.size());
    for (size_t i = 0; i < got.utxos.size(); ++i) {
        EXPECT_EQ(got.utxos[i].first, want.utxos[i].first);
        EXPECT_EQ(got.utxos[i].second.serialize(), want.utxos[i].second.serialize());
    }
    EXPECT_EQ(got.tx_index, want.tx_index);
    EXPECT_EQ(got.pubkeys, want.pubkeys);
    EXPECT_EQ(got.addresses, want.addresses);
}

TEST(SnapshotState, ReadBackRestoresEveryFieldItWasWrittenFrom) {
    TempDir dir;
    Blockchain chain(dir.path());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    uint256 prev = chain.get_chain_state().best_hash;
    for (uint32_t h = 1; h <= 3; ++h) {
        const Block b = build_block(prev, h, test_key(h).address, {}, 0, 0, false);
        Access::connect_unchecked(chain, b);
        prev = b.get_hash();
    }

    // Every treasury field away from its default and from the others, as between the freeze of a payout and
    // the distribution block that settles it.
    for (const bool pending : {true, false}) {
        SCOPED_TRACE(pending);
        TreasuryState& t = Access::treasury(chain);
        t.balance = 1'234'567;
        t.last_distribution_height = 259'200;
        t.pending_amount = pending ? 7'654'321 : 0;
        t.distribution_pending = pending;
        t.miner_blocks = {{test_key(1).address, 3}, {test_key(2).address, 1}};
        t.distribution_miners = {{test_key(3).address, 5}};
        const DerivedState before = derived_state(chain);
        ASSERT_TRUE(chain.save_snapshot());

        // What the read must restore is wiped first, so nothing survives from memory.
        Access::treasury(chain) = TreasuryState{};
        Access::clear_tx_index(chain);
        Access::pubkey_index(chain).clear();
        std::string err;
        ASSERT_TRUE(Access::try_snapshot(chain, err)) << err;
        expect_same(derived_state(chain), before);
    }
    ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace zelmor
