#include "net/network.h"

#include "chain/blockchain.h"

#include "net/network_log.h"

#include <algorithm>
#include <utility>

namespace zelmor::network {

std::string make_peer_key(const std::string& address, uint16_t port) {
    return address + ":" + std::to_string(port);
}

std::string ip_of_key(const std::string& key) {
    size_t colon = key.rfind(':');
    return colon == std::string::npos ? key : key.substr(0, colon);
}

std::string address_group(const std::string& address) {
    if (!platform::parse_ipv4(address)) return address;
    return address.substr(0, address.find('.', address.find('.') + 1));
}

Peer::Peer(platform::Socket socket, std::string address_, uint16_t port_, bool outbound_, int64_t now)
    : sock(std::move(socket)),
      address(std::move(address_)),
      connected_at(now),
      port(port_),
      last_recv(now),
      outbound(outbound_) {}

NetworkManager::NetworkManager(uint16_t port_, const std::string& bind_address_, const std::string& data_dir_,
                               uint64_t max_inbound_, uint64_t max_outbound_, uint32_t ban_duration_)
    : port(port_),
      bind_address(bind_address_),
      data_dir(data_dir_),
      protocol_version(kProtocolVersion),
      user_agent(kUserAgent),
      max_inbound(max_inbound_),
      max_outbound(max_outbound_),
      ban_duration(ban_duration_),
      clock_(&platform::system_clock()) {}

NetworkManager::~NetworkManager() {
    stop();
    if (blockchain) blockchain->set_orphan_refused_handler({});
}

void NetworkManager::set_blockchain(Blockchain* chain) {
    if (blockchain) blockchain->set_orphan_refused_handler({});
    blockchain = chain;
    // An orphan block whose parent showed it invalid (a copy with a wrong height, say) costs its sender
    // what any invalid block does.
    if (blockchain) blockchain->set_orphan_refused_handler([this](const std::string& source) { charge_address(source, 10); });
}
void NetworkManager::set_mempool(Mempool* pool) { mempool = pool; }
void NetworkManager::set_clock(platform::Clock* clock) { clock_ = clock ? clock : &platform::system_clock(); }

bool NetworkManager::start(bool listen, NetworkCallbacks callbacks) {
    if (running.load()) return false;
    // Bound before anything starts, so that a port held by another program
    // stops the start instead of leaving a node that only seems to listen.
    platform::Socket listener;
    if (listen) {
        listener = open_listener();
        if (!listener) return false;
    }
    if (running.exchange(true)) return false;
    listening = listen;
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex_);
        callbacks_ = std::move(callbacks);
        callbacks_live_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(workers_mutex);
        workers_open_ = true;
    }
    load_peer_list();

    // The delay counts from start, not from whenever the worker gets to run.
    const int64_t redial_at = clock_->now_ms() + 3000;
    spawn_worker([this, redial_at] {
        if (platform::sleep_until(*clock_, redial_at, std::chrono::milliseconds(200), [this] { return running.load(); }))
            reconnect_known_peers();
    });

    log_info("[Network] P2P bind=" + bind_address + ":" + std::to_string(port) + " in=" +
             std::to_string(max_inbound) + " out=" + std::to_string(max_outbound) + "\n");
    if (listening) listener_thread = std::thread([this, listener] { listen_for_connections(listener); });
    message_thread = std::thread([this] { message_handler_loop(); });
    maintenance_thread = std::thread([this] { timeout_checker_loop(); });
    return true;
}

void NetworkManager::stop() {
    if (!running.exchange(false)) return;
    save_peer_list();
    {
        // Threads that register a connection test `running` under this lock,
        // so nothing enters the table after it was emptied here.
        std::lock_guard<std::mutex> lock(peers_mutex);
        for (auto& [key, peer] : peers) {
            if (peer->closed.exchange(true)) continue;
            platform::shutdown_socket(peer->sock);
            discard_send_queue(peer.get());
        }
        peers.clear();
        inbound_count = 0;
        outbound_count = 0;
    }
    for (std::thread* t : {&listener_thread, &message_thread, &maintenance_thread})
        if (t->joinable()) t->join();
    join_workers();
    drop_callbacks();
    log_info("[Network] P2P services stopped.\n");
}

