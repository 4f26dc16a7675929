// The memory pool following the chain, and the chain under concurrent use.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <optional>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;

constexpr int64_t kReward = 800'000'000;
const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";

OutPoint coinbase_of(const Block& b) { return OutPoint(b.transactions[0].get_txid(), 0); }
const TxOut& coinbase_out(const Block& b) { return b.transactions[0].outputs[0]; }

// Fee of a transaction whose inputs are all confirmed outputs of the chain.
int64_t fee_of(const Blockchain& chain, const Transaction& tx, const std::map<OutPoint, TxOut>& extra = {}) {
    int64_t in = 0;
    for (const TxIn& i : tx.inputs) {
        if (auto out = chain.utxo_set.get_utxo(i.prevout)) {
            in += out->value;
        } else {
            in += extra.at(i.prevout).value;
        }
    }
    return in - tx.total_output_value();
}

// Every pooled transaction is valid on the chain given its pooled parents, no two spend one output, and none
// is confirmed: what a block template built from the pool relies on.
void expect_pool_follows_chain(const Blockchain& chain, const Mempool& pool) {
    std::map<OutPoint, TxOut> earlier;
    std::set<OutPoint> spent;
    for (const SharedTransaction& tx : pool.get_transactions_for_block(UINT64_MAX)) {
        Refusal why;
        EXPECT_TRUE(chain.validate_transaction(*tx, earlier, why)) << refusal::text(why);
        EXPECT_FALSE(chain.get_tx_height(tx->get_txid())) << "a confirmed transaction stayed in the pool";
        for (const TxIn& in : tx->inputs) EXPECT_TRUE(spent.insert(in.prevout).second) << "outpoint spent twice";
        for (uint32_t i = 0; i < tx->outputs.size(); ++i) earlier[OutPoint(tx->get_txid(), i)] = tx->outputs[i];
    }
}

class PoolFollowsChain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        main = cached_main_chain(kCache, 4);
        for (const Block& b : main) {
            std::string err;
            ASSERT_TRUE(chain.add_block(b, err)) << err;
        }
    }
    void admit(const Transaction& tx, const std::map<OutPoint, TxOut>& extra = {}) {
        Refusal why;
        ASSERT_TRUE(chain.validate_transaction(tx, extra, why)) << refusal::text(why);
        ASSERT_TRUE(pool.add_transaction(tx, fee_of(chain, tx, extra), why)) << refusal::text(why);
    }

    TempDir dir;
    Mempool pool{10'000'000};
    Blockchain chain{dir.path(), &pool};
    std::vector<Block> main;
};

