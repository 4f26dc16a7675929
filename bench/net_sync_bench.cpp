// One node syncing a chain of N blocks from another over loopback: handshake,
// GETBLOCKS rounds, one GETDATA and one BLOCK per block, validation and
// storage, timed on the wall clock with no clock moved (a round that waited
// for the maintenance pass would show as seconds). Two forms:
//   BM_SyncFromPeer      two managers in this process;
//   BM_SyncTwoProcesses  two real zelmord processes: A holds N blocks, B starts
//                        on the genesis block with --addnode A; the time runs
//                        from B's start until its getblockcount reaches N.
// Reported per block and as blocks/s; the 4,000-block run also reports its
// time as a ratio of the 2,000-block run's (2.0 is linear).
#include "bench_support.h"
#include <benchmark/benchmark.h>

#include "node_process.h"
#include "support/chain_node.h"

#include <map>
#include <thread>

#include <chrono>
#include <iostream>
#include <sstream>

namespace {

using zelmor::benchsupport::Quiet;
using zelmor::benchsupport::cache_dir;

using namespace zelmor;
using namespace zelmor::testing;

// The same cache as the chain benchmarks, so the blocks are mined once for both.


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
        if (!wait_for([&] { return behind->height() == count; }, std::chrono::milliseconds(120000))) {
            state.SkipWithError("sync did not finish within 120 s");
            return;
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

// Seconds of the last BM_SyncTwoProcesses run per block count, for the ratio.
std::map<uint32_t, double>& process_sync_seconds() {
    static std::map<uint32_t, double> seconds;
    return seconds;
}

void BM_SyncTwoProcesses(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    const std::vector<Block> blocks = testsupport::cached_main_chain(cache_dir(), count);
    double seconds = 0;
    for (auto _ : state) {
        testsupport::TempDir dir;
        bench::NodeProcess a(dir.path() + "/a", "127.0.0.1");
        if (!a.wait_ready()) {
            state.SkipWithError("node A did not start");
            return;
        }
        for (const Block& b : blocks) {
            std::string err;
            if (!a.submit(b, err)) {
                state.SkipWithError(("node A refused a block: " + err).c_str());
                return;
            }
        }
        // B's first start mines its genesis block; that is not part of the sync.
        {
            bench::NodeProcess first(dir.path() + "/b", "127.0.0.1");
            if (!first.wait_ready() || first.stop() != 0) {
                state.SkipWithError("node B did not initialise");
                return;
            }
        }
        const auto t0 = std::chrono::steady_clock::now();
        bench::NodeProcess b(dir.path() + "/b", "127.0.0.1",
                             {"--addnode", "127.0.0.1:" + std::to_string(a.p2p_port)});
        bool done = false;
        while (!done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120)) {
            std::optional<int> h = b.block_count();
            done = h && *h >= static_cast<int>(count);
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!done) {
            state.SkipWithError("B did not reach the height within 120 s");
            return;
        }
        state.SetIterationTime(seconds);
    }
    process_sync_seconds()[count] = seconds;
    state.counters["blocks"] = count;
    state.counters["blocks_per_s"] = count / seconds;
    if (count == 4000 && process_sync_seconds().count(2000))
        state.counters["time_vs_2000"] = seconds / process_sync_seconds()[2000];
}

BENCHMARK(BM_SyncTwoProcesses)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
