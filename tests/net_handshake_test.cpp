// Handshake, keep-alive, framing of the byte stream and the peer table, driven
// by scripted peers that speak raw frames to a real manager over loopback.
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace zelmor;
using namespace zelmor::network;
using namespace zelmor::testing;

namespace {

// Declared before the node in each test: the node's stop, in its destructor,
// still reports disconnections into it.
struct Recorder {
    // Callbacks append from the manager's threads while the test thread reads the counts, so both
    // vectors are touched only under this mutex.
    std::mutex mutex;
    std::vector<std::string> connected, disconnected;

    // Each lambda holds a raw pointer to this Recorder, so whatever is recorded after the Recorder
    // is gone would write freed memory; the declaration order noted above is what prevents that.
    NetworkCallbacks callbacks() {
        NetworkCallbacks c;
        c.on_peer_connected = [this](const std::string& k) {
            std::lock_guard<std::mutex> lock(mutex);
            connected.push_back(k);
        };
        c.on_peer_disconnected = [this](const std::string& k) {
            std::lock_guard<std::mutex> lock(mutex);
            disconnected.push_back(k);
        };
        return c;
    }
    size_t connected_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return connected.size();
    }
    size_t disconnected_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnected.size();
    }
};

// Reads the whole file into one string so a test can search for a line anywhere in it.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Checks the accepting side's order: it stays silent until VERSION, then sends VERACK before its
// own VERSION. The entry first keyed by the peer's source port moves to the port it announces, and
// it counts as connected only after the peer's VERACK.
TEST(Handshake, InboundPeerInTheSpecifiedOrderAndRekeyedToItsListeningPort) {
    Recorder rec;
    TestNode node("127.0.0.11");
    ASSERT_TRUE(node.start(true, rec.callbacks()));
    ScriptedPeer peer = node.connect_from("127.0.0.12");
    ASSERT_TRUE(peer.connected());
    // An inbound peer is first known by its address and the ephemeral source port the scripted
    // socket got from the kernel.
    const std::string ephemeral = node.key_of("127.0.0.12", peer.local_port());
    // Waits until the accept is registered, so the quiet check below cannot pass just because the
    // node has not seen the connection yet.
    ASSERT_TRUE(wait_for([&] { return node.info(ephemeral).has_value(); }));
    EXPECT_TRUE(peer.quiet(MessageType::VERSION, 200ms)) << "the accepting side speaks only after VERSION";

    // 9333 is the listening port this peer announces; the node re-keys the entry to it.
    ASSERT_TRUE(peer.send_version(9333));
    auto first = peer.receive();
    auto second = peer.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->type, MessageType::VERACK);
    ASSERT_EQ(second->type, MessageType::VERSION);
    // A 45-byte payload with the user agent from byte 27 leaves 45 - 27 = 18 bytes, the length of
    // the agent string compared below.
    ASSERT_EQ(second->payload.size(), 45u);
    auto v = parse_version(second->payload);
    EXPECT_EQ(v->protocol_version, 70015);
    EXPECT_EQ(v->best_height, 0u) << "no chain attached";
    // listen_port is optional in the parsed payload; the node announces the port it listens on.
    EXPECT_EQ(*v->listen_port, node.port);
    EXPECT_EQ(std::string(second->payload.begin() + 27, second->payload.end()), "ZelmorNode/v10.1.0");

    // Re-keyed in both tables; nothing remains under the ephemeral key.
    const std::string key = node.key_of("127.0.0.12", 9333);
    // Re-keying happens on the node's own thread after it reads VERSION, hence the wait rather
    // than a direct check.
    ASSERT_TRUE(wait_for([&] { return node.info(key).has_value(); }));
    EXPECT_FALSE(node.info(ephemeral));
    auto book = NetworkTestAccess::known_addresses(node.net);
    ASSERT_TRUE(book.count(key));
    EXPECT_EQ(book[key].port, 9333);
    EXPECT_EQ(book[key].services, 1u);
    // Exact equality holds only because the test clock does not move unless the test advances it.
    EXPECT_EQ(book[key].last_seen, static_cast<uint64_t>(node.clock.now()));
    EXPECT_FALSE(book.count(ephemeral));
    // Both VERSIONs have been exchanged, yet the connected callback has not fired: that needs the
    // peer's VERACK.
    EXPECT_EQ(rec.connected_count(), 0u);

    ASSERT_TRUE(peer.send(MessageType::VERACK));
    EXPECT_TRUE(peer.expect(MessageType::GETADDR));
    // The callback fires under the re-keyed address, never the ephemeral one.
    ASSERT_TRUE(wait_for([&] { return rec.connected_count() == 1; }));
    EXPECT_EQ(rec.connected[0], key);
    EXPECT_EQ(node.info(key)->version, 70015);
    // One peer, not two: the ephemeral entry was replaced, not duplicated.
    EXPECT_EQ(node.net.get_peer_count(), 1u);
}

