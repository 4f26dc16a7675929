// The node's JSON-RPC 2.0 server: HTTP/1.1 over TCP (IPv4), optionally in
// TLS, optionally behind HTTP Basic authentication. One request and one reply
// per connection, then the connection closes.
//
// Threads: start() runs an accept thread; each accepted connection runs on a
// thread of its own, tracked by the server. stop() shuts the listening socket
// and every client socket down and joins all of these threads, so no thread
// of the server outlives stop() (or the destructor, which calls it).
//
// Locks: `methods_mutex` guards the method table and is held for the whole of
// every dispatch, so at most one method runs at a time; `access_mutex` (taken
// inside it) guards the local-only rule; `tls_mutex` guards `ssl_ctx`;
// `connections_mutex` guards the connection list.
//
// The node sets `blockchain`, `mempool`, `network`, `rpc_user` and
// `rpc_password` before start() and only reads them afterwards. The three
// components are not owned and must outlive the server's last stop().
#pragma once

#include "platform/socket.h"
#include "rpc/json.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

namespace zelmor {
class Blockchain;
class Mempool;
namespace network {
class NetworkManager;
}  // namespace network
}  // namespace zelmor

namespace zelmor::rpc {

// One decoded request. `method` and `id` are empty unless the body was an
// object whose member of that name is a JSON string.
struct RpcRequest {
    std::string method;
    JsonValue params;  // null when absent
    std::string id;
};

// One reply envelope; a non-empty `error` marks a failure.
struct RpcResponse {
    JsonValue result;
    std::string error;
    std::string id;

    // {"id":..,"jsonrpc":"2.0","result":..} or
    // {"error":{"code":-1,"message":..},"id":..,"jsonrpc":"2.0"}.
    std::string to_json() const;
};

// Bounds on what one client can make the server hold. The defaults are the
// node's; tests shrink them.
struct RpcServerLimits {
    size_t max_head_bytes = 64 * 1024;        // request line and headers
    size_t max_body_bytes = 8 * 1024 * 1024;  // Content-Length above this is refused
    // Each socket read and write, the TLS hand-shake, and the reading of one
    // whole request (hand-shake, head and body) must finish within this.
    int io_timeout_ms = 30'000;
    size_t max_connections = 64;  // live connections; further callers wait in the backlog
};

class RpcServer {
public:
    using Handler = std::function<JsonValue(const JsonValue&)>;

    Blockchain* blockchain = nullptr;
    Mempool* mempool = nullptr;
    network::NetworkManager* network = nullptr;
    std::string rpc_user;
    std::string rpc_password;

    RpcServer(uint16_t port, const std::string& bind_address);
    RpcServer(uint16_t port, const std::string& bind_address, const RpcServerLimits& limits);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Binds, listens and starts the accept thread; true also when already running.
    bool start();
    // Stops accepting, ends every connection and joins every thread of the server.
    void stop();
    // Serves HTTPS from PEM files when both load and match; otherwise the
    // previous state stays. Applies to connections accepted afterwards.
    void set_tls(const std::string& cert_file, const std::string& key_file);

    bool is_running() const { return running.load(); }
    // Connections currently held (accepted and not yet closed).
    size_t live_connections() const;

    // The steps of serving one request, callable on their own.
    void register_method(const std::string& name, Handler handler);
    RpcResponse handle_rpc_request(const RpcRequest& request, const std::string& client_ip);
    bool is_command_allowed(const std::string& method, const std::string& client_ip) const;
    bool check_auth(const std::string& request) const;
    static std::string parse_http_request(const std::string& request);
    static std::string build_http_response(const std::string& body, int status_code);

    // The fixed reply to a request that fails check_auth.
    static const std::string& unauthorized_reply();

private:
    struct Connection {
        std::thread thread;
        platform::Socket socket;              // guarded by connections_mutex
        std::atomic<int64_t> read_deadline{0};  // steady-clock ms while reading the request, else 0
        bool finished = false;                // guarded by connections_mutex
    };

    void register_default_handlers();  // the method table, in rpc_methods.cpp

    // The methods. Each takes the request's params as parsed (null when absent), reads only
    // `blockchain`, `mempool` and `network`, keeps nothing between calls, and fails by throwing
    // std::runtime_error with the text the caller sees after "Error: ".
    // Chain queries (rpc_methods.cpp).
    JsonValue handle_getblockcount(const JsonValue& params);
    JsonValue handle_getbestblockhash(const JsonValue& params);
    JsonValue handle_getblockhash(const JsonValue& params);
    JsonValue handle_getblock(const JsonValue& params);
    JsonValue handle_getblockheader(const JsonValue& params);  // not in the table; same as getblock
    // Transactions and the pool (rpc_methods_tx.cpp).
    JsonValue handle_gettransaction(const JsonValue& params);
    JsonValue handle_getrawtransaction(const JsonValue& params);
    JsonValue handle_listtransactions(const JsonValue& params);
    JsonValue handle_getrawmempool(const JsonValue& params);
    JsonValue handle_sendrawtransaction(const JsonValue& params);
    // Addresses and outputs (rpc_methods_address.cpp).
    JsonValue handle_getbalance(const JsonValue& params);
    JsonValue handle_getaddressinfo(const JsonValue& params);
    JsonValue handle_getutxos(const JsonValue& params);
    JsonValue handle_getpubkeyforaddress(const JsonValue& params);
    // Mining (rpc_methods_mining.cpp).
    JsonValue handle_getblocktemplate(const JsonValue& params);
    JsonValue handle_submitblock(const JsonValue& params);
    JsonValue handle_getmininginfo(const JsonValue& params);
    // Peers and pool size (rpc_methods.cpp).
    JsonValue handle_getpeerinfo(const JsonValue& params);
    JsonValue handle_getnetworkinfo(const JsonValue& params);
    JsonValue handle_getmempoolinfo(const JsonValue& params);

    void run();
    void serve_connection(Connection& conn);
    void handle_client(Connection& conn, const platform::Socket& client);
    // Joins finished connection threads and shuts down readers past their deadline.
    void reap_connections();

    const uint16_t port;
    const std::string bind_address;
    const RpcServerLimits limits;
    std::atomic<bool> running{false};
    std::thread server_thread;
    platform::Socket listen_socket;

    std::map<std::string, Handler> methods;
    std::mutex methods_mutex;

    std::set<std::string> restricted_methods;
    std::set<std::string> local_addresses;
    mutable std::mutex access_mutex;

    std::string tls_cert_path;
    std::string tls_key_path;
    SSL_CTX* ssl_ctx = nullptr;
    mutable std::mutex tls_mutex;

    std::list<Connection> connections;
    mutable std::mutex connections_mutex;
    std::condition_variable connections_cv;  // a connection finished, or stop
};

}  // namespace zelmor::rpc
