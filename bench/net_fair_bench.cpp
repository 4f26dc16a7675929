// Honest nodes among themselves and beside misbehaving peers, each figure
// beside its control measured in the same run (managers in this process on
// their own 127.0.x.y addresses, the system clock):
//   BM_ThreeNodeSync        H holds 4,000 blocks, B 1,000, N none; B dials N,
//                           then H dials N. The time until N and B reach H's
//                           tip, and its ratio to N syncing from H alone; the
//                           bans and points any node gave (goal: none, ratio
//                           within 2).
//   BM_PingUnderGetdataStreams
//                           20 connections send one-entry GETDATAs naming a
//                           block of about 976 kB, 50 at a time, and never
//                           read. An honest peer's PING round trip and block
//                           fetch, against the same with no stream (goal:
//                           within 2x the control + 1 s).
//   BM_NewcomerUnderStream  30 inbound slots: 4 established peers, 18 slow
//                           handshakes that finish at 9.9 s and start again,
//                           and one new address every 0.1 s sending one byte.
//                           Honest newcomers take 1.2 s over their VERACK;
//                           the share that finish their handshake and stay,
//                           against the same without the stream (goal:
//                           >= 80 %), and whether the established peers stay.
#include "bench_support.h"
#include <benchmark/benchmark.h>

#include "support/chain_node.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace {

using zelmor::benchsupport::Quiet;
using zelmor::benchsupport::cache_dir;

using namespace zelmor;
using namespace zelmor::network;
using namespace zelmor::testing;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bans and points among the given nodes.
std::pair<int, uint64_t> bans_and_points(const std::vector<ChainNode*>& nodes) {
    int bans = 0;
    uint64_t points = 0;
    for (ChainNode* n : nodes) {
        for (ChainNode* other : nodes) bans += other != n && n->node.net.is_peer_banned(other->node.ip);
        for (const PeerInfo& p : n->node.net.get_peer_info()) points += p.misbehavior;
    }
    return {bans, points};
}

void BM_ThreeNodeSync(benchmark::State& state) {
    constexpr uint32_t kTip = 4000, kMiddle = 1000;
    const std::vector<Block> blocks = testsupport::cached_main_chain(cache_dir(), kTip);
    Quiet quiet;
    double alone = 0, three = 0;
    int bans = 0;
    uint64_t points = 0;
    bool at_tip = false;
    for (auto _ : state) {
        {
            ChainNode h("127.0.40.1"), n("127.0.40.3");
            if (!h.add_blocks(blocks) || !h.node.start() || !n.node.start()) {
                state.SkipWithError("set-up failed");
                return;
            }
            const auto t0 = Clock::now();
            h.node.net.connect_to_peer(n.node.ip, n.node.port);
            if (!wait_for([&] { return n.height() == kTip; }, std::chrono::milliseconds(300000))) {
                state.SkipWithError("N did not sync from H alone");
                return;
            }
            alone = seconds_since(t0);
        }
        ChainNode h("127.0.41.1"), b("127.0.41.2"), n("127.0.41.3");
        if (!h.add_blocks(blocks) || !b.add_blocks({blocks.begin(), blocks.begin() + kMiddle}) || !h.node.start() ||
            !b.node.start() || !n.node.start()) {
            state.SkipWithError("set-up failed");
            return;
        }
        const auto t0 = Clock::now();
        b.node.net.connect_to_peer(n.node.ip, n.node.port);
        wait_for([&] { return n.height() > 0; }, std::chrono::milliseconds(60000));
        h.node.net.connect_to_peer(n.node.ip, n.node.port);
        at_tip = wait_for([&] { return n.height() == kTip && b.height() == kTip; }, std::chrono::milliseconds(300000));
        three = seconds_since(t0);
        std::tie(bans, points) = bans_and_points({&h, &b, &n});
        state.SetIterationTime(three);
    }
    state.counters["alone_s"] = alone;
    state.counters["three_s"] = three;
    state.counters["ratio"] = three / alone;
    state.counters["bans"] = bans;
    state.counters["points"] = static_cast<double>(points);
    state.counters["at_tip"] = at_tip;
}
BENCHMARK(BM_ThreeNodeSync)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

