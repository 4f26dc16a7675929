// The address book: peers.dat, GETADDR and ADDR, seeds and redialling.
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace zelmor;
using namespace zelmor::network;
using namespace zelmor::testing;

namespace {

// Replaces any existing file byte for byte. Binary mode keeps the \r characters that the loading
// tests depend on.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Reads the whole file as raw bytes so that saved output, including line ends, can be compared
// exactly.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds an AddrEntry with last_seen 1000 and services 1 by default. The ADDR test reads these
// values back to show that kept entries keep what the sender sent.
AddrEntry entry(std::array<uint8_t, 4> ip, uint16_t port, uint64_t last_seen = 1000, uint32_t services = 1) {
    return AddrEntry{ip, port, last_seen, services};
}

// An ADDR payload whose count field says `count`, followed by `entries`.
std::vector<uint8_t> addr_payload(const std::vector<AddrEntry>& entries, std::optional<uint32_t> count = {}) {
    // The first four bytes hold the count, low byte first. Overwriting them lets a test claim more
    // or fewer entries than follow; count 5, for example, becomes bytes 05 00 00 00 with only two
    // entries behind them.
    std::vector<uint8_t> p = serialize_addr(entries);
    if (count)
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(*count >> (8 * i));
    return p;
}

}  // namespace

TEST(PeerFile, SavesConfirmedEntriesAndReloadsThemUnconfirmed) {
    TempDir dir;
    {
        NetworkManager net(8333, "", dir.path(), 8, 8, 600);
        NetworkTestAccess::add_known(net, {"203.0.113.9", 8333, 1700000000, 1, {}});
        NetworkTestAccess::add_known(net, {"198.51.100.4", 18333, 42, 1, {}});
        NetworkTestAccess::add_known(net, {"seed.example.org", 8333, 7, 1, {}});
        NetworkTestAccess::add_known(net, {"192.0.2.1", 0, 99, 1, {}});  // port 0: never saved
        net.save_peer_list();
    }
    // Lines are written in key order after a header, one "host:port last_seen" per line. The
    // port-0 entry does not appear, and the host name is saved as written.
    EXPECT_EQ(read_file(dir.path() + "/peers.dat"),
              "# Zelmor peer list\n"
              "198.51.100.4:18333 42\n"
              "203.0.113.9:8333 1700000000\n"
              "seed.example.org:8333 7\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/peers.dat.tmp"));

    NetworkManager again(8333, "", dir.path(), 8, 8, 600);
    ::testing::internal::CaptureStdout();
    again.load_peer_list();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[Network] Loaded 3 peers from disk.\n");
    auto book = NetworkTestAccess::known_addresses(again);
    ASSERT_EQ(book.size(), 3u);
    EXPECT_EQ(book["203.0.113.9:8333"].address, "203.0.113.9");
    EXPECT_EQ(book["203.0.113.9:8333"].port, 8333);
    EXPECT_EQ(book["203.0.113.9:8333"].last_seen, 1700000000u);
    EXPECT_EQ(book["198.51.100.4:18333"].last_seen, 42u);
    EXPECT_EQ(book["seed.example.org:8333"].address, "seed.example.org");
    // Services are not part of a saved line, so every reloaded entry has services 0, whatever it
    // had before saving.
    for (const auto& [key, e] : book) EXPECT_EQ(e.services, 0u) << key;
    EXPECT_EQ(again.peer_file_path(), dir.path() + "/peers.dat");
}

