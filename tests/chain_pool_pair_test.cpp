// Readers that combine the chain and the memory pool (the block template, the spendable outputs of an
// address) answer from a chain state and a pool state that existed together, and never wait for a replay.
#include "chain/admission.h"
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "rpc/json.h"
#include "rpc/rpc_server.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;
using rpc::JsonValue;
using namespace std::chrono_literals;

// Generous: each wait is over as soon as the awaited thing happens.
constexpr auto kDeadline = 30s;
constexpr int64_t kSubsidy = 800'000'000;
constexpr int64_t kFee = 10'000;

std::string q(const std::string& s) { return "\"" + s + "\""; }

class PoolPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        server.blockchain = &chain;
        server.mempool = &pool;
    }
    JsonValue call(const std::string& method, const std::string& params) {
        rpc::RpcRequest request{.method = method, .params = JsonValue::parse(params), .id = "1"};
        const JsonValue reply = JsonValue::parse(server.handle_rpc_request(request, "127.0.0.1").to_json());
        EXPECT_TRUE(reply.get("error").type == JsonValue::kNull) << method << ": " << reply.get("error").to_string();
        return reply.get("result");
    }
    JsonValue block_template() { return call("getblocktemplate", "[" + q(test_key(4).address) + "]"); }
    void add(const Block& b) {
        std::string err;
        ASSERT_TRUE(chain.add_block(b, err)) << err;
    }
    void pool_tx(const Transaction& tx) {
        const AdmissionRules chain_only{AdmissionRules::Known::unchecked, AdmissionRules::Parents::none};
        const Admission a = admit_transaction(chain, pool, tx, chain_only);
        ASSERT_EQ(a.verdict, AdmissionVerdict::accepted) << a.error();
    }
    // Blocks 1..n on genesis, mined, coinbases paying key 1.
    std::vector<Block> main_chain(uint32_t n) {
        std::vector<Block> blocks;
        Block tip = genesis();
        for (uint32_t h = 1; h <= n; ++h) {
            tip = build_block(tip.get_hash(), h, test_key(1).address);
            blocks.push_back(tip);
            add(tip);
        }
        return blocks;
    }
    static Transaction spend_coinbase(const Block& b) {
        return spend(test_key(1), OutPoint(b.transactions[0].get_txid(), 0), b.transactions[0].outputs[0],
                     test_key(2), kSubsidy - kFee);
    }

    TempDir dir;
    Mempool pool{50'000'000};
    Blockchain chain{dir.path(), &pool};
    rpc::RpcServer server{0, "127.0.0.1"};
};

// A reorganisation whose replay is held half-way (under the chain's lock): a template is still made, from
// the state before it.
TEST_F(PoolPair, TheTemplateNeverWaitsForAReplay) {
    const std::vector<Block> blocks = main_chain(3);
    const Transaction pooled = spend_coinbase(blocks[0]);
    pool_tx(pooled);
    const std::vector<Block> side = mined_branch(blocks[0].get_hash(), 1, 3, 3, 50);
    add(side[0]);
    add(side[1]);

    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Access::set_replay_hook(chain, [&](size_t position) {
        if (position == 2) {
            held.set_value();
            released.wait();
        }
    });
    auto reorg = std::async(std::launch::async, [&] {
        std::string err;
        return chain.add_block(side[2], err);
    });
    held.get_future().wait();

    auto answer = std::async(std::launch::async, [&] { return block_template(); });
    const bool prompt = answer.wait_for(kDeadline) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(prompt) << "getblocktemplate waited for the replay";
    const JsonValue t = answer.get();
    EXPECT_EQ(t.get("previousblockhash").string_value, blocks[2].get_hash().to_hex());
    EXPECT_EQ(t.get("height").number_value, 4);
    ASSERT_EQ(t.get("tx_data").array_items.size(), 1u);
    EXPECT_EQ(t.get("tx_data").array_items[0].get("txid").string_value, pooled.get_txid().to_hex());
    EXPECT_EQ(t.get("total_fees").number_value, kFee);
    EXPECT_TRUE(reorg.get());
    Access::set_replay_hook(chain, {});
    EXPECT_EQ(chain.get_chain_state().best_hash, side[2].get_hash());
}

