// Header hashes per second on one thread: the plain way (serialise the header, double SHA-256 it, compare with
// the target) against the miner's search (midstate, SHA extensions where the CPU has them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/block_header.h"
#include "core/consensus.h"
#include "core/crypto.h"
#include "miner/header_hasher.h"
#include "miner/miner.h"

namespace {

using namespace zelmor;
using namespace zelmor::mining;

constexpr uint32_t kZeroTargetBits = 0x03000000;  // never met: every nonce is hashed

BlockHeader sample_header() {
    BlockHeader h;
    h.prev_block_hash = uint256::from_hex("00000000000f3c2e9a1b44d0c1e2f3a4b5c6d7e8f90112233445566778899aab");
    h.merkle_root = uint256::from_hex("5e1d2c3b4a5968778695a4b3c2d1e0f0f1e2d3c4b5a69788796a5b4c3d2e1f00");
    h.timestamp = 1'700'000'000;
    h.bits = kZeroTargetBits;
    return h;
}

void report_rate(benchmark::State& state, double hashes) {
    state.counters["hashes/s"] = benchmark::Counter(hashes, benchmark::Counter::kIsRate);
}

// Serialise, hash256, compare: what a worker does per nonce without a midstate.
void BM_PlainHeaderHash(benchmark::State& state) {
    BlockHeader h = sample_header();
    const uint256 target = difficulty::bits_to_target(h.bits);
    uint64_t hits = 0;
    for (auto _ : state) {
        hits += crypto::hash256(h.serialize()) <= target;
        ++h.nonce;
    }
    benchmark::DoNotOptimize(hits);
    report_rate(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlainHeaderHash);

// One step of a worker that tests every nonce on its own: the stop and template flags, the clock (twice on
// worker 0), the header's proof-of-work test and one shared counter increment.
void BM_PlainWorkerStep(benchmark::State& state) {
    BlockHeader h = sample_header();
    std::atomic<bool> stop{false}, changed{false};
    std::atomic<uint64_t> total{0};
    uint64_t hits = 0;
    auto last = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (stop) break;
        const auto now = std::chrono::steady_clock::now();
        if (now - last > std::chrono::seconds(1)) last = now;
        if (changed) h.nonce = 0;
        hits += h.check_proof_of_work();
        ++h.nonce;
        ++total;
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
    benchmark::DoNotOptimize(hits);
    report_rate(state, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlainWorkerStep);

void BM_FastHeaderScan(benchmark::State& state) {
    const auto engine = static_cast<ShaEngine>(state.range(0));
    if (!cpu_supports(engine)) {
        state.SkipWithError("this CPU cannot run the engine");
        return;
    }
    HeaderHasher hasher(engine);
    hasher.load(sample_header());
    constexpr uint32_t kBatch = 4096;  // the miner's own batch
    uint32_t nonce = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hasher.scan(nonce, 1, kBatch));
        nonce += kBatch;
    }
    state.SetLabel(sha_engine_name(engine));
    report_rate(state, static_cast<double>(state.iterations()) * kBatch);
}
BENCHMARK(BM_FastHeaderScan)
    ->Arg(static_cast<int>(ShaEngine::portable))
    ->Arg(static_cast<int>(ShaEngine::sha_ni))
    ->Arg(static_cast<int>(ShaEngine::avx2))
    ->Arg(static_cast<int>(ShaEngine::avx512))
    ->Arg(static_cast<int>(ShaEngine::sha_ni_avx512));

}  // namespace

