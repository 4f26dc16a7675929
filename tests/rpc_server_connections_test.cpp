// The RPC server under many, slow, hostile and kept-alive clients, over
// 127.0.0.1 with raw sockets: keep-alive, the connection limit, slow clients
// that must not hold workers, delayed failed authentication, and the memory
// bounds of request parsing.
#include "rpc/rpc_server.h"

#include "platform/socket.h"
#include "support/http_exchange.h"
#include "support/loopback.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zelmor::rpc;
using namespace zelmor::platform;
using namespace std::chrono_literals;
using zelmor::test::http_exchange;
using zelmor::test::http_post;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

namespace {

const std::string kEcho = R"({"method":"echo","params":"hi","id":"1"})";
const std::string kEchoResult = R"({"id":"1","jsonrpc":"2.0","result":"hi"})";

std::string post(const std::string& body, const std::string& extra_headers = "", const char* version = "HTTP/1.1") {
    return std::string("POST / ") + version + "\r\nHost: 127.0.0.1\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Calls one after another until `done` (at least one, at most 200); each must be echoed. The times, sorted:
// one slow call on a loaded machine proves nothing, while a caller that waits behind something makes most
// of them slow, so tests judge the median.
std::vector<int64_t> echo_calls_until(uint16_t port, const std::string& request, const char* from_ip,
                                      const std::function<bool()>& done) {
    zelmor::test::ExchangeOptions from;
    from.from_ip = from_ip;
    std::vector<int64_t> took;
    while (took.size() < 200) {
        const auto t = Clock::now();
        EXPECT_NE(http_exchange(port, {request}, from).find(kEchoResult), std::string::npos);
        took.push_back(ms_since(t));
        if (done()) break;
    }
    std::sort(took.begin(), took.end());
    return took;
}

// One client connection that reads replies framed by their Content-Length.
class Client {
public:
    // recv_buffer: a small kernel receive buffer, for a client that reads nothing (0 keeps the default).
    // from_ip: the loopback address to call from (127.0.0.1 when null).
    explicit Client(uint16_t port, int timeout_ms = 10000, int recv_buffer = 0, const char* from_ip = nullptr)
        : socket_(open_tcp()) {
        if (recv_buffer > 0) set_recv_buffer_size(socket_, recv_buffer);
        if (from_ip != nullptr && !bind_ipv4(socket_, from_ip, 0)) return;
        connected_ = connect_ipv4(socket_, {0x7F000001, port}, timeout_ms);
        set_recv_timeout(socket_, timeout_ms);
    }
    bool connected() const { return connected_; }
    bool send(const std::string& text) { return send_all(socket_, text.data(), text.size()); }
    void close() { socket_.reset(); }

    struct Reply {
        std::string head, body;
    };
    // The next reply; nullopt when the connection closed or timed out first.
    // The head is looked for once, and the body then read to its length (a body of many megabytes arriving in
    // small reads is not searched again on every read).
    std::optional<Reply> read_reply() {
        size_t h;
        while ((h = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!receive()) return std::nullopt;
        const size_t p = buffer_.find("Content-Length: ");
        if (p == std::string::npos || p > h) return std::nullopt;
        const size_t length = std::stoul(buffer_.substr(p + 16, 20));
        while (buffer_.size() < h + 4 + length)
            if (!receive()) return std::nullopt;
        Reply r{buffer_.substr(0, h + 4), buffer_.substr(h + 4, length)};
        buffer_.erase(0, h + 4 + length);
        return r;
    }
    // True when the server closes the connection (nothing more arrives) within the socket's time-out.
    bool closed_by_server() {
        char c;
        return recv_some(socket_, &c, 1).status == IoStatus::closed;
    }
    const Socket& socket() const { return socket_; }

private:
    bool receive() {
        char buf[65536];
        IoResult r = recv_some(socket_, buf, sizeof buf);
        if (r.status != IoStatus::ok) return false;
        buffer_.append(buf, r.bytes);
        return true;
    }

    Socket socket_;
    bool connected_ = false;
    std::string buffer_;
};

class RpcConnectionsTest : public ::testing::Test {
protected:
    void start_server(const RpcServerLimits& limits = {}, const std::string& user = "") {
        port = zelmor::test::free_loopback_port();
        server = std::make_unique<RpcServer>(port, "127.0.0.1", limits);
        server->rpc_user = user;
        server->register_method("echo", [](const JsonValue& p) { return p; }, RpcServer::MethodKind::reads);
        server->register_method(
            "hold",
            held_until_released("held"),
            RpcServer::MethodKind::reads);
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        release_holds();
        if (server) server->stop();
    }
    // A method that answers `reply` only once release_holds() is called, counted in `holding` meanwhile.
    RpcServer::Handler held_until_released(std::string reply) {
        return [this, reply](const JsonValue&) {
            std::unique_lock<std::mutex> lock(hold_mutex);
            ++holding;
            hold_cv.notify_all();
            hold_cv.wait(lock, [&] { return released; });
            --holding;
            return JsonValue(reply);
        };
    }
    void release_holds() {
        std::lock_guard<std::mutex> lock(hold_mutex);
        released = true;
        hold_cv.notify_all();
    }
    bool wait_holding(int n) {
        std::unique_lock<std::mutex> lock(hold_mutex);
        return hold_cv.wait_for(lock, 60s, [&] { return holding >= n; });
    }
    bool wait_live(size_t n) {
        const auto until = Clock::now() + 60s;
        while (server->live_connections() != n && Clock::now() < until) std::this_thread::sleep_for(1ms);
        return server->live_connections() == n;
    }
    // `count` clients that call `method` (held), the first one running before the next is sent and each 20 ms
    // after the one before, so that the rest queue in this order; all of them live.
    void queue_behind_a_held_call(std::vector<std::unique_ptr<Client>>& busy, const std::string& method, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            busy.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(busy.back()->send(post(R"({"method":")" + method + R"(","id":"h"})")));
            if (i == 0) {
                ASSERT_TRUE(wait_holding(1));
            }
            std::this_thread::sleep_for(20ms);  // queued in this order
        }
        ASSERT_TRUE(wait_live(count));
    }
    // Once released, every client of `busy` but the newest (the one the full table closed) gets the held answer.
    void expect_all_but_the_newest_answered(std::vector<std::unique_ptr<Client>>& busy) {
        for (size_t i = 0; i + 1 < busy.size(); ++i) {
            auto r = busy[i]->read_reply();
            ASSERT_TRUE(r) << i;
            EXPECT_EQ(r->body, R"({"id":"h","jsonrpc":"2.0","result":"held"})");
        }
    }

    uint16_t port = 0;
    std::unique_ptr<RpcServer> server;
    std::mutex hold_mutex;
    std::condition_variable hold_cv;
    int holding = 0;
    bool released = false;
};

size_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

}  // namespace

TEST_F(RpcConnectionsTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    start_server();
    Client c(port);
    ASSERT_TRUE(c.connected());
    // One after another, then two sent together, then one that asks to close.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(post(kEcho)));
        auto r = c.read_reply();
        ASSERT_TRUE(r) << i;
        EXPECT_NE(r->head.find("Connection: keep-alive\r\n"), std::string::npos);
        EXPECT_EQ(r->body, kEchoResult);
    }
    ASSERT_TRUE(c.send(post(kEcho) + post(R"({"method":"echo","params":2,"id":"2"})")));
    auto first = c.read_reply();
    auto second = c.read_reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, kEchoResult);
    EXPECT_EQ(second->body, R"({"id":"2","jsonrpc":"2.0","result":2})");
    // A body without Content-Length on a kept-alive connection is empty; the bytes after the head
    // are the next request.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\n\r\n" + post(kEcho)));
    auto empty = c.read_reply();
    auto next = c.read_reply();
    ASSERT_TRUE(empty && next);
    EXPECT_EQ(empty->body, R"({"error":{"code":-1,"message":"Method not found: "},"id":"","jsonrpc":"2.0"})");
    EXPECT_EQ(next->body, kEchoResult);

    ASSERT_TRUE(c.send(post(kEcho, "Connection: keep-alive, close\r\n")));
    auto last = c.read_reply();
    ASSERT_TRUE(last);
    EXPECT_NE(last->head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed_by_server());

    // HTTP/1.0 is answered and closed, as is a request the project's client sends.
    Client old(port);
    ASSERT_TRUE(old.send(post(kEcho, "", "HTTP/1.0")));
    auto r = old.read_reply();
    ASSERT_TRUE(r);
    EXPECT_NE(r->head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(old.closed_by_server());
}

