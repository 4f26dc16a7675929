/*
 * Exercises the IPv4 TCP helpers over real loopback connections. It covers parsing and printing
 * addresses, blocking and non-blocking connect, accept, send and receive, time-outs, waking
 * blocked calls by shutdown, shared descriptor ownership, listen errors and polling. Most tests
 * start from connected_pair, which leaves a listener and both ends of one accepted connection. A
 * test closes an end by resetting its Socket and reads the outcome from the IoStatus the calls
 * return.
 */
#include "platform/socket.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace zelmor::platform;
using namespace std::chrono_literals;

namespace {

const uint32_t kLoopback = 0x7F000001;

// The listener stays open with the two ends, so a test can still accept on it or poll it.
struct Pair {
    Socket listener, client, server;
};

// A listener on 127.0.0.1 and one connection accepted from it.
Pair connected_pair() {
    Pair p;
    // Port 0 lets the system pick a free port; local_endpoint then reads back which one was
    // chosen.
    p.listener = listen_tcp("127.0.0.1", 0, 8);
    EXPECT_TRUE(p.listener);
    auto local = local_endpoint(p.listener);
    EXPECT_TRUE(local);
    p.client = open_tcp();
    EXPECT_TRUE(connect_ipv4(p.client, *local, 2000));
    // The connect has already completed and the connection waits in the listener's backlog, so
    // this accept returns at once.
    p.server = accept_connection(p.listener);
    EXPECT_TRUE(p.server);
    return p;
}

}  // namespace

TEST(Ipv4Text, ParseAndPrint) {
    struct Case {
        const char* text;
        std::optional<uint32_t> ip;
    } cases[] = {
        {"1.2.3.4", 0x01020304},    {"127.0.0.1", kLoopback}, {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},             {"256.1.1.1", std::nullopt}, {"1.2.3", std::nullopt},
        {"", std::nullopt},         {"1.2.3.4 ", std::nullopt},  {"localhost", std::nullopt},
        // Strict: what another parser would read as some other address is no address.
        {"01.2.3.4", std::nullopt}, {"+1.2.3.4", std::nullopt},  {"1.2.3.0x1", std::nullopt},
        {" 1.2.3.4", std::nullopt}, {"1..2.3", std::nullopt},    {"1.2.3.4.", std::nullopt},
        {".1.2.3", std::nullopt},   {"1234.1.1.1", std::nullopt}, {"1.2.3.-4", std::nullopt},
    };
    // Printing is checked only for valid cases, and each must print back exactly as written; that
    // is why texts with leading zeros are refused.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ipv4(c.text), c.ip) << c.text;
        if (c.ip) {
            EXPECT_EQ(ipv4_to_text(*c.ip), c.text);
        }
    }
    // Unlike parse_ipv4, resolve_ipv4 also takes a host name such as localhost, while an empty
    // name yields no address.
    EXPECT_EQ(resolve_ipv4("127.0.0.1"), kLoopback);
    EXPECT_EQ(resolve_ipv4("localhost"), kLoopback);
    EXPECT_EQ(resolve_ipv4(""), std::nullopt);
}

TEST(Socket, ConnectAcceptAndExchangeOnLoopback) {
    Pair p = connected_pair();
    auto server_peer = peer_endpoint(p.server);
    auto client_local = local_endpoint(p.client);
    ASSERT_TRUE(server_peer && client_local);
    EXPECT_EQ(server_peer->ip, kLoopback);
    EXPECT_EQ(server_peer->ip_text(), "127.0.0.1");
    EXPECT_EQ(server_peer->port, client_local->port);

    std::string big(1 << 20, 'x');  // larger than the socket buffers: both loops must run
    // The send runs on its own thread because a 1 MiB send outgrows the buffers and stalls until
    // the receiver drains it; on one thread the two would wait on each other forever.
    auto sender = std::async(std::launch::async, [&] { return send_all(p.client, big.data(), big.size()); });
    std::string got(big.size(), '\0');
    EXPECT_TRUE(recv_all(p.server, got.data(), got.size()));
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(got, big);

    p.client.reset();  // last owner: the peer sees an orderly close
    char c;
    // An orderly close by the peer reads as closed, not as an error or a zero-length ok.
    EXPECT_EQ(recv_some(p.server, &c, 1).status, IoStatus::closed);
}

TEST(Socket, NonBlockingCallsReportWouldBlock) {
    Pair p = connected_pair();
    ASSERT_TRUE(set_non_blocking(p.server, true));
    ASSERT_TRUE(set_non_blocking(p.listener, true));
    char buf[16];
    EXPECT_EQ(recv_some(p.server, buf, sizeof buf).status, IoStatus::would_block);
    IoStatus st = IoStatus::ok;
    // With nothing pending, accept returns an empty Socket and reports would_block through its
    // status argument.
    EXPECT_FALSE(accept_connection(p.listener, nullptr, &st));
    EXPECT_EQ(st, IoStatus::would_block);

    // A non-blocking connect completes through wait_writable + connect_result.
    Socket c = open_tcp();
    ASSERT_TRUE(set_non_blocking(c, true));
    // The connect is only started here: wait_writable signals that it has finished, and
    // connect_result tells whether it succeeded.
    ASSERT_TRUE(connect_start(c, *local_endpoint(p.listener)));
    ASSERT_TRUE(wait_writable(c, 2000));
    EXPECT_TRUE(connect_result(c));
    // A listener turns readable once a connection is waiting to be accepted.
    ASSERT_TRUE(wait_readable(p.listener, 2000));
    Ipv4Endpoint peer;
    Socket accepted = accept_connection(p.listener, &peer, &st);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(st, IoStatus::ok);
    EXPECT_EQ(peer.port, local_endpoint(c)->port);

    // A full send buffer is a would-block, not an error.
    std::string chunk(1 << 16, 'y');
    IoResult r;
    // Nobody reads from the accepted end, so repeated 64 KiB sends fill the buffers until one call
    // stops returning ok.
    do {
        r = send_some(c, chunk.data(), chunk.size());
    } while (r.status == IoStatus::ok);
    EXPECT_EQ(r.status, IoStatus::would_block);
}