// After the joins: the disconnections the threads make while stopping are still reported. What is left is
// a call on a thread this manager does not own (disconnect_peer), waited for here.
void NetworkManager::drop_callbacks() {
    NetworkCallbacks dropped;
    {
        std::unique_lock<std::mutex> lock(callbacks_mutex_);
        callbacks_live_ = false;
        callbacks_idle_.wait(lock, [this] { return callbacks_in_flight_ == 0; });
        dropped = std::exchange(callbacks_, NetworkCallbacks{});
    }
    // `dropped` goes here, outside the lock: destroying a capture may run any code.
}

NetworkManager::CallbackUse::CallbackUse(NetworkManager& m) : m_(m) {
    std::lock_guard<std::mutex> lock(m_.callbacks_mutex_);
    live_ = m_.callbacks_live_;
    if (live_) ++m_.callbacks_in_flight_;
}

NetworkManager::CallbackUse::~CallbackUse() {
    if (!live_) return;
    std::lock_guard<std::mutex> lock(m_.callbacks_mutex_);
    if (--m_.callbacks_in_flight_ == 0) m_.callbacks_idle_.notify_all();
}

uint64_t NetworkManager::get_peer_count() const {
    std::lock_guard<std::mutex> lock(peers_mutex);
    return peers.size();
}

std::vector<PeerInfo> NetworkManager::get_peer_info() const {
    std::vector<PeerInfo> out;
    std::lock_guard<std::mutex> lock(peers_mutex);
    out.reserve(peers.size());
    for (const auto& [key, peer] : peers) {
        PeerInfo info;
        info.address = peer->address;
        info.port = peer->port;
        info.last_recv = peer->last_recv;
        info.last_pong = peer->last_pong;
        info.version = peer->version;
        info.height = static_cast<int32_t>(peer->height.load());
        info.outbound = peer->outbound;
        info.misbehavior = peer->misbehavior;
        {
            std::lock_guard<std::mutex> ban_lock(ban_mutex);
            info.banned = banned.count(peer->address) != 0;
        }
        out.push_back(std::move(info));
    }
    return out;
}

void NetworkManager::disconnect_peer(const std::string& peer_key) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        auto it = peers.find(peer_key);
        if (it == peers.end()) return;
        peer = it->second;
        peers.erase(it);
        std::atomic<uint64_t>& count = peer->outbound ? outbound_count : inbound_count;
        if (count > 0) --count;
    }
    release_connection(peer, peer_key);
}

void NetworkManager::disconnect_connection(const std::shared_ptr<Peer>& peer) {
    std::string key;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        key = peer->key();
        auto it = peers.find(key);
        // The key may have passed to another connection meanwhile (two nodes
        // that dialled each other); that one stays.
        if (it == peers.end() || it->second != peer) {
            key.clear();
        } else {
            peers.erase(it);
            std::atomic<uint64_t>& count = peer->outbound ? outbound_count : inbound_count;
            if (count > 0) --count;
        }
    }
    if (!key.empty()) {
        release_connection(peer, key);
    } else if (!peer->closed.exchange(true)) {
        platform::shutdown_socket(peer->sock);
        discard_send_queue(peer.get());
    }
}

void NetworkManager::release_connection(const std::shared_ptr<Peer>& peer, const std::string& peer_key) {
    unregister_subnet(peer->address);
    if (!peer->closed.exchange(true)) platform::shutdown_socket(peer->sock);
    discard_send_queue(peer.get());
    notify(&NetworkCallbacks::on_peer_disconnected, peer_key);
}

void NetworkManager::discard_send_queue(Peer* peer) {
    std::lock_guard<std::mutex> lock(peer->send_mutex);
    total_queued_ -= peer->send_queued_bytes;
    peer->send_queued_bytes = 0;
    peer->send_queue.clear();
    peer->send_queue.shrink_to_fit();
    peer->send_buffer.reset();
    peer->send_offset = 0;
    peer->send_buffer_cost = 0;
}

bool NetworkManager::may_answer(Peer* peer, uint64_t bytes) {
    if (budget_allows(peer, bytes)) return true;
    return make_room(peer, bytes) && budget_allows(peer, bytes);
}

uint64_t NetworkManager::queued_bytes(Peer* peer) {
    std::lock_guard<std::mutex> lock(peer->send_mutex);
    return peer->send_queued_bytes;
}

