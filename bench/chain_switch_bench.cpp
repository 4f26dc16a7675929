// Readers while the chain switches: a chain of at least 500,000 unspent outputs, a JSON-RPC server on
// loopback, 8 clients polling getblockcount and one client for each read method. The longest latency of
// each method is measured at rest, around a 1-block and a 4-block reorganisation (beside the time the
// reorganisation itself takes) and around a snapshot write (beside its own time). Printed as a table;
// ZELMOR_SWITCH_OUTPUTS sets the number of outputs (default 500,000).
//
// Also: the block path at about 450,000 outputs (ZELMOR_PATH_OUTPUTS): the answer to the block whose height
// calls for a snapshot beside its neighbours', the resident memory at rest after a 1-block and a 3-block
// reorganisation beside the one before them, and the longest getblocktemplate call (pool not empty) during a
// reorganisation beside the switch's own time.
//
// Also: replay start-up (a node restarted without a usable snapshot) at 250k, 500k and 1M outputs, with the
// ratio of each time to the one before it (linear start-up doubles with the outputs).
//
// Also: the whole node after a replay start-up, as a real zelmord on loopback: its resident memory per unspent
// output (its RSS minus that of an empty node, one on its genesis block, started in the same run) and the
// processor time its start-up took, at 1M, 2M and 5M outputs (ZELMOR_REPLAY_OUTPUTS, a comma-separated list),
// with the time's growth per doubling of the outputs. The chains are built once and kept under the bench cache
// (ZELMOR_BENCH_CACHE); each start gets a copy without its snapshot.
#include "bench_support.h"
#include "node_process.h"
#include <benchmark/benchmark.h>

#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/crypto.h"
#include "net/network.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_server.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace zelmor;
using namespace zelmor::testsupport;
using zelmor::benchsupport::Quiet;
using Access = BlockchainTestAccess;
using Clock = std::chrono::steady_clock;
using rpc::JsonValue;

constexpr uint32_t kOutputsPerBlock = 25'000;

int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

