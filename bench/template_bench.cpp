// Block templates from a full pool: getblocktemplate with 20,000 signed, valid payments pooled (every tenth
// the child of another pooled one), beside the pool's selection alone for the same budget, which is the
// floor a template cannot go below. getrawmempool on the same pool beside a selection of every transaction.
// BM_TemplateAgainstStaticServer puts the template over loopback beside nginx sending the same bytes (run
// scripts/deps.sh --bench first), with the page faults per call.
//
// The pool is filled the way the node fills it: each payment is validated against the chain (which leaves its
// signature check in the cache) and then admitted with the digest of the outputs its scripts passed against.
#include "bench_support.h"
#include <benchmark/benchmark.h>

#include "chain/admission.h"
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/block.h"
#include "platform/socket.h"
#include "rpc/rpc_server.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using zelmor::benchsupport::Quiet;

using namespace zelmor;
using namespace zelmor::testsupport;
using Access = BlockchainTestAccess;

constexpr size_t kPooled = 20'000;
constexpr size_t kCoinsPerFan = 4'500;
constexpr int kFans = 4;
constexpr int64_t kCoin = 170'000;


uint16_t free_loopback_port() {
    platform::Socket probe = platform::open_tcp();
    platform::bind_ipv4(probe, "127.0.0.1", 0);
    return platform::local_endpoint(probe)->port;
}

// A chain whose tip holds 18,000 coins of key 5, and a pool of one payment per coin plus one child for every
// ninth payment: 20,000 pooled transactions of about 4.5 MB, far more than one block takes.
class FullPool {
public:
    // time_locked: every payment carries a lock time (by time, long passed) that its input's sequence enables.
    explicit FullPool(bool time_locked = false) : pool_(300ull << 20), chain_(dir_.path(), &pool_), server_(0, "127.0.0.1") {
        Quiet quiet;
        chain_.initialize(kGenesisMessage);
        const TestKey& miner = test_key(1);
        const TestKey& owner = test_key(5);
        Block prev = genesis();
        std::vector<Transaction> fans;
        for (uint32_t h = 1; h <= static_cast<uint32_t>(kFans); ++h) {
            Block b = build_block(prev.get_hash(), h, miner.address, {}, 0, 0, false);
            Access::connect_unchecked(chain_, b);
            const Transaction& coinbase = b.transactions[0];
            Transaction fan;
            fan.type = TRANSFER;
            fan.timestamp = kGenesisTime;
            TxIn in;
            in.prevout = OutPoint(coinbase.get_txid(), 0);
            fan.inputs.push_back(in);
            fan.outputs.assign(kCoinsPerFan, TxOut(kCoin, owner.pubkey_hash));
            fan.sign_input(0, miner.private_key, Script(coinbase.outputs[0].script_pubkey));
            fans.push_back(std::move(fan));
            prev = std::move(b);
        }
        Block funding = build_block(prev.get_hash(), kFans + 1, miner.address, fans, 0, 0, false);
        Access::connect_unchecked(chain_, funding);

        std::vector<std::pair<OutPoint, TxOut>> coins;
        for (const Transaction& fan : fans)
            for (uint32_t i = 0; i < fan.outputs.size(); ++i) coins.emplace_back(OutPoint(fan.get_txid(), i), fan.outputs[i]);

        // Signing dominates the set-up, so it is spread over a few threads.
        std::vector<Transaction> payments(coins.size());
        std::vector<std::optional<Transaction>> children(coins.size());
        std::atomic<size_t> next{0};
        auto sign_some = [&] {
            for (size_t i; (i = next.fetch_add(1)) < coins.size();) {
                const int64_t fee = 1'000 + static_cast<int64_t>(i * 37 % 4'000);
                payments[i] = spend(owner, coins[i].first, coins[i].second, test_key(6), kCoin - fee);
                if (time_locked) {
                    Transaction& tx = payments[i];
                    tx.locktime = kGenesisTime;
                    tx.inputs[0].sequence = 0;
                    tx.sign_input(0, owner.private_key, Script(coins[i].second.script_pubkey));
                    tx.cached_txid.reset();
                }
                if (i % 9 == 0) {
                    const Transaction& parent = payments[i];
                    children[i] = spend(test_key(6), OutPoint(parent.get_txid(), 0), parent.outputs[0],
                                        test_key(7), kCoin - fee - 6'000);
                }
            }
        };
        std::vector<std::thread> signers;
        for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++i)
            signers.emplace_back(sign_some);
        for (std::thread& t : signers) t.join();

