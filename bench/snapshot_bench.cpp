// The snapshot at 1M and 5M unspent outputs (each paying a key hash of its own, connected without checks from
// blocks of 20,000-output payments), each figure beside its pair measured in the same run:
// - start-up from the snapshot, whole and the transaction index's part of it (loading its records), in CPU
//   time: per doubling of the set they should grow at most 2.1x. BM_SnapshotStartup starts the chain again
//   and again in this process, whose heap and freed pages the next start reuses; BM_SnapshotStartupProcess
//   starts it in a fresh process each time, as zelmord starts (every page it uses is a new one);
// - start-up without the snapshot (BM_ReplayStartupProcess: every block replayed from the block files, the
//   set and the transaction index built again, a new snapshot written), in a fresh process: the same goal;
// - a clean stop's snapshot write (save_snapshot) against writing and syncing the same number of bytes through
//   the same temporary-file path: the goal is at most 2x.
// One data directory is held at a time; the 5M one takes about 2 GB of memory while it is built.
// For the start-up's per-doubling figure at 10M, run with ZELMOR_BENCH_10M=1.
#include "bench_support.h"
#include <benchmark/benchmark.h>

#include "chain/blockchain.h"
#include "chain/transaction_index.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <leveldb/env.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <random>
#include <vector>

namespace {

using zelmor::benchsupport::Quiet;
using namespace zelmor;
using namespace zelmor::testsupport;
using Access = BlockchainTestAccess;

constexpr uint64_t kPerBlock = 20'000;

struct SnapshotData {
    uint64_t outputs;
    TempDir dir;
    uint64_t file_bytes = 0;