// On a dial the node speaks first with VERSION and is keyed by the dialled address from the start,
// so no re-keying takes place.
TEST(Handshake, OutboundDialSendsVersionFirstAndCompletesOnVerack) {
    Recorder rec;
    TestNode node("127.0.0.13");
    ASSERT_TRUE(node.start(false, rec.callbacks()));
    ScriptedListener remote("127.0.0.14");
    node.net.connect_to_peer("127.0.0.14", remote.port());
    auto peer = remote.accept();
    ASSERT_TRUE(peer);
    const std::string key = node.key_of("127.0.0.14", remote.port());
    // Checked without waiting: the test expects the entry, the outbound count and the address-book
    // services to be in place once the listener has accepted, before any VERSION from the remote.
    auto info = node.info(key);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->outbound);
    EXPECT_EQ(NetworkTestAccess::outbound(node.net), 1u);
    EXPECT_EQ(NetworkTestAccess::known_addresses(node.net)[key].services, 1u);

    auto version = peer->receive();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->type, MessageType::VERSION);

    ASSERT_TRUE(peer->send(MessageType::VERACK));
    EXPECT_TRUE(peer->expect(MessageType::GETADDR));
    ASSERT_TRUE(wait_for([&] { return rec.connected_count() == 1; }));

    // Its VERSION now teaches height and port; the dialled side answers with
    // VERACK only, never a second VERSION.
    ASSERT_TRUE(peer->send_version(remote.port(), 42));
    EXPECT_TRUE(peer->expect(MessageType::VERACK));
    // The height in the remote's VERSION is taken even after the handshake is complete.
    ASSERT_TRUE(wait_for([&] { return node.info(key) && node.info(key)->height == 42; }));
    EXPECT_TRUE(peer->quiet(MessageType::VERSION));
}

// A second VERSION gets another VERACK and a second VERACK gets another GETADDR and a second
// connected callback, but the node never resends its VERSION.
TEST(Handshake, RepeatedMessagesAreAcknowledgedButNotRepeated) {
    Recorder rec;
    TestNode node("127.0.0.15");
    ASSERT_TRUE(node.start(true, rec.callbacks()));
    ScriptedPeer peer = node.connect_from("127.0.0.16");
    ASSERT_TRUE(complete_inbound_handshake(peer, 7001));

    ASSERT_TRUE(peer.send_version(7001));
    EXPECT_TRUE(peer.expect(MessageType::VERACK));
    ASSERT_TRUE(peer.send(MessageType::VERACK));
    EXPECT_TRUE(peer.expect(MessageType::GETADDR)) << "every VERACK asks for addresses";
    // Two callbacks: one from the helper's handshake and one from the repeated VERACK.
    ASSERT_TRUE(wait_for([&] { return rec.connected_count() == 2; }));
    EXPECT_TRUE(peer.quiet(MessageType::VERSION));
    // quiet() only covers its own window; this also fails on any VERSION among the frames
    // skipped() returns.
    for (const Message& m : peer.skipped()) EXPECT_NE(m.type, MessageType::VERSION);
}

