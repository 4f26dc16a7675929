// Block checks and the chain lock: the scripts of a block that extends the tip are checked while queries
// are answered, and the verdict does not depend on the number of threads that check them.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/signature_cache.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";

// A one-shot signal with a bounded wait.
class Signal {
public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

class BlockChecks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        main = cached_main_chain(kCache, 3);
        std::string err;
        for (const Block& b : main) ASSERT_TRUE(chain.add_block(b, err)) << err;
    }
    // Block 4, spending the coinbases of blocks 1 to 3 (paid to key 1); `bad` damages the signature of
    // the transaction that spends block bad's coinbase.
    Block block_four(int bad = 0) {
        std::vector<Transaction> txs;
        for (int h = 1; h <= 3; ++h) {
            const Transaction& cb = main[static_cast<size_t>(h - 1)].transactions[0];
            Transaction tx = spend(test_key(1), OutPoint(cb.get_txid(), 0), cb.outputs[0], test_key(2),
                                   cb.outputs[0].value - 1'000);
            if (h == bad) tx.inputs[0].signature[10] ^= 0x01;
            txs.push_back(tx);
        }
        return build_block(main.back().get_hash(), 4, test_key(3).address, txs, 3'000);
    }

    TempDir dir;
    Mempool pool{10'000'000};
    Blockchain chain{dir.path(), &pool};
    std::vector<Block> main;
};

TEST_F(BlockChecks, QueriesAreAnsweredWhileABlocksScriptsAreChecked) {
    const Block block = block_four();
    Signal checking, release;
    bool released_by_timeout = false;
    Access::set_script_runner(chain, [&](size_t n, const std::function<bool(size_t)>& check) {
        checking.set();
        // Held until the queries below have returned; if one of them waited for the chain lock, only the
        // time limit would let it through.
        released_by_timeout = !release.wait(std::chrono::seconds(60));
        return run_in_order(n, check);
    });
    SignatureCache::shared().clear();

    std::string err;
    auto adding = std::async(std::launch::async, [&] { return chain.add_block(block, err); });
    ASSERT_TRUE(checking.wait(std::chrono::seconds(60)));

    const ChainState state = chain.get_chain_state();
    EXPECT_EQ(state.height, 3u);
    EXPECT_EQ(state.best_hash, main.back().get_hash());
    EXPECT_TRUE(chain.get_block_by_height(3).has_value());
    EXPECT_EQ(chain.get_tx_height(main[0].transactions[0].get_txid()), std::optional<uint32_t>(1));
    EXPECT_EQ(chain.utxo_set.get_balance(test_key(1).pubkey_hash), int64_t{3} * 800'000'000);
    EXPECT_EQ(chain.get_statistics().height, 3u);
    // A transaction is judged meanwhile too, against the state before the block.
    const Transaction& cb = main[0].transactions[0];
    Refusal tx_why;
    EXPECT_TRUE(chain.validate_transaction(
        spend(test_key(1), OutPoint(cb.get_txid(), 0), cb.outputs[0], test_key(4), 1'000), tx_why))
        << refusal::text(tx_why);

    release.set();
    EXPECT_TRUE(adding.get()) << err;
    EXPECT_FALSE(released_by_timeout);
    EXPECT_EQ(chain.get_chain_state().height, 4u);
    Access::set_script_runner(chain, nullptr);
}

TEST_F(BlockChecks, VerdictIsTheSameOnOneOrManyWorkers) {
    for (int bad : {2, 3}) {
        const Block block = block_four(bad);
        std::vector<std::string> errors;
        std::vector<std::string> diagnostics;
        for (unsigned workers : {1u, 4u}) {
            chain.set_script_check_workers(workers);
            SignatureCache::shared().clear();
            Access::forget_invalid_blocks(chain);  // judged again, not answered from memory
            std::string err;
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(chain.add_block(block, err));
            diagnostics.push_back(::testing::internal::GetCapturedStderr());
            errors.push_back(err);
            EXPECT_EQ(chain.get_chain_state().height, 3u);
        }
        EXPECT_EQ(errors[0], "Invalid transaction signature in block");
        EXPECT_EQ(errors[1], errors[0]);
        EXPECT_EQ(diagnostics[0],
                  "[Transaction] Signature verification failed for input 0\n"
                  "[Transaction] Signature verification failed for input 0\n");
        EXPECT_EQ(diagnostics[1], diagnostics[0]);
    }
    std::string err;
    EXPECT_TRUE(chain.add_block(block_four(), err)) << err;
    EXPECT_EQ(chain.get_chain_state().height, 4u);
}

// The transaction rules of a block on the tip are decided before the chain lock is taken; a refusal reads as
// the check under the lock words it, and nothing of the block is kept.
TEST_F(BlockChecks, TransactionRulesDecidedBeforeTheLockRefuseWithTheirMessages) {
    const Transaction& cb = main[0].transactions[0];
    const int64_t value = cb.outputs[0].value;
    auto pay = [&](int64_t amount) {
        return spend(test_key(1), OutPoint(cb.get_txid(), 0), cb.outputs[0], test_key(2), amount);
    };
    Transaction time_locked;
    time_locked.type = TRANSFER;
    time_locked.version = 1;
    time_locked.timestamp = kGenesisTime;
    time_locked.locktime = 4'000'000'000u;
    TxIn in;
    in.prevout = OutPoint(cb.get_txid(), 0);
    in.sequence = 0;
    time_locked.inputs.push_back(in);
    time_locked.outputs.emplace_back(value - 1'000, test_key(2).pubkey_hash);
    time_locked.sign_input(0, test_key(1).private_key, Script(cb.outputs[0].script_pubkey));

    const uint256 tip = main.back().get_hash();
    const std::string miner = test_key(3).address;
    struct Case {
        const char* what;
        Block block;
        std::string err;
    } cases[] = {
        {"outputs above inputs", build_block(tip, 4, miner, {pay(value + 1)}), "Invalid transaction in block [1]: Outputs exceed inputs"},
        {"time lock ahead of the tip", build_block(tip, 4, miner, {time_locked}, 1'000),
         "Invalid transaction in block [1]: Transaction locktime not yet reached (need timestamp 4000000000)"},
        {"one output spent twice", build_block(tip, 4, miner, {pay(value - 1'000), pay(value - 2'000)}, 3'000),
         "Double-spend within block"},
        {"treasury output without the fees for it", build_block(tip, 4, miner, {pay(value - 1'000)}, 40'000),
         "Coinbase has unexpected outputs"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_FALSE(chain.add_block(c.block, err)) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        std::string locked_err;
        EXPECT_FALSE(chain.validate_block_transactions(c.block, locked_err)) << c.what;
        EXPECT_EQ(locked_err, c.err) << c.what;
        EXPECT_FALSE(chain.has_block(c.block.get_hash())) << c.what;
        EXPECT_EQ(chain.get_chain_state().best_hash, tip) << c.what;
    }
    std::string err;
    EXPECT_TRUE(chain.add_block(block_four(), err)) << err;
}

// A verdict reached before the lock is not used once the tip has moved: the block is judged again in the
// state it meets.
TEST_F(BlockChecks, VerdictFromAnOlderStateIsNotUsed) {
    const Block first = block_four();
    // A competing block 4 that spends block 1's coinbase as well.
    const Transaction& cb = main[0].transactions[0];
    const Block rival = build_block(
        main.back().get_hash(), 4, test_key(5).address,
        {spend(test_key(1), OutPoint(cb.get_txid(), 0), cb.outputs[0], test_key(6), cb.outputs[0].value - 500)}, 500);

    Signal checking, release;
    int calls = 0;
    Access::set_script_runner(chain, [&](size_t n, const std::function<bool(size_t)>& check) {
        if (++calls == 1) {
            checking.set();
            release.wait(std::chrono::seconds(60));
        }
        return run_in_order(n, check);
    });
    std::string err_first;
    auto adding = std::async(std::launch::async, [&] { return chain.add_block(first, err_first); });
    ASSERT_TRUE(checking.wait(std::chrono::seconds(60)));
    std::string err;
    EXPECT_TRUE(chain.add_block(rival, err)) << err;
    release.set();
    // Stored beside the rival with the same work: accepted on a side branch, the rival stays the tip.
    EXPECT_TRUE(adding.get()) << err_first;
    EXPECT_EQ(chain.get_chain_state().best_hash, rival.get_hash());
    Access::set_script_runner(chain, nullptr);
}

}  // namespace
}  // namespace zelmor
