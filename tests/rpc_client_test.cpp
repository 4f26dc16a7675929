/*
 * Tests the RPC client against two kinds of peer: a CraftedServer that sends back exact bytes a
 * test chooses, and the node's own RpcServer. CraftedServer runs on a background thread and serves
 * one loopback connection at a time. It reads each request as far as its Content-Length reaches,
 * records it under its mutex, and passes the socket to a responder that writes the reply. A test
 * sets the reply, calls one client method, then checks the method's result, the recorded request
 * bodies and the captured standard error. Request ids count from 0 for each client, so every body
 * check depends on the order of calls made on that client.
 */
#include "rpc/rpc_client.h"

#include "core/block.h"
#include "core/crypto.h"
#include "core/transaction.h"
#include "platform/socket.h"
#include "rpc/rpc_server.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace zelmor;
using namespace zelmor::rpc;
using namespace std::chrono_literals;
using platform::Socket;

namespace {

// A stand-in node on 127.0.0.1 that answers with whatever bytes a test crafts.
// It serves one connection at a time: reads the request (head and the body its
// Content-Length announces), records it, and hands the connection to the
// responder; the connection closes when the responder returns.
class CraftedServer {
public:
    using Responder = std::function<void(const Socket&, const std::string& request)>;

    // The default responder writes the current reply (set_reply) and closes.
    CraftedServer()
        : CraftedServer([this](const Socket& s, const std::string&) {
              // The reply is copied under the lock for each connection. A set_reply between two
              // calls therefore changes the next answer, and a concurrent set_reply cannot alter
              // the string while send_all is writing it.
              const std::string reply = current_reply();
              platform::send_all(s, reply.data(), reply.size());
          }) {}

    // Listening on port 0 lets the system pick a free port, which local_endpoint reads back. The
    // thread starts last, because run uses listener_ and the members it touches must be ready
    // first. The backlog of 64 lets concurrent callers queue while one connection is being served.
    explicit CraftedServer(Responder responder) : responder_(std::move(responder)) {
        listener_ = platform::listen_tcp("127.0.0.1", 0, 64);
        if (!listener_) throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = platform::local_endpoint(listener_)->port;
        thread_ = std::thread([this] { run(); });
    }

    // Shutting the listener down makes accept_connection fail with IoStatus::error, which is what
    // ends run. join then waits for the responder in progress to return, so a responder that never
    // returns keeps the destructor waiting.
    ~CraftedServer() {
        platform::shutdown_socket(listener_);
        thread_.join();
    }

    // The thread captures this, so the object must stay where it is: copying is deleted.
    CraftedServer(const CraftedServer&) = delete;
    CraftedServer& operator=(const CraftedServer&) = delete;

    uint16_t port() const { return port_; }

    // Takes effect for the next connection the default responder serves. It has no effect on
    // custom responders.
    void set_reply(std::string raw) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(raw);
    }

    // Returns a copy, so a test can index the result while the server thread keeps appending.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Called from the server thread while tests may call set_reply from theirs, hence the lock.
    std::string current_reply() const {
        std::lock_guard lock(mutex_);
        return reply_;
    }

    // Appends received bytes until the head's blank line is found. It then reads a
    // "Content-Length: " value that starts before that blank line and returns once the head, the
    // 4-byte blank line and that many body bytes are held. Example: a blank line at offset 60 and
    // a length of 64 return at 128 bytes. If the peer closes or fails first, whatever has arrived
    // is returned. The header name is matched in exactly this letter case.
    static std::string read_request(const Socket& s) {
        std::string text;
        char buf[4096];
        size_t head_end = std::string::npos;
        size_t length = 0;
        for (;;) {
            // The check comes before recv, so a request whose body arrived in the same read as its
            // head returns at once instead of blocking on one more read.
            if (head_end != std::string::npos && text.size() >= head_end + 4 + length) return text;
            platform::IoResult r = platform::recv_some(s, buf, sizeof buf);
            if (r.status != platform::IoStatus::ok) return text;
            text.append(buf, r.bytes);
            if (head_end == std::string::npos && (head_end = text.find("\r\n\r\n")) != std::string::npos) {
                size_t p = text.find("Content-Length: ");
                if (p != std::string::npos && p < head_end) length = std::stoul(text.substr(p + 16));
            }
        }
    }