TEST_F(PoolFollowsChain, BlockSpendingPooledInputsEvictsConflictsAndDescendants) {
    const TestKey& k1 = test_key(1);
    const TestKey& k2 = test_key(2);
    const TestKey& k3 = test_key(3);
    const Transaction t1 = spend(k1, coinbase_of(main[0]), coinbase_out(main[0]), k2, kReward - 5000);
    const Transaction t1_child = spend(k2, OutPoint(t1.get_txid(), 0), t1.outputs[0], k3, kReward - 9000);
    const Transaction t2 = spend(k1, coinbase_of(main[1]), coinbase_out(main[1]), k2, kReward - 5000);
    const Transaction t2_child = spend(k2, OutPoint(t2.get_txid(), 0), t2.outputs[0], k3, kReward - 9000);
    const Transaction t3 = spend(k1, coinbase_of(main[2]), coinbase_out(main[2]), k2, kReward - 5000);
    admit(t1);
    admit(t1_child, {{OutPoint(t1.get_txid(), 0), t1.outputs[0]}});
    admit(t2);
    admit(t2_child, {{OutPoint(t2.get_txid(), 0), t2.outputs[0]}});
    admit(t3);
    ASSERT_EQ(pool.size(), 5u);

    // The block spends t1's input in another transaction and confirms t2 itself.
    const Transaction t1_rival = spend(k1, coinbase_of(main[0]), coinbase_out(main[0]), k3, kReward - 7000);
    const Block b5 = build_block(main.back().get_hash(), 5, k1.address, {t1_rival, t2}, 7000 + 5000);
    std::string err;
    ASSERT_TRUE(chain.add_block(b5, err)) << err;

    EXPECT_FALSE(pool.get_transaction(t1.get_txid()));
    EXPECT_FALSE(pool.get_transaction(t1_child.get_txid())) << "descendants leave with their parent";
    EXPECT_FALSE(pool.get_transaction(t2.get_txid())) << "confirmed";
    EXPECT_TRUE(pool.get_transaction(t2_child.get_txid())) << "its parent is now confirmed";
    EXPECT_TRUE(pool.get_transaction(t3.get_txid()));
    EXPECT_EQ(pool.size(), 2u);
    expect_pool_follows_chain(chain, pool);

    // A spend validated before the block but offered after it is refused: the pool checks the chain it
    // follows under the chain's lock.
    const Transaction late = spend(k1, coinbase_of(main[0]), coinbase_out(main[0]), k2, kReward - 1);
    Refusal why;
    EXPECT_FALSE(pool.add_transaction(late, 1, why));
    EXPECT_EQ(refusal::text(why), "Input references non-existent UTXO");
}

