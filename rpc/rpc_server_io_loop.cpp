// The I/O loops: accepting, events, reading and framing, the hand-over to workers, deadlines.
#include "rpc/rpc_server_internal.h"

namespace zelmor::rpc {

RpcServer::IoLoop::IoLoop(RpcServer& server, platform::Socket listener)
    : srv_(server), lim_(server.limits), listener_(std::move(listener)), buffer_(kReadChunk) {
    if (!poller_.valid() || !poller_.add_shared_listener(listener_, kListenerToken))
        throw std::runtime_error("poller");
}

RpcServer::IoLoop::~IoLoop() {
    for (auto& [id, c] : conns_) {
        if (c->ssl && c->state != Connection::State::handshake) SSL_shutdown(c->ssl.get());
    }
    ERR_clear_error();
}

void RpcServer::IoLoop::run() {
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

void RpcServer::IoLoop::complete(Connection* c, bool reply_out) {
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

void RpcServer::IoLoop::granted(uint64_t id) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        granted_.push_back(id);
        wake = !wake_pending_;
        wake_pending_ = true;
    }
    if (wake) poller_.wake();
}

void RpcServer::IoLoop::accept_burst() {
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

void RpcServer::IoLoop::accept_failed(int64_t now) {
    if (now >= accept_log_next_) {
        std::cerr << "[RPC] Failed to accept connection\n";
        accept_log_next_ = now + kAuthLogIntervalMs;
    }
    poller_.remove(listener_);
    listening_ = false;
}

void RpcServer::IoLoop::adopt(platform::Socket s, const platform::Ipv4Endpoint& peer, int64_t now) {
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

void RpcServer::IoLoop::on_event(Connection& c, const platform::Poller::Event& ev) {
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
                platform::spin_until([&] { return c.completed.load(std::memory_order_acquire); }, kHandBackWait);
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

void RpcServer::IoLoop::set_interest(Connection& c, unsigned interest) {
    if (!c.in_poller || c.interest == interest) return;
    if (poller_.modify(c.socket, c.id, interest)) c.interest = interest;
}

void RpcServer::IoLoop::read(Connection& c) {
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

void RpcServer::IoLoop::start_request(Connection& c, int64_t now) {
    // A kept-alive client that authenticated before has the full time for each request; a
    // newcomer keeps the short head deadline it got when accepted.
    if (c.authenticated) c.deadline_ms = now + lim_.io_timeout_ms;
    if (c.head_seen) c.request_since_ms = now;
}

void RpcServer::IoLoop::frame(Connection& c) {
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

bool RpcServer::IoLoop::on_head(Connection& c) {
    if (!authenticate(c, std::string_view(c.in.data(), c.framer.head_bytes()))) return false;
    c.head_seen = true;
    c.pace_marks = 0;  // started once its memory is held (frame)
    return true;
}

size_t RpcServer::IoLoop::request_cost(const Connection& c) const {
    const size_t body = c.framer.request_bytes() - c.framer.head_bytes();
    return c.in.capacity() + body + std::min(body, lim_.max_json_values) * sizeof(JsonValue);
}

bool RpcServer::IoLoop::grow(Connection& c, size_t need) {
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

bool RpcServer::IoLoop::reserve(Connection& c, size_t cost) {
    if (srv_.memory.reserve(c.mem, cost)) return true;
    // A grant reaches this loop only at its next take_completions(), after this turn.
    c.state = State::waiting_memory;
    set_interest(c, platform::Poller::none);
    return false;
}

void RpcServer::IoLoop::resume_granted(uint64_t id) {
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

void RpcServer::IoLoop::hand_over(Connection& c) {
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

void RpcServer::IoLoop::take_completions() {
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

void RpcServer::IoLoop::on_worker_done(Connection& c) {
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

void RpcServer::IoLoop::sweep(int64_t now) {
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

bool RpcServer::IoLoop::body_too_slow(Connection& c, int64_t now) const {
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

void RpcServer::IoLoop::start_pace(Connection& c, int64_t now) {
    c.pace[0] = {now, c.framer.body_received(c.in.size())};
    c.pace_marks = 1;
}

void RpcServer::IoLoopDeleter::operator()(IoLoop* loop) const { delete loop; }

std::unique_ptr<RpcServer::IoLoop, RpcServer::IoLoopDeleter> RpcServer::make_io_loop(
    const platform::Socket& listener) {
    return std::unique_ptr<IoLoop, IoLoopDeleter>(
        new IoLoop(*this, listener));
}

void RpcServer::io_main(size_t index) { loops[index]->run(); }

void RpcServer::wake_io() {
    for (auto& l : loops) l->wake();
}

}  // namespace zelmor::rpc
