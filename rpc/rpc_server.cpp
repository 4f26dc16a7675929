// Life cycle of the server and the HTTP texts it writes.
#include "rpc/rpc_server.h"

#include "platform/signals.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

namespace zelmor::rpc {

RpcServer::RpcServer(uint16_t port, const std::string& bind_address)
    : RpcServer(port, bind_address, RpcServerLimits{}) {}

RpcServer::RpcServer(uint16_t port_, const std::string& bind_address_, const RpcServerLimits& limits_)
    : port(port_),
      bind_address(bind_address_),
      limits(limits_),
      memory(RequestMemory::Limits{limits_.max_request_memory, limits_.small_request_bytes,
                                   limits_.small_request_allowance, limits_.reply_allowance}) {
    connect_memory();
    restricted_methods = {"sendrawtransaction", "submitblock"};
    local_addresses = {"127.0.0.1", "::1"};
    large_lane.needs_room = true;
    kept_template = make_kept_template();
    register_default_handlers();
}

RpcServer::~RpcServer() {
    stop();
    std::lock_guard<std::mutex> lock(tls_mutex);
    if (ssl_ctx != nullptr) {
        SSL_CTX_free(ssl_ctx);
        ssl_ctx = nullptr;
    }
}

bool RpcServer::start() {
    if (running.load()) return true;
    // TLS writes go through OpenSSL's own socket calls, which cannot pass
    // MSG_NOSIGNAL: a client that hangs up must not end the process.
    platform::ignore_sigpipe();
    platform::ListenError err = platform::ListenError::none;
    int system_error = 0;
    // The largest backlog: under the connection limit, no client's SYN is
    // dropped and left to its retry timers while the I/O thread catches up.
    platform::Socket s =
        platform::listen_tcp(bind_address, port, platform::max_listen_backlog(), &err, &system_error);
    switch (err) {
        case platform::ListenError::create: std::cerr << "[RPC] Failed to create socket\n"; return false;
        case platform::ListenError::bind:
            // The system's reason, and the option that changes what failed.
            if (!platform::parse_ipv4(bind_address)) {
                std::cerr << "[RPC] Failed to bind to " + bind_address + ":" + std::to_string(port) +
                                 ": not an IPv4 address (choose another with --rpcbind)\n";
            } else {
                std::cerr << "[RPC] Failed to bind to " + bind_address + ":" + std::to_string(port) + ": " +
                                 platform::system_error_text(system_error) +
                                 (system_error == EADDRNOTAVAIL
                                      ? " (not an address of this machine: choose another with --rpcbind)\n"
                                      : " (another program may hold it: choose another port with --rpcport)\n");
            }
            return false;
        case platform::ListenError::listen: std::cerr << "[RPC] Failed to listen\n"; return false;
        case platform::ListenError::none: break;
    }
    platform::set_non_blocking(s, true);

    size_t worker_count = limits.worker_threads;
    if (worker_count == 0) worker_count = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16);
    size_t loop_count = limits.io_threads;
    if (loop_count == 0) loop_count = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
    try {
        memory.reset();
        drainers.store(0);
        auth_delayed.store(0);
        for (size_t i = 0; i < loop_count; ++i) loops.push_back(make_io_loop(s));
        s.reset();  // the loops hold the listener
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            workers_stop = false;
        }
        running.store(true);
        for (size_t i = 0; i < worker_count; ++i) workers.emplace_back(&RpcServer::worker_main, this);
        start_lanes(worker_count);
        for (size_t i = 0; i < loop_count; ++i) io_threads.emplace_back(&RpcServer::io_main, this, i);
    } catch (const std::exception&) {
        running.store(true);  // let stop() undo whatever was started
        stop_threads();
        std::cerr << "[RPC] Failed to listen\n";
        return false;
    }
    std::cout << "[RPC] Server started on " + bind_address + ":" + std::to_string(port) + "\n";
    return true;
}

void RpcServer::stop() {
    if (!running.load()) return;
    stop_threads();
    std::cout << "[RPC] Server stopped\n";
}

void RpcServer::stop_threads() {
    if (!running.exchange(false)) return;
    wake_io();
    for (auto& t : io_threads)
        if (t.joinable()) t.join();
    io_threads.clear();
    // Methods under way finish; queued requests are dropped with their connections.
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        workers_stop = true;
        jobs.clear();
        queued_jobs.store(0);
    }
    jobs_cv.notify_all();
    for (auto& w : workers)
        if (w.joinable()) w.join();
    workers.clear();
    // After the workers, which may still hand them a request.
    stop_lanes();
    memory.reset();
    loops.clear();  // closes the listener and every connection
    live_count.store(0);
    drainers.store(0);
    auth_delayed.store(0);
}

std::string RpcServer::parse_http_request(const std::string& request) {
    size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : request.substr(at + 4);
}

std::string RpcServer::build_http_response(const std::string& body, int status_code) {
    std::string reply = http_head(body.size(), status_code, false);
    reply.append(body);
    return reply;
}

std::string RpcServer::http_head(size_t body_size, int status_code, bool keep_alive) {
    std::string head;
    head.reserve(128);
    head.append("HTTP/1.1 ")
        .append(std::to_string(status_code))
        .append(" OK\r\nContent-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(body_size))
        .append(keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    return head;
}

}  // namespace zelmor::rpc