    // Accept results other than IoStatus::error, such as a time-out, just loop. The 10-second
    // socket time-outs bound how long one stuck read or write can hold up the single serving
    // thread.
    void run() {
        for (;;) {
            platform::IoStatus status = platform::IoStatus::ok;
            Socket c = platform::accept_connection(listener_, nullptr, &status);
            if (!c) {
                if (status == platform::IoStatus::error) return;  // listener shut down
                continue;
            }
            platform::set_recv_timeout(c, 10'000);
            platform::set_send_timeout(c, 10'000);
            // The request is recorded before the responder runs, so requests() shows it even when
            // a responder never answers.
            std::string request = read_request(c);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            responder_(c, request);
        }
    }

    // Runs on the server thread for each connection. Lambdas passed in may capture test locals by
    // reference, so those locals must outlive the server.
    Responder responder_;
    Socket listener_;
    uint16_t port_ = 0;
    std::thread thread_;
    // Guards reply_ and requests_. It is mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::string reply_;
    std::vector<std::string> requests_;
};

// Builds a complete 200 reply whose Content-Length is the body's byte count and which asks for the
// connection to close.
std::string http_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The success envelope the node writes around a result.
std::string result_reply(const std::string& result_json) {
    // Every reply carries id "0", yet later calls with ids 1, 2 and so on still succeed with it.
    // The client therefore accepts a reply whatever its id.
    return http_reply("{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"result\":" + result_json + "}");
}

// The message is spliced in without escaping, so callers pass text that has no quotes or
// backslashes.
std::string error_reply(const std::string& message) {
    return http_reply("{\"error\":{\"code\":-1,\"message\":\"" + message + "\"},\"id\":\"0\",\"jsonrpc\":\"2.0\"}");
}

// The announced Content-Length of 76 is the exact byte count of the JSON body below. Editing that
// body means updating the number.
const std::string kUnauthorizedReply =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"zelmor\"\r\n"
    "Content-Type: application/json\r\nContent-Length: 76\r\nConnection: close\r\n\r\n"
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Unauthorized\"},\"id\":null}";

// Runs f with standard error captured into *err.
template <typename F>
auto capture_stderr(std::string* err, F&& f) {
    // Uses googletest's stderr capture, which takes in everything the process writes to standard
    // error while f runs, not only this thread's output. The node-server test relies on that to
    // see the server's own log line. Captures cannot nest.
    testing::internal::CaptureStderr();
    auto value = f();
    *err = testing::internal::GetCapturedStderr();
    return value;
}

// Everything after the first blank line. The client's requests always contain one.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

}  // namespace

// Checks the first request byte for byte, then the body of each wrapper call in turn, with ids
// running 1, 2 and so on.
TEST(RpcClientRequest, ExactBytesIdsAndParameters) {
    CraftedServer server;
    server.set_reply(result_reply("null"));
    RpcClient client("127.0.0.1", server.port());

    // The first call on a new client carries id "0". Its null result is ignored here.
    client.get_block_count();
    const std::string body0 = R"({"id":"0","jsonrpc":"2.0","method":"getblockcount","params":{}})";
    ASSERT_EQ(server.requests().size(), 1u);
    // The Host header carries the port, and the body length is counted in bytes.
    EXPECT_EQ(server.requests()[0], "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body0.size()) + "\r\nConnection: close\r\n\r\n" + body0);

    uint256 hash = uint256::from_hex("00000000000000000000000000000000000000000000000000000000000000ab");
    const std::string hex = hash.to_hex();
    // Each case pairs a wrapper call with the expected body text after the id. The count
    // 4294967295u is expected to appear as -1, so listtransactions writes its count as a signed
    // 32-bit value. The address with quote, brace, backslash and CR LF must appear JSON-escaped.
    struct Case {
        std::function<void()> invoke;
        std::string method_and_params;  // the request body after its id
    } cases[] = {
        {[&] { client.test_connection(); }, R"("method":"getblockcount","params":{})"},
        {[&] { client.get_best_block_hash(); }, R"("method":"getbestblockhash","params":{})"},
        {[&] { client.get_block(hash); }, R"("method":"getblock","params":[")" + hex + "\"]"},
        {[&] { client.get_transaction(hash); }, R"("method":"gettransaction","params":[")" + hex + "\"]"},
        {[&] { client.get_peer_info(); }, R"("method":"getpeerinfo","params":{})"},
        {[&] { client.get_network_info(); }, R"("method":"getnetworkinfo","params":{})"},
        {[&] { client.get_mining_info(); }, R"("method":"getmininginfo","params":{})"},
        {[&] { client.get_mempool_info(); }, R"("method":"getmempoolinfo","params":{})"},
        {[&] { client.list_transactions("1Abc", 200); }, R"("method":"listtransactions","params":["1Abc",200])"},
        {[&] { client.list_transactions("1Abc", 4294967295u); },
         R"("method":"listtransactions","params":["1Abc",-1])"},
        {[&] { client.get_balance("1Abc"); }, R"("method":"getbalance","params":{"address":"1Abc"})"},
        // Caller text is escaped inside the JSON string, never spliced into the request.
        {[&] { client.get_public_key_for_address("a\"}\\\r\n"); },
         R"("method":"getpubkeyforaddress","params":{"address":"a\"}\\\r\n"})"},
    };
    // Starts at 1 because get_block_count used id 0. After the call with id N, the server holds
    // N+1 requests.
    int id = 1;
    for (const auto& c : cases) {
        c.invoke();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), static_cast<size_t>(id + 1));
        EXPECT_EQ(body_of(requests.back()),
                  "{\"id\":\"" + std::to_string(id) + "\",\"jsonrpc\":\"2.0\"," + c.method_and_params + "}");
        ++id;
    }

    // Ids count per client.
    RpcClient other("127.0.0.1", server.port());
    // A second client has its own counter, so its first request is id "0" again even though the
    // first client has made 13 calls.
    other.get_mempool_info();
    EXPECT_EQ(body_of(server.requests().back()), R"({"id":"0","jsonrpc":"2.0","method":"getmempoolinfo","params":{}})");
}