TEST(PeerFile, LoadingIsTolerantLineByLine) {
    struct Case {
        const char* line;
        std::optional<std::string> key;  // empty: the line is skipped
        std::string address;
        uint16_t port;
        uint64_t last_seen;
    };
    // Each line is parsed on its own. The port is read as an int and cut to 16 bits, so 70000
    // becomes 70000 − 65536 = 4464, and 65536 becomes 0, which is refused like any port of 0 or
    // without digits. Junk after the port digits, a missing or non-numeric last_seen (read as 0),
    // leading spaces, a trailing \r and a bracketed host are all tolerated. A line starting with #
    // is skipped.
    std::vector<Case> cases = {
        {"203.0.113.9:70000 5", "203.0.113.9:4464", "203.0.113.9", 4464, 5},  // keyed by the port read
        {"203.0.113.10:abc 5", std::nullopt, "", 0, 0},
        {"203.0.113.11:0 5", std::nullopt, "", 0, 0},
        {"203.0.113.12:65536 5", std::nullopt, "", 0, 0},  // low 16 bits are 0
        {"#203.0.113.13:8333 5", std::nullopt, "", 0, 0},
        {"203.0.113.14 5", std::nullopt, "", 0, 0},
        {"203.0.113.15:99999999999 5", std::nullopt, "", 0, 0},  // out of int range
        {"203.0.113.16:8333", "203.0.113.16:8333", "203.0.113.16", 8333, 0},
        {"203.0.113.17:8333 soon", "203.0.113.17:8333", "203.0.113.17", 8333, 0},
        {"203.0.113.18:8333 77\r", "203.0.113.18:8333", "203.0.113.18", 8333, 77},
        {"203.0.113.19:8333x 1", "203.0.113.19:8333", "203.0.113.19", 8333, 1},
        {"  203.0.113.20:8333   9", "203.0.113.20:8333", "203.0.113.20", 8333, 9},
        {"", std::nullopt, "", 0, 0},
        {"\r", std::nullopt, "", 0, 0},
        {"[::1]:8333 3", "[::1]:8333", "[::1]", 8333, 3},
        {"203.0.113.21:83", "203.0.113.21:83", "203.0.113.21", 83, 0},  // a truncated last line
    };
    TempDir dir;
    // The header ends in \r\n and the last line has no line end, so both a CRLF header and an
    // unterminated final line are exercised.
    std::string file = "# Zelmor peer list\r\n";
    for (const Case& c : cases) file += std::string(c.line) + "\n";
    file.pop_back();  // no line end after the last line
    write_file(dir.path() + "/peers.dat", file);

    NetworkManager net(8333, "", dir.path(), 8, 8, 600);
    ::testing::internal::CaptureStdout();
    net.load_peer_list();
    std::string out = ::testing::internal::GetCapturedStdout();
    auto book = NetworkTestAccess::known_addresses(net);
    size_t loaded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (!c.key) continue;
        ++loaded;
        ASSERT_TRUE(book.count(*c.key));
        const PeerAddress& e = book[*c.key];
        EXPECT_EQ(e.address, c.address);
        EXPECT_EQ(e.port, c.port);
        EXPECT_EQ(e.last_seen, c.last_seen);
        EXPECT_EQ(e.services, 0u);
    }
    // Skipped lines are checked only through the totals: the book must hold exactly the kept
    // entries, and the log must report that same count.
    EXPECT_EQ(book.size(), loaded);
    EXPECT_EQ(out, "[Network] Loaded " + std::to_string(loaded) + " peers from disk.\n");
}

TEST(PeerFile, OneEndpointSpelledTwiceIsOneEntryWithTheLaterLastSeen) {
    // Both lines read as port 8383 and so share one key. Whatever the file order, the entry keeps
    // last_seen 200, the larger value, and saving writes the plain spelling.
    for (const char* file : {"8.8.8.8:8383 100\n8.8.8.8:8383x 200\n", "8.8.8.8:8383x 200\n8.8.8.8:8383 100\n"}) {
        SCOPED_TRACE(file);
        TempDir dir;
        write_file(dir.path() + "/peers.dat", file);
        {
            NetworkManager net(8333, "", dir.path(), 8, 8, 600);
            ::testing::internal::CaptureStdout();
            net.load_peer_list();
            // The log counts distinct book entries, not lines read, so two lines give "Loaded 1".
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Network] Loaded 1 peers from disk.\n");
            net.save_peer_list();
        }
        EXPECT_EQ(read_file(dir.path() + "/peers.dat"), "# Zelmor peer list\n8.8.8.8:8383 200\n");
        // Reloading the rewritten file shows that the merged entry round-trips with its later
        // last_seen.
        NetworkManager again(8333, "", dir.path(), 8, 8, 600);
        ::testing::internal::CaptureStdout();
        again.load_peer_list();
        ::testing::internal::GetCapturedStdout();
        auto book = NetworkTestAccess::known_addresses(again);
        ASSERT_EQ(book.size(), 1u);
        EXPECT_EQ(book["8.8.8.8:8383"].last_seen, 200u);
    }
}

TEST(PeerFile, MissingFileIsSilentAndAnUnwritableOneWarns) {
    TempDir dir;
    // The data directory does not exist. Loading finds no file and prints nothing, not even a zero
    // count, and saving cannot create the file.
    NetworkManager net(8333, "", dir.path() + "/no-such-dir", 8, 8, 600);
    ::testing::internal::CaptureStdout();
    net.load_peer_list();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::testing::internal::CaptureStderr();
    net.save_peer_list();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Network] Warning: cannot save peer list\n");
}

