// Hostile peers against a real manager on loopback: each attack costs the
// attacker its slot, its score or its share, never the node its memory, its
// log or its honest peers. Attackers use many 127.0.x.y addresses.
#include "support/chain_access.h"
#include "support/chain_node.h"

#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

using namespace zelmor;
using namespace zelmor::network;
using namespace zelmor::testing;
using namespace zelmor::testsupport;
using zelmor::test::count_of;

namespace {

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";

// Opens `count` connections from `ip` to `node`, waiting for each batch to
// be taken off the listening socket so that no connect waits on a full backlog.
void open_connections(TestNode& node, const std::string& ip, int count, std::vector<ScriptedPeer>& out) {
    for (int i = 0; i < count; ++i) {
        const uint64_t before = NetworkTestAccess::accepts(node.net);
        out.push_back(node.connect_from(ip));
        ASSERT_TRUE(out.back().connected()) << ip;
        ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::accepts(node.net) > before; })) << ip;
    }
}

bool handshake(ScriptedPeer& peer, uint16_t port) {
    return peer.send_version(port) && peer.send(MessageType::VERACK);
}

std::string group_ip(int group, int host) { return "127.0." + std::to_string(group) + "." + std::to_string(host); }

// Output 0 of `parent`, which `from` owns, into `count` equal outputs to
// `to`, `fee` left over: about 34 bytes per output.
Transaction fan_out(const TestKey& from, const Transaction& parent, const TestKey& to, uint32_t count,
                    int64_t fee = 10'000) {
    Transaction tx;
    tx.type = TRANSFER;
    tx.timestamp = kGenesisTime;
    TxIn in;
    in.prevout = OutPoint(parent.get_txid(), 0);
    tx.inputs.push_back(in);
    const TxOut& prev = parent.outputs[0];
    const int64_t each = (prev.value - fee) / count;
    for (uint32_t i = 0; i < count; ++i) tx.outputs.emplace_back(each, to.pubkey_hash);
    tx.sign_input(0, from.private_key, Script(prev.script_pubkey));
    return tx;
}

bool complete(NetworkManager& net, const std::string& key) {
    std::shared_ptr<Peer> p = NetworkTestAccess::peer(net, key);
    return p && p->handshake_complete;
}

// Every message a peer sent before a PING has been handled once its PONG is back.
bool settle(ScriptedPeer& p) {
    p.send(MessageType::PING, {0x51});
    return p.expect(MessageType::PONG).has_value();
}


}  // namespace

// 300 connections from 100 addresses take every inbound slot; an honest node
// still gets in (a crowded address gives up a slot) and syncs.
TEST(Attack, ConnectionFloodCannotLockOutAnHonestNode) {
    const std::vector<Block> main = cached_main_chain(kCache, 100);
    ChainNode victim("127.0.0.160", /*max_inbound=*/117);
    ASSERT_TRUE(victim.add_blocks(main));
    ASSERT_TRUE(victim.node.start());
    std::vector<ScriptedPeer> hostile;
    for (int a = 1; a <= 100; ++a) {
        open_connections(victim.node, group_ip(7, a), 3, hostile);
        if (HasFatalFailure()) return;
    }
    for (size_t i = 0; i < hostile.size(); ++i) handshake(hostile[i], static_cast<uint16_t>(20000 + i));
    ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::inbound(victim.node.net) == 117; }));
    // The handshakes are read (one message per peer per pass): the table is
    // full of finished peers, not of handshakes in their first second.
    const uint64_t passes = NetworkTestAccess::message_passes(victim.node.net);
    ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::message_passes(victim.node.net) >= passes + 4; }));

    ChainNode honest("127.0.0.161");
    ASSERT_TRUE(honest.node.start());
    honest.node.net.connect_to_peer(victim.node.ip, victim.node.port);
    ASSERT_TRUE(wait_for([&] { return honest.height() == 100; }, 60s)) << honest.height();
    EXPECT_EQ(honest.tip(), victim.tip());
    EXPECT_LE(NetworkTestAccess::inbound(victim.node.net), 117u);
    EXPECT_TRUE(victim.node.info(victim.node.key_of("127.0.0.161", honest.node.port)).has_value());
}

TEST(Attack, InboundEvictionPrefersUnfinishedHandshakesThenTheMostCrowdedAddress) {
    TestNode node("127.0.0.162", /*max_inbound=*/8);
    ASSERT_TRUE(node.start());
    std::vector<ScriptedPeer> peers;
    // Four old peers in groups of their own (protected as the longest
    // connected), then 127.0.8.1 once, 127.0.9.1 once, 127.0.9.2 twice.
    for (int g = 1; g <= 4; ++g) open_connections(node, "127." + std::to_string(g) + ".0.1", 1, peers);
    open_connections(node, "127.0.8.1", 1, peers);
    open_connections(node, "127.0.9.1", 1, peers);
    open_connections(node, "127.0.9.2", 2, peers);
    for (size_t i = 0; i < peers.size(); ++i) ASSERT_TRUE(handshake(peers[i], static_cast<uint16_t>(9000 + i)));
    ASSERT_TRUE(wait_for([&] {
        return complete(node.net, "127.0.8.1:9004") && complete(node.net, "127.0.9.1:9005") &&
               complete(node.net, "127.0.9.2:9006") && complete(node.net, "127.0.9.2:9007") &&
               complete(node.net, "127.4.0.1:9003");
    }));

    // A newcomer that never finishes its handshake takes the place of the
    // youngest connection of the address holding most (127.0.9.2, port 9007).
    std::vector<ScriptedPeer> late;
    open_connections(node, "127.0.10.1", 1, late);
    EXPECT_TRUE(peers[7].closed_by_remote());
    EXPECT_TRUE(wait_for([&] { return node.net.get_peer_count() == 8; }));
    EXPECT_TRUE(node.info(node.key_of("127.0.9.2", 9006)));

    // The next newcomer evicts the one still in its handshake, not a peer.
    open_connections(node, "127.0.10.2", 1, late);
    EXPECT_TRUE(late[0].closed_by_remote());
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(peers[i].send(MessageType::PING, {7}));
        EXPECT_TRUE(peers[i].expect(MessageType::PONG)) << i;
    }
    EXPECT_EQ(NetworkTestAccess::inbound(node.net), 8u);
}

