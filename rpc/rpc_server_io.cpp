// The server's I/O threads and its workers.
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
#include "rpc/rpc_server.h"

#include "rpc/rpc_http_framing.h"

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
namespace {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr uint64_t kListenerToken = 0;
// Deadlines are checked this often; the poller never sleeps longer.
constexpr int kTickMs = 50;
// How long a refused request's remaining bytes are read and dropped, so that
// closing with unread bytes does not reset the connection and destroy the
// reply before the client reads it.
constexpr int kRefusalDrainMs = 1000;
// Connections accepted per wake-up, so accepting cannot starve the others.
constexpr int kAcceptBurst = 64;
constexpr size_t kReadChunk = 64 * 1024;
// A body's pace is marked this often (and judged over the window of RpcServerLimits::body_grace_ms).
constexpr int64_t kPaceMarkMs = 1000;
// A request buffer grows to at least this (then by doubling, up to the request's announced size), and one
// kept beyond this after its request is answered is replaced by a buffer of what is left in it.
constexpr size_t kMinRequestBuffer = 16 * 1024;
// At most one line per this interval about failed authentications.
constexpr int64_t kAuthLogIntervalMs = 10'000;
// Addresses remembered as having presented the right credentials (only the owner can add to them).
constexpr size_t kSignedInAddresses = 1024;
// Reply buffers kept for reuse, and the largest one kept: a large reply written into a buffer that
// already has its pages costs no page faults and no heap growth and trim on every request.
constexpr size_t kSpareReplies = 16;
constexpr size_t kSpareReplyBytes = 1024 * 1024;
// Beyond those, the server keeps a few buffers of large replies once sent, up to this size each, for the
// replies written on lanes (the block template, the large-reply methods): a template (at most about 2.5 MB)
// is then written into pages already mapped, not into a fresh mapping each call. A buffer that grew past it
// is released once its reply is out.
constexpr size_t kLargeReplyBytes = 4 * 1024 * 1024;
constexpr size_t kLargeReplies = 4;

// Idle workers that wait awake for the next job, and for how long before they sleep.
constexpr size_t kSpinningWorkers = 2;
constexpr std::chrono::microseconds kWorkerSpin{50};
// How long an I/O thread waits for a worker that is sending a reply to hand its connection back.
constexpr std::chrono::microseconds kHandBackWait{50};
// How long a newcomer that found every slot taken waits for workers that are about to free one.
constexpr std::chrono::milliseconds kFinishingWait{2};

// Waits awake until done() holds or the time is up (the clock is read every 64 rounds); says which.
template <class Done>
bool spin_until(Done done, std::chrono::microseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1; !done(); ++i) {
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return done();
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return true;
}

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

enum class Io { ok, want_read, want_write, closed, error };

Io tls_status(SSL* ssl, int r) {
    const int e = SSL_get_error(ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) return Io::want_read;
    if (e == SSL_ERROR_WANT_WRITE) return Io::want_write;
    if (e == SSL_ERROR_ZERO_RETURN) return Io::closed;
    return Io::error;
}

std::string error_body(const std::string& text) {
    RpcResponse response;
    response.error = text;
    return response.to_json();
}

}  // namespace

RpcRequest request_from_document(JsonValue& document) {
    RpcRequest request;
    if (document.is_object()) {
        auto& members = document.object_members;
        if (auto it = members.find("method"); it != members.end()) request.method = it->second.string_value;
        if (auto it = members.find("params"); it != members.end()) request.params = std::move(it->second);
        if (auto it = members.find("id"); it != members.end()) request.id = it->second.string_value;
    }
    return request;
}

struct RpcServer::Connection {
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
    Io send_reply() {
        const size_t total = out_head.size() + out_body.size();
        while (out_done < total) {
            if (ssl) {
                const bool in_head = out_done < out_head.size();
                const char* p = in_head ? out_head.data() + out_done : out_body.data() + (out_done - out_head.size());
                const size_t left = in_head ? out_head.size() - out_done : total - out_done;
                const int w = SSL_write(ssl.get(), p, static_cast<int>(std::min<size_t>(left, 1u << 30)));
                if (w <= 0) return tls_status(ssl.get(), w);
                out_done += static_cast<size_t>(w);
                continue;
            }
            platform::IoResult res;
            if (out_done < out_head.size()) {
                res = platform::send_some2(socket, out_head.data() + out_done, out_head.size() - out_done,
                                           out_body.data(), out_body.size());
            } else {
                const size_t at = out_done - out_head.size();
                res = platform::send_some(socket, out_body.data() + at, out_body.size() - at);
            }
            if (res.status == platform::IoStatus::would_block) return Io::want_write;
            if (res.status != platform::IoStatus::ok) return Io::error;
            out_done += res.bytes;
        }
        return Io::ok;
    }
};

class RpcServer::IoLoop {
public:
    IoLoop(RpcServer& server, platform::Socket listener)
        : srv_(server), lim_(server.limits), listener_(std::move(listener)), buffer_(kReadChunk) {
        if (!poller_.valid() || !poller_.add_shared_listener(listener_, kListenerToken))
            throw std::runtime_error("poller");
    }
    ~IoLoop() {
        for (auto& [id, c] : conns_) {
            if (c->ssl && c->state != Connection::State::handshake) SSL_shutdown(c->ssl.get());
        }
        ERR_clear_error();
    }

    void run() {
        platform::Poller::Event events[64];
        int64_t next_sweep = now_ms() + kTickMs;
        while (srv_.running.load()) {
            const int n = poller_.wait(events, kTickMs);
            srv_.pass_gate();
            {
                std::lock_guard<std::mutex> turn(mu_);
                // Finished requests first: a connection whose reply is out gives its slot back before a
                // newcomer is admitted, so no newcomer evicts a client whose request is not read yet.
                take_completions();
                for (int i = 0; i < n; ++i) {
                    const auto& ev = events[i];
                    if (ev.token == kListenerToken) {
                        if (listening_) accept_burst();
                    } else if (ev.token != platform::Poller::kWakeToken) {
                        auto it = conns_.find(ev.token);
                        if (it != conns_.end()) on_event(*it->second, ev);
                    }
                }
                take_completions();
                const int64_t now = now_ms();
                if (now >= next_sweep) {
                    if (!listening_) listening_ = poller_.add_shared_listener(listener_, kListenerToken);
                    sweep(now);
                    next_sweep = now + kTickMs;
                }
                bury();
            }
            admit_when_full();
        }
    }

