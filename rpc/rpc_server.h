// The node's JSON-RPC 2.0 server: HTTP/1.1 over TCP (IPv4), optionally in
// TLS, optionally behind HTTP Basic authentication.
//
// Connections: an HTTP/1.1 request without "Connection: close" keeps its
// connection open for the next request (Content-Length frames each body; an
// idle connection closes after `keep_alive_idle_ms`); HTTP/1.0 and
// "Connection: close" requests are answered and closed.
//
// Threads: a few I/O threads, each with its own poller, run TLS hand-shakes,
// read requests, check credentials, write replies and enforce every deadline
// for the connections they own, all on non-blocking sockets; each accepts
// newcomers for itself. A fixed pool of worker threads parses bodies and runs
// the methods for all of them. A connection holds a worker only from the
// moment its whole request is read until its reply is built (a kept-alive
// reply is then sent by that worker as far as the socket takes it, without
// waiting), so clients that send or read slowly, and clients without
// credentials, hold none. The connection limit and the request memory are
// shared by all I/O threads. stop() ends the I/O
// threads, lets every method in progress finish, joins every thread and closes
// every connection, so nothing of the server outlives stop() (or the
// destructor, which calls it).
//
// Memory: a request is bounded by the head and body limits and by a budget of
// JSON values; the requests being read and parsed at once share
// `max_request_memory` bytes, held for the buffer really allocated for the bytes
// that have arrived (reserved before it grows; never for a length only
// announced) and for the parse once the request is whole; a request that does
// not fit waits (no reading) until earlier ones finish, except small ones,
// which have an allowance of their own. Up to 16 emptied reply buffers of at
// most 1 MiB each are kept for the next replies.
//
// Replies count in the request memory from the moment they are built until
// their last byte is written (or their connection closes): a client that does
// not read its reply holds that memory, and is evicted like a slow sender when
// the table is full. A connection holds at most one such reply: its next
// pipelined request is read only once the previous reply is written.
//
// Workers: the workers parse every request and run the cheap methods (answers
// of a bounded size) themselves. Three kinds of method are handed, parsed, to
// lanes of their own, each with a few threads, so that none of them can hold
// every worker and the cheap reads always find one:
//  - methods that change state (sendrawtransaction, submitblock): the chain
//    lane, half the workers (at least one), so that a block, a reorganisation
//    or a snapshot image that keeps the chain's writers waiting holds no worker;
//  - the block template, which judges the whole pool against the chain: the
//    template lane, a quarter of the workers (at least one), so that however
//    many callers ask for templates, a transaction waits for none of them;
//  - methods whose replies grow with the chain or the pool (registered as
//    large reads: getutxos, listtransactions, getrawmempool): the large-reply lane, a quarter of the
//    workers (at least one), which starts one only while the request memory
//    has room, so large replies for clients that do not read wait instead of
//    piling up (the budget is exceeded by at most one reply per lane thread).
//    It takes requests by source address in turn, an address that holds no
//    unread reply first, and such an address may also use `reply_allowance`
//    beyond the budget: a caller's small listtransactions never waits behind
//    other addresses' replies that nobody reads (rpc_lane_order.h).
//
// Locks, each with what it guards:
//  - `methods_mutex` (shared): the method table; held (shared) for a method's
//    whole run. `state_mutex`: held for the whole run of a method that changes
//    state, so such methods run one at a time. `access_mutex`: the local-only
//    rule. Taken in that order, nothing else inside them but what the methods
//    themselves take (the chain's, the pool's, the network's locks).
//  - `evict_mutex`: one evictor at a time (a `Gate`); `gate_mutex`: the gate's
//    state, taken alone or under `evict_mutex`.
//  - each I/O loop's own mutex (`IoLoop::mu_`): that loop's connections, held
//    for a whole turn; several are taken only by the evictor, under
//    `evict_mutex`, in the loops' order.
//  - under a loop's mutex (or alone), one at a time: `tls_mutex` (`ssl_ctx`),
//    `queue_mutex` (the hand-over to workers), `verdict_mutex` and
//    `auth_log_mutex` (credential verdicts and their log line),
//    `large_replies_mutex` (kept reply buffers), and a lane's `mutex` (its
//    queue and turns).
//  - the request memory's own lock (`RequestMemory`), innermost but one: taken
//    under a lane's mutex or a loop's mutex, or alone; it calls a loop's
//    `done_mutex_` (the hand-back lists) to grant a waiting request, and calls
//    back into a lane's mutex only after letting go of its own.
//  - `done_mutex_`: innermost; nothing is taken under it.
// No thread takes these in any other order, so no two wait on each other.
//
// The node sets `blockchain`, `mempool`, `network`, `rpc_user` and
// `rpc_password` before start() and only reads them afterwards. The three
// components are not owned and must outlive the server's last stop().
#pragma once

