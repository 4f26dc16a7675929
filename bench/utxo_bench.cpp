// The unspent set's costs, each beside the set it replaced (an ordered map of full outputs with its index by
// key hash, bench/utxo_map_reference.h) measured in the same run:
// - connecting a block's transactions: 1,000 payments (one input, two pay-to-key-hash outputs) per block on a
//   set of 1,000,000 entries, with the index kept in step; also against the bare outpoint map without any
//   index. All count the preparation and the locked part; the freeing of handed-back entries is left out, as
//   the chain does it after its lock.
// - a replay from nothing (what a reorganisation, and a start-up without a snapshot, do to the set) up to
//   0.5M, 1M and 2M unspent outputs: blocks of 1,000 transactions, each spending one output and paying three;
//   per block the connection's reads of the spent outputs, the preparation and the apply, then (new set) the
//   one sort of its address index. Time in `replay_s`, the heap the finished set holds in `bytes_per_output`
//   (glibc's count of bytes in use, before and after the set is destroyed).
#include "bench_support.h"
#include "core/utxo.h"
#include "utxo_map_reference.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <map>
#include <random>
#include <vector>

namespace {

using namespace zelmor;
using benchsupport::take_random;

constexpr uint64_t kEntries = 1'000'000;
constexpr int kPayments = 1'000;

uint256 random_id(std::mt19937_64& rng) {
    uint256 v;
    for (auto& b : v.data) b = static_cast<uint8_t>(rng());
    return v;
}

TxOut random_output(std::mt19937_64& rng) {
    std::vector<uint8_t> h(20);
    for (auto& b : h) b = static_cast<uint8_t>(rng());
    return TxOut(1'000 + static_cast<int64_t>(rng() % 1'000'000), h);
}

// The blocks to connect, each spending entries that exist when it comes, drawn from `unspent`.
class BlockSource {
public:
    explicit BlockSource(std::vector<OutPoint> unspent) : unspent_(std::move(unspent)) {}
    std::vector<Transaction> next() {
        std::vector<Transaction> block;
        for (int i = 0; i < kPayments; ++i) {
            Transaction tx;
            tx.timestamp = counter_++;
            TxIn in;
            in.prevout = take_random(unspent_, rng_);
            tx.inputs.push_back(in);
            tx.outputs.push_back(random_output(rng_));
            tx.outputs.push_back(random_output(rng_));
            for (uint32_t j = 0; j < 2; ++j) unspent_.emplace_back(tx.get_txid(), j);
            block.push_back(std::move(tx));
        }
        return block;
    }

private:
    std::vector<OutPoint> unspent_;
    std::mt19937_64 rng_{99};
    uint64_t counter_ = 0;
};

std::vector<std::pair<OutPoint, TxOut>> initial_entries() {
    std::mt19937_64 rng(5);
    std::vector<std::pair<OutPoint, TxOut>> entries;
    entries.reserve(kEntries);
    for (uint64_t i = 0; i < kEntries; ++i) entries.emplace_back(OutPoint(random_id(rng), 0), random_output(rng));
    return entries;
}

std::vector<OutPoint> outpoints_of(const std::vector<std::pair<OutPoint, TxOut>>& entries) {
    std::vector<OutPoint> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.first);
    return out;
}

// A set with the unspent set's interface (this one, or the one it replaced in the reference header).
template <class Set>
void apply_block_bench(benchmark::State& state) {
    const auto entries = initial_entries();
    Set set;
    for (const auto& [out, output] : entries) set.add_utxo(out, output);
    BlockSource source(outpoints_of(entries));
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<Transaction> block = source.next();
        std::vector<typename Set::Entry> released;
        state.ResumeTiming();
        typename Set::PreparedOutputs prepared = Set::prepare_outputs(block);
        set.apply_block(block, std::move(prepared), released);
        state.PauseTiming();
        released.clear();
        prepared = {};
        state.ResumeTiming();
    }
}

void BM_ApplyBlockIndexedSet(benchmark::State& state) { apply_block_bench<UTXOSet>(state); }