    void wake() { poller_.wake(); }

    // From a worker: the connection's reply is ready (or its request failed). A kept-alive reply the
    // worker sent whole, with nothing more read, needs nothing soon: the loop takes it back at its next
    // turn, which the client's next request (or the clock) brings, unless the loop already saw an event
    // on it.
    void complete(Connection* c, bool reply_out) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(done_mutex_);
            done_.push_back(c);
            c->completed.store(true, std::memory_order_release);
            wake = (!reply_out || c->wake_on_complete) && !wake_pending_;
            if (wake) wake_pending_ = true;
        }
        if (wake) poller_.wake();
    }

    // From any thread, under the request memory's lock: the waiting connection now holds its memory.
    void granted(uint64_t id) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(done_mutex_);
            granted_.push_back(id);
            wake = !wake_pending_;
            wake_pending_ = true;
        }
        if (wake) poller_.wake();
    }

    // Gives back the connection's request memory (or its place in the line for it). From the connection's
    // loop, or from the worker holding it. `keep`: the connection goes on holding this much (what its
    // buffer really takes).
    void release(Connection& c, size_t keep = 0) { srv_.memory.release(c.mem, keep); }

private:
    using State = Connection::State;

    // ---- accepting ------------------------------------------------------------------------------

    void accept_burst() {
        const int64_t now = now_ms();
        int accepted = 0;
        for (; accepted < kAcceptBurst; ++accepted) {
            platform::IoStatus status = platform::IoStatus::ok;
            platform::Ipv4Endpoint peer;
            platform::Socket s = platform::accept_connection(listener_, &peer, &status, true);
            if (!s) {
                // would_block also when another loop took the connection first.
                if (status == platform::IoStatus::error) accept_failed(now);
                break;
            }
            platform::set_no_delay(s, true);
            if (take_slot()) {
                adopt(std::move(s), peer, now);
            } else {
                // Making room needs every loop's mutex, taken in order: after this turn.
                full_.push_back({std::move(s), peer});
            }
        }
        // A newcomer wakes the first idle loop in the listener's queue of waiters: a loop that holds
        // more than its share goes to the back of that queue, so an idle server spreads its clients.
        if (accepted > 0 && listening_ && conns_.size() * srv_.loops.size() > srv_.live_count.load()) {
            poller_.remove(listener_);
            listening_ = poller_.add_shared_listener(listener_, kListenerToken);
        }
    }

    // Out of descriptors (or memory): the pending connection stays queued and the listener stays
    // readable, so this loop stops watching it until its next sweep instead of failing in a tight
    // loop, and says so at most once per interval.
    void accept_failed(int64_t now) {
        if (now >= accept_log_next_) {
            std::cerr << "[RPC] Failed to accept connection\n";
            accept_log_next_ = now + kAuthLogIntervalMs;
        }
        poller_.remove(listener_);
        listening_ = false;
    }

    // One slot of the connection limit, if any is free. Any loop may take one; a loop gives one
    // back only under its own mutex, so a thread that holds every loop's mutex sees the count still.
    bool take_slot() {
        size_t n = srv_.live_count.load();
        while (n < lim_.max_connections)
            if (srv_.live_count.compare_exchange_weak(n, n + 1)) return true;
        return false;
    }

    // Newcomers that found every slot taken, with no loop mutex held by the caller.
    void admit_when_full() {
        if (full_.empty()) return;
        // Workers sending closing replies give their slots up within moments (unless the system
        // preempts them): the client that got such a reply may be back first, and must find its slot,
        // not evict a newcomer. Waited for with no mutex held, so the other loops go on meanwhile.
        const auto until = std::chrono::steady_clock::now() + kFinishingWait;
        while (srv_.finishing.load() != 0 && srv_.live_count.load() >= lim_.max_connections &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        const int64_t now = now_ms();
        // Every loop stands still while one victim is picked among all of them. The gate keeps a
        // busy loop from taking its mutex again and again while this thread waits for it.
        RpcServer::Gate gate(srv_);
        std::vector<std::unique_lock<std::mutex>> all;
        for (auto& l : srv_.loops) all.emplace_back(l->mu_);
        // A worker may have just sent its last reply on a closing connection: that slot goes first.
        for (auto& l : srv_.loops) l->take_completions();
        for (auto& [s, peer] : full_) {
            if (take_slot() || (evict_one() && take_slot())) {
                adopt(std::move(s), peer, now);
            } else {
                refuse_newcomer(std::move(s), now);
            }
        }
        full_.clear();
        for (auto& l : srv_.loops) l->bury();  // an evicted connection's descriptor closes now
    }

    // Takes a newcomer for which a slot was taken; the caller holds this loop's mutex. A newcomer
    // that cannot be set up is closed and its slot given back.
    void adopt(platform::Socket s, const platform::Ipv4Endpoint& peer, int64_t now) {
        SslPtr ssl;
        {
            std::lock_guard<std::mutex> lock(srv_.tls_mutex);
            if (srv_.ssl_ctx != nullptr) {
                ssl.reset(SSL_new(srv_.ssl_ctx));
                if (!ssl) {
                    std::cerr << "[RPC] TLS: SSL_new failed\n";
                    ERR_clear_error();
                    srv_.live_count.fetch_sub(1);
                    return;
                }
            }
        }
        auto conn = std::make_unique<Connection>(lim_);
        Connection& c = *conn;
        c.loop = this;
        c.id = next_id_++;
        c.socket = std::move(s);
        c.ssl = std::move(ssl);
        c.client_ip = peer.ip_text();
        c.mem.address = &c.client_ip;
        c.accepted_ms = now;
        c.request_since_ms = now;
        c.deadline_ms = now + lim_.head_timeout_ms;
        if (c.ssl) {
            if (SSL_set_fd(c.ssl.get(), c.socket.fd()) != 1) {
                ERR_clear_error();
                srv_.live_count.fetch_sub(1);
                return;
            }
            SSL_set_mode(c.ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            SSL_set_accept_state(c.ssl.get());
            c.state = State::handshake;
        }
        if (!poller_.add(c.socket, c.id, platform::Poller::read)) {
            srv_.live_count.fetch_sub(1);
            return;
        }
        conns_.emplace(c.id, std::move(conn));
        // A client usually sends its request with its first packet, so it is often here already.
        if (c.ssl) {
            handshake(c);
        } else {
            read(c);
        }
    }

    // Makes room for a newcomer, over all loops (whose mutexes the caller holds). First choice: the
    // connection that has held its slot longest without moving on, among those still sending their head
    // or body (however slow, they have had their chance; ranked by their request's first byte) and those
    // whose reply waits on a client that does not read it (ranked by the reply's last progress). Then the
    // connection idle longest between kept-alive requests. Then the newest whole request still waiting for
    // memory or for a worker. Only a request a worker is running is never evicted, so a full table makes
    // room unless every slot is running a method.
    bool evict_one() {
        Connection* stalled = nullptr;
        int64_t stalled_since = 0;
        Connection* idle = nullptr;
        Connection* waiting = nullptr;
        for (auto& l : srv_.loops) {
            for (auto& [id, ptr] : l->conns_) {
                Connection& c = *ptr;
                if (!c.holds_slot) continue;
                int64_t since = -1;
                if (c.idle()) {
                    if (!idle || c.idle_since_ms < idle->idle_since_ms) idle = &c;
                } else if (c.state == State::handshake ||
                           ((c.state == State::reading || c.state == State::waiting_memory) && !l->request_framed(c))) {
                    since = c.request_since_ms;
                } else if (c.state == State::writing) {
                    since = c.write_progress_ms;
                } else if (c.state == State::waiting_memory) {
                    if (!waiting || c.request_since_ms > waiting->request_since_ms) waiting = &c;
                }
                if (since >= 0 && (!stalled || since < stalled_since)) {
                    stalled = &c;
                    stalled_since = since;
                }
            }
        }
        Connection* victim = stalled ? stalled : idle ? idle : waiting;
        if (!victim) victim = take_back_queued_job();
        if (!victim) return false;
        victim->loop->close(*victim);
        return true;
    }

    // The newest request queued for a worker, or else for a lane, that no thread has taken yet, taken off its
    // queue; its loop's mutex is held by the caller. Null when every queued request is already being run.
    Connection* take_back_queued_job() {
        Connection* c = nullptr;
        {
            std::lock_guard<std::mutex> lock(srv_.queue_mutex);
            if (!srv_.jobs.empty()) {
                c = srv_.jobs.back();
                srv_.jobs.pop_back();
                srv_.queued_jobs.store(srv_.jobs.size(), std::memory_order_relaxed);
            }
        }
        for (RpcServer::Lane* lane : {&srv_.large_lane, &srv_.template_lane, &srv_.chain_lane}) {
            if (c) break;
            std::lock_guard<std::mutex> lock(lane->mutex);
            if (lane->jobs.empty()) continue;
            c = lane->jobs.back().first;
            lane->jobs.pop_back();
            srv_.memory.unqueue_large(c->mem);
        }
        if (!c) return nullptr;
        c->job_body = {};
        c->state = State::reading;  // the loop's again, so close() takes it
        return c;
    }

    // Every slot holds a request under way: the newcomer gets a short refusal.
    void refuse_newcomer(platform::Socket s, int64_t now) {
        if (srv_.drainers.load() >= lim_.max_connections) return;  // closed as it goes out of scope
        bool tls;
        {
            std::lock_guard<std::mutex> lock(srv_.tls_mutex);
            tls = srv_.ssl_ctx != nullptr;
        }
        if (tls) return;  // no hand-shake is spent on a refusal
        auto conn = std::make_unique<Connection>(lim_);
        Connection& c = *conn;
        c.loop = this;
        c.id = next_id_++;
        c.socket = std::move(s);
        c.accepted_ms = now;
        c.holds_slot = false;
        c.interest = platform::Poller::none;
        if (!poller_.add(c.socket, c.id, platform::Poller::none)) return;
        srv_.drainers.fetch_add(1);
        conns_.emplace(c.id, std::move(conn));
        set_reply(c, error_body("Too many connections"), false);
        c.drain_after_write = true;
        write(c);
    }

    // ---- events ---------------------------------------------------------------------------------

    void on_event(Connection& c, const platform::Poller::Event& ev) {
        switch (c.state) {
            case State::handshake: handshake(c); return;
            case State::reading: read(c); return;
            case State::writing: write(c); return;
            case State::draining: drain(c); return;
            case State::waiting_memory:
            case State::auth_delay:
                // Only errors and hang-ups are reported in these states.
                if (ev.failed) close(c);
                return;
            case State::in_worker: {
                // A client that read its kept-alive reply sends the next request at once, often before
                // the worker that sent the reply has handed the connection back. That worker is
                // microseconds from done: waiting for it is cheaper than stopping the reports and
                // starting them again.
                if (c.worker_sending.load(std::memory_order_acquire))
                    spin_until([&] { return c.completed.load(std::memory_order_acquire); }, kHandBackWait);
                bool completed;
                {
                    std::lock_guard<std::mutex> lock(done_mutex_);
                    completed = c.completed.load(std::memory_order_relaxed);
                    if (!completed) c.wake_on_complete = true;
                }
                // Handed back: taken at the end of this turn, and then the event is reported again.
                if (completed) return;
                // The worker finds out when it writes; meanwhile stop the reports.
                if (ev.failed && c.in_poller) {
                    poller_.remove(c.socket);
                    c.in_poller = false;
                } else {
                    set_interest(c, platform::Poller::none);
                }
                return;
            }
            case State::closed: return;
        }
    }

    void set_interest(Connection& c, unsigned interest) {
        if (!c.in_poller || c.interest == interest) return;
        if (poller_.modify(c.socket, c.id, interest)) c.interest = interest;
    }

    Io tls_status(Connection& c, int r) { return zelmor::rpc::tls_status(c.ssl.get(), r); }

    Io read_some(Connection& c, char* buf, size_t cap, size_t& n) {
        n = 0;
        if (c.ssl) {
            const int r = SSL_read(c.ssl.get(), buf, static_cast<int>(std::min<size_t>(cap, INT32_MAX)));
            if (r > 0) {
                n = static_cast<size_t>(r);
                return Io::ok;
            }
            return tls_status(c, r);
        }
        const platform::IoResult r = platform::recv_some(c.socket, buf, cap);
        switch (r.status) {
            case platform::IoStatus::ok: n = r.bytes; return Io::ok;
            case platform::IoStatus::would_block: return Io::want_read;
            case platform::IoStatus::closed: return Io::closed;
            case platform::IoStatus::error: return Io::error;
        }
        return Io::error;
    }

    void handshake(Connection& c) {
        const int r = SSL_do_handshake(c.ssl.get());
        if (r == 1) {
            c.state = State::reading;
            read(c);
            return;
        }
        switch (tls_status(c, r)) {
            case Io::want_read: set_interest(c, platform::Poller::read); return;
            case Io::want_write: set_interest(c, platform::Poller::write); return;
            default: close(c); return;  // a failed hand-shake gets no reply
        }
    }

    // ---- reading and framing --------------------------------------------------------------------

    bool request_framed(const Connection& c) const { return c.framer.request_bytes() != 0; }

    void read(Connection& c) {
        const int64_t now = now_ms();
        while (!request_framed(c) && c.state == State::reading) {
            // Kept-alive requests take exactly their own bytes off the socket; the rest stays for the next.
            const size_t want = c.framer.read_limit(c.in.size(), buffer_.size());
            if (c.framer.head_complete() && c.in.size() + want > c.in.capacity() && !grow(c, c.in.size() + want))
                return;  // waits for memory
            size_t n = 0;
            const Io r = read_some(c, buffer_.data(), want, n);
            if (r == Io::ok) {
                if (c.in.empty()) start_request(c, now);
                c.in.append(buffer_.data(), n);
                frame(c);
                continue;
            }
            if (r == Io::want_read || r == Io::want_write) {
                set_interest(c, r == Io::want_read ? platform::Poller::read : platform::Poller::write);
                return;
            }
            if (r == Io::error) {
                close(c);
                return;
            }
            // The client ended its side: what arrived is the request, unless nothing did.
            c.peer_closed = true;
            if (c.in.empty()) {
                close(c);
                return;
            }
            frame(c);
        }
    }

    void start_request(Connection& c, int64_t now) {
        // A kept-alive client that authenticated before has the full time for each request; a
        // newcomer keeps the short head deadline it got when accepted.
        if (c.authenticated) c.deadline_ms = now + lim_.io_timeout_ms;
        if (c.head_seen) c.request_since_ms = now;
    }

    // Looks at what has arrived of the current request and moves it on: refusal, authentication,
    // memory, hand-over.
    void frame(Connection& c) {
        for (;;) {
            switch (c.framer.advance(c.in, c.peer_closed)) {
                case RequestFramer::Step::more:
                    // From its head on a request holds memory for the buffer it really has (read() reserves
                    // before the buffer grows), never for a length only announced.
                    if (c.framer.head_complete()) {
                        if (!reserve(c, c.in.capacity())) return;
                        if (c.pace_marks == 0) start_pace(c, now_ms());
                    }
                    return;
                case RequestFramer::Step::refuse: return refuse(c, c.framer.refusal());
                case RequestFramer::Step::head:
                    if (!on_head(c)) return;
                    continue;
                case RequestFramer::Step::request:
                    // Parsing may cost far more than the text: that is reserved once it is whole.
                    if (!reserve(c, request_cost(c))) return;
                    c.job_body = c.framer.body(c.in);
                    return hand_over(c);
            }
        }
    }

    // The head is whole. False when the request went elsewhere (refused or delayed).
    bool on_head(Connection& c) {
        if (!authenticate(c, std::string_view(c.in.data(), c.framer.head_bytes()))) return false;
        c.head_seen = true;
        c.pace_marks = 0;  // started once its memory is held (frame)
        return true;
    }

    bool authenticate(Connection& c, std::string_view head) {
        if (!srv_.rpc_user.empty() || !srv_.rpc_password.empty()) {
            // A connection that has not authenticated gets a verdict only within the limits, decided before
            // its credentials are looked at: guessing stays slow however fast a client asks, and the refusal
            // says nothing about what it sent.
            if (!c.authenticated) {
                const int64_t now = now_ms();
                if (!srv_.take_verdict(c.client_ip, now, c.verdict_shared)) {
                    release(c);
                    send_fixed(c, RpcServer::too_many_attempts_reply());
                    return false;
                }
                c.verdict_taken = true;
            }
            if (!srv_.check_auth(std::string(head))) {
                auth_failed(c);
                return false;
            }
            if (c.verdict_taken) srv_.return_verdict(c.client_ip, c.verdict_shared);
            c.verdict_taken = false;
        }
        if (!c.authenticated) {
            c.authenticated = true;
            c.deadline_ms = c.accepted_ms + lim_.io_timeout_ms;
        }
        return true;
    }

    // The failure gives its slot up at once (it must not keep an honest client out while it waits)
    // and waits out its delay on a list of its own; when that list is full, it closes unanswered.
    void auth_failed(Connection& c) {
        const int64_t now = now_ms();
        {
            std::lock_guard<std::mutex> lock(srv_.auth_log_mutex);
            ++srv_.auth_failures;
            if (now >= srv_.auth_log_next) {
                std::string line = "[RPC] Authentication failed from " + c.client_ip;
                if (srv_.auth_failures > 1)
                    line += " (" + std::to_string(srv_.auth_failures - 1) + " more failures since the last report)";
                std::cerr << line + "\n";
                srv_.auth_failures = 0;
                srv_.auth_log_next = now + kAuthLogIntervalMs;
            }
        }
        release(c);
        if (srv_.auth_delayed.fetch_add(1) < lim_.max_auth_delayed) {
            c.holds_slot = false;
            c.auth_listed = true;
            srv_.live_count.fetch_sub(1);
        } else {
            // The list is full: it waits on its slot instead, answered all the same (a close now would tell).
            srv_.auth_delayed.fetch_sub(1);
        }
        c.state = State::auth_delay;
        c.deadline_ms = now + lim_.auth_failure_delay_ms;
        set_interest(c, platform::Poller::none);
    }

    // What parsing the whole request can cost at most: its text, the strings copied out of it, and
    // a value node per body byte up to the value budget.
    size_t request_cost(const Connection& c) const {
        const size_t body = c.framer.request_bytes() - c.framer.head_bytes();
        return c.in.capacity() + body + std::min(body, lim_.max_json_values) * sizeof(JsonValue);
    }

    // Makes the buffer hold at least `need` bytes: doubling, up to the size the head announced, with the
    // memory reserved first (the old buffer and the new one both, while the bytes move) and given back down
    // to the new buffer after. False when it waits for that memory.
    bool grow(Connection& c, size_t need) {
        size_t target = std::max(2 * c.in.capacity(), kMinRequestBuffer);
        target = static_cast<size_t>(std::min<uint64_t>(target, c.framer.announced_bytes()));
        target = std::max(target, need);
        if (!reserve(c, c.in.capacity() + target)) return false;
        {
            std::string bigger;
            bigger.reserve(target);
            bigger.append(c.in);
            c.in.swap(bigger);
        }
        release(c, c.in.capacity());
        return true;
    }

    // Makes the connection hold at least `cost` bytes of the shared request memory. When they do
    // not fit, it stops reading and waits in line (the wait counts against its own deadline).
    bool reserve(Connection& c, size_t cost) {
        if (srv_.memory.reserve(c.mem, cost)) return true;
        // A grant reaches this loop only at its next take_completions(), after this turn.
        c.state = State::waiting_memory;
        set_interest(c, platform::Poller::none);
        return false;
    }

    // A waiting request got its memory: it reads on.
    void resume_granted(uint64_t id) {
        auto it = conns_.find(id);
        if (it == conns_.end() || it->second->state != State::waiting_memory) return;
        Connection& c = *it->second;
        c.state = State::reading;
        // The body's pace is not counted while the server kept it from reading.
        start_pace(c, now_ms());
        set_interest(c, platform::Poller::read);
        frame(c);
        if (c.state == State::reading && !request_framed(c)) read(c);
    }

    void hand_over(Connection& c) {
        if (!spare_replies_.empty() && c.out_body.empty()) {
            c.out_body = std::move(spare_replies_.back());
            spare_replies_.pop_back();
        }
        c.state = State::in_worker;
        c.completed.store(false, std::memory_order_relaxed);  // no worker has it yet
        c.worker_sending.store(false, std::memory_order_relaxed);
        c.finished_by_worker = false;
        c.wake_on_complete = false;
        // Read interest stays while a worker has the connection, which spares two poller changes per
        // request; should the client send meanwhile, on_event stops the reports until the reply is out.
        if (c.interest != platform::Poller::read) set_interest(c, platform::Poller::none);
        bool wake;
        {
            std::lock_guard<std::mutex> lock(srv_.queue_mutex);
            srv_.jobs.push_back(&c);
            srv_.queued_jobs.store(srv_.jobs.size(), std::memory_order_relaxed);
            // Average time between jobs (1/8 weight to the newest; long pauses count as 1 ms).
            const int64_t t = now_us();
            const int64_t gap = std::min<int64_t>(t - srv_.last_job_us, 1000);
            srv_.last_job_us = t;
            srv_.job_gap_us = (7 * srv_.job_gap_us + gap) / 8;
            // A spinning worker takes it without a wake-up.
            wake = srv_.spinning_workers == 0 && srv_.sleeping_workers > 0;
        }
        if (wake) srv_.jobs_cv.notify_one();
    }

    void take_completions() {
        {
            std::lock_guard<std::mutex> lock(done_mutex_);
            if (done_.empty() && granted_.empty()) return;
            done_taken_.swap(done_);
            granted_taken_.swap(granted_);
            wake_pending_ = false;
        }
        for (Connection* c : done_taken_) on_worker_done(*c);
        for (uint64_t id : granted_taken_) resume_granted(id);
        done_taken_.clear();
        granted_taken_.clear();
    }

    void on_worker_done(Connection& c) {
        // Its memory is now its reply's, held until the reply is written (written(), close()).
        c.job_body = {};
        c.state = State::writing;  // the loop's again (close() leaves connections in a worker alone)
        if (c.finished_by_worker) {
            // Its reply is out, its sending side shut and its slot given back: only the table entry
            // and the descriptor are left.
            recycle_reply(c);
            if (c.in_poller) poller_.remove(c.socket);
            c.in_poller = false;
            c.holds_slot = false;
            close(c);
            return;
        }
        if (c.job_failed || !c.in_poller) {
            close(c);
            return;
        }
        c.close_after_write = !c.framer.keep_alive();
        c.drain_after_write = false;
        c.deadline_ms = now_ms() + lim_.io_timeout_ms;
        c.write_progress_ms = now_ms();
        write(c);
    }

    // ---- writing --------------------------------------------------------------------------------

    void set_reply(Connection& c, std::string body, bool keep_alive) {
        c.out_head = http_head(body.size(), 200, keep_alive);
        c.out_body = std::move(body);
        c.out_done = 0;
        c.close_after_write = !keep_alive;
        c.state = State::writing;
        c.deadline_ms = now_ms() + lim_.io_timeout_ms;
        c.write_progress_ms = now_ms();
    }

    void write(Connection& c) {
        const size_t before = c.out_done;
        const Io r = c.send_reply();
        if (c.out_done != before) c.write_progress_ms = now_ms();
        if (r == Io::ok) return written(c);
        if (r == Io::want_read || r == Io::want_write) {
            set_interest(c, r == Io::want_read ? platform::Poller::read : platform::Poller::write);
            return;
        }
        close(c);
    }

    void recycle_reply(Connection& c) {
        c.out_head.clear();
        if (srv_.keep_large_reply(c.out_body)) return;
        if (c.out_body.capacity() <= kSpareReplyBytes && spare_replies_.size() < kSpareReplies) {
            c.out_body.clear();
            spare_replies_.push_back(std::move(c.out_body));
        }
        c.out_body = std::string();
    }

    void written(Connection& c) {
        recycle_reply(c);
        release(c);
        if (c.drain_after_write) return start_drain(c);
        if (c.close_after_write || c.peer_closed) {
            close(c);
            return;
        }
        // Kept alive: the next request may already be here, in part or whole (the worker has dropped the
        // answered one's bytes).
        c.framer.next_request();
        c.state = State::reading;
        const int64_t now = now_ms();
        c.idle_since_ms = now;
        c.deadline_ms = c.in.empty() ? now + lim_.keep_alive_idle_ms : now + lim_.io_timeout_ms;
        set_interest(c, platform::Poller::read);
        if (!c.in.empty()) frame(c);
        // Bytes waiting in the socket are reported by the poller; only TLS may hold some of its own.
        if (c.state == State::reading && !request_framed(c) && c.ssl && SSL_pending(c.ssl.get()) > 0) read(c);
    }

    // ---- refusing and closing -------------------------------------------------------------------

    // A request refused before it was read whole: the reply, then the connection drains and closes.
    void refuse(Connection& c, const std::string& text) {
        release(c);
        set_reply(c, error_body(text), false);
        c.drain_after_write = true;
        write(c);
    }

    // A fixed reply (head and body in one text), then the connection drains and closes.
    void send_fixed(Connection& c, const std::string& reply) {
        c.out_head = reply;
        c.out_body.clear();
        c.out_done = 0;
        c.state = State::writing;
        const int64_t now = now_ms();
        c.deadline_ms = now + lim_.io_timeout_ms;
        c.write_progress_ms = now;
        c.drain_after_write = true;
        write(c);
    }

    void start_drain(Connection& c) {
        if (c.ssl) SSL_shutdown(c.ssl.get());
        ERR_clear_error();
        platform::shutdown_send(c.socket);
        if (c.holds_slot || c.auth_listed) {
            if (srv_.drainers.fetch_add(1) >= lim_.max_connections) {
                srv_.drainers.fetch_sub(1);
                close(c);
                return;
            }
            if (c.holds_slot) srv_.live_count.fetch_sub(1);
            if (c.auth_listed) srv_.auth_delayed.fetch_sub(1);
            c.holds_slot = false;
            c.auth_listed = false;
        }
        c.state = State::draining;
        c.deadline_ms = now_ms() + kRefusalDrainMs;
        set_interest(c, platform::Poller::read);
        drain(c);
    }

    void drain(Connection& c) {
        for (;;) {
            size_t n = 0;
            const Io r = read_some(c, buffer_.data(), buffer_.size(), n);
            if (r == Io::ok) continue;
            if (r == Io::want_read || r == Io::want_write) {
                set_interest(c, r == Io::want_read ? platform::Poller::read : platform::Poller::write);
                return;
            }
            close(c);
            return;
        }
    }

    // The connection stays in the table (callers up the stack may still look at it) until bury().
    void close(Connection& c) {
        if (c.state == State::in_worker || c.state == State::closed) return;  // a worker's is closed when handed back
        release(c);
        if (c.in_poller) poller_.remove(c.socket);
        c.in_poller = false;
        if (c.ssl && c.state != State::handshake && c.state != State::draining && !c.finished_by_worker)
            SSL_shutdown(c.ssl.get());
        ERR_clear_error();
        if (c.holds_slot) {
            srv_.live_count.fetch_sub(1);
        } else if (c.auth_listed) {
            srv_.auth_delayed.fetch_sub(1);
        } else if (!c.finished_by_worker) {
            srv_.drainers.fetch_sub(1);
        }
        c.state = State::closed;
        dead_.push_back(c.id);
    }

    void bury() {
        if (dead_.empty()) return;
        for (uint64_t id : dead_) conns_.erase(id);  // the descriptors close here
        dead_.clear();
    }

    // ---- deadlines ------------------------------------------------------------------------------

    void sweep(int64_t now) {
        std::vector<Connection*> expired;
        for (auto& [id, c] : conns_) {
            if (c->state == State::in_worker) continue;
            if ((c->deadline_ms != 0 && now >= c->deadline_ms) || body_too_slow(*c, now)) expired.push_back(c.get());
        }
        for (Connection* c : expired) {
            if (c->state == State::closed || c->state == State::in_worker) continue;
            if (c->state == State::auth_delay) {
                // The delay is over: the fixed reply, then the connection drains and closes.
                send_fixed(*c, RpcServer::unauthorized_reply());
            } else {
                // Too slow (a request cut off by the time limit or by its body's pace is not
                // served), idle too long, or drained long enough.
                close(*c);
            }
        }
    }

    // A body must keep arriving: over every window of the grace's length from the end of its head on, at
    // least the minimum rate, so that neither a trickle nor a burst followed by silence keeps a slot, and
    // the memory of what it sent, for the full time. Marks taken about once a second (at sweeps) stand for
    // the window's start.
    bool body_too_slow(Connection& c, int64_t now) const {
        if (c.state != State::reading || !c.framer.head_complete() || request_framed(c) || c.pace_marks == 0)
            return false;
        const uint64_t received = c.framer.body_received(c.in.size());
        // The newest mark at least a window old: the bytes since then must make the rate.
        const std::pair<int64_t, uint64_t>* start = nullptr;
        for (size_t i = 0; i < c.pace_marks; ++i)
            if (now - c.pace[i].first >= lim_.body_grace_ms) start = &c.pace[i];
        if (start) {
            const uint64_t elapsed = static_cast<uint64_t>(now - start->first);
            if ((received - start->second) * 1000 < elapsed * lim_.min_body_rate) return true;
        }
        if (now - c.pace[c.pace_marks - 1].first >= std::min<int64_t>(kPaceMarkMs, lim_.body_grace_ms / 5 + 1)) {
            if (c.pace_marks == c.pace.size()) {
                std::move(c.pace.begin() + 1, c.pace.end(), c.pace.begin());
                --c.pace_marks;
            }
            c.pace[c.pace_marks++] = {now, received};
        }
        return false;
    }

    // The body's pace is counted from now (its head became whole, or the server let it read again).
    static void start_pace(Connection& c, int64_t now) {
        c.pace[0] = {now, c.framer.body_received(c.in.size())};
        c.pace_marks = 1;
    }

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

void RpcServer::IoLoopDeleter::operator()(IoLoop* loop) const { delete loop; }

std::unique_ptr<RpcServer::IoLoop, RpcServer::IoLoopDeleter> RpcServer::make_io_loop(
    const platform::Socket& listener) {
    return std::unique_ptr<IoLoop, IoLoopDeleter>(
        new IoLoop(*this, listener));
}

void RpcServer::io_main(size_t index) { loops[index]->run(); }

RpcServer::Gate::Gate(RpcServer& server) : server_(server), evictor_(server.evict_mutex) {
    std::lock_guard<std::mutex> lock(server_.gate_mutex);
    server_.gate_closed.store(true);
}

RpcServer::Gate::~Gate() {
    {
        std::lock_guard<std::mutex> lock(server_.gate_mutex);
        server_.gate_closed.store(false);
    }
    server_.gate_cv.notify_all();
}

void RpcServer::pass_gate() {
    if (!gate_closed.load()) return;
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_cv.wait(lock, [&] { return !gate_closed.load(); });
}

void RpcServer::wake_io() {
    for (auto& l : loops) l->wake();
}

void RpcServer::worker_main() {
    for (;;) {
        Connection* c = nullptr;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            if (jobs.empty() && !workers_stop && spinning_workers < kSpinningWorkers &&
                job_gap_us < kWorkerSpin.count() / 2) {
                // Under load the next job comes within microseconds: waiting for it awake costs less
                // than a sleep and a wake-up (a system call on each side). Under light load it would
                // only take a processor from the threads that have work.
                ++spinning_workers;
                lock.unlock();
                spin_until([&] { return queued_jobs.load(std::memory_order_relaxed) != 0; }, kWorkerSpin);
                lock.lock();
                --spinning_workers;
            }
            if (jobs.empty() && !workers_stop) {
                ++sleeping_workers;
                jobs_cv.wait(lock, [&] { return workers_stop || !jobs.empty(); });
                --sleeping_workers;
            }
            if (workers_stop) return;
            c = jobs.front();
            jobs.pop_front();
            queued_jobs.store(jobs.size(), std::memory_order_relaxed);
            // More work than this worker: pass the wake-up on, unless a spinning worker takes it.
            if (!jobs.empty() && spinning_workers == 0 && sleeping_workers > 0) jobs_cv.notify_one();
        }
        answer_job(c, nullptr);
    }
}

bool RpcServer::keep_large_reply(std::string& body) {
    if (body.capacity() <= kSpareReplyBytes || body.capacity() > kLargeReplyBytes) return false;
    std::lock_guard<std::mutex> lock(large_replies_mutex);
    if (large_replies.size() >= kLargeReplies) return false;
    body.clear();
    large_replies.push_back(std::move(body));
    body = std::string();
    return true;
}

void RpcServer::answer_job(Connection* c, const RpcRequest* parsed) {
    bool reply_out = false;
    try {
        if (parsed) {
            // A lane's reply may be large: it is written into a kept large buffer when there is one.
            if (c->out_body.empty()) {
                std::lock_guard<std::mutex> lock(large_replies_mutex);
                if (!large_replies.empty()) {
                    c->out_body = std::move(large_replies.back());
                    large_replies.pop_back();
                }
            }
            write_rpc_reply(*parsed, c->client_ip, c->out_body);
        } else {
            // Written into the buffer the connection brought (a reused one, when the I/O thread had one).
            c->out_body.clear();
            RpcRequest request;
            if (parse_body(c->job_body, c->out_body, request)) {
                // Methods that change state, the block template and methods with large replies run on lanes
                // of their own, so that none of them holds every worker (rpc_dispatch.cpp).
                if (Lane* lane = lane_for(request.method)) {
                    queue_lane_job(*lane, c, std::move(request));
                    return;
                }
                write_rpc_reply(request, c->client_ip, c->out_body);
            }
        }
        c->out_head = http_head(c->out_body.size(), 200, c->framer.keep_alive());
        c->out_done = 0;
        // The reply goes out from here as far as the socket takes it, so the I/O thread does not
        // copy it into the kernel and need not wake for it; it sends the rest, if any, and keeps
        // the deadline. A closing reply sent whole ends the connection here too, and its slot is
        // free as the last byte goes: a client that reconnects at once must find it free, not
        // evict a newcomer whose request is still unread.
        c->worker_sending.store(true, std::memory_order_release);
        if (!c->framer.keep_alive()) finishing.fetch_add(1);
        const Io r = c->send_reply();
        if (r == Io::error) c->job_failed = true;
        reply_out = r == Io::ok;
        if (reply_out && !c->framer.keep_alive()) {
            if (c->ssl) SSL_shutdown(c->ssl.get());
            ERR_clear_error();
            platform::shutdown_send(c->socket);
            c->finished_by_worker = true;
            live_count.fetch_sub(1);
        }
        if (!c->framer.keep_alive()) finishing.fetch_sub(1);
        // A large reply sent whole gives its buffer back here; the connection is left with nothing to send.
        if (reply_out && !c->job_failed && keep_large_reply(c->out_body)) {
            c->out_head.clear();
            c->out_done = 0;
        }
    } catch (const std::exception& e) {
        // Only this connection is affected: it closes without a reply.
        std::cerr << std::string("[RPC] Connection error: ") + e.what() + "\n";
        c->job_failed = true;
    }
    // The answered request's bytes go, and a large buffer with them (what follows is the next request's
    // start, at most a read's worth), so nothing is held beyond the memory given back here.
    c->in.erase(0, c->framer.request_bytes());
    if (c->in.capacity() > kMinRequestBuffer) c->in.shrink_to_fit();
    // The request is parsed and answered: its memory goes at once. A reply not yet all written holds its
    // own until it is.
    if (reply_out || c->job_failed) {
        c->loop->release(*c);
    } else {
        memory.hold_reply(c->mem, c->out_body.capacity() + c->out_head.capacity());
    }
    // A pipelined request already read (or held by TLS) brings no new event: the loop must be woken for
    // it, or it would wait for the clock.
    const bool more_waiting = !c->in.empty() || (c->ssl && SSL_pending(c->ssl.get()) > 0);
    c->loop->complete(c, reply_out && !c->job_failed && !more_waiting);
}

bool RpcServer::take_verdict(const std::string& address, int64_t now, bool& shared) {
    std::lock_guard<std::mutex> lock(verdict_mutex);
    auto forget_old = [now](VerdictLog& log) {
        while (!log.times.empty() && now - log.times.front() >= 1000) log.times.pop_front();
    };
    forget_old(verdicts_all);
    // Only addresses with a verdict in the last second are kept, so the table stays small.
    if (verdicts_by_address.size() > 2 * limits.auth_verdicts_total + 16) {
        for (auto it = verdicts_by_address.begin(); it != verdicts_by_address.end();) {
            forget_old(it->second);
            it = it->second.times.empty() ? verdicts_by_address.erase(it) : std::next(it);
        }
    }
    auto [mine, added] = verdicts_by_address.try_emplace(address);
    forget_old(mine->second);
    // The owner's address is held to its own share only: guesses from elsewhere cannot lock it out.
    shared = signed_in_addresses.count(address) == 0;
    if ((shared && verdicts_all.times.size() >= limits.auth_verdicts_total) ||
        mine->second.times.size() >= limits.auth_verdicts_per_address) {
        if (mine->second.times.empty()) verdicts_by_address.erase(mine);
        return false;
    }
    mine->second.times.push_back(now);
    if (shared) verdicts_all.times.push_back(now);
    return true;
}

void RpcServer::return_verdict(const std::string& address, bool shared) {
    std::lock_guard<std::mutex> lock(verdict_mutex);
    if (signed_in_addresses.size() < kSignedInAddresses) signed_in_addresses.insert(address);
    if (shared && !verdicts_all.times.empty()) verdicts_all.times.pop_back();
    auto it = verdicts_by_address.find(address);
    if (it == verdicts_by_address.end()) return;
    if (!it->second.times.empty()) it->second.times.pop_back();
    if (it->second.times.empty()) verdicts_by_address.erase(it);
}

void RpcServer::queue_lane_job(Lane& lane, Connection* c, RpcRequest request) {
    if (lane.needs_room) memory.queue_large(c->mem);
    {
        std::lock_guard<std::mutex> lock(lane.mutex);
        // Dropped with its connection when the server stops, as a queued request is.
        if (lane.stop) return;
        lane.jobs.emplace_back(c, std::move(request));
    }
    lane.cv.notify_one();
}

void RpcServer::connect_memory() {
    memory.set_on_grant([](RequestMemory::Holder& h) {
        auto* c = static_cast<Connection*>(h.owner);
        c->loop->granted(c->id);
    });
    // The large-reply lane waits for room under its own mutex: taken here, so no wake-up is lost.
    memory.set_on_room([this] {
        { std::lock_guard<std::mutex> lock(large_lane.mutex); }
        large_lane.cv.notify_all();
    });
}

bool RpcServer::next_job_with_room(Lane& lane, std::unique_lock<std::mutex>& lock,
                                   std::pair<Connection*, RpcRequest>& job) {
    // Lock order: the lane's mutex, then the request memory's.
    std::vector<LaneRequest> queued;
    size_t pick = kNoLaneRequest;
    lane.cv.wait(lock, [&] {
        if (lane.stop) return true;
        if (lane.jobs.empty()) return false;
        const RequestMemory::Room room = memory.room_for_large();
        if (!room.fresh) return false;
        queued.clear();
        for (const auto& [c, request] : lane.jobs) queued.push_back({&c->client_ip, memory.holds_unread(c->client_ip)});
        pick = choose_lane_request(queued, lane.turns, room.any, room.fresh);
        return pick != kNoLaneRequest;
    });
    if (lane.stop) return false;
    job = std::move(lane.jobs[pick]);
    lane.jobs.erase(lane.jobs.begin() + static_cast<std::ptrdiff_t>(pick));
    // Turns are kept only for the addresses still queued once the table grows past what the connection
    // limit explains, so it stays small.
    if (lane.turns.size() > 4 * limits.max_connections + 64) {
        LaneTurns kept;
        for (const auto& [c, request] : lane.jobs)
            if (auto it = lane.turns.find(c->client_ip); it != lane.turns.end()) kept.insert(*it);
        lane.turns.swap(kept);
    }
    lane.turns[job.first->client_ip] = ++lane.turn;
    memory.unqueue_large(job.first->mem);
    return true;
}

bool RpcServer::parse_body(std::string_view body, std::string& out, RpcRequest& request) {
    JsonValue document;
    try {
        document = JsonValue::parse(body, limits.max_json_values);
    } catch (const JsonBudgetExceeded&) {
        out.append(error_body("Request too large: more than " + std::to_string(limits.max_json_values) +
                              " JSON values"));
        return false;
    } catch (const std::exception&) {
        out.append(error_body("Parse error"));
        return false;
    }
    request = request_from_document(document);
    document = JsonValue();  // the request's memory goes before the reply's is taken
    return true;
}

}  // namespace zelmor::rpc
