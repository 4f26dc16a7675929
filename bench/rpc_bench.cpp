// Requests per second of the RPC server for a trivial method, with 8 clients
// at once on loopback (each request is its own connection), and the JSON
// text of a large reply.
#include "platform/socket.h"
#include "rpc/rpc_server.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace zelmor;

struct BenchServer {
    uint16_t port = 0;
    std::unique_ptr<rpc::RpcServer> server;
};

// The function-local static builds and starts the server once, on first call; C++ runs that
// initialisation only once even when all 8 benchmark threads call it together.
BenchServer& bench_server() {
    static BenchServer b = [] {
        BenchServer s;
        {
            // Binding a throwaway socket to port 0 makes the OS pick a free loopback port; the
            // probe goes out of scope at the end of the block, before the server is made on that
            // port.
            platform::Socket probe = platform::open_tcp();
            platform::bind_ipv4(probe, "127.0.0.1", 0);
            s.port = platform::local_endpoint(probe)->port;
        }
        s.server = std::make_unique<rpc::RpcServer>(s.port, "127.0.0.1");
        // The handler ignores its params and replies true, so the measured cost is mostly
        // connection, HTTP and JSON handling.
        s.server->register_method("ping", [](const rpc::JsonValue&) { return rpc::JsonValue(true); });
        s.server->start();
        return s;
    }();
    return b;
}

void BM_RpcTrivialMethod(benchmark::State& state) {
    const uint16_t port = bench_server().port;
    const std::string body = R"({"jsonrpc":"2.0","method":"ping","params":[],"id":"1"})";
    // Connection: close asks the server to end the connection after replying, which lets the
    // receive loop below finish.
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    char buf[4096];
    int64_t failures = 0;
    // Every iteration opens a new connection, so its time includes connect, send, reply and close.
    for (auto _ : state) {
        platform::Socket s = platform::open_tcp();
        bool ok = platform::connect_ipv4(s, {0x7F000001, port}, 5000) &&
                  platform::send_all(s, request.data(), request.size());
        size_t got = 0;
        for (;;) {
            platform::IoResult r = platform::recv_some(s, buf, sizeof buf);
            if (r.status != platform::IoStatus::ok) break;
            got += r.bytes;
        }
        // An iteration counts as failed when connect or send failed or no reply bytes came; the
        // reply's content is not checked.
        if (!ok || got == 0) ++failures;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
}
// Wall time, since CPU time alone would leave out the time spent waiting on the server.
BENCHMARK(BM_RpcTrivialMethod)->Threads(8)->UseRealTime();

rpc::JsonValue large_reply() {
    rpc::JsonValue doc;
    for (int i = 0; i < 20000; ++i) {
        rpc::JsonValue entry;
        entry.set("amount", i / 7.0);
        entry.set("confirmations", i);
        // The txid is 64 copies of one letter cycling through a to z; for example, i = 27 gives
        // 'b'.
        entry.set("txid", std::string(64, 'a' + i % 26));
        entry.set("type", "receive");
        doc.push_back(std::move(entry));
    }
    return doc;
}

void BM_JsonToStringLargeReply(benchmark::State& state) {
    const rpc::JsonValue doc = large_reply();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = doc.to_string();
        // Every pass serialises the same document, so the last size is the size for every
        // iteration.
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonToStringLargeReply)->Unit(benchmark::kMillisecond);

void BM_JsonParseLargeReply(benchmark::State& state) {
    const std::string text = large_reply().to_string();
    for (auto _ : state) benchmark::DoNotOptimize(rpc::JsonValue::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseLargeReply)->Unit(benchmark::kMillisecond);

}  // namespace