// A 23-byte VERSION adds 10 to the misbehaviour score and gets no VERACK. Prefixes of 24 and 25
// bytes are accepted and set the height, but the key stays on the ephemeral port.
TEST(Handshake, ShortVersionCostsTenPointsAndChangesNothing) {
    TestNode node("127.0.0.17");
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.18");
    const std::string key = node.key_of("127.0.0.18", peer.local_port());
    // Only prefixes of this serialized payload are sent; 23, 24 and 25 bytes straddle the shortest
    // length the node accepts.
    std::vector<uint8_t> full = VersionPayload{70015, 1, 0, 5, 9999, "x"}.serialize();

    ASSERT_TRUE(peer.send(MessageType::VERSION, std::vector<uint8_t>(full.begin(), full.begin() + 23)));
    ASSERT_TRUE(wait_for([&] { return node.info(key) && node.info(key)->misbehavior == 10; }));
    EXPECT_TRUE(peer.quiet(MessageType::VERACK));
    // The rejected VERSION left the negotiated version at 0.
    EXPECT_EQ(node.info(key)->version, 0);

    // 24 and 25 bytes are accepted and keep the current port and key.
    for (size_t size : {24u, 25u}) {
        ASSERT_TRUE(peer.send(MessageType::VERSION, std::vector<uint8_t>(full.begin(), full.begin() + size)));
        EXPECT_TRUE(peer.expect(MessageType::VERACK));
    }
    // Still under the ephemeral key: neither truncated payload gave a listen port the node used.
    EXPECT_TRUE(node.info(key));
    EXPECT_EQ(node.info(key)->height, 5);
    EXPECT_TRUE(NetworkTestAccess::known_addresses(node.net).count(key));
    // The per-address score stays at 10: the accepted VERSIONs did not raise or lower the one
    // penalty.
    EXPECT_EQ(NetworkTestAccess::ip_score(node.net, "127.0.0.18"), 10u);
}

TEST(KeepAlive, PingIsAnsweredWithTheSamePayloadInAnyState) {
    TestNode node("127.0.0.19");
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.20");
    // The payloads are empty, 3, 8 and 1000 bytes, all sent before any handshake, to show that the
    // echo depends neither on size nor on state.
    for (std::vector<uint8_t> payload : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3},
                                         ping_payload(0xDEADBEEF12345678), std::vector<uint8_t>(1000, 7)}) {
        ASSERT_TRUE(peer.send(MessageType::PING, payload));
        auto pong = peer.expect(MessageType::PONG);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->payload, payload);
    }
}

// Timeline: pings at the first pass and again 10 s later, because no PONG has come. A PONG then
// sets last_pong, 110 s later there is still no ping, and 120 s after the PONG there is one. A
// peer whose handshake is incomplete is never pinged.
TEST(KeepAlive, MaintenancePingsCompletePeersUntilTheyAnswer) {
    TestNode node("127.0.0.21");
    ASSERT_TRUE(node.start());
    ScriptedPeer incomplete = node.connect_from("127.0.0.22");
    ScriptedPeer peer = node.connect_from("127.0.0.23");
    ASSERT_TRUE(complete_inbound_handshake(peer, 7002));
    const std::string key = node.key_of("127.0.0.23", 7002);

    // advance(n) moves the clock n seconds and lets a maintenance pass run before the checks that
    // follow.
    ASSERT_TRUE(node.advance(10));
    auto ping = peer.expect(MessageType::PING);
    ASSERT_TRUE(ping) << "last_pong starts at 0: pinged at the first pass";
    EXPECT_EQ(ping->payload.size(), 8u);
    EXPECT_TRUE(incomplete.quiet(MessageType::PING, 100ms));

    ASSERT_TRUE(node.advance(10));
    EXPECT_TRUE(peer.expect(MessageType::PING)) << "no answer yet: pinged again";

    ASSERT_TRUE(peer.send(MessageType::PONG));  // payload is not compared
    // The PONG is handled on the node's thread; the wait makes sure last_pong is set before the
    // clock moves again.
    ASSERT_TRUE(wait_for([&] { return node.info(key)->last_pong == node.clock.now(); }));
    // 110 s after the PONG is below the 120 s the node waits before pinging again.
    ASSERT_TRUE(node.advance(110));
    EXPECT_TRUE(peer.quiet(MessageType::PING, 200ms));
    ASSERT_TRUE(node.advance(10));
    EXPECT_TRUE(peer.expect(MessageType::PING)) << "120 s after the last PONG";
    EXPECT_TRUE(incomplete.quiet(MessageType::PING, 100ms));
}

