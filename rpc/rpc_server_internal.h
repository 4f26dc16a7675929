// Private to the JSON-RPC server's own files: the connection record, the I/O
// loop's declaration, and the helpers and constants they share. The server's
// parts live in:
//   rpc_server.cpp            life cycle, HTTP texts
//   rpc_dispatch.cpp          method table, local-only rule, reply envelope
//   rpc_server_connection.cpp a connection's sending, writing, refusing, closing
//   rpc_server_io_loop.cpp    the I/O loops: accepting, events, reading and
//                             framing, hand-over to workers, deadlines
//   rpc_request_memory.cpp    the request memory and its rule
//   rpc_server_eviction.cpp   the connection limit: slots, eviction, refusal
//   rpc_server_workers.cpp    the worker pool and the lanes
//   rpc_server_verdicts.cpp   credentials and the verdict limits
//
// How the I/O loops and the workers share the connections:
//
// Each I/O thread runs one loop that owns a share of the connections. It runs
// TLS hand-shakes, reads and frames requests, checks credentials, reserves
// request memory, writes replies and enforces deadlines, on non-blocking
// sockets, so a client costs no thread while it connects, sends, waits or
// reads. Every loop watches the listener (each connection wakes one of them)
// and keeps the newcomers it accepts. A connection whose request is read whole
// is queued for a worker; while a worker has it, its loop does not touch it
// (it only watches the clock), and the worker hands it back to that loop with
// its reply.
//
// A loop's state is guarded by its own mutex, which its thread holds for a
// whole turn and lets go only while it waits for events. A loop that accepted
// newcomers while every slot was taken lets go of its own mutex at the end of
// its turn and then takes all of them, in order, to pick the connection to
// evict among all loops; no thread takes another loop's mutex while it holds
// one, except in that order, so no two wait on each other. Meanwhile a gate
// holds every loop back before its next turn (a mutex is not fair: a loop
// that lets go of its own and takes it again at once would keep the other
// thread waiting for many turns).
#pragma once

#include "platform/spin_wait.h"
#include "rpc/rpc_http_framing.h"
#include "rpc/rpc_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string_view>
#include <unordered_map>

namespace zelmor::rpc {

inline int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline constexpr uint64_t kListenerToken = 0;
// Deadlines are checked this often; the poller never sleeps longer.
inline constexpr int kTickMs = 50;
// How long a refused request's remaining bytes are read and dropped, so that
// closing with unread bytes does not reset the connection and destroy the
// reply before the client reads it.
inline constexpr int kRefusalDrainMs = 1000;
// Connections accepted per wake-up, so accepting cannot starve the others.
inline constexpr int kAcceptBurst = 64;
inline constexpr size_t kReadChunk = 64 * 1024;
// A body's pace is marked this often (and judged over the window of RpcServerLimits::body_grace_ms).
inline constexpr int64_t kPaceMarkMs = 1000;
// A request buffer grows to at least this (then by doubling, up to the request's announced size), and one
// kept beyond this after its request is answered is replaced by a buffer of what is left in it.
inline constexpr size_t kMinRequestBuffer = 16 * 1024;
// At most one line per this interval about failed authentications.
inline constexpr int64_t kAuthLogIntervalMs = 10'000;
// Addresses remembered as having presented the right credentials (only the owner can add to them).
inline constexpr size_t kSignedInAddresses = 1024;
// Reply buffers kept for reuse, and the largest one kept: a large reply written into a buffer that
// already has its pages costs no page faults and no heap growth and trim on every request.
inline constexpr size_t kSpareReplies = 16;
inline constexpr size_t kSpareReplyBytes = 1024 * 1024;
// Beyond those, the server keeps a few buffers of large replies once sent, up to this size each, for the
// replies written on lanes (the block template, the large-reply methods): a template (at most about 2.5 MB)
// is then written into pages already mapped, not into a fresh mapping each call. A buffer that grew past it
// is released once its reply is out.
inline constexpr size_t kLargeReplyBytes = 4 * 1024 * 1024;
inline constexpr size_t kLargeReplies = 4;

// Idle workers that wait awake for the next job, and for how long before they sleep.
inline constexpr size_t kSpinningWorkers = 2;
inline constexpr std::chrono::microseconds kWorkerSpin{50};
// How long an I/O thread waits for a worker that is sending a reply to hand its connection back.
inline constexpr std::chrono::microseconds kHandBackWait{50};
// How long a newcomer that found every slot taken waits for workers that are about to free one.
inline constexpr std::chrono::milliseconds kFinishingWait{2};

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

enum class Io { ok, want_read, want_write, closed, error };

inline Io tls_status(SSL* ssl, int r) {
    const int e = SSL_get_error(ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) return Io::want_read;
    if (e == SSL_ERROR_WANT_WRITE) return Io::want_write;
    if (e == SSL_ERROR_ZERO_RETURN) return Io::closed;
    return Io::error;
}

inline std::string error_body(const std::string& text) {
    RpcResponse response;
    response.error = text;
    return response.to_json();
}

struct RpcServer::Connection final : RequestMemory::Owner {
    IoLoop* loop = nullptr;  // the loop that owns it
    enum class State {
        handshake,       // TLS hand-shake under way
        reading,         // reading a request (or idle between kept-alive requests)
        waiting_memory,  // head read; waiting for the shared request memory
        auth_delay,      // failed authentication; answered when the delay ends
        in_worker,       // queued for or held by a worker: the I/O thread keeps off
        writing,         // writing a reply
        draining,        // refused: reply sent, the rest read and dropped, no slot held
        closed,          // done; removed from the table at the end of the loop's turn
    };