// Maps each reply body to the wrapper's outcome. A missing result, a non-object, an empty body or
// HTML all read as a null result, not as a failure. Any error member other than null fails the
// call, and the printed line is its message only when that message is a string. Object keys come
// back sorted, and exponent numbers are read at any depth.
TEST(RpcClientCall, ReplyEnvelopes) {
    CraftedServer server;
    RpcClient client("127.0.0.1", server.port());
    // 300 opening brackets go past the 256-level limit. The depth error is reported even though
    // the text also ends early.
    std::string deep(300, '[');
    struct Case {
        std::string body;
        std::optional<std::string> result;  // the result's text, or nothing when the call fails
        std::string line;                   // what the failure prints
    } cases[] = {
        {R"({"error":null,"id":"0","jsonrpc":"2.0","result":5})", "5", ""},
        {R"({"id":"0","jsonrpc":"2.0","result":null})", "null", ""},
        {R"({"id":"0","jsonrpc":"2.0"})", "null", ""},  // no result member
        {R"([{"result":1}])", "null", ""},              // not an object
        {"", "null", ""},
        {"<html>busy</html>", "null", ""},
        {R"({"result":{"b":[1,"x",true],"a":{}}})", R"({"a":{},"b":[1,"x",true]})", ""},
        // Exponents are numbers at every depth; members after them are still read.
        {R"({"result":{"difficulty":1.5e-05,"hashrate":2.5E+6,"deep":[{"x":-1e3}],"z":1}})",
         R"({"deep":[{"x":-1000}],"difficulty":1.5e-05,"hashrate":2500000,"z":1})", ""},
        {R"({"error":"x","result":1})", std::nullopt, "RPC error"},
        {R"({"error":false,"result":1})", std::nullopt, "RPC error"},
        {R"({"error":{"code":-1}})", std::nullopt, "RPC error"},
        {R"({"error":{"code":-1,"message":7}})", std::nullopt, ""},
        {R"({"error":{"code":-1,"message":"Method not found: getmininginfo"},"id":"0","jsonrpc":"2.0"})",
         std::nullopt, "Method not found: getmininginfo"},
        // The node's text reaches the terminal, so its control characters do not.
        {"{\"error\":{\"code\":-1,\"message\":\"\x1b[2Jfake\rprompt\"}}", std::nullopt,
         "\xEF\xBF\xBD[2Jfake\xEF\xBF\xBDprompt"},
        {R"({"result":1e400})", std::nullopt, "stod"},
        {R"({"result":-})", std::nullopt, "stod"},
        {"{\"result\":" + deep, std::nullopt, "JSON nesting deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        server.set_reply(http_reply(c.body));
        std::string err;
        // get_mininginfo returns the result as a JsonValue, or nothing after printing "[RPC
        // Client] getmininginfo error: " and the reason.
        auto got = capture_stderr(&err, [&] { return client.get_mining_info(); });
        if (c.result) {
            ASSERT_TRUE(got.has_value()) << c.body;
            EXPECT_EQ(got->to_string(), *c.result) << c.body;
            EXPECT_EQ(err, "") << c.body;
        } else {
            EXPECT_FALSE(got.has_value()) << c.body;
            EXPECT_EQ(err, "[RPC Client] getmininginfo error: " + c.line + "\n") << c.body;
        }
    }

    // call itself throws what the wrappers print.
    server.set_reply(error_reply("Error: Block not found"));
    // call itself throws runtime_error carrying the node's message unchanged. The wrappers catch
    // that and print it.
    try {
        client.call("getblock", JsonValue());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Block not found");
    }
}

// Shows how the reply's head decides how much of the body is read. A lowercase or negative
// Content-Length is treated as absent, so the body is read until close and 42 still arrives.
// Digits followed by text are accepted. Unreadable or over-large lengths, an early close and a
// length over the cap each name the server's address in the error.
TEST(RpcClientCall, HttpFraming) {
    CraftedServer server;
    RpcClient client("127.0.0.1", server.port());
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    const std::string ok_body = R"({"id":"0","jsonrpc":"2.0","result":42})";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    struct Case {
        std::string name;
        std::string reply;
        std::optional<int> count;
        std::string line;
    } cases[] = {
        {"announced length", http_reply(ok_body), 42, ""},
        {"no Content-Length: read until close", head + "Connection: close\r\n\r\n" + ok_body, 42, ""},
        {"other letter case is not the header", head + "content-length: 3\r\n\r\n" + ok_body, 42, ""},
        {"negative length: read until close", head + "Content-Length: -5\r\n\r\n" + ok_body, 42, ""},
        {"length with trailing text", head + "Content-Length: " + std::to_string(ok_body.size()) + "xyz\r\n\r\n" +
                                          ok_body, 42, ""},
        {"no blank line: empty body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", std::nullopt, ""},
        // The node closed without a byte: no answer, which must not read as an empty result.
        // Either may be the node's P2P port given as the RPC port: the line says so and names the option.
        {"nothing at all", "", std::nullopt,
         "[RPC Client] getblockcount error: No reply from RPC server at " + where + RpcClient::not_rpc_hint() + "\n"},
        {"a P2P frame, not HTTP", std::string("ZLMR\x01\x00\x00\x00\x00", 9), std::nullopt,
         "[RPC Client] getblockcount error: The server at " + where + " did not answer in HTTP" +
             RpcClient::not_rpc_hint() + "\n"},
        // A 401 says what the node wants and that this client does not send it.
        {"401 says the node wants credentials", kUnauthorizedReply, std::nullopt,
         "[RPC Client] getblockcount error: " + RpcClient::requires_credentials(where) + "\n"},
        {"length without digits", head + "Content-Length: abc\r\n\r\n" + ok_body, std::nullopt,
         "[RPC Client] getblockcount error: Reply from RPC server at " + where + " has an unreadable Content-Length\n"},
        {"length beyond 32 bits", head + "Content-Length: 99999999999\r\n\r\n" + ok_body, std::nullopt,
         "[RPC Client] getblockcount error: Reply from RPC server at " + where + " has an unreadable Content-Length\n"},
        {"closed before the announced length", head + "Content-Length: 500\r\n\r\n" + ok_body, std::nullopt,
         "[RPC Client] getblockcount error: Connection to RPC server at " + where +
             " closed before the whole reply arrived\n"},
        {"announced length beyond the cap", head + "Content-Length: 67108865\r\n\r\n" + ok_body, std::nullopt,
         "[RPC Client] getblockcount error: Reply from RPC server at " + where + " exceeds 67108864 bytes\n"},
    };
    // get_block_count prints nothing for an empty body: that gives a null result, which is simply
    // not a count.
    for (const auto& c : cases) {
        server.set_reply(c.reply);
        std::string err;
        auto got = capture_stderr(&err, [&] { return client.get_block_count(); });
        EXPECT_EQ(got, c.count) << c.name;
        EXPECT_EQ(err, c.line) << c.name;
    }

    // Splits at the first blank line only, so later blank lines stay in the body. Text with no
    // blank line gives an empty body.
    EXPECT_EQ(RpcClient::parse_http_response("a\r\nb\r\n\r\nbody\r\n\r\nmore"), "body\r\n\r\nmore");
    EXPECT_EQ(RpcClient::parse_http_response("no blank line\r\n"), "");
}

TEST(RpcClientCall, RepliesInPiecesLargeRepliesAndBinaryBytes) {
    // The head arrives in small pieces, the blank line split across two of them.
    const std::string reply = result_reply("\"abc\"");
    // Sends everything up to cut, which is two bytes into the blank line, in pieces of at most 7
    // bytes, then sends the rest at once. The four bytes of the blank line are thus split across
    // two sends. set_no_delay and the 2 ms pauses push each piece out on its own.
    CraftedServer trickle([&](const Socket& s, const std::string&) {
        platform::set_no_delay(s, true);
        // find returns the offset of "\r\n\r\n", and +2 ends the head part between its two CR LF
        // pairs.
        const size_t cut = reply.find("\r\n\r\n") + 2;
        for (size_t at = 0; at < reply.size();) {
            size_t n = at < cut ? std::min<size_t>(7, cut - at) : reply.size() - at;
            platform::send_all(s, reply.data() + at, n);
            at += n;
            std::this_thread::sleep_for(2ms);
        }
    });
    RpcClient slow("127.0.0.1", trickle.port());
    auto got = slow.get_mining_info();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string_value, "abc");

    // A result far larger than any socket buffer, and a 0 byte inside a string, arrive whole.
    CraftedServer server;
    RpcClient client("127.0.0.1", server.port());
    // 8 << 20 is 8388608 bytes, well under the 67108864-byte cap and larger than socket buffers.
    // The NUL at index 5 checks that string handling does not stop at a zero byte.
    std::string big(8 << 20, 'f');
    big[5] = '\0';
    server.set_reply(result_reply("\"" + big + "\""));
    got = client.get_mining_info();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string_value, big);

    // Without a Content-Length, a reply that grows past the cap is cut off with an error.
    CraftedServer flood([](const Socket& s, const std::string&) {
        const std::string head = "HTTP/1.1 200 OK\r\n\r\n{\"result\":\"";
        std::string chunk(1 << 20, 'x');
        if (!platform::send_all(s, head.data(), head.size())) return;
        for (int i = 0; i < 80; ++i)
            if (!platform::send_all(s, chunk.data(), chunk.size())) return;  // the client hung up
    });
    RpcClient flooded("127.0.0.1", flood.port());
    std::string err;
    auto none = capture_stderr(&err, [&] { return flooded.get_mining_info(); });
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(err, "[RPC Client] getmininginfo error: Reply from RPC server at 127.0.0.1:" +
                       std::to_string(flood.port()) + " exceeds 67108864 bytes\n");
}

TEST(RpcClientCall, UnreachableNode) {
    // The port is free when chosen, so connecting is expected to be refused.
    const uint16_t port = test::free_loopback_port();  // nobody listens there
    RpcClient client("127.0.0.1", port);
    std::string err;
    EXPECT_FALSE(capture_stderr(&err, [&] { return client.test_connection(); }));
    EXPECT_EQ(err, "[RPC Client] getblockcount error: Failed to connect to RPC server at 127.0.0.1:" +
                       std::to_string(port) + "\n");

    // Names are not resolved, so nothing is dialled.
    RpcClient named("localhost", 8332);
    EXPECT_FALSE(capture_stderr(&err, [&] { return named.get_network_info(); }).has_value());
    // The message repeats the host text and port exactly as given.
    EXPECT_EQ(err, "[RPC Client] getnetworkinfo error: Failed to connect to RPC server at localhost:8332\n");
}

