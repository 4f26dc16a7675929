#include "net/network.h"

#include "net/network_log.h"
#include "net/peer_choice.h"
#include "platform/memory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>

namespace zelmor::network {
namespace {

constexpr int kListenBacklog = 32;
constexpr auto kListenerIdle = std::chrono::milliseconds(50);
constexpr auto kMessagePassPause = std::chrono::milliseconds(10);
constexpr int64_t kMaintenanceIntervalMs = 10'000;
constexpr auto kMaintenanceSlice = std::chrono::milliseconds(200);
constexpr int kReconnectEveryPasses = 3;
constexpr int kSaveEveryPasses = 30;
constexpr int64_t kAcceptCounterLifetime = 60;
// Freed at once by departing peers, worth handing back to the system.
constexpr uint64_t kReturnMemoryAfter = 16ull << 20;
// An empty receive buffer keeps at most this much capacity between frames.
constexpr size_t kMaxRecvBufferKept = 4 * kRecvChunk;

// True when the connection has failed or the other side has hung up, without
// reading anything from it.
bool connection_lost(const platform::Socket& sock) {
    platform::PollItem item;
    item.socket = sock;
    item.want_read = true;
    return platform::poll_sockets(std::span<platform::PollItem>(&item, 1), 0) > 0 && item.failed;
}

}  // namespace

// ---- listener ---------------------------------------------------------------

platform::Socket NetworkManager::open_listener() const {
    std::string ip = bind_address;
    if (ip.empty() || ip == "0.0.0.0") {
        ip = "0.0.0.0";
    } else if (!platform::parse_ipv4(ip)) {
        // Never every interface in place of an address that was meant to narrow them.
        log_error("[Network] Invalid bind address '" + bind_address + "'\n");
        return {};
    }
    platform::ListenError error = platform::ListenError::none;
    int system_error = 0;
    platform::Socket listener = platform::listen_tcp(ip, port, kListenBacklog, &error, &system_error);
    if (!listener) {
        switch (error) {
            case platform::ListenError::bind:
                // The system's reason, and the option that changes what failed.
                log_error("[Network] Bind failed on " + bind_address + ":" + std::to_string(port) + ": " +
                          platform::system_error_text(system_error) +
                          (system_error == EADDRNOTAVAIL
                               ? " (not an address of this machine: choose another with --bind)\n"
                               : " (another program may hold it: choose another port with --port)\n"));
                break;
            case platform::ListenError::listen:
                log_error("[Network] Listen failed\n");
                break;
            default:
                log_error("[Network] listen socket failed\n");
                break;
        }
        return {};
    }
    platform::set_non_blocking(listener, true);
    log_info("[Network] Listening on " + bind_address + ":" + std::to_string(port) + "\n");
    return listener;
}

void NetworkManager::listen_for_connections(platform::Socket listener) {
    while (running) {
        platform::Ipv4Endpoint remote;
        platform::Socket sock = platform::accept_connection(listener, &remote);
        if (!sock) {
            std::this_thread::sleep_for(kListenerIdle);
            continue;
        }
        ++accepts_;
        accept_one(std::move(sock), remote);
    }
    // The listening descriptor closes with its last handle, here.
}

void NetworkManager::accept_one(platform::Socket sock, const platform::Ipv4Endpoint& remote) {
    const std::string ip = remote.ip_text();
    {
        std::lock_guard<std::mutex> lock(ban_mutex);
        if (banned.count(ip)) return;
    }
    const int64_t t = now();
    {
        std::lock_guard<std::mutex> lock(rate_mutex);
        AcceptCounter& c = connection_attempts[ip];
        if (c.second == t) {
            if (++c.count > kMaxAcceptsPerSecond) return;
        } else {
            c.second = t;
            c.count = 1;
        }
    }
    // The inbound limit is tested first so that a refused connection takes no
    // /24 slot. When the slots are full, the newcomer may take the place of a
    // peer that holds one cheaply: no handshake yet, or a crowded group.
    std::shared_ptr<Peer> victim;
    if (inbound_count >= max_inbound) {
        std::lock_guard<std::mutex> lock(peers_mutex);
        victim = choose_inbound_victim();
        if (!victim) return;
    }
    if (!check_and_register_subnet(ip)) return;
    if (victim) disconnect_connection(victim);

    platform::set_non_blocking(sock, true);
    auto peer = std::make_shared<Peer>(std::move(sock), ip, remote.port, false, t);
    if (std::optional<platform::Ipv4Endpoint> local = platform::local_endpoint(peer->sock)) peer->local_ip = local->ip;
    peer->arrival = accepts_.load();
    const std::string key = peer->key();
    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        // A key already taken keeps its connection; the newcomer goes.
        if (running && peers.find(key) == peers.end() && inbound_count < max_inbound) {
            peers[key] = peer;
            ++inbound_count;
            stored = true;
        }
    }
    if (!stored) {
        unregister_subnet(ip);
        peer->closed = true;
        platform::shutdown_socket(peer->sock);
    }
}