        for (size_t i = 0; i < coins.size() && pool_.size() < kPooled; ++i) {
            admit(payments[i], false, children[i].has_value());
            if (children[i]) admit(*children[i], true, false);
        }
        server_.blockchain = &chain_;
        server_.mempool = &pool_;
    }

    // The pool's cheapest payment, taken out and put back to change the pool's contents (no template can
    // then be answered from the last one) without changing what a block takes.
    void touch_pool() {
        Refusal why;
        pool_.remove_transaction(cheapest_.get_txid());
        pool_.add_transaction(cheapest_, cheapest_fee_, why);
    }
    // The same with the dearest one, which a block takes first: the template's choice is made again.
    void touch_choice() {
        Refusal why;
        pool_.remove_transaction(dearest_.get_txid());
        pool_.add_transaction(dearest_, dearest_fee_, why);
    }

    // The same server listening on loopback, started on first use.
    uint16_t port() {
        if (port_ == 0) {
            const uint16_t free_port = free_loopback_port();
            http_server_ = std::make_unique<rpc::RpcServer>(free_port, "127.0.0.1");
            http_server_->blockchain = &chain_;
            http_server_->mempool = &pool_;
            if (http_server_->start()) port_ = free_port;
        }
        return port_;
    }

    rpc::RpcServer& server() { return server_; }
    const Mempool& pool() const { return pool_; }
    const std::string& error() const { return error_; }

private:
    void admit(const Transaction& tx, bool has_parent, bool has_child) {
        const Admission a = admit_transaction(chain_, pool_, tx);
        if (a.verdict != AdmissionVerdict::accepted) {
            error_ = std::string(a.verdict == AdmissionVerdict::refused ? "payment refused by the pool: "
                                                                        : "payment refused by the chain: ") +
                     a.error();
            return;
        }
        const int64_t fee = a.fee;
        // One without pooled parents or children: taking it out takes nothing else with it.
        if (!has_parent && !has_child && (cheapest_fee_ == 0 || fee < cheapest_fee_)) {
            cheapest_ = tx;
            cheapest_fee_ = fee;
        }
        if (!has_parent && !has_child && fee > dearest_fee_) {
            dearest_ = tx;
            dearest_fee_ = fee;
        }
    }

    TempDir dir_;
    Mempool pool_;
    Blockchain chain_;
    rpc::RpcServer server_;
    std::string error_;
    Transaction cheapest_;
    int64_t cheapest_fee_ = 0;
    Transaction dearest_;
    int64_t dearest_fee_ = 0;
    std::unique_ptr<rpc::RpcServer> http_server_;
    uint16_t port_ = 0;
};

FullPool& full_pool() {
    static FullPool pool;
    return pool;
}

FullPool& time_locked_pool() {
    static FullPool pool(true);
    return pool;
}

std::string call(rpc::RpcServer& server, const std::string& method, const std::string& params) {
    rpc::RpcRequest request{.method = method, .params = rpc::JsonValue::parse(params), .id = "1"};
    return server.handle_rpc_request(request, "127.0.0.1").to_json();
}

// The whole call as a miner sees it: dispatch, re-check of the chosen transactions, and the reply text.
void BM_GetBlockTemplate20k(benchmark::State& state) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string reply = call(p.server(), "getblocktemplate", "[\"" + test_key(1).address + "\"]");
        bytes = reply.size();
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["pooled"] = static_cast<double>(p.pool().size());
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetBlockTemplate20k)->Unit(benchmark::kMillisecond);