// A request that arrives while a worker still has the connection waits for the reply before it, and
// replies written into reused buffers carry only their own bytes, large or small, read fast or slowly.
TEST_F(RpcConnectionsTest, KeptAliveRepliesStayInOrderAndWhole) {
    start_server();
    Client c(port);
    ASSERT_TRUE(c.send(post(R"({"method":"hold","id":"h"})")));
    ASSERT_TRUE(wait_holding(1));
    ASSERT_TRUE(c.send(post(kEcho)));
    std::this_thread::sleep_for(50ms);  // the I/O thread sees the bytes while the worker holds the connection
    release_holds();
    auto held = c.read_reply();
    auto echoed = c.read_reply();
    ASSERT_TRUE(held && echoed);
    EXPECT_EQ(held->body, R"({"id":"h","jsonrpc":"2.0","result":"held"})");
    EXPECT_EQ(echoed->body, kEchoResult);

    // Sizes around the socket buffers and the largest reused buffer, each followed by a small reply.
    for (size_t size : {size_t{300'000}, size_t{2'000'000}, size_t{100}}) {
        const std::string text(size, 'z');
        const std::string body = R"({"method":"echo","params":")" + text + R"(","id":"big"})";
        ASSERT_TRUE(c.send(post(body)));
        if (size > 1'000'000) std::this_thread::sleep_for(100ms);  // the client reads late: the socket fills
        auto big = c.read_reply();
        ASSERT_TRUE(big) << size;
        EXPECT_EQ(big->body, R"({"id":"big","jsonrpc":"2.0","result":")" + text + "\"}") << size;
        Client other(port);
        ASSERT_TRUE(other.send(post(kEcho)));
        auto small = other.read_reply();
        ASSERT_TRUE(small) << size;
        EXPECT_EQ(small->body, kEchoResult);
    }
}

// Clients that vanish while a worker builds their reply: one resets the connection, one shuts both
// directions. Whether the worker's send fails or the I/O thread saw the failure first, the
// connection must give its slot back; one that did not would leave the server a slot short for
// good, and the last newcomer refused.
TEST_F(RpcConnectionsTest, ClientGoneWhileItsRequestIsInAWorkerGivesItsSlotBack) {
    RpcServerLimits limits;
    limits.max_connections = 2;
    start_server(limits);
    for (const bool keep_alive : {true, false}) {
        SCOPED_TRACE(keep_alive);
        released = false;
        Client reset(port), shut(port);
        const std::string extra = keep_alive ? "" : "Connection: close\r\n";
        ASSERT_TRUE(reset.send(post(R"({"method":"hold","id":"h"})", extra)));
        ASSERT_TRUE(shut.send(post(R"({"method":"hold","id":"h"})", extra)));
        ASSERT_TRUE(wait_holding(2));
        const linger abort_on_close{1, 0};
        ASSERT_EQ(::setsockopt(reset.socket().fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
        shutdown_socket(shut.socket());
        reset.close();  // with a reset
        std::this_thread::sleep_for(50ms);  // the I/O thread sees both while the workers hold them
        release_holds();
        EXPECT_TRUE(wait_live(0)) << server->live_connections();
        for (int i = 0; i < 2; ++i) EXPECT_NE(http_exchange(port, {http_post(kEcho)}).find(kEchoResult), std::string::npos);
    }
}

TEST_F(RpcConnectionsTest, IdleKeptAliveConnectionClosesAfterTheTimeOut) {
    RpcServerLimits limits;
    limits.keep_alive_idle_ms = 300;
    start_server(limits);
    Client c(port, 60000);
    ASSERT_TRUE(c.send(post(kEcho)));
    ASSERT_TRUE(c.read_reply());
    const auto idle_from = Clock::now();
    EXPECT_TRUE(c.closed_by_server());
    const int64_t waited = ms_since(idle_from);
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, 20000);  // the 30 s I/O time-out would be a fault; a loaded machine is slow
    EXPECT_TRUE(wait_live(0));
}

TEST_F(RpcConnectionsTest, NulByteIsAnsweredAtOnceWithoutWaitingForTheBody) {
    start_server();  // 30-second time-outs: an answer within seconds comes from the 0 byte
    for (const std::string& text : std::vector<std::string>{"POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"method\":\"ec\0ho\""s,
                                    "POST / HTTP/1.1\r\nX-Bad: a\0b\r\n"s}) {
        Client c(port, 60000);
        const auto start = Clock::now();
        ASSERT_TRUE(c.send(text));
        auto r = c.read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"error":{"code":-1,"message":"Parse error"},"id":"","jsonrpc":"2.0"})");
        EXPECT_LT(ms_since(start), 20000);
        EXPECT_TRUE(c.closed_by_server());
    }
}