TEST(KeepAlive, SilentPeerLeavesAfterMoreThan300Seconds) {
    Recorder rec;
    TestNode node("127.0.0.24");
    ASSERT_TRUE(node.start(true, rec.callbacks()));
    // Two peers that finish their handshake one second apart and then fall
    // silent, so that one pass sees 301 s and 300 s.
    ScriptedPeer older = node.connect_from("127.0.0.25");
    // This peer's handshake ends at the current clock time, call it T.
    ASSERT_TRUE(complete_inbound_handshake(older, 7003));
    const std::string older_key = node.key_of("127.0.0.25", 7003);
    ASSERT_TRUE(wait_for([&] { return node.info(older_key).has_value(); }));
    // Moves the clock only, with no maintenance pass, so the second peer's handshake ends at T +
    // 1.
    node.clock.advance_seconds(1);
    // A different address block from the older peer.
    ScriptedPeer newer = node.connect_from("127.0.0.125");
    ASSERT_TRUE(complete_inbound_handshake(newer, 7004));
    const std::string newer_key = node.key_of("127.0.0.125", 7004);
    ASSERT_TRUE(wait_for([&] { return node.info(newer_key).has_value(); }));

    ::testing::internal::CaptureStdout();
    // Stdout is captured around the pass and released before any ASSERT, so a failed pass cannot
    // return with the capture still active.
    bool passed = node.advance(300);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(passed);
    EXPECT_FALSE(node.info(older_key)) << "301 s";
    EXPECT_TRUE(node.info(newer_key)) << "exactly 300 s stays";
    EXPECT_NE(out.find("[Network] Peer timeout: " + older_key + "\n"), std::string::npos);
    EXPECT_TRUE(older.closed_by_remote());
    // Only the older peer was dropped, and its drop fired the callback exactly once.
    EXPECT_EQ(rec.disconnected_count(), 1u);

    // Ten seconds later the newer peer is at 310 s of silence and goes as well.
    ASSERT_TRUE(node.advance(10));
    EXPECT_FALSE(node.info(newer_key));
    EXPECT_TRUE(newer.closed_by_remote());
}