TEST(PeerFile, AFileCannotGrowTheBookPastItsBound) {
    TempDir dir;
    std::string file;
    // 20000 distinct 10.0.y.z lines (i / 65536 is always 0 here, and y reaches 78) exceed the
    // bound.
    for (int i = 0; i < 20000; ++i)
        file += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + ":8333 1\n";
    write_file(dir.path() + "/peers.dat", file);
    NetworkManager net(8333, "", dir.path(), 8, 8, 600);
    ::testing::internal::CaptureStdout();
    net.load_peer_list();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(NetworkTestAccess::known_addresses(net).size(), kMaxKnownAddresses);
    // The log reports the entries actually kept, 16384, not the 20000 lines in the file.
    EXPECT_EQ(out, "[Network] Loaded 16384 peers from disk.\n");
}

TEST(Addresses, GetaddrOffersEveryOtherDottedEntryShuffled) {
    TestNode node("127.0.0.71");
    // 1100 sendable entries, plus two that cannot be sent (port 0 and a host name with no
    // four-byte form), plus the peer's own entry after the handshake.
    for (int i = 0; i < 1100; ++i)
        NetworkTestAccess::add_known(
            node.net, {"198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256), 8333, 5, 1, {}});
    NetworkTestAccess::add_known(node.net, {"203.0.113.1", 0, 5, 1, {}});          // port 0
    NetworkTestAccess::add_known(node.net, {"seed.example.org", 8333, 5, 1, {}});  // no four-byte form
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.72");
    ASSERT_TRUE(complete_inbound_handshake(peer, 7100));  // its own entry is now in the book

    std::vector<std::vector<uint8_t>> replies;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer.send(MessageType::GETADDR));
        auto addr = peer.expect(MessageType::ADDR);
        ASSERT_TRUE(addr);
        auto parsed = parse_addr(addr->payload);
        ASSERT_TRUE(parsed);
        // 1101 entries qualify but the reply is capped at 1000, and the count field agrees with
        // the number of entries sent.
        EXPECT_EQ(parsed->count, 1000u);
        ASSERT_EQ(parsed->entries.size(), 1000u);
        std::set<std::string> seen;
        for (const AddrEntry& e : parsed->entries) {
            EXPECT_EQ(e.port, 8333);
            // The requesting peer's own address is never offered back to it.
            EXPECT_NE(e.ip_text(), "127.0.0.72");
            seen.insert(e.ip_text());
        }
        // All 1000 addresses are distinct, so no entry is repeated to fill the reply.
        EXPECT_EQ(seen.size(), 1000u);
        replies.push_back(addr->payload);
    }
    EXPECT_NE(replies[0], replies[1]) << "the order varies from request to request";
}