std::vector<uint8_t> getdata_frames(const uint256& hash, int count) {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> one =
        Message{MessageType::GETDATA, serialize_inv_list({InvVector{INV_BLOCK, hash}})}.serialize();
    for (int i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// An honest peer's PING round trip and fetch of `hash`, in seconds (-1: none within 30 s).
std::pair<double, double> honest_probe(ScriptedPeer& honest, const uint256& hash) {
    auto t0 = Clock::now();
    double ping = -1, fetch = -1;
    if (honest.send(MessageType::PING, {1, 2, 3, 4, 5, 6, 7, 8}) &&
        honest.expect(MessageType::PONG, std::chrono::seconds(30)))
        ping = seconds_since(t0);
    t0 = Clock::now();
    if (honest.send(MessageType::GETDATA, serialize_inv_list({InvVector{INV_BLOCK, hash}})) &&
        honest.expect(MessageType::BLOCK, std::chrono::seconds(30)))
        fetch = seconds_since(t0);
    return {ping, fetch};
}

void BM_PingUnderGetdataStreams(benchmark::State& state) {
    const std::vector<Block> first = testsupport::cached_main_chain(cache_dir(), 1);
    Quiet quiet;
    double ping0 = 0, fetch0 = 0, ping = 0, fetch = 0;
    size_t block_bytes = 0;
    for (auto _ : state) {
        ChainNode n("127.0.42.1", 64);
        // As large a block as one transaction makes here (the chain's rules decide).
        uint256 big;
        bool added = n.add_blocks(first);
        for (int outputs : {28'700, 20'000, 14'000, 10'000, 7'000, 3'000}) {
            const Block b = testsupport::fan_out_block(first.back(), outputs);
            if (!added || !n.add_blocks({b})) continue;
            big = b.get_hash();
            block_bytes = b.serialize().size();
            break;
        }
        if (block_bytes == 0 || !n.node.start()) {
            state.SkipWithError("set-up failed");
            return;
        }
        ScriptedPeer honest = n.node.connect_from("127.0.42.200");
        if (!complete_inbound_handshake(honest, 7999)) {
            state.SkipWithError("honest handshake failed");
            return;
        }
        while (honest.receive(std::chrono::milliseconds(200))) {
        }
        std::tie(ping0, fetch0) = honest_probe(honest, big);

        std::vector<ScriptedPeer> streams;
        for (int i = 1; i <= 20; ++i) {
            streams.push_back(n.node.connect_from("127.0.42." + std::to_string(i), 4096));
            streams.back().send_version(static_cast<uint16_t>(7900 + i));
            streams.back().send(MessageType::VERACK);
        }
        const std::vector<uint8_t> burst = getdata_frames(big, 50);
        std::atomic<bool> go{true};
        std::thread feeder([&] {
            std::vector<size_t> offset(streams.size(), 0);
            while (go) {
                for (size_t i = 0; i < streams.size(); ++i) {
                    offset[i] = streams[i].send_available(burst, offset[i]);
                    if (offset[i] == burst.size()) offset[i] = 0;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::tie(ping, fetch) = honest_probe(honest, big);
        go = false;
        feeder.join();
        state.SetIterationTime(std::max(ping, 0.0) + std::max(fetch, 0.0));
    }
    state.counters["block_bytes"] = static_cast<double>(block_bytes);
    state.counters["ping0_s"] = ping0;
    state.counters["fetch0_s"] = fetch0;
    state.counters["ping_s"] = ping;
    state.counters["fetch_s"] = fetch;
    // Goal: each within 2x its control + 1 s (-1: not served within 30 s).
    state.counters["ping_vs_goal"] = ping < 0 ? -1 : ping / (2 * ping0 + 1);
    state.counters["fetch_vs_goal"] = fetch < 0 ? -1 : fetch / (2 * fetch0 + 1);
}
BENCHMARK(BM_PingUnderGetdataStreams)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// One newcomer: VERSION at once, VERACK after 1.2 s, then it must hold its
// slot (a PING answered). True when it did.
// Where a try failed: 0 it did not, 1 no answer to its VERSION, 2 none to
// its VERACK, 3 none to its PING.
int newcomer_try(const std::string& node_ip, uint16_t port, const std::string& ip, uint16_t announce) {
    ScriptedPeer p(ip, node_ip, port);
    if (!p.connected() || !p.send_version(announce)) return 1;
    if (!p.expect(MessageType::VERACK, std::chrono::seconds(3))) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    if (!p.send(MessageType::VERACK) || !p.expect(MessageType::GETADDR, std::chrono::seconds(3))) return 2;
    return p.send(MessageType::PING, {4}) && p.expect(MessageType::PONG, std::chrono::seconds(3)).has_value() ? 0 : 3;
}

void BM_NewcomerUnderStream(benchmark::State& state) {
    const int tries = static_cast<int>(state.range(0));
    Quiet quiet;
    double control = 0, under = 0;
    int kept = 0;
    int failed_at[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        testsupport::TempDir dir;
        const std::string ip = "127.0.43.1";
        const uint16_t port = free_port(ip);
        NetworkManager net(port, ip, dir.path(), 30, 0, 600);
        if (!net.start(true)) {
            state.SkipWithError("start failed");
            return;
        }
        std::vector<ScriptedPeer> established;
        for (int i = 1; i <= 4; ++i) {
            established.emplace_back("127.0.44." + std::to_string(i), ip, port);
            complete_inbound_handshake(established.back(), static_cast<uint16_t>(8000 + i));
        }
        uint32_t next_newcomer = 1;
        auto newcomer_ip = [&] { return "127.0.45." + std::to_string(next_newcomer++); };

        int ok = 0;
        for (int t = 0; t < 5; ++t) ok += newcomer_try(ip, port, newcomer_ip(), static_cast<uint16_t>(9000 + t)) == 0;
        control = ok / 5.0;

        std::atomic<bool> go{true};
        std::vector<std::thread> fillers;
        for (int f = 0; f < 18; ++f) {
            fillers.emplace_back([&, f] {
                int round = 0;
                while (go) {
                    ScriptedPeer p("127.0.46." + std::to_string(f * 10 + (round++ % 10) + 1), ip, port);
                    if (!p.connected() || !p.send_version(static_cast<uint16_t>(10000 + f))) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        continue;
                    }
                    const auto until = Clock::now() + std::chrono::milliseconds(9900);
                    while (go && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    p.send(MessageType::VERACK);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
        }
        std::thread stream([&] {
            std::deque<ScriptedPeer> open;
            uint32_t n = 0;
            while (go) {
                const uint32_t k = n++;
                open.emplace_back("127." + std::to_string(50 + (k / 250) % 150) + "." + std::to_string(k % 250 + 1) +
                                      ".1",
                                  ip, port);
                open.back().send_raw({'Z'});
                if (open.size() > 120) open.pop_front();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ok = 0;
        for (int t = 0; t < tries; ++t) {
            const int stage = newcomer_try(ip, port, newcomer_ip(), static_cast<uint16_t>(9100 + t));
            ok += stage == 0;
            if (stage != 0) ++failed_at[stage];
        }
        under = static_cast<double>(ok) / tries;
        kept = 0;
        for (ScriptedPeer& e : established)
            kept += e.send(MessageType::PING, {5}) && e.expect(MessageType::PONG, std::chrono::seconds(3)).has_value();
        go = false;
        stream.join();
        for (std::thread& f : fillers) f.join();
        net.stop();
        state.SetIterationTime(under);
    }
    state.counters["control_share"] = control;
    state.counters["stream_share"] = under;
    state.counters["established_kept_of_4"] = kept;
    state.counters["failed_version"] = failed_at[1];
    state.counters["failed_verack"] = failed_at[2];
    state.counters["failed_ping"] = failed_at[3];
}
BENCHMARK(BM_NewcomerUnderStream)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