// Clients that never finish their head: without credentials and with them, a good client is served
// at once, because a newcomer evicts the oldest of them and none of them holds a worker.
TEST_F(RpcConnectionsTest, SlowLorisClientsDoNotDelayAGoodClient) {
    for (const bool credentials : {false, true}) {
        SCOPED_TRACE(credentials ? "with credentials" : "without credentials");
        start_server({}, credentials ? "user" : "");
        std::vector<std::unique_ptr<Client>> loris;
        for (int i = 0; i < 200; ++i) {
            auto c = std::make_unique<Client>(port, 2000);
            ASSERT_TRUE(c->connected());
            c->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
            loris.push_back(std::move(c));
        }
        EXPECT_TRUE(wait_live(64));  // the limit holds; the rest were evicted as they came

        const std::string auth = credentials ? "Authorization: Basic dXNlcjo=\r\n" : "";
        std::vector<int64_t> took;
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            const std::string reply = http_exchange(port, {post(kEcho, auth + "Connection: close\r\n")});
            took.push_back(ms_since(start));
            EXPECT_NE(reply.find(kEchoResult), std::string::npos) << reply;
        }
        // Waiting behind the slow ones would take their 5 s head deadline; the normal is milliseconds,
        // and a loaded machine stays well below the deadline.
        std::sort(took.begin(), took.end());
        EXPECT_LT(took[2], 2500) << "median of five calls, ms";
        EXPECT_LE(server->live_connections(), 64u);
        server->stop();
    }
}

TEST_F(RpcConnectionsTest, SlowSenderHoldsNoWorkerAndPassesItsDeadline) {
    RpcServerLimits limits;
    limits.worker_threads = 1;
    limits.io_timeout_ms = 1500;
    start_server(limits);
    // Head complete, body trickling: with a worker per connection this would pin the only one.
    Client slow(port, 5000);
    ASSERT_TRUE(slow.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"method\":"));
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_NE(http_exchange(port, {http_post(kEcho)}).find(kEchoResult), std::string::npos);
        EXPECT_LT(ms_since(start), 1000);
        slow.send(" ");
    }
    // The request is cut off at its deadline without a reply.
    const auto start = Clock::now();
    EXPECT_FALSE(slow.read_reply());
    EXPECT_LT(ms_since(start), 4000);
}

TEST_F(RpcConnectionsTest, ConnectionPastTheLimitIsRefusedCleanly) {
    RpcServerLimits limits;
    limits.max_connections = 4;
    start_server(limits);
    // Four requests under way (held in a method): none of them can be evicted.
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(busy.back()->send(post(R"({"method":"hold","id":"h"})")));
    }
    ASSERT_TRUE(wait_holding(4));
    const std::string refused = http_exchange(port, {http_post(kEcho)});
    EXPECT_EQ(refused,
              RpcServer::build_http_response(R"({"error":{"code":-1,"message":"Too many connections"},"id":"","jsonrpc":"2.0"})",
                                             200));
    EXPECT_EQ(server->live_connections(), 4u);

    release_holds();
    for (auto& c : busy) {
        auto r = c->read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"id":"h","jsonrpc":"2.0","result":"held"})");
    }
    // Kept-alive and idle now: a newcomer evicts the one idle longest and is served.
    EXPECT_NE(http_exchange(port, {http_post(kEcho)}).find(kEchoResult), std::string::npos);
    EXPECT_LE(server->live_connections(), 4u);
}

// Connections are spread over the I/O threads (an idle server hands newcomers to its threads in
// turn); the limit and the eviction order hold over all of them: the oldest client without a
// complete head goes first, wherever it lives.
TEST_F(RpcConnectionsTest, EvictionPicksTheOldestHeadlessClientAcrossIoThreads) {
    RpcServerLimits limits;
    limits.max_connections = 4;
    limits.io_threads = 3;
    start_server(limits);
    auto busy = std::make_unique<Client>(port);
    ASSERT_TRUE(busy->send(post(R"({"method":"hold","id":"h"})")));
    ASSERT_TRUE(wait_holding(1));
    // Headless clients, oldest first.
    std::deque<std::unique_ptr<Client>> headless;
    auto add_headless = [&] {
        std::this_thread::sleep_for(5ms);  // distinct accept times
        headless.push_back(std::make_unique<Client>(port, 300));
        ASSERT_TRUE(headless.back()->send("POST / HTTP/1.1\r\nX-Slow: "));
        ASSERT_TRUE(wait_live(1 + headless.size()));
    };
    for (int i = 0; i < 3; ++i) add_headless();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_NE(http_exchange(port, {post(kEcho, "Connection: close\r\n")}).find(kEchoResult), std::string::npos);
        EXPECT_TRUE(headless.front()->closed_by_server());
        headless.pop_front();
        for (auto& later : headless) EXPECT_FALSE(later->closed_by_server());
        EXPECT_TRUE(wait_live(1 + headless.size()));
        add_headless();
    }
    release_holds();
    auto r = busy->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"id":"h","jsonrpc":"2.0","result":"held"})");
}

