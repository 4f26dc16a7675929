// The pool's memory against what its limit counts: 50,000 payments admitted one by one, the process's heap in
// use and its resident set measured before and after, divided by the pool's usage (the figure its limit and
// getmempoolinfo's "usage" count) and by its wire bytes. Run it on its own (--benchmark_filter=PoolMemory)
// for a resident figure that earlier benchmarks' freed memory does not blur.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "chain/mempool.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

using namespace zelmor;

constexpr size_t kPayments = 50'000;

Transaction payment(uint64_t n) { return benchsupport::sample_payment(n); }

double resident_bytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double heap_in_use() { return static_cast<double>(mallinfo2().uordblks); }

void BM_PoolMemoryPerPooledByte(benchmark::State& state) {
    std::mt19937_64 rng(11);
    // Built before the measure starts, so that only what the pool keeps is counted.
    std::vector<Transaction> payments;
    payments.reserve(kPayments);
    for (uint64_t i = 0; i < kPayments; ++i) payments.push_back(payment(i));
    for (auto _ : state) {
        malloc_trim(0);
        const double heap_before = heap_in_use();
        const double rss_before = resident_bytes();
        Mempool pool(300ull << 20);
        Refusal why;
        for (const Transaction& tx : payments) pool.add_transaction(tx, static_cast<int64_t>(1000 + rng() % 100'000), why);
        const MempoolStats stats = pool.get_stats();
        const double pooled = static_cast<double>(stats.total_bytes);
        const double counted = static_cast<double>(stats.usage);
        const double heap = heap_in_use() - heap_before, resident = resident_bytes() - rss_before;
        state.counters["pooled"] = static_cast<double>(stats.count);
        state.counters["pooled_bytes"] = pooled;
        state.counters["counted_usage"] = counted;
        state.counters["heap_per_pooled_byte"] = heap / pooled;
        state.counters["resident_per_pooled_byte"] = resident / pooled;
        state.counters["heap_per_counted"] = heap / counted;
        state.counters["resident_per_counted"] = resident / counted;
    }
}
BENCHMARK(BM_PoolMemoryPerPooledByte)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
