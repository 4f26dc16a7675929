// JSON-RPC requests as the server reads them: the head through the authentication check, the body
// through the JSON parser, and the request through the dispatch of every method against a real chain,
// pool and network. Every request is answered, and the answer is JSON that parses.
#include "fuzz_support.h"
#include "net/network.h"
#include "rpc/rpc_server.h"

using namespace zelmor;
using namespace zelmor::rpc;

namespace {

RpcServer& server() {
    static RpcServer* made = [] {
        fuzz::TestChain& t = fuzz::test_chain();
        auto* net = new network::NetworkManager(0, "127.0.0.1", fuzz::scratch_dir(), 8, 8, 60);
        net->set_blockchain(t.chain.get());
        net->set_mempool(&t.pool);
        auto* s = new RpcServer(0, "127.0.0.1");
        s->blockchain = t.chain.get();
        s->mempool = &t.pool;
        s->network = net;
        s->rpc_user = "fuzz";
        s->rpc_password = "pass";
        return s;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RpcServer& s = server();
    const std::string text(reinterpret_cast<const char*>(data), size);
    s.check_auth(text);
    // A text without a head is taken as the body alone.
    std::string body = RpcServer::parse_http_request(text);
    if (body.empty() && text.find("\r\n\r\n") == std::string::npos) body = text;
    JsonValue document;
    try {
        document = JsonValue::parse(body);
    } catch (const std::exception&) {
        return 0;
    }
    RpcRequest request = request_from_document(document);
    for (const char* caller : {"127.0.0.1", "10.1.2.3"}) {
        const RpcResponse response = s.handle_rpc_request(request, caller);
        const std::string reply = response.to_json();
        JsonValue parsed;
        try {
            parsed = JsonValue::parse(reply);
        } catch (const std::exception&) {
            FUZZ_CHECK(!"reply is not JSON");
        }
        FUZZ_CHECK(parsed.is_object());
    }
    return 0;
}