TEST(Addresses, GetaddrWithAnEmptyBookSendsCountZero) {
    TestNode node("127.0.0.73");
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.74");
    ASSERT_TRUE(peer.send(MessageType::GETADDR));
    auto addr = peer.expect(MessageType::ADDR);
    ASSERT_TRUE(addr);
    // An empty book still gets an ADDR reply, holding only a zero count.
    EXPECT_EQ(addr->payload, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(Addresses, AddrIsReadUpToItsCountAndFilteredByKind) {
    // max_outbound 0: nothing learnt here is dialled.
    TestNode node("127.0.0.75", 16, /*max_outbound=*/0);
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.76");
    // The book key of this connection, used to read the peer's misbehavior score.
    const std::string key = node.key_of("127.0.0.76", peer.local_port());

    std::vector<AddrEntry> entries = {
        entry({127, 0, 0, 77}, 7700),    // loopback from a loopback peer: kept
        entry({203, 0, 113, 8}, 8333),   // public: kept
        entry({10, 1, 2, 3}, 8333),      // private from a loopback peer: dropped
        entry({192, 168, 1, 1}, 8333),   // dropped
        entry({0, 0, 0, 0}, 8333),       // unspecified
        entry({0, 1, 2, 3}, 8333),       // unspecified network
        entry({224, 0, 0, 1}, 8333),     // multicast
        entry({255, 255, 255, 255}, 8333),  // broadcast
        entry({169, 254, 1, 1}, 8333),   // link-local
        entry({198, 51, 100, 1}, 0),     // port 0
    };
    ASSERT_TRUE(peer.send(MessageType::ADDR, addr_payload(entries)));
    // The PONG reply acts as a barrier: once it arrives, the ADDR sent before it has been handled
    // and the book can be read.
    ASSERT_TRUE(peer.send(MessageType::PING));
    ASSERT_TRUE(peer.expect(MessageType::PONG));
    auto book = NetworkTestAccess::known_addresses(node.net);
    // Only the loopback entry and the public entry survive. The kept entry carries the sender's
    // last_seen and services unchanged.
    EXPECT_EQ(book.size(), 2u);
    ASSERT_TRUE(book.count("127.0.0.77:7700"));
    EXPECT_EQ(book["127.0.0.77:7700"].last_seen, 1000u);
    EXPECT_EQ(book["127.0.0.77:7700"].services, 1u);
    EXPECT_TRUE(book.count("203.0.113.8:8333"));

    // An entry already in the book is left as it is.
    ASSERT_TRUE(peer.send(MessageType::ADDR, addr_payload({entry({203, 0, 113, 8}, 8333, 5555, 0)})));
    // A count above 1,000 costs 5 points and nothing is read.
    std::vector<AddrEntry> many;
    for (int i = 0; i < 1001; ++i) many.push_back(entry({203, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i)}, 1));
    ASSERT_TRUE(peer.send(MessageType::ADDR, addr_payload(many)));
    // There is no reply to wait on, so the test polls until the 5-point penalty shows up.
    ASSERT_TRUE(wait_for([&] { return node.info(key) && node.info(key)->misbehavior == 5; }));
    book = NetworkTestAccess::known_addresses(node.net);
    EXPECT_EQ(book.size(), 2u);
    // last_seen is still 1000, so the resent entry carrying 5555 did not overwrite it.
    EXPECT_EQ(book["203.0.113.8:8333"].last_seen, 1000u);

    // Count 1,000 is read (from another /16, as one source group may fill
    // only 1,000 entries); a count beyond the entries present yields those present.
    many.resize(1000);
    ScriptedPeer other = node.connect_from("127.1.0.76");
    ASSERT_TRUE(other.send(MessageType::ADDR, addr_payload(many)));
    ASSERT_TRUE(other.send(MessageType::PING));
    ASSERT_TRUE(other.expect(MessageType::PONG));
    // The count field claims 5 but only two entries follow. Both are booked, and no further
    // penalty is added.
    ASSERT_TRUE(peer.send(MessageType::ADDR, addr_payload({entry({198, 51, 100, 2}, 1), entry({198, 51, 100, 3}, 1)}, 5)));
    ASSERT_TRUE(peer.send(MessageType::PING));
    ASSERT_TRUE(peer.expect(MessageType::PONG));
    // 2 entries from the first message, 1000 from the second peer and 2 from the short message.
    EXPECT_EQ(NetworkTestAccess::known_addresses(node.net).size(), 2u + 1000u + 2u);
    EXPECT_EQ(node.info(key)->misbehavior, 5u);
    // With max_outbound 0, none of these learnt addresses starts a dial.
    EXPECT_EQ(NetworkTestAccess::learnt_dials(node.net), 0u);
    EXPECT_EQ(node.net.get_peer_count(), 2u);
}

TEST(Addresses, PrivateAddressesAreLearntOnlyFromPrivatePeers) {
    // The handler's sender check reads the peer's address text, so a peer
    // record that names a private address is enough to show the rule.
    NetworkManager net(8333, "", "", 8, 0, 600);
    // A default Socket gives a peer record with no live connection, and the handler is called
    // directly, without the event loop.
    auto lan_peer = std::make_shared<Peer>(platform::Socket{}, "192.168.7.7", 8333, false, 0);
    auto public_peer = std::make_shared<Peer>(platform::Socket{}, "203.0.113.50", 8333, false, 0);
    Message m{MessageType::ADDR, addr_payload({entry({10, 0, 0, 5}, 8333), entry({127, 0, 0, 5}, 8333)})};
    // From a public sender, both the private entry and the loopback entry are dropped.
    net.handle_addr_message(public_peer.get(), m);
    EXPECT_TRUE(NetworkTestAccess::known_addresses(net).empty());
    net.handle_addr_message(lan_peer.get(), m);
    auto book = NetworkTestAccess::known_addresses(net);
    EXPECT_EQ(book.size(), 1u);
    EXPECT_TRUE(book.count("10.0.0.5:8333"));
}

TEST(Addresses, AddrCannotGrowTheBookPastItsBound) {
    NetworkManager net(8333, "", "", 8, 0, 600);
    // Fills the book to ten below its bound. Of the 100 fresh entries that follow, only ten can
    // fit.
    for (int i = 0; i < static_cast<int>(kMaxKnownAddresses) - 10; ++i)
        NetworkTestAccess::add_known(net, {"198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1, 1, 1, {}});
    auto sender = std::make_shared<Peer>(platform::Socket{}, "203.0.113.50", 8333, false, 0);
    std::vector<AddrEntry> fresh;
    for (int i = 0; i < 100; ++i) fresh.push_back(entry({203, 0, 113, static_cast<uint8_t>(i)}, 8333));
    net.handle_addr_message(sender.get(), Message{MessageType::ADDR, addr_payload(fresh)});
    EXPECT_EQ(NetworkTestAccess::known_addresses(net).size(), kMaxKnownAddresses);
}

TEST(Addresses, LearntAddressesAreDialledAtMostEightAtATime) {
    // Twenty black-hole listeners: each has one connection waiting in a
    // backlog of 0, so further connects to it hang.
    TestNode node("127.0.0.78", 16, /*max_outbound=*/50);
    ASSERT_TRUE(node.start());
    node.clock.advance_seconds(3);  // lets the delayed redial of start() run and finish
    ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::live_workers(node.net) == 0; }));
    std::vector<ScriptedListener> holes;
    std::vector<ScriptedPeer> fillers;
    std::vector<AddrEntry> entries;
    for (int i = 0; i < 20; ++i) {
        holes.emplace_back("127.0.0.79", 0, 0);
        // Each filler connection takes the listener's only backlog slot, so any later dial to that
        // port hangs.
        fillers.emplace_back("127.0.0.80", "127.0.0.79", holes.back().port());
        entries.push_back(entry({127, 0, 0, 79}, holes.back().port()));
    }
    ScriptedPeer peer = node.connect_from("127.0.0.81");
    ASSERT_TRUE(peer.send(MessageType::ADDR, addr_payload(entries)));
    ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::known_addresses(node.net).size() == 20; }));
    // All twenty are booked, but only kMaxLearntDials dials start. The other twelve wait instead
    // of opening more workers.
    ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::learnt_dials(node.net) == kMaxLearntDials; }));
    // The pause gives any extra dial time to start; the counts must still be at the cap
    // afterwards.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(NetworkTestAccess::learnt_dials(node.net), kMaxLearntDials);
    EXPECT_EQ(NetworkTestAccess::live_workers(node.net), kMaxLearntDials);
    // None of the hung dials completes, so the inbound sender is the only peer.
    EXPECT_EQ(node.net.get_peer_count(), 1u);
}