std::shared_ptr<Peer> NetworkManager::choose_inbound_victim() {
    std::vector<std::shared_ptr<Peer>> inbound;
    std::vector<EvictionCandidate> candidates;
    for (const auto& [key, peer] : peers) {
        if (peer->outbound) continue;
        inbound.push_back(peer);
        candidates.push_back(EvictionCandidate{peer->handshake_complete, peer->sent_anything, peer->frame_seen,
                                               peer->arrival, peer->connected_at, peer->send_stalled_since,
                                               peer->last_delivery, address_group(peer->address), peer->address});
    }
    // A connection the message thread has not read yet may have sent its
    // VERSION already: bytes waiting in the kernel are not silence (a
    // newcomer must not go for the time it takes us to read it).
    std::vector<platform::PollItem> unread;
    std::vector<size_t> unread_at;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].sent_anything || !inbound[i]->sock_valid()) continue;
        platform::PollItem item;
        item.socket = inbound[i]->sock;
        item.want_read = true;
        unread.push_back(item);
        unread_at.push_back(i);
    }
    if (!unread.empty() && platform::poll_sockets(unread, 0) > 0) {
        for (size_t j = 0; j < unread.size(); ++j)
            if (unread[j].readable && !unread[j].failed) candidates[unread_at[j]].sent_anything = true;
    }
    const size_t victim = choose_eviction(candidates, now(), kHandshakeGraceSeconds, kSendStallEvictSeconds,
                                          kProtectedLongestConnected, kProtectedRecentDelivery, book_rng_());
    return victim < inbound.size() ? inbound[victim] : nullptr;
}

void NetworkManager::note_delivery(Peer* peer) {
    if (peer) peer->last_delivery = ++deliveries_;
}

// ---- message thread -----------------------------------------------------------

void NetworkManager::message_handler_loop() {
    std::vector<uint8_t> scratch(kRecvChunk);
    while (running) {
        std::vector<std::shared_ptr<Peer>> snapshot = snapshot_peers();
        std::vector<std::shared_ptr<Peer>> to_disconnect;
        // Peers are served in turn: each gets at most one message (or one
        // block's worth of a GETDATA) per pass, so one peer's backlog delays
        // another's next message by one message's work at most. The pass
        // pauses only when nobody has work waiting.
        bool work_left = false;
        for (const std::shared_ptr<Peer>& p : snapshot) {
            Peer* peer = p.get();
            if (!peer->sock_valid()) continue;
            // Checked on every pass, not on the maintenance pass alone: an
            // inbound slot is held for a handshake's round trips, no more.
            if (handshake_overdue(*peer, static_cast<uint64_t>(now()))) {
                log_info("[Network] Peer timeout: " + peer->key() + "\n");
                to_disconnect.push_back(p);
                continue;
            }
            if (backpressured(peer)) {
                // Served again once its queue has drained; until then its
                // socket is not read, so its own sends back up instead of our
                // memory. A connection that failed or was closed meanwhile is
                // dropped now, not when it falls silent: what it holds of the
                // send budget goes back at once.
                if (!write_send_queue(peer) || connection_lost(peer->sock)) {
                    to_disconnect.push_back(p);
                    continue;
                }
                if (peer->getdata_waiting) {
                    const size_t before = peer->getdata_offset;
                    serve_getdata(peer);
                    if (!peer->getdata_waiting || peer->getdata_offset != before) work_left = true;
                } else if (peer->frames_held && !read_frames(peer, 1)) {
                    to_disconnect.push_back(p);
                    continue;
                }
                // Its turn is spent; it is read again on the next pass.
                if (!backpressured(peer)) work_left = true;
                continue;
            }
            bool drop = false;
            // Nothing more is taken off the socket while a whole message
            // waits: its sender backs up, not our memory.
            if (!has_whole_frame(peer->recv_buffer)) {
                platform::IoResult r = platform::recv_some(peer->sock, scratch.data(), scratch.size());
                if (r.status == platform::IoStatus::ok && r.bytes > 0) {
                    if (!append_received(peer, scratch.data(), r.bytes)) {
                        // Neither its frames nor its queue are touched again.
                        to_disconnect.push_back(p);
                        continue;
                    }
                } else if (r.status != platform::IoStatus::would_block) {
                    // Orderly close or a real error; what it sent before is still read.
                    drop = true;
                }
            }
            if (!read_frames(peer, drop ? SIZE_MAX : 1)) drop = true;
            if (!drop && !backpressured(peer) && has_whole_frame(peer->recv_buffer)) work_left = true;
            // Queued replies still go out once, even to a peer that is leaving.
            if (peer->sock_valid() && !write_send_queue(peer)) drop = true;
            if (drop) to_disconnect.push_back(p);
        }
        const uint64_t queued_before = total_queued_.load();
        for (const std::shared_ptr<Peer>& peer : to_disconnect) disconnect_connection(peer);
        // Peers that left with much queued give it back to the system, not only to the heap.
        const uint64_t queued_after = total_queued_.load();
        if (queued_before > queued_after && queued_before - queued_after >= kReturnMemoryAfter)
            platform::return_free_memory();
        ++message_passes_;
        if (!work_left) std::this_thread::sleep_for(kMessagePassPause);
    }
}