TEST(Socket, ReceiveTimeoutReportsWouldBlock) {
    Pair p = connected_pair();
    ASSERT_TRUE(set_recv_timeout(p.server, 100));
    char c;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(recv_some(p.server, &c, 1).status, IoStatus::would_block);
    EXPECT_FALSE(recv_all(p.server, &c, 1));
    // recv_some and recv_all each wait about 100 for the time-out. A total of at least 150 shows
    // that both waited, while leaving slack for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// A shutdown from another thread must wake calls blocked on the same socket: accept fails with
// error and the read sees closed.
TEST(Socket, ShutdownWakesBlockedAcceptAndRecv) {
    Pair p = connected_pair();
    auto acceptor = std::async(std::launch::async, [&] {
        IoStatus st = IoStatus::ok;
        Socket s = accept_connection(p.listener, nullptr, &st);
        return !s && st == IoStatus::error;
    });
    auto reader = std::async(std::launch::async, [&] {
        char c;
        return recv_some(p.server, &c, 1).status;
    });
    std::this_thread::sleep_for(100ms);  // let both block
    shutdown_socket(p.listener);
    shutdown_socket(p.server);
    // The 60s bound makes a call that never wakes fail the test instead of hanging it.
    ASSERT_EQ(acceptor.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(acceptor.get());
    EXPECT_EQ(reader.get(), IoStatus::closed);
}

TEST(Socket, DescriptorClosesWithItsLastOwner) {
    Pair p = connected_pair();
    // Copies share one descriptor and compare equal; the connection stays open until every copy is
    // reset.
    Socket copy = p.server;
    EXPECT_EQ(copy, p.server);
    p.server.reset();
    // The copy still holds the connection: the client's bytes arrive.
    ASSERT_TRUE(send_all(p.client, "hi", 2));
    char buf[2];
    ASSERT_TRUE(recv_all(copy, buf, 2));
    EXPECT_EQ(std::string(buf, 2), "hi");
    copy.reset();
    char c;
    // Resetting the last owner closes the connection, so the client now reads an orderly close.
    EXPECT_EQ(recv_some(p.client, &c, 1).status, IoStatus::closed);
}

TEST(Socket, SendToAClosedPeerFailsWithoutSignal) {
    // SIGPIPE is deliberately left at its default: MSG_NOSIGNAL alone must keep the process alive.
    Pair p = connected_pair();
    p.server.reset();
    std::string chunk(1 << 16, 'z');
    bool failed = false;
    // The first sends may still land in the buffers after the peer closed, so up to 100 chunks of
    // 64 KiB are sent until send_all reports a failure.
    for (int i = 0; i < 100 && !failed; ++i) failed = !send_all(p.client, chunk.data(), chunk.size());
    EXPECT_TRUE(failed);
}

TEST(Socket, ConnectAndListenFailuresAreReported) {
    // No one listens on this port, so the connect just after it must fail.
    const uint16_t port = zelmor::test::free_loopback_port();
    Socket c = open_tcp();
    EXPECT_FALSE(connect_ipv4(c, Ipv4Endpoint{kLoopback, port}, 2000));  // nobody listens

    ListenError err = ListenError::none;
    int system_error = -1;
    // An address that does not parse is reported as a bind-stage error with EINVAL.
    EXPECT_FALSE(listen_tcp("not-an-address", port, 4, &err, &system_error));
    EXPECT_EQ(err, ListenError::bind);
    EXPECT_EQ(system_error, EINVAL);
    // On success the outputs are overwritten too: err goes back to none and system_error to 0.
    Socket first = listen_tcp("127.0.0.1", port, 4, &err, &system_error);
    ASSERT_TRUE(first);
    EXPECT_EQ(err, ListenError::none);
    EXPECT_EQ(system_error, 0);
    EXPECT_FALSE(listen_tcp("127.0.0.1", port, 4, &err, &system_error));  // in use
    EXPECT_EQ(err, ListenError::bind);
    // The reason survives the socket's close: it is the one the failing bind gave.
    EXPECT_EQ(system_error, EADDRINUSE);
    EXPECT_EQ(zelmor::platform::system_error_text(system_error), "Address already in use");
}

TEST(Socket, PollReportsOnlyTheReadySockets) {
    Pair a = connected_pair();
    Pair b = connected_pair();
    std::array<PollItem, 3> items;
    items[0].socket = a.server;
    items[0].want_read = true;
    items[1].socket = b.server;
    items[1].want_read = true;
    items[2].socket = b.client;
    items[2].want_write = true;
    // After this one byte, b.server is readable, b.client is writable with an empty send buffer,
    // and a.server has nothing. The count returned is therefore 2.
    ASSERT_TRUE(send_all(b.client, "x", 1));
    EXPECT_EQ(poll_sockets(items, 2000), 2);
    EXPECT_FALSE(items[0].readable);
    EXPECT_TRUE(items[1].readable);
    EXPECT_TRUE(items[2].writable);

    // Items whose want flags are cleared are not watched, so only a.server remains, and it stays
    // quiet until the 50 time-out.
    items[1].want_read = false;
    items[2].want_write = false;
    EXPECT_EQ(poll_sockets(items, 50), 0);  // time-out

    a.client.reset();  // a close counts as readable
    EXPECT_EQ(poll_sockets(items, 2000), 1);
    EXPECT_TRUE(items[0].readable);
}