TEST(Addresses, NewAddressesAreNotDialledAtTheOutboundLimit) {
    TestNode node("127.0.0.82", 16, /*max_outbound=*/1);
    ASSERT_TRUE(node.start());
    ScriptedListener first("127.0.0.83");
    ScriptedListener second("127.0.0.84");
    node.clock.advance_seconds(3);  // lets the delayed redial of start() run and finish
    node.net.connect_to_peer("127.0.0.83", first.port());
    // The accepted connection keeps the single outbound slot taken for the rest of the test.
    auto held = first.accept();
    ASSERT_TRUE(held);
    ASSERT_EQ(NetworkTestAccess::outbound(node.net), 1u);

    ScriptedPeer peer = node.connect_from("127.0.0.85");
    ASSERT_TRUE(peer.send(MessageType::ADDR, addr_payload({entry({127, 0, 0, 84}, second.port())})));
    // The learnt entry is booked even though the limit stops it from being dialled.
    ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::known_addresses(node.net).size() == 2; }));
    EXPECT_FALSE(second.accept(300ms));
    // No worker is started for it, not even one that gives up later.
    EXPECT_EQ(NetworkTestAccess::live_workers(node.net), 0u);

    // At the limit, explicit dials and redials return at once too.
    node.net.connect_to_peer("127.0.0.84", second.port());
    node.net.reconnect_known_peers();
    EXPECT_FALSE(second.accept(300ms));
}

