// A stand-in node on 127.0.0.1 that answers JSON-RPC calls by method name,
// for tests of code that talks to a node through zelmor::rpc::RpcClient.
#pragma once

#include "platform/socket.h"
#include "rpc/json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelmor::test {

class FakeNode {
public:
    // Returns the call's "result"; a thrown std::exception becomes the
    // reply's JSON-RPC error with its text. Runs on the node's thread.
    using Handler = std::function<rpc::JsonValue(const rpc::JsonValue& params)>;
    // Thrown by a handler: the node closes the connection without any answer, as a node does
    // that took the request and then died or was cut off.
    struct HangUp {};

    FakeNode();
    ~FakeNode();
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    uint16_t port() const { return port_; }
    // Replaces the handler of one method; a method without one answers with an error.
    void on(const std::string& method, Handler handler);
    // Every method called so far, in order.
    std::vector<std::string> calls() const;

private:
    void run();
    void serve(const platform::Socket& connection);

    platform::Socket listener_;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<std::string> calls_;
    std::thread thread_;
};

}  // namespace zelmor::test