    uint64_t id = 0;
    platform::Socket socket;
    SslPtr ssl;
    std::string client_ip;
    explicit Connection(const RpcServerLimits& limits) : framer(limits.max_head_bytes, limits.max_body_bytes) {
        mem.owner = this;
    }

    State state = State::reading;
    unsigned interest = platform::Poller::read;
    bool in_poller = true;
    bool holds_slot = true;
    int64_t accepted_ms = 0;
    int64_t deadline_ms = 0;
    int64_t idle_since_ms = 0;  // when the last reply went out (kept-alive, idle)
    bool head_seen = false;     // a complete head arrived on this connection
    bool authenticated = false; // a head passed check_auth (or none is needed)
    bool peer_closed = false;   // the client ended its sending side

    // The current request and whatever followed it: bytes [0, framer.request_bytes()) are the
    // request once it is whole.
    std::string in;
    RequestFramer framer;
    int64_t request_since_ms = 0;  // the current request's first byte (accepted_ms for the first)
    // The body's pace: (time, body bytes held) marks about a second apart, oldest first, from the end of its
    // head on (started again after a wait for memory).
    std::array<std::pair<int64_t, uint64_t>, 8> pace{};
    size_t pace_marks = 0;
    int64_t write_progress_ms = 0;  // the reply began, or last moved on
    bool verdict_taken = false;     // its credentials took one of the verdicts of the last second
    bool verdict_shared = false;    // that verdict counts among the verdicts of all addresses
    bool auth_listed = false;      // waiting out a failed authentication's delay, on no slot
    RequestMemory::Holder mem;  // its share of the server's request memory
    // Its wait for memory ended: tells its loop (under the request memory's lock).
    void memory_granted() override;

    // Hand-over to the worker.
    std::string_view job_body;
    bool job_failed = false;
    // Handed back by the worker; set under its loop's done_mutex_, read without it by the loop.
    std::atomic<bool> completed{false};
    bool wake_on_complete = false;  // the loop saw an event meanwhile; guarded by done_mutex_
    // The worker has built the reply and is sending it: it hands back within microseconds.
    std::atomic<bool> worker_sending{false};
    // The worker sent a closing reply whole, shut the sending side and gave the slot back.
    bool finished_by_worker = false;

    // The reply.
    std::string out_head;
    std::string out_body;
    size_t out_done = 0;
    bool close_after_write = false;
    bool drain_after_write = false;

    bool idle() const { return state == State::reading && head_seen && in.empty(); }

    // Sends what is left of the reply until it is all out (ok), the socket is full (want_*), or it
    // fails. Only the connection's current owner calls it: the I/O thread, or the worker holding it.
    Io send_reply();
};

class RpcServer::IoLoop {
public:
    IoLoop(RpcServer& server, platform::Socket listener);
    ~IoLoop();

    void run();

    void wake() { poller_.wake(); }

    // From a worker: the connection's reply is ready (or its request failed). A kept-alive reply the
    // worker sent whole, with nothing more read, needs nothing soon: the loop takes it back at its next
    // turn, which the client's next request (or the clock) brings, unless the loop already saw an event
    // on it.
    void complete(Connection* c, bool reply_out);

    // From any thread, under the request memory's lock: the waiting connection now holds its memory.
    void granted(uint64_t id);

    // Gives back the connection's request memory (or its place in the line for it). From the connection's
    // loop, or from the worker holding it. `keep`: the connection goes on holding this much (what its
    // buffer really takes).
    void release(Connection& c, size_t keep = 0) { srv_.memory.release(c.mem, keep); }

private:
    using State = Connection::State;

    // ---- accepting ------------------------------------------------------------------------------

    void accept_burst();

    // Out of descriptors (or memory): the pending connection stays queued and the listener stays
    // readable, so this loop stops watching it until its next sweep instead of failing in a tight
    // loop, and says so at most once per interval.
    void accept_failed(int64_t now);

    // One slot of the connection limit, if any is free. Any loop may take one; a loop gives one
    // back only under its own mutex, so a thread that holds every loop's mutex sees the count still.
    bool take_slot();

    // Newcomers that found every slot taken, with no loop mutex held by the caller.
    void admit_when_full();

    // Takes a newcomer for which a slot was taken; the caller holds this loop's mutex. A newcomer
    // that cannot be set up is closed and its slot given back.
    void adopt(platform::Socket s, const platform::Ipv4Endpoint& peer, int64_t now);

