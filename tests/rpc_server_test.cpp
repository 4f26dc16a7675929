// The RPC server's dispatch, envelopes, authentication and HTTP transport,
// driven directly and over 127.0.0.1 with raw sockets.
#include "rpc/rpc_server.h"

#include "platform/socket.h"
#include "support/http_exchange.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>

using namespace zelmor::rpc;
using zelmor::test::ExchangeOptions;
using zelmor::test::http_exchange;
using zelmor::test::http_post;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The exact bytes of a 200 reply that closes the connection after it; Content-Length counts body
// bytes, so a body of "{}" gives "Content-Length: 2", the same bytes build_http_response produces
// in ReplyBytes.
std::string ok_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Error envelope with code -1 and keys in the sorted order the server writes them (error, id,
// jsonrpc); message is pasted in unescaped, so callers pass it already escaped the way the server
// emits it, e.g. failure("Parse error") is {"error":{"code":-1,"message":"Parse
// error"},"id":"","jsonrpc":"2.0"}.
std::string failure(const std::string& message, const std::string& id = "") {
    return R"({"error":{"code":-1,"message":")" + message + R"("},"id":")" + id + R"(","jsonrpc":"2.0"})";
}

// head_start ends just before the Content-Length value.
std::string request(const std::string& head_start, const std::string& body) {
    // Completes a head with the body's byte count and the blank line that ends the head, e.g. a
    // body of "{}" appends "2\r\n\r\n{}".
    return head_start + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// On Linux, /proc/self/task has one entry per thread of this process, so counting entries counts
// live threads.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count before a test starts threads. A sanitizer may start a helper thread of its own with the
// first thread a program creates; one thread made and joined first keeps it out of the comparison.
size_t thread_baseline() {
    // Creating and joining a thread before counting brings up any such helper now, so the baseline
    // already includes it.
    std::thread([] {}).join();
    return thread_count();
}

// True when the count is back at `expected` within a generous time: a joined thread may still be listed
// for a moment while the kernel takes it down.
bool threads_back_to(size_t expected) {
    // 500 tries, 10 ms apart, allow about 5 s; the final check covers the state after the last
    // sleep.
    for (int i = 0; i < 500; ++i) {
        if (thread_count() == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return thread_count() == expected;
}

// A server on 127.0.0.1 with a few test methods.
class RpcServerTest : public ::testing::Test {
protected:
    // Each server gets a fresh loopback port, and every method is registered before start so no
    // request can reach an empty table.
    void start_server(const RpcServerLimits& limits = {}) {
        port = zelmor::test::free_loopback_port();
        server = std::make_unique<RpcServer>(port, "127.0.0.1", limits);
        server->register_method("echo", [](const JsonValue& p) { return p; });
        server->register_method("submitblock", [](const JsonValue&) { return JsonValue("accepted"); });
        // 3 << 20 is 3,145,728 'b' characters, a reply of several MiB for LargeReplyArrivesWhole.
        server->register_method("big", [](const JsonValue&) { return JsonValue(std::string(3 << 20, 'b')); });
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        // server stays null when a test fails before creating one, so the check keeps TearDown
        // from dereferencing it.
        if (server) server->stop();
    }

    std::string call(const std::string& body, const ExchangeOptions& options = {}) {
        // One POST carrying this body; the result is the raw reply bytes, head included.
        return http_exchange(port, {http_post(body)}, options);
    }

    uint16_t port = 0;
    std::unique_ptr<RpcServer> server;
};

}  // namespace

// to_json writes object keys in sorted order and numbers in a short form: 3.0 prints as 3, and
// 1234567.5 prints as 1.23457e+06, six significant digits.
TEST(RpcEnvelope, ReplyBytes) {
    RpcResponse ok;
    ok.result = JsonValue(3.0);
    ok.id = "7";
    EXPECT_EQ(ok.to_json(), R"({"id":"7","jsonrpc":"2.0","result":3})");

    RpcResponse null_result;
    // A default response has an empty id and a null result.
    EXPECT_EQ(null_result.to_json(), R"({"id":"","jsonrpc":"2.0","result":null})");

    RpcResponse object_result;
    object_result.result.set("b", JsonValue(1234567.5));
    // "b" is set before "a", yet "a" is printed first, so the output order comes from key sorting,
    // not insertion order.
    object_result.result.set("a", JsonValue("x"));
    object_result.id = "abc";
    EXPECT_EQ(object_result.to_json(), R"({"id":"abc","jsonrpc":"2.0","result":{"a":"x","b":1.23457e+06}})");

    RpcResponse err;
    err.result = JsonValue(5);  // ignored when there is an error
    err.error = "Method not found: x";
    err.id = "9";
    EXPECT_EQ(err.to_json(), R"({"error":{"code":-1,"message":"Method not found: x"},"id":"9","jsonrpc":"2.0"})");

    EXPECT_EQ(RpcServer::build_http_response("{}", 200),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    // The body is everything after the first blank line, including any later blank lines; without
    // a blank line the result is empty.
    EXPECT_EQ(RpcServer::parse_http_request("POST / HTTP/1.1\r\nA: b\r\n\r\nbody\r\n\r\nmore"), "body\r\n\r\nmore");
    EXPECT_EQ(RpcServer::parse_http_request("POST / HTTP/1.1\r\nA: b\r\n"), "");
}

TEST(RpcDispatch, TableAccessRuleAndFailures) {
    RpcServer server(zelmor::test::free_loopback_port(), "127.0.0.1");
    server.register_method("sendrawtransaction", [](const JsonValue&) { return JsonValue("txid"); });
    server.register_method("fails", [](const JsonValue&) -> JsonValue { throw std::runtime_error("bad thing"); });
    server.register_method("fails_empty", [](const JsonValue&) -> JsonValue { throw std::runtime_error(""); });
    server.register_method("nothing", [](const JsonValue&) { return JsonValue(); });
    server.register_method("twice", [](const JsonValue&) { return JsonValue(1); });
    server.register_method("twice", [](const JsonValue&) { return JsonValue(2); });

    struct Case {
        std::string method, ip, expected;
    } cases[] = {
        {"sendrawtransaction", "127.0.0.1", R"({"id":"i","jsonrpc":"2.0","result":"txid"})"},
        {"sendrawtransaction", "::1", R"({"id":"i","jsonrpc":"2.0","result":"txid"})"},
        {"sendrawtransaction", "10.0.0.5", failure("Method 'sendrawtransaction' is not permitted from 10.0.0.5", "i")},
        {"sendrawtransaction", "unknown", failure("Method 'sendrawtransaction' is not permitted from unknown", "i")},
        {"submitblock", "10.0.0.5", failure("Method 'submitblock' is not permitted from 10.0.0.5", "i")},
        {"nosuch", "10.0.0.5", failure("Method not found: nosuch", "i")},
        {"", "127.0.0.1", failure("Method not found: ", "i")},
        {"fails", "10.0.0.5", failure("Error: bad thing", "i")},
        {"fails_empty", "127.0.0.1", failure("Error: ", "i")},
        {"nothing", "127.0.0.1", R"({"id":"i","jsonrpc":"2.0","result":null})"},
        {"twice", "127.0.0.1", R"({"id":"i","jsonrpc":"2.0","result":2})"},
    };
    for (const auto& c : cases) {
        // Fields are method, params, id; params is null for every case here.
        RpcRequest req{c.method, JsonValue(), "i"};
        EXPECT_EQ(server.handle_rpc_request(req, c.ip).to_json(), c.expected) << c.method << " from " << c.ip;
    }
    // is_command_allowed judges by name and address alone: getblockcount is not registered on this
    // server and is still allowed from anywhere.
    EXPECT_TRUE(server.is_command_allowed("getblockcount", "8.8.8.8"));
    EXPECT_FALSE(server.is_command_allowed("submitblock", "8.8.8.8"));
    EXPECT_TRUE(server.is_command_allowed("submitblock", "127.0.0.1"));
}

// Methods marked reads may run side by side, while changes_state methods and unmarked ones run one
// at a time; each Gauge records the highest number of its calls that were inside at once.
TEST(RpcDispatch, ReadsRunTogetherStateChangesOneAtATime) {
    RpcServer server(zelmor::test::free_loopback_port(), "127.0.0.1");
    struct Gauge {
        std::atomic<int> inside{0}, most{0};
        JsonValue enter() {
            int now = ++inside;
            // Raises most to now unless another thread already stored a higher value; a failed
            // compare_exchange_weak reloads seen, so the loop stops once seen >= now.
            for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
            }
            // 50 ms keeps each call inside long enough for concurrent calls to overlap.
            std::this_thread::sleep_for(50ms);
            --inside;
            return JsonValue(true);
        }
    } reads, writes;
    server.register_method("slow_read", [&](const JsonValue&) { return reads.enter(); }, RpcServer::MethodKind::reads);
    server.register_method("slow_write", [&](const JsonValue&) { return writes.enter(); },
                           RpcServer::MethodKind::changes_state);
    // Shares the writes gauge, so writes.most == 1 shows the unmarked method was serialised
    // together with the two slow_write calls.
    server.register_method("unmarked", [&](const JsonValue&) { return writes.enter(); });  // counts as a change
    std::vector<std::future<RpcResponse>> calls;
    for (const char* method : {"slow_read", "slow_read", "slow_read", "slow_write", "slow_write", "unmarked"})
        calls.push_back(std::async(std::launch::async, [&server, method] {
            return server.handle_rpc_request(RpcRequest{method, JsonValue(), ""}, "127.0.0.1");
        }));
    for (auto& f : calls) EXPECT_TRUE(f.get().error.empty());
    // At least 2, not 3: the async threads are not guaranteed to overlap all at once.
    EXPECT_GE(reads.most.load(), 2);
    EXPECT_EQ(writes.most.load(), 1);
}

// Methods that may wait for the chain (a block, a reorganisation, a snapshot image) run on chain workers of
// their own: with every chain worker stuck and more such requests queued, a method that does not need the
// chain is still answered at once, and the stuck ones are answered once the chain lets them go.
TEST(RpcWorkers, MethodsThatWaitForTheChainNeverHoldEveryWorker) {
    RpcServerLimits limits;
    // Four workers, while eight chain-waiting requests are sent below, twice as many.
    limits.worker_threads = 4;
    const uint16_t port = zelmor::test::free_loopback_port();
    RpcServer server(port, "127.0.0.1", limits);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    // Counts each entry, then blocks until release.set_value() is called.
    auto stuck = [&](const JsonValue&) {
        ++entered;
        released.wait();
        return JsonValue(true);
    };
    server.register_method("submitblock", stuck, RpcServer::MethodKind::changes_state);
    server.register_method("getblocktemplate", stuck, RpcServer::MethodKind::validates);
    server.register_method("getblockcount", [](const JsonValue&) { return JsonValue(7.0); },
                           RpcServer::MethodKind::reads);
    ASSERT_TRUE(server.start());

    ExchangeOptions patient;
    patient.timeout_ms = 30'000;
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 8; ++i) {
        // Odd i sends submitblock and even i sends getblocktemplate: four of each, covering both
        // chain-waiting kinds.
        const std::string body = i % 2 ? R"({"method":"submitblock","id":"w"})" : R"({"method":"getblocktemplate","id":"w"})";
        waiting.push_back(std::async(std::launch::async, [port, body, patient] {
            return http_exchange(port, {http_post(body)}, patient);
        }));
    }
    // Waits up to 6000 × 10 ms, 60 s, for the first stuck method to start.
    for (int i = 0; i < 6000 && entered.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(entered.load(), 1);
    std::this_thread::sleep_for(200ms);  // the rest reach the server and queue behind them

    ExchangeOptions quick;
    quick.timeout_ms = 5'000;
    // All three reads must be answered within 5 s while the stuck methods still hold their
    // workers, proving a worker stays free for methods that do not wait for the chain.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(http_exchange(port, {http_post(R"({"method":"getblockcount","id":"r"})")}, quick),
                  ok_reply(R"({"id":"r","jsonrpc":"2.0","result":7})"));
    }
    release.set_value();
    // Every queued request is answered once released, and entered == 8 shows each handler ran
    // exactly once.
    for (auto& f : waiting) EXPECT_EQ(f.get(), ok_reply(R"({"id":"w","jsonrpc":"2.0","result":true})"));
    EXPECT_EQ(entered.load(), 8);
    server.stop();
}

TEST(RpcAuth, BasicCredentialsTable) {
    RpcServer server(zelmor::test::free_loopback_port(), "127.0.0.1");
    // With neither user nor password set, any request passes, even one with no Authorization line.
    EXPECT_TRUE(server.check_auth("POST / HTTP/1.1\r\n\r\n"));  // credentials off

    server.rpc_user = "user";
    server.rpc_password = "pass";
    // base64("user:pass") = dXNlcjpwYXNz; base64("user:pass ") = dXNlcjpwYXNzIA==
    struct Case {
        std::string request;
        bool ok;
    } cases[] = {
        {"POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nauthorization: basic dXNlcjpwYXNz\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz \t\r\n\r\n", true},  // trailing blanks
        {"POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz==\r\n\r\n", true},    // padding ignored
        {"POST / HTTP/1.1\r\n\r\nAuthorization: Basic dXNlcjpwYXNz\r\n", true},       // found in the body too
        {"POST / HTTP/1.1\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nAUTHORIZATION: BASIC dXNlcjpwYXNz\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nAuthorization: basic dXNlcjpwYXNz\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nAuthorization: Basic  dXNlcjpwYXNz\r\n\r\n", false},  // extra space
        {"POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNzIA==\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNy\r\n\r\n", false},  // user:pasr
        {"POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz", false},          // no line end
        {"POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpw\r\n\r\n", false},      // prefix of it
    };
    // Taken together, the cases accept only the header spellings "Authorization: Basic" and
    // "authorization: basic", with exactly one space before the token.
    for (const auto& c : cases) EXPECT_EQ(server.check_auth(c.request), c.ok) << c.request;

    server.rpc_password.clear();  // user name alone still turns authentication on
    // Authentication is on, so a request without credentials is refused.
    EXPECT_FALSE(server.check_auth("POST / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(server.check_auth("POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjo=\r\n\r\n"));  // "user:"

    // A fixed reply: Content-Length 76 is the byte count of its JSON body; unlike the dispatch
    // envelopes, its keys are not sorted, its code is -32600 and its id is null.
    const std::string& reply = RpcServer::unauthorized_reply();
    EXPECT_EQ(reply,
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"zelmor\"\r\n"
              "Content-Type: application/json\r\nContent-Length: 76\r\nConnection: close\r\n\r\n"
              R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Unauthorized"},"id":null})");
}

TEST_F(RpcServerTest, ServesHttpRequestsLikeTheWireExpects) {
    start_server();
    // parts holds the request as the case sends it; body is the JSON the 200 reply must carry.
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        std::string body;
    } cases[] = {
        {"post", {http_post(R"({"jsonrpc":"2.0","method":"echo","params":[1,"a"],"id":"x"})")},
         R"({"id":"x","jsonrpc":"2.0","result":[1,"a"]})"},
        {"numeric id becomes empty", {http_post(R"({"method":"echo","params":{"k":5e-05},"id":7})")},
         R"({"id":"","jsonrpc":"2.0","result":{"k":5e-05}})"},
        {"no params is null", {http_post(R"({"method":"echo","id":"7"})")}, R"({"id":"7","jsonrpc":"2.0","result":null})"},
        {"method not a string", {http_post(R"({"method":5})")}, failure("Method not found: ")},
        {"batch is not an object", {http_post(R"([{"method":"echo"}])")}, failure("Method not found: ")},
        {"not json", {http_post("hello")}, failure("Method not found: ")},
        {"get with no body", {"GET /some/path HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
         failure("Method not found: ")},
        {"get with a body", {request("GET /x HTTP/1.0\r\nContent-Length: ", R"({"method":"echo"})")},
         R"({"id":"","jsonrpc":"2.0","result":null})"},
        {"header name in any case",
         {request("POST / HTTP/1.1\r\nconnection: Close\r\ncOnTeNt-LeNgTh:\t ", R"({"method":"echo","params":true})")},
         R"({"id":"","jsonrpc":"2.0","result":true})"},
        {"body in several segments",
         {"POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 34\r\n\r\n{\"meth", "od\":\"echo\",", "\"params\":\"split\"}"},
         R"({"id":"","jsonrpc":"2.0","result":"split"})"},
        {"closing request: body longer than announced",
         {"POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\n{\"method\":\"echo\",\"params\":9}"},
         R"({"id":"","jsonrpc":"2.0","result":9})"},
        {"0 byte in the body", {"POST / HTTP/1.0\r\nContent-Length: 32\r\n\r\n", "{\"method\":\"echo\",\"params\":\"a\0b\"}"s},
         failure("Parse error")},
        {"http/1.0 closes", {"POST / HTTP/1.0\r\nContent-Length: 17\r\n\r\n{\"method\":\"echo\"}"},
         R"({"id":"","jsonrpc":"2.0","result":null})"},
        {"control characters and broken UTF-8 are escaped", {http_post("{\"method\":\"a\x01\x1f\x7f\xff\xc3\xa9\\\"\"}")},
         failure(R"(Method not found: a\u0001\u001f\u007f\ufffdé\")")},
        {"head without blank line", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n"}, failure("Method not found: ")},
        {"bad number in the body", {http_post(R"({"method":"echo","params":-})")}, failure("Parse error")},
        {"too deep", {http_post(std::string(300, '['))}, failure("Parse error")},
    };
    // Every case, error or not, expects a 200 reply whose outcome is carried in the JSON envelope.
    // For example, the "0 byte" case announces 32 bytes, the length of its body counting the 0
    // byte.
    for (const auto& c : cases) {
        ExchangeOptions options;
        options.pause_ms = 30;
        // A client that sends an incomplete head closes its side so the server stops waiting.
        std::string reply;
        // This case sends a head with no blank line, then closes the sending side so the server
        // sees end of stream instead of waiting for the rest of the head.
        if (std::string(c.name) == "head without blank line") {
            zelmor::platform::Socket s = zelmor::platform::open_tcp();
            ASSERT_TRUE(zelmor::platform::connect_ipv4(s, {0x7F000001, port}, 2000));
            zelmor::platform::send_all(s, c.parts[0].data(), c.parts[0].size());
            zelmor::platform::shutdown_send(s);
            char buf[4096];
            for (;;) {
                auto r = zelmor::platform::recv_some(s, buf, sizeof buf);
                // Reads until the server closes the connection or an error occurs, collecting the
                // whole reply.
                if (r.status != zelmor::platform::IoStatus::ok) break;
                reply.append(buf, r.bytes);
            }
        } else {
            reply = http_exchange(port, c.parts, options);
        }
        EXPECT_EQ(reply, ok_reply(c.body)) << c.name;
    }
}

TEST_F(RpcServerTest, LocalOnlyMethodsOverTheWire) {
    start_server();
    const std::string submit = R"({"method":"submitblock","params":["00"],"id":"s"})";
    EXPECT_EQ(call(submit), ok_reply(R"({"id":"s","jsonrpc":"2.0","result":"accepted"})"));
    ExchangeOptions other;
    other.from_ip = "127.0.0.2";  // still loopback, but not an address the rule counts as local
    EXPECT_EQ(call(submit, other), ok_reply(failure("Method 'submitblock' is not permitted from 127.0.0.2", "s")));
    // An unregistered name from a non-local address gets "Method not found", not the refusal.
    EXPECT_EQ(call(R"({"method":"nosuch","id":"s"})", other), ok_reply(failure("Method not found: nosuch", "s")));
}

// Only a user name is set, so "user:" with an empty password is the accepted credential.
TEST_F(RpcServerTest, AuthenticationOverTheWire) {
    port = zelmor::test::free_loopback_port();
    server = std::make_unique<RpcServer>(port, "127.0.0.1");
    server->register_method("echo", [](const JsonValue& p) { return p; });
    server->rpc_user = "user";
    ASSERT_TRUE(server->start());
    // Without an Authorization line, the reply is the fixed 401 reply byte for byte.
    EXPECT_EQ(call(R"({"method":"echo"})"), RpcServer::unauthorized_reply());
    std::string with_auth =
        request("POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjo=\r\nConnection: close\r\nContent-Length: ",
                R"({"method":"echo","params":1})");
    EXPECT_EQ(http_exchange(port, {with_auth}), ok_reply(R"({"id":"","jsonrpc":"2.0","result":1})"));
}

// Also when large and small replies alternate, so that the buffers the server keeps for its large replies
// are written again: each reply is its own bytes and nothing of an earlier one.
TEST_F(RpcServerTest, LargeReplyArrivesWhole) {
    // Replies alternate between 3 MiB and a few bytes over four rounds.
    start_server();
    const std::string body = R"({"id":"b","jsonrpc":"2.0","result":")" + std::string(3 << 20, 'b') + "\"}";
    for (int round = 0; round < 4; ++round) {
        std::string reply = call(R"({"method":"big","id":"b"})");
        // Comparing sizes first makes a length mismatch show as two numbers; the byte comparison
        // below goes through EXPECT_TRUE so a failure does not print two 3 MiB strings.
        EXPECT_EQ(reply.size(), ok_reply(body).size()) << round;
        EXPECT_TRUE(reply == ok_reply(body)) << round;
        const std::string small = std::to_string(round);
        EXPECT_EQ(call(R"({"method":"echo","params":)" + small + R"(,"id":"e"})"),
                  ok_reply(R"({"id":"e","jsonrpc":"2.0","result":)" + small + "}"));
    }
}

TEST_F(RpcServerTest, OversizedAndMalformedRequestsAreRefusedAndOthersServed) {
    RpcServerLimits limits;
    // Default limits: the case names give the head bound as 64 KiB and the body bound as 8 MiB.
    start_server(limits);
    const std::string good = R"({"method":"echo","params":"ok"})";
    const std::string good_reply = ok_reply(R"({"id":"","jsonrpc":"2.0","result":"ok"})");

    // Filler header lines are repeated until the head reaches 70 × 1024 = 71,680 bytes, past the
    // 64 KiB head bound.
    std::string endless_head = "POST / HTTP/1.1\r\n";
    while (endless_head.size() < 70 * 1024) endless_head += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"head beyond 64 KiB", endless_head, ok_reply(failure("Request too large"))},
        {"body beyond 8 MiB", "POST / HTTP/1.1\r\nContent-Length: 10485760\r\n\r\n{", ok_reply(failure("Request too large"))},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}", ok_reply(failure("Invalid Content-Length"))},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n{}", ok_reply(failure("Invalid Content-Length"))},
        {"length beyond int64", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n{}",
         ok_reply(failure("Invalid Content-Length"))},
    };
    // After each refusal, a good request on a new connection must still be served.
    for (const auto& c : cases) {
        EXPECT_EQ(http_exchange(port, {c.request}), c.reply) << c.name;
        EXPECT_EQ(call(good), good_reply) << "after " << c.name;
    }

    // A real 10 MB body sent in full: refused without being held, and the server goes on.
    std::string huge = http_post(std::string(10 << 20, ' '));
    std::string reply = http_exchange(port, {huge});
    EXPECT_TRUE(reply.empty() || reply == ok_reply(failure("Request too large")));
    EXPECT_EQ(call(good), good_reply);
}