TEST_F(RpcConnectionsTest, FailedAuthenticationIsAnsweredLateAndLoggedWithoutBlockingOthers) {
    RpcServerLimits limits;
    limits.worker_threads = 1;
    testing::internal::CaptureStderr();
    start_server(limits, "user");
    const std::string wrong = post(kEcho, "Authorization: Basic dXNlcjp4\r\n");  // user:x
    std::vector<std::future<std::pair<std::string, int64_t>>> failures;
    // From two addresses, four each: within the verdicts one address gets in a second.
    for (int i = 0; i < 8; ++i)
        failures.push_back(std::async(std::launch::async, [&, i] {
            const auto start = Clock::now();
            zelmor::test::ExchangeOptions from;
            from.from_ip = i % 2 ? "127.0.0.2" : "127.0.0.3";
            std::string reply = http_exchange(port, {wrong}, from);
            return std::make_pair(reply, ms_since(start));
        }));
    std::this_thread::sleep_for(20ms);
    // The right password, call after call while the failures wait out their delays: the delays hold no worker.
    const std::vector<int64_t> good_took =
        echo_calls_until(port, post(kEcho, "Authorization: Basic dXNlcjo=\r\nConnection: close\r\n"), "127.0.0.1", [&] {
            return std::all_of(failures.begin(), failures.end(),
                               [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
        });
    for (auto& f : failures) {
        auto [reply, took] = f.get();
        EXPECT_EQ(reply, RpcServer::unauthorized_reply());
        EXPECT_GE(took, 240);
    }
    EXPECT_LT(good_took[good_took.size() / 2], 120) << good_took.size() << " calls, slowest " << good_took.back() << " ms";
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[RPC] Authentication failed from 127.0.0."), std::string::npos) << log;
    // Rate-limited: eight failures make one line.
    EXPECT_EQ(log.find("[RPC] Authentication failed", log.find("[RPC] Authentication failed") + 1), std::string::npos)
        << log;
}

// Four 8 MiB bodies of single-digit arrays at once: about four million values each. Unbounded,
// that is some 500 MB per request; the value budget stops each parse after 65,536 values.
TEST_F(RpcConnectionsTest, FlatArraysOfEightMebibytesStayWithinTheMemoryBound) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory makes the process size say nothing of the server's";
#endif
    start_server();
    std::string body = "[0";
    body.reserve(8 << 20);
    while (body.size() + 3 < (8u << 20)) body += ",0";
    body += "]";
    const std::string request = post(body, "Connection: close\r\n");
    {
        std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from the current size
    }
    const size_t before = peak_rss_kib();
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return http_exchange(port, {request}); }));
    for (auto& f : calls) {
        EXPECT_NE(f.get().find(R"("message":"Request too large: more than 65536 JSON values")"), std::string::npos);
    }
    const size_t grew_mib = (peak_rss_kib() - before) / 1024;
    // The client side alone holds the four request texts (32 MiB) and their replies.
    EXPECT_LT(grew_mib, 400u) << "peak growth in MiB";
    RecordProperty("peak_growth_mib", static_cast<int>(grew_mib));
}

TEST_F(RpcConnectionsTest, RequestsBeyondTheSharedMemoryBudgetWaitTheirTurn) {
    RpcServerLimits limits;
    // A request reserves its text twice and a value node per body byte (up to the value budget):
    // one padded request below fits, two do not, and a small one fits beside one.
    limits.max_request_memory = 3 << 20;
    start_server(limits);
    const std::string padded = R"({"method":"hold","id":"h","pad":")" + std::string(20000, 'x') + "\"}";
    Client a(port), b(port);
    ASSERT_TRUE(a.send(post(padded)));
    ASSERT_TRUE(wait_holding(1));
    ASSERT_TRUE(b.send(post(padded)));
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        EXPECT_EQ(holding, 1);  // the second waits for memory, not for a worker
    }
    // A small request still fits beside the first and is served.
    EXPECT_NE(http_exchange(port, {http_post(kEcho)}).find(kEchoResult), std::string::npos);
    release_holds();
    auto ra = a.read_reply();
    auto rb = b.read_reply();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->body, R"({"id":"h","jsonrpc":"2.0","result":"held"})");
    EXPECT_EQ(rb->body, R"({"id":"h","jsonrpc":"2.0","result":"held"})");
}

// Two requests in one write, the second bad: the 0 byte belongs to the second request, so the first
// is answered in full before the second is refused.
TEST_F(RpcConnectionsTest, NulByteInAPipelinedRequestSparesTheOneBeforeIt) {
    start_server();
    const std::vector<std::string> seconds = {
        "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n{\0}\n"s,  // in its body
        "POST / HTTP/1.1\r\nX-Bad: a\0b\r\n\r\n"s,             // in its head
        "\0"s,                                                  // its first byte
    };
    for (size_t i = 0; i < seconds.size(); ++i) {
        SCOPED_TRACE(i);
        Client c(port, 5000);
        ASSERT_TRUE(c.send(post(kEcho) + seconds[i]));
        auto first = c.read_reply();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, kEchoResult);
        auto second = c.read_reply();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, R"({"error":{"code":-1,"message":"Parse error"},"id":"","jsonrpc":"2.0"})");
        EXPECT_TRUE(c.closed_by_server());
    }
}

// A full table of clients that sent a whole head and then trickle their body: each newcomer evicts
// the one that began longest ago, so an honest client is served instead of "Too many connections".
TEST_F(RpcConnectionsTest, ClientsTricklingTheirBodyDoNotKeepHonestClientsOut) {
    start_server();
    std::vector<std::unique_ptr<Client>> trickling;
    for (int i = 0; i < 64; ++i) {
        trickling.push_back(std::make_unique<Client>(port, 2000));
        ASSERT_TRUE(trickling.back()->send("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"method\":"));
    }
    ASSERT_TRUE(wait_live(64));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        for (auto& c : trickling) c->send(" ");
        const std::string reply = http_exchange(port, {http_post(kEcho)});
        EXPECT_NE(reply.find(kEchoResult), std::string::npos) << reply;
    }
    EXPECT_LE(server->live_connections(), 64u);
}

// A body must keep coming at the minimum pace: one that stalls loses its connection long before
// the whole-request time-out, while one that keeps the pace is served.
TEST_F(RpcConnectionsTest, StalledBodyIsCutOffByItsPace) {
    RpcServerLimits limits;
    limits.body_grace_ms = 300;  // the whole-request time-out stays 30 s
    start_server(limits);
    Client stalled(port, 10000);
    ASSERT_TRUE(stalled.send("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"method\":"));
    Client steady(port, 10000);
    const std::string text(15000, 'p');
    const std::string request = post(R"({"method":"echo","params":")" + text + R"(","id":"1"})", "Connection: close\r\n");
    // About 30 KiB/s: 3000 bytes every 100 ms (a pause of seconds would be needed to fall below the pace).
    for (size_t at = 0; at < request.size(); at += 3000) {
        ASSERT_TRUE(steady.send(request.substr(at, 3000)));
        std::this_thread::sleep_for(100ms);
    }
    auto served = steady.read_reply();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, R"({"id":"1","jsonrpc":"2.0","result":")" + text + "\"}");
    EXPECT_TRUE(stalled.closed_by_server());  // without a reply, within the client's 10 s
    EXPECT_TRUE(wait_live(0));
}

