// Honest nodes never ban each other and no peer holds the message thread:
// blocks relayed one at a time cost no request each, three honest nodes
// sync through each other without a ban, a peer the operator named is
// disconnected for misbehaviour but not banned, an honest PING is answered
// ahead of other peers' backlogs, and a stream of connections that never send
// a whole message keeps no newcomer out.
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

std::vector<Message> collect(ScriptedPeer& peer, MessageType type, std::chrono::milliseconds window = 500ms) {
    std::vector<Message> out;
    while (auto m = peer.expect(type, window)) out.push_back(*m);
    return out;
}

std::vector<uint8_t> asks_for(const uint256& hash, int times) {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> one =
        Message{MessageType::GETDATA, serialize_inv_list({InvVector{INV_BLOCK, hash}})}.serialize();
    for (int i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

uint64_t written(Peer& p) {
    std::lock_guard<std::mutex> lock(p.send_mutex);
    return p.bytes_written;
}

}  // namespace

// A peer relays blocks the way an honest node does while it syncs: one INV
// per block, the block when asked. Each extends the tip and raises the
// peer's height with it, but the node is never behind that peer, so it asks
// for no inventory: one GETBLOCKS per relayed block is what made two honest
// nodes trip each other's rate limit. Control: a peer that claims a height
// above the tip is asked, once.
TEST(Fairness, BlocksRelayedOneAtATimeAskForNoInventory) {
    const std::vector<Block> main = cached_main_chain(kCache, 60);
    ChainNode n("127.0.2.10");
    ASSERT_TRUE(n.node.start());
    ScriptedPeer relay = n.node.connect_from("127.0.2.11");
    ASSERT_TRUE(complete_inbound_handshake(relay, 7610));
    for (const Block& b : main) {
        ASSERT_TRUE(relay.send(MessageType::INV, serialize_inv_list({InvVector{INV_BLOCK, b.get_hash()}})));
        ASSERT_TRUE(relay.expect(MessageType::GETDATA)) << b.height;
        ASSERT_TRUE(relay.send(MessageType::BLOCK, b.serialize()));
    }
    ASSERT_TRUE(wait_for([&] { return n.height() == 60; }));
    std::vector<Message> asked = collect(relay, MessageType::GETBLOCKS);
    for (const Message& m : relay.skipped()) asked.push_back(m);
    size_t getblocks = 0;
    for (const Message& m : asked) getblocks += m.type == MessageType::GETBLOCKS;
    EXPECT_EQ(getblocks, 0u) << "requests for inventory while relayed blocks arrived";

    ScriptedPeer ahead = n.node.connect_from("127.0.2.12");
    ASSERT_TRUE(ahead.send_version(7612, 1000));
    ASSERT_TRUE(ahead.expect(MessageType::VERSION));
    ASSERT_TRUE(ahead.send(MessageType::VERACK));
    auto first = ahead.expect(MessageType::GETBLOCKS);
    ASSERT_TRUE(first);
    EXPECT_EQ(GetBlocksPayload::parse(first->payload)->start, n.tip());
    EXPECT_TRUE(ahead.quiet(MessageType::GETBLOCKS, 300ms));
}

// H holds 1,100 blocks, B 300, N none. B dials N, then H dials N: N syncs
// from both and relays what it takes to B. Everyone reaches H's tip, and no
// node charged or banned another.
TEST(Fairness, ThreeHonestNodesSyncThroughEachOtherWithoutABan) {
    const std::vector<Block> main = cached_main_chain(kCache, 1100);
    ChainNode h("127.0.2.20"), b("127.0.2.21"), n("127.0.2.22");
    ASSERT_TRUE(h.add_blocks(main));
    ASSERT_TRUE(b.add_blocks({main.begin(), main.begin() + 300}));
    ASSERT_TRUE(h.node.start());
    ASSERT_TRUE(b.node.start());
    ASSERT_TRUE(n.node.start());
    ::testing::internal::CaptureStdout();
    b.node.net.connect_to_peer(n.node.ip, n.node.port);
    ASSERT_TRUE(wait_for([&] { return n.height() > 0; }, 60s));
    h.node.net.connect_to_peer(n.node.ip, n.node.port);
    const bool synced = wait_for([&] { return n.height() == 1100 && b.height() == 1100; }, 120s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(synced) << "N " << n.height() << ", B " << b.height();
    EXPECT_EQ(n.tip(), h.tip());
    EXPECT_EQ(count_of(out, "Banning"), 0u) << out;
    for (ChainNode* node : {&h, &b, &n}) {
        for (const PeerInfo& p : node->node.net.get_peer_info()) {
            EXPECT_EQ(p.misbehavior, 0u) << node->node.ip << " charged " << p.address;
            EXPECT_FALSE(p.banned) << node->node.ip << " banned " << p.address;
        }
    }
}

// A peer named with --addnode that reaches the ban threshold is disconnected
// and its score cleared, never banned: a ban by address would cut the
// operator's own link. Control: a peer nobody named is banned for the same.
TEST(Fairness, NamedPeerIsDisconnectedForMisbehaviourNotBanned) {
    ChainNode n("127.0.2.30");
    ASSERT_TRUE(n.node.start());
    const std::vector<uint8_t> garbage(10, 0xFF);  // an undecodable TX: 20 points

    ScriptedListener named_listener("127.0.2.31");
    ::testing::internal::CaptureStdout();
    n.node.net.add_seed_node(named_listener.ip(), named_listener.port());
    std::optional<ScriptedPeer> named = named_listener.accept();
    ASSERT_TRUE(named);
    ASSERT_TRUE(named->expect(MessageType::VERSION));
    ASSERT_TRUE(named->send_version(named_listener.port()));
    ASSERT_TRUE(named->send(MessageType::VERACK));
    ASSERT_TRUE(named->expect(MessageType::VERACK));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(named->send(MessageType::TX, garbage));
    const bool named_closed = named->closed_by_remote();

    ScriptedPeer stranger = n.node.connect_from("127.0.2.32");
    ASSERT_TRUE(complete_inbound_handshake(stranger, 7632));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stranger.send(MessageType::TX, garbage));
    const bool stranger_closed = stranger.closed_by_remote();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(named_closed);
    EXPECT_FALSE(n.node.net.is_peer_banned("127.0.2.31"));
    EXPECT_EQ(NetworkTestAccess::ip_score(n.node.net, "127.0.2.31"), 0u);
    EXPECT_EQ(count_of(out, "[Network] Disconnecting 127.0.2.31:" + std::to_string(named_listener.port())), 1u)
        << out;
    EXPECT_EQ(count_of(out, "Banning 127.0.2.31"), 0u);

    EXPECT_TRUE(stranger_closed);
    EXPECT_TRUE(n.node.net.is_peer_banned("127.0.2.32"));
}

// Five peers each ask 200 times for a block of about 100 kB and never read;
// an honest peer's PING, sent after all of that, is answered after at most a
// few of their answers each, not after all thousand (peers are served in
// turn, and a peer's GETDATAs wait while a block's worth is queued for it).
// The honest peer then fetches the block. Control: a peer that asks as much
// and reads gets every answer.
TEST(Fairness, HonestPingIsAnsweredAheadOfOtherPeersBacklogs) {
    std::vector<Block> blocks = cached_main_chain(kCache, 1);
    blocks.push_back(fan_out_block(blocks.back(), 3000));
    const uint256 big = blocks.back().get_hash();
    const std::vector<uint8_t> big_bytes = blocks.back().serialize();
    const uint64_t frame = kFrameHeaderSize + big_bytes.size();
    ChainNode n("127.0.2.40");
    ASSERT_TRUE(n.add_blocks(blocks));
    ASSERT_TRUE(n.node.start());

    // Keys sort before the honest peer's, so on a pass they come first.
    constexpr int kStreams = 5, kAsks = 200;
    std::vector<ScriptedPeer> streams;
    std::vector<std::string> keys;
    for (int i = 1; i <= kStreams; ++i) {
        const std::string ip = "127.0.2." + std::to_string(100 + i);
        streams.push_back(n.node.connect_from(ip, 4096));
        ASSERT_TRUE(streams.back().send_version(static_cast<uint16_t>(7700 + i)));
        ASSERT_TRUE(streams.back().send(MessageType::VERACK));
        keys.push_back(n.node.key_of(ip, static_cast<uint16_t>(7700 + i)));
    }
    ScriptedPeer honest = n.node.connect_from("127.0.2.200");
    ASSERT_TRUE(complete_inbound_handshake(honest, 7799));
    for (const std::string& key : keys) ASSERT_TRUE(wait_for([&] { return n.node.info(key).has_value(); }));
    collect(honest, MessageType::INV, 200ms);

    for (ScriptedPeer& s : streams) ASSERT_TRUE(s.send_raw(asks_for(big, kAsks)));
    ASSERT_TRUE(honest.send(MessageType::PING, {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(honest.expect(MessageType::PONG, 30s));
    uint64_t served = 0;
    for (const std::string& key : keys) {
        std::shared_ptr<Peer> p = NetworkTestAccess::peer(n.node.net, key);
        ASSERT_TRUE(p);
        served += written(*p) + NetworkTestAccess::unsent_bytes(*p);
    }
    EXPECT_LT(served / frame, static_cast<uint64_t>(kStreams * kAsks / 4))
        << "answers the non-readers had before the honest PING was";

    ASSERT_TRUE(honest.send(MessageType::GETDATA, serialize_inv_list({InvVector{INV_BLOCK, big}})));
    std::optional<Message> fetched = honest.expect(MessageType::BLOCK, 30s);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->payload, big_bytes);

    ASSERT_TRUE(honest.send_raw(asks_for(big, kAsks)));
    int answers = 0;
    while (answers < kAsks && honest.expect(MessageType::BLOCK, 30s)) ++answers;
    EXPECT_EQ(answers, kAsks);
}

// A full table, four established peers, and a stream of connections from
// fresh addresses that each send one byte and never a whole message. A
// newcomer still gets in and finishes its handshake (its VERSION arrives
// whole, so the stream gives way first, however young), and the established
// peers stay. The clock does not move: every connection is in its first
// second.
TEST(Fairness, NewcomerGetsInUnderAStreamOfOneByteConnections) {
    TestNode node("127.0.2.50", /*max_inbound=*/8);
    ASSERT_TRUE(node.start());
    std::vector<ScriptedPeer> established;
    for (int i = 1; i <= 4; ++i) {
        established.push_back(node.connect_from("127.0.3." + std::to_string(i)));
        ASSERT_TRUE(complete_inbound_handshake(established.back(), static_cast<uint16_t>(7800 + i)));
    }
    std::vector<ScriptedPeer> stream;
    int next = 1;
    auto one_more = [&] {
        const uint64_t before = NetworkTestAccess::accepts(node.net);
        stream.push_back(node.connect_from("127.0.4." + std::to_string(next++)));
        if (!stream.back().connected() || !stream.back().send_raw({'Z'})) return false;
        return wait_for([&] { return NetworkTestAccess::accepts(node.net) > before; });
    };
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(one_more());
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 8; }));

    int admitted = 0;
    constexpr int kTries = 5;
    for (int t = 0; t < kTries; ++t) {
        ScriptedPeer newcomer = node.connect_from("127.0.5." + std::to_string(t + 1));
        ASSERT_TRUE(newcomer.connected());
        const bool answered = newcomer.send_version(static_cast<uint16_t>(7900 + t)) &&
                              newcomer.expect(MessageType::VERACK).has_value();
        // The stream goes on while the newcomer takes its time over its VERACK.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(one_more());
        if (answered && newcomer.send(MessageType::VERACK) && newcomer.expect(MessageType::GETADDR)) ++admitted;
    }
    EXPECT_EQ(admitted, kTries);
    for (size_t i = 0; i < established.size(); ++i) {
        ASSERT_TRUE(established[i].send(MessageType::PING, {9}));
        EXPECT_TRUE(established[i].expect(MessageType::PONG)) << i;
    }
}

// The disconnection lines of a flood of connections are bounded per period,
// for all addresses together: a burst, then one more every few seconds.
TEST(Fairness, DisconnectionLinesAreBoundedPerPeriod) {
    TestNode node("127.0.2.60");
    int allowed = 0;
    for (int i = 0; i < 100; ++i) allowed += node.net.may_log_disconnection();
    EXPECT_EQ(allowed, static_cast<int>(kPeerLogBurst));
    node.clock.advance_seconds(kPeerLogRefillSeconds);
    EXPECT_TRUE(node.net.may_log_disconnection());
    EXPECT_FALSE(node.net.may_log_disconnection());
    node.clock.advance_seconds(kPeerLogRefillSeconds * 100);
    allowed = 0;
    for (int i = 0; i < 100; ++i) allowed += node.net.may_log_disconnection();
    EXPECT_EQ(allowed, static_cast<int>(kPeerLogBurst)) << "a full budget, no more";
}
