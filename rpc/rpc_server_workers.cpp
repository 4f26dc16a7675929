// The worker pool that parses requests and runs methods, and the lanes of methods that must not hold it.
#include "rpc/rpc_server_internal.h"

namespace zelmor::rpc {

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
                platform::spin_until([&] { return queued_jobs.load(std::memory_order_relaxed) != 0; }, kWorkerSpin);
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
                // of their own, so that none of them holds every worker.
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

void RpcServer::Connection::memory_granted() { loop->granted(id); }

void RpcServer::connect_memory() {
    memory.set_on_grant([](RequestMemory::Holder& h) { h.owner->memory_granted(); });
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

RpcServer::Lane* RpcServer::lane_for(const std::string& method) {
    MethodKind kind;
    {
        std::shared_lock table(methods_mutex);
        auto it = methods.find(method);
        if (it == methods.end()) return nullptr;
        kind = it->second.kind;
    }
    switch (kind) {
        case MethodKind::changes_state: return &chain_lane;
        case MethodKind::validates: return &template_lane;
        case MethodKind::large_reads: return &large_lane;
        case MethodKind::reads: return nullptr;
    }
    return nullptr;
}

void RpcServer::lane_main(Lane& lane) {
    for (;;) {
        std::pair<Connection*, RpcRequest> job;
        {
            std::unique_lock<std::mutex> lock(lane.mutex);
            if (lane.needs_room) {
                // Dropped with its connection when the server stops meanwhile, as a queued request is.
                if (!next_job_with_room(lane, lock, job)) return;
            } else {
                lane.cv.wait(lock, [&] { return lane.stop || !lane.jobs.empty(); });
                if (lane.stop) return;
                job = std::move(lane.jobs.front());
                lane.jobs.pop_front();
            }
        }
        answer_job(job.first, &job.second);
    }
}

void RpcServer::start_lanes(size_t workers) {
    const std::pair<Lane*, size_t> lanes[] = {
        {&chain_lane, std::max<size_t>(1, workers / 2)},
        {&template_lane, std::max<size_t>(1, workers / 4)},
        {&large_lane, std::max<size_t>(1, workers / 4)},
    };
    for (const auto& [lane, count] : lanes) {
        {
            std::lock_guard<std::mutex> lock(lane->mutex);
            lane->stop = false;
        }
        for (size_t i = 0; i < count; ++i) lane->threads.emplace_back(&RpcServer::lane_main, this, std::ref(*lane));
    }
}

void RpcServer::stop_lanes() {
    for (Lane* lane : {&chain_lane, &template_lane, &large_lane}) {
        {
            std::lock_guard<std::mutex> lock(lane->mutex);
            lane->stop = true;
            lane->jobs.clear();
        }
        lane->cv.notify_all();
        for (auto& t : lane->threads)
            if (t.joinable()) t.join();
        lane->threads.clear();
    }
}

}  // namespace zelmor::rpc