// One request on a connection of its own, as a miner's poll makes it; the reply's bytes, 0 on failure.
size_t http_exchange(uint16_t port, const std::string& request) {
    platform::Socket s = platform::open_tcp();
    if (!platform::connect_ipv4(s, {0x7F000001, port}, 5000) || !platform::send_all(s, request.data(), request.size()))
        return 0;
    static thread_local std::vector<char> buf(1 << 16);
    size_t got = 0;
    for (;;) {
        const platform::IoResult r = platform::recv_some(s, buf.data(), buf.size());
        if (r.status != platform::IoStatus::ok || r.bytes == 0) break;
        got += r.bytes;
    }
    return got;
}

size_t http_call(uint16_t port, const std::string& method, const std::string& params) {
    const std::string body = R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":"1"})";
    return http_exchange(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Connection: close\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
}

// nginx on a free loopback port, serving `body` as /t.json until the object goes; port() is 0 when it could
// not be started.
class StaticServer {
public:
    explicit StaticServer(const std::string& body) {
        { std::ofstream(dir_.path() + "/t.json", std::ios::binary) << body; }
        port_ = free_loopback_port();
        const std::string d = dir_.path();
        std::ofstream(d + "/nginx.conf")
            << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\ndaemon off;\n"
            << "events { worker_connections 256; }\nhttp {\n  access_log off;\n  default_type application/json;\n"
            << "  client_body_temp_path " << d << "; proxy_temp_path " << d << "; fastcgi_temp_path " << d
            << ";\n  uwsgi_temp_path " << d << "; scgi_temp_path " << d << ";\n  server { listen 127.0.0.1:"
            << port_ << "; root " << d << "; }\n}\n";
        const std::string conf = d + "/nginx.conf";
        const char* argv[] = {"nginx", "-c", conf.c_str(), "-p", d.c_str(), nullptr};
        if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            pid_ = 0;
            port_ = 0;
            return;
        }
        for (int i = 0; i < 100; ++i) {
            if (get() > 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        port_ = 0;
    }
    ~StaticServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGQUIT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    StaticServer(const StaticServer&) = delete;
    StaticServer& operator=(const StaticServer&) = delete;

    uint16_t port() const { return port_; }
    // The file, as a miner's poll would ask for it: a connection of its own.
    size_t get() const {
        return http_exchange(port_, "GET /t.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }

private:
    TempDir dir_;
    pid_t pid_ = 0;
    uint16_t port_ = 0;
};

// The template over loopback as a miner asks for it. With change_pool, the pool is changed before each call
// so that every template is made afresh: selection, re-check, reply text and its sending. Without, tip and
// pool stay as they are, as for a miner polling an idle node: the template is served again from the last one
// made (only the clock and the mining address are written per call). Divided by the reference below (same
// server, same connection pattern), it gives the template's cost in units of the cheapest call.
void template_over_http(benchmark::State& state, bool change_pool) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    const uint16_t port = p.port();
    if (port == 0) return state.SkipWithError("server did not start");
    size_t bytes = 0;
    for (auto _ : state) {
        if (change_pool) p.touch_pool();
        bytes = http_call(port, "getblocktemplate", "[\"" + test_key(1).address + "\"]");
        if (bytes < 1'000'000) return state.SkipWithError("short template reply");
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_GetBlockTemplate20kHttp(benchmark::State& state) { template_over_http(state, true); }
BENCHMARK(BM_GetBlockTemplate20kHttp)->Unit(benchmark::kMillisecond);

void BM_GetBlockTemplate20kHttpUnchanged(benchmark::State& state) { template_over_http(state, false); }
BENCHMARK(BM_GetBlockTemplate20kHttpUnchanged)->Unit(benchmark::kMillisecond);

// Reference: getblockcount on the same server, one request per connection.
void BM_GetBlockCount20kHttp(benchmark::State& state) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    const uint16_t port = p.port();
    if (port == 0) return state.SkipWithError("server did not start");
    for (auto _ : state)
        if (http_call(port, "getblockcount", "[]") == 0) return state.SkipWithError("no reply");
}
BENCHMARK(BM_GetBlockCount20kHttp)->Unit(benchmark::kMicrosecond);

// The same pool with every payment time-locked (a lock time long passed): each one's re-check needs the tip's
// time as well.
void BM_GetBlockTemplate20kTimeLocked(benchmark::State& state) {
    FullPool& p = time_locked_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(call(p.server(), "getblocktemplate", "[\"" + test_key(1).address + "\"]").size());
    state.counters["pooled"] = static_cast<double>(p.pool().size());
}
BENCHMARK(BM_GetBlockTemplate20kTimeLocked)->Unit(benchmark::kMillisecond);

// Reference: the pool's selection alone for a block's budget.
void BM_TemplateSelectionOnly20k(benchmark::State& state) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    size_t chosen = 0;
    for (auto _ : state) {
        auto txs = p.pool().get_transactions_for_block(kMaxBlockSize);
        chosen = txs.size();
        benchmark::DoNotOptimize(txs.data());
    }
    state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_TemplateSelectionOnly20k)->Unit(benchmark::kMillisecond);

void BM_GetRawMempool20k(benchmark::State& state) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    for (auto _ : state) benchmark::DoNotOptimize(call(p.server(), "getrawmempool", "[]").size());
}
BENCHMARK(BM_GetRawMempool20k)->Unit(benchmark::kMillisecond);

// Reference for getrawmempool: every pooled transaction selected and rebuilt.
void BM_SelectWholePool20k(benchmark::State& state) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    for (auto _ : state) benchmark::DoNotOptimize(p.pool().get_transactions_for_block(536'870'912).size());
}
BENCHMARK(BM_SelectWholePool20k)->Unit(benchmark::kMillisecond);

// The template over loopback as a miner's poll asks for it, beside nginx sending the same bytes (the reply's
// body, as a file) to the same kind of client, measured in turns within one run: unchanged (tip and pool as
// they were), after a pool change the block's choice leaves out (the cheapest payment out and back: the kept
// template is brought up to date), and after one inside the choice (the dearest payment out and back: the
// choice is made again). Each row gives the median time per call, its ratio to nginx's, and the page faults
// per call of this process (server and client).
void BM_TemplateAgainstStaticServer(benchmark::State& state) {
    FullPool& p = full_pool();
    if (!p.error().empty()) return state.SkipWithError(p.error().c_str());
    const uint16_t port = p.port();
    if (port == 0) return state.SkipWithError("server did not start");
    const std::string params = "[\"" + test_key(1).address + "\"]";
    StaticServer reference(call(p.server(), "getblocktemplate", params));
    if (reference.port() == 0) return state.SkipWithError("nginx did not start (bash scripts/deps.sh --bench)");

    struct Row {
        const char* name;
        std::function<void()> before;
        std::function<size_t()> call;
        std::vector<double> ms;
        uint64_t faults = 0;
    };
    auto template_call = [&] { return http_call(port, "getblocktemplate", params); };
    std::vector<Row> rows = {
        {"static", nullptr, [&] { return reference.get(); }, {}, 0},
        {"unchanged", nullptr, template_call, {}, 0},
        {"pool_changed", [&] { p.touch_pool(); }, template_call, {}, 0},
        {"choice_changed", [&] { p.touch_choice(); }, template_call, {}, 0},
    };
    constexpr int kRounds = 60;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (Row& r : rows) {
                if (r.before) r.before();
                rusage before{};
                getrusage(RUSAGE_SELF, &before);
                const auto start = std::chrono::steady_clock::now();
                if (r.call() < 1'000'000) return state.SkipWithError((std::string("short reply: ") + r.name).c_str());
                r.ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                rusage after{};
                getrusage(RUSAGE_SELF, &after);
                r.faults += static_cast<uint64_t>(after.ru_minflt - before.ru_minflt);
            }
        }
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double reference_ms = median(rows[0].ms);
    for (const Row& r : rows) {
        const std::string name = r.name;
        state.counters[name + "_ms"] = median(r.ms);
        state.counters[name + "_faults"] = static_cast<double>(r.faults) / static_cast<double>(r.ms.size());
        if (name != "static") state.counters[name + "_x"] = median(r.ms) / reference_ms;
    }
}
BENCHMARK(BM_TemplateAgainstStaticServer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
