// Misbehaviour scores, bans and their expiry, the message rate limit, the
// accept rate limit, the inbound limit and the per-/24 limit.
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

using namespace zelmor;
using namespace zelmor::network;
using namespace zelmor::testing;

namespace {

// Builds the same 9-byte header as a frame, with any magic, so that bad frames can be sent raw.
std::vector<uint8_t> raw_header(const char* magic, uint8_t type, uint32_t length) {
    std::vector<uint8_t> h(magic, magic + 4);
    h.push_back(type);
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(length >> (8 * i)));
    return h;
}

}  // namespace

TEST(Misbehaviour, BadFramesCostPointsAndTheConnection) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t points;
    };
    // A good PING with a 1-byte payload, followed by 10 junk bytes. The junk is long enough to
    // read as a header with the wrong magic.
    std::vector<uint8_t> garbage_after_ping = Message{MessageType::PING, {5}}.serialize();
    std::vector<uint8_t> junk = {'N', 'O', 'P', 'E', 0, 0, 0, 0, 0, 0};
    garbage_after_ping.insert(garbage_after_ping.end(), junk.begin(), junk.end());
    // Each case's points come from one bad frame. The oversize case sends only the header, so the
    // declared length alone is judged.
    std::vector<Case> cases = {
        {"wrong magic", raw_header("ZLMX", 3, 0), 20},
        {"length above 4,194,304", raw_header("ZLMR", 8, 4'194'305), 50},
        {"garbage after a good frame", garbage_after_ping, 20},
    };
    TestNode node("127.0.0.41");
    ASSERT_TRUE(node.start());
    // Each case connects from a new address, so one case's score never adds to the next.
    uint8_t host = 42;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ip = "127.0.0." + std::to_string(host++);
        ScriptedPeer peer = node.connect_from(ip);
        // Waiting until the connection is registered means the bytes are judged as coming from a
        // known peer.
        ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 1; }));
        ASSERT_TRUE(peer.send_raw(c.bytes));
        EXPECT_TRUE(peer.closed_by_remote());
        ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 0; }));
        EXPECT_EQ(NetworkTestAccess::ip_score(node.net, ip), c.points);
        // Each total stays below the ban threshold, so the address is scored and disconnected but
        // not banned.
        EXPECT_FALSE(node.net.is_peer_banned(ip));
    }
}

// Frames are handled in order: the PING is answered before the junk after it closes the
// connection.
TEST(Misbehaviour, GoodFrameBeforeGarbageIsStillAnswered) {
    TestNode node("127.0.0.45");
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.46");
    std::vector<uint8_t> bytes = Message{MessageType::PING, {5}}.serialize();
    std::vector<uint8_t> junk = raw_header("XXXX", 3, 0);
    bytes.insert(bytes.end(), junk.begin(), junk.end());
    ASSERT_TRUE(peer.send_raw(bytes));
    auto pong = peer.expect(MessageType::PONG);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, std::vector<uint8_t>{5});
    EXPECT_TRUE(peer.closed_by_remote());
}

