// The pool's memory against the bytes it is said to hold: 20,000 payments admitted one by one, the process's
// heap in use and its resident set measured before and after. Run it on its own
// (--benchmark_filter=PoolMemory) for a resident figure that earlier benchmarks' freed memory does not blur.
#include <benchmark/benchmark.h>

#include "chain/mempool.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace {

using namespace zelmor;

constexpr size_t kPayments = 20'000;

// A signed-size payment: one input (72-byte signature, 33-byte key), two pay-to-key-hash outputs.
Transaction payment(uint64_t n) {
    Transaction tx;
    tx.timestamp = n;
    TxIn in;
    in.prevout = OutPoint(uint256(n + 1), 0);
    in.signature.assign(72, 0x30);
    in.pubkey.assign(33, 0x02);
    tx.inputs.push_back(in);
    tx.outputs.emplace_back(100'000, std::vector<uint8_t>(20, 0x11));
    tx.outputs.emplace_back(50'000, std::vector<uint8_t>(20, 0x22));
    return tx;
}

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
    for (auto _ : state) {
        malloc_trim(0);
        const double heap_before = heap_in_use();
        const double rss_before = resident_bytes();
        Mempool pool(300ull << 20);
        std::string err;
        for (uint64_t i = 0; i < kPayments; ++i)
            pool.add_transaction(payment(i), static_cast<int64_t>(1000 + rng() % 100'000), err);
        const double pooled = static_cast<double>(pool.size_bytes());
        state.counters["pooled_bytes"] = pooled;
        state.counters["heap_per_pooled_byte"] = (heap_in_use() - heap_before) / pooled;
        state.counters["resident_per_pooled_byte"] = (resident_bytes() - rss_before) / pooled;
    }
}
BENCHMARK(BM_PoolMemoryPerPooledByte)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
