// Connecting a block's transactions to the unspent set: 1,000 payments (one input, two pay-to-key-hash
// outputs) per block on a set of 1,000,000 entries. The set keeps its index by key hash in step; the
// reference, measured in the same run, is the bare outpoint map the set was before it had the index, applied
// the same way (entries prepared ahead, spent ones handed back). Both count the preparation and the locked
// part; the freeing of handed-back entries is left out of both, as the chain does it after its lock.
#include "core/utxo.h"

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

namespace {

using namespace zelmor;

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
            const size_t pick = rng_() % unspent_.size();
            in.prevout = unspent_[pick];
            unspent_[pick] = unspent_.back();
            unspent_.pop_back();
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

void BM_ApplyBlockIndexedSet(benchmark::State& state) {
    const auto entries = initial_entries();
    UTXOSet set;
    for (const auto& [out, output] : entries) set.add_utxo(out, output);
    BlockSource source(outpoints_of(entries));
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<Transaction> block = source.next();
        std::vector<UTXOSet::Entry> released;
        state.ResumeTiming();
        UTXOSet::PreparedOutputs prepared = UTXOSet::prepare_outputs(block);
        set.apply_block(block, std::move(prepared), released);
        state.PauseTiming();
        released.clear();
        prepared = {};
        state.ResumeTiming();
    }
}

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
                    std::swap(result.position->second, result.node.mapped());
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

BENCHMARK(BM_ApplyBlockPlainMap)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ApplyBlockIndexedSet)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
