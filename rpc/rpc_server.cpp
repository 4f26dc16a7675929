// Life cycle of the server, the accept loop, and serving one connection.
#include "rpc/rpc_server.h"

#include "platform/signals.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace zelmor::rpc {
namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// How often the accept loop wakes to retire connections when nothing arrives.
constexpr int kAcceptWakeMs = 200;
// Pause after a failed accept (for example out of descriptors) so that the
// failure does not turn into a busy loop.
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(50);
// How long a refused request's remaining bytes are read and dropped.
constexpr auto kRefusalDrain = std::chrono::milliseconds(1000);
// One read: the buffer keeps a byte for the terminating 0.
constexpr size_t kReadBuffer = 8192;

const char kHeadEnd[] = "\r\n\r\n";

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Reads and writes one connection, in TLS or not.
class Channel {
public:
    Channel(const platform::Socket& socket, SSL* ssl) : socket_(socket), ssl_(ssl) {}

    // Bytes read; below 1 on close, error or time-out.
    int read(char* buf, int size) {
        if (ssl_ != nullptr) return SSL_read(ssl_, buf, size);
        platform::IoResult r = platform::recv_some(socket_, buf, static_cast<size_t>(size));
        return r.status == platform::IoStatus::ok ? static_cast<int>(r.bytes) : -1;
    }

    bool write_all(const std::string& data) {
        if (ssl_ == nullptr) return platform::send_all(socket_, data.data(), data.size());
        size_t done = 0;
        while (done < data.size()) {
            size_t chunk = std::min<size_t>(data.size() - done, 1u << 30);
            int n = SSL_write(ssl_, data.data() + done, static_cast<int>(chunk));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    const platform::Socket& socket_;
    SSL* ssl_;
};

// Appends the bytes read up to the first 0 byte: a 0 byte ends what a read contributes.
void append_until_nul(std::string& text, const char* buf, int n) {
    const void* nul = std::memchr(buf, 0, static_cast<size_t>(n));
    size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - buf) : static_cast<size_t>(n);
    text.append(buf, len);
}

enum class LengthParse { absent, ok, invalid };

// The value of the first "content-length:" header (any letter case), read as
// a signed decimal with anything after its digits ignored. Negative values,
// values without digits and values beyond int64 are invalid.
LengthParse content_length(const std::string& request, size_t head_end, int64_t& value) {
    std::string head = request.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::string kName = "content-length:";
    size_t p = head.find(kName);
    if (p == std::string::npos) return LengthParse::absent;
    size_t e = request.find("\r\n", p);
    if (e == std::string::npos) e = request.size();
    size_t i = p + kName.size();
    while (i < e && (request[i] == ' ' || request[i] == '\t')) ++i;
    bool negative = false;
    if (i < e && (request[i] == '+' || request[i] == '-')) negative = request[i++] == '-';
    if (i >= e || !std::isdigit(static_cast<unsigned char>(request[i]))) return LengthParse::invalid;
    int64_t v = 0;
    for (; i < e && std::isdigit(static_cast<unsigned char>(request[i])); ++i) {
        int d = request[i] - '0';
        if (v > (INT64_MAX - d) / 10) return LengthParse::invalid;
        v = v * 10 + d;
    }
    if (negative && v != 0) return LengthParse::invalid;
    value = v;
    return LengthParse::ok;
}

std::string error_reply(const std::string& text) {
    RpcResponse response;
    response.error = text;
    return RpcServer::build_http_response(response.to_json(), 200);
}

}  // namespace

RpcServer::RpcServer(uint16_t port, const std::string& bind_address)
    : RpcServer(port, bind_address, RpcServerLimits{}) {}

RpcServer::RpcServer(uint16_t port_, const std::string& bind_address_, const RpcServerLimits& limits_)
    : port(port_), bind_address(bind_address_), limits(limits_) {
    restricted_methods = {"sendrawtransaction", "submitblock"};
    local_addresses = {"127.0.0.1", "::1"};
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
    platform::Socket s = platform::listen_tcp(bind_address, port, 10, &err);
    switch (err) {
        case platform::ListenError::create: std::cerr << "[RPC] Failed to create socket\n"; return false;
        case platform::ListenError::bind:
            std::cerr << "[RPC] Failed to bind to " + bind_address + ":" + std::to_string(port) + "\n";
            return false;
        case platform::ListenError::listen: std::cerr << "[RPC] Failed to listen\n"; return false;
        case platform::ListenError::none: break;
    }
    // Non-blocking so that a connection reset between poll and accept cannot
    // block the loop.
    platform::set_non_blocking(s, true);
    listen_socket = s;
    running.store(true);
    try {
        server_thread = std::thread(&RpcServer::run, this);
    } catch (const std::exception&) {
        running.store(false);
        listen_socket.reset();
        std::cerr << "[RPC] Failed to listen\n";
        return false;
    }
    std::cout << "[RPC] Server started on " + bind_address + ":" + std::to_string(port) + "\n";
    return true;
}