bool NetworkManager::receive_bytes(Peer* peer, const uint8_t* data, size_t size) {
    return append_received(peer, data, size) && read_frames(peer);
}

bool NetworkManager::append_received(Peer* peer, const uint8_t* data, size_t size) {
    const int64_t t = now();
    peer->last_recv = t;
    peer->sent_anything = true;
    if (peer->recv_buffer.empty()) peer->frame_started = t;
    peer->recv_buffer.insert(peer->recv_buffer.end(), data, data + size);
    if (peer->recv_buffer.size() > kMaxRecvBuffer) {
        increment_misbehavior(peer->key(), 50);
        return false;
    }
    return true;
}

void NetworkManager::note_not_p2p(const Peer& peer) {
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        // Bounded: past the cap nobody new is told, and nothing grows.
        if (not_p2p_logged_.size() >= kMaxKnownAddresses || !not_p2p_logged_.insert(peer.address).second) return;
    }
    if (peer.outbound) {
        log_info("[Network] " + peer.key() + " does not speak the P2P protocol (its first bytes are not a frame); " +
                 "closed\n");
        return;
    }
    log_info("[Network] Closed a connection from " + peer.address +
             " that does not speak the P2P protocol (an HTTP request or an RPC client on the P2P port " +
             std::to_string(port) + "?)" +
             (rpc_port_ != 0 ? "; JSON-RPC listens on port " + std::to_string(rpc_port_) : std::string()) + "\n");
}

bool has_whole_frame(const std::vector<uint8_t>& buf) {
    if (buf.size() < kFrameHeaderSize) return false;
    const FrameHeader h = read_frame_header(buf.data());
    // A bad header is handled (and the peer dropped) as soon as it is read.
    return !h.magic_ok || h.length > kMaxPayload || buf.size() - kFrameHeaderSize >= h.length;
}

bool NetworkManager::read_frames(Peer* peer, size_t limit) {
    std::vector<uint8_t>& buf = peer->recv_buffer;
    size_t offset = 0;  // consumed bytes; the buffer is compacted once per call
    size_t handled = 0;
    bool keep = true;
    peer->frames_held = false;
    // Someone who sends no frames at all (a browser, curl or an RPC client on
    // the wrong port) is told once where RPC is and loses nothing: on loopback
    // those points would soon lock every local node out of this one.
    if (!peer->frame_seen && !buf.empty() && !may_start_frame(buf.data(), buf.size())) {
        note_not_p2p(*peer);
        return false;
    }
    while (handled < limit && buf.size() - offset > kFrameHeaderSize - 1 && peer->sock_valid()) {
        FrameHeader h = read_frame_header(buf.data() + offset);
        if (!h.magic_ok) {
            increment_misbehavior(peer->key(), 20);
            keep = false;
            break;
        }
        if (h.length > kMaxPayload) {
            increment_misbehavior(peer->key(), 50);
            keep = false;
            break;
        }
        if (buf.size() - offset - kFrameHeaderSize < h.length) break;
        // A peer that has answers waiting and no room for more is not served
        // further until they drain; its frames wait where they are. A PING's
        // answer is as large as the PING, up to a whole frame: it waits for
        // room for all of it, not for one byte.
        const MessageType type = static_cast<MessageType>(h.type);
        const uint64_t answer = type == MessageType::PING ? kFrameHeaderSize + h.length + kQueuedMessageOverhead : 1;
        // A GETDATA waits while a block's worth is queued for this peer.
        if (backpressured(peer) || !may_answer(peer, answer) ||
            (type == MessageType::GETDATA && queued_bytes(peer) >= kGetdataHoldBytes)) {
            peer->frames_held = true;
            break;
        }
        Message m;
        m.type = static_cast<MessageType>(h.type);
        auto begin = buf.begin() + static_cast<std::ptrdiff_t>(offset + kFrameHeaderSize);
        m.payload.assign(begin, begin + h.length);
        offset += kFrameHeaderSize + h.length;
        peer->frame_seen = true;
        ++handled;
        if (is_spam(peer, m.type)) continue;
        handle_peer_message(peer, m);
    }
    if (offset == buf.size()) {
        // A buffer that held a large frame gives its memory back once empty.
        if (buf.capacity() > kMaxRecvBufferKept) std::vector<uint8_t>().swap(buf);
        else buf.clear();
    } else if (offset > 0) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    // Frames held for a peer that must wait keep no spare capacity meanwhile.
    if (peer->frames_held && buf.capacity() > buf.size() + kRecvChunk) buf.shrink_to_fit();
    // The deadline of a frame counts from its first byte: a frame completed
    // here gives the one that follows it a fresh start. While the peer waits
    // for us there is no deadline: we are the ones not reading.
    if (buf.empty() || backpressured(peer))
        peer->frame_started = 0;
    else if (offset > 0 || peer->frame_started == 0)
        peer->frame_started = now();
    return keep;
}