// 140 attackers, each from an address group of its own, keep connecting and
// finishing their handshakes against a node whose inbound slots are full.
// Ties between groups no longer fall on the honest peers by name: the three
// that were there first and the one that brought a new block all stay.
TEST(Attack, EvictionFloodFromManyGroupsKeepsLongLivedAndUsefulPeers) {
    const std::vector<Block> main = cached_main_chain(kCache, 3);
    ChainNode n("127.0.0.167", /*max_inbound=*/12);
    ASSERT_TRUE(n.add_blocks({main[0], main[1]}));
    ASSERT_TRUE(n.node.start());
    // Honest peers in the groups that sort first: 127.1, 127.2, 127.3, and 127.4 for the useful one.
    std::vector<ScriptedPeer> honest;
    std::vector<std::string> honest_keys;
    auto join = [&](std::vector<ScriptedPeer>& into, const std::string& ip, uint16_t port) {
        const uint64_t before = NetworkTestAccess::accepts(n.node.net);
        into.push_back(n.node.connect_from(ip));
        ASSERT_TRUE(into.back().connected());
        ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::accepts(n.node.net) > before; }));
        ASSERT_TRUE(handshake(into.back(), port));
        ASSERT_TRUE(wait_for([&] { return complete(n.node.net, n.node.key_of(ip, port)); })) << ip;
    };
    for (int g = 1; g <= 3; ++g) {
        join(honest, "127." + std::to_string(g) + ".0.1", static_cast<uint16_t>(7000 + g));
        if (HasFatalFailure()) return;
        honest_keys.push_back(n.node.key_of("127." + std::to_string(g) + ".0.1", static_cast<uint16_t>(7000 + g)));
    }
    std::vector<ScriptedPeer> attackers;
    for (int i = 0; i < 140; ++i) {
        if (i == 20) {
            // A later peer that delivers a block the node did not have.
            join(honest, "127.4.0.1", 7004);
            if (HasFatalFailure()) return;
            honest_keys.push_back(n.node.key_of("127.4.0.1", 7004));
            ASSERT_TRUE(honest.back().send(MessageType::BLOCK, main[2].serialize()));
            // The height moves before the handler notes the delivery: the
            // next newcomer comes once the handler has run to its end.
            ASSERT_TRUE(settle(honest.back()));
            ASSERT_EQ(n.height(), 3u);
        }
        join(attackers, "127." + std::to_string(50 + i) + ".0.1", static_cast<uint16_t>(8000 + i));
        if (HasFatalFailure()) return;
    }
    size_t kept = 0;
    for (const std::string& key : honest_keys) kept += n.node.info(key).has_value() ? 1 : 0;
    EXPECT_EQ(kept, honest_keys.size()) << "honest inbound peers kept";
    EXPECT_EQ(NetworkTestAccess::inbound(n.node.net), 12u);
    for (size_t i = 0; i < honest.size(); ++i) {
        ASSERT_TRUE(honest[i].send(MessageType::PING, {9}));
        EXPECT_TRUE(honest[i].expect(MessageType::PONG)) << i;
    }
}