void RpcServer::stop() {
    if (!running.exchange(false)) return;
    platform::shutdown_socket(listen_socket);
    connections_cv.notify_all();
    if (server_thread.joinable()) server_thread.join();
    listen_socket.reset();

    // Wake every connection thread out of its reads and writes, then wait for all.
    std::list<Connection> all;
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        for (auto& c : connections) platform::shutdown_socket(c.socket);
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(connections_mutex);
            if (connections.empty()) break;
            all.splice(all.end(), connections);
        }
        for (auto& c : all)
            if (c.thread.joinable()) c.thread.join();
        all.clear();
    }
    std::cout << "[RPC] Server stopped\n";
}

size_t RpcServer::live_connections() const {
    std::lock_guard<std::mutex> lock(connections_mutex);
    return connections.size();
}

void RpcServer::reap_connections() {
    std::list<Connection> done;
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        const int64_t now = now_ms();
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if (it->finished) {
                done.splice(done.end(), connections, it);
            } else {
                // A client that sends too slowly: its reads end and it gets no reply.
                // The exchange loses to a connection thread that finished reading first.
                int64_t deadline = it->read_deadline.load();
                if (deadline != 0 && now > deadline && it->read_deadline.compare_exchange_strong(deadline, 0))
                    platform::shutdown_socket(it->socket);
            }
            it = next;
        }
    }
    for (auto& c : done)
        if (c.thread.joinable()) c.thread.join();
}

void RpcServer::run() {
    while (running.load()) {
        reap_connections();
        {
            std::unique_lock<std::mutex> lock(connections_mutex);
            if (connections.size() >= limits.max_connections) {
                // Full: newcomers wait in the listen backlog until a connection ends.
                connections_cv.wait_for(lock, std::chrono::milliseconds(kAcceptWakeMs));
                continue;
            }
        }
        if (!platform::wait_readable(listen_socket, kAcceptWakeMs)) continue;
        platform::IoStatus status = platform::IoStatus::ok;
        platform::Socket client = platform::accept_connection(listen_socket, nullptr, &status);
        if (!client) {
            if (!running.load()) return;
            if (status == platform::IoStatus::would_block) continue;
            std::cerr << "[RPC] Failed to accept connection\n";
            std::this_thread::sleep_for(kAcceptFailurePause);
            continue;
        }
        platform::set_recv_timeout(client, limits.io_timeout_ms);
        platform::set_send_timeout(client, limits.io_timeout_ms);

        std::lock_guard<std::mutex> lock(connections_mutex);
        Connection& conn = connections.emplace_back();
        conn.socket = client;
        conn.read_deadline.store(now_ms() + limits.io_timeout_ms);
        try {
            conn.thread = std::thread(&RpcServer::serve_connection, this, std::ref(conn));
        } catch (const std::exception&) {
            connections.pop_back();  // out of threads: this caller is dropped
        }
    }
}

void RpcServer::serve_connection(Connection& conn) {
    platform::Socket client;
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        client = conn.socket;
    }
    try {
        handle_client(conn, client);
    } catch (const std::exception& e) {
        std::cerr << std::string("[RPC] Connection error: ") + e.what() + "\n";
    } catch (...) {
        std::cerr << "[RPC] Connection error\n";
    }
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(connections_mutex);
    conn.socket.reset();
    conn.finished = true;
    connections_cv.notify_all();
    // The descriptor closes when `client` goes out of scope, after the lock.
}

