// Peers that ask for blocks and never read the answers: they lose their slots
// within the send-stall bound whatever else they send, they give way when a
// peer that reads finds the send budget full, and they are the first choice of
// inbound eviction. A peer that reads slowly but does read keeps its slot.
// The manager runs on a manual clock, so the time-outs pass without waiting.
#include "support/chain_node.h"

#include "support/text.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zelmor;
using namespace zelmor::network;
using namespace zelmor::testing;
using namespace zelmor::testsupport;
using zelmor::test::count_of;

namespace {

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";

// The main chain's first block and, on it, a block of about 100 kB: one
// transaction with 3,000 outputs.
std::vector<Block> chain_with_large_block() {
    std::vector<Block> blocks = cached_main_chain(kCache, 1);
    blocks.push_back(fan_out_block(blocks.back(), 3000));
    return blocks;
}

std::vector<uint8_t> ask_for(const uint256& hash, int times) {
    return serialize_inv_list(std::vector<InvVector>(static_cast<size_t>(times), InvVector{INV_BLOCK, hash}));
}

// `times` GETDATA frames back to back, each naming the block once: one
// GETDATA answers an item once, however often it names it.
std::vector<uint8_t> asks_for(const uint256& hash, int times) {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> one = Message{MessageType::GETDATA, ask_for(hash, 1)}.serialize();
    for (int i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// A peer that finishes its handshake without reading anything, announcing `port`.
bool deaf_handshake(ScriptedPeer& p, uint16_t port) {
    return p.connected() && p.send_version(port) && p.send(MessageType::VERACK);
}

int64_t stalled_since(NetworkManager& net, const std::string& key) {
    std::shared_ptr<Peer> p = NetworkTestAccess::peer(net, key);
    return p ? p->send_stalled_since.load() : -1;
}

// Waits until the socket buffers of the given peers are full: each has a
// stall on record (or nothing queued) and takes no byte for 300 ms. The
// kernel grows a socket's buffer for a while after the first write that
// would block, so a stall seen at once may still be undone by progress.
bool settled(NetworkManager& net, const std::vector<std::string>& keys) {
    auto state = [&] {
        std::vector<uint64_t> unsent;
        for (const std::string& key : keys) {
            std::shared_ptr<Peer> p = NetworkTestAccess::peer(net, key);
            if (!p) return std::vector<uint64_t>{};
            const bool waiting = NetworkTestAccess::queued_bytes(*p) != 0;
            if (waiting && p->send_stalled_since == 0) return std::vector<uint64_t>{};
            unsent.push_back(NetworkTestAccess::unsent_bytes(*p));
            // Answers the kernel took whole leave nothing unsent: what was written counts too.
            std::lock_guard<std::mutex> lock(p->send_mutex);
            unsent.push_back(p->bytes_written);
        }
        return unsent;
    };
    return wait_for([&] {
        const std::vector<uint64_t> before = state();
        if (before.empty()) return false;
        std::this_thread::sleep_for(300ms);
        return state() == before;
    }, 2 * kFaultBound);
}

// Moves the clock and waits for the maintenance pass and two message passes
// after it, so that the manager has acted on the new time before the next step.
bool step(TestNode& node, int64_t seconds) {
    if (!node.advance(seconds)) return false;
    const uint64_t passes = NetworkTestAccess::message_passes(node.net);
    return wait_for([&] { return NetworkTestAccess::message_passes(node.net) >= passes + 2; });
}


}  // namespace

// Twenty-four peers ask for a 100 kB block eighty times each and never read:
// about twenty of them fill the send budget, the rest wait for it. Once the
// first ones have taken nothing for the short stall time, a peer that reads
// is served at once while most non-readers are still connected, room being
// made by dropping non-readers; at the stall time-out every non-reader is
// gone, the honest peer stays, and nothing is left queued.
TEST(Unread, HonestPeerIsServedWhileNonReadersHoldTheBudgetAndNonReadersGo) {
    const std::vector<Block> blocks = chain_with_large_block();
    const uint256 big = blocks.back().get_hash();
    const uint64_t frame = queued_cost(Message{MessageType::BLOCK, blocks.back().serialize()});
    ChainNode n("127.0.0.190", 64);
    ASSERT_TRUE(n.add_blocks(blocks));
    constexpr uint64_t kBudget = 2u << 20, kReserve = 512u << 10;
    NetworkTestAccess::set_send_budget(n.node.net, kBudget, kReserve);
    ASSERT_TRUE(n.node.start());

    constexpr int kDeaf = 24;
    std::vector<ScriptedPeer> deaf;
    std::vector<std::string> keys;
    for (int i = 1; i <= kDeaf; ++i) {
        const std::string ip = "127.0.20." + std::to_string(i);
        deaf.push_back(n.node.connect_from(ip, 4096));
        ASSERT_TRUE(deaf_handshake(deaf.back(), static_cast<uint16_t>(7700 + i)));
        ASSERT_TRUE(deaf.back().send_raw(asks_for(big, 80)));
        keys.push_back(n.node.key_of(ip, static_cast<uint16_t>(7700 + i)));
    }
    // Every one that got an answer has stopped taking it; the budget is full.
    ASSERT_TRUE(settled(n.node.net, keys));
    // The block's shared frame counts against the budget as well.
    ASSERT_GT(NetworkTestAccess::total_queued(n.node.net) + 2 * frame, kBudget);

    ScriptedPeer honest = n.node.connect_from("127.0.0.191");
    ASSERT_TRUE(complete_inbound_handshake(honest, 7799));
    ::testing::internal::CaptureStdout();
    bool advanced = step(n.node, kSendStallEvictSeconds + 1);
    int served = 0;
    for (int i = 0; i < 5; ++i) {
        if (!honest.send(MessageType::GETDATA, ask_for(big, 1))) break;
        std::optional<Message> m = honest.expect(MessageType::BLOCK);
        if (!m || m->payload != blocks.back().serialize()) break;
        ++served;
    }
    const uint64_t queued = NetworkTestAccess::total_queued(n.node.net);
    const uint64_t peers_while_served = n.node.net.get_peer_count();
    // The rest go at the stall time-out, though they keep pinging; those
    // served only once room was made stalled later. 240 s of clock stays
    // within the receive time-out, which they cannot reach.
    for (int i = 0; i < 24 && advanced && n.node.net.get_peer_count() > 1; ++i) {
        for (ScriptedPeer& p : deaf) p.send(MessageType::PING, std::vector<uint8_t>(8, 1));
        advanced = step(n.node, 10);
        wait_for([&] { return n.node.net.get_peer_count() == 1; }, 200ms);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(served, 5) << "blocks the honest peer got";
    EXPECT_LE(queued, kBudget);
    EXPECT_GT(peers_while_served, 10u) << "non-readers still connected when the honest peer was served";
    ASSERT_TRUE(advanced);
    const size_t for_budget = count_of(out, "[Network] Peer not reading, dropped for the send budget: 127.0.20.");
    const size_t stalled = count_of(out, "[Network] Peer not reading: 127.0.20.");
    EXPECT_GE(for_budget, 1u) << out;
    EXPECT_EQ(for_budget + stalled, static_cast<size_t>(kDeaf)) << out;
    for (size_t i = 0; i < deaf.size(); ++i) EXPECT_TRUE(deaf[i].closed_by_remote()) << keys[i];
    ASSERT_TRUE(wait_for([&] { return n.node.net.get_peer_count() == 1; }));
    EXPECT_TRUE(n.node.info(n.node.key_of("127.0.0.191", 7799)));
    EXPECT_EQ(NetworkTestAccess::total_queued(n.node.net), 0u);
    ASSERT_TRUE(honest.send(MessageType::GETDATA, ask_for(big, 1)));
    EXPECT_TRUE(honest.expect(MessageType::BLOCK));
}

// Without any pressure on the budget, peers that never read but ping every
// 10 s hold their slots only until the stall time-out, with a log line
// each; a quiet peer that reads stays.
TEST(Unread, NonReadersThatKeepPingingLoseTheirSlotsAtTheStallTimeout) {
    const std::vector<Block> blocks = chain_with_large_block();
    ChainNode n("127.0.0.192");
    ASSERT_TRUE(n.add_blocks(blocks));
    ASSERT_TRUE(n.node.start());
    ScriptedPeer quiet = n.node.connect_from("127.0.0.193");
    ASSERT_TRUE(complete_inbound_handshake(quiet, 7800));
    std::vector<ScriptedPeer> deaf;
    std::vector<std::string> keys;
    for (int i = 1; i <= 3; ++i) {
        const std::string ip = "127.0.21." + std::to_string(i);
        deaf.push_back(n.node.connect_from(ip, 4096));
        ASSERT_TRUE(deaf_handshake(deaf.back(), static_cast<uint16_t>(7800 + i)));
        ASSERT_TRUE(deaf.back().send_raw(asks_for(blocks.back().get_hash(), 80)));
        keys.push_back(n.node.key_of(ip, static_cast<uint16_t>(7800 + i)));
    }
    ASSERT_TRUE(settled(n.node.net, keys));
    for (const std::string& key : keys) ASSERT_EQ(stalled_since(n.node.net, key), n.node.clock.now());

    for (int64_t t = 10; t <= kSendStallSeconds; t += 10) {
        ASSERT_TRUE(step(n.node, 10));
        for (ScriptedPeer& p : deaf) ASSERT_TRUE(p.send(MessageType::PING, std::vector<uint8_t>(8, 2)));
        // The pings wait behind the GETDATAs held for these peers (nothing
        // of a peer is read while its GETDATAs wait); the slots stay meanwhile.
        EXPECT_EQ(n.node.net.get_peer_count(), 4u) << "at " << t << " s";
    }
    ::testing::internal::CaptureStdout();
    const bool advanced = step(n.node, 10);
    const bool left = wait_for([&] { return n.node.net.get_peer_count() == 1; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(advanced);
    EXPECT_TRUE(left) << n.node.net.get_peer_count();
    for (size_t i = 0; i < deaf.size(); ++i) EXPECT_TRUE(deaf[i].closed_by_remote()) << keys[i];
    for (const std::string& key : keys) EXPECT_EQ(count_of(out, "[Network] Peer not reading: " + key + "\n"), 1u) << out;
    ASSERT_TRUE(quiet.send(MessageType::PING, {3}));
    EXPECT_TRUE(quiet.expect(MessageType::PONG));
}

// A peer that takes its blocks slowly, a frame now and then with 25 s of
// clock between, is never stalled for the time-out and keeps being served.
TEST(Unread, SlowButReadingPeerKeepsItsSlot) {
    const std::vector<Block> blocks = chain_with_large_block();
    ChainNode n("127.0.0.194");
    ASSERT_TRUE(n.add_blocks(blocks));
    ASSERT_TRUE(n.node.start());
    ScriptedPeer slow = n.node.connect_from("127.0.0.195", 4096);
    ASSERT_TRUE(complete_inbound_handshake(slow, 7900));
    const std::string key = n.node.key_of("127.0.0.195", 7900);
    // More than the socket buffers hold, so that answers wait in the node.
    ASSERT_TRUE(slow.send_raw(asks_for(blocks.back().get_hash(), 60)));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(wait_for([&] { return stalled_since(n.node.net, key) > 0; })) << i;
        ASSERT_TRUE(step(n.node, 25));
        ASSERT_TRUE(slow.expect(MessageType::BLOCK)) << "block " << i;
    }
    EXPECT_TRUE(n.node.info(key)) << "200 s of clock, never 60 s without progress";
}

// With every inbound slot taken, a newcomer evicts the peer that does not
// read, though it is among the longest connected; the peers that read stay.
TEST(Unread, InboundEvictionPrefersAPeerThatDoesNotRead) {
    const std::vector<Block> blocks = chain_with_large_block();
    ChainNode n("127.0.0.196", /*max_inbound=*/4);
    ASSERT_TRUE(n.add_blocks(blocks));
    ASSERT_TRUE(n.node.start());
    ScriptedPeer deaf = n.node.connect_from("127.0.22.1", 4096);
    ASSERT_TRUE(deaf_handshake(deaf, 8001));
    ASSERT_TRUE(deaf.send_raw(asks_for(blocks.back().get_hash(), 80)));
    const std::string deaf_key = n.node.key_of("127.0.22.1", 8001);
    std::vector<ScriptedPeer> readers;
    for (int i = 2; i <= 4; ++i) {
        readers.push_back(n.node.connect_from("127.0.22." + std::to_string(i)));
        ASSERT_TRUE(complete_inbound_handshake(readers.back(), static_cast<uint16_t>(8000 + i)));
    }
    ASSERT_TRUE(settled(n.node.net, {deaf_key}));
    ASSERT_TRUE(step(n.node, kSendStallEvictSeconds + 1));
    ASSERT_EQ(n.node.net.get_peer_count(), 4u);

    ScriptedPeer newcomer = n.node.connect_from("127.0.22.5");
    ASSERT_TRUE(complete_inbound_handshake(newcomer, 8005));
    EXPECT_TRUE(deaf.closed_by_remote());
    for (size_t i = 0; i < readers.size(); ++i) {
        ASSERT_TRUE(readers[i].send(MessageType::PING, {4}));
        EXPECT_TRUE(readers[i].expect(MessageType::PONG)) << i;
    }
    EXPECT_EQ(n.node.net.get_peer_count(), 4u);
}