TEST(Misbehaviour, ScoreIsPerAddressAndABanClosesEveryConnectionUntilItExpires) {
    TestNode node("127.0.0.47", 16, 8, /*ban_duration=*/600);
    ASSERT_TRUE(node.start());
    const std::string ip = "127.0.0.48";
    ScriptedPeer a = node.connect_from(ip);
    ScriptedPeer b = node.connect_from(ip);
    // This third connection sends nothing; the ban closes it only because it shares the address.
    ScriptedPeer innocent = node.connect_from(ip);
    // key_of builds the key that identifies each connection in the peer info, from the address and
    // the client port.
    const std::string key_a = node.key_of(ip, a.local_port());
    const std::string key_b = node.key_of(ip, b.local_port());
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 3; }));

    // Short VERSIONs cost 10 points each: 50 on one connection, 40 on another.
    const std::vector<uint8_t> short_version(23, 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.send(MessageType::VERSION, short_version));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.send(MessageType::VERSION, short_version));
    // The address score is the sum over its connections, 50 + 40 = 90, while each connection keeps
    // its own count.
    ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::ip_score(node.net, ip) == 90; }));
    EXPECT_EQ(node.info(key_a)->misbehavior, 50u);
    EXPECT_EQ(node.info(key_b)->misbehavior, 40u);
    EXPECT_FALSE(node.info(key_a)->banned);

    ::testing::internal::CaptureStdout();
    // Ten more points bring the address to 100, which bans it.
    b.send(MessageType::VERSION, short_version);
    bool all_closed = a.closed_by_remote() && b.closed_by_remote() && innocent.closed_by_remote();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(all_closed) << "a ban closes every connection of the address";
    EXPECT_NE(out.find("[Network] Banning 127.0.0.48 \xE2\x80\x94 misbehavior score exceeded threshold\n"),
              std::string::npos);
    EXPECT_TRUE(node.net.is_peer_banned(ip));
    // The score is erased at the ban, so the address starts again from 0 after expiry, as checked
    // at the end.
    EXPECT_EQ(NetworkTestAccess::ip_score(node.net, ip), 0u) << "the ban erases the score";
    EXPECT_EQ(node.net.get_peer_count(), 0u);
    EXPECT_EQ(NetworkTestAccess::inbound(node.net), 0u);

    // A banned address is closed as soon as it connects.
    ScriptedPeer refused = node.connect_from(ip);
    EXPECT_TRUE(refused.closed_by_remote());
    EXPECT_EQ(node.net.get_peer_count(), 0u);

    ASSERT_TRUE(node.advance(600));
    EXPECT_TRUE(node.net.is_peer_banned(ip)) << "600 s is not above the ban duration";
    ::testing::internal::CaptureStdout();
    // Another 10 s make 610 s, above the 600-second duration, so the ban lapses and the expiry is
    // logged.
    bool passed = node.advance(10);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(passed);
    EXPECT_FALSE(node.net.is_peer_banned(ip));
    EXPECT_NE(out.find("[Network] Ban expired for 127.0.0.48\n"), std::string::npos);

    ScriptedPeer again = node.connect_from(ip);
    ASSERT_TRUE(again.send(MessageType::PING, {1}));
    EXPECT_TRUE(again.expect(MessageType::PONG));
    EXPECT_EQ(NetworkTestAccess::ip_score(node.net, ip), 0u);
}

TEST(Misbehaviour, ScoresNeverDecayAndAnEmptyReasonHasNoDash) {
    TestNode node("127.0.0.49");
    ASSERT_TRUE(node.start());
    // The score is kept per IP: the ports after the colon are dropped, so 99 and 1 add up to 100
    // on one address. 100,000 s of advancing lower nothing.
    node.net.increment_misbehavior("203.0.113.9:8333", 99);
    ASSERT_TRUE(node.advance(100000));
    EXPECT_EQ(NetworkTestAccess::ip_score(node.net, "203.0.113.9"), 99u);
    EXPECT_FALSE(node.net.is_peer_banned("203.0.113.9"));
    node.net.increment_misbehavior("203.0.113.9:1", 1);
    EXPECT_TRUE(node.net.is_peer_banned("203.0.113.9"));

    ::testing::internal::CaptureStdout();
    // An empty reason prints the bare banning line with no reason after it.
    node.net.ban_peer("198.51.100.1", "");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[Network] Banning 198.51.100.1\n");
    node.net.unban_peer("198.51.100.1");
    EXPECT_FALSE(node.net.is_peer_banned("198.51.100.1"));
}

TEST(Misbehaviour, PeerInfoShowsABannedAddressStillInTheTable) {
    TestNode node("127.0.0.50");
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.51");
    const std::string key = node.key_of("127.0.0.51", peer.local_port());
    ASSERT_TRUE(wait_for([&] { return node.info(key).has_value(); }));
    EXPECT_FALSE(node.info(key)->banned);
    // Marks the address banned without closing the connection, so the flag shows on a peer still
    // in the table.
    NetworkTestAccess::set_banned(node.net, "127.0.0.51");
    EXPECT_TRUE(node.info(key)->banned);
}