    explicit SnapshotData(uint64_t n) : outputs(n) {
        Quiet quiet;
        Blockchain chain(dir.path());
        chain.initialize(kGenesisMessage);
        std::mt19937_64 random(n);
        Block tip = genesis();
        uint64_t made = 0;
        for (uint32_t h = 1; made < n; ++h) {
            const uint64_t count = std::min(kPerBlock, n - made);
            made += count;
            tip = build_block(tip.get_hash(), h, test_key(1).address,
                              {random_fan_out(random, 1'700'000'000 + h, count, 1)}, 0, 0, false);
            Access::connect_unchecked(chain, tip);
        }
        chain.save_state();
        chain.save_snapshot();
        file_bytes = std::filesystem::file_size(dir.path() + "/snapshot.dat");
    }
};

// Resident and peak resident kilobytes of this process (/proc/self/status); the peak can be reset.
uint64_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
    }
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

SnapshotData& data_of(uint64_t outputs) {
    static std::unique_ptr<SnapshotData> held;
    if (!held || held->outputs != outputs) {
        held.reset();
        held = std::make_unique<SnapshotData>(outputs);
    }
    return *held;
}

void BM_SnapshotStartup(benchmark::State& state) {
    SnapshotData& data = data_of(static_cast<uint64_t>(state.range(0)));
    Quiet quiet;
    for (auto _ : state) {
        Blockchain chain(data.dir.path());
        if (!chain.initialize(kGenesisMessage) || !Access::snapshot_loaded(chain)) state.SkipWithError("no snapshot start");
    }
    state.counters["file_MB"] = static_cast<double>(data.file_bytes) / 1e6;
}

// The CPU seconds of one start-up on `dir` in a fresh process (`probe`), or a negative value when it failed
// or did not start the way asked (from the snapshot, or by a replay of the blocks). `faults` gets the
// process's minor page faults (0 from an older probe that does not print them).
double startup_in_a_process(const std::string& dir, const std::string& probe, bool from_snapshot, double& faults) {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv = {const_cast<char*>(probe.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    double cpu = -1;
    int loaded = 0;
    long minor_faults = 0;
    if (std::sscanf(text.c_str(), "%lf %d %ld", &cpu, &loaded, &minor_faults) < 2 || loaded != (from_snapshot ? 1 : 0))
        return -1;
    faults = static_cast<double>(minor_faults);
    return cpu;
}

// This build's probe, or with ZELMOR_BENCH_REFERENCE_PROBE=PATH also another build's (the reference run
// beside it on the same data directory, as BM_SnapshotStartupProcessReference).
const std::string kProbe = std::string(ZELMOR_BINARY_DIR) + "/bench/snapshot_startup_probe";

void BM_SnapshotStartupProcess(benchmark::State& state, const std::string& probe) {
    SnapshotData& data = data_of(static_cast<uint64_t>(state.range(0)));
    double faults = 0;
    for (auto _ : state) {
        const double cpu = startup_in_a_process(data.dir.path(), probe, true, faults);
        if (cpu < 0) {
            state.SkipWithError("no snapshot start in the probe");
            break;
        }
        state.SetIterationTime(cpu);
    }
    state.counters["page_faults"] = faults;
}

// The same start-up without the snapshot, as a node starts whose snapshot is missing or unreadable: a replay
// of every block from the block files, in a fresh process. The snapshot is set aside meanwhile, and the one a
// replay writes is removed before the next.
void BM_ReplayStartupProcess(benchmark::State& state) {
    SnapshotData& data = data_of(static_cast<uint64_t>(state.range(0)));
    const std::string path = data.dir.path() + "/snapshot.dat";
    const std::string aside = path + ".aside";
    std::filesystem::rename(path, aside);
    double faults = 0;
    for (auto _ : state) {
        std::filesystem::remove(path);
        const double cpu = startup_in_a_process(data.dir.path(), kProbe, false, faults);
        if (cpu < 0) {
            state.SkipWithError("no replay start in the probe");
            break;
        }
        state.SetIterationTime(cpu);
    }
    state.counters["page_faults"] = faults;
    std::filesystem::rename(aside, path);
}

// The index's records as a snapshot load gives them: every transaction, then every key's list.
void BM_IndexLoad(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    std::mt19937_64 random(n);
    std::vector<uint256> txids(n / kPerBlock + 1);
    for (auto& id : txids) {
        for (auto& b : id.data) b = static_cast<uint8_t>(random());
    }
    // In key order, as the file lists them, held in one array as the file's bytes are.
    std::vector<std::array<uint8_t, 20>> keys(n);
    for (auto& k : keys) {
        for (auto& b : k) b = static_cast<uint8_t>(random());
    }
    std::sort(keys.begin(), keys.end());
    // In batches of 256, as the start-up loads them.
    constexpr size_t kBatch = 256;
    for (auto _ : state) {
        TransactionIndex index;
        index.reserve(txids.size(), keys.size());
        std::vector<std::pair<uint256, uint32_t>> records;
        for (size_t i = 0; i < txids.size(); ++i) {
            records.emplace_back(txids[i], static_cast<uint32_t>(i));
            if (records.size() == kBatch || i + 1 == txids.size()) {
                index.load_transactions(records);
                records.clear();
            }
        }
        TransactionIndex::AddressLists lists;
        std::vector<uint8_t> key(20);
        for (size_t i = 0; i < keys.size(); ++i) {
            key.assign(keys[i].begin(), keys[i].end());
            lists.add_key(key);
            lists.txids.push_back(txids[i / kPerBlock]);
            if (lists.size == kBatch || i + 1 == keys.size()) {
                index.load_addresses(lists);
                lists.clear();
            }
        }
        benchmark::DoNotOptimize(index.address_pairs());
        state.PauseTiming();
        index = TransactionIndex();
        state.ResumeTiming();
    }
}

void BM_CleanStopSnapshot(benchmark::State& state) {
    SnapshotData& data = data_of(static_cast<uint64_t>(state.range(0)));
    Quiet quiet;
    Blockchain chain(data.dir.path());
    chain.initialize(kGenesisMessage);
    uint64_t extra_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        const uint64_t before = status_kb("VmRSS:");
        state.ResumeTiming();
        if (!chain.save_snapshot()) state.SkipWithError("snapshot not written");
        state.PauseTiming();
        extra_kb = std::max(extra_kb, status_kb("VmHWM:") - std::min(before, status_kb("VmHWM:")));
        state.ResumeTiming();
    }
    state.counters["file_MB"] = static_cast<double>(data.file_bytes) / 1e6;
    // What the write added to the resident memory at its peak.
    state.counters["peak_extra_MB"] = static_cast<double>(extra_kb) / 1e3;
}

// The reference: the same number of bytes written in 1 MiB pieces to a temporary file, synced and renamed.
void BM_WriteAndSyncSameBytes(benchmark::State& state) {
    SnapshotData& data = data_of(static_cast<uint64_t>(state.range(0)));
    leveldb::Env* env = leveldb::Env::Default();
    const std::string tmp = data.dir.path() + "/reference.tmp";
    const std::string path = data.dir.path() + "/reference.dat";
    std::vector<char> piece(1 << 20, 'x');
    for (auto _ : state) {
        leveldb::WritableFile* raw = nullptr;
        leveldb::Status s = env->NewWritableFile(tmp, &raw);
        std::unique_ptr<leveldb::WritableFile> file(raw);
        for (uint64_t left = data.file_bytes; s.ok() && left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
            s = file->Append(leveldb::Slice(piece.data(), n));
            left -= n;
        }
        if (s.ok()) s = file->Sync();
        if (s.ok()) s = file->Close();
        file.reset();
        if (s.ok()) s = env->RenameFile(tmp, path);
        if (!s.ok()) state.SkipWithError(s.ToString().c_str());
    }
    env->RemoveFile(path);
    state.counters["file_MB"] = static_cast<double>(data.file_bytes) / 1e6;
}

// What the node's status line reads of the tip every few seconds: its header, against the whole block (a
// 20,000-output payment here), through a chain started on the data directory.
void BM_TipRead(benchmark::State& state) {
    SnapshotData& data = data_of(static_cast<uint64_t>(state.range(0)));
    Quiet quiet;
    Blockchain chain(data.dir.path());
    chain.initialize(kGenesisMessage);
    const uint256 tip = chain.get_chain_state().best_hash;
    const bool header_only = state.range(1) == 1;
    for (auto _ : state) {
        if (header_only) {
            benchmark::DoNotOptimize(chain.get_block_header(tip));
        } else {
            benchmark::DoNotOptimize(chain.get_block(tip));
        }
    }
    state.SetLabel(header_only ? "header" : "whole block");
}

// Every benchmark at one size before the next, so that each data directory is built once, and each pair runs
// one beside the other.
// ZELMOR_BENCH_10M=1 adds 10M outputs (about 4 GB while its data directory is built).
const bool registered = [] {
    std::vector<int64_t> sizes = {1'000'000, 5'000'000};
    if (const char* big = std::getenv("ZELMOR_BENCH_10M"); big && std::string(big) == "1") sizes.push_back(10'000'000);
    for (const int64_t n : sizes) {
        benchmark::RegisterBenchmark("BM_IndexLoad", BM_IndexLoad)
            ->Arg(n)->Iterations(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
        benchmark::RegisterBenchmark("BM_SnapshotStartup", BM_SnapshotStartup)
            ->Arg(n)->Iterations(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
        // CPU time of the probe process, reported as the iteration's time.
        benchmark::RegisterBenchmark("BM_SnapshotStartupProcess", BM_SnapshotStartupProcess, kProbe)
            ->Arg(n)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
        if (const char* reference = std::getenv("ZELMOR_BENCH_REFERENCE_PROBE"); reference && *reference) {
            benchmark::RegisterBenchmark("BM_SnapshotStartupProcessReference", BM_SnapshotStartupProcess,
                                         std::string(reference))
                ->Arg(n)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
        }
        benchmark::RegisterBenchmark("BM_ReplayStartupProcess", BM_ReplayStartupProcess)
            ->Arg(n)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
        benchmark::RegisterBenchmark("BM_CleanStopSnapshot", BM_CleanStopSnapshot)
            ->Arg(n)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("BM_WriteAndSyncSameBytes", BM_WriteAndSyncSameBytes)
            ->Arg(n)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
        if (n == 1'000'000) {
            benchmark::RegisterBenchmark("BM_TipRead", BM_TipRead)
                ->Args({n, 0})->Args({n, 1})->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace
