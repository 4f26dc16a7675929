// Connecting the largest blocks with an empty signature cache, on 1, 2 and 4 script-check workers, and how
// long a chain query waits meanwhile.
//
// - BM_ConnectManyTxBlockCold: 4,817 one-input transactions, a block of about 1,000,000 bytes.
// - BM_ConnectOneTxBlockCold: one transaction with 6,664 inputs, the largest that fits in a block. Its
//   signature hashes cost time quadratic in its size (the preimage format is consensus).
// - BM_AcceptPaymentToManyOutputs/0: one payment to 28,000 outputs (a block of about 1,000,000 bytes) through
//   add_block; /1: the same block connected without checks, the state's own part of it. A check that copies
//   every output of the block shows as the gap between the two.
// - BM_AcceptFillBlocksWhileGrowing/N: such payments, each in a block after a block that funds it, through
//   add_block until the set holds N outputs; the chain's periodic snapshot falls due half-way. The slowest
//   payment block's wall time against the median's (`slowest_x_median`): a step that costs the whole set (a
//   table rebuilt at once, a block waiting for the snapshot) shows there. ZELMOR_BENCH_10M=1 adds 10M.
// - BM_QueryDuringFullBlock: the longest get_chain_state call (what getblockcount asks) while another
//   thread connects the 4,817-transaction block, beside the same call on an idle chain. ...FromPool: the
//   same with the block's transactions in the memory pool beforehand.
//
// The funding blocks are connected without checks; the measured block goes through add_block.
#include "bench_support.h"
#include <benchmark/benchmark.h>

#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/signature_cache.h"
#include "core/signature_hasher.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>