// The last block of a reorganisation returns five transactions to the pool. Readers asking all along see the
// chain before it with the pool before it, or the chain after it with the pool after it: never the new chain
// with its returned transactions half back (an output shown unspent that the pool spends, a template on the
// new tip without them). The pool's look-ups of the chain are slowed down, so that a reader has every chance
// to fall between two of them.
TEST_F(PoolPair, ReadersSeeTheChainWithThePoolThatFollowsIt) {
    const std::vector<Block> blocks = main_chain(5);
    std::vector<Transaction> spends;
    for (const Block& b : blocks) spends.push_back(spend_coinbase(b));
    const Block b6 = build_block(blocks[4].get_hash(), 6, test_key(6).address, spends, 5 * kFee);
    add(b6);
    const std::vector<Block> side = mined_branch(blocks[4].get_hash(), 5, 2, 3, 60);
    add(side[0]);

    std::atomic<bool> slow{false};
    pool.follow_chain(&Access::chain_mutex(chain), [&](const OutPoint& out) {
        if (slow.load()) std::this_thread::sleep_for(3ms);
        return chain.utxo_set.has_utxo(out);
    });

    const std::string key1 = q(test_key(1).address);
    ASSERT_EQ(call("getutxos", "[" + key1 + "]").array_items.size(), 0u) << "all spent by block 6";
    ASSERT_EQ(block_template().get("tx_data").array_items.size(), 0u);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::string> mixed;
    std::thread reader([&] {
        while (!stop.load()) {
            const JsonValue utxos = call("getutxos", "[" + key1 + "]");
            if (!utxos.array_items.empty()) {
                mixed.push_back("getutxos listed " + std::to_string(utxos.array_items.size()) + " output(s)");
            }
            const JsonValue t = block_template();
            const std::string tip = t.get("previousblockhash").string_value;
            const size_t txs = t.get("tx_data").array_items.size();
            if ((tip == b6.get_hash().to_hex() && txs != 0) || (tip == side[1].get_hash().to_hex() && txs != 5)) {
                mixed.push_back("template on " + tip.substr(0, 8) + " with " + std::to_string(txs) + " tx");
            }
            ++reads;
        }
    });
    while (reads.load() < 3) std::this_thread::sleep_for(1ms);
    slow = true;
    add(side[1]);
    slow = false;
    const uint64_t target = reads.load() + 3;
    while (reads.load() < target) std::this_thread::sleep_for(1ms);
    stop = true;
    reader.join();

    EXPECT_EQ(chain.get_chain_state().best_hash, side[1].get_hash());
    EXPECT_EQ(pool.size(), 5u);
    EXPECT_EQ(block_template().get("tx_data").array_items.size(), 5u);
    EXPECT_TRUE(mixed.empty()) << mixed.size() << " mixed answers, the first: " << mixed.front();
}

// An unchanged tip and pool give the same template (served again, only the clock may differ); a new pooled
// transaction or a new block gives a new one.
TEST_F(PoolPair, AnUnchangedTemplateIsServedAgainAndAChangeIsSeen) {
    const std::vector<Block> blocks = main_chain(3);
    auto without_clock = [](JsonValue t) {
        t.set("curtime", JsonValue(0));
        return t.to_string();
    };
    const std::string first = without_clock(block_template());
    EXPECT_EQ(without_clock(block_template()), first);
    EXPECT_EQ(call("getblocktemplate", "[" + q(test_key(5).address) + "]").get("miningaddress").string_value,
              test_key(5).address);

    pool_tx(spend_coinbase(blocks[0]));
    const JsonValue with_tx = block_template();
    EXPECT_EQ(with_tx.get("transactions").number_value, 1);
    EXPECT_EQ(with_tx.get("total_fees").number_value, kFee);

    const Block b4 = build_block(blocks[2].get_hash(), 4, test_key(1).address, {spend_coinbase(blocks[0])}, kFee);
    add(b4);
    const JsonValue after = block_template();
    EXPECT_EQ(after.get("previousblockhash").string_value, b4.get_hash().to_hex());
    EXPECT_EQ(after.get("transactions").number_value, 0) << "the pooled transaction is confirmed";
}

}  // namespace
}  // namespace zelmor