void raise_to(std::atomic<int64_t>& max, int64_t value) {
    int64_t seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

// A chain whose blocks fan a payment out to many random key hashes (connected without checks: the replay
// trusts every block below a fork), then coinbase-only blocks up to `length`; all coinbases pay key 1.
void build_chain(Blockchain& chain, uint64_t outputs, uint32_t length) {
    std::mt19937_64 random(42);
    uint256 prev = genesis().get_hash();
    uint64_t made = 0;
    for (uint32_t h = 1; h <= length; ++h) {
        std::vector<Transaction> txs;
        if (made < outputs && h > 1) {
            const uint64_t n = std::min<uint64_t>(kOutputsPerBlock, outputs - made);
            txs.push_back(random_fan_out(random, 1'700'000'000 + h, n, 1000, 1));
            made += n;
        }
        Block b = build_block(prev, h, test_key(1).address, std::move(txs), 0, 0, false);
        Access::connect_unchecked(chain, b);
        prev = b.get_hash();
    }
    chain.save_state();
}

// A JSON-RPC server over the chain on a free loopback port, which goes to `port`; null when none was found.
std::unique_ptr<rpc::RpcServer> start_rpc_server(Blockchain& chain, Mempool& pool, network::NetworkManager& net,
                                                 uint16_t& port) {
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 50; ++attempt) {
        port = static_cast<uint16_t>(20'000 + pick() % 30'000);
        auto s = std::make_unique<rpc::RpcServer>(port, "127.0.0.1");
        s->blockchain = &chain;
        s->mempool = &pool;
        s->network = &net;
        if (s->start()) return s;
    }
    return nullptr;
}

// A branch that forks `depth` blocks below the tip and is one block longer than the chain above the fork,
// with all but its last block added: adding that one switches the chain.
std::vector<Block> branch_before_switch(Blockchain& chain, uint32_t depth, uint64_t time_offset, std::string& err) {
    const ChainState tip = chain.get_chain_state();
    const uint32_t fork = tip.height - depth;
    const uint256 fork_hash = chain.get_block_hashes(fork, 1).front();
    const std::vector<Block> branch = mined_branch(fork_hash, fork, depth + 1, 3, time_offset);
    for (uint32_t i = 0; i < depth; ++i) chain.add_block(branch[i], err);
    return branch;
}

struct Caller {
    std::string method;
    JsonValue params;
    std::atomic<int64_t> max_us{0};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> failures{0};
};

// Clients that call their method in a loop on connections of their own until stopped.
class Load {
public:
    Load(uint16_t port, std::vector<std::unique_ptr<Caller>>& callers) : callers_(callers) {
        for (auto& c : callers_) {
            Caller* caller = c.get();
            threads_.emplace_back([this, port, caller] {
                rpc::RpcClient client("127.0.0.1", port);
                while (!stop_.load()) {
                    const auto start = Clock::now();
                    try {
                        client.call(caller->method, caller->params);
                    } catch (const std::exception&) {
                        ++caller->failures;
                    }
                    raise_to(caller->max_us, micros_since(start));
                    ++caller->calls;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
    }
    ~Load() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    void reset() {
        for (auto& c : callers_) c->max_us = 0;
    }
    // Waits until every caller has finished two more calls, so that a call caught by a stall is counted.
    void settle() {
        std::vector<uint64_t> seen;
        for (auto& c : callers_) seen.push_back(c->calls.load());
        for (size_t i = 0; i < callers_.size(); ++i) {
            while (callers_[i]->calls.load() < seen[i] + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::vector<std::unique_ptr<Caller>>& callers_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

void BM_ReadersWhileTheChainSwitches(benchmark::State& state) {
    const char* env = std::getenv("ZELMOR_SWITCH_OUTPUTS");
    const uint64_t outputs = env ? std::strtoull(env, nullptr, 10) : 500'000;
    const uint32_t length = static_cast<uint32_t>(outputs / kOutputsPerBlock + 40);
    for (auto _ : state) {
        std::map<std::string, std::vector<double>> table;  // method -> rest, 1-block, 4-block, snapshot (ms)
        double reorg1_ms = 0, reorg4_ms = 0, snapshot_ms = 0, reorg1_alone_ms = 0, snapshot_alone_ms = 0;
        uint64_t set_size = 0;
        {
            Quiet quiet;
            TempDir dir;
            Mempool pool(300'000'000);
            Blockchain chain(dir.path(), &pool);
            chain.initialize(kGenesisMessage);
            build_chain(chain, outputs, length);
            set_size = chain.utxo_set.size();
            network::NetworkManager net(0, "127.0.0.1", dir.path(), 8, 8, 3600);

            uint16_t port = 0;
            const std::unique_ptr<rpc::RpcServer> started = start_rpc_server(chain, pool, net, port);
            if (!started) {
                state.SkipWithError("no free port");
                return;
            }

            const std::string address = test_key(1).address;
            const Block first = *chain.get_block_by_height(1);
            const std::string first_hash = first.get_hash().to_hex();
            const std::string first_tx = first.transactions[0].get_txid().to_hex();
            auto arr = [](std::vector<JsonValue> items) {
                JsonValue a;
                a.type = JsonValue::kArray;
                for (auto& i : items) a.push_back(std::move(i));
                return a;
            };
            std::vector<std::unique_ptr<Caller>> callers;
            auto add = [&](const std::string& m, JsonValue p) {
                callers.push_back(std::make_unique<Caller>());
                callers.back()->method = m;
                callers.back()->params = std::move(p);
            };
            for (int i = 0; i < 8; ++i) add("getblockcount", JsonValue());
            add("getbestblockhash", JsonValue());
            add("getblockhash", arr({JsonValue(1.0)}));
            add("getblock", JsonValue(first_hash));
            add("getblockheader", JsonValue(first_hash));
            add("getbalance", arr({JsonValue(address)}));
            add("getaddressinfo", JsonValue(address));
            add("getutxos", arr({JsonValue(address)}));
            add("getrawtransaction", arr({JsonValue(first_tx), JsonValue(0.0)}));
            add("gettransaction", JsonValue(first_tx));
            add("listtransactions", arr({JsonValue(address), JsonValue(10.0)}));
            add("getmininginfo", JsonValue());
            add("getmempoolinfo", JsonValue());
            add("getrawmempool", JsonValue());
            add("getnetworkinfo", JsonValue());
            add("getpeerinfo", JsonValue());

            std::string err;
            uint64_t offset = 100;
            // A 1-block reorganisation and a snapshot without any reader: the reference for what the readers
            // cost the operations themselves.
            auto reorganise = [&](uint32_t depth) { return branch_before_switch(chain, depth, offset++, err); };
            {
                const std::vector<Block> branch = reorganise(1);
                const auto start = Clock::now();
                if (!chain.add_block(branch.back(), err)) state.SkipWithError(err.c_str());
                reorg1_alone_ms = micros_since(start) / 1000.0;
                const auto snap_start = Clock::now();
                chain.save_snapshot();
                snapshot_alone_ms = micros_since(snap_start) / 1000.0;
            }

            Load load(port, callers);
            auto record = [&](size_t column) {
                load.settle();
                std::map<std::string, double> worst;
                for (auto& c : callers) worst[c->method] = std::max(worst[c->method], c->max_us.load() / 1000.0);
                for (auto& [m, v] : worst) {
                    auto& row = table[m];
                    row.resize(4, 0.0);
                    row[column] = v;
                }
                load.reset();
            };
            // At rest.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            load.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            record(0);

            for (uint32_t depth : {1u, 4u}) {
                const std::vector<Block> branch = reorganise(depth);
                load.settle();
                load.reset();
                const auto start = Clock::now();
                if (!chain.add_block(branch.back(), err)) state.SkipWithError(err.c_str());
                const double took = micros_since(start) / 1000.0;
                if (chain.get_chain_state().best_hash != branch.back().get_hash()) state.SkipWithError("no switch");
                (depth == 1 ? reorg1_ms : reorg4_ms) = took;
                record(depth == 1 ? 1 : 2);
            }

            load.settle();
            load.reset();
            const auto start = Clock::now();
            chain.save_snapshot();
            snapshot_ms = micros_since(start) / 1000.0;
            record(3);
            uint64_t failures = 0;
            for (auto& c : callers) failures += c->failures.load();
            if (failures) state.counters["failed_calls"] = static_cast<double>(failures);
            started->stop();
        }
        std::printf("\nReaders while the chain switches: %llu unspent outputs\n",
                    static_cast<unsigned long long>(set_size));
        std::printf("%-20s %10s %12s %12s %12s\n", "longest latency, ms", "at rest", "1-block", "4-block", "snapshot");
        std::printf("%-20s %10s %12.1f %12.1f %12.1f\n", "(operation itself)", "", reorg1_ms, reorg4_ms, snapshot_ms);
        std::printf("%-20s %10s %12.1f %12s %12.1f\n", "(same, no readers)", "", reorg1_alone_ms, "", snapshot_alone_ms);
        for (const auto& [m, row] : table) {
            std::printf("%-20s %10.2f %12.2f %12.2f %12.2f\n", m.c_str(), row[0], row[1], row[2], row[3]);
        }
        std::fflush(stdout);
        double worst_reorg = 0, worst_rest = 0;
        for (const auto& [m, row] : table) {
            worst_rest = std::max(worst_rest, row[0]);
            worst_reorg = std::max({worst_reorg, row[1], row[2]});
        }
        state.counters["reorg1_alone_ms"] = reorg1_alone_ms;
        state.counters["reorg1_ms"] = reorg1_ms;
        state.counters["reorg4_ms"] = reorg4_ms;
        state.counters["snapshot_ms"] = snapshot_ms;
        state.counters["worst_read_in_reorg_over_reorg4"] = reorg4_ms > 0 ? worst_reorg / reorg4_ms : 0;
        state.counters["worst_read_in_reorg_over_rest"] = worst_rest > 0 ? worst_reorg / worst_rest : 0;
    }
}
BENCHMARK(BM_ReadersWhileTheChainSwitches)->Unit(benchmark::kSecond)->Iterations(1);

// Resident memory of the process, in MB.
double resident_mb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Waits for a snapshot written off the block path, where the chain has such a writer.
template <typename Chain>
void settle_snapshots(Chain& chain) {
    if constexpr (requires { chain.wait_for_snapshot_worker(); }) chain.wait_for_snapshot_worker();
}

void BM_BlockPath(benchmark::State& state) {
    const char* env = std::getenv("ZELMOR_PATH_OUTPUTS");
    const uint64_t outputs = env ? std::strtoull(env, nullptr, 10) : 450'000;
    for (auto _ : state) {
        double t499 = 0, t500 = 0, t501 = 0, rss_before = 0, rss_after1 = 0, rss_after3 = 0;
        double switch_ms = 0, template_rest_ms = 0, template_switch_ms = 0, switch_alone_ms = 0;
        uint64_t set_size = 0, template_calls = 0;
        {
            Quiet quiet;
            TempDir dir;
            Mempool pool(300'000'000);
            Blockchain chain(dir.path(), &pool);
            chain.initialize(kGenesisMessage);
            build_chain(chain, outputs, 498);
            set_size = chain.utxo_set.size();
            std::string err;
            uint64_t offset = 200;

            // Row: the block of height 500 calls for a snapshot; 499 and 501 do not.
            for (uint32_t h = 499; h <= 501; ++h) {
                const ChainState tip = chain.get_chain_state();
                const Block b = build_block(tip.best_hash, h, test_key(2).address, {}, 0, offset++);
                const auto start = Clock::now();
                if (!chain.add_block(b, err)) state.SkipWithError(err.c_str());
                (h == 499 ? t499 : h == 500 ? t500 : t501) = micros_since(start) / 1000.0;
            }
            settle_snapshots(chain);

            auto reorganise = [&](uint32_t depth) {
                const std::vector<Block> branch = branch_before_switch(chain, depth, offset++, err);
                const auto start = Clock::now();
                if (!chain.add_block(branch.back(), err)) state.SkipWithError(err.c_str());
                const double took = micros_since(start) / 1000.0;
                settle_snapshots(chain);
                return took;
            };
            // Row: memory at rest before and after a switch.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            rss_before = resident_mb();
            switch_alone_ms = reorganise(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            rss_after1 = resident_mb();
            reorganise(3);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            rss_after3 = resident_mb();

            // Row: templates (with a pool) during a switch. The pool spends coinbases far below any fork.
            for (uint32_t h = 30; h < 80; ++h) {
                const Block b = *chain.get_block_by_height(h);
                const Transaction tx = spend(test_key(1), OutPoint(b.transactions[0].get_txid(), 0),
                                             b.transactions[0].outputs[0], test_key(4), 700'000'000);
                int64_t inputs = 0;
                Refusal why;
                if (chain.validate_transaction(tx, {}, inputs, why)) pool.add_transaction(tx, inputs - 700'000'000, why);
            }
            network::NetworkManager net(0, "127.0.0.1", dir.path(), 8, 8, 3600);
            uint16_t port = 0;
            const std::unique_ptr<rpc::RpcServer> started = start_rpc_server(chain, pool, net, port);
            if (!started) {
                state.SkipWithError("no free port");
                return;
            }
            JsonValue params;
            params.type = JsonValue::kArray;
            params.push_back(JsonValue(test_key(1).address));
            std::vector<std::unique_ptr<Caller>> callers;
            callers.push_back(std::make_unique<Caller>());
            callers.back()->method = "getblocktemplate";
            callers.back()->params = params;
            {
                Load load(port, callers);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                load.settle();
                load.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                load.settle();
                template_rest_ms = callers[0]->max_us.load() / 1000.0;
                load.reset();
                switch_ms = reorganise(1);
                load.settle();
                template_switch_ms = callers[0]->max_us.load() / 1000.0;
                template_calls = callers[0]->calls.load();
            }
            started->stop();
        }
        std::printf("\nBlock path at %llu unspent outputs\n", static_cast<unsigned long long>(set_size));
        std::printf("answer to block 499 / 500 (snapshot due) / 501, ms: %.1f / %.1f / %.1f; 500th / neighbours: %.2f\n",
                    t499, t500, t501, t500 / ((t499 + t501) / 2));
        std::printf("RSS at rest, MB: before %.0f, after a 1-block switch %.0f (%.2fx), after a 3-block switch %.0f (%.2fx)\n",
                    rss_before, rss_after1, rss_after1 / rss_before, rss_after3, rss_after3 / rss_before);
        std::printf("getblocktemplate longest, ms: at rest %.1f, during a 1-block switch %.1f; switch %.1f ms "
                    "(%.1f ms without callers); longest template / switch: %.3f (%llu calls)\n",
                    template_rest_ms, template_switch_ms, switch_ms, switch_alone_ms, template_switch_ms / switch_ms,
                    static_cast<unsigned long long>(template_calls));
        std::fflush(stdout);
        state.counters["block500_over_neighbours"] = t500 / ((t499 + t501) / 2);
        state.counters["rss_after1_over_before"] = rss_after1 / rss_before;
        state.counters["rss_after3_over_before"] = rss_after3 / rss_before;
        state.counters["template_over_switch"] = template_switch_ms / switch_ms;
    }
}
BENCHMARK(BM_BlockPath)->Unit(benchmark::kSecond)->Iterations(1);

// A node restarted with its snapshot gone rebuilds everything by replay.
void BM_ReplayStartup(benchmark::State& state) {
    const uint64_t outputs = static_cast<uint64_t>(state.range(0));
    const uint32_t length = static_cast<uint32_t>(outputs / kOutputsPerBlock + 5);
    Quiet quiet;
    TempDir dir;
    {
        Blockchain chain(dir.path());
        chain.initialize(kGenesisMessage);
        build_chain(chain, outputs, length);
    }
    double replay_ms = 0;
    for (auto _ : state) {
        std::filesystem::remove(dir.path() + "/snapshot.dat");
        const auto start = Clock::now();
        Blockchain chain(dir.path());
        if (!chain.initialize(kGenesisMessage)) state.SkipWithError("start-up failed");
        state.PauseTiming();
        replay_ms = micros_since(start) / 1000.0;
        if (chain.utxo_set.size() < outputs) state.SkipWithError("short set");
        state.ResumeTiming();
    }
    state.counters["replay_ms"] = replay_ms;
    state.counters["us_per_output"] = replay_ms * 1000.0 / static_cast<double>(outputs);
}
BENCHMARK(BM_ReplayStartup)->Arg(250'000)->Arg(500'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// A stored chain of `outputs` unspent outputs (and no snapshot) under the bench cache, built once.
std::string cached_replay_chain(uint64_t outputs) {
    const std::string dir = zelmor::benchsupport::cache_dir() + "/replay-" + std::to_string(outputs);
    if (std::filesystem::exists(dir + "/complete")) return dir;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        Quiet quiet;
        Blockchain chain(dir);
        chain.initialize(kGenesisMessage);
        build_chain(chain, outputs, static_cast<uint32_t>(outputs / kOutputsPerBlock + 5));
    }
    std::filesystem::remove(dir + "/snapshot.dat");
    std::ofstream(dir + "/complete") << outputs << "\n";
    return dir;
}

struct NodeAtRest {
    double rss_mb = 0;
    double cpu_s = 0;
    bool ok = false;
};

// Starts zelmord on a copy of `chain_dir` (an empty directory when it is empty), waits for its RPC server,
// which answers once start-up is over, and reads its processor time and, after a pause, its resident memory.
NodeAtRest start_node_on(const std::string& chain_dir, const std::string& work) {
    NodeAtRest at;
    std::filesystem::remove_all(work);
    if (chain_dir.empty()) {
        std::filesystem::create_directories(work);
    } else {
        std::filesystem::copy(chain_dir, work, std::filesystem::copy_options::recursive);
        std::filesystem::remove(work + "/complete");
    }
    bench::NodeProcess node(work, "127.0.0.1");
    if (!node.wait_ready(std::chrono::minutes(15))) return at;
    at.cpu_s = node.cpu_seconds().value_or(0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    at.rss_mb = static_cast<double>(node.rss_kib().value_or(0)) / 1024;
    at.ok = node.stop() == 0 && at.rss_mb > 0;
    return at;
}

void BM_NodeReplay(benchmark::State& state) {
    std::vector<uint64_t> sizes;
    {
        const char* env = std::getenv("ZELMOR_REPLAY_OUTPUTS");
        std::stringstream list(env ? env : "1000000,2000000,5000000");
        for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::strtoull(item.c_str(), nullptr, 10));
    }
    for (auto _ : state) {
        TempDir dir;
        const NodeAtRest empty = start_node_on("", dir.path() + "/empty");
        if (!empty.ok) {
            state.SkipWithError("the empty node did not start");
            return;
        }
        std::printf("\nWhole node after a replay start-up (zelmord; an empty node: RSS %.0f MB, start-up CPU %.2f s)\n",
                    empty.rss_mb, empty.cpu_s);
        std::printf("%12s %12s %14s %14s %18s\n", "outputs", "RSS, MB", "B per output", "start-up CPU, s",
                    "CPU x per doubling");
        double previous_cpu = 0;
        uint64_t previous_size = 0;
        for (const uint64_t outputs : sizes) {
            const std::string chain_dir = cached_replay_chain(outputs);
            const NodeAtRest node = start_node_on(chain_dir, dir.path() + "/node");
            std::filesystem::remove_all(dir.path() + "/node");
            if (!node.ok) {
                state.SkipWithError("a node did not start");
                return;
            }
            const double per_output = (node.rss_mb - empty.rss_mb) * 1024 * 1024 / static_cast<double>(outputs);
            // The growth of the start-up time scaled to one doubling of the outputs.
            double per_doubling = 0;
            if (previous_cpu > 0) {
                per_doubling = std::pow(node.cpu_s / previous_cpu,
                                        1.0 / std::log2(static_cast<double>(outputs) / static_cast<double>(previous_size)));
            }
            std::printf("%12llu %12.0f %14.1f %14.2f %18.2f\n", static_cast<unsigned long long>(outputs), node.rss_mb,
                        per_output, node.cpu_s, per_doubling);
            std::fflush(stdout);
            const std::string tag = std::to_string(outputs / 1'000'000) + "M";
            state.counters["bytes_per_output_" + tag] = per_output;
            state.counters["startup_cpu_s_" + tag] = node.cpu_s;
            if (per_doubling > 0) state.counters["cpu_per_doubling_to_" + tag] = per_doubling;
            previous_cpu = node.cpu_s;
            previous_size = outputs;
        }
    }
}
BENCHMARK(BM_NodeReplay)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