#include "platform/socket.h"
#include "rpc/json.h"
#include "rpc/rpc_lane_order.h"
#include "rpc/rpc_request_memory.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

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

// The request a parsed body names; its params are moved out of `document`.
RpcRequest request_from_document(JsonValue& document);

// One reply envelope; a non-empty `error` marks a failure.
struct RpcResponse {
    JsonValue result;
    // The result's text, when the method wrote it itself; `result` is then null.
    std::string result_text;
    std::string error;
    std::string id;

    // {"id":..,"jsonrpc":"2.0","result":..} or
    // {"error":{"code":-1,"message":..},"id":..,"jsonrpc":"2.0"}.
    std::string to_json() const;
    // Appends the same text to out, writing the result in place (no copy of it).
    void write_json(std::string& out) const;
};

// Bounds on what clients can make the server hold. The defaults are the
// node's; tests shrink them.
struct RpcServerLimits {
    size_t max_head_bytes = 64 * 1024;        // request line and headers
    size_t max_body_bytes = 8 * 1024 * 1024;  // Content-Length above this is refused
    // JSON values in one request body: no method takes more than a handful,
    // and each costs ~120 bytes however short its text.
    size_t max_json_values = 65'536;
    // Requests being read and parsed at once share this many bytes (a
    // request holds its text as it arrives, and its worst-case parse once it
    // is whole).
    size_t max_request_memory = 128 * 1024 * 1024;
    // A connection that has not yet sent a complete head that passed
    // authentication must do so (TLS hand-shake included) within this.
    int head_timeout_ms = 5'000;
    // Reading one whole request once its first byte arrived, and writing one
    // reply, must each finish within this.
    int io_timeout_ms = 30'000;
    // A kept-alive connection with no request under way closes after this.
    int keep_alive_idle_ms = 15'000;
    // A body must arrive at this rate (bytes per second) over every window of
    // `body_grace_ms` from the end of its head on, so a body shorter than a
    // window's worth must be whole within one, and a body that came fast and
    // then stopped is cut a window after it stopped.
    size_t min_body_rate = 1024;
    int body_grace_ms = 5'000;
    // A failed authentication is answered only after this. It gives its
    // connection slot up at once and waits on a list of at most
    // `max_auth_delayed` entries (beyond that it waits on its slot).
    int auth_failure_delay_ms = 250;
    size_t max_auth_delayed = 256;
    // Verdicts on the credentials of connections that have not authenticated
    // yet, in any one second: per source address, and in all. A request
    // beyond either is answered 429 before its credentials are looked at, so
    // a guess costs the same time whatever it is. A right password gives its
    // verdict back. An address that presented the right credentials before
    // (in this run) is held to its own share only, so guesses from other
    // addresses cannot lock the owner out.
    size_t auth_verdicts_per_address = 4;
    size_t auth_verdicts_total = 64;
    // Requests whose whole cost is at most `small_request_bytes` may go this
    // far beyond `max_request_memory` (replies not counted), so a few large
    // bodies or large replies never make the small calls wait (64 connections
    // of that size fit in it).
    size_t small_request_bytes = 256 * 1024;
    size_t small_request_allowance = 16 * 1024 * 1024;
    // Large replies for an address that holds no unread reply may start while the request memory is
    // within this beyond `max_request_memory`, so replies that other addresses do not read cannot keep
    // a caller who reads waiting for the large-reply lane.
    size_t reply_allowance = 32 * 1024 * 1024;
    // Live connections. When all are taken, a newcomer evicts the connection
    // that began its current request longest ago and is still sending its
    // head or body, or whose reply waits on a client that does not read
    // (the one that stalled first); failing that the longest-idle kept-alive
    // one; failing that the newest request still waiting for memory, for a
    // worker or for a lane's thread. Only requests a thread is running (or
    // has taken and holds until the memory has room) are never evicted.
    size_t max_connections = 64;
    // Threads that parse and run methods; 0 picks one per processor (2 to 16).
    size_t worker_threads = 0;
    // Threads that own connections (one poller each); 0 picks half the processors (2 to 8).
    size_t io_threads = 0;
};