// Numeric results are cut toward zero (7.9 gives 7, -7.9 gives -7) and clamped to the int range
// (3e9 and 1e300 give INT_MAX). Results that are not numbers give nothing and print nothing.
// test_connection is true exactly when a count came back.
TEST(RpcClientMethods, BlockCountAndConnection) {
    CraftedServer server;
    RpcClient client("127.0.0.1", server.port());
    const int kMax = std::numeric_limits<int>::max();
    const int kMin = std::numeric_limits<int>::min();
    struct Case {
        std::string result;
        std::optional<int> count;
    } cases[] = {
        {"0", 0},           {"7", 7},       {"7.9", 7},       {"-7.9", -7},       {"1.5e3", 1500},
        {"3e9", kMax},      {"-3e9", kMin}, {"1e300", kMax},  {"\"7\"", std::nullopt},
        {"null", std::nullopt}, {"[7]", std::nullopt}, {"{\"count\":7}", std::nullopt},
    };
    for (const auto& c : cases) {
        server.set_reply(result_reply(c.result));
        std::string err;
        EXPECT_EQ(capture_stderr(&err, [&] { return client.get_block_count(); }), c.count) << c.result;
        // capture_stderr overwrites err on each call, so the following check covers the
        // test_connection output.
        EXPECT_EQ(capture_stderr(&err, [&] { return client.test_connection(); }), c.count.has_value()) << c.result;
        EXPECT_EQ(err, "") << c.result;  // a result of another shape prints nothing
    }
}

// Covers the balance, the best block hash and the public key. Each turns the node's text into a
// typed value and decides which failures print a line and which stay silent.
TEST(RpcClientMethods, BalanceHashAndPublicKey) {
    CraftedServer server;
    RpcClient client("127.0.0.1", server.port());
    std::string err;

    struct BalanceCase {
        std::string result;
        // The balance comes only from balance_satoshis. 3.14159265e+17 gives 314159265000000000,
        // ±1e20 clamp to the int64 limits, a string member reads as 0, and a missing member or a
        // non-object result gives nothing.
        std::optional<int64_t> balance;
    } balances[] = {
        {R"({"balance":8,"balance_satoshis":800000000})", 800000000},
        {R"({"balance_satoshis":3.14159265e+17})", 314159265000000000},
        {R"({"balance_satoshis":1e20})", std::numeric_limits<int64_t>::max()},
        {R"({"balance_satoshis":-1e20})", std::numeric_limits<int64_t>::min()},
        {R"({"balance_satoshis":"5"})", 0},  // present: its number payload is read
        {R"({"balance":8})", std::nullopt},
        {"800000000", std::nullopt},
    };
    for (const auto& c : balances) {
        server.set_reply(result_reply(c.result));
        EXPECT_EQ(capture_stderr(&err, [&] { return client.get_balance("1A"); }), c.balance) << c.result;
        EXPECT_EQ(err, "");
    }

    const std::string hex = "00000000000000000000000000000000000000000000000000000000000abcde";
    server.set_reply(result_reply("\"" + hex + "\""));
    // A string of 64 hex digits becomes the hash. A number result gives nothing silently, while
    // malformed hex prints a reason that describes the reply.
    EXPECT_EQ(client.get_best_block_hash(), uint256::from_hex(hex));
    server.set_reply(result_reply("5"));
    EXPECT_EQ(capture_stderr(&err, [&] { return client.get_best_block_hash(); }), std::nullopt);
    EXPECT_EQ(err, "");
    server.set_reply(result_reply("\"zz\""));
    EXPECT_EQ(capture_stderr(&err, [&] { return client.get_best_block_hash(); }), std::nullopt);
    EXPECT_EQ(err, "[RPC Client] getbestblockhash error: the node's reply has a block hash that is not 64 hex digits\n");

    server.set_reply(result_reply("\"02abcd\""));
    // Hex text is decoded to bytes: "02abcd" gives 02 ab cd. A null result is silent. Error lines
    // here read "getpubkeyforaddress:" with no "error" word.
    EXPECT_EQ(client.get_public_key_for_address("1A"), (std::vector<uint8_t>{0x02, 0xab, 0xcd}));
    server.set_reply(result_reply("null"));
    EXPECT_EQ(capture_stderr(&err, [&] { return client.get_public_key_for_address("1A"); }), std::nullopt);
    EXPECT_EQ(err, "");
    const std::string unknown =
        "Error: No public key available for this address. The address must send at least one transaction first "
        "to reveal its public key.";
    server.set_reply(error_reply(unknown));
    EXPECT_EQ(capture_stderr(&err, [&] { return client.get_public_key_for_address("1A"); }), std::nullopt);
    EXPECT_EQ(err, "[RPC Client] getpubkeyforaddress: " + unknown + "\n");
    server.set_reply(result_reply("\"zz\""));
    EXPECT_EQ(capture_stderr(&err, [&] { return client.get_public_key_for_address("1A"); }), std::nullopt);
    EXPECT_EQ(err, "[RPC Client] getpubkeyforaddress: the node's reply has a public key that is not hex text\n");

    // The JSON wrappers hand back what came, errors as a line.
    server.set_reply(result_reply(R"([{"txid":"ab","amount":-1.5,"has_message":false}])"));
    // list_transactions hands back the result JsonValue as it came. to_string writes keys in
    // sorted order.
    auto history = client.list_transactions("1A", 200);
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(history->to_string(), R"([{"amount":-1.5,"has_message":false,"txid":"ab"}])");
    server.set_reply(error_reply("Error: Invalid address"));
    EXPECT_EQ(capture_stderr(&err, [&] { return client.list_transactions("x", 200); }), std::nullopt);
    EXPECT_EQ(err, "[RPC Client] listtransactions error: Error: Invalid address\n");
}

// 8 threads × 25 calls make 200 requests on one client. Every call must succeed, and every id must
// be distinct.
TEST(RpcClientCall, OneClientManyThreadsUniqueIds) {
    CraftedServer server;
    server.set_reply(result_reply("3"));
    RpcClient client("127.0.0.1", server.port());
    constexpr int kThreads = 8, kCalls = 25;
    std::vector<std::future<int>> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.push_back(std::async(std::launch::async, [&] {
            int ok = 0;
            for (int i = 0; i < kCalls; ++i) ok += client.get_block_count() == 3;
            return ok;
        }));
    for (auto& w : workers) EXPECT_EQ(w.get(), kCalls);

    std::set<std::string> ids;
    for (const auto& r : server.requests()) {
        const std::string body = body_of(r);
        // The body starts with {"id":" which is 7 characters, so the id runs from offset 7 to the
        // next quote.
        ids.insert(body.substr(7, body.find('"', 7) - 7));  // {"id":"N",...
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kCalls));
    // 200 distinct ids that include both "0" and "199" fit a shared counter running from 0 to 199.
    EXPECT_TRUE(ids.count("0") && ids.count(std::to_string(kThreads * kCalls - 1)));
}