// Feeding one byte at a time with gaps makes the node assemble a frame from many reads; five
// frames in one write must be split apart. Each frame yields one PONG, in order.
TEST(Framing, PiecesAndBatchesAreDispatchedOnceInOrder) {
    TestNode node("127.0.0.26");
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.27");

    std::vector<uint8_t> frame = Message{MessageType::PING, {1, 2, 3, 4, 5, 6, 7, 8}}.serialize();
    for (uint8_t b : frame) {
        ASSERT_TRUE(peer.send_raw({b}));
        std::this_thread::sleep_for(3ms);
    }
    auto pong = peer.expect(MessageType::PONG);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // No second PONG: the reassembled frame was dispatched only once.
    EXPECT_TRUE(peer.quiet(MessageType::PONG, 100ms));

    std::vector<uint8_t> batch;
    // Each PING carries its index, so the PONGs show the order in which the frames were
    // dispatched.
    for (uint8_t i = 0; i < 5; ++i) {
        std::vector<uint8_t> f = Message{MessageType::PING, {i}}.serialize();
        batch.insert(batch.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(peer.send_raw(batch));
    for (uint8_t i = 0; i < 5; ++i) {
        auto p = peer.expect(MessageType::PONG);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->payload, std::vector<uint8_t>{i});
    }
}

// A slow link: the first bytes of a connection's first frame arrive alone and the rest 300 ms later. They
// begin the magic, so the connection is not taken for another protocol, and the PING is answered.
TEST(Framing, AFirstFrameWhoseFirstBytesArriveAloneIsAnswered) {
    TestNode node("127.0.67.10");
    ASSERT_TRUE(node.start());
    const std::vector<uint8_t> frame = Message{MessageType::PING, {4, 3, 2, 1}}.serialize();
    for (const size_t alone : {size_t{1}, size_t{2}, size_t{3}}) {
        SCOPED_TRACE(std::to_string(alone) + " bytes alone");
        ScriptedPeer peer = node.connect_from("127.0.67." + std::to_string(10 + alone));
        // The connection is registered before any byte is sent, so the prefix reaches a known
        // peer.
        ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 1; }));
        ASSERT_TRUE(peer.send_raw({frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(alone)}));
        std::this_thread::sleep_for(300ms);
        // Two whole passes of the message thread after they arrived: it has read them on their own.
        const uint64_t passes = NetworkTestAccess::message_passes(node.net);
        // Two more passes after the sleep ensure the message thread has read the short prefix by
        // itself and not together with the rest of the frame.
        ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::message_passes(node.net) >= passes + 2; }));
        ASSERT_TRUE(peer.send_raw({frame.begin() + static_cast<std::ptrdiff_t>(alone), frame.end()}));
        const std::optional<Message> pong = peer.expect(MessageType::PONG);
        ASSERT_TRUE(pong) << "closed as another protocol";
        EXPECT_EQ(pong->payload, (std::vector<uint8_t>{4, 3, 2, 1}));
        peer.close();
        // The count returns to 0 so that the next round's wait for exactly one peer sees only its
        // own connection.
        ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 0; }));
    }
}

// Types 0, 6, 15 and 200 and a REJECT get no reply and no misbehaviour points; REJECT is only
// logged. The trailing PING acts as a barrier: its PONG means the earlier frames were handled.
TEST(Framing, TypesWithoutMeaningAndRejectAreDroppedQuietly) {
    TestNode node("127.0.0.28");
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.29");
    const std::string key = node.key_of("127.0.0.29", peer.local_port());
    ::testing::internal::CaptureStdout();
    // Return values are not checked; the PONG below is what shows that these frames reached the
    // node.
    for (uint8_t type : {0, 6, 15, 200}) peer.send(static_cast<MessageType>(type), {1, 2});
    peer.send(MessageType::REJECT, {9, 9, 9});
    peer.send(MessageType::PING);
    bool answered = peer.expect(MessageType::PONG).has_value();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answered);
    // Nothing other than the PONG came back.
    EXPECT_TRUE(peer.skipped().empty());
    // The log names the peer by its address alone, without a port.
    EXPECT_NE(out.find("[Network] Peer 127.0.0.29 sent REJECT\n"), std::string::npos);
    EXPECT_EQ(node.info(key)->misbehavior, 0u);
}

