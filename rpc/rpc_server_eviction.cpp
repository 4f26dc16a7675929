// The connection limit: slots, making room for newcomers over all loops, refusing them.
#include "rpc/rpc_server_internal.h"

namespace zelmor::rpc {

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

bool RpcServer::IoLoop::take_slot() {
    size_t n = srv_.live_count.load();
    while (n < lim_.max_connections)
        if (srv_.live_count.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

void RpcServer::IoLoop::admit_when_full() {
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

bool RpcServer::IoLoop::evict_one() {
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

RpcServer::Connection* RpcServer::IoLoop::take_back_queued_job() {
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

void RpcServer::IoLoop::refuse_newcomer(platform::Socket s, int64_t now) {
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

}  // namespace zelmor::rpc
