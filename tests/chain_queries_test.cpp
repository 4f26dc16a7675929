/*
 * Tests the chain's read queries: tip state, statistics, confirmations, transaction and block
 * look-ups, address history, hash-rate estimates, side-branch blocks, and a rebuild of the derived
 * state that is published or rolled back. Each test starts from genesis in its own temporary
 * directory. Blocks are put on the tip by the fixture's connect, which builds a block on whatever
 * tip the chain reports and hands it to BlockchainTestAccess::connect_unchecked rather than to
 * add_block. The rebuild test reads the chain's working state through the same access class and
 * compares it with what the public readers return.
 */
#include "chain/blockchain.h"
#include "core/consensus.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;

// Each block adds this much to the supply: genesis alone gives kReward, and twelve more blocks
// give 13 * kReward.
constexpr int64_t kReward = 800'000'000;

// The members are built in the order they are declared, so dir exists before chain takes its path.
class ChainQueries : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(chain.initialize(kGenesisMessage)); }

    // Connects a synthetic block on the tip carrying txs; `time_offset` shifts its timestamp.
    Block connect(std::vector<Transaction> txs = {}, uint64_t time_offset = 0, int miner = 1) {
        // The tip is read again on every call, so successive calls build heights 1, 2, 3 and so
        // on, each on the block before.
        const ChainState tip = chain.get_chain_state();
        Block b = build_block(tip.best_hash, tip.height + 1, test_key(miner).address, std::move(txs), 0, time_offset,
                              false);
        Access::connect_unchecked(chain, b);
        return b;
    }

    TempDir dir;
    Blockchain chain{dir.path()};
};

// Only genesis exists, so there is one unspent output (its coinbase), the hash-rate is 0, and
// asking for five recent blocks gives just one.
TEST_F(ChainQueries, GenesisOnly) {
    const ChainState state = chain.get_chain_state();
    EXPECT_EQ(state.height, 0u);
    EXPECT_EQ(state.total_supply, kReward);
    EXPECT_TRUE(state.reserved.is_zero());
    EXPECT_EQ(chain.estimate_network_hashrate(10), 0.0);
    const ChainStatistics stats = chain.get_statistics();
    EXPECT_EQ(stats.height, 0u);
    EXPECT_EQ(stats.best_hash, state.best_hash);
    EXPECT_EQ(stats.bits, 0x207fffffu);
    EXPECT_EQ(stats.utxo_count, 1u);
    EXPECT_EQ(stats.hashrate, 0.0);
    EXPECT_EQ(chain.get_recent_blocks(0).size(), 0u);
    EXPECT_EQ(chain.get_recent_blocks(5).size(), 1u);
}