void RpcServer::handle_client(Connection& conn, const platform::Socket& client) {
    SslPtr ssl;
    {
        std::lock_guard<std::mutex> lock(tls_mutex);
        if (ssl_ctx != nullptr) {
            ssl.reset(SSL_new(ssl_ctx));
            if (!ssl) {
                std::cerr << "[RPC] TLS: SSL_new failed\n";
                return;
            }
        }
    }
    if (ssl) {
        if (SSL_set_fd(ssl.get(), client.fd()) != 1 || SSL_accept(ssl.get()) != 1) return;
    }
    Channel channel(client, ssl.get());
    char buf[kReadBuffer];

    // A caller whose address cannot be read is not local.
    std::string client_ip = "unknown";
    if (auto peer = platform::peer_endpoint(client)) client_ip = peer->ip_text();

    auto reply_and_close = [&](const std::string& reply) {
        channel.write_all(reply);
        if (ssl) SSL_shutdown(ssl.get());
    };
    // For a request refused before it was read whole: closing with unread
    // bytes would reset the connection and could destroy the reply before
    // the client reads it, so the rest is read and dropped for a short while.
    auto refuse = [&](const std::string& text) {
        reply_and_close(error_reply(text));
        platform::shutdown_send(client);
        const auto until = Clock::now() + kRefusalDrain;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || !platform::wait_readable(client, static_cast<int>(left))) break;
            if (platform::recv_some(client, buf, sizeof buf).status != platform::IoStatus::ok) break;
        }
    };

    // Head: until the blank line, within the head limit.
    std::string request;
    size_t head_end = std::string::npos;
    bool head_too_large = false;
    for (;;) {
        int n = channel.read(buf, static_cast<int>(kReadBuffer - 1));
        if (n < 1) break;
        const size_t searched = request.size() >= 3 ? request.size() - 3 : 0;
        append_until_nul(request, buf, n);
        head_end = request.find(kHeadEnd, searched);
        if (head_end != std::string::npos) {
            head_too_large = head_end > limits.max_head_bytes;
            break;
        }
        if (request.size() > limits.max_head_bytes) {
            head_too_large = true;
            break;
        }
    }
    if (head_too_large) return refuse("Request too large");

    // Body: up to Content-Length when the head announces one.
    if (head_end != std::string::npos) {
        int64_t length = 0;
        switch (content_length(request, head_end, length)) {
            case LengthParse::invalid: return refuse("Invalid Content-Length");
            case LengthParse::absent: break;
            case LengthParse::ok: {
                if (static_cast<uint64_t>(length) > limits.max_body_bytes)
                    return refuse("Request too large");
                uint64_t received = request.size() - head_end - 4;
                request.reserve(head_end + 4 + static_cast<size_t>(length));
                while (received < static_cast<uint64_t>(length)) {
                    int n = channel.read(buf, static_cast<int>(kReadBuffer - 1));
                    if (n < 1) break;
                    append_until_nul(request, buf, n);
                    received += static_cast<uint64_t>(n);
                }
                break;
            }
        }
    }
    // A request cut off by the time limit is not served: the client is gone or stalled.
    if (conn.read_deadline.exchange(0) == 0) return;

    if (!check_auth(request)) return reply_and_close(unauthorized_reply());

    std::string body = parse_http_request(request);
    request.clear();
    request.shrink_to_fit();
    JsonValue document;
    try {
        document = JsonValue::parse(body);
    } catch (const std::exception&) {
        return reply_and_close(error_reply("Parse error"));
    }
    body.clear();
    body.shrink_to_fit();

    RpcRequest rpc_request;
    if (document.is_object()) {
        auto& members = document.object_members;
        if (auto it = members.find("method"); it != members.end()) rpc_request.method = it->second.string_value;
        if (auto it = members.find("params"); it != members.end()) rpc_request.params = std::move(it->second);
        if (auto it = members.find("id"); it != members.end()) rpc_request.id = it->second.string_value;
    }
    RpcResponse response = handle_rpc_request(rpc_request, client_ip);
    reply_and_close(build_http_response(response.to_json(), 200));
}

std::string RpcServer::parse_http_request(const std::string& request) {
    size_t at = request.find(kHeadEnd);
    return at == std::string::npos ? std::string() : request.substr(at + 4);
}

std::string RpcServer::build_http_response(const std::string& body, int status_code) {
    std::string head = "HTTP/1.1 " + std::to_string(status_code) +
                       " OK\r\n"
                       "Content-Type: application/json\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) +
                       "\r\n"
                       "Connection: close\r\n"
                       "\r\n";
    std::string reply;
    reply.reserve(head.size() + body.size());
    reply.append(head).append(body);
    return reply;
}

}  // namespace zelmor::rpc