void NetworkManager::handle_peer_message(Peer* peer, const Message& message) {
    switch (message.type) {
        case MessageType::VERSION: handle_version_message(peer, message); break;
        case MessageType::VERACK: handle_verack_message(peer, message); break;
        case MessageType::PING: handle_ping_message(peer, message); break;
        case MessageType::PONG: handle_pong_message(peer, message); break;
        case MessageType::GETBLOCKS: handle_getblocks_message(peer, message); break;
        case MessageType::GETDATA: handle_getdata_message(peer, message); break;
        case MessageType::BLOCK: handle_block_message(peer, message); break;
        case MessageType::TX: handle_tx_message(peer, message); break;
        case MessageType::MEMPOOL: handle_mempool_message(peer, message); break;
        case MessageType::GETADDR: handle_getaddr_message(peer, message); break;
        case MessageType::ADDR: handle_addr_message(peer, message); break;
        case MessageType::REJECT: handle_reject_message(peer, message); break;
        case MessageType::INV: handle_inv_message(peer, message); break;
        default: break;  // types without meaning are dropped silently
    }
}

bool NetworkManager::write_send_queue(Peer* peer) {
    std::unique_lock<std::mutex> lock(peer->send_mutex);
    bool accepted = false;  // the socket took bytes in this call
    for (;;) {
        bool full = false;
        while (peer->send_buffer && peer->send_offset < peer->send_buffer->size()) {
            platform::IoResult r = platform::send_some(peer->sock, peer->send_buffer->data() + peer->send_offset,
                                                       peer->send_buffer->size() - peer->send_offset);
            if (r.status == platform::IoStatus::error) return false;
            if (r.status != platform::IoStatus::ok || r.bytes == 0) {
                full = true;  // the rest waits
                break;
            }
            peer->send_offset += r.bytes;
            peer->bytes_written += r.bytes;
            accepted = true;
        }
        if (full) break;
        // The frame is out: what it held is given back (a shared frame lives
        // on only while other queues or the block cache hold it).
        peer->send_queued_bytes -= peer->send_buffer_cost;
        total_queued_ -= peer->send_buffer_cost;
        peer->send_buffer_cost = 0;
        peer->send_offset = 0;
        peer->send_buffer.reset();
        if (peer->send_queue.empty()) {
            peer->send_stalled_since = 0;
            return true;
        }
        peer->send_buffer = std::move(peer->send_queue.front().bytes);
        peer->send_buffer_cost = peer->send_queue.front().cost;
        peer->send_queue.pop_front();
    }

    // Bytes wait for this peer. Progress is what the other side has taken:
    // the kernel taking more into a send buffer it keeps growing is not, and
    // nothing the peer sends us (pings) is. Judged when a write finds the
    // socket full, so a message thread that was busy elsewhere never counts
    // against a peer that was reading meanwhile.
    bool progress = accepted;
    if (std::optional<uint64_t> unacked = platform::unacknowledged_bytes(peer->sock)) {
        const uint64_t delivered = peer->bytes_written - std::min(*unacked, peer->bytes_written);
        progress = delivered > peer->bytes_delivered;
        peer->bytes_delivered = std::max(peer->bytes_delivered, delivered);
    }
    const int64_t t = now();
    const int64_t since = peer->send_stalled_since;
    if (progress || since == 0) {
        peer->send_stalled_since = t;
    } else if (static_cast<uint64_t>(t) - static_cast<uint64_t>(since) > static_cast<uint64_t>(kSendStallSeconds)) {
        lock.unlock();
        if (may_log(peer->address)) log_info("[Network] Peer not reading: " + peer->key() + "\n");
        return false;
    }
    return true;
}

