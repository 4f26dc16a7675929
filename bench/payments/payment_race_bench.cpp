// payment_race_bench: payments and blocks racing on real nodes and real miners on loopback, for two builds
// side by side (a reference build, then this one, in the same run: the machine is shared and noisy, so only
// the comparison between the two means anything).
//
//   payment_race_bench [--reference BIN_DIR] [--payments N] [--rounds R] [--seconds S] [--threads T]
//   bench/payment_race.sh [REF] [the same options]    (builds REF's programs, default main, and runs this)
//
// BIN_DIR holds the reference build's zelmord and zelmor-miner; without it only this build is measured.
// Not part of the test suite: a run takes about a minute and a half per build and round.
// Per build and round:
//   two nodes, a miner with 2 threads on each, N payments (at least 60) sent at random moments to a random node.
//     Every payment that is then in neither node's pool nor on either node's chain is sent again: when a node
//     takes it back it had vanished though it was still payable (goal: none). For each payment, the blocks the
//     node it was sent to connected before the one that holds it ("blocks waited"; 1 is the best there is).
//   one node and one miner with T threads (default 4) for S seconds (default 40): blocks the node stored on a
//     side branch (stale) per block it took onto its chain.
// Every process is stopped at the end of its part; a part that cannot finish gives up after a bounded time.
#include "node_process.h"

#include "core/block.h"
#include "core/transaction.h"
#include "rpc/rpc_client.h"
#include "support/chain_fixture.h"
#include "support/scripted_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelmor::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::test_key;

struct Build {
    std::string name;
    std::string dir;  // holds zelmord and zelmor-miner
};