class RpcServer {
public:
    using Handler = std::function<JsonValue(const JsonValue&)>;
    // A method whose result is too large to build as a value first: it appends the result's JSON text
    // to the string, exactly as JsonValue::write_to would write the value, and fails by throwing before
    // or after appending (whatever it appended is then dropped).
    using TextHandler = std::function<void(const JsonValue&, std::string&)>;

    // Whether a method only reads (runs alongside others), only reads but
    // answers with a reply that grows with the chain or the pool (runs
    // alongside others, on the large-reply lane), changes the node's state
    // (runs alone among such methods), or reads but judges transactions
    // against the chain, which takes the chain's writer lock (runs alongside
    // others). Methods of the last two kinds may wait for a block, a
    // reorganisation or a snapshot image; they run on lanes of their own (the
    // chain lane and the template lane), so they never hold every worker.
    enum class MethodKind { reads, large_reads, changes_state, validates };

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

    // Binds, listens and starts the I/O and worker threads; true also when already running.
    bool start();
    // Stops accepting, ends every connection and joins every thread of the server.
    void stop();
    // Serves HTTPS from PEM files when both load and match (true); otherwise the
    // previous state stays, the reason is printed, and the result is false (also
    // when a path is empty). Applies to connections accepted afterwards.
    bool set_tls(const std::string& cert_file, const std::string& key_file);

    bool is_running() const { return running.load(); }
    // Connections currently holding a slot (accepted and not yet closed or refused).
    size_t live_connections() const { return live_count.load(); }
    // Block templates chosen from the whole pool so far, rather than served from the kept one or brought
    // up to date with the pool's changes.
    uint64_t templates_chosen() const;

    // The steps of serving one request, callable on their own. A method
    // registered without a kind is taken to change state.
    void register_method(const std::string& name, Handler handler);
    void register_method(const std::string& name, Handler handler, MethodKind kind);
    void register_method(const std::string& name, TextHandler handler, MethodKind kind);
    RpcResponse handle_rpc_request(const RpcRequest& request, const std::string& client_ip);
    // The same request, its reply envelope appended to out (a text method writes straight into it).
    void write_rpc_reply(const RpcRequest& request, const std::string& client_ip, std::string& out);
    bool is_command_allowed(const std::string& method, const std::string& client_ip) const;
    bool check_auth(const std::string& request) const;
    static std::string parse_http_request(const std::string& request);
    static std::string build_http_response(const std::string& body, int status_code);

    // The fixed reply to a request that fails check_auth.
    static const std::string& unauthorized_reply();
    // The fixed reply to a request refused because too many credentials were tried.
    static const std::string& too_many_attempts_reply();

private:
    struct Connection;  // rpc_server_internal.h
    struct Method {
        Handler handler;  // one of the two is set
        TextHandler text;
        MethodKind kind = MethodKind::changes_state;
    };
    // Finds the method, applies the local-only rule and the state lock, and runs `call` on it; a
    // missing or refused method, or an exception from `call`, sets response.error.
    void run_method(const RpcRequest& request, const std::string& client_ip, RpcResponse& response,
                    const std::function<void(const Method&)>& call);

    void register_default_handlers();  // the method table, in rpc_methods.cpp