namespace {

using zelmor::benchsupport::Quiet;
using zelmor::benchsupport::cache_dir;

using namespace zelmor;
using namespace zelmor::testsupport;
using Access = BlockchainTestAccess;
using Clock = std::chrono::steady_clock;



// Blocks 1 and 2 of the main chain, a funding block 3 that splits block 1's coinbase into `outputs`
// outputs for key 1, and the mined block 4 that spends them all: one input per transaction, or every
// input in one transaction.
struct BigBlock {
    std::vector<Block> main;
    Block funding;
    Block block;
};

BigBlock make_big_block(size_t outputs, bool one_transaction) {
    BigBlock f;
    f.main = cached_main_chain(cache_dir(), 2);
    const Transaction& cb = f.main[0].transactions[0];
    const TestKey& key = test_key(1);

    Transaction split;
    split.type = TRANSFER;
    split.version = 1;
    split.timestamp = kGenesisTime;
    TxIn in;
    in.prevout = OutPoint(cb.get_txid(), 0);
    split.inputs.push_back(in);
    const int64_t each = cb.outputs[0].value / static_cast<int64_t>(outputs);
    for (size_t i = 0; i < outputs; ++i) split.outputs.emplace_back(each, key.pubkey_hash);
    split.sign_input(0, key.private_key, Script(cb.outputs[0].script_pubkey));
    f.funding = build_block(f.main.back().get_hash(), 3, key.address, {split}, 0, 0, false);
    const uint256 split_id = split.get_txid();

    std::vector<Transaction> txs;
    if (one_transaction) {
        Transaction tx;
        tx.type = TRANSFER;
        tx.version = 1;
        tx.timestamp = kGenesisTime;
        for (uint32_t i = 0; i < outputs; ++i) {
            TxIn input;
            input.prevout = OutPoint(split_id, i);
            tx.inputs.push_back(input);
        }
        tx.outputs.emplace_back(each * static_cast<int64_t>(outputs), test_key(2).pubkey_hash);
        const PrecomputedSignatureHash sighash(tx);
        for (uint32_t i = 0; i < outputs; ++i) {
            std::vector<uint8_t> sig =
                crypto::sign_message(sighash.hash(i, split.outputs[i].script_pubkey, SIGHASH_ALL).to_bytes(), key.private_key);
            sig.push_back(SIGHASH_ALL);
            tx.inputs[i].signature = std::move(sig);
            tx.inputs[i].pubkey = key.public_key;
        }
        txs.push_back(std::move(tx));
    } else {
        for (uint32_t i = 0; i < outputs; ++i) {
            txs.push_back(spend(key, OutPoint(split_id, i), split.outputs[i], test_key(2), each));
        }
    }
    f.block = build_block(f.funding.get_hash(), 4, test_key(3).address, std::move(txs));
    return f;
}

const BigBlock& many_tx_block() {
    static const BigBlock f = make_big_block(4'817, false);
    return f;
}
const BigBlock& one_tx_block() {
    static const BigBlock f = make_big_block(6'664, true);
    return f;
}

// A chain at height 3 on the fixture's funding block, ready for block 4.
struct ReadyChain {
    TempDir dir;
    Mempool pool{100'000'000};
    Blockchain chain{dir.path(), &pool};

    explicit ReadyChain(const BigBlock& f, unsigned workers) {
        Quiet quiet;
        chain.set_script_check_workers(workers);
        if (!chain.initialize(kGenesisMessage)) throw std::runtime_error("initialize failed");
        std::string err;
        for (const Block& b : f.main) {
            if (!chain.add_block(b, err)) throw std::runtime_error(err);
        }
        Access::connect_unchecked(chain, f.funding);
        SignatureCache::shared().clear();
    }
};

void connect_cold(benchmark::State& state, const BigBlock& f) {
    const unsigned workers = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto ready = std::make_unique<ReadyChain>(f, workers);
        state.ResumeTiming();
        std::string err;
        if (!ready->chain.add_block(f.block, err)) state.SkipWithError(err.c_str());
        state.PauseTiming();
        ready.reset();
        state.ResumeTiming();
    }
    state.counters["inputs"] = static_cast<double>(f.block.transactions.size() == 2
                                                       ? f.block.transactions[1].inputs.size()
                                                       : f.block.transactions.size() - 1);
    state.counters["block_bytes"] = static_cast<double>(f.block.size());
}

void BM_AcceptPaymentToManyOutputs(benchmark::State& state) {
    const bool unchecked = state.range(0) == 1;
    static const std::vector<Block> main = cached_main_chain(cache_dir(), 2);
    static const Block block = fan_out_block(main[1], 28'000);
    for (auto _ : state) {
        state.PauseTiming();
        Quiet quiet;
        TempDir dir;
        auto chain = std::make_unique<Blockchain>(dir.path());
        std::string err;
        bool ready = chain->initialize(kGenesisMessage);
        for (const Block& b : main) ready = ready && chain->add_block(b, err);
        if (!ready) {
            state.SkipWithError("no chain to add to");
            break;
        }
        state.ResumeTiming();
        if (unchecked) {
            Access::connect_unchecked(*chain, block);
        } else if (!chain->add_block(block, err)) {
            state.SkipWithError(err.c_str());
        }
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
    }
    state.counters["block_bytes"] = static_cast<double>(block.size());
}
BENCHMARK(BM_AcceptPaymentToManyOutputs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AcceptFillBlocksWhileGrowing(benchmark::State& state) {
    constexpr uint32_t kOutputs = 28'000;
    constexpr uint32_t kSnapshotHeight = 500;  // the chain writes a snapshot at every multiple of this height
    const uint32_t fills = static_cast<uint32_t>((state.range(0) + kOutputs - 1) / kOutputs);
    for (auto _ : state) {
        Quiet quiet;
        TempDir dir;
        Blockchain chain(dir.path());
        if (!chain.initialize(kGenesisMessage)) {
            state.SkipWithError("no chain");
            break;
        }
        // Empty blocks first, so that the snapshot falls due half-way through the fills (two blocks each).
        Block tip = genesis();
        std::string err;
        const uint32_t lead = fills < kSnapshotHeight ? kSnapshotHeight - fills : 0;
        bool ok = true;
        while (ok && tip.height < lead) {
            tip = build_block(tip.get_hash(), tip.height + 1, test_key(2).address);
            ok = chain.add_block(tip, err);
        }
        std::vector<double> ms;
        for (uint32_t k = 0; ok && k < fills; ++k) {
            const Block funding = build_block(tip.get_hash(), tip.height + 1, test_key(1).address);
            const Block payment = fan_out_block(funding, kOutputs);
            ok = chain.add_block(funding, err);
            const auto t0 = std::chrono::steady_clock::now();
            ok = ok && chain.add_block(payment, err);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            tip = payment;
        }
        if (!ok) {
            state.SkipWithError(err.c_str());
            break;
        }
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        state.counters["median_ms"] = median;
        state.counters["slowest_ms"] = sorted.back();
        state.counters["slowest_x_median"] = sorted.back() / median;
        state.counters["outputs"] = static_cast<double>(chain.utxo_set.size());
        state.SetIterationTime(std::accumulate(ms.begin(), ms.end(), 0.0) / 1000);
    }
}
const bool fill_registered = [] {
    const char* big = std::getenv("ZELMOR_BENCH_10M");
    auto* b = benchmark::RegisterBenchmark("BM_AcceptFillBlocksWhileGrowing", BM_AcceptFillBlocksWhileGrowing);
    b->Arg(1'000'000)->Arg(5'000'000);
    if (big && std::string(big) == "1") b->Arg(10'000'000);
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
    return true;
}();

void BM_ConnectManyTxBlockCold(benchmark::State& state) { connect_cold(state, many_tx_block()); }
void BM_ConnectOneTxBlockCold(benchmark::State& state) { connect_cold(state, one_tx_block()); }
BENCHMARK(BM_ConnectManyTxBlockCold)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ConnectOneTxBlockCold)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The longest wait of get_chain_state while the block is connected on another thread, and the longest on
// an idle chain over the same number of calls. `pooled`: the block's transactions wait in the memory pool
// first, as on a node that relayed them, so the connection also takes them out of it.
void query_during_block(benchmark::State& state, bool pooled) {
    const BigBlock& f = many_tx_block();
    double worst_busy = 0, worst_idle = 0, connect_ms = 0;
    for (auto _ : state) {
        ReadyChain ready(f, static_cast<unsigned>(state.range(0)));
        if (pooled) {
            for (size_t i = 1; i < f.block.transactions.size(); ++i) {
                Refusal why;
                if (!ready.pool.add_transaction(f.block.transactions[i], 0, why)) {
                    state.SkipWithError(("pool refused: " + refusal::text(why)).c_str());
                    return;
                }
            }
        }
        auto timed_call = [&] {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(ready.chain.get_chain_state());
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        };
        std::atomic<bool> done{false};
        std::string err;
        const auto start = Clock::now();
        std::thread adder([&] {
            if (!ready.chain.add_block(f.block, err)) std::cerr << "block refused: " << err << "\n";
            done = true;
        });
        size_t calls = 0;
        while (!done) {
            worst_busy = std::max(worst_busy, timed_call());
            ++calls;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        adder.join();
        connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (pooled && ready.pool.size() != 0) state.SkipWithError("the block's transactions stayed in the pool");
        for (size_t i = 0; i < calls; ++i) {
            worst_idle = std::max(worst_idle, timed_call());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    state.counters["worst_query_ms_during_block"] = worst_busy;
    state.counters["worst_query_ms_idle"] = worst_idle;
    state.counters["block_connect_ms"] = connect_ms;
}
void BM_QueryDuringFullBlock(benchmark::State& state) { query_during_block(state, false); }
void BM_QueryDuringFullBlockFromPool(benchmark::State& state) { query_during_block(state, true); }
BENCHMARK(BM_QueryDuringFullBlock)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_QueryDuringFullBlockFromPool)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