// Covers a second start being refused, incomplete peers being counted, disconnecting an unknown
// key doing nothing, and sends failing after a disconnect or on null. It also checks that stop
// closes every peer without disconnect callbacks and that a second stop is silent.
TEST(PeerTable, StartStopAndDisconnectContracts) {
    Recorder rec;
    TestNode node("127.0.0.30");
    ASSERT_TRUE(node.start(true, rec.callbacks()));
    EXPECT_FALSE(node.net.start(true)) << "second start";

    ScriptedPeer a = node.connect_from("127.0.0.31");
    ScriptedPeer b = node.connect_from("127.0.0.32");
    const std::string key_a = node.key_of("127.0.0.31", a.local_port());
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 2; })) << "incomplete peers count";

    node.net.disconnect_peer("127.0.0.99:1");
    EXPECT_EQ(rec.disconnected_count(), 0u);

    // This shared_ptr keeps the Peer object alive past its removal, so the later send is made on a
    // valid object and can only report failure.
    std::shared_ptr<Peer> kept = NetworkTestAccess::peer(node.net, key_a);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(node.net.send_message_to_peer(kept.get(), Message{MessageType::PING, {}}));
    node.net.disconnect_peer(key_a);
    // Checked without waiting: the callback has run by the time disconnect_peer returns.
    EXPECT_EQ(rec.disconnected_count(), 1u);
    EXPECT_FALSE(node.net.send_message_to_peer(kept.get(), Message{MessageType::PING, {}}));
    EXPECT_FALSE(node.net.send_message_to_peer(nullptr, Message{MessageType::PING, {}}));
    EXPECT_TRUE(a.closed_by_remote());
    // Only b is left as inbound.
    EXPECT_EQ(NetworkTestAccess::inbound(node.net), 1u);

    // The peer table is closed by stop without disconnect callbacks.
    ::testing::internal::CaptureStdout();
    node.net.stop();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Network] P2P services stopped.\n"), std::string::npos);
    EXPECT_EQ(node.net.get_peer_count(), 0u);
    EXPECT_EQ(NetworkTestAccess::inbound(node.net), 0u);
    EXPECT_EQ(NetworkTestAccess::outbound(node.net), 0u);
    // Still 1: stop closed b without a callback.
    EXPECT_EQ(rec.disconnected_count(), 1u);
    EXPECT_TRUE(b.closed_by_remote());

    ::testing::internal::CaptureStdout();
    // Stopping an already stopped manager logs nothing.
    node.net.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The first stop has left the address file in the node's directory with its header line.
    EXPECT_NE(read_file(node.dir.path() + "/peers.dat").find("# Zelmor peer list\n"), std::string::npos);
}

TEST(PeerTable, KeyCollisionKeepsTheExistingConnection) {
    // The node has dialled 127.0.0.34:P; a second connection from 127.0.0.34
    // announces the same listening port. The dialled connection stays.
    Recorder rec;
    TestNode node("127.0.0.33");
    ASSERT_TRUE(node.start(true, rec.callbacks()));
    ScriptedListener remote("127.0.0.34");
    node.net.connect_to_peer("127.0.0.34", remote.port());
    auto dialled = remote.accept();
    ASSERT_TRUE(dialled);
    const std::string key = node.key_of("127.0.0.34", remote.port());
    ASSERT_TRUE(node.info(key));

    ScriptedPeer second = node.connect_from("127.0.0.34");
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 2; }));
    // The duplicate announces the dialled port and is closed instead of being answered with
    // VERACK.
    ASSERT_TRUE(second.send_version(remote.port()));
    EXPECT_TRUE(second.closed_by_remote());
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 1; }));
    ASSERT_TRUE(node.info(key));
    EXPECT_TRUE(node.info(key)->outbound);
    EXPECT_EQ(NetworkTestAccess::inbound(node.net), 0u);
    EXPECT_EQ(NetworkTestAccess::outbound(node.net), 1u);

    // The dialled connection still works.
    ASSERT_TRUE(dialled->send(MessageType::PING, {4}));
    EXPECT_TRUE(dialled->expect(MessageType::PONG));
}

TEST(PeerTable, KeyCollisionKeepsTheDialOfTheLowerNode) {
    // The node (127.0.0.37) has dialled 127.0.0.36:P; 127.0.0.36 dials back
    // and announces P. The lower node's dial is the one both sides keep: here
    // the inbound connection, so the node's own dial gives way.
    Recorder rec;
    TestNode node("127.0.0.37");
    ASSERT_TRUE(node.start(true, rec.callbacks()));
    ScriptedListener remote("127.0.0.36");
    node.net.connect_to_peer("127.0.0.36", remote.port());
    auto dialled = remote.accept();
    ASSERT_TRUE(dialled);
    const std::string key = node.key_of("127.0.0.36", remote.port());

    ScriptedPeer second = node.connect_from("127.0.0.36");
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 2; }));
    ASSERT_TRUE(second.send_version(remote.port()));
    // The inbound connection is answered as usual while the node's own dial is closed.
    EXPECT_TRUE(second.expect(MessageType::VERACK));
    EXPECT_TRUE(dialled->closed_by_remote());
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 1; }));
    ASSERT_TRUE(node.info(key));
    EXPECT_FALSE(node.info(key)->outbound);
    EXPECT_EQ(NetworkTestAccess::inbound(node.net), 1u);
    EXPECT_EQ(NetworkTestAccess::outbound(node.net), 0u);
    // The dropped dial fires a disconnect under the shared key, although its handshake never
    // completed.
    ASSERT_TRUE(wait_for([&] { return rec.disconnected_count() == 1; }));
    EXPECT_EQ(rec.disconnected[0], key);

    // The kept connection finishes its handshake as usual.
    ASSERT_TRUE(second.send(MessageType::VERACK));
    EXPECT_TRUE(second.expect(MessageType::GETADDR));
    ASSERT_TRUE(wait_for([&] { return rec.connected_count() == 1; }));
}