// ---- maintenance thread -------------------------------------------------------

void NetworkManager::timeout_checker_loop() {
    int reconnect_counter = 0;
    int save_counter = 0;
    while (running) {
        check_peer_timeouts();
        send_ping_to_peers();
        check_block_requests();
        sync_with_peers_ahead();
        if (++reconnect_counter >= kReconnectEveryPasses) {
            reconnect_known_peers();
            reconnect_counter = 0;
        }
        process_orphan_txs();
        expire_bans();
        if (++save_counter >= kSaveEveryPasses) {
            save_peer_list();
            save_counter = 0;
        }
        expire_accept_counters();
        expire_log_budgets();

        // The deadline is fixed before the pass is counted, so that whoever
        // waits for the count and then moves the clock always wakes us.
        const int64_t deadline = clock_->now_ms() + kMaintenanceIntervalMs;
        ++maintenance_passes_;
        platform::sleep_until(*clock_, deadline, kMaintenanceSlice, [this] { return running.load(); });
    }
}

void NetworkManager::check_peer_timeouts() {
    const uint64_t t = static_cast<uint64_t>(now());
    auto older_than = [t](int64_t since, int64_t limit) {
        return t - static_cast<uint64_t>(since) > static_cast<uint64_t>(limit);
    };
    std::vector<std::pair<std::string, std::shared_ptr<Peer>>> stale;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        for (const auto& [key, peer] : peers) {
            // Silence, a handshake that never ends, and a frame that arrives
            // a byte at a time all hold a slot for nothing.
            const int64_t frame = peer->frame_started;
            if (older_than(peer->last_recv, kPeerTimeoutSeconds) || handshake_overdue(*peer, t) ||
                (frame != 0 && older_than(frame, kFrameDeadlineSeconds)))
                stale.emplace_back(key, peer);
        }
    }
    for (const auto& [key, peer] : stale) {
        log_info("[Network] Peer timeout: " + key + "\n");
        disconnect_connection(peer);
    }
}

bool NetworkManager::handshake_overdue(const Peer& peer, uint64_t t) const {
    if (peer.handshake_complete) return false;
    const int64_t limit = peer.outbound ? kHandshakeDeadlineSeconds : kInboundHandshakeSeconds;
    return t - static_cast<uint64_t>(peer.connected_at) > static_cast<uint64_t>(limit);
}

void NetworkManager::expire_bans() {
    const uint64_t t = static_cast<uint64_t>(now());
    std::vector<std::string> expired;
    {
        std::lock_guard<std::mutex> lock(ban_mutex);
        for (auto it = ban_times.begin(); it != ban_times.end();) {
            if (t - static_cast<uint64_t>(it->second) > ban_duration) {
                banned.erase(it->first);
                misbehavior.erase(it->first);
                expired.push_back(it->first);
                it = ban_times.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::string& ip : expired) log_info("[Network] Ban expired for " + ip + "\n");
}

void NetworkManager::expire_accept_counters() {
    const uint64_t t = static_cast<uint64_t>(now());
    std::lock_guard<std::mutex> lock(rate_mutex);
    for (auto it = connection_attempts.begin(); it != connection_attempts.end();) {
        if (t - static_cast<uint64_t>(it->second.second) > static_cast<uint64_t>(kAcceptCounterLifetime))
            it = connection_attempts.erase(it);
        else
            ++it;
    }
}

// ---- worker threads -----------------------------------------------------------

void NetworkManager::spawn_worker(std::function<void()> fn) {
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> lock(workers_mutex);
        if (!workers_open_) return;
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), workers_, it);
            it = next;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                      fn();
                                      *done = true;
                                  }),
                                  done});
    }
    for (Worker& w : finished) w.thread.join();
}

void NetworkManager::join_workers() {
    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> lock(workers_mutex);
        workers_open_ = false;
        all.swap(workers_);
    }
    for (Worker& w : all) w.thread.join();
}

}  // namespace zelmor::network
