// The unspent set as it grows, each figure beside its pair from the same run:
// - BM_FillWhileGrowing/N: blocks of 28,000 one-unit outputs (28 transactions, each spending one output and
//   paying 1,000 to one of 50 key hashes) connected one after another until the set holds N outputs, the
//   address index kept in step: the slowest block's CPU time against the median block's (`slowest_x_median`).
// - BM_ReplayFromNothing/N: a replay as a reorganisation or a start-up does it (a set aside, told the count
//   to expect, its index made once at the end) up to N outputs, with blocks of 1,000 transactions each
//   spending one output and paying three: CPU seconds (`replay_cpu_s`); run at N and 2N for the cost per
//   doubling. Then the same replay again beside the finished set, as a reorganisation builds its new state
//   beside the live one: its CPU against the first (`again_x_first`), and the process's peak RSS during it
//   against its RSS at rest with the one set (`peak_x_rest`). `rss_per_output`: the bytes of resident memory
//   the finished set holds per output (the RSS it gives back when destroyed).
// Times are the benchmark thread's CPU time, so a busy machine inflates them less than wall time.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/utxo.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zelmor;
using benchsupport::take_random;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Resident and peak resident bytes of the process (/proc/self/status).
size_t status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(want, 0) == 0) return static_cast<size_t>(std::stoull(line.substr(want.size()))) * 1024;
    }
    return 0;
}
size_t rss_bytes() { return status_bytes("VmRSS"); }
size_t peak_rss_bytes() { return status_bytes("VmHWM"); }
// Starts a new peak from the current RSS.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::vector<std::vector<uint8_t>> key_hashes(size_t n, std::mt19937_64& rng) {
    std::vector<std::vector<uint8_t>> keys(n, std::vector<uint8_t>(20));
    for (auto& k : keys)
        for (auto& b : k) b = static_cast<uint8_t>(rng());
    return keys;
}

// Blocks made the same way from the same seed, so that a replay can be run twice without keeping them.
class Blocks {
public:
    Blocks(int txs, int outputs_each, size_t keys) : txs_(txs), outputs_(outputs_each), keys_(key_hashes(keys, rng_)) {}
    std::vector<Transaction> next() {
        std::vector<Transaction> block(static_cast<size_t>(txs_));
        for (Transaction& tx : block) {
            tx.timestamp = counter_++;
            if (!unspent_.empty()) {
                TxIn in;
                in.prevout = take_random(unspent_, rng_);
                tx.inputs.push_back(in);
            }
            const auto& key = keys_[rng_() % keys_.size()];
            for (int j = 0; j < outputs_; ++j) tx.outputs.push_back(TxOut(1, key));
        }
        for (const Transaction& tx : block) {
            const uint256 txid = tx.get_txid();
            for (uint32_t j = 0; j < tx.outputs.size(); ++j) unspent_.emplace_back(txid, j);
        }
        return block;
    }
    size_t unspent() const { return unspent_.size(); }

private:
    std::mt19937_64 rng_{11};
    int txs_, outputs_;
    std::vector<std::vector<uint8_t>> keys_;
    std::vector<OutPoint> unspent_;
    uint64_t counter_ = 0;
};

// Connects one block: the reads of the outputs it spends (as validation does: asked for ahead, then one by
// one), the preparation, the apply.
double connect(UTXOSet& set, const std::vector<Transaction>& block) {
    const double start = thread_cpu_seconds();
    set.prefetch_spends(block);
    for (const Transaction& tx : block)
        for (const TxIn& in : tx.inputs) benchmark::DoNotOptimize(set.get_utxo(in.prevout));
    std::vector<UTXOSet::Entry> released;
    set.apply_block(block, UTXOSet::prepare_outputs(block), released);
    const double spent = thread_cpu_seconds() - start;
    released.clear();
    return spent;
}

void BM_FillWhileGrowing(benchmark::State& state) {
    const size_t outputs = static_cast<size_t>(state.range(0));
    std::vector<double> times;
    for (auto _ : state) {
        Blocks blocks(28, 1'000, 50);
        UTXOSet set;
        while (set.size() < outputs) {
            const std::vector<Transaction> block = blocks.next();
            times.push_back(connect(set, block));
        }
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    state.counters["blocks"] = static_cast<double>(times.size());
    state.counters["median_ms"] = median * 1e3;
    state.counters["slowest_ms"] = sorted.back() * 1e3;
    state.counters["slowest_x_median"] = sorted.back() / median;
}

double replay(UTXOSet& set, size_t outputs, uint64_t expected) {
    Blocks blocks(1'000, 3, 200'000);
    double cpu = 0;
    const double start = thread_cpu_seconds();
    set.defer_address_index();
    set.reserve(expected);
    cpu += thread_cpu_seconds() - start;
    while (blocks.unspent() < outputs) {
        const std::vector<Transaction> block = blocks.next();
        cpu += connect(set, block);
    }
    const double end = thread_cpu_seconds();
    set.build_address_index();
    return cpu + thread_cpu_seconds() - end;
}

void BM_ReplayFromNothing(benchmark::State& state) {
    const size_t outputs = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        ::malloc_trim(0);
        const size_t before = rss_bytes();
        auto live = std::make_unique<UTXOSet>();
        const double first = replay(*live, outputs, 0);
        ::malloc_trim(0);
        const size_t rest = rss_bytes();
        reset_peak_rss();
        auto aside = std::make_unique<UTXOSet>();
        const double again = replay(*aside, outputs, live->size());
        const size_t peak = peak_rss_bytes();
        aside.reset();
        ::malloc_trim(0);
        const uint64_t held = live->size();
        const size_t with_set = rss_bytes();
        live.reset();
        ::malloc_trim(0);
        const size_t without_set = rss_bytes();
        state.counters["replay_cpu_s"] = first;
        state.counters["again_x_first"] = again / first;
        state.counters["peak_x_rest"] = static_cast<double>(peak) / static_cast<double>(rest);
        state.counters["rss_per_output"] = static_cast<double>(with_set - without_set) / static_cast<double>(held);
        state.counters["rest_rss_mb"] = static_cast<double>(rest - before) / 1e6;
    }
}

// ZELMOR_BENCH_10M=1 adds 10M outputs to both.
const bool registered = [] {
    const char* big = std::getenv("ZELMOR_BENCH_10M");
    const bool ten = big && std::string(big) == "1";
    std::vector<int64_t> fill = {1'000'000, 5'000'000};
    std::vector<int64_t> replays = {1'250'000, 2'500'000, 5'000'000};
    if (ten) {
        fill.push_back(10'000'000);
        replays.push_back(10'000'000);
    }
    for (const int64_t n : fill)
        benchmark::RegisterBenchmark("BM_FillWhileGrowing", BM_FillWhileGrowing)
            ->Arg(n)->Iterations(1)->Unit(benchmark::kSecond);
    for (const int64_t n : replays)
        benchmark::RegisterBenchmark("BM_ReplayFromNothing", BM_ReplayFromNothing)
            ->Arg(n)->Iterations(1)->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace
