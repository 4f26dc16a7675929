// Tables that grow by steps, each figure beside its pair from the same run:
// - BM_IndexConnectWhileGrowing/N/T: blocks of T transactions (4,000 payments about fill a block), each
//   touching a key already seen and, one in four, a new one, connected to the transaction index until it
//   holds N ids, across several growth steps of its id and key tables. `index_slowest_x_median`: the slowest block's connect against the median
//   block's. Beside it, the same ids inserted block by block into the id table alone, as the index keeps it
//   now (`growing_slowest_x_median`) and into the table it used before, which doubles in one step
//   (`one_step_slowest_x_median`); `one_step_worst_x_index_median`: the worst block of that table alone
//   against the median connect of the whole index, i.e. what one block paid for a doubling before.
// - BM_PoolFillAdmissions: a pool of the node's default limit (300 MiB) filled with payments from empty
//   until it is full, then 20,000 admissions more, each evicting: the slowest admission against the median
//   (`slowest_x_median`, and `fill_slowest_x_median` for the filling part). Beside it, the pool's id and
//   spent-outpoint slots inserted into the one-step table in the same numbers (`one_step_worst_x_median`:
//   its worst single insert against the median admission).
// Times are the benchmark thread's CPU time, so a busy machine inflates them less than wall time; they include
// the kernel's work on the thread's page faults, which on a virtual machine can cost tens of microseconds per
// small page and milliseconds per huge page. The index's connects are also given in wall time
// (`index_wall_*`), which counts any wait for the thread that brings a next table's pages in.
// - BM_FirstTouchOfATable/H: what first touching a fresh table's memory costs, small pages (0) or huge (1).
// Run: zelmor_bench --benchmark_filter='BM_FirstTouch|BM_IndexConnectWhileGrowing|BM_PoolFillAdmissions'
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "chain/mempool.h"
#include "chain/transaction_index.h"
#include "core/growing_table.h"
#include "flat_table_reference.h"
#include "platform/memory.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <vector>