// Two nodes dial each other at the same moment: each ends with exactly one
// connection, the same one on both sides, without any redial pass (the clocks
// never move). Which one both keep when two were made is shown above.
TEST(PeerTable, SimultaneousDialsEndWithOneSharedConnection) {
    // The pairs cover a being lower, a being higher, and both nodes on one address, where the
    // addresses alone do not order them.
    struct Pair {
        std::string a, b;
    };
    const Pair pairs[] = {{"127.0.0.40", "127.0.0.41"}, {"127.0.0.43", "127.0.0.42"}, {"127.0.0.44", "127.0.0.44"},
                          {"127.0.0.45", "127.0.0.46"}, {"127.0.0.48", "127.0.0.47"}};
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.a + " <-> " + p.b);
        TestNode a(p.a), b(p.b);
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        // Both dials run on their own threads at once, so either may be accepted before the other
        // is dialled.
        std::thread dial_a([&] { a.net.connect_to_peer(b.ip, b.port); });
        std::thread dial_b([&] { b.net.connect_to_peer(a.ip, a.port); });
        dial_a.join();
        dial_b.join();
        const std::string a_key = a.key_of(b.ip, b.port), b_key = b.key_of(a.ip, a.port);
        // Settled means exactly one peer on each side, keyed by the other node's listening
        // address, with the handshake complete on both ends.
        auto settled = [&] {
            auto pa = NetworkTestAccess::peer(a.net, a_key);
            auto pb = NetworkTestAccess::peer(b.net, b_key);
            return a.net.get_peer_count() == 1 && b.net.get_peer_count() == 1 && pa && pb &&
                   pa->handshake_complete && pb->handshake_complete;
        };
        ASSERT_TRUE(wait_for(settled));
        // The same connection on both sides: dialled by one, accepted by the
        // other. (When one dial found the other's connection already keyed,
        // it was never made, and the one connection is whichever came first.)
        EXPECT_NE(a.info(a_key)->outbound, b.info(b_key)->outbound);
        // And it stays that way: the kept connection is live on both sides.
        std::this_thread::sleep_for(300ms);
        // Still settled 300 ms later: no late teardown removed the kept connection.
        EXPECT_TRUE(settled());
        // The inbound and outbound counters agree with the table on each node.
        EXPECT_EQ(NetworkTestAccess::outbound(a.net) + NetworkTestAccess::inbound(a.net), 1u);
        EXPECT_EQ(NetworkTestAccess::outbound(b.net) + NetworkTestAccess::inbound(b.net), 1u);
    }
}

TEST(PeerTable, SelfDialEndsWithNoConnectionLeft) {
    TestNode node("127.0.0.35");
    ASSERT_TRUE(node.start());
    node.net.connect_to_peer("127.0.0.35", node.port);
    // The accepted half is re-keyed onto the dialled half's key and goes; the
    // dialled half then sees its other end close and goes too.
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 0; }));
    EXPECT_EQ(NetworkTestAccess::inbound(node.net), 0u);
    EXPECT_EQ(NetworkTestAccess::outbound(node.net), 0u);
}