// A rebuild of the derived state (a replay, a snapshot load) is seen whole or not at all: readers answer
// from the state before it while it runs; one that is given up, however it is left, puts every part of that
// state and the unspent set back; one that is published is seen in one step.
TEST_F(ChainQueries, RebuildIsPublishedWholeOrRolledBackWhole) {
    // Three blocks: b1 pays key 1, the second carries pay, and the third is mined by key 3, so the
    // pubkey index and the miner counts are not empty.
    const Block b1 = connect();
    const Transaction pay = spend(test_key(1), OutPoint(b1.transactions[0].get_txid(), 0), b1.transactions[0].outputs[0],
                                  test_key(2), kReward - 1000);
    connect({pay});
    connect({}, 0, 3);

    // A snapshot of every part of the derived state; the tip is compared only by hash, height and
    // supply.
    struct Seen {
        ChainState tip;
        std::map<uint256, uint32_t> txs;
        AddressIndex addresses;
        std::map<std::string, std::vector<uint8_t>> pubkeys;
        int64_t treasury_balance = 0;
        std::map<std::string, uint32_t> miner_blocks;
        uint64_t unspent = 0;
        bool operator==(const Seen& o) const {
            return tip.best_hash == o.tip.best_hash && tip.height == o.tip.height &&
                   tip.total_supply == o.tip.total_supply && txs == o.txs && addresses == o.addresses &&
                   pubkeys == o.pubkeys && treasury_balance == o.treasury_balance && miner_blocks == o.miner_blocks &&
                   unspent == o.unspent;
        }
    };
    // Reads through Access, the working state the rebuild empties, and not through
    // get_chain_state, which keeps answering from the state before.
    auto seen = [&] {
        return Seen{Access::chain_state(chain),         Access::tx_index(chain),
                    Access::address_index(chain),       Access::pubkey_index(chain),
                    Access::treasury(chain).balance,    Access::treasury(chain).miner_blocks,
                    chain.utxo_set.size()};
    };
    const Seen before = seen();
    ASSERT_EQ(before.tip.height, 3u);
    ASSERT_FALSE(before.pubkeys.empty());
    ASSERT_FALSE(before.miner_blocks.empty());

    struct Case {
        const char* what;
        bool publish;
        bool throws;
    };
    // Three endings of the same rebuild: given up, thrown out of the callback, and published.
    for (const Case& c : {Case{"given up", false, false}, Case{"left by an exception", false, true},
                          Case{"published", true, false}}) {
        SCOPED_TRACE(c.what);
        auto during = [&] {
            // Readers see the state before; the chain's steps start from an empty one.
            EXPECT_EQ(chain.get_chain_state().best_hash, before.tip.best_hash);
            // pay is at height 2 and the tip is at 3, so it has 3 - 2 + 1 = 2 confirmations.
            EXPECT_EQ(chain.get_confirmations(pay.get_txid()), 2);
            EXPECT_EQ(Access::chain_state(chain).height, 0u);
            EXPECT_TRUE(Access::tx_index(chain).empty());
            // These values land in the working state only; the next check shows readers still see
            // the old tip.
            Access::set_tip(chain, 77, uint256(77));
            EXPECT_EQ(chain.get_chain_state().best_hash, before.tip.best_hash);
            if (c.throws) throw std::runtime_error("rebuild failed");
        };
        try {
            Access::rebuild(chain, c.publish, during);
        } catch (const std::runtime_error&) {
            // Fails if a case that should not throw raised an exception.
            EXPECT_TRUE(c.throws);
        }
        // Rolled back: every part, including the unspent set, equals the snapshot, and
        // confirmations still count from the old tip.
        if (!c.publish) {
            EXPECT_TRUE(seen() == before);
            EXPECT_EQ(chain.get_confirmations(pay.get_txid()), 2);
            continue;
        }
        // Published: only the tip was set in the emptied state, so the tip is height 77, pay is no
        // longer indexed (0 confirmations), and the unspent set is empty.
        EXPECT_EQ(chain.get_chain_state().height, 77u);
        EXPECT_EQ(chain.get_chain_state().best_hash, uint256(77));
        EXPECT_EQ(chain.get_confirmations(pay.get_txid()), 0);
        EXPECT_EQ(chain.utxo_set.size(), 0u);
    }
}

TEST_F(ChainQueries, ConfirmationsAndTransactions) {
    const Block b1 = connect();
    const Transaction pay = spend(test_key(1), OutPoint(b1.transactions[0].get_txid(), 0), b1.transactions[0].outputs[0],
                                  test_key(2), kReward - 1000);
    const Block b2 = connect({pay});
    connect();

    // With the tip at 3, pay at height 2 has 2 confirmations and b1's coinbase at height 1 has 3;
    // an unknown txid has 0.
    EXPECT_EQ(chain.get_confirmations(pay.get_txid()), 2);
    EXPECT_EQ(chain.get_confirmations(b1.transactions[0].get_txid()), 3);
    EXPECT_EQ(chain.get_confirmations(uint256(42)), 0);
    const Block tip = connect();
    EXPECT_EQ(chain.get_confirmations(tip.transactions[0].get_txid()), 1);

    auto found = chain.get_transaction(pay.get_txid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->serialize(), pay.serialize());
    EXPECT_EQ(chain.get_tx_height(pay.get_txid()), 2u);
    EXPECT_FALSE(chain.get_transaction(uint256(42)));
    EXPECT_FALSE(chain.get_tx_height(uint256(42)));

    EXPECT_EQ(chain.get_block_by_height(2)->get_hash(), b2.get_hash());
    EXPECT_EQ(chain.get_best_block()->get_hash(), tip.get_hash());
    EXPECT_EQ(chain.get_block_header(b2.get_hash())->merkle_root, b2.header.merkle_root);
    EXPECT_FALSE(chain.get_block_by_height(5));

    const auto recent = chain.get_recent_blocks(2);
    ASSERT_EQ(recent.size(), 2u);
    // Newest first: the tip at height 4, then height 3.
    EXPECT_EQ(recent[0].hash, tip.get_hash());
    EXPECT_EQ(recent[1].height, 3u);
}