// A frame dripped a byte at a time loses its slot after a minute, and an
// inbound handshake left hanging after 10 s, even though bytes keep arriving; a finished peer that
// is merely quiet keeps its slot until the receive time-out.
TEST(Attack, TrickledFramesAndHangingHandshakesLoseTheirSlot) {
    TestNode node("127.0.0.163");
    ASSERT_TRUE(node.start());
    ScriptedPeer quiet = node.connect_from("127.0.11.1");
    ASSERT_TRUE(complete_inbound_handshake(quiet, 9100));
    ScriptedPeer hanging = node.connect_from("127.0.11.2");
    ASSERT_TRUE(hanging.send_version(9101));
    ScriptedPeer trickle = node.connect_from("127.0.11.3");
    ASSERT_TRUE(complete_inbound_handshake(trickle, 9102));
    // The header of a 4 MiB frame and its first byte.
    Message big{MessageType::TX, std::vector<uint8_t>(4 << 20, 1)};
    std::vector<uint8_t> frame = big.serialize();
    ASSERT_TRUE(trickle.send_raw({frame.begin(), frame.begin() + 10}));
    ASSERT_TRUE(wait_for([&] {
        std::shared_ptr<Peer> p = NetworkTestAccess::peer(node.net, node.key_of("127.0.11.3", 9102));
        return p && p->frame_started != 0;
    }));

    ASSERT_TRUE(hanging.send(MessageType::PING, {1}));  // bytes keep arriving
    ASSERT_TRUE(hanging.expect(MessageType::PONG));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(node.advance(30));
    EXPECT_TRUE(hanging.closed_by_remote()) << "an inbound handshake has 10 s";
    ASSERT_TRUE(trickle.send_raw({frame[10]}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(node.net.get_peer_count(), 2u);

    ASSERT_TRUE(node.advance(31));
    EXPECT_TRUE(trickle.closed_by_remote());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Network] Peer timeout: 127.0.11.3:9102\n"), std::string::npos);
    EXPECT_NE(out.find("[Network] Peer timeout: 127.0.11.2:9101\n"), std::string::npos);
    ASSERT_TRUE(quiet.send(MessageType::PING, {2}));
    EXPECT_TRUE(quiet.expect(MessageType::PONG)) << "a finished, quiet peer stays";
    EXPECT_EQ(node.net.get_peer_count(), 1u);
    EXPECT_EQ(node.info(node.key_of("127.0.11.3", 9102)), std::nullopt);
}

// ADDR floods fill only their group's share of the book; a full book makes
// room at random, and the file cannot hold two entries for one endpoint.
TEST(Attack, AddrFloodFillsOnlyItsShareAndAFullBookEvictsAtRandom) {
    NetworkManager net(8333, "", "", 8, 0, 600);
    auto addr_from = [&](const std::string& sender_ip, int first, int count) {
        auto sender = std::make_shared<Peer>(platform::Socket{}, sender_ip, 8333, false, 0);
        std::vector<AddrEntry> entries;
        for (int i = first; i < first + count; ++i) {
            AddrEntry e;
            e.ip = {127, static_cast<uint8_t>(1 + i / 65536), static_cast<uint8_t>(i / 256 % 256), static_cast<uint8_t>(i % 256)};
            e.port = 8333;
            e.last_seen = 1'700'000'000 + static_cast<uint64_t>(i);
            e.services = 1;
            entries.push_back(e);
        }
        net.handle_addr_message(sender.get(), Message{MessageType::ADDR, serialize_addr(entries)});
    };
    // One attacker address, and its neighbours in the same /16: 20 x 1,000.
    for (int m = 0; m < 20; ++m) addr_from("127.0.12." + std::to_string(1 + m % 3), m * 1000, 1000);
    auto book = NetworkTestAccess::known_addresses(net);
    EXPECT_EQ(book.size(), kMaxAddressesPerSource);

    // Seventeen groups fill the book; more from a new group still gets in,
    // pushing out entries from many groups, not the oldest ones.
    for (int g = 1; g <= 17; ++g) addr_from("127." + std::to_string(100 + g) + ".0.1", 100'000 * g, 1000);
    book = NetworkTestAccess::known_addresses(net);
    ASSERT_EQ(book.size(), kMaxKnownAddresses);
    std::set<std::string> before;
    for (const auto& [key, e] : book) before.insert(key);
    addr_from("127.200.0.1", 5'000'000, 500);
    book = NetworkTestAccess::known_addresses(net);
    EXPECT_EQ(book.size(), kMaxKnownAddresses);
    std::map<std::string, int> evicted_per_source;
    uint64_t oldest_kept = UINT64_MAX;
    for (const std::string& key : before)
        if (!book.count(key)) ++evicted_per_source[key];
    size_t new_ones = 0;
    for (const auto& [key, e] : book) {
        if (!before.count(key)) ++new_ones;
        oldest_kept = std::min(oldest_kept, e.last_seen);
    }
    // A random pick may also take one of the newcomers.
    EXPECT_GE(new_ones, 450u);
    EXPECT_EQ(evicted_per_source.size(), new_ones);
    EXPECT_LT(oldest_kept, 1'700'000'000u + 500) << "the oldest entries were not simply pushed out first";
}

TEST(Attack, PeerFileTokensForOneEndpointAreOneEntry) {
    zelmor::testing::TempDir dir;
    {
        std::ofstream f(dir.path() + "/peers.dat");
        f << "# Zelmor peer list\n8.8.8.8:8383 5\n8.8.8.8:8383x 6\n8.8.8.8:+8383 7\n8.8.8.8:73919 8\n9.9.9.9:1 1\n";
    }
    NetworkManager net(8333, "", dir.path(), 8, 8, 600);
    ::testing::internal::CaptureStdout();
    net.load_peer_list();
    ::testing::internal::GetCapturedStdout();
    auto book = NetworkTestAccess::known_addresses(net);
    ASSERT_EQ(book.size(), 2u);
    ASSERT_TRUE(book.count("8.8.8.8:8383"));
    EXPECT_EQ(book["8.8.8.8:8383"].last_seen, 8u) << "the endpoint keeps its latest last-seen time";
    EXPECT_TRUE(book.count("9.9.9.9:1"));
    net.save_peer_list();
    std::ifstream in(dir.path() + "/peers.dat");
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, "# Zelmor peer list\n8.8.8.8:8383 8\n9.9.9.9:1 1\n");
}

// Peers that ask for a 34 kB transaction thousands of times and never read
// hold at most their share of the send budget between them; a peer that
// reads is served all along, and a flooder that starts reading gets every
// answer it asked for.
TEST(Attack, GetdataFloodIsBoundedAndHonestPeersAreStillServed) {
    const std::vector<Block> main = cached_main_chain(kCache, 1);
    ChainNode n("127.0.0.164", 64);
    ASSERT_TRUE(n.add_blocks(main));
    const Transaction big = fan_out(test_key(1), main[0].transactions[0], test_key(2), 1000);
    std::string err;
    ASSERT_EQ(n.node.net.try_accept_tx(big, err), TxAcceptResult::ACCEPTED) << err;
    const uint64_t frame = queued_cost(Message{MessageType::TX, big.serialize()});
    constexpr uint64_t kBudget = 8u << 20, kReserve = 1u << 20;
    NetworkTestAccess::set_send_budget(n.node.net, kBudget, kReserve);
    ASSERT_TRUE(n.node.start());

    const std::vector<uint8_t> ask = serialize_inv_list({{INV_TX, big.get_txid()}});
    std::vector<uint8_t> flood;
    constexpr int kAsks = 500;  // 17 MB of answers asked for by each, 40 times the budget by all
    for (int i = 0; i < kAsks; ++i) {
        std::vector<uint8_t> f = Message{MessageType::GETDATA, ask}.serialize();
        flood.insert(flood.end(), f.begin(), f.end());
    }
    std::vector<ScriptedPeer> flooders;
    for (int i = 1; i <= 20; ++i) {
        flooders.push_back(n.node.connect_from(group_ip(13, i)));
        ASSERT_TRUE(flooders.back().send_raw(flood));
    }
    ScriptedPeer honest = n.node.connect_from("127.0.0.165");
    // While the flooders hold what they can, the honest peer is answered.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(honest.send(MessageType::GETDATA, ask));
        ASSERT_TRUE(honest.expect(MessageType::TX)) << i;
        EXPECT_LE(NetworkTestAccess::total_queued(n.node.net), kBudget + 21 * frame);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(NetworkTestAccess::total_queued(n.node.net), kBudget + 21 * frame);

    // A flooder that reads again gets every answer, in order.
    int answers = 0;
    while (answers < kAsks) {
        auto m = flooders[0].receive();
        ASSERT_TRUE(m) << answers;
        if (m->type == MessageType::TX) ++answers;
    }
    EXPECT_EQ(answers, kAsks);
}

// Peers announce INVs of 127,100 unknown transaction ids (a whole 4 MiB
// frame) and never read. The requests go out in batches of the inventory
// limit, what they hold is counted whole against the send budget, and once the
// attackers close their sockets they are dropped at once (the clock never
// reaches the receive time-out here), giving back everything they held.
TEST(Attack, UnknownInventoryFloodIsAskedForInBatchesWithinTheBudget) {
    TestNode node("127.0.0.168", 64);
    constexpr uint64_t kBudget = 4u << 20, kReserve = 1u << 20;
    NetworkTestAccess::set_send_budget(node.net, kBudget, kReserve);
    ASSERT_TRUE(node.start());

    constexpr size_t kIds = kMaxPayload / kInvEntrySize;  // 127,100
    std::vector<InvVector> ids(kIds);
    for (size_t i = 0; i < kIds; ++i) {
        std::vector<uint8_t> h(32, 0);
        for (int b = 0; b < 8; ++b) h[b] = static_cast<uint8_t>(i >> (8 * b));
        h[31] = 0x5C;
        ids[i] = InvVector{INV_TX, uint256(h)};
    }
    const std::vector<uint8_t> inv = Message{MessageType::INV, serialize_inv_list(ids)}.serialize();
    std::vector<uint8_t> flood;
    for (int i = 0; i < 4; ++i) flood.insert(flood.end(), inv.begin(), inv.end());

    constexpr int kAttackers = 8;
    std::vector<ScriptedPeer> attackers;
    std::vector<std::string> keys;
    std::vector<size_t> sent(kAttackers, 0);
    for (int i = 0; i < kAttackers; ++i) {
        const std::string ip = group_ip(15, i + 1);
        // A small receive buffer: requests back up in the node, not in the kernel.
        attackers.push_back(node.connect_from(ip, 64 * 1024));
        ASSERT_TRUE(attackers.back().connected());
        keys.push_back(node.key_of(ip, attackers.back().local_port()));
    }
    ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == kAttackers; }));
    // Push the INVs until every attacker has requests waiting (the node reads
    // 64 KiB per peer and pass, and the socket buffers take some megabytes
    // first), for 180 s at most: on a loaded machine under the sanitizers this takes more than a minute.
    auto all_waiting = [&] {
        for (const std::string& key : keys) {
            std::shared_ptr<Peer> p = NetworkTestAccess::peer(node.net, key);
            if (!p || NetworkTestAccess::queued_messages(*p) == 0) return false;
        }
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (!all_waiting() && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < kAttackers; ++i) {
            sent[i] = attackers[i].send_available(flood, sent[i]);
            if (sent[i] == flood.size()) sent[i] = 0;  // again from the first INV
        }
        std::this_thread::sleep_for(20ms);
    }
    // Each attacker got its share of requests; none was shut out by the others.
    EXPECT_TRUE(all_waiting()) << [&] {
        std::string state = "total " + std::to_string(NetworkTestAccess::total_queued(node.net));
        for (size_t i = 0; i < keys.size(); ++i) state += "; sent " + std::to_string(sent[i]);
        return state;
    }();
    std::this_thread::sleep_for(500ms);
    size_t most_frames = 0;
    for (const std::string& key : keys) {
        std::shared_ptr<Peer> p = NetworkTestAccess::peer(node.net, key);
        if (p) most_frames = std::max(most_frames, NetworkTestAccess::queued_messages(*p));
    }
    // One INV asks with at most 255 frames; one frame per id would be 127,100.
    EXPECT_LE(most_frames, 2 * ((kIds + kMaxInvEntries - 1) / kMaxInvEntries)) << "GETDATA frames queued for one peer";
    EXPECT_LE(NetworkTestAccess::total_queued(node.net), kBudget) << "memory queued for all peers";

    for (ScriptedPeer& a : attackers) a.close();
    EXPECT_TRUE(wait_for([&] { return node.net.get_peer_count() == 0; }))
        << node.net.get_peer_count() << " closed peers still in the table";
    EXPECT_EQ(NetworkTestAccess::total_queued(node.net), 0u);
}

