// Header hashes per second on one thread: the plain way (serialise the header,
// double SHA-256 it, compare with the target) against the miner's search.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

#include "miner/header_hasher.h"

namespace {

using namespace zelmor::mining;

std::array<uint8_t, kHeaderSize> sample_header() {
    std::array<uint8_t, kHeaderSize> h{};
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 37 + 11);
    return h;
}

void BM_PlainHeaderHash(benchmark::State& state) {
    const auto base = sample_header();
    std::array<uint8_t, 32> target{};
    uint32_t nonce = 0;
    uint64_t hits = 0;
    for (auto _ : state) {
        std::vector<uint8_t> bytes(base.begin(), base.end());
        bytes[80] = static_cast<uint8_t>(nonce);
        bytes[81] = static_cast<uint8_t>(nonce >> 8);
        bytes[82] = static_cast<uint8_t>(nonce >> 16);
        bytes[83] = static_cast<uint8_t>(nonce >> 24);
        uint8_t d1[32], d2[32];
        SHA256(bytes.data(), bytes.size(), d1);
        SHA256(d1, 32, d2);
        hits += d2[31] <= target[31];
        ++nonce;
    }
    benchmark::DoNotOptimize(hits);
    state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainHeaderHash);

void BM_FastHeaderScan(benchmark::State& state) {
    const ShaEngine engine = static_cast<ShaEngine>(state.range(0));
    if (engine == ShaEngine::sha_ni && !cpu_has_sha_ni()) {
        state.SkipWithError("no SHA extensions on this CPU");
        return;
    }
    HeaderHasher hasher(engine);
    const std::array<uint8_t, 32> target{};  // never met: every nonce is hashed
    hasher.load(sample_header(), target);
    constexpr uint32_t kBatch = 4096;
    uint32_t nonce = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hasher.scan(nonce, 1, kBatch));
        nonce += kBatch;
    }
    state.SetLabel(sha_engine_name(engine));
    state.counters["hashes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FastHeaderScan)->Arg(static_cast<int>(ShaEngine::portable))->Arg(static_cast<int>(ShaEngine::sha_ni));

}  // namespace