TEST_F(ChainQueries, AddressHistoryNewestFirst) {
    const TestKey& a = test_key(1);
    const TestKey& b = test_key(2);
    // Five transactions touch key 2: it is paid four times and spends once (paying itself back, listed once).
    std::vector<Block> coins;
    // Blocks 1 to 4 only supply coinbases; blocks 5 to 8 each pay key 2 from one of them, so their
    // txids are in chain order.
    for (int i = 0; i < 4; ++i) coins.push_back(connect());
    std::vector<uint256> touching_b;
    for (int i = 0; i < 4; ++i) {
        const Transaction& cb = coins[i].transactions[0];
        Transaction pay = spend(a, OutPoint(cb.get_txid(), 0), cb.outputs[0], b, 1000 + i);
        connect({pay});
        touching_b.push_back(pay.get_txid());
    }
    // The last payment's output 0 pays key 2, which spends it back to itself in block 9.
    const Transaction last_pay = chain.get_transaction(touching_b.back()).value();
    Transaction self = spend(b, OutPoint(last_pay.get_txid(), 0), last_pay.outputs[0], b, 500);
    connect({self});
    touching_b.push_back(self.get_txid());

    EXPECT_EQ(chain.get_address_tx_count(b.pubkey_hash), 5u);
    // A limit of 2 gives the two newest; 0 and 99 both give all five, newest first.
    EXPECT_EQ(chain.get_address_txids(b.pubkey_hash, 2), (std::vector<uint256>{touching_b[4], touching_b[3]}));
    std::vector<uint256> all(touching_b.rbegin(), touching_b.rend());
    EXPECT_EQ(chain.get_address_txids(b.pubkey_hash, 0), all);
    EXPECT_EQ(chain.get_address_txids(b.pubkey_hash, 99), all);
    EXPECT_TRUE(chain.get_address_txids(test_key(3).pubkey_hash, 0).empty());
    EXPECT_EQ(chain.get_address_tx_count(test_key(3).pubkey_hash), 0u);
    EXPECT_EQ(chain.get_public_key_for_address(b.address), b.public_key);
    // Key 3 touches no transaction, so no public key is known for it.
    EXPECT_FALSE(chain.get_public_key_for_address(test_key(3).address));
}

TEST_F(ChainQueries, HashRateAndStatistics) {
    for (int i = 0; i < 12; ++i) connect();  // 60 seconds apart
    const double work = difficulty::work_from_bits(kEasiestBits).to_double();
    // Ten blocks 60 seconds apart: ten blocks of work over 600 seconds.
    EXPECT_DOUBLE_EQ(chain.estimate_network_hashrate(10), 10 * work / 600);
    // More blocks than the height: the whole chain, measured from genesis (whose own work does not count).
    EXPECT_DOUBLE_EQ(chain.estimate_network_hashrate(1000), 12 * work / 720);
    EXPECT_EQ(chain.estimate_network_hashrate(0), 0.0);

    const ChainStatistics stats = chain.get_statistics();
    EXPECT_EQ(stats.height, 12u);
    // Genesis plus twelve coinbases, none spent: 13 outputs and 13 rewards.
    EXPECT_EQ(stats.supply, 13 * kReward);
    EXPECT_EQ(stats.utxo_count, 13u);
    EXPECT_EQ(stats.bits, kEasiestBits);
    EXPECT_DOUBLE_EQ(stats.hashrate, chain.estimate_network_hashrate(10));

    // A tip no later than the block it is measured against counts as one second.
    const uint64_t back_in_time = static_cast<uint64_t>(-static_cast<int64_t>(kBlockSpacing * 20));
    connect({}, back_in_time);
    // Over one block the span is not positive, so it is taken as one second: one block's work
    // divided by 1.
    EXPECT_DOUBLE_EQ(chain.estimate_network_hashrate(1), work / 1);
}

TEST_F(ChainQueries, SideChainBlocksByHashOnly) {
    const Block b1 = connect();
    const Block b2 = connect();
    // A competing block at height 2, stored and indexed but not active.
    Block side = build_block(b1.get_hash(), 2, test_key(3).address, {}, 0, 7, false);
    ASSERT_TRUE(Access::save_block(chain, side));
    BlockIndex entry;
    entry.hash = side.get_hash();
    entry.prev_hash = b1.get_hash();
    entry.height = 2;
    entry.file = block_file_name(2);
    // The index entry is written by hand, so the block is known by hash but is not part of the
    // active chain.
    Access::block_index(chain)[entry.hash] = entry;

    ASSERT_TRUE(chain.get_block(side.get_hash()));
    EXPECT_EQ(chain.get_block(side.get_hash())->get_hash(), side.get_hash());
    // By height the active chain still answers with b2.
    EXPECT_EQ(chain.get_block_by_height(2)->get_hash(), b2.get_hash());
    EXPECT_TRUE(chain.has_block(side.get_hash()));
    // side branches off after b1, at height 1; a block on the active chain gives its own height,
    // and an unknown hash gives 0.
    EXPECT_EQ(chain.find_fork_height(side.get_hash()), 1u);
    EXPECT_EQ(chain.find_fork_height(b2.get_hash()), 2u);
    EXPECT_EQ(chain.find_fork_height(uint256(5)), 0u);
}

}  // namespace
}  // namespace zelmor