bool NetworkManager::budget_allows(Peer* peer, uint64_t bytes) {
    const uint64_t queued = queued_bytes(peer);
    // The shared block frames count as well: they are memory held for sending.
    const uint64_t total = total_queued_.load() + cached_frame_bytes_.load();
    if (queued == 0) return total + bytes <= send_budget_;
    // Peers with answers still queued share what the reserve leaves, so that
    // however many stop reading, those that read are still served.
    const uint64_t shared = send_budget_ - send_reserve_;
    const uint64_t connections = std::max<uint64_t>(1, inbound_count.load() + outbound_count.load());
    const uint64_t share = std::min(kMaxSendQueueBytes, shared / connections);
    return queued + bytes <= share && total + bytes <= shared;
}

bool NetworkManager::make_room(Peer* peer, uint64_t bytes) {
    // Only a peer that reads may push others out, and only for the budget:
    // one over its own share waits for itself.
    const uint64_t t = static_cast<uint64_t>(now());
    const int64_t own = peer->send_stalled_since;
    if (own != 0 && t - static_cast<uint64_t>(own) >= kSendStallEvictSeconds) return false;
    uint64_t queued;
    {
        std::lock_guard<std::mutex> lock(peer->send_mutex);
        queued = peer->send_queued_bytes;
    }
    if (queued != 0) {
        const uint64_t connections = std::max<uint64_t>(1, inbound_count.load() + outbound_count.load());
        const uint64_t share = std::min(kMaxSendQueueBytes, (send_budget_ - send_reserve_) / connections);
        if (queued + bytes > share) return false;
    }
    std::vector<std::pair<uint64_t, std::shared_ptr<Peer>>> stalled;  // queued bytes, peer
    for (const std::shared_ptr<Peer>& p : snapshot_peers()) {
        const int64_t since = p->send_stalled_since;
        if (p.get() == peer || since == 0 || t - static_cast<uint64_t>(since) < kSendStallEvictSeconds) continue;
        std::lock_guard<std::mutex> lock(p->send_mutex);
        stalled.emplace_back(p->send_queued_bytes, p);
    }
    std::sort(stalled.begin(), stalled.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    bool dropped = false;
    for (const auto& [held, victim] : stalled) {
        if (dropped && budget_allows(peer, bytes)) break;
        if (may_log(victim->address))
            log_info("[Network] Peer not reading, dropped for the send budget: " + victim->key() + "\n");
        disconnect_connection(victim);
        dropped = true;
    }
    return dropped;
}

bool NetworkManager::inbound_dial_wins(const Peer& inbound, uint16_t their_port) const {
    const std::optional<uint32_t> theirs = platform::parse_ipv4(inbound.address);
    if (inbound.outbound || !theirs || inbound.local_ip == 0) return false;
    // The other node was dialled at inbound.address and dialled us at
    // local_ip: the same two endpoints that it compares on its side, swapped.
    if (*theirs != inbound.local_ip) return *theirs < inbound.local_ip;
    return their_port < port;
}

SharedFrame make_frame(const Message& m) { return std::make_shared<const std::vector<uint8_t>>(m.serialize()); }

bool NetworkManager::send_message_to_peer(Peer* peer, const Message& message) {
    if (!peer || !peer->sock_valid()) return false;
    return queue_frame(peer, QueuedFrame{make_frame(message), queued_cost(message)});
}

bool NetworkManager::queue_frame(Peer* peer, QueuedFrame frame) {
    if (!peer || !peer->sock_valid()) return false;
    std::lock_guard<std::mutex> lock(peer->send_mutex);
    // Checked under the lock: a peer closed meanwhile has had its queue
    // discarded and must not start a new one.
    if (peer->closed) return false;
    // A peer that stops reading must not make us hold unbounded memory for it;
    // what it holds is counted whole, so that many small frames cost what they take.
    const uint64_t cost = frame.cost;
    if (peer->send_queued_bytes + cost > kMaxSendQueueBytes) return false;
    peer->send_queue.push_back(std::move(frame));
    peer->send_queued_bytes += cost;
    total_queued_ += cost;
    return true;
}

std::vector<std::shared_ptr<Peer>> NetworkManager::snapshot_peers() const {
    std::vector<std::shared_ptr<Peer>> out;
    std::lock_guard<std::mutex> lock(peers_mutex);
    out.reserve(peers.size());
    for (const auto& [key, peer] : peers) out.push_back(peer);
    return out;
}

}  // namespace zelmor::network