// Connections that announce large bodies and trickle them hold memory only for what they sent: a
// small request finds room at once instead of waiting for them to time out.
TEST_F(RpcConnectionsTest, AnnouncedBodyLengthsReserveNoRequestMemory) {
    RpcServerLimits limits;
    limits.max_request_memory = 4 << 20;
    start_server(limits);
    std::vector<std::unique_ptr<Client>> trickling;
    for (size_t length = 8 << 20; length >= 16; length /= 2) {
        trickling.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(trickling.back()->send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n{"));
    }
    ASSERT_TRUE(wait_live(trickling.size()));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The tricklers' time-out is 30 s; the exchange gives up after 10.
        const std::string reply = http_exchange(port, {http_post(kEcho)});
        EXPECT_NE(reply.find(kEchoResult), std::string::npos) << reply;
        for (auto& c : trickling) c->send(" ");
    }
    EXPECT_GE(server->live_connections(), trickling.size());  // still there: served beside them
}

// A flood of wrong passwords from one address, about 400 a second, each connection kept open past its
// answer's delay: the failures give their slots up at once (and beyond the address's verdicts are
// refused at once), so correctly authenticated clients from another address are served.
TEST_F(RpcConnectionsTest, WrongPasswordFloodDoesNotCrowdOutHonestClients) {
    start_server({}, "user");
    const std::string wrong = post(kEcho, "Authorization: Basic dXNlcjp4\r\n");  // user:x
    std::atomic<bool> flooding{true};
    std::atomic<int> flood_sent{0};
    std::thread flood([&] {
        std::deque<std::pair<Clock::time_point, Socket>> open;
        const auto until = Clock::now() + 120s;  // stopped by the test; only a fault reaches this
        auto next = Clock::now();
        while (flooding.load() && Clock::now() < until) {
            Socket s = open_tcp();
            if (connect_ipv4(s, {0x7F000001, port}, 2000) && send_all(s, wrong.data(), wrong.size())) ++flood_sent;
            open.emplace_back(Clock::now(), std::move(s));
            while (!open.empty() && Clock::now() - open.front().first > 400ms) open.pop_front();
            next += 2500us;
            std::this_thread::sleep_until(next);
        }
    });
    // The flood reaches its steady state.
    for (const auto by = Clock::now() + 60s; flood_sent.load() < 200 && Clock::now() < by;)
        std::this_thread::sleep_for(10ms);
    const std::string good = post(kEcho, "Authorization: Basic dXNlcjo=\r\nConnection: close\r\n");
    zelmor::test::ExchangeOptions honest;
    honest.from_ip = "127.0.0.2";
    int served = 0, tried = 0;
    // At least 3 s, 20 honest requests and 400 of the flood's: a loaded machine takes longer to get
    // there, and only a fault makes it take two minutes.
    const auto at_least = Clock::now() + 3s, give_up = Clock::now() + 120s;
    while ((Clock::now() < at_least || tried < 20 || flood_sent.load() < 400) && Clock::now() < give_up) {
        ++tried;
        if (http_exchange(port, {good}, honest).find(kEchoResult) != std::string::npos) ++served;
        std::this_thread::sleep_for(5ms);
    }
    flooding = false;
    flood.join();
    RecordProperty("honest_served_percent", 100 * served / std::max(tried, 1));
    RecordProperty("flood_requests", flood_sent.load());
    EXPECT_GE(flood_sent.load(), 400);
    EXPECT_GE(tried, 20);
    EXPECT_GE(served * 100, tried * 99) << served << " of " << tried << " honest requests served";
}

// Password guessing. One address gets at most 4 verdicts on its credentials a second, and all addresses
// together at most 64; a request beyond that is answered 429 at once, before its credentials are looked
// at, so the refusal is the same for a right and a wrong password. Every wrong password is answered 401
// after the delay (never closed early, which would tell it apart sooner), and a client with the right
// password from another address is served at once meanwhile.
TEST_F(RpcConnectionsTest, PasswordGuessingGetsFewVerdictsAndTellsNothingSooner) {
    start_server({}, "user");
    const std::string wrong = post(kEcho, "Authorization: Basic dXNlcjp4\r\n");                   // user:x
    const std::string right = post(kEcho, "Authorization: Basic dXNlcjo=\r\nConnection: close\r\n");  // user:
    const std::string unauthorized = RpcServer::unauthorized_reply();
    const std::string too_many = RpcServer::too_many_attempts_reply();
    ASSERT_NE(too_many.find("HTTP/1.1 429 Too Many Requests\r\n"), std::string::npos);
    struct Guess {
        std::string reply;
        int64_t took_ms;
    };
    auto guesses = [&](const std::vector<std::string>& from_ips) {
        std::vector<std::future<Guess>> running;
        for (const std::string& ip : from_ips)
            running.push_back(std::async(std::launch::async, [&, ip] {
                zelmor::test::ExchangeOptions from;
                from.from_ip = ip.c_str();
                const auto start = Clock::now();
                std::string reply = http_exchange(port, {wrong}, from);
                return Guess{reply, ms_since(start)};
            }));
        std::vector<Guess> out;
        for (auto& f : running) out.push_back(f.get());
        return out;
    };
    struct Case {
        const char* name;
        int addresses;
        int per_address;
        int max_verdicts;  // in the one second the guesses take
    };
    for (const Case& c : {Case{"one address", 1, 40, 4}, Case{"many addresses", 24, 4, 64}}) {
        SCOPED_TRACE(c.name);
        std::this_thread::sleep_for(1100ms);  // the last second's verdicts are forgotten
        std::vector<std::string> ips;
        for (int a = 0; a < c.addresses; ++a)
            for (int k = 0; k < c.per_address; ++k) ips.push_back("127.0.1." + std::to_string(10 + a));
        const auto start = Clock::now();
        std::future<std::vector<Guess>> flood = std::async(std::launch::async, [&] { return guesses(ips); });
        if (c.addresses == 1) {
            // The right password from another address, in the middle of the flood: served at once, call
            // after call while the flood lasts.
            std::this_thread::sleep_for(20ms);
            const std::vector<int64_t> took = echo_calls_until(port, right, "127.0.0.7", [&] {
                return flood.wait_for(0s) == std::future_status::ready;
            });
            // Below the 240 ms delay of a verdict: the honest calls do not queue behind the guesses.
            EXPECT_LT(took[took.size() / 2], 240) << took.size() << " calls, slowest " << took.back() << " ms";
        }
        const std::vector<Guess> got = flood.get();
        const int64_t took = ms_since(start);
        int verdicts = 0, refused = 0;
        for (const Guess& g : got) {
            if (g.reply == unauthorized) {
                ++verdicts;
                EXPECT_GE(g.took_ms, 240) << "a wrong password answered before its delay";
            } else {
                EXPECT_EQ(g.reply, too_many) << "neither a verdict nor a refusal";
                ++refused;
            }
        }
        EXPECT_GE(verdicts, 1);
        // Guesses spread over more than a second may get the next second's verdicts too.
        EXPECT_LE(verdicts, c.max_verdicts * (1 + static_cast<int>(took / 1000)));
        EXPECT_EQ(verdicts + refused, static_cast<int>(ips.size()));
        RecordProperty(c.addresses == 1 ? "verdicts_one_address" : "verdicts_many_addresses", verdicts);
    }
    // The refusal comes before the credentials are looked at: the right password from an address that has
    // used its verdicts is refused the same way.
    std::this_thread::sleep_for(1100ms);
    const std::vector<Guess> spent = guesses(std::vector<std::string>(4, "127.0.1.9"));
    for (const Guess& g : spent) EXPECT_EQ(g.reply, unauthorized);
    zelmor::test::ExchangeOptions same;
    same.from_ip = "127.0.1.9";
    EXPECT_EQ(http_exchange(port, {right}, same), too_many);
}

// Clients that pipeline requests with large replies and never read them: a connection stuck writing a
// reply nobody reads is evicted like a slow sender, so an honest client is served instead of "Too many
// connections"; and a table full of requests waiting for a worker still makes room for a newcomer.
TEST_F(RpcConnectionsTest, ClientsThatDoNotReadTheirRepliesLoseTheirSlot) {
    RpcServerLimits limits;
    limits.max_connections = 8;
    start_server(limits);
    const std::string big(50'000, 'b');
    server->register_method("big", [big](const JsonValue&) { return JsonValue(big); }, RpcServer::MethodKind::reads);
    std::string pipeline;
    for (int i = 0; i < 400; ++i) pipeline += post(R"({"method":"big","id":"1"})");
    std::vector<std::unique_ptr<Client>> deaf;
    for (int i = 0; i < 8; ++i) {
        deaf.push_back(std::make_unique<Client>(port, 2000));
        set_send_timeout(deaf.back()->socket(), 200);
        deaf.back()->send(pipeline);  // stops when the socket is full
    }
    ASSERT_TRUE(wait_live(8));
    // Their replies fill the sockets. Until they do, every slot may still be running a method, which is
    // never evicted ("Too many connections"); on a loaded machine that takes longer, so the first honest
    // call may try again for a bounded time. Connections stuck on a reader must give way within it.
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        const std::string reply = http_exchange(port, {http_post(kEcho)});
        if (reply.find(kEchoResult) != std::string::npos) break;
        ASSERT_NE(reply.find("Too many connections"), std::string::npos) << reply.substr(0, 200);
        ASSERT_LT(Clock::now(), deadline) << "no slot was freed from the clients that do not read";
        std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string reply = http_exchange(port, {http_post(kEcho)});
        EXPECT_NE(reply.find(kEchoResult), std::string::npos) << reply.substr(0, 200);
    }
    EXPECT_LE(server->live_connections(), 8u);
}

TEST_F(RpcConnectionsTest, TableOfRequestsWaitingForAWorkerMakesRoom) {
    RpcServerLimits limits;
    limits.max_connections = 4;
    limits.worker_threads = 1;
    start_server(limits);
    std::vector<std::unique_ptr<Client>> busy;
    ASSERT_NO_FATAL_FAILURE(queue_behind_a_held_call(busy, "hold", 4));
    // The newest queued request gives way; the newcomer waits its turn and is served.
    std::future<std::string> newcomer = std::async(std::launch::async, [&] { return http_exchange(port, {http_post(kEcho)}); });
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(busy.back()->closed_by_server());
    release_holds();
    EXPECT_NE(newcomer.get().find(kEchoResult), std::string::npos);
    expect_all_but_the_newest_answered(busy);
}

// A body that arrives fast and then stops is judged over the last window, not on its average since the
// head: it loses its connection a window after it stopped, not at the whole-request time-out.
TEST_F(RpcConnectionsTest, BodyThatStopsAfterAFastStartIsCutAWindowLater) {
    RpcServerLimits limits;
    limits.body_grace_ms = 500;
    start_server(limits);
    Client burst(port, 4000);
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 300000\r\n\r\n";
    ASSERT_TRUE(burst.send(head + "[" + std::string(200'000, ' ')));
    const auto start = Clock::now();
    EXPECT_TRUE(burst.closed_by_server()) << "still open after " << ms_since(start) << " ms";
    EXPECT_LT(ms_since(start), 3000);
    EXPECT_TRUE(wait_live(0));
}

// ---- fairness: the owner, large replies, costly methods ----------------------------------------------

// The owner keeps access while many addresses guess passwords: an address that presented the right
// credentials before is not counted against the verdicts of all addresses, only against its own share.
// Before, guesses from 16 addresses filled the shared verdicts and the owner got 429 for almost every call.
TEST_F(RpcConnectionsTest, OwnerWhoSignedInBeforeIsServedWhileManyAddressesGuess) {
    RpcServerLimits limits;
    limits.auth_verdicts_total = 8;  // 16 guessing addresses ask for 64 a second
    start_server(limits, "user");
    const std::string wrong = post(kEcho, "Authorization: Basic dXNlcjp4\r\n");                   // user:x
    const std::string right = post(kEcho, "Authorization: Basic dXNlcjo=\r\nConnection: close\r\n");  // user:
    zelmor::test::ExchangeOptions owner;
    owner.from_ip = "127.0.3.1";
    ASSERT_NE(http_exchange(port, {right}, owner).find(kEchoResult), std::string::npos);

    std::atomic<bool> guessing{true};
    std::atomic<int> guesses{0}, refused{0};
    std::vector<std::thread> guessers;
    for (int a = 0; a < 16; ++a)
        guessers.emplace_back([&, a] {
            const std::string ip = "127.0.3." + std::to_string(10 + a);
            zelmor::test::ExchangeOptions from;
            from.from_ip = ip.c_str();
            while (guessing.load()) {
                const std::string reply = http_exchange(port, {wrong}, from);
                ++guesses;
                if (reply == RpcServer::too_many_attempts_reply()) {
                    ++refused;
                    std::this_thread::sleep_for(20ms);
                }
            }
        });
    // The guesses use up the shared verdicts: some are refused before the owner calls.
    const auto flood_by = Clock::now() + 10s;
    while (refused.load() < 16 && Clock::now() < flood_by) std::this_thread::sleep_for(10ms);
    int served = 0, tried = 0;
    std::string last;
    for (; tried < 20; ++tried) {
        last = http_exchange(port, {right}, owner);
        if (last.find(kEchoResult) != std::string::npos) ++served;
        std::this_thread::sleep_for(20ms);
    }
    // Its own share still holds: twelve guesses at once from the owner's address get at most four verdicts a
    // second.
    std::vector<std::future<std::string>> own;
    for (int i = 0; i < 12; ++i)
        own.push_back(std::async(std::launch::async, [&] { return http_exchange(port, {wrong}, owner); }));
    int own_refused = 0;
    for (auto& f : own) own_refused += f.get() == RpcServer::too_many_attempts_reply() ? 1 : 0;
    guessing = false;
    for (std::thread& t : guessers) t.join();
    EXPECT_GE(refused.load(), 16) << "the guesses never filled the shared verdicts";
    EXPECT_EQ(served, tried) << "last reply: " << last.substr(0, 120);
    EXPECT_GE(own_refused, 1);
}

// A large reply counts in the request memory until it is written: clients that ask for one and do not read
// it hold that memory, and further large replies are not built until there is room again. Before, each such
// client made the server build and keep its own copy, however many there were.
TEST_F(RpcConnectionsTest, LargeRepliesForClientsThatDoNotReadWaitForRoomInTheBudget) {
    // Each reply is more than the kernel buffers of a client that does not read can take (the sending side's
    // grows up to the system's largest TCP send buffer); the budget holds one and a third of them.
    size_t reply_size = 12 << 20;
    {
        std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
        size_t low = 0, initial = 0, largest = 0;
        if (wmem >> low >> initial >> largest) reply_size = std::max(reply_size, 2 * largest);
    }
    RpcServerLimits limits;
    limits.max_request_memory = reply_size * 4 / 3;
    limits.worker_threads = 4;
    start_server(limits);
    std::atomic<int> built{0};
    server->register_method(
        "getutxos",
        [&](const JsonValue&) {
            ++built;
            return JsonValue(std::string(reply_size, 'u'));
        },
        RpcServer::MethodKind::large_reads);
    std::vector<std::unique_ptr<Client>> deaf;
    for (int i = 0; i < 5; ++i) {
        deaf.push_back(std::make_unique<Client>(port, 20000, 4096));
        ASSERT_TRUE(deaf.back()->send(post(R"({"method":"getutxos","id":"u"})")));
    }
    const auto settle_by = Clock::now() + 2s;
    while (built.load() < 5 && Clock::now() < settle_by) std::this_thread::sleep_for(10ms);
    // Two fit in the budget (the second is built while it still has room); the rest wait.
    EXPECT_LE(built.load(), 2);
    // A cheap call is served meanwhile.
    EXPECT_NE(http_exchange(port, {http_post(kEcho)}).find(kEchoResult), std::string::npos);
    // As the clients read, the replies waiting for room are built and sent, each one whole. They read at
    // once, all of them: which of the requests were built first is the server's choice.
    std::vector<std::future<size_t>> bodies;
    for (auto& c : deaf)
        bodies.push_back(std::async(std::launch::async, [&c] {
            auto r = c->read_reply();
            return r ? r->body.size() : 0;
        }));
    for (size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(bodies[i].get(), reply_size + 38) << i;  // {"id":"u","jsonrpc":"2.0","result":"..."}
    EXPECT_EQ(built.load(), 5);
}

// Methods whose replies grow with the chain or the pool never take every worker: cheap reads always find
// one. Before, as many of them as there are workers held all of them, and a getblockcount waited for the
// slowest.
TEST_F(RpcConnectionsTest, MethodsWithLargeRepliesLeaveAWorkerForCheapReads) {
    for (const char* method : {"getutxos", "listtransactions", "getrawmempool"}) {
        SCOPED_TRACE(method);
        RpcServerLimits limits;
        limits.worker_threads = 4;
        released = false;
        holding = 0;
        start_server(limits);
        server->register_method(
            method,
            held_until_released("held"),
            RpcServer::MethodKind::large_reads);
        const std::string ask = post(R"({"method":")" + std::string(method) + R"(","id":"h"})");
        std::vector<std::unique_ptr<Client>> heavy;
        for (int i = 0; i < 8; ++i) {
            heavy.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(heavy.back()->send(ask));
        }
        ASSERT_TRUE(wait_holding(1));
        std::this_thread::sleep_for(300ms);  // every worker that would take one has
        zelmor::test::ExchangeOptions quick;
        quick.timeout_ms = 5000;
        EXPECT_NE(http_exchange(port, {http_post(kEcho)}, quick).find(kEchoResult), std::string::npos);
        release_holds();
        for (auto& c : heavy) {
            auto r = c->read_reply();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, R"({"id":"h","jsonrpc":"2.0","result":"held"})");
        }
        server->stop();
        server.reset();
    }
}

// A flood of block templates cannot starve another caller's transaction: the two have workers of their own.
// Before, templates queued ahead of it on the same workers and it waited for all of them.
TEST_F(RpcConnectionsTest, TemplateFloodDoesNotDelayATransaction) {
    RpcServerLimits limits;
    limits.worker_threads = 4;
    start_server(limits);
    server->register_method(
        "getblocktemplate",
        held_until_released("template"),
        RpcServer::MethodKind::validates);
    server->register_method("sendrawtransaction", [](const JsonValue&) { return JsonValue("sent"); },
                            RpcServer::MethodKind::changes_state);
    std::vector<std::unique_ptr<Client>> miners;
    for (int i = 0; i < 12; ++i) {
        miners.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(miners.back()->send(post(R"({"method":"getblocktemplate","id":"t"})")));
    }
    ASSERT_TRUE(wait_holding(1));
    std::this_thread::sleep_for(300ms);
    zelmor::test::ExchangeOptions quick;
    quick.timeout_ms = 5000;
    for (int i = 0; i < 3; ++i) {
        const std::string reply =
            http_exchange(port, {http_post(R"({"method":"sendrawtransaction","params":["00"],"id":"1"})")}, quick);
        EXPECT_NE(reply.find(R"({"id":"1","jsonrpc":"2.0","result":"sent"})"), std::string::npos) << i;
    }
    release_holds();
    for (auto& c : miners) {
        auto r = c->read_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"id":"t","jsonrpc":"2.0","result":"template"})");
    }
}

// Requests queued for a lane's threads (here large replies behind one that is running) are not yet being run:
// a full table makes room by closing the newest of them, as it does for requests waiting for a worker.
TEST_F(RpcConnectionsTest, TableOfRequestsQueuedForALaneMakesRoom) {
    RpcServerLimits limits;
    limits.max_connections = 4;
    limits.worker_threads = 4;  // one large-reply thread
    start_server(limits);
    server->register_method(
        "getutxos",
        held_until_released("held"),
        RpcServer::MethodKind::large_reads);
    std::vector<std::unique_ptr<Client>> busy;
    ASSERT_NO_FATAL_FAILURE(queue_behind_a_held_call(busy, "getutxos", 4));
    EXPECT_NE(http_exchange(port, {http_post(kEcho)}).find(kEchoResult), std::string::npos);
    EXPECT_TRUE(busy.back()->closed_by_server());
    release_holds();
    expect_all_but_the_newest_answered(busy);
}

// A connection holds at most one unread reply, and the large-reply lane takes requests by address, an address
// that holds no unread reply first: clients on four addresses that pipeline large replies and never read them
// fill the request memory, yet the owner's small history call (on the same lane) is the next one started and
// is answered while they all hold their replies; a cheap call beside them still finds the small-request
// allowance, which their replies never eat. Before, the lane took requests in arrival order and waited for
// room with the oldest: the owner waited until a deaf connection timed out.
TEST_F(RpcConnectionsTest, UnreadLargeRepliesOfOtherAddressesDoNotHoldTheOwnersCall) {
    constexpr size_t kReply = 2 << 20;
    RpcServerLimits limits;
    limits.max_request_memory = 6 * kReply;
    limits.reply_allowance = 2 * kReply;
    limits.small_request_bytes = 32 * 1024;
    limits.small_request_allowance = 16 * 1024;
    limits.worker_threads = 4;  // one large-reply thread
    limits.io_timeout_ms = 60'000;
    start_server(limits);
    // Who each history call was for, in the order they began (shared: the server may call after the test).
    struct Log {
        std::mutex mutex;
        std::vector<std::string> started;
    };
    auto log = std::make_shared<Log>();
    server->register_method(
        "history",
        [log](const JsonValue& p) {
            {
                std::lock_guard<std::mutex> lock(log->mutex);
                log->started.push_back(p.string_value);
            }
            return JsonValue(p.string_value == "owner" ? std::string("few") : std::string(kReply, 'h'));
        },
        RpcServer::MethodKind::large_reads);
    const auto started_count = [&] {
        std::lock_guard<std::mutex> lock(log->mutex);
        return log->started.size();
    };
    zelmor::test::ExchangeOptions owner;
    owner.from_ip = "127.0.6.1";
    owner.timeout_ms = 10'000;
    const std::string owner_call = http_post(R"({"method":"history","params":"owner","id":"o"})");
    const std::string owner_reply = R"({"id":"o","jsonrpc":"2.0","result":"few"})";
    // Control: the same call with no one else on the lane.
    ASSERT_NE(http_exchange(port, {owner_call}, owner).find(owner_reply), std::string::npos);

    std::string pipeline;
    for (int i = 0; i < 20; ++i) pipeline += post(R"({"method":"history","params":"deaf","id":"d"})");
    std::vector<std::unique_ptr<Client>> deaf;
    const std::string addresses[] = {"127.0.5.1", "127.0.5.2", "127.0.5.3", "127.0.5.4"};
    for (const std::string& ip : addresses)
        for (int k = 0; k < 2; ++k) {
            deaf.push_back(std::make_unique<Client>(port, 2000, 4096, ip.c_str()));
            ASSERT_TRUE(deaf.back()->connected());
            set_send_timeout(deaf.back()->socket(), 200);
            deaf.back()->send(pipeline);  // stops when the socket is full
        }
    // The lane stands still once the memory is full of replies nobody reads (and the kernel buffers too).
    size_t before = 0;
    for (auto quiet_since = Clock::now(), give_up = Clock::now() + 20s; Clock::now() < give_up;) {
        std::this_thread::sleep_for(50ms);
        const size_t now = started_count();
        if (now != before) {
            before = now;
            quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since > 1s) {
            break;
        }
    }
    ASSERT_GE(before, 1u + 6u) << "the deaf clients never filled the request memory";
    ASSERT_TRUE(wait_live(8));

    const std::string reply = http_exchange(port, {owner_call}, owner);
    EXPECT_NE(reply.find(owner_reply), std::string::npos) << reply.substr(0, 200);
    EXPECT_GE(server->live_connections(), 8u) << "no deaf connection had to go first";
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        ASSERT_GT(log->started.size(), before);
        EXPECT_EQ(log->started[before], "owner") << "a deaf request was started ahead of the owner's";
    }
    // A cheap call is answered too: the unwritten replies are far past the budget, but not in the allowance.
    EXPECT_NE(http_exchange(port, {http_post(kEcho)}, owner).find(kEchoResult), std::string::npos);
}