// The node's own server on the other end: envelopes, error prefixes and the
// credential refusal arrive as the crafted replies above predict.
TEST(RpcClientWithServer, TalksToTheNodeServer) {
    const uint16_t port = test::free_loopback_port();
    // The free port is bound here. The server is stopped before a second server reuses the same
    // port below.
    RpcServer server(port, "127.0.0.1");
    server.register_method("getblockcount", [](const JsonValue&) { return JsonValue(12); });
    server.register_method("getbalance", [](const JsonValue& params) {
        // The thrown text reaches the client as "Error: Invalid address", so the server adds the
        // "Error: " prefix.
        if (params.get("address").string_value != "1A") throw std::runtime_error("Invalid address");
        JsonValue result;
        // The client must read the exact integer in balance_satoshis, not the floating balance.
        result.set("balance", JsonValue(3141592653.0));
        result.set("balance_satoshis", JsonValue(int64_t{314159265300000000}));
        return result;
    });
    server.register_method("getmininginfo", [](const JsonValue&) {
        JsonValue result;
        result.set("difficulty", JsonValue(0.0000125));
        result.set("networkhashps", JsonValue(1234567.5));
        // A 3 MiB string forces the server's reply through many socket writes.
        result.set("blob", JsonValue(std::string(3 << 20, 'b')));
        return result;
    });
    ASSERT_TRUE(server.start());

    RpcClient client("127.0.0.1", port);
    std::string err;
    EXPECT_TRUE(client.test_connection());
    EXPECT_EQ(client.get_block_count(), 12);
    EXPECT_EQ(client.get_balance("1A"), 314159265300000000);
    // networkhashps 1234567.5 is written with six significant digits as 1.23457e+06, which reads
    // back as 1234570.
    auto info = client.get_mining_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_DOUBLE_EQ(info->get("difficulty").number_value, 0.0000125);  // written as 1.25e-05
    EXPECT_DOUBLE_EQ(info->get("networkhashps").number_value, 1234570);  // six significant digits
    EXPECT_EQ(info->get("blob").string_value.size(), 3u << 20);

    EXPECT_EQ(capture_stderr(&err, [&] { return client.get_balance("2B"); }), std::nullopt);
    EXPECT_EQ(err, "[RPC Client] getbalance error: Error: Invalid address\n");
    // No getpeerinfo handler is registered here, yet the server answers with "Error: Network not
    // initialized" rather than "not found".
    EXPECT_EQ(capture_stderr(&err, [&] { return client.get_peer_info(); }), std::nullopt);
    EXPECT_EQ(err, "[RPC Client] getpeerinfo error: Error: Network not initialized\n");
    server.stop();

    // A node with credentials refuses this client, which sends none.
    RpcServer guarded(port, "127.0.0.1");
    // The server now requires credentials, and this client sends none. The server answers 401, and
    // the client explains that with requires_credentials.
    guarded.rpc_user = "miner";
    guarded.rpc_password = "secret";
    guarded.register_method("getblockcount", [](const JsonValue&) { return JsonValue(12); });
    ASSERT_TRUE(guarded.start());
    // The same client object is reused: the port is the same and only the server behind it
    // changed.
    EXPECT_FALSE(capture_stderr(&err, [&] { return client.test_connection(); }));
    // The node in this process logs the failure on the same stream.
    EXPECT_EQ(err, "[RPC] Authentication failed from 127.0.0.1\n[RPC Client] getblockcount error: " +
                       RpcClient::requires_credentials("127.0.0.1:" + std::to_string(port)) + "\n");
}

// What a program tells its user when it cannot use a node: nothing listens there, or the node asks for
// credentials or TLS, which the client does not speak. Each says which and what to do; before, the last two
// read "Unauthorized" and "No reply", as if the node were down.
TEST(RpcClientWithServer, SaysWhatTheNodeWantsThatTheClientDoesNotSpeak) {
    const std::string dir = ::testing::TempDir() + "/zelmor-client-tls-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p " + dir + " && openssl req -x509 -newkey ec -pkeyopt "
                           "ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                           dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1")
                              .c_str()),
              0);
    // A null configure means no server is started. An empty problem text means the call is
    // expected to succeed.
    struct Case {
        const char* name;
        std::function<void(RpcServer&)> configure;  // null: no server at all
        std::function<std::string(const std::string&)> problem;
    };
    const Case cases[] = {
        {"plain node", [](RpcServer&) {}, [](const std::string&) { return std::string(); }},
        {"nothing listens",
         nullptr,
         [](const std::string& where) {
             // The full text check_connection reports when nothing accepts the connection.
             return "Failed to connect to RPC server at " + where +
                    "\nMake sure zelmord is running!\nA node started with --rpcport or --testnet serves RPC on "
                    "another port: give this program the same --rpcport.";
         }},
        {"credentials",
         [](RpcServer& s) {
             s.rpc_user = "alice";
             s.rpc_password = "secret";
         },
         [](const std::string& where) {
             std::string text = RpcClient::requires_credentials(where);
             // The expected problem is the helper's text with its first letter set to a capital T.
             text[0] = 'T';
             return text;
         }},
        {"TLS only",
         [&](RpcServer& s) { ASSERT_TRUE(s.set_tls(dir + "/cert.pem", dir + "/key.pem")); },
         [](const std::string& where) {
             std::string text = RpcClient::speaks_tls_only(where);
             text[0] = 'T';
             return text;
         }},
    };
    // Each case takes a fresh free port, so no case connects to a server left over from the case
    // before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = test::free_loopback_port();
        const std::string where = "127.0.0.1:" + std::to_string(port);
        std::unique_ptr<RpcServer> server;
        if (c.configure) {
            server = std::make_unique<RpcServer>(port, "127.0.0.1");
            server->register_method("getblockcount", [](const JsonValue&) { return JsonValue(12); });
            // Keeps anything configure prints to standard output out of the test log.
            testing::internal::CaptureStdout();
            c.configure(*server);
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(server->start());
        }
        RpcClient client("127.0.0.1", port);
        std::string problem, err;
        const std::optional<int> count =
            capture_stderr(&err, [&] { return client.check_connection(problem); });
        // A count comes back exactly when no problem is expected, and problem must hold the
        // expected text, empty included.
        EXPECT_EQ(count.has_value(), c.problem(where).empty());
        EXPECT_EQ(problem, c.problem(where));
        if (server) server->stop();
    }
    // Removes the certificate directory made at the start.
    std::system(("rm -rf " + dir).c_str());
}

namespace {

// A 20-byte key hash filled with one byte value.
std::vector<uint8_t> key_hash(uint8_t fill) { return std::vector<uint8_t>(20, fill); }

// The fill byte changes the timestamp, the outpoint index, the signature and the output value.
// Different fills therefore give different serializations and txids.
Transaction sample_tx(uint8_t fill) {
    Transaction tx;
    tx.timestamp = 1700000000 + fill;
    TxIn in;
    in.prevout = OutPoint(uint256::from_hex(std::string(64, 'a')), fill);
    in.signature = {0x30, fill};
    tx.inputs.push_back(in);
    tx.outputs.emplace_back(5000 + fill, key_hash(fill));
    return tx;
}

// The hex form of the serialized transaction, as the node's tx_data and the submit requests carry
// it.
std::string tx_hex(const Transaction& tx) { return crypto::bytes_to_hex(tx.serialize()); }

}  // namespace