namespace {

// The reference of the same run: OpenSSL's SHA-256 context fed 64-byte blocks, one stream on one
// thread. A nonce costs about two such blocks (the header's second block and the outer hash), so
// the counter also gives that rate as nonces per second.
void BM_OpenSslSha256Blocks(benchmark::State& state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    uint8_t block[64];
    std::memset(block, 0x5a, sizeof block);
    constexpr int kBlocks = 1024;
    for (auto _ : state) {
        for (int i = 0; i < kBlocks; ++i) EVP_DigestUpdate(ctx, block, sizeof block);
        benchmark::ClobberMemory();
    }
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
    const double blocks = static_cast<double>(state.iterations()) * kBlocks;
    state.counters["blocks/s"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate);
    state.counters["nonce-equivalents/s"] = benchmark::Counter(blocks / 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenSslSha256Blocks);

#if defined(__x86_64__)
// The SHA-extension bound of the same run: a nonce needs 61 double-round instructions after the
// midstate, the four rounds fixed per timestamp and the early exit at digest word 7. Here they run
// as eight independent chains, so only the instruction's throughput limits them; the hashes per
// second of this counter are what a search that did nothing else could reach.
constexpr int kRoundsPerNonce = 61;

__attribute__((target("sha,sse4.1"))) uint64_t double_rounds(uint64_t nonces) {
    __m128i s[8], t[8];
    for (int k = 0; k < 8; ++k) {
        s[k] = _mm_set1_epi32(k + 1);
        t[k] = _mm_set1_epi32(3 * k + 7);
    }
    const __m128i m = _mm_set1_epi32(0x428a2f98);
    // nonces * 61 instructions, eight per step.
    for (uint64_t i = 0; i < nonces * kRoundsPerNonce / 8; ++i) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            s[k] = _mm_sha256rnds2_epu32(s[k], t[k], m);
            __asm__ volatile("" : "+x"(s[k]));  // the compiler may neither fold nor drop a round
        }
    }
    uint64_t out = 0;
    for (int k = 0; k < 8; ++k) out += static_cast<uint64_t>(_mm_cvtsi128_si64(s[k]));
    return out;
}

void BM_ShaExtensionBound(benchmark::State& state) {
    if (!cpu_supports(ShaEngine::sha_ni)) {
        state.SkipWithError("no SHA extensions on this CPU");
        return;
    }
    constexpr uint64_t kNonces = 4096;
    for (auto _ : state) benchmark::DoNotOptimize(double_rounds(kNonces));
    report_rate(state, static_cast<double>(state.iterations()) * kNonces);
}
BENCHMARK(BM_ShaExtensionBound);

// The core's clock: a chain of dependent adds, one cycle each. Only an estimate (the clock may move
// with the load), good enough to turn a hash rate into cycles per nonce.
double core_hz() {
    static const double hz = [] {
        constexpr uint64_t kSteps = 1 << 20;  // 16 adds each
        double best = 1e300;
        for (int round = 0; round < 5; ++round) {
            uint64_t x = 0;
            const auto start = std::chrono::steady_clock::now();
            for (uint64_t i = 0; i < kSteps; ++i)
                __asm__ volatile(
                    "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
                    "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
                    "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
                    "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0"
                    : "+r"(x)
                    : "r"(i));
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
        }
        return 16.0 * kSteps / best;
    }();
    return hz;
}

// Each search path against the bound, interleaved in short turns so that load elsewhere on the
// machine hits both alike; the best turn of each counts. "of_bound" is the path's rate over the
// bound's, "of_avx512" over the AVX-512 path's (timed in the same turns), "cycles/nonce" uses the
// clock estimate above.
void BM_SearchAgainstShaBound(benchmark::State& state) {
    const auto engine = static_cast<ShaEngine>(state.range(0));
    if (!cpu_supports(engine) || !cpu_supports(ShaEngine::sha_ni)) {
        state.SkipWithError("this CPU cannot run the engine or has no SHA extensions");
        return;
    }
    HeaderHasher hasher(engine);
    hasher.load(sample_header());
    // The AVX-512 path is the second reference where the CPU has it.
    const bool vs_avx512 = cpu_supports(ShaEngine::avx512);
    HeaderHasher avx512(vs_avx512 ? ShaEngine::avx512 : ShaEngine::portable);
    avx512.load(sample_header());
    constexpr uint32_t kNonces = 1 << 13;
    double best_scan = 1e300, best_bound = 1e300, best_avx512 = 1e300;
    uint32_t nonce = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(hasher.scan(nonce, 1, kNonces));
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best_scan = std::min(best_scan, took.count());
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(double_rounds(kNonces));
        took = std::chrono::steady_clock::now() - start;
        best_bound = std::min(best_bound, took.count());
        if (vs_avx512) {
            start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(avx512.scan(nonce, 1, kNonces));
            took = std::chrono::steady_clock::now() - start;
            best_avx512 = std::min(best_avx512, took.count());
        }
        nonce += kNonces;
    }
    const double rate = kNonces / best_scan;
    state.SetLabel(sha_engine_name(engine));
    state.counters["hashes/s"] = rate;
    state.counters["bound_hashes/s"] = kNonces / best_bound;
    state.counters["of_bound"] = best_bound / best_scan;
    if (vs_avx512) state.counters["of_avx512"] = best_avx512 / best_scan;
    state.counters["cycles/nonce"] = core_hz() / rate;
}
BENCHMARK(BM_SearchAgainstShaBound)
    ->Arg(static_cast<int>(ShaEngine::sha_ni))
    ->Arg(static_cast<int>(ShaEngine::avx2))
    ->Arg(static_cast<int>(ShaEngine::avx512))
    ->Arg(static_cast<int>(ShaEngine::sha_ni_avx512))
    ->Iterations(2000);
