// A reorganisation that disconnects 40 blocks and connects 41, on chains of 1,000 and 10,000 blocks, with
// readers running meanwhile: how long the switch takes, how long a reader of the unspent set and a reader
// that takes the chain lock waited at most during it, and, as the reference measured in the same run, how
// long connecting 40 blocks on the tip takes.
#include "bench_support.h"
#include <benchmark/benchmark.h>

#include "chain/blockchain.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using zelmor::benchsupport::Quiet;

using namespace zelmor;
using namespace zelmor::testsupport;
using Access = BlockchainTestAccess;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDepth = 40;

int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

void raise_to(std::atomic<int64_t>& max, int64_t value) {
    int64_t seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

void BM_Reorganisation40Blocks(benchmark::State& state) {
    const auto length = static_cast<uint32_t>(state.range(0));
    Quiet quiet;
    TempDir dir;
    Blockchain chain(dir.path());
    chain.initialize(kGenesisMessage);
    // A chain of synthetic blocks (replay trusts everything below the fork), each with a payment, so the
    // unspent set grows with it.
    const TestKey& key = test_key(1);
    uint256 prev = genesis().get_hash();
    std::optional<std::pair<OutPoint, TxOut>> coin;
    for (uint32_t h = 1; h <= length; ++h) {
        std::vector<Transaction> txs;
        if (coin) txs.push_back(spend(key, coin->first, coin->second, test_key(2), 400'000'000, 399'000'000));
        Block b = build_block(prev, h, key.address, txs, 1'000'000, 0, false);
        Access::connect_unchecked(chain, b);
        prev = b.get_hash();
        coin = std::make_pair(OutPoint(b.transactions[0].get_txid(), 0), b.transactions[0].outputs[0]);
    }
    chain.save_state();

    std::atomic<bool> stop{false};
    std::atomic<int64_t> utxo_wait{0}, chain_wait{0};
    std::thread utxo_reader([&] {
        while (!stop.load()) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(chain.utxo_set.get_balance(test_key(2).pubkey_hash));
            raise_to(utxo_wait, micros_since(start));
        }
    });
    std::thread chain_reader([&] {
        while (!stop.load()) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(chain.get_chain_state());
            raise_to(chain_wait, micros_since(start));
        }
    });

    int64_t max_utxo_wait = 0, max_chain_wait = 0, reorg_us = 0, reference_us = 0;
    uint64_t round = 0;
    std::string err;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        const ChainState tip = chain.get_chain_state();
        const uint32_t fork = tip.height - kDepth;
        const uint256 fork_hash = chain.get_block_hashes(fork, 1).front();
        const std::vector<Block> branch = mined_branch(fork_hash, fork, kDepth + 1, 3, 1000 + round);
        for (uint32_t i = 0; i < kDepth; ++i) chain.add_block(branch[i], err);
        const std::vector<Block> extension = mined_branch(branch.back().get_hash(), fork + kDepth + 1, kDepth, 4, 1000 + round);
        utxo_wait = 0;
        chain_wait = 0;
        state.ResumeTiming();

        const auto start = Clock::now();
        if (!chain.add_block(branch.back(), err)) state.SkipWithError(err.c_str());
        const int64_t took = micros_since(start);

        state.PauseTiming();
        reorg_us = std::max(reorg_us, took);
        max_utxo_wait = std::max(max_utxo_wait, utxo_wait.load());
        max_chain_wait = std::max(max_chain_wait, chain_wait.load());
        if (chain.get_chain_state().best_hash != branch.back().get_hash()) state.SkipWithError("no switch");
        // The reference: 40 blocks connected on the tip, in the same run.
        const auto ref_start = Clock::now();
        for (const Block& b : extension) chain.add_block(b, err);
        reference_us = std::max(reference_us, micros_since(ref_start));
        state.ResumeTiming();
    }
    stop = true;
    utxo_reader.join();
    chain_reader.join();
    state.counters["reorg_ms_max"] = static_cast<double>(reorg_us) / 1000.0;
    state.counters["utxo_reader_wait_ms_max"] = static_cast<double>(max_utxo_wait) / 1000.0;
    state.counters["locked_reader_wait_ms_max"] = static_cast<double>(max_chain_wait) / 1000.0;
    state.counters["connect_40_on_tip_ms_max"] = static_cast<double>(reference_us) / 1000.0;
    state.counters["reorg_over_connect_40"] =
        reference_us > 0 ? static_cast<double>(reorg_us) / static_cast<double>(reference_us) : 0.0;
}
BENCHMARK(BM_Reorganisation40Blocks)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