TEST(RateLimit, FiftyCountedMessagesPerSecondThenTwoPointsEach) {
    TestNode node("127.0.0.52");
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.53");
    const std::string key = node.key_of("127.0.0.53", peer.local_port());

    // Relay types are not counted: 60 INVs in the same second leave the count alone.
    std::vector<uint8_t> burst;
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> f = Message{MessageType::INV, {}}.serialize();
        burst.insert(burst.end(), f.begin(), f.end());
    }
    // The clock does not move, so all of this is one second: 51 PINGs.
    for (int i = 0; i < 51; ++i) {
        // Each PING carries its index as the payload, so every PONG shows which PING it answers.
        std::vector<uint8_t> f = Message{MessageType::PING, {static_cast<uint8_t>(i)}}.serialize();
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(peer.send_raw(burst));
    for (int i = 0; i < 50; ++i) {
        auto pong = peer.expect(MessageType::PONG);
        ASSERT_TRUE(pong) << i;
        EXPECT_EQ(pong->payload, std::vector<uint8_t>{static_cast<uint8_t>(i)});
    }
    EXPECT_TRUE(peer.quiet(MessageType::PONG, 200ms)) << "the 51st was dropped";
    // Only the 51st counted message is over the rate: one excess at 2 points.
    EXPECT_EQ(node.info(key)->misbehavior, 2u);

    // A new second starts a new count.
    node.clock.advance_seconds(1);
    ASSERT_TRUE(peer.send(MessageType::PING, {99}));
    EXPECT_TRUE(peer.expect(MessageType::PONG));

    // 100 counted messages within one second: 50 excess x 2 points = a ban.
    node.clock.advance_seconds(1);
    // The earlier 2 points still count, since scores do not decay.
    burst.clear();
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> f = Message{MessageType::GETADDR, {}}.serialize();
        burst.insert(burst.end(), f.begin(), f.end());
    }
    peer.send_raw(burst);
    EXPECT_TRUE(peer.closed_by_remote());
    EXPECT_TRUE(node.net.is_peer_banned("127.0.0.53"));
}

TEST(AcceptLimits, FourthAcceptFromOneAddressWithinASecondIsClosed) {
    TestNode node("127.0.0.54");
    ASSERT_TRUE(node.start());
    const std::string ip = "127.0.0.55";
    std::vector<ScriptedPeer> peers;
    // Three accepts from one address within the same second are allowed.
    for (int i = 0; i < 3; ++i) peers.push_back(node.connect_from(ip));
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 3; }));
    ScriptedPeer fourth = node.connect_from(ip);
    EXPECT_TRUE(fourth.closed_by_remote());
    for (ScriptedPeer& p : peers) {
        ASSERT_TRUE(p.send(MessageType::PING, {1}));
        EXPECT_TRUE(p.expect(MessageType::PONG));
    }
    EXPECT_EQ(node.net.get_peer_count(), 3u);

    // The counter is kept until it is more than 60 s old; a new second alone
    // restarts the count.
    node.clock.advance_seconds(1);
    ScriptedPeer next_second = node.connect_from(ip);
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 4; }));
    // Handshakes finished, so that the minute below costs nobody a slot.
    uint16_t announce = 7101;
    // Each peer announces a different listen port, starting at 7101.
    for (ScriptedPeer& p : peers) ASSERT_TRUE(complete_inbound_handshake(p, announce++));
    ASSERT_TRUE(complete_inbound_handshake(next_second, announce));
    // After 61 s the per-address accept counter is older than 60 s and dropped, so three more
    // accepts in one second succeed.
    ASSERT_TRUE(node.advance(61));
    ASSERT_EQ(node.net.get_peer_count(), 4u);
    for (int i = 0; i < 3; ++i) peers.push_back(node.connect_from(ip));
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 7; }));
}

TEST(AcceptLimits, FullInboundSlotsEvictTheOldestUnfinishedHandshakeOrRefuse) {
    // Only two inbound slots. The third connection evicts a, the older of two peers that have not
    // finished a handshake.
    TestNode node("127.0.0.56", /*max_inbound=*/2);
    ASSERT_TRUE(node.start());
    ScriptedPeer a = node.connect_from("127.0.0.57");
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 1; }));
    ScriptedPeer b = node.connect_from("127.0.0.58");
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 2; }));
    ScriptedPeer c = node.connect_from("127.0.0.59");
    EXPECT_TRUE(a.closed_by_remote()) << "the oldest still in its handshake gives way";
    ASSERT_TRUE(c.send(MessageType::PING, {1}));
    EXPECT_TRUE(c.expect(MessageType::PONG));
    // One connection left and one came in, so the inbound count stays at 2.
    EXPECT_EQ(NetworkTestAccess::inbound(node.net), 2u);

    // With no inbound slot at all there is nobody to evict.
    TestNode closed("127.0.0.60", /*max_inbound=*/0);
    ASSERT_TRUE(closed.start());
    // With zero slots there is nobody to evict, so the newcomer is closed.
    ScriptedPeer d = closed.connect_from("127.0.0.61");
    EXPECT_TRUE(d.closed_by_remote());
    EXPECT_EQ(NetworkTestAccess::inbound(closed.net), 0u);
}

