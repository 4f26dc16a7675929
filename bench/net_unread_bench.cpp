// Peers that ask a real zelmord for large blocks and never read the answers,
// against the same node and honest peer before the attack:
//   BM_UnreadBlockReplies/N   N peers on 127.0.50.x arrive one after another,
//                             finish their handshakes, each asks for a block
//                             of about 850 kB in 32 GETDATAs, never reads,
//                             and sends a PING every 5 s. An honest peer asks
//                             for the same block 20 times and reads: its time
//                             for all 20 before the attack (the reference) and
//                             during it (at most 60 s; how many arrived), the
//                             node's resident set before, at its peak and at
//                             the end, how many attackers still hold their
//                             slots 75 s after the last one asked, when the
//                             last one lost it (-1: not by then), and the
//                             node's processor use meanwhile (share of one
//                             core).
// Each run stops by itself (about 2 minutes).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "node_process.h"
#include "support/chain_fixture.h"
#include "support/scripted_peer.h"

#include <chrono>
#include <thread>

namespace {

using namespace zelmor;
using namespace zelmor::testing;
using Clock = std::chrono::steady_clock;
using network::MessageType;


// `times` GETDATA frames back to back, each naming the block once (one
// GETDATA answers an item once, however often it names it).
std::vector<uint8_t> ask_for(const uint256& hash, int times) {
    const std::vector<uint8_t> one =
        network::Message{MessageType::GETDATA, network::serialize_inv_list({{network::INV_BLOCK, hash}})}.serialize();
    std::vector<uint8_t> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// Seconds until `peer` has received `count` BLOCK frames, at most `limit`;
// `got` is how many arrived.
double receive_blocks(ScriptedPeer& peer, int count, std::chrono::seconds limit, int& got) {
    got = 0;
    const auto t0 = Clock::now();
    while (got < count && Clock::now() - t0 < limit) {
        std::optional<network::Message> m = peer.receive(std::chrono::milliseconds(500));
        if (m && m->type == MessageType::BLOCK) ++got;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double mib(std::optional<uint64_t> kib) { return static_cast<double>(kib.value_or(0)) / 1024; }

void BM_UnreadBlockReplies(benchmark::State& state) {
    const int attackers = static_cast<int>(state.range(0));
    std::vector<Block> blocks = testsupport::cached_main_chain(zelmor::benchsupport::cache_dir(), 1);
    blocks.push_back(testsupport::fan_out_block(blocks.back(), 25'000));  // about 850 kB
    const uint256 big = blocks.back().get_hash();
    for (auto _ : state) {
        testsupport::TempDir dir;
        bench::NodeProcess node(dir.path() + "/a", "127.0.0.1");
        if (!node.wait_ready()) {
            state.SkipWithError("node did not start");
            return;
        }
        for (const Block& b : blocks) {
            std::string err;
            if (!node.submit(b, err)) {
                state.SkipWithError(("block refused: " + err).c_str());
                return;
            }
        }
        ScriptedPeer honest("127.0.0.2", "127.0.0.1", node.p2p_port);
        if (!honest.connected() || !honest.send_version(50000) || !honest.send(MessageType::VERACK) ||
            !honest.expect(MessageType::VERACK, std::chrono::seconds(10))) {
            state.SkipWithError("honest peer not connected");
            return;
        }
        constexpr int kHonestBlocks = 20;
        int got = 0;
        honest.send_raw(ask_for(big, kHonestBlocks));
        const double reference_s = receive_blocks(honest, kHonestBlocks, std::chrono::seconds(60), got);
        if (got != kHonestBlocks) {
            state.SkipWithError("honest peer not served without an attack");
            return;
        }
        const double rss_before = mib(node.rss_kib());

        const auto t0 = Clock::now();
        std::vector<ScriptedPeer> hostile;
        const std::vector<uint8_t> greedy = ask_for(big, 32);
        for (int i = 1; i <= attackers; ++i) {
            // A small receive buffer: the answers back up in the node, not in the kernel.
            hostile.emplace_back("127.0.50." + std::to_string(i), "127.0.0.1", node.p2p_port, 16 * 1024);
            ScriptedPeer& p = hostile.back();
            if (!p.connected()) continue;
            p.send_version(static_cast<uint16_t>(50000 + i));
            p.send(MessageType::VERACK);
            p.send_raw(greedy);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto asked_at = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double rss_attacked = mib(node.rss_kib());

        honest.send_raw(ask_for(big, kHonestBlocks));
        const double during_s = receive_blocks(honest, kHonestBlocks, std::chrono::seconds(60), got);
        const int honest_got = got;

        // The attackers keep pinging and never read, until 75 s after the last one asked.
        const double cpu_hold_start = node.cpu_seconds().value_or(0);
        const auto hold_start = Clock::now();
        auto next_ping = Clock::now();
        double gone_s = -1;  // when the last attacker lost its slot
        while (Clock::now() - asked_at < std::chrono::seconds(75)) {
            if (Clock::now() >= next_ping) {
                for (ScriptedPeer& p : hostile)
                    if (p.connected()) p.send(MessageType::PING, std::vector<uint8_t>(8, 1));
                next_ping += std::chrono::seconds(5);
            }
            if (gone_s < 0 && node.peer_count().value_or(-1) == 1)
                gone_s = std::chrono::duration<double>(Clock::now() - asked_at).count();
            // The honest peer reads whatever comes (pings), so it never stalls.
            honest.receive(std::chrono::milliseconds(200));
        }
        const double hold_s = std::chrono::duration<double>(Clock::now() - hold_start).count();
        const double cpu_hold = node.cpu_seconds().value_or(0) - cpu_hold_start;
        const int peers_left = node.peer_count().value_or(-1);
        const double rss_end = mib(node.rss_kib());
        const double peak = mib(node.peak_rss_kib());

        state.counters["honest_ref_s"] = reference_s;
        state.counters["honest_attack_s"] = during_s;
        state.counters["honest_wait_vs_ref"] = reference_s > 0 ? during_s / reference_s : 0;
        state.counters["honest_blocks_60s"] = honest_got;
        state.counters["rss_before_MB"] = rss_before;
        state.counters["rss_attacked_MB"] = rss_attacked;
        state.counters["rss_peak_MB"] = peak;
        state.counters["rss_end_MB"] = rss_end;
        state.counters["peak_vs_before"] = rss_before > 0 ? peak / rss_before : 0;
        state.counters["attackers_left_75s"] = peers_left - 1;  // the honest peer is one of them
        state.counters["attackers_gone_s"] = gone_s;
        // The node's processor use while the attackers hold on, as a share of one core.
        state.counters["node_cpu_share_hold"] = hold_s > 0 ? cpu_hold / hold_s : 0;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}

}  // namespace

BENCHMARK(BM_UnreadBlockReplies)->Arg(8)->Arg(48)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
