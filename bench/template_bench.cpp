// Block templates from a full pool: getblocktemplate with 20,000 signed, valid payments pooled (every tenth
// the child of another pooled one), beside the pool's selection alone for the same budget, which is the
// floor a template cannot go below. getrawmempool on the same pool beside a selection of every transaction.
//
// The pool is filled the way the node fills it: each payment is validated against the chain (which leaves its
// signature check in the cache) and then admitted.
#include "bench_support.h"
#include <benchmark/benchmark.h>

#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/block.h"
#include "rpc/rpc_server.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using zelmor::benchsupport::Quiet;

using namespace zelmor;
using namespace zelmor::testsupport;
using Access = BlockchainTestAccess;

constexpr size_t kPooled = 20'000;
constexpr size_t kCoinsPerFan = 4'500;
constexpr int kFans = 4;
constexpr int64_t kCoin = 170'000;


// A chain whose tip holds 18,000 coins of key 5, and a pool of one payment per coin plus one child for every
// ninth payment: 20,000 pooled transactions of about 4.5 MB, far more than one block takes.
class FullPool {
public:
    // time_locked: every payment carries a lock time (by time, long passed) that its input's sequence enables.
    explicit FullPool(bool time_locked = false) : pool_(300ull << 20), chain_(dir_.path()), server_(0, "127.0.0.1") {
        Quiet quiet;
        chain_.mempool = &pool_;
        chain_.initialize(kGenesisMessage);
        const TestKey& miner = test_key(1);
        const TestKey& owner = test_key(5);
        Block prev = genesis();
        std::vector<Transaction> fans;
        for (uint32_t h = 1; h <= static_cast<uint32_t>(kFans); ++h) {
            Block b = build_block(prev.get_hash(), h, miner.address, {}, 0, 0, false);
            Access::connect_unchecked(chain_, b);
            const Transaction& coinbase = b.transactions[0];
            Transaction fan;
            fan.type = TRANSFER;
            fan.timestamp = kGenesisTime;
            TxIn in;
            in.prevout = OutPoint(coinbase.get_txid(), 0);
            fan.inputs.push_back(in);
            fan.outputs.assign(kCoinsPerFan, TxOut(kCoin, owner.pubkey_hash));
            fan.sign_input(0, miner.private_key, Script(coinbase.outputs[0].script_pubkey));
            fans.push_back(std::move(fan));
            prev = std::move(b);
        }
        Block funding = build_block(prev.get_hash(), kFans + 1, miner.address, fans, 0, 0, false);
        Access::connect_unchecked(chain_, funding);

        std::vector<std::pair<OutPoint, TxOut>> coins;
        for (const Transaction& fan : fans)
            for (uint32_t i = 0; i < fan.outputs.size(); ++i) coins.emplace_back(OutPoint(fan.get_txid(), i), fan.outputs[i]);

        // Signing dominates the set-up, so it is spread over a few threads.
        std::vector<Transaction> payments(coins.size());
        std::vector<std::optional<Transaction>> children(coins.size());
        std::atomic<size_t> next{0};
        auto sign_some = [&] {
            for (size_t i; (i = next.fetch_add(1)) < coins.size();) {
                const int64_t fee = 1'000 + static_cast<int64_t>(i * 37 % 4'000);
                payments[i] = spend(owner, coins[i].first, coins[i].second, test_key(6), kCoin - fee);
                if (time_locked) {
                    Transaction& tx = payments[i];
                    tx.locktime = kGenesisTime;
                    tx.inputs[0].sequence = 0;
                    tx.sign_input(0, owner.private_key, Script(coins[i].second.script_pubkey));
                    tx.cached_txid.reset();
                }
                if (i % 9 == 0) {
                    const Transaction& parent = payments[i];
                    children[i] = spend(test_key(6), OutPoint(parent.get_txid(), 0), parent.outputs[0],
                                        test_key(7), kCoin - fee - 6'000);
                }
            }
        };
        std::vector<std::thread> signers;
        for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++i)
            signers.emplace_back(sign_some);
        for (std::thread& t : signers) t.join();