TEST(SubnetLimit, ThreePerPublicSlash24AndPrivateRangesExempt) {
    NetworkManager net(0, "", "", 8, 8, 600);
    ::testing::internal::CaptureStderr();
    // stderr is captured to check the refusal message for the fourth address.
    bool a = net.check_and_register_subnet("203.0.113.5");
    bool b = net.check_and_register_subnet("203.0.113.6");
    bool c = net.check_and_register_subnet("203.0.113.7");
    bool d = net.check_and_register_subnet("203.0.113.8");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(a && b && c);
    EXPECT_FALSE(d);
    EXPECT_EQ(err, "[Network] Eclipse guard: refusing 203.0.113.8 (203.0.113.x already has 3 connections)\n");
    net.unregister_subnet("203.0.113.6");
    EXPECT_TRUE(net.check_and_register_subnet("203.0.113.8"));
    EXPECT_EQ(NetworkTestAccess::subnet_count(net, "203.0.113"), 3u);
    // Three unregistrations bring 3 to 0; one more leaves it at 0 rather than going below.
    for (int i = 0; i < 3; ++i) net.unregister_subnet("203.0.113.1");
    EXPECT_EQ(NetworkTestAccess::subnet_count(net, "203.0.113"), 0u);
    net.unregister_subnet("203.0.113.1");  // nothing left to give back
    EXPECT_EQ(NetworkTestAccess::subnet_count(net, "203.0.113"), 0u);

    // Addresses in 10., 127., 192.168. and 172.16 to 172.31 are always accepted and never counted.
    for (const char* exempt : {"10.1.2.3", "127.0.0.1", "192.168.1.1", "172.16.0.1", "172.20.0.1", "172.31.9.9"}) {
        SCOPED_TRACE(exempt);
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(net.check_and_register_subnet(exempt));
        EXPECT_EQ(NetworkTestAccess::subnet_count(net, NetworkManager::get_subnet24(exempt)), 0u);
    }
    ::testing::internal::CaptureStderr();
    // Addresses just outside the 172.16 to 172.31 range, and 100., are counted: three pass and the
    // fourth is refused.
    for (const char* counted : {"172.15.0.1", "172.32.0.1", "100.1.2.3"}) {
        SCOPED_TRACE(counted);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(net.check_and_register_subnet(counted));
        EXPECT_FALSE(net.check_and_register_subnet(counted));
    }
    ::testing::internal::GetCapturedStderr();

    // The group is the text before the last dot. A host name loses its last label, and a name with
    // no dot is kept whole.
    EXPECT_EQ(NetworkManager::get_subnet24("203.0.113.9"), "203.0.113");
    EXPECT_EQ(NetworkManager::get_subnet24("seed.example.org"), "seed.example");
    EXPECT_EQ(NetworkManager::get_subnet24("localhost"), "localhost");
}

TEST(SubnetLimit, DialledHostNamesAreCountedAndFailedDialsGiveTheSlotBack) {
    // "localhost" is not one of the exempt prefixes, so its dials count
    // against the name's own "/24".
    TestNode node("127.0.0.60");
    ASSERT_TRUE(node.start(false));
    uint16_t dead_port;
    {
        // The listener is destroyed at the end of this block, so its port has nobody listening and
        // the dial to it fails.
        ScriptedListener gone("127.0.0.1");
        dead_port = gone.port();
    }
    node.net.connect_to_peer("localhost", dead_port);
    EXPECT_EQ(NetworkTestAccess::subnet_count(node.net, "localhost"), 0u) << "a failed connect gives the slot back";

    std::vector<ScriptedListener> remotes;
    for (int i = 0; i < 4; ++i) remotes.emplace_back("127.0.0.1");
    ::testing::internal::CaptureStderr();
    // Three dials succeed; the fourth finds "localhost" already at 3 and is refused.
    for (ScriptedListener& r : remotes) node.net.connect_to_peer("localhost", r.port());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(node.net.get_peer_count(), 3u);
    EXPECT_EQ(NetworkTestAccess::subnet_count(node.net, "localhost"), 3u);
    EXPECT_NE(err.find("[Network] Eclipse guard: refusing localhost (localhost.x already has 3 connections)"),
              std::string::npos);
    for (const PeerInfo& p : node.net.get_peer_info()) EXPECT_EQ(p.address, "localhost");

    // Disconnecting a dialled peer gives its slot back, so the count drops from 3 to 2.
    node.net.disconnect_peer(node.key_of("localhost", remotes[0].port()));
    EXPECT_EQ(NetworkTestAccess::subnet_count(node.net, "localhost"), 2u);
}