    // The methods. Each takes the request's params as parsed (null when absent), reads only
    // `blockchain`, `mempool` and `network`, keeps nothing between calls but the last block template
    // (kept_template), and fails by throwing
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
    void write_listtransactions(const JsonValue& params, std::string& out);
    void write_getrawmempool(const JsonValue& params, std::string& out);
    void write_getmempooltransactions(const JsonValue& params, std::string& out);
    JsonValue handle_sendrawtransaction(const JsonValue& params);
    // Addresses and outputs (rpc_methods_address.cpp).
    JsonValue handle_getbalance(const JsonValue& params);
    JsonValue handle_getaddressinfo(const JsonValue& params);
    void write_getutxos(const JsonValue& params, std::string& out);
    JsonValue handle_getpubkeyforaddress(const JsonValue& params);
    // Mining (rpc_methods_mining.cpp).
    void write_getblocktemplate(const JsonValue& params, std::string& out);
    JsonValue handle_submitblock(const JsonValue& params);
    JsonValue handle_getmininginfo(const JsonValue& params);
    // Peers and pool size (rpc_methods.cpp).
    JsonValue handle_getpeerinfo(const JsonValue& params);
    JsonValue handle_getnetworkinfo(const JsonValue& params);
    JsonValue handle_getmempoolinfo(const JsonValue& params);

    // The I/O loops (rpc_server_io_loop.cpp, rpc_server_connection.cpp, rpc_server_eviction.cpp) and the
    // workers (rpc_server_workers.cpp).
    class IoLoop;
    struct IoLoopDeleter {
        void operator()(IoLoop* loop) const;
    };
    // Every loop watches the listener.
    std::unique_ptr<IoLoop, IoLoopDeleter> make_io_loop(const platform::Socket& listener);
    void io_main(size_t index);
    // Held by the one thread that stops every loop to make room for newcomers; while it lives,
    // loops wait in pass_gate() before their next turn.
    class Gate {
    public:
        explicit Gate(RpcServer& server);
        ~Gate();
        Gate(const Gate&) = delete;
        Gate& operator=(const Gate&) = delete;

    private:
        RpcServer& server_;
        std::lock_guard<std::mutex> evictor_;
    };
    void pass_gate();  // a loop, holding none of the loops' mutexes
    void wake_io();  // every loop
    void worker_main();
    // Answers a connection's whole request: parses it (parsed null) or runs the request already parsed,
    // sends the reply and hands the connection back to its I/O thread; a method that waits for the chain
    // is queued for the chain workers instead.
    void answer_job(Connection* c, const RpcRequest* parsed);
    // Parses one framed body into request; false, with the error reply's body appended to out, when it
    // does not parse.
    bool parse_body(std::string_view body, std::string& out, RpcRequest& request);
    // The lanes (rpc_server_workers.cpp): parsed requests queued for threads of their own.
    struct Lane {
        std::deque<std::pair<Connection*, RpcRequest>> jobs;  // guarded by mutex
        bool stop = false;                                    // guarded by mutex
        // Starts a job only while the request memory has room, in the order of choose_lane_request.
        bool needs_room = false;
        LaneTurns turns;      // when each address last had a job started; guarded by mutex
        uint64_t turn = 0;    // guarded by mutex
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::thread> threads;
    };
    // The lane that runs a method, or nullptr when the worker that parsed it runs it.
    Lane* lane_for(const std::string& method);
    void queue_lane_job(Lane& lane, Connection* c, RpcRequest request);
    void lane_main(Lane& lane);
    void start_lanes(size_t workers);
    void stop_lanes();  // lets the methods under way finish, drops the queued ones
    // Takes the next job of a lane that needs room, waiting until one may start (false when the server
    // stops meanwhile). Called with the lane's mutex held.
    bool next_job_with_room(Lane& lane, std::unique_lock<std::mutex>& lock,
                            std::pair<Connection*, RpcRequest>& job);
    // Ends the threads and closes every connection, without a message.
    void stop_threads();
    static std::string http_head(size_t body_size, int status_code, bool keep_alive);