// bits 545259519 is expected as 0x207FFFFF, and curtime 1.7e9 as 1700000000. Of the four tx_data
// entries, the number 5 and the object with no "data" are skipped, which leaves a and b in order.
// The request carries the mining address as params.address with id "0".
TEST(RpcClientMethods, BlockTemplateFields) {
    CraftedServer server;
    RpcClient client("127.0.0.1", server.port());
    const Transaction a = sample_tx(1), b = sample_tx(2);
    const std::string prev = "00000000000000000000000000000000000000000000000000000000deadbeef";
    server.set_reply(result_reply(
        R"({"bits":545259519,"coinbasevalue":800001000,"curtime":1.7e9,"height":12,"miner_reward":800000500,)"
        R"("miningaddress":"1Miner","previousblockhash":")" + prev + R"(","prevblocktime":1699999400,)"
        R"("total_fees":1000,"transactions":2,"treasury_address":"1Treasury","treasury_value":500,)"
        R"("tx_data":[{"data":")" + tx_hex(a) + R"(","txid":"x","type":"transfer"},5,{"txid":"no data"},)"
        R"({"data":")" + tx_hex(b) + R"("}],"version":1})"));
    std::string err;
    auto t = capture_stderr(&err, [&] { return client.get_block_template("1Miner"); });
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(err, "");
    EXPECT_EQ(body_of(server.requests().back()),
              R"({"id":"0","jsonrpc":"2.0","method":"getblocktemplate","params":{"address":"1Miner"}})");
    EXPECT_EQ(t->version, 1);
    EXPECT_EQ(t->previous_block_hash, uint256::from_hex(prev));
    EXPECT_EQ(t->height, 12);
    EXPECT_EQ(t->bits, 0x207FFFFFu);
    EXPECT_EQ(t->curtime, 1700000000);
    EXPECT_EQ(t->prevblocktime, 1699999400);
    EXPECT_EQ(t->mining_address, "1Miner");
    EXPECT_EQ(t->coinbase_value, 800001000);
    EXPECT_EQ(t->miner_reward, 800000500);
    EXPECT_EQ(t->total_fees, 1000);
    EXPECT_EQ(t->treasury_value, 500);
    EXPECT_EQ(t->treasury_address, "1Treasury");
    ASSERT_EQ(t->transactions.size(), 2u);  // the entries without "data" are skipped
    EXPECT_EQ(t->transactions[0].serialize(), a.serialize());
    EXPECT_EQ(t->transactions[1].get_txid(), b.get_txid());

    // Missing keys keep their defaults, miner_reward follows coinbasevalue; huge
    // numbers saturate; members of another type read as zero or empty.
    const int64_t kMax64 = std::numeric_limits<int64_t>::max();
    // bits -1e300 clamps to the int32 minimum and is stored unsigned as 0x80000000. 1e19 clamps to
    // the int64 maximum, and miner_reward, being absent, copies that value. height 1e12 clamps to
    // the int32 maximum and curtime to the int64 minimum. A number miningaddress reads as "", a
    // string total_fees as 0 and a string version as 0.
    server.set_reply(result_reply(
        R"({"bits":-1e300,"coinbasevalue":1e19,"curtime":-1e30,"height":1e12,"miningaddress":5,)"
        R"("total_fees":"12","tx_data":{"data":"00"},"version":"2"})"));
    t = client.get_block_template("1Miner");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->version, 0);
    EXPECT_TRUE(t->previous_block_hash.is_zero());
    EXPECT_EQ(t->height, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(t->bits, 0x80000000u);  // the int32 floor, as an unsigned field
    EXPECT_EQ(t->curtime, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(t->prevblocktime, 0);
    EXPECT_EQ(t->mining_address, "");
    EXPECT_EQ(t->coinbase_value, kMax64);
    EXPECT_EQ(t->miner_reward, kMax64);
    EXPECT_EQ(t->total_fees, 0);
    EXPECT_TRUE(t->transactions.empty());  // tx_data that is not an array adds nothing

    // A result that is not an object still gives a template of defaults.
    server.set_reply(result_reply("[1]"));
    t = client.get_block_template("1Miner");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->version, 1);
    EXPECT_EQ(t->miner_reward, 0);
    EXPECT_TRUE(t->transactions.empty());
}

// One bad tx_data entry, or a bad previousblockhash, makes the whole template fail. The reason
// describes the reply, not the internals of the decoder.
TEST(RpcClientMethods, BlockTemplateDecodingFailures) {
    CraftedServer server;
    RpcClient client("127.0.0.1", server.port());
    std::string hex_a = tx_hex(sample_tx(1));
    struct Case {
        std::string result;
        std::string reason;
    } cases[] = {
        // The reply's fault in words about the reply, never the hex or transaction parser's own.
        {R"({"tx_data":[{"data":"zz"}]})", "the node's reply has a tx_data entry that is not hex text"},
        {R"({"tx_data":[{"data":")" + hex_a + R"("},{"data":"01000000"}]})",
         "the node's reply has a tx_data entry that is not a transaction"},
        {R"({"tx_data":[{"data":7}]})", "the node's reply has a tx_data entry that is not hex text"},
        {R"({"previousblockhash":"zz"})", "the node's reply has a previousblockhash that is not 64 hex digits"},
    };
    for (const auto& c : cases) {
        server.set_reply(result_reply(c.result));
        std::string err;
        EXPECT_FALSE(capture_stderr(&err, [&] { return client.get_block_template("1M"); }).has_value()) << c.result;
        EXPECT_EQ(err, "[RPC Client] getblocktemplate error: " + c.reason + "\n") << c.result;
    }
    // An empty mining address is still sent, and the node's refusal is printed as it came.
    server.set_reply(error_reply("Error: Mining address required"));
    std::string err;
    EXPECT_FALSE(capture_stderr(&err, [&] { return client.get_block_template(""); }).has_value());
    EXPECT_EQ(err, "[RPC Client] getblocktemplate error: Error: Mining address required\n");
}

