// One node syncing a chain of N blocks from another over loopback: handshake,
// GETBLOCKS rounds, one GETDATA and one BLOCK per block, validation and
// storage. The maintenance clock is moved as soon as a round has been fetched,
// so the figure is the cost of the protocol and of the chain, not of the
// ten-second pass interval. Reported per block: it should stay flat as N grows.
#include <benchmark/benchmark.h>

#include "support/chain_node.h"

#include <chrono>
#include <iostream>
#include <sstream>

namespace {

using namespace zelmor;
using namespace zelmor::testing;

// The same cache as the chain benchmarks, so the blocks are mined once for both.
std::string cache_dir() {
    const char* env = std::getenv("ZELMOR_BENCH_CACHE");
    return env ? env : "bench-fixtures";
}

// Silences progress and diagnostics while set-up and the sync run.
class Quiet {
public:
    Quiet() : out_(std::cout.rdbuf(sink_.rdbuf())), err_(std::cerr.rdbuf(sink_.rdbuf())) {}
    ~Quiet() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    std::ostringstream sink_;
    std::streambuf* out_;
    std::streambuf* err_;
};

void BM_SyncFromPeer(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    const std::vector<Block> blocks = testsupport::cached_main_chain(cache_dir(), count);
    Quiet quiet;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string a_ip = "127.0.0." + std::to_string(200 + 2 * (round % 20));
        const std::string b_ip = "127.0.0." + std::to_string(201 + 2 * (round % 20));
        ++round;
        auto ahead = std::make_unique<ChainNode>(a_ip);
        auto behind = std::make_unique<ChainNode>(b_ip);
        if (!ahead->add_blocks(blocks) || !ahead->node.start() || !behind->node.start()) {
            state.SkipWithError("set-up failed");
            return;
        }
        state.ResumeTiming();

        ahead->node.net.connect_to_peer(behind->node.ip, behind->node.port);
        uint32_t last = 0;
        while (behind->height() < count) {
            // A round is done when the height stops moving for a moment.
            wait_for([&] { return behind->height() == count; }, std::chrono::milliseconds(50));
            const uint32_t h = behind->height();
            if (h == last && h < count) behind->node.advance(10);
            last = h;
        }

        state.PauseTiming();
        behind.reset();
        ahead.reset();
        state.ResumeTiming();
    }
    state.counters["blocks"] = count;
    state.counters["per_block"] = benchmark::Counter(static_cast<double>(count) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SyncFromPeer)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
