// One connection: sending its reply, writing from its loop, refusing, draining and closing.
#include "rpc/rpc_server_internal.h"

namespace zelmor::rpc {

// Sends a connection's reply from its I/O loop and then reads the next kept-alive request, drains
// a refused connection or closes it. It also reads plain or TLS bytes and drives the TLS
// hand-shake. send_reply resumes at `out_done`, so it can be called again on each poller wake-up
// until the head and then the body are out. write() turns want_read or want_write into poller
// interest, and written() recycles the body buffer and picks the next state. close() gives back
// the counter the connection held and queues it in `dead_`, so that bury() erases it only after
// the turn.
Io RpcServer::Connection::send_reply() {
    const size_t total = out_head.size() + out_body.size();
    while (out_done < total) {
        if (ssl) {
            // SSL_write takes one contiguous buffer, so the head and the body go in separate
            // calls, each capped at 1 GiB to fit its int length.
            const bool in_head = out_done < out_head.size();
            const char* p = in_head ? out_head.data() + out_done : out_body.data() + (out_done - out_head.size());
            const size_t left = in_head ? out_head.size() - out_done : total - out_done;
            const int w = SSL_write(ssl.get(), p, static_cast<int>(std::min<size_t>(left, 1u << 30)));
            // out_done is left as it was, so the next call resumes at the same byte; tls_status
            // maps the failure to an Io result.
            if (w <= 0) return tls_status(ssl.get(), w);
            out_done += static_cast<size_t>(w);
            continue;
        }
        platform::IoResult res;
        if (out_done < out_head.size()) {
            // While the head is unfinished, the rest of the head and the whole body are offered in
            // one call, so a small reply can leave in a single send.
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

Io RpcServer::IoLoop::read_some(Connection& c, char* buf, size_t cap, size_t& n) {
    n = 0;
    if (c.ssl) {
        // SSL_read takes an int length, so a larger buffer is offered only up to INT32_MAX bytes.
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
    // Reached only for a status value outside the four handled above.
    return Io::error;
}

void RpcServer::IoLoop::handshake(Connection& c) {
    const int r = SSL_do_handshake(c.ssl.get());
    if (r == 1) {
        // After the hand-shake, reading starts at once, because TLS may already hold request bytes
        // that the poller cannot report.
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

// Replies built here are always status 200, and keep_alive decides both the Connection header and
// whether the connection closes after the write.
void RpcServer::IoLoop::set_reply(Connection& c, std::string body, bool keep_alive) {
    c.out_head = http_head(body.size(), 200, keep_alive);
    c.out_body = std::move(body);
    c.out_done = 0;
    c.close_after_write = !keep_alive;
    c.state = State::writing;
    c.deadline_ms = now_ms() + lim_.io_timeout_ms;
    c.write_progress_ms = now_ms();
}

void RpcServer::IoLoop::write(Connection& c) {
    const size_t before = c.out_done;
    const Io r = c.send_reply();
    // The progress time moves only when bytes actually left, so a client that stops reading keeps
    // the time at which it stalled.
    if (c.out_done != before) c.write_progress_ms = now_ms();
    if (r == Io::ok) return written(c);
    if (r == Io::want_read || r == Io::want_write) {
        set_interest(c, r == Io::want_read ? platform::Poller::read : platform::Poller::write);
        return;
    }
    close(c);
}

void RpcServer::IoLoop::recycle_reply(Connection& c) {
    c.out_head.clear();
    // The server's shared pool may take a large buffer; otherwise a buffer of at most
    // kSpareReplyBytes is kept here, up to kSpareReplies of them, and anything else is freed by
    // the reset below.
    if (srv_.keep_large_reply(c.out_body)) return;
    if (c.out_body.capacity() <= kSpareReplyBytes && spare_replies_.size() < kSpareReplies) {
        c.out_body.clear();
        spare_replies_.push_back(std::move(c.out_body));
    }
    c.out_body = std::string();
}

void RpcServer::IoLoop::written(Connection& c) {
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
    // With nothing buffered, the idle limit applies (15 s by default); if part of the next request
    // is already in `in`, a request is under way and gets io_timeout_ms (30 s) instead.
    c.deadline_ms = c.in.empty() ? now + lim_.keep_alive_idle_ms : now + lim_.io_timeout_ms;
    set_interest(c, platform::Poller::read);
    if (!c.in.empty()) frame(c);
    // Bytes waiting in the socket are reported by the poller; only TLS may hold some of its own.
    if (c.state == State::reading && !request_framed(c) && c.ssl && SSL_pending(c.ssl.get()) > 0) read(c);
}

void RpcServer::IoLoop::refuse(Connection& c, const std::string& text) {
    release(c);
    set_reply(c, error_body(text), false);
    c.drain_after_write = true;
    write(c);
}

void RpcServer::IoLoop::send_fixed(Connection& c, const std::string& reply) {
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

// The send side is shut, and whatever the client still sends is read and dropped until
// kRefusalDrainMs passes, so the reply is not lost to a reset caused by unread input.
void RpcServer::IoLoop::start_drain(Connection& c) {
    if (c.ssl) SSL_shutdown(c.ssl.get());
    ERR_clear_error();
    platform::shutdown_send(c.socket);
    // A drainer gives up its slot or its place on the auth-delay list, so it does not block
    // newcomers. Drainers are capped at max_connections: with the default of 64 and 64 already
    // draining, the 65th undoes its count and closes at once.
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

void RpcServer::IoLoop::drain(Connection& c) {
    for (;;) {
        size_t n = 0;
        const Io r = read_some(c, buffer_.data(), buffer_.size(), n);
        // Drained bytes are discarded; reading repeats until the socket would block, closes or
        // fails.
        if (r == Io::ok) continue;
        if (r == Io::want_read || r == Io::want_write) {
            set_interest(c, r == Io::want_read ? platform::Poller::read : platform::Poller::write);
            return;
        }
        close(c);
        return;
    }
}

void RpcServer::IoLoop::close(Connection& c) {
    if (c.state == State::in_worker || c.state == State::closed) return;  // a worker's is closed when handed back
    release(c);
    if (c.in_poller) poller_.remove(c.socket);
    c.in_poller = false;
    // No close notify is sent during a hand-shake or while draining, since start_drain already
    // sent one.
    if (c.ssl && c.state != State::handshake && c.state != State::draining && !c.finished_by_worker)
        SSL_shutdown(c.ssl.get());
    ERR_clear_error();
    // Exactly one counter is given back: the slot, the auth-delay place, or, for a connection that
    // holds neither and was not finished by a worker, the drainer count.
    if (c.holds_slot) {
        srv_.live_count.fetch_sub(1);
    } else if (c.auth_listed) {
        srv_.auth_delayed.fetch_sub(1);
    } else if (!c.finished_by_worker) {
        srv_.drainers.fetch_sub(1);
    }
    c.state = State::closed;
    // Erasing is deferred to bury(), so references to this connection stay valid for the rest of
    // the loop's turn.
    dead_.push_back(c.id);
}

void RpcServer::IoLoop::bury() {
    if (dead_.empty()) return;
    for (uint64_t id : dead_) conns_.erase(id);  // the descriptors close here
    dead_.clear();
}

}  // namespace zelmor::rpc