namespace {

using namespace zelmor;

double clock_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double thread_cpu_seconds() { return clock_seconds(CLOCK_THREAD_CPUTIME_ID); }
double wall_seconds() { return clock_seconds(CLOCK_MONOTONIC); }

// The median, the 99th and 99.9th percentiles and the slowest: a single slow step on a shared machine may be
// the machine's (a page fault, the hypervisor), while a table that moves whole shows at its growth points.
struct Spread {
    double median = 0, p99 = 0, p999 = 0, slowest = 0;
};
Spread spread(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    return Spread{times[n / 2], times[std::min(n - 1, n * 99 / 100)], times[std::min(n - 1, n * 999 / 1000)], times.back()};
}

// Slot shapes of both tables: the same 8 bytes, named as each wants them.
struct GrowingSlot {
    uint32_t tag = 0;
    uint32_t ref = 0;
};
struct OneStepSlot {
    uint32_t entry = 0;
    uint32_t hash = 0;
};
// The pool's slots are 16 bytes: an entry pointer beside the hash.
struct PoolSlot {
    uint64_t entry = 0;
    uint32_t hash = 0;
    uint32_t input = 0;
};

void BM_IndexConnectWhileGrowing(benchmark::State& state) {
    const size_t target = static_cast<size_t>(state.range(0));
    const size_t block_txs = static_cast<size_t>(state.range(1));
    std::vector<double> index_times, index_wall, growing_times, one_step_times;
    for (auto _ : state) {
        std::mt19937_64 rng(5);
        TransactionIndex index;
        GrowingTable<GrowingSlot> growing;
        bench_reference::FlatTable<OneStepSlot> one_step;
        std::vector<std::vector<uint8_t>> keys;
        uint32_t number = 0;
        for (uint32_t height = 0; index.size() < target; ++height) {
            TransactionIndex::BlockEntries block;
            block.height = height;
            for (uint32_t i = 0; i < block_txs; ++i) {
                uint256 txid;
                for (size_t w = 0; w < 4; ++w) {
                    const uint64_t r = rng();
                    for (size_t b = 0; b < 8; ++b) txid.data[w * 8 + b] = static_cast<uint8_t>(r >> (8 * b));
                }
                block.txids.push_back(txid);
                if (keys.empty() || rng() % 4 == 0) {
                    keys.emplace_back(20);
                    for (auto& b : keys.back()) b = static_cast<uint8_t>(rng());
                    block.touches.emplace_back(keys.back(), i);
                }
                block.touches.emplace_back(keys[rng() % keys.size()], i);
                // A transaction touches each key once.
                if (block.touches.size() >= 2 && block.touches.back() == block.touches[block.touches.size() - 2])
                    block.touches.pop_back();
            }
            const double wall = wall_seconds();
            double start = thread_cpu_seconds();
            index.connect(block);
            index_times.push_back(thread_cpu_seconds() - start);
            index_wall.push_back(wall_seconds() - wall);

            start = thread_cpu_seconds();
            for (const uint256& txid : block.txids) {
                const uint32_t tag = static_cast<uint32_t>(uint256_bucket_hash(txid));
                growing.insert(GrowingSlot{tag, ++number});
            }
            growing_times.push_back(thread_cpu_seconds() - start);

            number -= static_cast<uint32_t>(block_txs);
            start = thread_cpu_seconds();
            for (const uint256& txid : block.txids) {
                const uint32_t hash = static_cast<uint32_t>(uint256_bucket_hash(txid));
                one_step.insert(OneStepSlot{++number, hash});
            }
            one_step_times.push_back(thread_cpu_seconds() - start);
        }
        benchmark::DoNotOptimize(growing.size() + one_step.size());
    }
    const Spread index = spread(index_times), growing = spread(growing_times), one_step = spread(one_step_times);
    const Spread wall = spread(index_wall);
    state.counters["blocks"] = static_cast<double>(index_times.size());
    state.counters["index_median_ms"] = index.median * 1e3;
    state.counters["index_slowest_ms"] = index.slowest * 1e3;
    state.counters["index_slowest_x_median"] = index.slowest / index.median;
    state.counters["index_p99_x_median"] = index.p99 / index.median;
    state.counters["index_slowest_block"] =
        static_cast<double>(std::max_element(index_times.begin(), index_times.end()) - index_times.begin());
    // Wall time: also what waiting for a helper thread costs, and what the machine's other work adds.
    state.counters["index_wall_slowest_x_median"] = wall.slowest / wall.median;
    state.counters["index_wall_p99_x_median"] = wall.p99 / wall.median;
    state.counters["index_wall_slowest_block"] =
        static_cast<double>(std::max_element(index_wall.begin(), index_wall.end()) - index_wall.begin());
    state.counters["growing_slowest_x_median"] = growing.slowest / growing.median;
    state.counters["one_step_slowest_x_median"] = one_step.slowest / one_step.median;
    state.counters["one_step_worst_x_index_median"] = one_step.slowest / index.median;
}

Transaction payment(uint64_t n) { return benchsupport::sample_payment(n); }

void BM_PoolFillAdmissions(benchmark::State& state) {
    constexpr size_t kAtFull = 20'000;
    std::vector<double> fill, all;
    std::vector<double> one_step_inserts;
    double pooled = 0;
    for (auto _ : state) {
        std::mt19937_64 rng(3);
        Mempool pool(300ull << 20);
        bench_reference::FlatTable<PoolSlot> ids, spent;
        Refusal why;
        size_t after_full = 0;
        for (uint64_t n = 0; after_full < kAtFull; ++n) {
            const Transaction tx = payment(n);
            const int64_t fee = static_cast<int64_t>(1'000 + rng() % 100'000);
            const bool full = pool.get_stats().usage + Mempool::entry_usage(tx) > (300ull << 20);
            const double start = thread_cpu_seconds();
            const bool admitted = pool.add_transaction(tx, fee, why);
            const double took = thread_cpu_seconds() - start;
            benchmark::DoNotOptimize(admitted);
            all.push_back(took);
            if (full) {
                ++after_full;
                continue;
            }
            fill.push_back(took);
            // The same slots in the one-step table: one for the id, one per input.
            const uint32_t hash = static_cast<uint32_t>(rng());
            const double before = thread_cpu_seconds();
            ids.insert(PoolSlot{n + 1, hash, 0});
            spent.insert(PoolSlot{n + 1, hash ^ 0x5bd1e995u, 0});
            one_step_inserts.push_back(thread_cpu_seconds() - before);
        }
        pooled = static_cast<double>(pool.size());
    }
    const Spread a = spread(all), f = spread(fill), o = spread(one_step_inserts);
    state.counters["pooled_at_full"] = pooled;
    state.counters["median_us"] = a.median * 1e6;
    state.counters["slowest_us"] = a.slowest * 1e6;
    state.counters["slowest_x_median"] = a.slowest / a.median;
    state.counters["p999_x_median"] = a.p999 / a.median;
    state.counters["fill_slowest_x_median"] = f.slowest / f.median;
    state.counters["one_step_worst_x_median"] = o.slowest / a.median;
    state.counters["slowest_admission"] = static_cast<double>(std::max_element(all.begin(), all.end()) - all.begin());
}

// What the kernel charges this thread to first touch a fresh table of 64 MiB, on small pages and on huge
// pages: the floor under any step that brings a new table's memory in (`ms_per_2mib`).
void BM_FirstTouchOfATable(benchmark::State& state) {
    const bool huge = state.range(0) != 0;
    constexpr size_t kBytes = size_t{64} << 20;
    double seconds = 0;
    for (auto _ : state) {
        auto* table = static_cast<volatile unsigned char*>(platform::allocate_table(kBytes, huge));
        const double start = thread_cpu_seconds();
        for (size_t at = 0; at < kBytes; at += 4096) table[at] = 1;
        seconds = thread_cpu_seconds() - start;
        platform::free_table(const_cast<unsigned char*>(table), kBytes);
    }
    state.counters["ms_per_2mib"] = seconds * 1e3 / static_cast<double>(kBytes >> 21);
}

BENCHMARK(BM_FirstTouchOfATable)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexConnectWhileGrowing)
    ->Args({1'000'000, 4'000})
    ->Args({4'000'000, 4'000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_PoolFillAdmissions)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