    // Makes room for a newcomer, over all loops (whose mutexes the caller holds). First choice: the
    // connection that has held its slot longest without moving on, among those still sending their head
    // or body (however slow, they have had their chance; ranked by their request's first byte) and those
    // whose reply waits on a client that does not read it (ranked by the reply's last progress). Then the
    // connection idle longest between kept-alive requests. Then the newest whole request still waiting for
    // memory or for a worker. Only a request a worker is running is never evicted, so a full table makes
    // room unless every slot is running a method.
    bool evict_one();

    // The newest request queued for a worker, or else for a lane, that no thread has taken yet, taken off its
    // queue; its loop's mutex is held by the caller. Null when every queued request is already being run.
    Connection* take_back_queued_job();

    // Every slot holds a request under way: the newcomer gets a short refusal.
    void refuse_newcomer(platform::Socket s, int64_t now);

    // ---- events ---------------------------------------------------------------------------------

    void on_event(Connection& c, const platform::Poller::Event& ev);

    void set_interest(Connection& c, unsigned interest);

    Io tls_status(Connection& c, int r) { return zelmor::rpc::tls_status(c.ssl.get(), r); }

    Io read_some(Connection& c, char* buf, size_t cap, size_t& n);

    void handshake(Connection& c);

    // ---- reading and framing --------------------------------------------------------------------

    bool request_framed(const Connection& c) const { return c.framer.request_bytes() != 0; }

    void read(Connection& c);

    void start_request(Connection& c, int64_t now);

    // Looks at what has arrived of the current request and moves it on: refusal, authentication,
    // memory, hand-over.
    void frame(Connection& c);

    // The head is whole. False when the request went elsewhere (refused or delayed).
    bool on_head(Connection& c);

    bool authenticate(Connection& c, std::string_view head);

    // The failure gives its slot up at once (it must not keep an honest client out while it waits)
    // and waits out its delay on a list of its own; when that list is full, it closes unanswered.
    void auth_failed(Connection& c);

    // What parsing the whole request can cost at most: its text, the strings copied out of it, and
    // a value node per body byte up to the value budget.
    size_t request_cost(const Connection& c) const;

    // Makes the buffer hold at least `need` bytes: doubling, up to the size the head announced, with the
    // memory reserved first (the old buffer and the new one both, while the bytes move) and given back down
    // to the new buffer after. False when it waits for that memory.
    bool grow(Connection& c, size_t need);

    // Makes the connection hold at least `cost` bytes of the shared request memory. When they do
    // not fit, it stops reading and waits in line (the wait counts against its own deadline).
    bool reserve(Connection& c, size_t cost);

    // A waiting request got its memory: it reads on.
    void resume_granted(uint64_t id);

    void hand_over(Connection& c);

    void take_completions();

    void on_worker_done(Connection& c);

    // ---- writing --------------------------------------------------------------------------------

    void set_reply(Connection& c, std::string body, bool keep_alive);

    void write(Connection& c);

    void recycle_reply(Connection& c);

    void written(Connection& c);

    // ---- refusing and closing -------------------------------------------------------------------

    // A request refused before it was read whole: the reply, then the connection drains and closes.
    void refuse(Connection& c, const std::string& text);

    // A fixed reply (head and body in one text), then the connection drains and closes.
    void send_fixed(Connection& c, const std::string& reply);

    void start_drain(Connection& c);

    void drain(Connection& c);

    // The connection stays in the table (callers up the stack may still look at it) until bury().
    void close(Connection& c);

    void bury();

    // ---- deadlines ------------------------------------------------------------------------------

    void sweep(int64_t now);

    // A body must keep arriving: over every window of the grace's length from the end of its head on, at
    // least the minimum rate, so that neither a trickle nor a burst followed by silence keeps a slot, and
    // the memory of what it sent, for the full time. Marks taken about once a second (at sweeps) stand for
    // the window's start.
    bool body_too_slow(Connection& c, int64_t now) const;

    // The body's pace is counted from now (its head became whole, or the server let it read again).
    static void start_pace(Connection& c, int64_t now);

    RpcServer& srv_;
    const RpcServerLimits& lim_;
    platform::Poller poller_;
    platform::Socket listener_;  // shared by every loop
    bool listening_ = true;      // the listener is in this loop's poller
    int64_t accept_log_next_ = 0;
    std::mutex mu_;              // everything below but the hand-back lists
    std::vector<char> buffer_;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns_;
    uint64_t next_id_ = 1;
    std::vector<uint64_t> dead_;    // closed this turn
    // Accepted this turn while every slot was taken (touched by this loop's thread only).
    std::vector<std::pair<platform::Socket, platform::Ipv4Endpoint>> full_;

    std::vector<std::string> spare_replies_;  // empty, with capacity

    std::mutex done_mutex_;
    std::vector<Connection*> done_;    // guarded by done_mutex_
    std::vector<uint64_t> granted_;    // guarded by done_mutex_
    bool wake_pending_ = false;        // a wake-up is on its way; guarded by done_mutex_
    std::vector<Connection*> done_taken_;  // the lists being worked through (capacity kept)
    std::vector<uint64_t> granted_taken_;
};

}  // namespace zelmor::rpc