TEST(Outbound, SeedsAreBookedBeforeTheyAreDialledAndRedialsTakeTheBookInOrder) {
    TestNode node("127.0.0.86");
    ASSERT_TRUE(node.start(false));
    ScriptedListener seed("127.0.0.87");
    node.net.add_seed_node("127.0.0.87", seed.port());
    auto book = NetworkTestAccess::known_addresses(node.net);
    // The seed is in the book, with services 1, before its dial has been accepted.
    ASSERT_TRUE(book.count(node.key_of("127.0.0.87", seed.port())));
    EXPECT_EQ(book.begin()->second.services, 1u);
    auto conn = seed.accept();
    ASSERT_TRUE(conn);
    // VERSION is the first message the dial sends.
    EXPECT_TRUE(conn->expect(MessageType::VERSION));

    // A seed that never answers is still saved.
    node.net.add_seed_node("127.0.0.88", 1);
    node.net.save_peer_list();
    std::ifstream in(node.dir.path() + "/peers.dat");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("127.0.0.88:1 "), std::string::npos);

    // A dial to a key already connected does nothing.
    node.net.connect_to_peer("127.0.0.87", seed.port());
    // The seed key is already connected, so no second connection reaches its listener.
    EXPECT_FALSE(seed.accept(200ms));

    // Redialling: the first eight unconnected entries, in key order, 3 s after start.
    std::vector<ScriptedListener> known;
    for (int i = 0; i < 10; ++i) {
        known.emplace_back("127.0.0.89");
        // Ten listeners on one host, booked with services 0. Key order decides which of them are
        // redialled.
        NetworkTestAccess::add_known(node.net, {"127.0.0.89", known.back().port(), 1, 0, {}});
    }
    node.clock.advance_seconds(3);
    // The seven dials may be slow to come on a loaded machine: wait for them,
    // then give an eighth a moment to show.
    std::vector<bool> reached(known.size(), false);
    int dialled = 0;
    // Tries to accept once on each listener not yet reached, waiting up to window for each. The
    // reached flags stop a listener from being counted twice.
    auto take = [&](std::chrono::milliseconds window) {
        for (size_t i = 0; i < known.size(); ++i)
            if (!reached[i] && known[i].accept(window)) reached[i] = true, ++dialled;
    };
    wait_for([&] {
        take(0ms);
        return dialled >= 7;
    });
    // A final 100 ms per listener lets a wrongly made eighth dial show up.
    take(100ms);
    // "127.0.0.88:1" sorts first and takes one of the eight (its dial fails).
    EXPECT_EQ(dialled, 7);
}

TEST(AddressUtils, ParsingHelpers) {
    std::string host;
    uint16_t port = 0;
    EXPECT_TRUE(utils::parse_address("203.0.113.1:8333", host, port));
    EXPECT_EQ(host, "203.0.113.1");
    EXPECT_EQ(port, 8333);
    port = 1;
    EXPECT_FALSE(utils::parse_address("203.0.113.1:0", host, port));
    // A refused port 0 leaves the output untouched, which presetting it to 1 makes visible.
    EXPECT_EQ(port, 1);
    // parse_address refuses 65536, while both file loaders cut a port of 70000 down to 4464.
    EXPECT_FALSE(utils::parse_address("203.0.113.1:65536", host, port));
    EXPECT_FALSE(utils::parse_address("203.0.113.1", host, port));
    EXPECT_FALSE(utils::parse_address("h:x", host, port));
    // A leading space and trailing junk are tolerated, so " 12z" reads as port 12.
    EXPECT_TRUE(utils::parse_address("h: 12z", host, port));
    EXPECT_EQ(port, 12);

    uint64_t now = utils::get_current_timestamp();
    EXPECT_TRUE(utils::is_timestamp_valid(now));
    // A time 7200 s ahead is still accepted, and 7300 s off in either direction is refused.
    EXPECT_TRUE(utils::is_timestamp_valid(now + 7200));
    EXPECT_FALSE(utils::is_timestamp_valid(now + 7300));
    EXPECT_FALSE(utils::is_timestamp_valid(now - 7300));

    TempDir dir;
    const std::string path = dir.path() + "/list.txt";
    ASSERT_TRUE(discovery::save_peers_to_file(path, {{"a.example", 1}, {"203.0.113.2", 8333}}));
    // A comment, a blank line and three malformed lines are appended to the saved list. Only
    // z:70000 survives, as port 4464, and file order is kept.
    write_file(path, read_file(path) + "# note\n\nbad\nx:y\nz:70000\n");
    auto list = discovery::load_peers_from_file(path);
    std::vector<std::pair<std::string, uint16_t>> want = {{"a.example", 1}, {"203.0.113.2", 8333}, {"z", 4464}};
    EXPECT_EQ(list, want);
    EXPECT_TRUE(discovery::discover_lan_peers().empty());
}