// Block submission and transaction sending share their outcomes; only the
// names and texts differ.
TEST(RpcClientMethods, SubmitBlockAndSendRawTransactionOutcomes) {
    CraftedServer server;
    RpcClient client("127.0.0.1", server.port());
    const Transaction tx = sample_tx(3);
    Block block;
    block.height = 7;
    block.header.bits = 0x207FFFFF;
    block.transactions = {sample_tx(5), tx};
    struct Kind {
        std::string method, key, hex, refusal;
        std::function<bool(RpcClient&, std::string&)> submit;
    } kinds[] = {
        {"submitblock", "data", crypto::bytes_to_hex(block.serialize()), "Block rejected by node",
         [&](RpcClient& c, std::string& e) { return c.submit_block(block, e); }},
        {"sendrawtransaction", "hex", tx_hex(tx), "Transaction rejected by node",
         [&](RpcClient& c, std::string& e) { return c.send_raw_transaction(tx, e); }},
    };
    for (const Kind& k : kinds) {
        struct Case {
            std::string reply;
            bool accepted;
            std::string error;
        } cases[] = {
            {result_reply(R"({"accepted":true,"hash":"ab"})"), true, "untouched"},
            {result_reply(R"({"accepted":false})"), false, k.refusal},
            {result_reply(R"({"accepted":"true"})"), false, k.refusal},
            {result_reply(R"({"hash":"ab"})"), false, k.refusal},
            {result_reply("true"), false, k.refusal},
            {error_reply("Error: validation failed: Duplicate input"), false,
             k.method + " error: Error: validation failed: Duplicate input"},
            {error_reply("Method '" + k.method + "' is not permitted from 10.0.0.2"), false,
             k.method + " error: Method '" + k.method + "' is not permitted from 10.0.0.2"},
            {kUnauthorizedReply, false,
             k.method + " error: " + RpcClient::requires_credentials("127.0.0.1:" + std::to_string(server.port()))},
        };
        // A fresh client per kind starts ids at 0, so the last of the 8 cases carries id 7, which
        // is size(cases) - 1 and is checked below.
        RpcClient fresh("127.0.0.1", server.port());
        for (const auto& c : cases) {
            server.set_reply(c.reply);
            std::string error = "untouched", err;
            EXPECT_EQ(capture_stderr(&err, [&] { return k.submit(fresh, error); }), c.accepted) << c.reply;
            EXPECT_EQ(error, c.error) << c.reply;
            EXPECT_EQ(err, "") << c.reply;  // the caller shows the reason
        }
        EXPECT_EQ(body_of(server.requests().back()),
                  R"({"id":")" + std::to_string(std::size(cases) - 1) + R"(","jsonrpc":"2.0","method":")" +
                      k.method + R"(","params":{")" + k.key + R"(":")" + k.hex + "\"}}");

        // A connection failure is also reported through the error string, with the method prefix.
        const uint16_t closed_port = test::free_loopback_port();
        RpcClient unreachable("127.0.0.1", closed_port);
        std::string error;
        EXPECT_FALSE(k.submit(unreachable, error));
        EXPECT_EQ(error, k.method + " error: Failed to connect to RPC server at 127.0.0.1:" +
                             std::to_string(closed_port));
    }

    // A block the node stored on a side branch is accepted and reported stale; a node that does not say is
    // taken as having put it on its active chain.
    struct StaleCase {
        // stale starts opposite to the expected value below, so each check proves submit_block
        // wrote it. It is true only for a boolean true while accepted, and false on refusal.
        std::string reply;
        bool accepted, stale;
    } stale_cases[] = {
        {result_reply(R"({"accepted":true,"hash":"ab","height":7,"stale":true})"), true, true},
        {result_reply(R"({"accepted":true,"hash":"ab","height":7,"stale":false})"), true, false},
        {result_reply(R"({"accepted":true,"hash":"ab","height":7})"), true, false},
        {result_reply(R"({"accepted":true,"stale":"true"})"), true, false},
        {result_reply(R"({"accepted":false,"stale":true})"), false, false},
    };
    for (const StaleCase& c : stale_cases) {
        server.set_reply(c.reply);
        std::string error;
        bool stale = !c.stale;
        EXPECT_EQ(client.submit_block(block, error, stale), c.accepted) << c.reply;
        EXPECT_EQ(stale, c.stale) << c.reply;
    }

    // A transaction that cannot be written is refused before anything is sent.
    const size_t sent = server.requests().size();
    Transaction oversized = tx;
    oversized.inputs[0].pubkey.assign(256, 0x02);
    std::string error;
    EXPECT_FALSE(client.send_raw_transaction(oversized, error));
    EXPECT_EQ(error.rfind("sendrawtransaction error: ", 0), 0u) << error;
    EXPECT_EQ(server.requests().size(), sent);
}

// submit_transaction returns one of four outcomes. accepted comes from accepted:true. refused
// comes from accepted:false or an error reply. unknown means the connection was made but no
// complete answer arrived: an empty close, or a body shorter than its announced length. not_sent
// means the connection failed.
TEST(RpcClientMethods, SubmitTellsARefusalFromAnAnswerThatNeverCame) {
    CraftedServer server;
    const Transaction tx = sample_tx(3);
    struct Case {
        std::string reply;
        SendOutcome outcome;
    } cases[] = {
        {result_reply(R"({"accepted":true})"), SendOutcome::accepted},
        {result_reply(R"({"accepted":false})"), SendOutcome::refused},
        {error_reply("Transaction rejected: Input already spent"), SendOutcome::refused},
        // The node took the request and closed without a byte, or cut its answer short: it may
        // hold the transaction, so this is not a refusal.
        {"", SendOutcome::unknown},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"res", SendOutcome::unknown},
    };
    RpcClient client("127.0.0.1", server.port());
    for (const Case& c : cases) {
        server.set_reply(c.reply);
        std::string error;
        EXPECT_EQ(client.submit_transaction(tx, error), c.outcome) << c.reply;
    }
    RpcClient unreachable("127.0.0.1", test::free_loopback_port());
    std::string error;
    EXPECT_EQ(unreachable.submit_transaction(tx, error), SendOutcome::not_sent);
}