// Validation, pool admission, queries, block connection and a reorganisation from several threads at once.
TEST(ChainConcurrency, ValidationAdmissionAndConnectionStayConsistent) {
    constexpr uint32_t kCoins = 16;  // coinbase-only blocks that fund the transactions
    constexpr uint32_t kBlocksWithTxs = 6;
    const TestKey& k1 = test_key(1);
    const TestKey& k2 = test_key(2);
    const TestKey& k4 = test_key(4);

    // Blocks kCoins+1 ... each spend two of the funding coinbases.
    const std::vector<Block> funding = cached_main_chain(kCache, kCoins);
    std::vector<Block> blocks = funding;
    for (uint32_t i = 0; i < kBlocksWithTxs; ++i) {
        const Block& a = funding[2 * i];
        const Block& b = funding[2 * i + 1];
        std::vector<Transaction> txs{spend(k1, coinbase_of(a), coinbase_out(a), k4, kReward - 1000),
                                     spend(k1, coinbase_of(b), coinbase_out(b), k4, kReward - 1000)};
        const uint32_t height = kCoins + 1 + i;
        blocks.push_back(build_block(blocks.back().get_hash(), height, k1.address, txs, 2000, 3));
    }
    // Then a heavier branch from the last funding block without those transactions: once it overtakes, the
    // chain reorganises while the other threads go on, and the abandoned payments return to the pool.
    uint256 prev = funding.back().get_hash();
    for (uint32_t i = 0; i <= kBlocksWithTxs; ++i) {
        blocks.push_back(build_block(prev, kCoins + 1 + i, test_key(5).address, {}, 0, 29));
        prev = blocks.back().get_hash();
    }
    const uint32_t final_height = kCoins + kBlocksWithTxs + 1;

    // Ids are cached before the blocks are shared between threads.
    for (const Block& b : blocks) {
        b.get_hash();
        for (const Transaction& tx : b.transactions) tx.get_txid();
    }

    TempDir dir;
    Mempool pool(200'000);
    Blockchain chain(dir.path(), &pool);
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    for (uint32_t i = 0; i < kCoins; ++i) {
        std::string err;
        ASSERT_TRUE(chain.add_block(blocks[i], err)) << err;
    }

    std::atomic<bool> done{false};
    std::atomic<uint64_t> admitted{0}, validated{0};
    std::vector<std::thread> threads;

    threads.emplace_back([&] {
        for (size_t i = kCoins; i < blocks.size(); ++i) {
            std::string err;
            EXPECT_TRUE(chain.add_block(blocks[i], err)) << err;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        done = true;
    });
    for (int worker = 0; worker < 2; ++worker) {
        threads.emplace_back([&, worker] {
            std::mt19937 rng(worker + 1);
            while (!done) {
                // Spend a funding coin (some of them are being spent by the blocks meanwhile), then maybe its
                // output again from the pool.
                const Block& coin = funding[rng() % kCoins];
                const int64_t amount = kReward - 1000 - static_cast<int64_t>(rng() % 5000);
                const Transaction tx = spend(k1, coinbase_of(coin), coinbase_out(coin), k2, amount);
                Refusal why;
                if (!chain.validate_transaction(tx, why)) continue;
                ++validated;
                if (!pool.add_transaction(tx, kReward - amount, why)) continue;
                ++admitted;
                const Transaction child = spend(k2, OutPoint(tx.get_txid(), 0), tx.outputs[0], k4, amount - 500);
                std::map<OutPoint, TxOut> extra{{OutPoint(tx.get_txid(), 0), tx.outputs[0]}};
                if (chain.validate_transaction(child, extra, why)) pool.add_transaction(child, 500, why);
            }
        });
    }
    threads.emplace_back([&] {
        while (!done) {
            // Two separate queries: the tip may move between them, so compare only when it did not.
            const ChainState state = chain.get_chain_state();
            const std::optional<Block> at_tip = chain.get_block_by_height(state.height);
            if (chain.get_chain_state().best_hash == state.best_hash) {
                ASSERT_TRUE(at_tip.has_value());
                EXPECT_EQ(at_tip->get_hash(), state.best_hash);
            }
            chain.get_statistics();
            for (const SharedTransaction& tx : pool.get_transactions_for_block(1'000'000)) tx->get_txid();
            pool.get_stats();
            chain.utxo_set.get_utxos_for_address(k1.pubkey_hash);
        }
    });
    for (auto& t : threads) t.join();

    EXPECT_GT(validated.load(), 0u);
    EXPECT_GT(admitted.load(), 0u);
    const ChainState state = chain.get_chain_state();
    EXPECT_EQ(state.height, final_height);
    EXPECT_EQ(state.best_hash, blocks.back().get_hash());
    EXPECT_FALSE(chain.get_tx_height(blocks[kCoins].transactions[1].get_txid())) << "abandoned with its block";
    expect_pool_follows_chain(chain, pool);
    // Every payment of the abandoned blocks is back in the pool. No other spend of their coins could be
    // pooled while those blocks were active, and the reorganisation offers them back before it lets go of
    // the chain lock; a worker's spend of the same coin after that is refused as a conflict.
    for (uint32_t i = 0; i < kBlocksWithTxs; ++i) {
        const Block& abandoned = blocks[kCoins + i];
        for (size_t t = 1; t < abandoned.transactions.size(); ++t) {
            EXPECT_TRUE(pool.get_transaction(abandoned.transactions[t].get_txid()))
                << "payment " << t << " of abandoned block " << abandoned.height << " is not back in the pool";
        }
    }

    // The derived state equals that of the same blocks connected on one thread.
    TempDir dir2;
    Blockchain reference(dir2.path());
    ASSERT_TRUE(reference.initialize(kGenesisMessage));
    for (const Block& b : blocks) {
        std::string err;
        ASSERT_TRUE(reference.add_block(b, err)) << err;
    }
    auto serialized = [](const Blockchain& c) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [op, txo] : c.utxo_set.get_all()) {
            out.push_back(op.serialize());
            out.push_back(txo.serialize());
        }
        return out;
    };
    EXPECT_EQ(serialized(chain), serialized(reference));
    EXPECT_EQ(chain.get_chain_state().total_supply, reference.get_chain_state().total_supply);
    EXPECT_EQ(chain.get_treasury_balance(), reference.get_treasury_balance());
}

}  // namespace
}  // namespace zelmor