// GETBLOCKS is counted by the per-second limit and its log line is
// rate-limited: a flood of unknown start hashes gets 50 answers and a
// handful of lines. An honest node sends GETBLOCKS in bursts (one per batch
// it finished), so those past the rate are dropped, never charged.
TEST(Attack, GetblocksFloodIsDroppedPastTheRateUnchargedAndItsLogLinesAreLimited) {
    const std::vector<Block> main = cached_main_chain(kCache, 10);
    ChainNode n("127.0.0.166");
    ASSERT_TRUE(n.add_blocks(main));
    ASSERT_TRUE(n.node.start());
    ScriptedPeer peer = n.node.connect_from("127.0.14.1");
    const std::string key = n.node.key_of("127.0.14.1", peer.local_port());
    auto flood = [](int first, int count) {
        std::vector<uint8_t> bytes;
        for (int i = first; i < first + count; ++i) {
            std::vector<uint8_t> payload(64, 0);
            std::fill(payload.begin(), payload.begin() + 32, 0xEE);
            payload[0] = static_cast<uint8_t>(i);
            std::vector<uint8_t> f = Message{MessageType::GETBLOCKS, payload}.serialize();
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        return bytes;
    };
    // The clock does not move: all of this is one second.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(peer.send_raw(flood(0, 60)));
    std::vector<Message> invs;
    // A PING would be dropped with the rest, and the drops are not charged: the fifty answers come first,
    // then a dozen more passes of the message thread (one message of a peer per pass) have handled the
    // last ten, and an empty queue says that every answer is on the socket.
    while (invs.size() < 50) {
        std::optional<Message> m = peer.expect(MessageType::INV);
        ASSERT_TRUE(m) << "after " << invs.size() << " answers";
        invs.push_back(*m);
    }
    const uint64_t passes = NetworkTestAccess::message_passes(n.node.net);
    ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::message_passes(n.node.net) >= passes + 12; }));
    ASSERT_TRUE(wait_for([&] {
        std::shared_ptr<Peer> p = NetworkTestAccess::peer(n.node.net, key);
        return p && NetworkTestAccess::queued_bytes(*p) == 0;
    }));
    while (auto m = peer.expect(MessageType::INV, 300ms)) invs.push_back(*m);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(invs.size(), 50u) << "the 51st and later in the same second are dropped";
    EXPECT_EQ(n.node.info(key)->misbehavior, 0u);
    EXPECT_EQ(count_of(out, "GETBLOCKS: start hash not in chain"), static_cast<size_t>(kPeerLogBurst));

    ASSERT_TRUE(peer.send_raw(flood(60, 100)));
    EXPECT_FALSE(peer.expect(MessageType::INV, 500ms)) << "still the same second";
    n.node.clock.advance_seconds(1);
    ASSERT_TRUE(peer.send_raw(flood(160, 1)));
    EXPECT_TRUE(peer.expect(MessageType::INV)) << "answered again in the next second";
    EXPECT_EQ(n.node.info(key)->misbehavior, 0u);
    EXPECT_FALSE(n.node.net.is_peer_banned("127.0.14.1"));
}

// A block that fails only when its branch is replayed, sent by one peer and then by another: the second
// copy is refused at once without a second replay, and its sender is charged like the first. Orphans are
// shared out per source address: two connections from one address hold no more of the orphan pool than
// one would.
TEST(Attack, ReplayedInvalidBlockAndOrphansFromOneAddressCostTheSenders) {
    const std::vector<Block> main = cached_main_chain(kCache, 4);
    ChainNode n("127.0.0.176");
    ASSERT_TRUE(n.add_blocks(main));
    ASSERT_TRUE(n.node.start());
    const Block side = build_block(main[2].get_hash(), 4, test_key(8).address, {}, 0, 13);
    const TxOut phantom(800'000'000, test_key(8).pubkey_hash);
    const Transaction ghost = spend(test_key(8), OutPoint(uint256(999), 0), phantom, test_key(2), 799'000'000);
    const Block bad = build_block(side.get_hash(), 5, test_key(8).address, {ghost}, 1000, 13);

    auto settle = [](ScriptedPeer& p) {
        p.send(MessageType::PING, {0});
        return p.expect(MessageType::PONG).has_value();
    };
    std::vector<ScriptedPeer> peers;
    for (const char* ip : {"127.0.0.177", "127.0.0.178"}) {
        peers.push_back(n.node.connect_from(ip));
        ASSERT_TRUE(handshake(peers.back(), 7600));
    }
    // Known by the port each announced.
    auto score = [&](const char* ip) {
        auto info = n.node.info(n.node.key_of(ip, 7600));
        return info ? info->misbehavior : 999u;
    };
    ::testing::internal::CaptureStderr();
    peers[0].send(MessageType::BLOCK, side.serialize());
    peers[0].send(MessageType::BLOCK, bad.serialize());
    ASSERT_TRUE(settle(peers[0]));
    const std::string first = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(first, "[Blockchain] Reorg candidate invalid"), 1u) << first;
    EXPECT_EQ(score("127.0.0.177"), 10u);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) peers[1].send(MessageType::BLOCK, bad.serialize());
    ASSERT_TRUE(settle(peers[1]));
    const std::string again = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(again, "Reorg candidate"), 0u) << again;
    EXPECT_EQ(score("127.0.0.178"), 30u);
    EXPECT_EQ(n.tip(), main[3].get_hash());

    // Two connections from one address, nine orphans each: the address holds its quarter, 16.
    std::vector<ScriptedPeer> crowd;
    for (int i = 0; i < 2; ++i) {
        crowd.push_back(n.node.connect_from("127.0.0.179"));
        ASSERT_TRUE(handshake(crowd.back(), static_cast<uint16_t>(7610 + i)));
    }
    for (int i = 0; i < 18; ++i) {
        const Block orphan = build_block(uint256(5000 + i), 9, test_key(6).address, {}, 0, static_cast<uint64_t>(i));
        crowd[i % 2].send(MessageType::BLOCK, orphan.serialize());
    }
    for (ScriptedPeer& p : crowd) ASSERT_TRUE(settle(p));
    EXPECT_EQ(BlockchainTestAccess::orphan_count(n.chain), 16u);
}