TEST_F(RpcServerTest, SlowAndVanishingClientsDoNotHoldTheServer) {
    RpcServerLimits limits;
    // One-second limits keep the time bounds in this test short.
    limits.io_timeout_ms = 1000;
    limits.head_timeout_ms = 1000;
    start_server(limits);
    using namespace zelmor::platform;

    // A client that trickles its head is cut off at the time limit, without a reply.
    Socket slow = open_tcp();
    ASSERT_TRUE(connect_ipv4(slow, {0x7F000001, port}, 2000));
    auto start = std::chrono::steady_clock::now();
    bool cut = false;
    while (std::chrono::steady_clock::now() - start < 30s) {
        // The slow client sends one byte, then waits up to 200 ms; a failed send means the server
        // has closed.
        if (!send_all(slow, "X", 1)) {
            cut = true;
            break;
        }
        if (wait_readable(slow, 200)) {
            char c;
            // Readable here must mean the server closed the connection, not that it sent a reply.
            EXPECT_NE(recv_some(slow, &c, 1).status, IoStatus::ok);
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut);
    // The limit is 1 s; the bound is far above it for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    // A client that hangs up in the middle of its body.
    EXPECT_EQ(http_exchange(port, {"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"met"}, {.timeout_ms = 100}), "");
    // After the slow client and the vanishing one, the server still answers a normal request.
    EXPECT_EQ(call(R"({"method":"echo","params":1})"), ok_reply(R"({"id":"","jsonrpc":"2.0","result":1})"));
}

TEST_F(RpcServerTest, StopReturnsPromptlyAndJoinsEveryThread) {
    // Counted before start_server, so any server thread still running after stop shows up as an
    // excess.
    const size_t threads_before = thread_baseline();
    start_server();  // default limits: an idle client would be held for 30 s
    using namespace zelmor::platform;
    Socket idle = open_tcp();
    ASSERT_TRUE(connect_ipv4(idle, {0x7F000001, port}, 2000));
    Socket half = open_tcp();
    ASSERT_TRUE(connect_ipv4(half, {0x7F000001, port}, 2000));
    // The 40 bytes sent are the head and one byte of a 50-byte body, so the server holds this
    // connection waiting for the rest.
    ASSERT_TRUE(send_all(half, "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n{", 40));
    // Waits up to 12000 × 5 ms, 60 s, for the server to count both connections.
    for (int i = 0; i < 12000 && server->live_connections() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->live_connections(), 2u);

    auto start = std::chrono::steady_clock::now();
    server->stop();
    // Far below the 30 s the idle client would hold a stop that waited for it, far above the normal.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // stop must drop both held connections, not just stop accepting new ones.
    EXPECT_EQ(server->live_connections(), 0u);
    EXPECT_TRUE(threads_back_to(threads_before)) << thread_count() << " threads, " << threads_before << " before";
    EXPECT_FALSE(server->is_running());

    // Stopped servers can start again.
    ASSERT_TRUE(server->start());
    // The restarted server binds the same port again and serves on it.
    EXPECT_EQ(call(R"({"method":"echo","params":2})"), ok_reply(R"({"id":"","jsonrpc":"2.0","result":2})"));
}

TEST_F(RpcServerTest, LifecycleMessages) {
    port = zelmor::test::free_loopback_port();
    server = std::make_unique<RpcServer>(port, "127.0.0.1");
    testing::internal::CaptureStdout();
    server->stop();  // never started: silent
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->start());  // already running: silent
    server->stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[RPC] Server started on 127.0.0.1:" + std::to_string(port) + "\n[RPC] Server stopped\n");

    // An invalid bind address is accepted at construction and reported only when start is called.
    RpcServer bad(port, "not-an-address");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bad.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[RPC] Failed to bind to not-an-address:" + std::to_string(port) +
                                                          ": not an IPv4 address (choose another with --rpcbind)\n");

    // Restarting the first server makes it hold the port, so taken finds it in use; the error text
    // comes from the system's message for that failure.
    ASSERT_TRUE(server->start());
    RpcServer taken(port, "127.0.0.1");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(taken.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[RPC] Failed to bind to 127.0.0.1:" + std::to_string(port) +
                  ": Address already in use (another program may hold it: choose another port with --rpcport)\n");
}
