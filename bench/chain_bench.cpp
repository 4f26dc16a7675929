// The chain's hot paths: pool admission and block selection at 50,000 entries, block reads from a 5,000-block
// file set, connecting blocks as the chain grows, and start-up from the snapshot against a full replay.
//
// The connection benchmark uses real, mined blocks; they are mined once (a few minutes on several cores) and
// kept in $ZELMOR_BENCH_CACHE (default: ./bench-fixtures).
#include "bench_support.h"
#include <benchmark/benchmark.h>

#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>

namespace {

using zelmor::benchsupport::Quiet;
using zelmor::benchsupport::cache_dir;

using namespace zelmor;
using namespace zelmor::testsupport;
using Access = BlockchainTestAccess;

constexpr size_t kPoolEntries = 50'000;



// An unsigned transfer with one input and two outputs (a typical payment), distinct per n.
Transaction pool_tx(uint64_t n, const std::optional<OutPoint>& parent = std::nullopt) {
    return benchsupport::sample_payment(n, parent);
}

// A pool of 50,000 entries at random fee rates; every tenth entry spends an output of the one before it.
std::unique_ptr<Mempool> full_pool(uint64_t& max_bytes) {
    std::mt19937_64 rng(7);
    std::vector<Transaction> txs;
    txs.reserve(kPoolEntries);
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < kPoolEntries; ++i) {
        std::optional<OutPoint> parent;
        if (i % 10 == 9) parent = OutPoint(txs.back().get_txid(), 1);
        txs.push_back(pool_tx(i, parent));
        bytes += Mempool::entry_usage(txs.back());  // what the limit counts: full at 50,000
    }
    max_bytes = bytes;
    auto pool = std::make_unique<Mempool>(max_bytes);
    Refusal err;
    for (const Transaction& tx : txs) pool->add_transaction(tx, static_cast<int64_t>(1000 + rng() % 100'000), err);
    return pool;
}

// Admission into a full pool: every admission evicts the cheapest entry first.
void BM_PoolAdmissionIntoFullPool(benchmark::State& state) {
    uint64_t max_bytes = 0;
    auto pool = full_pool(max_bytes);
    std::vector<Transaction> newcomers;
    for (uint64_t i = 0; i < 200'000; ++i) {
        newcomers.push_back(pool_tx(10'000'000 + i));
        newcomers.back().get_txid();
    }
    size_t next = 0;
    Refusal err;
    for (auto _ : state) {
        if (next == newcomers.size()) {
            state.PauseTiming();
            pool = full_pool(max_bytes);
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(pool->add_transaction(newcomers[next++], 200'000, err));
    }
    state.counters["entries"] = static_cast<double>(pool->size());
}
BENCHMARK(BM_PoolAdmissionIntoFullPool)->Unit(benchmark::kMicrosecond);

// A block template's selection over the whole pool, with a 1,000,000-byte budget.
void BM_TemplateSelection50k(benchmark::State& state) {
    uint64_t max_bytes = 0;
    auto pool = full_pool(max_bytes);
    size_t chosen = 0;
    for (auto _ : state) {
        auto txs = pool->get_transactions_for_block(1'000'000);
        chosen = txs.size();
        benchmark::DoNotOptimize(txs.data());
    }
    state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_TemplateSelection50k)->Unit(benchmark::kMillisecond);

// The pool's answer to a MEMPOOL request: every entry, in selection order.
void BM_SelectWholePool50k(benchmark::State& state) {
    uint64_t max_bytes = 0;
    auto pool = full_pool(max_bytes);
    for (auto _ : state) benchmark::DoNotOptimize(pool->get_transactions_for_block(314'572'800).size());
}
BENCHMARK(BM_SelectWholePool50k)->Unit(benchmark::kMillisecond);

// The same answer as it is sent: only the ids, no transaction built.
void BM_SelectWholePoolIds50k(benchmark::State& state) {
    uint64_t max_bytes = 0;
    auto pool = full_pool(max_bytes);
    for (auto _ : state) benchmark::DoNotOptimize(pool->get_txids_for_block(314'572'800).size());
}
BENCHMARK(BM_SelectWholePoolIds50k)->Unit(benchmark::kMillisecond);

// A data directory holding a chain of `count` synthetic blocks (not mined: replay and reads do not check
// proof of work), each with a coinbase and one payment, with its store and snapshot written.
struct SyntheticChain {
    TempDir dir;
    std::vector<uint256> hashes;

    explicit SyntheticChain(uint32_t count) {
        Quiet quiet;
        Blockchain chain(dir.path());
        chain.initialize(kGenesisMessage);
        const TestKey& key = test_key(1);
        Block prev = genesis();
        std::optional<std::pair<OutPoint, TxOut>> coin;
        for (uint32_t h = 1; h <= count; ++h) {
            std::vector<Transaction> txs;
            if (coin) txs.push_back(spend(key, coin->first, coin->second, key, 799'000'000));
            Block b = build_block(prev.get_hash(), h, key.address, txs, 1'000'000, 0, false);
            Access::connect_unchecked(chain, b);
            hashes.push_back(b.get_hash());
            coin = std::make_pair(OutPoint(b.transactions[0].get_txid(), 0), b.transactions[0].outputs[0]);
            prev = std::move(b);
        }
        chain.save_state();
        chain.save_snapshot();
    }
};

SyntheticChain& five_thousand() {
    static SyntheticChain chain(5'000);
    return chain;
}

// Reading block N of a 5,000-block file set: the cost does not depend on N (the read seeks to a kept offset).
void BM_ReadBlockByHeight(benchmark::State& state) {
    SyntheticChain& data = five_thousand();
    Quiet quiet;
    Blockchain chain(data.dir.path());
    chain.initialize(kGenesisMessage);
    const uint32_t height = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(chain.get_block_by_height(height));
}
BENCHMARK(BM_ReadBlockByHeight)->Arg(1)->Arg(999)->Arg(2'500)->Arg(4'999)->Unit(benchmark::kMicrosecond);

// Start-up at 5,000 blocks: loading the snapshot against replaying every block from the block files.
void BM_StartupFromSnapshot(benchmark::State& state) {
    SyntheticChain& data = five_thousand();
    Quiet quiet;
    for (auto _ : state) {
        Blockchain chain(data.dir.path());
        if (!chain.initialize(kGenesisMessage)) state.SkipWithError("start-up failed");
    }
}
BENCHMARK(BM_StartupFromSnapshot)->Unit(benchmark::kMillisecond);

void BM_StartupByReplay(benchmark::State& state) {
    SyntheticChain& data = five_thousand();
    Quiet quiet;
    const std::string snapshot = data.dir.path() + "/snapshot.dat";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(snapshot);
        state.ResumeTiming();
        Blockchain chain(data.dir.path());
        if (!chain.initialize(kGenesisMessage)) state.SkipWithError("start-up failed");
    }
}
BENCHMARK(BM_StartupByReplay)->Unit(benchmark::kMillisecond);

// Connecting mined blocks through add_block: the first 1,000 on a new chain, then 4,000 more on top of them.
// The cost per block must not grow with the chain's length.
void connect_blocks(benchmark::State& state, size_t before, size_t count) {
    const std::vector<Block> blocks = cached_main_chain(cache_dir(), static_cast<uint32_t>(before + count));
    Quiet quiet;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<TempDir>();
        auto chain = std::make_unique<Blockchain>(dir->path());
        chain->initialize(kGenesisMessage);
        std::string err;
        for (size_t i = 0; i < before; ++i) chain->add_block(blocks[i], err);
        state.ResumeTiming();
        for (size_t i = before; i < before + count; ++i) {
            if (!chain->add_block(blocks[i], err)) state.SkipWithError(err.c_str());
        }
        state.PauseTiming();
        chain.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["per_block"] = benchmark::Counter(static_cast<double>(count),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_ConnectFirst1000Blocks(benchmark::State& state) { connect_blocks(state, 0, 1'000); }
void BM_ConnectNext4000Blocks(benchmark::State& state) { connect_blocks(state, 1'000, 4'000); }
BENCHMARK(BM_ConnectFirst1000Blocks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ConnectNext4000Blocks)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same without the snapshot that every 500th block rewrites (its size follows the unspent set): blocks
// 1 to 499 against blocks 4,501 to 4,999.
void BM_Connect499BlocksFromHeight1(benchmark::State& state) { connect_blocks(state, 0, 499); }
void BM_Connect499BlocksFromHeight4501(benchmark::State& state) { connect_blocks(state, 4'500, 499); }
BENCHMARK(BM_Connect499BlocksFromHeight1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Connect499BlocksFromHeight4501)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