namespace {

// One input spending an output of a transaction that exists nowhere, its
// signature padded so that the whole transaction is about `bytes` long.
Transaction padded_orphan(uint64_t seed, size_t bytes) {
    Transaction tx;
    tx.type = TRANSFER;
    tx.timestamp = kGenesisTime;
    size_t padding = bytes > 200 ? bytes - 120 : 1;
    for (uint32_t i = 0; padding > 0; ++i) {
        TxIn in;
        in.prevout = OutPoint(uint256(seed), i);
        const size_t n = std::min<size_t>(padding, 60'000);  // a signature's length field holds 16 bits
        in.signature.assign(n, 0x30);
        padding -= n;
        tx.inputs.push_back(in);
    }
    tx.outputs.emplace_back(1000, test_key(1).pubkey_hash);
    return tx;
}

// Orphans of `txs` the manager holds: their count and wire bytes.
std::pair<size_t, uint64_t> held_orphans(NetworkManager& net, const std::vector<Transaction>& txs) {
    size_t count = 0;
    uint64_t bytes = 0;
    for (const Transaction& tx : txs) {
        if (!NetworkTestAccess::has_orphan(net, tx.get_txid())) continue;
        ++count;
        bytes += tx.size();
    }
    return {count, bytes};
}

constexpr uint64_t kOrphanPoolBytes = 5u << 20;

}  // namespace

// Orphan transactions of 90 kB from one address (two connections), and one
// larger than any pool transaction: the address holds at most a quarter of
// the pool's bytes and the large one is not held; more addresses fill the
// pool only to its byte limit. An honest orphan still waits for its parent.
TEST(Attack, OrphanTransactionsAreBoundedInBytesAndPerSourceAddress) {
    const std::vector<Block> main = cached_main_chain(kCache, 1);
    ChainNode n("127.0.0.180");
    ASSERT_TRUE(n.add_blocks(main));
    ASSERT_TRUE(n.node.start());
    std::vector<ScriptedPeer> one;
    for (int i = 0; i < 2; ++i) {
        one.push_back(n.node.connect_from("127.0.20.1"));
        ASSERT_TRUE(handshake(one.back(), static_cast<uint16_t>(7700 + i)));
    }
    std::vector<Transaction> all, from_one;
    for (int i = 0; i < 60; ++i) {
        from_one.push_back(padded_orphan(100'000 + i, 90'000));
        ASSERT_TRUE(one[i % 2].send(MessageType::TX, from_one.back().serialize()));
    }
    const Transaction big = padded_orphan(1, 300'000);
    ASSERT_TRUE(one[0].send(MessageType::TX, big.serialize()));
    for (ScriptedPeer& p : one) ASSERT_TRUE(settle(p));
    EXPECT_FALSE(NetworkTestAccess::has_orphan(n.node.net, big.get_txid())) << "larger than any pool transaction";
    const auto [count_one, bytes_one] = held_orphans(n.node.net, from_one);
    EXPECT_GT(count_one, 0u);
    EXPECT_LE(bytes_one, kOrphanPoolBytes / 4) << count_one << " orphans held for one address";
    all = from_one;

    std::vector<ScriptedPeer> more;
    for (int a = 1; a <= 5; ++a) {
        more.push_back(n.node.connect_from(group_ip(21, a)));
        ASSERT_TRUE(handshake(more.back(), static_cast<uint16_t>(7710 + a)));
        for (int i = 0; i < 20; ++i) {
            all.push_back(padded_orphan(200'000 + 100 * a + i, 90'000));
            ASSERT_TRUE(more.back().send(MessageType::TX, all.back().serialize()));
        }
    }
    for (ScriptedPeer& p : more) ASSERT_TRUE(settle(p));
    const auto [count_all, bytes_all] = held_orphans(n.node.net, all);
    EXPECT_LE(bytes_all, kOrphanPoolBytes) << count_all << " orphans held";
    EXPECT_EQ(NetworkTestAccess::orphan_count(n.node.net), count_all);

    // Control: an honest orphan is held and joins the pool with its parent.
    const Transaction parent =
        spend(test_key(1), OutPoint(main[0].transactions[0].get_txid(), 0), main[0].transactions[0].outputs[0],
              test_key(2), 800'000'000 - 1000);
    const Transaction child = spend(test_key(2), OutPoint(parent.get_txid(), 0), parent.outputs[0], test_key(3),
                                    800'000'000 - 2000);
    ScriptedPeer honest = n.node.connect_from("127.0.0.181");
    ASSERT_TRUE(handshake(honest, 7720));
    ASSERT_TRUE(honest.send(MessageType::TX, child.serialize()));
    ASSERT_TRUE(settle(honest));
    EXPECT_TRUE(NetworkTestAccess::has_orphan(n.node.net, child.get_txid()));
    ASSERT_TRUE(honest.send(MessageType::TX, parent.serialize()));
    EXPECT_TRUE(wait_for([&] { return n.pool_has(child.get_txid()); }));
}

// 200 junk orphans from one peer after an honest peer's orphan: the honest
// one still meets its parent. Control: the same without the junk.
TEST(Attack, JunkOrphansFromOnePeerCannotPushOutAnHonestOrphan) {
    const std::vector<Block> main = cached_main_chain(kCache, 1);
    for (int junk : {0, 200}) {
        SCOPED_TRACE(junk);
        ChainNode n(junk ? "127.0.0.182" : "127.0.0.187");
        ASSERT_TRUE(n.add_blocks(main));
        ASSERT_TRUE(n.node.start());
        const Transaction parent =
            spend(test_key(1), OutPoint(main[0].transactions[0].get_txid(), 0), main[0].transactions[0].outputs[0],
                  test_key(2), 800'000'000 - 1000);
        const Transaction child = spend(test_key(2), OutPoint(parent.get_txid(), 0), parent.outputs[0],
                                        test_key(3), 800'000'000 - 2000);
        ScriptedPeer honest = n.node.connect_from("127.0.0.183");
        ASSERT_TRUE(handshake(honest, 7730));
        ScriptedPeer junk_peer = n.node.connect_from("127.0.22.1");
        ASSERT_TRUE(handshake(junk_peer, 7731));
        ASSERT_TRUE(honest.send(MessageType::TX, child.serialize()));
        ASSERT_TRUE(settle(honest));
        // The honest orphan is the oldest.
        n.node.clock.advance_seconds(1);
        for (int i = 0; i < junk; ++i)
            ASSERT_TRUE(junk_peer.send(MessageType::TX, padded_orphan(300'000 + i, 200).serialize()));
        ASSERT_TRUE(settle(junk_peer));
        ASSERT_TRUE(honest.send(MessageType::TX, parent.serialize()));
        EXPECT_TRUE(wait_for([&] { return n.pool_has(child.get_txid()); })) << "the honest orphan was pushed out";
    }
}

// A copy of an honest orphan block with only its height changed (the height
// is outside the header hash) arrives first: both copies are held, the
// honest one connects when the parent arrives, and the copy's sender is
// charged as for an invalid block. Control: the same without the copy.
TEST(Attack, OrphanBlockCopyWithAWrongHeightDisplacesNothingAndCostsItsSender) {
    const std::vector<Block> main = cached_main_chain(kCache, 3);
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        ChainNode n(copy ? "127.0.0.188" : "127.0.0.189");
        ASSERT_TRUE(n.add_blocks({main[0]}));
        ASSERT_TRUE(n.node.start());
        ScriptedPeer attacker = n.node.connect_from("127.0.23.1");
        ASSERT_TRUE(handshake(attacker, 7740));
        ScriptedPeer honest = n.node.connect_from("127.0.0.190");
        ASSERT_TRUE(handshake(honest, 7741));
        if (copy) {
            Block fake = main[2];
            fake.height = 9;
            ASSERT_EQ(fake.get_hash(), main[2].get_hash());
            ASSERT_TRUE(attacker.send(MessageType::BLOCK, fake.serialize()));
        }
        ASSERT_TRUE(settle(attacker));
        ASSERT_TRUE(honest.send(MessageType::BLOCK, main[2].serialize()));
        ASSERT_TRUE(settle(honest));
        ASSERT_TRUE(honest.send(MessageType::BLOCK, main[1].serialize()));
        EXPECT_TRUE(wait_for([&] { return n.height() == 3; })) << n.height();
        EXPECT_EQ(n.tip(), main[2].get_hash());
        std::optional<PeerInfo> a = n.node.info(n.node.key_of("127.0.23.1", 7740));
        ASSERT_TRUE(a);
        EXPECT_TRUE(wait_for([&] {
            a = n.node.info(n.node.key_of("127.0.23.1", 7740));
            return a && a->misbehavior == (copy ? 10u : 0u);
        })) << (a ? a->misbehavior : 999u);
        EXPECT_EQ(n.node.info(n.node.key_of("127.0.0.190", 7741))->misbehavior, 0u);
    }
}

// An inbound peer claims height 4,000,000,000 and then answers nothing: the
// node's request passes to the honest peer once the liar has brought no
// block for 30 s. Control: the same without the liar (no clock moves).
TEST(Attack, PeerClaimingAHugeHeightCannotStallSync) {
    const std::vector<Block> main = cached_main_chain(kCache, 600);
    for (bool liar_present : {false, true}) {
        SCOPED_TRACE(liar_present);
        ChainNode honest(liar_present ? "127.0.0.191" : "127.0.0.193");
        ChainNode victim(liar_present ? "127.0.0.192" : "127.0.0.194");
        ASSERT_TRUE(honest.add_blocks(main));
        ASSERT_TRUE(honest.node.start());
        ASSERT_TRUE(victim.node.start());
        std::optional<ScriptedPeer> liar;
        if (liar_present) {
            liar.emplace(victim.node.connect_from("127.0.24.1"));
            ASSERT_TRUE(liar->send_version(7750, 4'000'000'000u));
            ASSERT_TRUE(liar->send(MessageType::VERACK));
            ASSERT_TRUE(liar->expect(MessageType::GETBLOCKS));
        }
        honest.node.net.connect_to_peer(victim.node.ip, victim.node.port);
        if (liar_present) {
            // The honest peer's first push; then the node asks the liar.
            ASSERT_TRUE(wait_for([&] { return victim.height() >= 500; }, 60s)) << victim.height();
            for (int i = 0; i < 4 && victim.height() < 600; ++i) {
                ASSERT_TRUE(liar->send(MessageType::PING, {1}));  // alive, answering pings only
                ASSERT_TRUE(victim.node.advance(10));
            }
        }
        EXPECT_TRUE(wait_for([&] { return victim.height() == 600; }, 60s)) << victim.height();
    }
}

// Inbound slots are full of finished peers and of connections that trickle a
// VERSION a byte at a time. Each newcomer pushes out a connection that sent
// nothing, else the oldest unfinished handshake past its first second: never
// a peer that finished its handshake. An unfinished handshake holds its slot 10 s at
// most, whatever it trickles; finished peers stay and are answered.
TEST(Attack, UnfinishedHandshakesGiveWayBeforeFinishedPeersAndLastTenSeconds) {
    TestNode node("127.0.0.195", /*max_inbound=*/8);
    ASSERT_TRUE(node.start());
    std::vector<ScriptedPeer> honest;
    for (int g = 1; g <= 6; ++g) {
        const std::string ip = "127." + std::to_string(30 + g) + ".0.1";
        open_connections(node, ip, 1, honest);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(handshake(honest.back(), static_cast<uint16_t>(7760 + g)));
        ASSERT_TRUE(wait_for([&] { return complete(node.net, node.key_of(ip, static_cast<uint16_t>(7760 + g))); }));
    }
    const std::vector<uint8_t> version = Message{MessageType::VERSION, std::vector<uint8_t>(45, 0)}.serialize();
    std::vector<ScriptedPeer> trickling;
    for (int i = 1; i <= 2; ++i) {
        const std::string ip = "127.0.26." + std::to_string(i);
        open_connections(node, ip, 1, trickling);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(trickling.back().send_raw({version[0]}));
        ASSERT_TRUE(wait_for([&] {
            std::shared_ptr<Peer> p = NetworkTestAccess::peer(node.net, node.key_of(ip, trickling.back().local_port()));
            return p && p->sent_anything;
        }));
    }
    ASSERT_EQ(NetworkTestAccess::inbound(node.net), 8u);

    // Newcomers: the oldest unfinished handshake goes, once past its first
    // second; then a silent one before the younger unfinished handshake.
    node.clock.advance_seconds(kHandshakeGraceSeconds);
    std::vector<ScriptedPeer> silent;
    open_connections(node, "127.0.27.1", 1, silent);
    EXPECT_TRUE(trickling[0].closed_by_remote()) << "the oldest unfinished handshake, a second old";
    open_connections(node, "127.0.27.2", 1, silent);
    EXPECT_TRUE(silent[0].closed_by_remote()) << "a connection that sent nothing goes first";
    ASSERT_TRUE(trickling[1].send_raw({version[1]}));

    // The trickle keeps coming, but 10 s after connecting the slot is gone
    // (the message thread checks on every pass).
    node.clock.advance_seconds(kInboundHandshakeSeconds - kHandshakeGraceSeconds);
    ASSERT_TRUE(trickling[1].send_raw({version[2]}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(NetworkTestAccess::inbound(node.net), 8u) << "10 s are allowed";
    node.clock.advance_seconds(1);
    ASSERT_TRUE(trickling[1].send_raw({version[3]}));
    EXPECT_TRUE(trickling[1].closed_by_remote()) << "a trickled handshake past 10 s";
    node.clock.advance_seconds(1);
    EXPECT_TRUE(silent[1].closed_by_remote()) << "a silent connection past 10 s";

    // Control: every finished peer is still there and answered.
    for (size_t i = 0; i < honest.size(); ++i) {
        ASSERT_TRUE(honest[i].send(MessageType::PING, {3}));
        EXPECT_TRUE(honest[i].expect(MessageType::PONG)) << i;
    }
    EXPECT_EQ(NetworkTestAccess::inbound(node.net), 6u);
}

// Peers that send PINGs of a whole frame and never read: a PONG as large is
// queued only within the send budget, not on the room for one byte; a peer
// that reads is still answered.
TEST(Attack, LargePingsFromPeersThatDoNotReadStayWithinTheSendBudget) {
    TestNode node("127.0.0.196", 16);
    constexpr uint64_t kBudget = 8u << 20, kReserve = 1u << 20;
    NetworkTestAccess::set_send_budget(node.net, kBudget, kReserve);
    ASSERT_TRUE(node.start());
    const std::vector<uint8_t> ping = Message{MessageType::PING, std::vector<uint8_t>(kMaxPayload - 64, 0x50)}.serialize();
    std::vector<ScriptedPeer> silent;
    std::vector<size_t> sent(6, 0);
    for (int i = 1; i <= 6; ++i) {
        silent.push_back(node.connect_from(group_ip(30, i), 64 * 1024));
        ASSERT_TRUE(silent.back().connected());
    }
    uint64_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        for (size_t i = 0; i < silent.size(); ++i) {
            sent[i] = silent[i].send_available(ping, sent[i]);
            if (sent[i] == ping.size()) sent[i] = 0;
        }
        most = std::max(most, NetworkTestAccess::total_queued(node.net));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(most, kBudget) << "bytes queued for all peers";
    ScriptedPeer reader = node.connect_from("127.0.0.197");
    ASSERT_TRUE(reader.send(MessageType::PING, {1, 2, 3}));
    EXPECT_TRUE(reader.expect(MessageType::PONG));
}

namespace {

// A liar claiming height 4,000,000,000 on `victim`, its handshake finished.
ScriptedPeer lying_peer(ChainNode& victim, const std::string& ip, uint16_t port) {
    ScriptedPeer liar = victim.node.connect_from(ip);
    EXPECT_TRUE(liar.send_version(port, 4'000'000'000u));
    EXPECT_TRUE(liar.send(MessageType::VERACK));
    EXPECT_TRUE(wait_for([&] { return complete(victim.node.net, victim.node.key_of(ip, port)); })) << ip;
    return liar;
}

// What a peer has been sent before the answer to a PING sent now: the node
// answers a peer's messages in order, so the PONG marks the end.
std::vector<Message> read_to_pong(ScriptedPeer& p) {
    static uint8_t nonce = 0;
    const std::vector<uint8_t> mark(8, ++nonce);
    std::vector<Message> got;
    if (!p.send(MessageType::PING, mark)) return got;
    while (std::optional<Message> m = p.receive()) {
        if (m->type == MessageType::PONG && m->payload == mark) break;
        got.push_back(std::move(*m));
    }
    return got;
}

// Reads what a peer has been sent so far.
void drain(ScriptedPeer& p) { read_to_pong(p); }

}  // namespace

// An honest node with 1,200 blocks dials a fresh victim that also holds
// liars claiming height 4,000,000,000. A block pushed unasked, or a claim
// that never delivers, earns nothing: the honest peer, which delivered its
// batch in full, is asked again, and the victim syncs within 40 s of its
// clock. The log names the peer actually asked. Control: no liar.
TEST(Attack, LiarsClaimingAHugeHeightCannotHoldSyncBackOneTimeOutEach) {
    constexpr uint32_t kBlocks = 1200;
    const std::vector<Block> main = cached_main_chain(kCache, kBlocks);
    struct Row {
        const char* what;
        int liars;
        bool drip;  // the first liar pushes the victim's next real block, unasked, on every step
    };
    const Row rows[] = {{"control", 0, false}, {"one liar dripping unasked blocks", 1, true}, {"four silent liars", 4, false}};
    int row_index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string honest_ip = "127.0.0." + std::to_string(200 + 2 * row_index);
        ChainNode honest(honest_ip);
        ChainNode victim("127.0.0." + std::to_string(201 + 2 * row_index));
        ++row_index;
        ASSERT_TRUE(honest.add_blocks(main));
        ASSERT_TRUE(honest.node.start());
        ASSERT_TRUE(victim.node.start());
        std::vector<ScriptedPeer> liars;
        for (int i = 0; i < row.liars; ++i)
            liars.push_back(lying_peer(victim, "127.0.24." + std::to_string(10 + i), static_cast<uint16_t>(7790 + i)));
        // Past the guard that keeps the same request from being repeated at once.
        victim.node.clock.advance_seconds(6);

        ::testing::internal::CaptureStdout();
        honest.node.net.connect_to_peer(victim.node.ip, victim.node.port);
        bool synced = false;
        for (int step = 0; step <= 4 && !synced; ++step) {
            if (step > 0 && !victim.node.advance(10)) break;
            if (row.drip) {
                const uint32_t h = victim.height();
                if (h < kBlocks && liars[0].send(MessageType::BLOCK, main[h].serialize())) settle(liars[0]);
            }
            // A loaded machine connects blocks slowly: the clock moves on only once the victim has
            // taken no block for a while, not while the honest peer's blocks still come in.
            uint32_t last = victim.height();
            auto last_progress = std::chrono::steady_clock::now();
            synced = wait_for([&] {
                const uint32_t h = victim.height();
                if (h != last) last = h, last_progress = std::chrono::steady_clock::now();
                return h == kBlocks || std::chrono::steady_clock::now() - last_progress > 5s;
            }) && victim.height() == kBlocks;
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(synced) << victim.height() << " of " << kBlocks << " after 40 s of the victim's clock";
        EXPECT_EQ(victim.tip(), main.back().get_hash());
        const std::string honest_asked =
            "[Network] Peer " + honest_ip + " is ahead (their=" + std::to_string(kBlocks) + " ";
        if (row.liars == 0) {
            EXPECT_NE(out.find(honest_asked), std::string::npos);
        } else {
            EXPECT_NE(out.find("[Network] Peer 127.0.24.10 is ahead (their=4000000000 "), std::string::npos)
                << "the line names the peer asked";
            EXPECT_EQ(out.find(honest_asked), std::string::npos) << "and not one that was not asked";
        }
    }
}

// Two liars take turns: each request runs out and the turn passes. Then the
// one demoted last delivers a block it was asked for: its claim counts again
// and it is the one asked next, before the one demoted earlier.
TEST(Attack, DemotedPeerThatDeliversABlockIsAskedAgain) {
    const std::vector<Block> main = cached_main_chain(kCache, 11);
    ChainNode victim("127.0.0.210");
    ASSERT_TRUE(victim.add_blocks({main.begin(), main.begin() + 10}));
    ASSERT_TRUE(victim.node.start());
    ScriptedPeer first = lying_peer(victim, "127.0.24.20", 7801);
    ASSERT_TRUE(first.expect(MessageType::GETBLOCKS));
    ScriptedPeer second = victim.node.connect_from("127.0.24.21");
    ASSERT_TRUE(second.send_version(7802, 4'000'000'000u));
    ASSERT_TRUE(second.send(MessageType::VERACK));
    // 30 s: the first runs out and the second is asked; 30 s more: the second
    // runs out and the turn goes back to the first.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(victim.node.advance(10));
    ASSERT_TRUE(second.expect(MessageType::GETBLOCKS));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(victim.node.advance(10));
    ASSERT_TRUE(first.expect(MessageType::GETBLOCKS));
    ASSERT_TRUE(wait_for([&] {
        std::shared_ptr<Peer> p = NetworkTestAccess::peer(victim.node.net, victim.node.key_of("127.0.24.21", 7802));
        return p && p->claim_discounted_at != 0;
    }));
    drain(first);
    drain(second);

    ASSERT_TRUE(second.send(MessageType::INV, serialize_inv_list({{INV_BLOCK, main[10].get_hash()}})));
    ASSERT_TRUE(second.expect(MessageType::GETDATA));
    ASSERT_TRUE(second.send(MessageType::BLOCK, main[10].serialize()));
    EXPECT_TRUE(second.expect(MessageType::GETBLOCKS)) << "the peer that delivered is asked";
    EXPECT_EQ(victim.height(), 11u);
    EXPECT_TRUE(first.quiet(MessageType::GETBLOCKS)) << "not the one demoted earlier";
}

// A peer asked for blocks while it was ahead, whom the node then caught up
// with through another peer, owed nothing: 30 s later it is not demoted.
TEST(Attack, PeerCaughtUpWithThroughOthersIsNotDemoted) {
    const std::vector<Block> main = cached_main_chain(kCache, 8);
    ChainNode victim("127.0.0.211");
    ASSERT_TRUE(victim.add_blocks({main.begin(), main.begin() + 5}));
    ASSERT_TRUE(victim.node.start());
    ScriptedPeer asked = victim.node.connect_from("127.0.24.30");
    ASSERT_TRUE(asked.send_version(7811, 8));
    ASSERT_TRUE(asked.send(MessageType::VERACK));
    ASSERT_TRUE(asked.expect(MessageType::GETBLOCKS));
    ScriptedPeer other = victim.node.connect_from("127.0.24.31");
    ASSERT_TRUE(handshake(other, 7812));
    for (size_t i = 5; i < 8; ++i) ASSERT_TRUE(other.send(MessageType::BLOCK, main[i].serialize()));
    ASSERT_TRUE(wait_for([&] { return victim.height() == 8; }));

    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(victim.node.advance(10));
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::shared_ptr<Peer> p = NetworkTestAccess::peer(victim.node.net, victim.node.key_of("127.0.24.30", 7811));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->claim_discounted_at.load(), 0) << "its claim still counts";
    EXPECT_EQ(out.find("127.0.24.30:7811 brought no blocks"), std::string::npos) << out;
}

// One GETDATA naming one block 2,000 times is answered once; one naming 600
// distinct blocks is answered for the first 500, in order. Control: three
// distinct blocks, three answers.
TEST(Attack, GetdataIsAnsweredForAtMost500DistinctEntries) {
    const std::vector<Block> main = cached_main_chain(kCache, 600);
    ChainNode n("127.0.0.212");
    ASSERT_TRUE(n.add_blocks(main));
    ASSERT_TRUE(n.node.start());
    ScriptedPeer peer = n.node.connect_from("127.0.24.40");
    ASSERT_TRUE(handshake(peer, 7820));
    drain(peer);
    auto answers = [&](const std::vector<InvVector>& asked) {
        std::vector<uint256> got;
        if (!peer.send(MessageType::GETDATA, serialize_inv_list(asked))) return got;
        for (const Message& m : read_to_pong(peer))
            if (m.type == MessageType::BLOCK) got.push_back(Block::deserialize(m.payload).get_hash());
        return got;
    };
    struct Row {
        const char* what;
        std::vector<InvVector> asked;
        std::vector<uint256> answered;
    };
    std::vector<InvVector> distinct, repeated(2000, InvVector{INV_BLOCK, main[7].get_hash()});
    std::vector<uint256> first500;
    for (size_t i = 0; i < 600; ++i) {
        distinct.push_back({INV_BLOCK, main[i].get_hash()});
        if (i < 500) first500.push_back(main[i].get_hash());
    }
    const Row rows[] = {
        {"control: three distinct",
         {{INV_BLOCK, main[3].get_hash()}, {INV_BLOCK, main[1].get_hash()}, {INV_BLOCK, main[2].get_hash()}},
         {main[3].get_hash(), main[1].get_hash(), main[2].get_hash()}},
        {"one block 2,000 times", repeated, {main[7].get_hash()}},
        {"600 distinct", distinct, first500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<uint256> got = answers(row.asked);
        EXPECT_EQ(got.size(), row.answered.size());
        EXPECT_TRUE(got == row.answered) << "the items asked for, in order";
    }
}

// An honest peer's single orphan, then many addresses each holding several
// orphans but fewer bytes than it: when the count cap, or the byte cap,
// makes room, it is theirs that go, and the honest orphan joins the pool with
// its parent. Control: the same without the flood.
TEST(Attack, SingleHonestOrphanOutlastsManySmallHoldersOfTheOrphanPool) {
    const std::vector<Block> main = cached_main_chain(kCache, 1);
    const Transaction parent =
        spend(test_key(1), OutPoint(main[0].transactions[0].get_txid(), 0), main[0].transactions[0].outputs[0],
              test_key(2), 800'000'000 - 1000);
    const Transaction small_child = spend(test_key(2), OutPoint(parent.get_txid(), 0), parent.outputs[0],
                                          test_key(3), 800'000'000 - 2000);
    const Transaction large_child = fan_out(test_key(2), parent, test_key(3), 2000, 100'000);  // about 68 kB
    struct Row {
        const char* what;
        const Transaction* child;
        int addresses;       // flooding addresses
        int per_address;     // orphans each
        size_t orphan_size;  // bytes of each
    };
    const Row rows[] = {
        {"control", &small_child, 0, 0, 0},
        // 202 orphans: the count cap; each address holds fewer bytes than the honest one.
        {"count cap", &small_child, 101, 2, 0},
        // 176 orphans of 30 kB, 60 kB an address against the honest 68 kB: the byte cap.
        {"byte cap", &large_child, 88, 2, 30'000},
    };
    int row_index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ChainNode n("127.0.0." + std::to_string(220 + row_index++));
        ASSERT_TRUE(n.add_blocks(main));
        ASSERT_TRUE(n.node.start());
        ScriptedPeer honest = n.node.connect_from("127.0.0.230");
        ASSERT_TRUE(handshake(honest, 7830));
        ASSERT_TRUE(honest.send(MessageType::TX, row.child->serialize()));
        ASSERT_TRUE(settle(honest));
        ASSERT_TRUE(NetworkTestAccess::has_orphan(n.node.net, row.child->get_txid()));
        n.node.clock.advance_seconds(1);  // the honest orphan is the oldest
        uint64_t seed = 400'000;
        for (int a = 0; a < row.addresses; ++a) {
            ScriptedPeer p = n.node.connect_from(group_ip(41 + a / 200, 1 + a % 200));
            ASSERT_TRUE(handshake(p, static_cast<uint16_t>(7840 + a)));
            for (int i = 0; i < row.per_address; ++i) {
                const Transaction orphan = padded_orphan(seed++, row.orphan_size);
                if (row.orphan_size == 0) {
                    ASSERT_LT(orphan.size() * row.per_address, row.child->size()) << "fewer bytes than the honest one";
                }
                ASSERT_TRUE(p.send(MessageType::TX, orphan.serialize()));
            }
            ASSERT_TRUE(settle(p));
        }
        EXPECT_TRUE(NetworkTestAccess::has_orphan(n.node.net, row.child->get_txid())) << "the honest orphan is held";
        EXPECT_LE(NetworkTestAccess::orphan_count(n.node.net), kMaxOrphanTxs);
        ASSERT_TRUE(honest.send(MessageType::TX, parent.serialize()));
        EXPECT_TRUE(wait_for([&] { return n.pool_has(row.child->get_txid()); })) << "and joins the pool with its parent";
    }
}