    const uint16_t port;
    const std::string bind_address;
    const RpcServerLimits limits;
    std::atomic<bool> running{false};
    std::atomic<size_t> live_count{0};
    std::vector<std::unique_ptr<IoLoop, IoLoopDeleter>> loops;  // present while running
    std::vector<std::thread> io_threads;
    std::vector<std::thread> workers;

    // Shared by the I/O threads.
    std::atomic<size_t> drainers{0};  // refused connections being drained
    std::atomic<size_t> auth_delayed{0};  // failed authentications waiting out their delay
    std::atomic<size_t> finishing{0};  // workers sending a closing reply (each gives a slot up after)
    std::mutex evict_mutex;            // one Gate at a time
    std::atomic<bool> gate_closed{false};  // changed under gate_mutex
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    // Request memory (its own lock): requests that do not fit wait in its line, oldest first, and are
    // granted their memory by whichever thread frees enough.
    RequestMemory memory;
    void connect_memory();  // its hooks into the loops and the large-reply lane
    // When the last credential verdicts were given (milliseconds), per source address and in all, for the
    // verdict limits; guarded by verdict_mutex.
    struct VerdictLog {
        std::deque<int64_t> times;
    };
    std::map<std::string, VerdictLog> verdicts_by_address;
    VerdictLog verdicts_all;
    std::mutex verdict_mutex;
    // Addresses that presented the right credentials in this run (at most kSignedInAddresses of them);
    // guarded by verdict_mutex.
    std::set<std::string> signed_in_addresses;
    // Takes a verdict for a connection from `address` at `now_ms`, or says that one is over its limit.
    // `shared` tells whether it counts among the verdicts of all addresses (it does not for an address
    // that signed in before).
    bool take_verdict(const std::string& address, int64_t now_ms, bool& shared);
    // A right password gives the verdict it took back, and its address counts as signed in from now on.
    void return_verdict(const std::string& address, bool shared);
    uint64_t auth_failures = 0;  // since the last report; guarded by auth_log_mutex
    int64_t auth_log_next = 0;   // guarded by auth_log_mutex
    std::mutex auth_log_mutex;

    // Hand-over: the I/O thread queues connections whose request is read; a
    // worker takes one, builds its reply and hands it back.
    std::deque<Connection*> jobs;        // guarded by queue_mutex
    bool workers_stop = false;           // guarded by queue_mutex
    size_t spinning_workers = 0;         // guarded by queue_mutex
    size_t sleeping_workers = 0;         // guarded by queue_mutex
    std::atomic<size_t> queued_jobs{0};  // jobs.size(), for spinning workers to watch
    int64_t last_job_us = 0;             // guarded by queue_mutex
    int64_t job_gap_us = 1000;           // average time between jobs; guarded by queue_mutex
    std::mutex queue_mutex;
    std::condition_variable jobs_cv;

    // The last block template, kept in step with the pool and served again while the tip stays
    // (rpc_methods_mining.cpp).
    struct KeptTemplate;
    std::shared_ptr<KeptTemplate> kept_template;
    static std::shared_ptr<KeptTemplate> make_kept_template();

    // Buffers of large replies already sent, for the next replies written on a lane (rpc_server_workers.cpp).
    std::mutex large_replies_mutex;
    std::vector<std::string> large_replies;  // guarded by large_replies_mutex
    // Hands a sent reply's buffer back for reuse when it is a large one within bounds; false otherwise.
    bool keep_large_reply(std::string& body);

    Lane chain_lane;     // methods that change state
    Lane template_lane;  // the block template
    Lane large_lane;     // methods whose replies grow with the chain or the pool

    std::map<std::string, Method> methods;
    mutable std::shared_mutex methods_mutex;
    std::mutex state_mutex;  // held for the whole run of a method that changes state

    std::set<std::string> restricted_methods;
    std::set<std::string> local_addresses;
    mutable std::mutex access_mutex;

    std::string tls_cert_path;
    std::string tls_key_path;
    SSL_CTX* ssl_ctx = nullptr;
    mutable std::mutex tls_mutex;
};

}  // namespace zelmor::rpc