// The set as it was without its index: the same preparation, the same locked part.
void BM_ApplyBlockPlainMap(benchmark::State& state) {
    using Map = std::map<OutPoint, TxOut>;
    const auto entries = initial_entries();
    Map map(entries.begin(), entries.end());
    BlockSource source(outpoints_of(entries));
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<Transaction> block = source.next();
        std::vector<Map::node_type> released;
        state.ResumeTiming();
        std::vector<std::vector<Map::node_type>> prepared(block.size());
        Map staging;
        for (size_t t = 0; t < block.size(); ++t) {
            const uint256 txid = block[t].get_txid();
            for (size_t i = 0; i < block[t].outputs.size(); ++i) {
                auto it = staging.emplace(OutPoint(txid, static_cast<uint32_t>(i)), block[t].outputs[i]).first;
                prepared[t].push_back(staging.extract(it));
            }
        }
        for (size_t t = 0; t < block.size(); ++t) {
            for (const TxIn& in : block[t].inputs)
                if (auto spent = map.extract(in.prevout)) released.push_back(std::move(spent));
            for (auto& node : prepared[t]) {
                auto result = map.insert(std::move(node));
                if (!result.inserted) {
                    result.position->second = std::move(result.node.mapped());
                    released.push_back(std::move(result.node));
                }
            }
        }
        state.PauseTiming();
        released.clear();
        prepared.clear();
        state.ResumeTiming();
    }
}

// The set before its compact storage, the same way.
void BM_ApplyBlockMapUnspentSet(benchmark::State& state) { apply_block_bench<bench_reference::MapUnspentSet>(state); }

BENCHMARK(BM_ApplyBlockPlainMap)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ApplyBlockMapUnspentSet)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ApplyBlockIndexedSet)->Unit(benchmark::kMillisecond)->Iterations(200);

// ---- Replay from nothing, and the memory the result holds ----

size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Blocks that grow the set by 2,000 outputs each: a first one pays 3,000 outputs out of nothing, then every
// transaction spends a random unspent output and pays three, to one of 200,000 key hashes (a few outputs
// per address, some addresses with many).
class ReplayBlocks {
public:
    std::vector<Transaction> next() {
        std::vector<Transaction> block(1'000);
        for (Transaction& tx : block) {
            tx.timestamp = counter_++;
            if (!unspent_.empty()) {
                TxIn in;
                in.prevout = take_random(unspent_, rng_);
                tx.inputs.push_back(in);
            }
            for (int j = 0; j < 3; ++j)
                tx.outputs.push_back(TxOut(1'000 + static_cast<int64_t>(rng_() % 1'000'000), keys_[rng_() % keys_.size()]));
        }
        for (const Transaction& tx : block) {
            const uint256 txid = tx.get_txid();
            for (uint32_t j = 0; j < tx.outputs.size(); ++j) unspent_.emplace_back(txid, j);
        }
        return block;
    }
    size_t unspent() const { return unspent_.size(); }

    ReplayBlocks() {
        for (int k = 0; k < 200'000; ++k) {
            std::vector<uint8_t> h(20);
            for (auto& b : h) b = static_cast<uint8_t>(rng_());
            keys_.push_back(h);
        }
    }

private:
    std::vector<OutPoint> unspent_;
    std::vector<std::vector<uint8_t>> keys_;
    std::mt19937_64 rng_{7};
    uint64_t counter_ = 0;
};

// As the chain's replay does: the new set sorts its index once at the end.
void start_replay(UTXOSet& set) { set.defer_address_index(); }
void start_replay(bench_reference::MapUnspentSet&) {}
void finish_replay(UTXOSet& set) { set.build_address_index(); }
void finish_replay(bench_reference::MapUnspentSet&) {}

template <class Set>
void replay_bench(benchmark::State& state) {
    const size_t outputs = static_cast<size_t>(state.range(0));
    double seconds = 0;
    double bytes_per_output = 0;
    for (auto _ : state) {
        ReplayBlocks blocks;
        auto set = std::make_unique<Set>();
        start_replay(*set);
        while (blocks.unspent() < outputs) {
            // Each block is made untimed, and is gone before the set is measured.
            const std::vector<Transaction> block = blocks.next();
            const auto start = std::chrono::steady_clock::now();
            for (const Transaction& tx : block) {
                for (const TxIn& in : tx.inputs) benchmark::DoNotOptimize(set->get_utxo(in.prevout));
            }
            std::vector<typename Set::Entry> released;
            set->apply_block(block, Set::prepare_outputs(block), released);
            released.clear();
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        const auto start = std::chrono::steady_clock::now();
        finish_replay(*set);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t held = set->size();
        const size_t with_set = heap_in_use();
        set.reset();
        const size_t without_set = heap_in_use();
        bytes_per_output = static_cast<double>(with_set - without_set) / static_cast<double>(held);
    }
    state.counters["replay_s"] = seconds;
    state.counters["bytes_per_output"] = bytes_per_output;
}

void BM_ReplayCompactSet(benchmark::State& state) { replay_bench<UTXOSet>(state); }
void BM_ReplayMapUnspentSet(benchmark::State& state) { replay_bench<bench_reference::MapUnspentSet>(state); }

BENCHMARK(BM_ReplayMapUnspentSet)->Arg(500'000)->Arg(1'000'000)->Arg(2'000'000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ReplayCompactSet)->Arg(500'000)->Arg(1'000'000)->Arg(2'000'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