// A zelmor-miner process against one node's RPC port, its output in a file; stopped with SIGINT.
class MinerProcess {
public:
    MinerProcess(const Build& build, uint16_t rpc_port, const std::string& address, int threads,
                 const std::string& out_file)
        : out_(out_file) {
        std::vector<std::string> args{build.dir + "/zelmor-miner", "--address", address,      "--rpcport",
                                      std::to_string(rpc_port),    "--threads", std::to_string(threads)};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~MinerProcess() { stop(); }
    MinerProcess(const MinerProcess&) = delete;
    MinerProcess& operator=(const MinerProcess&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        const auto end = Clock::now() + 20s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
    }
    // Lines of its output that contain `text`.
    int count(const std::string& text) const { return count_in(out_, text); }

    static int count_in(const std::string& file, const std::string& text) {
        std::ifstream in(file);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find(text) != std::string::npos;
        return n;
    }

private:
    pid_t pid_ = -1;
    std::string out_;
};

// The part of a node a driver asks, each call on a connection of its own.
struct Rpc {
    explicit Rpc(uint16_t port) : client("127.0.0.1", port) {}
    mutable rpc::RpcClient client;
    int height() const { return client.get_block_count().value_or(-1); }
    std::optional<rpc::TxPlace> where(const uint256& txid) const { return client.find_transaction(txid); }
    bool send(const Transaction& tx) const {
        std::string error;
        return client.send_raw_transaction(tx, error);
    }
    int peers() const {
        std::optional<rpc::JsonValue> info = client.get_peer_info();
        return info && info->is_array() ? static_cast<int>(info->array_items.size()) : 0;
    }
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

struct PaymentFigures {
    int sent = 0;
    int confirmed = 0;          // on both nodes' chains at the end
    int vanished = 0;           // in no pool and on no chain, and taken back when sent again
    double blocks_waited = 0;   // mean over the confirmed ones
    int side_blocks = 0;        // "Side-chain block accepted" lines of both nodes
};

struct StaleFigures {
    int accepted = 0;
    int stale = 0;
};

// A payment of the race: the node it went to and that node's height then.
struct Payment {
    Transaction tx;
    uint256 txid;
    int node = 0;
    int height_at_send = 0;
    std::optional<int> block_height;  // of the block that first held it on the node it went to
    bool vanished = false;
};

PaymentFigures race_payments(const Build& build, const std::string& work, int payments, std::mt19937_64& random) {
    const auto& payer = test_key(1);
    NodeProcess n1(work + "/n1", "127.0.3.1", {}, build.dir + "/zelmord");
    if (!n1.wait_ready()) throw std::runtime_error("node 1 did not start");
    NodeProcess n2(work + "/n2", "127.0.3.2", {"--addnode", "127.0.3.1:" + std::to_string(n1.p2p_port)},
                   build.dir + "/zelmord");
    if (!n2.wait_ready()) throw std::runtime_error("node 2 did not start");
    const Rpc r1(n1.rpc_port), r2(n2.rpc_port);
    const std::vector<const Rpc*> nodes{&r1, &r2};
    if (!wait_until([&] { return r1.peers() >= 1 && r2.peers() >= 1; }, 60s))
        throw std::runtime_error("the nodes did not connect");

    MinerProcess m1(build, n1.rpc_port, payer.address, 2, work + "/m1.out");
    MinerProcess m2(build, n2.rpc_port, test_key(2).address, 2, work + "/m2.out");

    // One of the payer's mined coins is split into one output per payment. The split is a payment too: sent
    // again while it is nowhere (the reference build may lose it), and made again from another coin when its
    // coin left the chain with a block a reorganisation undid.
    Transaction fan;
    int64_t each = 0;
    std::set<uint256> tried;
    auto make_split = [&]() -> bool {
        std::optional<std::pair<OutPoint, TxOut>> coin;
        wait_until(
            [&] {
                if (r1.height() < 3) return false;
                auto utxos = r1.client.get_utxos_for_address(payer.address);
                if (!utxos) return false;
                for (const auto& u : *utxos) {
                    if (!tried.count(u.first.txid)) {
                        coin = u;
                        return true;
                    }
                }
                return false;
            },
            120s);
        if (!coin) return false;
        tried.insert(coin->first.txid);
        fan = Transaction();
        fan.type = TRANSFER;
        fan.version = 1;
        fan.timestamp = static_cast<uint64_t>(std::time(nullptr));
        TxIn in;
        in.prevout = coin->first;
        fan.inputs.push_back(in);
        each = (coin->second.value - 1'000'000) / payments;
        for (int i = 0; i < payments; ++i) fan.outputs.emplace_back(each, payer.pubkey_hash);
        fan.sign_input(0, payer.private_key, Script(coin->second.script_pubkey));
        return r1.send(fan);
    };
    bool split = false;
    for (int attempt = 0; attempt < 5 && !split; ++attempt) {
        if (!make_split()) continue;
        const uint256 id = fan.get_txid();
        split = wait_until(
            [&] {
                bool deep = true;
                bool nowhere = true;
                for (const Rpc* r : nodes) {
                    auto place = r->where(id);
                    if (!place) return false;
                    nowhere = nowhere && place->where == rpc::TxPlace::nowhere;
                    deep = deep && place->where == rpc::TxPlace::chain && place->confirmations >= 2;
                }
                if (nowhere) r1.send(fan);
                return deep;
            },
            60s);
    }
    if (!split) throw std::runtime_error("the split was not confirmed");
    const uint256 fan_id = fan.get_txid();

    std::deque<Payment> sent;  // the watcher keeps pointers to them while more are added
    std::mutex sent_mutex;
    std::atomic<bool> sending_done{false};
    // Looks at every payment while they are sent and until all are settled.
    auto look = [&] {
        std::vector<Payment*> open;
        {
            std::lock_guard lock(sent_mutex);
            for (Payment& p : sent) open.push_back(&p);
        }
        bool all_deep = true;
        for (Payment* p : open) {
            std::optional<rpc::TxPlace> at[2] = {r1.where(p->txid), r2.where(p->txid)};
            if (!at[0] || !at[1]) {
                all_deep = false;
                continue;
            }
            const rpc::TxPlace& own = *at[p->node];
            if (own.where == rpc::TxPlace::chain && !p->block_height) {
                const int h = nodes[p->node]->height();
                if (h >= 0) p->block_height = h - own.confirmations + 1;
            }
            if (at[0]->where == rpc::TxPlace::nowhere && at[1]->where == rpc::TxPlace::nowhere) {
                // In no pool and on no chain; a node that takes the same bytes again shows it was payable.
                if (r1.send(p->tx)) p->vanished = true;
            }
            for (const auto& place : at)
                all_deep = all_deep && place->where == rpc::TxPlace::chain && place->confirmations >= 2;
        }
        return all_deep;
    };

    // The only thread that looks at the payments. Bounded: a payment that never confirms leaves the figures to
    // say so.
    std::atomic<int64_t> give_up_at{(Clock::now() + 60min).time_since_epoch().count()};
    std::thread watcher([&] {
        while (Clock::now().time_since_epoch().count() < give_up_at) {
            const bool settled = look();
            if (sending_done && settled) return;
            std::this_thread::sleep_for(150ms);
        }
    });
    std::uniform_int_distribution<int> pause_ms(0, 600);
    for (int i = 0; i < payments; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        Payment p;
        p.tx = testsupport::spend(payer, OutPoint(fan_id, static_cast<uint32_t>(i)), fan.outputs[i], test_key(3),
                                  each - 10'000);
        p.txid = p.tx.get_txid();
        p.node = static_cast<int>(random() % 2);
        p.height_at_send = nodes[p.node]->height();
        if (!nodes[p.node]->send(p.tx)) {
            std::cerr << "payment " << i << " refused\n";
            continue;
        }
        std::lock_guard lock(sent_mutex);
        sent.push_back(std::move(p));
    }
    give_up_at = (Clock::now() + 240s).time_since_epoch().count();
    sending_done = true;
    watcher.join();

    m1.stop();
    m2.stop();
    PaymentFigures f;
    f.sent = static_cast<int>(sent.size());
    double waited = 0;
    for (const Payment& p : sent) {
        f.vanished += p.vanished;
        auto a = r1.where(p.txid), b = r2.where(p.txid);
        if (a && b && a->where == rpc::TxPlace::chain && b->where == rpc::TxPlace::chain) ++f.confirmed;
        if (p.block_height) waited += *p.block_height - p.height_at_send;
    }
    int measured = 0;
    for (const Payment& p : sent) measured += p.block_height.has_value();
    f.blocks_waited = measured ? waited / measured : 0;
    n1.stop();
    n2.stop();
    f.side_blocks = MinerProcess::count_in(work + "/n1.out", "Side-chain block accepted") +
                    MinerProcess::count_in(work + "/n2.out", "Side-chain block accepted");
    return f;
}

StaleFigures race_threads(const Build& build, const std::string& work, int threads, int seconds) {
    NodeProcess node(work + "/solo", "127.0.3.3", {}, build.dir + "/zelmord");
    if (!node.wait_ready()) throw std::runtime_error("the node did not start");
    MinerProcess miner(build, node.rpc_port, test_key(4).address, threads, work + "/solo_miner.out");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    miner.stop();
    node.stop();
    return StaleFigures{miner.count("Block accepted by node!"), miner.count("Block is stale")};
}

int run(int argc, char** argv) {
    std::vector<Build> builds;
    int payments = 64, rounds = 1, seconds = 40, threads = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--reference") builds.push_back(Build{"reference", value});
        else if (arg == "--payments") payments = std::max(60, std::stoi(value));
        else if (arg == "--rounds") rounds = std::max(1, std::stoi(value));
        else if (arg == "--seconds") seconds = std::max(5, std::stoi(value));
        else if (arg == "--threads") threads = std::max(1, std::stoi(value));
        else throw std::runtime_error("unknown option " + arg);
    }
    builds.push_back(Build{"this build", ZELMOR_BINARY_DIR});
    std::mt19937_64 random(std::random_device{}());
    std::map<std::string, std::vector<PaymentFigures>> paid;
    std::map<std::string, std::vector<StaleFigures>> mined;
    for (int round = 0; round < rounds; ++round) {
        for (const Build& build : builds) {
            const std::string work =
                std::filesystem::temp_directory_path() / ("zelmor-payment-race-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(round) + "-" + std::to_string(paid[build.name].size()) +
                                                          (build.name == "reference" ? "r" : "t"));
            std::filesystem::create_directories(work);
            std::cerr << "[" << build.name << ", round " << round + 1 << "] payments..." << std::endl;
            paid[build.name].push_back(race_payments(build, work, payments, random));
            std::cerr << "[" << build.name << ", round " << round + 1 << "] one miner, " << threads << " threads..."
                      << std::endl;
            mined[build.name].push_back(race_threads(build, work, threads, seconds));
            std::filesystem::remove_all(work);
        }
    }
    std::cout << std::fixed << std::setprecision(2);
    std::cout << "build        round  sent  vanished  confirmed  blocks-waited  side-blocks  | accepted  stale  "
                 "stale/accepted\n";
    std::map<std::string, std::pair<int, int>> stale_total;
    for (const Build& build : builds) {
        for (int round = 0; round < rounds; ++round) {
            const PaymentFigures& p = paid[build.name][round];
            const StaleFigures& s = mined[build.name][round];
            std::cout << std::left << std::setw(13) << build.name << std::right << std::setw(5) << round + 1
                      << std::setw(6) << p.sent << std::setw(10) << p.vanished << std::setw(11) << p.confirmed
                      << std::setw(15) << p.blocks_waited << std::setw(13) << p.side_blocks << "  |" << std::setw(9)
                      << s.accepted << std::setw(7) << s.stale << std::setw(16)
                      << (s.accepted ? static_cast<double>(s.stale) / s.accepted : 0.0) << "\n";
            stale_total[build.name].first += s.accepted;
            stale_total[build.name].second += s.stale;
        }
    }
    if (builds.size() == 2) {
        auto rate = [&](const std::string& name) {
            const auto& [accepted, stale] = stale_total[name];
            return accepted ? static_cast<double>(stale) / accepted : 0.0;
        };
        auto vanished = [&](const std::string& name) {
            int v = 0, s = 0;
            for (const PaymentFigures& p : paid[name]) v += p.vanished, s += p.sent;
            return s ? static_cast<double>(v) / s : 0.0;
        };
        std::cout << "stale per accepted block, this build / reference: " << rate("this build") << " / "
                  << rate("reference") << "\n";
        std::cout << "vanished per payment, this build / reference: " << vanished("this build") << " / "
                  << vanished("reference") << "\n";
    }
    return 0;
}

}  // namespace
}  // namespace zelmor::bench

int main(int argc, char** argv) {
    try {
        return zelmor::bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "payment_race_bench: " << e.what() << std::endl;
        return 1;
    }
}