#endif

}  // namespace

namespace {

// Worker 0's rate with the template of a 20,000-transaction pool against its rate with an empty template and
// fetches that cost nothing, in alternating turns of the same run (best turn of each). Worker 0 asks for a
// template every 10,000,000 of its hashes; the fetch (here 20 ms, what the node's getblocktemplate takes on
// such a pool, then a copy of the block as the miner program builds it) runs beside it, and only worker 0
// moves to the fetched template: what it loses against the empty case is what it loses against the other
// workers, which never reload on a periodic fetch. 4,100 payments fill a block. One worker, so its rate is the
// engine's whole rate.
Block full_pool_template(size_t transactions) {
    Block block;
    block.header = sample_header();
    for (size_t i = 0; i < transactions; ++i) {
        // The pool's payments: one signed input, two pay-to-key-hash outputs (about 200 bytes).
        Transaction tx;
        tx.type = TRANSFER;
        tx.timestamp = 1'700'000'000 + i;
        TxIn in;
        in.prevout = OutPoint(uint256(i + 1), 0);
        in.signature.assign(72, 0x30);
        in.pubkey.assign(33, 0x02);
        tx.inputs.push_back(std::move(in));
        tx.outputs.emplace_back(100'000, std::vector<uint8_t>(20, 0x11));
        tx.outputs.emplace_back(50'000, std::vector<uint8_t>(20, 0x22));
        block.transactions.push_back(std::move(tx));
    }
    return block;
}

double worker_zero_rate(const Block& tmpl, std::chrono::milliseconds fetch_time, std::chrono::milliseconds run) {
    Miner m(1);
    m.miner_address = "bench";
    m.callbacks.get_block_template = [&] {
        std::this_thread::sleep_for(fetch_time);
        return tmpl;
    };
    if (!m.start()) return 0;
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(run);
    const uint64_t hashes = m.stats.total_hashes;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    m.stop();
    return static_cast<double>(hashes) / took.count();
}

void BM_WorkerZeroWithFullPoolTemplate(benchmark::State& state) {
    const Block empty = full_pool_template(0);
    const Block full = full_pool_template(static_cast<size_t>(state.range(0)));
    double best_empty = 0, best_full = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 5; ++turn) {
            best_empty = std::max(best_empty, worker_zero_rate(empty, std::chrono::milliseconds(0),
                                                               std::chrono::milliseconds(2000)));
            best_full = std::max(best_full, worker_zero_rate(full, std::chrono::milliseconds(20),
                                                             std::chrono::milliseconds(2000)));
        }
    }
    state.counters["template_bytes"] = static_cast<double>(full.serialize().size());
    state.counters["empty_hashes/s"] = best_empty;
    state.counters["full_hashes/s"] = best_full;
    state.counters["full_over_empty"] = best_full / best_empty;
}
BENCHMARK(BM_WorkerZeroWithFullPoolTemplate)->Arg(4'100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
