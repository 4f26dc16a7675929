/*
 * Runs a one-thread HTTP server on a system-chosen loopback port. It reads one JSON-RPC request
 * per connection, records the method, and answers with the result of the handler registered
 * through on. Connections are served one at a time in accept order, so a slow handler delays the
 * next caller. The destructor shuts the listener down, which makes accept fail and lets the thread
 * return before the join.
 */
#include "support/fake_node.h"

#include <stdexcept>

namespace zelmor::test {

FakeNode::FakeNode() {
    // Port 0 lets the system pick a free port, which is read back on the next line.
    listener_ = platform::listen_tcp("127.0.0.1", 0, 16);
    if (!listener_) throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = platform::local_endpoint(listener_)->port;
    thread_ = std::thread([this] { run(); });
}

FakeNode::~FakeNode() {
    // Shutting the listener down ends the blocking accept in run, so the join does not wait
    // forever.
    platform::shutdown_socket(listener_);
    thread_.join();
}

void FakeNode::on(const std::string& method, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method] = std::move(handler);
}

std::vector<std::string> FakeNode::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeNode::run() {
    for (;;) {
        platform::Socket c = platform::accept_connection(listener_);
        if (!c) return;  // shut down
        // A receive timeout stops a silent client from holding the only server thread
        // indefinitely.
        platform::set_recv_timeout(c, 10000);
        serve(c);
    }
}

void FakeNode::serve(const platform::Socket& c) {
    std::string request;
    char buffer[4096];
    size_t head_end = std::string::npos;
    size_t body_length = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            // The body length is read once the blank line ending the headers arrives; only a
            // Content-Length inside the headers counts, and its name must match this exact case.
            head_end = request.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const size_t at = request.find("Content-Length:");
                if (at != std::string::npos && at < head_end) body_length = std::stoul(request.substr(at + 15));
            }
        }
        // The request is complete once it holds the headers, the 4 bytes of CRLFCRLF and the body:
        // headers ending at 120 with a length of 50 need 174 bytes.
        if (head_end != std::string::npos && request.size() >= head_end + 4 + body_length) break;
        platform::IoResult r = platform::recv_some(c, buffer, sizeof buffer);
        // A closed, failed or timed-out read drops the request without an answer.
        if (r.status != platform::IoStatus::ok) return;
        request.append(buffer, r.bytes);
    }
    const rpc::JsonValue call = rpc::JsonValue::parse(request.substr(head_end + 4, body_length));
    const std::string method = call.get("method").string_value;
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(method);
        // The handler is copied out under the lock and run without it, so a handler can call on or
        // calls without deadlock, and on can replace it meanwhile.
        if (auto it = handlers_.find(method); it != handlers_.end()) handler = it->second;
    }
    rpc::JsonValue reply;
    reply.set("jsonrpc", rpc::JsonValue("2.0"));
    reply.set("id", call.get("id"));
    try {
        if (!handler) throw std::runtime_error("Method not found");
        reply.set("result", handler(call.get("params")));
    } catch (const HangUp&) {
        return;
    } catch (const std::exception& e) {
        rpc::JsonValue error;
        error.set("code", rpc::JsonValue(-1));
        error.set("message", rpc::JsonValue(std::string(e.what())));
        reply.set("error", error);
    }
    const std::string body = reply.to_string();
    // Connection: close tells the client to expect one reply per connection, which matches run
    // serving each connection once.
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    platform::send_all(c, response.data(), response.size());
}

}  // namespace zelmor::test