        std::string err;
        for (size_t i = 0; i < coins.size() && pool_.size() < kPooled; ++i) {
            admit(payments[i], {}, err);
            if (children[i]) {
                const Transaction& parent = payments[i];
                admit(*children[i], {{OutPoint(parent.get_txid(), 0), parent.outputs[0]}}, err);
            }
        }
        server_.blockchain = &chain_;
        server_.mempool = &pool_;
    }

    rpc::RpcServer& server() { return server_; }
    const Mempool& pool() const { return pool_; }
    const std::string& error() const { return error_; }

private:
    void admit(const Transaction& tx, const std::map<OutPoint, TxOut>& parents, std::string& err) {
        if (!chain_.validate_transaction(tx, parents, err)) {
            error_ = "payment refused by the chain: " + err;
            return;
        }
        int64_t in = 0;
        for (const TxIn& input : tx.inputs) {
            if (auto out = chain_.utxo_set.get_utxo(input.prevout)) in += out->value;
            else in += parents.at(input.prevout).value;
        }
        if (!pool_.add_transaction(tx, in - tx.total_output_value(), err)) error_ = "payment refused by the pool: " + err;
    }

    TempDir dir_;
    Mempool pool_;
    Blockchain chain_;
    rpc::RpcServer server_;
    std::string error_;
};

FullPool& full_pool() {
    static FullPool pool;
    return pool;
}

FullPool& time_locked_pool() {
    static FullPool pool(true);
    return pool;
}

std::string call(rpc::RpcServer& server, const std::string& method, const std::string& params) {
    rpc::RpcRequest request{.method = method, .params = rpc::JsonValue::parse(params), .id = "1"};
    return server.handle_rpc_request(request, "127.0.0.1").to_json();
}

// The whole call as a miner sees it: dispatch, re-check of the chosen transactions, and the reply text.
void BM_GetBlockTemplate20k(benchmark::State& state) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string reply = call(p.server(), "getblocktemplate", "[\"" + test_key(1).address + "\"]");
        bytes = reply.size();
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["pooled"] = static_cast<double>(p.pool().size());
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetBlockTemplate20k)->Unit(benchmark::kMillisecond);

// The same pool with every payment time-locked (a lock time long passed): each one's re-check needs the tip's
// time as well.
void BM_GetBlockTemplate20kTimeLocked(benchmark::State& state) {
    FullPool& p = time_locked_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(call(p.server(), "getblocktemplate", "[\"" + test_key(1).address + "\"]").size());
    state.counters["pooled"] = static_cast<double>(p.pool().size());
}
BENCHMARK(BM_GetBlockTemplate20kTimeLocked)->Unit(benchmark::kMillisecond);

// Reference: the pool's selection alone for a block's budget.
void BM_TemplateSelectionOnly20k(benchmark::State& state) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    size_t chosen = 0;
    for (auto _ : state) {
        auto txs = p.pool().get_transactions_for_block(kMaxBlockSize);
        chosen = txs.size();
        benchmark::DoNotOptimize(txs.data());
    }
    state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_TemplateSelectionOnly20k)->Unit(benchmark::kMillisecond);

void BM_GetRawMempool20k(benchmark::State& state) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    for (auto _ : state) benchmark::DoNotOptimize(call(p.server(), "getrawmempool", "[]").size());
}
BENCHMARK(BM_GetRawMempool20k)->Unit(benchmark::kMillisecond);

// Reference for getrawmempool: every pooled transaction selected and rebuilt.
void BM_SelectWholePool20k(benchmark::State& state) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    for (auto _ : state) benchmark::DoNotOptimize(p.pool().get_transactions_for_block(536'870'912).size());
}
BENCHMARK(BM_SelectWholePool20k)->Unit(benchmark::kMillisecond);

}  // namespace