// The pool is asked by id (an older node without that method for its whole pool's ids), then the chain.
TEST(RpcClientMethods, FindTransactionAsksThePoolThenTheChain) {
    // getmempooltransactions is asked first. A [null] answer leads to the chain query. A chain
    // error of "Transaction not found" means nowhere, and any other failure, or a list of the
    // wrong length, gives nothing. A "Method not found" answer falls back to getrawmempool, and
    // the id's presence in that list decides pool before the chain is asked. Every case stays
    // silent on stderr.
    const uint256 id = uint256::from_hex(std::string(64, 'c'));
    const std::string old_node = error_reply("Method not found: getmempooltransactions");
    struct Case {
        std::string by_id, whole_pool, chain;
        std::optional<TxPlace::Where> where;
    } cases[] = {
        {result_reply("[\"0100\"]"), "", "", TxPlace::pool},
        {result_reply("[null]"), "", result_reply(R"({"confirmations":3})"), TxPlace::chain},
        {result_reply("[null]"), "", error_reply("Error: Transaction not found"), TxPlace::nowhere},
        {result_reply("[null]"), "", error_reply("Blockchain not available"), std::nullopt},
        {result_reply("[null]"), "", "", std::nullopt},
        {result_reply("[]"), "", result_reply(R"({"confirmations":3})"), std::nullopt},  // not one item per id
        {error_reply("Error: Mempool not initialized"), "", result_reply(R"({"confirmations":3})"), std::nullopt},
        {"", "", "", std::nullopt},
        {old_node, result_reply("[\"" + id.to_hex() + "\"]"), "", TxPlace::pool},
        {old_node, result_reply("[]"), result_reply(R"({"confirmations":3})"), TxPlace::chain},
        {old_node, "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        // A server per case, because the responder captures c by reference. getmempooltransactions
        // is matched before getrawmempool, and any other request gets the chain reply.
        CraftedServer server([&](const Socket& s, const std::string& request) {
            const std::string& reply = request.find("getmempooltransactions") != std::string::npos ? c.by_id
                                       : request.find("getrawmempool") != std::string::npos      ? c.whole_pool
                                                                                                 : c.chain;
            platform::send_all(s, reply.data(), reply.size());
        });
        RpcClient client("127.0.0.1", server.port());
        std::string err;
        const std::optional<TxPlace> place = capture_stderr(&err, [&] { return client.find_transaction(id); });
        ASSERT_EQ(place.has_value(), c.where.has_value()) << c.by_id << c.whole_pool << c.chain;
        if (place) {
            EXPECT_EQ(place->where, *c.where);
            if (place->where == TxPlace::chain) {
                EXPECT_EQ(place->confirmations, 3);
            }
        }
        EXPECT_EQ(err, "");
    }
}

// Several ids in one request, each answered in its place with its bytes.
TEST(RpcClientMethods, PoolMembershipOfSeveralIdsInOneRequest) {
    std::mutex mutex;
    std::vector<std::string> requests;
    // The responder keeps its own request list under its own mutex and answers every request with
    // three entries.
    CraftedServer server([&](const Socket& s, const std::string& request) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
        }
        const std::string reply = result_reply("[null,\"0a0b\",null]");
        platform::send_all(s, reply.data(), reply.size());
    });
    RpcClient client("127.0.0.1", server.port());
    const std::vector<uint256> ids = {uint256(uint64_t{1}), uint256(uint64_t{2}), uint256(uint64_t{3})};
    // Answers map to ids by position. null means not held, and hex text becomes the held wire
    // bytes: "0a0b" gives 0a 0b.
    const std::optional<std::vector<PoolTx>> found = client.find_in_pool(ids);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 3u);
    EXPECT_FALSE((*found)[0].held);
    EXPECT_TRUE((*found)[1].held);
    EXPECT_EQ((*found)[1].wire, (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_FALSE((*found)[2].held);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(requests.size(), 1u);
    // All three ids travel in the single request.
    for (const uint256& id : ids) EXPECT_NE(requests[0].find(id.to_hex()), std::string::npos);
}

// Elements that are not objects (7 and "x") are skipped, and {} gives all defaults. vout -1
// becomes 0xFFFFFFFF and 5e9 clamps to 0x7FFFFFFF. value 1e19 clamps to the int64 maximum, and
// 2.5e3 gives 2500. Every output pays the requested address with a 25-byte script and carries no
// message.
TEST(RpcClientMethods, UnspentOutputs) {
    CraftedServer server;
    RpcClient client("127.0.0.1", server.port());
    const std::vector<uint8_t> hash = key_hash(0x42);
    const std::string address = crypto::hash160_to_address(hash);
    const std::string txid = "00000000000000000000000000000000000000000000000000000000000000ff";
    server.set_reply(result_reply(
        R"([{"txid":")" + txid + R"(","value":800000000,"value_zmr":8,"vout":1},7,"x",{},)"
        R"({"txid":")" + txid + R"(","value":1e19,"vout":-1},{"value":2.5e3,"vout":5e9}])"));
    std::string err;
    auto utxos = capture_stderr(&err, [&] { return client.get_utxos_for_address(address); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(body_of(server.requests().back()),
              R"({"id":"0","jsonrpc":"2.0","method":"getutxos","params":{"address":")" + address + "\"}}");
    ASSERT_TRUE(utxos.has_value());
    ASSERT_EQ(utxos->size(), 4u);  // the elements that are not objects are skipped
    struct Expected {
        uint256 txid;
        uint32_t index;
        int64_t value;
    } expected[] = {
        {uint256::from_hex(txid), 1, 800000000},
        {uint256(), 0, 0},  // missing members
        {uint256::from_hex(txid), 0xFFFFFFFF, std::numeric_limits<int64_t>::max()},
        {uint256(), 0x7FFFFFFF, 2500},
    };
    for (size_t i = 0; i < utxos->size(); ++i) {
        const auto& [outpoint, out] = (*utxos)[i];
        EXPECT_EQ(outpoint.txid, expected[i].txid) << i;
        EXPECT_EQ(outpoint.index, expected[i].index) << i;
        EXPECT_EQ(out.value, expected[i].value) << i;
        EXPECT_EQ(out.get_pubkey_hash(), hash) << i;  // paid to the requested address
        EXPECT_EQ(out.script_pubkey.size(), 25u) << i;
        EXPECT_FALSE(out.message.has_value()) << i;
    }

    // No list: an engaged empty vector, and a bad address is only decoded when needed.
    for (std::string result : {"{}", "null", "[]", "[1,\"x\"]"}) {
        // Lists with no objects give an engaged empty vector without decoding the address, so even
        // an invalid address succeeds here.
        server.set_reply(result_reply(result));
        auto none = capture_stderr(&err, [&] { return client.get_utxos_for_address("not an address"); });
        ASSERT_TRUE(none.has_value()) << result;
        EXPECT_TRUE(none->empty()) << result;
        EXPECT_EQ(err, "") << result;
    }
    // One object in the list needs the script, so the address is decoded and its exception text
    // becomes the printed reason. The reason is taken from address_to_hash160 itself just below.
    server.set_reply(result_reply("[{}]"));
    std::string reason;
    try {
        crypto::address_to_hash160("not an address");
    } catch (const std::exception& e) {
        reason = e.what();
    }
    EXPECT_FALSE(capture_stderr(&err, [&] { return client.get_utxos_for_address("not an address"); }).has_value());
    EXPECT_EQ(err, "[RPC Client] getutxos error: " + reason + "\n");
    server.set_reply(error_reply("Error: Invalid address"));
    EXPECT_FALSE(capture_stderr(&err, [&] { return client.get_utxos_for_address("x"); }).has_value());
    EXPECT_EQ(err, "[RPC Client] getutxos error: Error: Invalid address\n");
}

// The one slow test: a node that accepts and never answers. Every call gives up
// after the time-out with a failure, never with a result made from nothing.
TEST(RpcClientCall, SilentNodeTimesOut) {
    // Reads one byte at a time until the client closes or an error occurs. would_block, which its
    // own 10-second read time-out produces, keeps it waiting.
    CraftedServer silent([](const Socket& s, const std::string&) {
        char c;
        platform::IoStatus status;
        do {  // until the client gives up and closes; our own read time-outs do not end the wait
            status = platform::recv_some(s, &c, 1).status;
        } while (status == platform::IoStatus::ok || status == platform::IoStatus::would_block);
    });
    RpcClient client("127.0.0.1", silent.port());
    const std::string reason = "Timed out waiting for RPC server at 127.0.0.1:" + std::to_string(silent.port());

    // The calls run at once, so they share the one wait.
    const auto start = std::chrono::steady_clock::now();
    // The server serves one connection at a time, so only one of the four concurrent calls is read
    // and the rest wait in the backlog. The elapsed-time bounds check that all of them time out
    // together, not one after another.
    std::string err, send_error;
    auto history = std::async(std::launch::async, [&] { return client.list_transactions("1A", 100); });
    auto sent = std::async(std::launch::async, [&] { return client.send_raw_transaction(sample_tx(4), send_error); });
    auto count = std::async(std::launch::async, [&] { return client.get_block_count(); });
    // The capture covers the template call and waits for the two printing calls, so all three
    // lines land in err. send_raw_transaction reports through send_error, not stderr.
    auto tmpl = capture_stderr(&err, [&] {
        auto t = client.get_block_template("1M");
        history.wait();
        count.wait();
        return t;
    });
    // get() waits for the send, so elapsed covers all four calls.
    EXPECT_FALSE(sent.get());
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(tmpl.has_value());
    EXPECT_FALSE(history.get().has_value());
    EXPECT_FALSE(count.get().has_value());
    EXPECT_EQ(send_error, "sendrawtransaction error: " + reason);
    for (std::string method : {"getblocktemplate", "listtransactions", "getblockcount"})
        EXPECT_NE(err.find("[RPC Client] " + method + " error: " + reason + "\n"), std::string::npos) << err;
    // 1 s of slack below the client's own time-out allows for timing noise.
    EXPECT_GE(elapsed, std::chrono::seconds(RpcClient::kTimeoutSeconds) - 1s);
    EXPECT_LT(elapsed, std::chrono::seconds(3 * RpcClient::kTimeoutSeconds));
}
