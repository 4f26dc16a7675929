/*
 * Opens outbound connections. Before dialling, it checks the running flag, an existing key, the
 * outbound limit, the ban list and the subnet registration. It dials with a non-blocking connect
 * that stop() can interrupt, and stores the peer only if the table still has room; an inbound
 * connection from the same node may have to give way. Every failure after
 * check_and_register_subnet undoes it with unregister_subnet. Seeds arrive as host:port strings,
 * and reconnect_known_peers dials address-book entries that are not connected, each on its own
 * worker.
 */
#include "net/network.h"

#include "net/network_log.h"

namespace zelmor::network {
namespace {

// The dial waits in slices of this length, so a 5000 ms time-out means at most 50 waits, with
// running checked before each one.
constexpr int kConnectSliceMs = 100;

}  // namespace

bool NetworkManager::dial_connect(const platform::Socket& sock, const platform::Ipv4Endpoint& remote) {
    // The connect waits in short slices so that stop() never waits for a dial
    // to reach its time-out.
    if (!platform::set_non_blocking(sock, true) || !platform::connect_start(sock, remote)) return false;
    for (int waited = 0; waited < kDialTimeoutMs; waited += kConnectSliceMs) {
        if (!running) return false;
        // A writable socket means the connect has finished; connect_result tells whether it
        // succeeded.
        if (platform::wait_writable(sock, kConnectSliceMs)) return platform::connect_result(sock);
    }
    return false;
}

void NetworkManager::connect_to_peer(const std::string& host, uint16_t dial_port) {
    const std::string key = make_peer_key(host, dial_port);
    if (!running) return;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        // These checks are made again after the dial, because the lock is not held while the
        // connect waits.
        if (peers.count(key) || outbound_count >= max_outbound) return;
    }
    {
        std::lock_guard<std::mutex> lock(ban_mutex);
        if (banned.count(host)) return;
    }
    // From here on, each early return must call unregister_subnet to release this registration.
    if (!check_and_register_subnet(host)) return;

    platform::Socket sock = platform::open_tcp();
    if (!sock) {
        unregister_subnet(host);
        return;
    }
    platform::set_send_timeout(sock, kDialTimeoutMs);
    platform::set_recv_timeout(sock, kDialTimeoutMs);
    std::optional<uint32_t> ip = platform::resolve_ipv4(host);
    if (!ip) {
        unregister_subnet(host);
        return;
    }
    // The socket is bound only to a specific, parseable address; if the bind fails, a warning is
    // logged and the dial goes on anyway.
    if (!bind_address.empty() && bind_address != "0.0.0.0" && platform::parse_ipv4(bind_address)) {
        if (!platform::bind_ipv4(sock, bind_address, 0))
            log_error("[Network] Warning: could not bind outbound socket to " + bind_address + "\n");
    }
    if (!dial_connect(sock, platform::Ipv4Endpoint{*ip, dial_port})) {
        unregister_subnet(host);
        return;
    }

    auto peer = std::make_shared<Peer>(std::move(sock), host, dial_port, true, now());
    bool stored = false;
    std::shared_ptr<Peer> displaced;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        // Another dial may have finished first, or stop() may have emptied the table.
        auto taken = peers.find(key);
        // The entry under our key is an inbound connection from the same node.
        if (taken != peers.end() && !taken->second->outbound && !inbound_dial_wins(*taken->second, dial_port)) {
            // The other node's dial got here first, but ours is the one both
            // sides keep: it takes the key and the other gives way.
            displaced = std::move(taken->second);
            peers.erase(taken);
            if (inbound_count > 0) --inbound_count;
        }
        // running, a free key and the limit are checked again, because stop() or another dial may
        // have changed them meanwhile.
        if (running && !peers.count(key) && outbound_count < max_outbound) {
            peers[key] = peer;
            ++outbound_count;
            remember_address(key, PeerAddress{host, dial_port, static_cast<uint64_t>(now()), 1, {}});
            stored = true;
        } else if (displaced) {
            // The inbound connection gets its place back. The move leaves displaced empty, so it
            // is not released below.
            peers[key] = std::move(displaced);  // ours cannot be stored after all
            ++inbound_count;
        }
    }
    if (displaced) release_connection(displaced, key);
    if (!stored) {
        unregister_subnet(host);
        // A peer that could not be stored is marked closed and its socket is shut down.
        peer->closed = true;
        platform::shutdown_socket(peer->sock);
        return;
    }
    log_info("[Network] Connected to peer: " + key + "\n");
    // The dialling side speaks first with its VERSION.
    send_version_handshake(peer.get());
}

void NetworkManager::connect_to_seed_nodes(std::vector<std::string> seeds) {
    for (const std::string& seed : seeds) {
        if (!running) break;
        std::string host = seed;
        uint16_t seed_port = kDefaultPort;
        size_t colon = seed.rfind(':');
        if (colon != std::string::npos) {
            host = seed.substr(0, colon);
            try {
                seed_port = static_cast<uint16_t>(std::stoi(seed.substr(colon + 1), nullptr, 10));
            } catch (const std::exception&) {
                seed_port = kDefaultPort;
            }
        }
        connect_to_peer(host, seed_port);
    }
}

// The seed is stored in the address book and named_hosts_, then dialled on a worker. The worker is
// handed the key, which connect_to_seed_nodes parses as host:port.
void NetworkManager::add_seed_node(const std::string& host, uint16_t seed_port) {
    const std::string key = make_peer_key(host, seed_port);
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        remember_address(key, PeerAddress{host, seed_port, static_cast<uint64_t>(now()), 1, {}});
    }
    {
        std::lock_guard<std::mutex> lock(ban_mutex);
        named_hosts_.insert(host);
    }
    spawn_worker([this, key] { connect_to_seed_nodes({key}); });
}

void NetworkManager::reconnect_known_peers() {
    if (!running) return;
    std::vector<std::pair<std::string, uint16_t>> candidates;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        // Nothing is done when the outbound slots are full or no addresses are known.
        if (outbound_count >= max_outbound || known_addresses.empty()) return;
        for (const auto& [key, entry] : known_addresses) {
            if (candidates.size() >= kMaxReconnectCandidates) break;
            // Entries with port 0 and keys that are already connected are skipped; at most
            // kMaxReconnectCandidates are collected.
            if (entry.port == 0 || peers.count(key)) continue;
            candidates.emplace_back(entry.address, entry.port);
        }
    }
    for (const auto& [host, p] : candidates) {
        {
            std::lock_guard<std::mutex> lock(peers_mutex);
            // Spawning stops once the limit is reached, and each worker checks the limit again in
            // connect_to_peer.
            if (outbound_count >= max_outbound) break;
        }
        spawn_worker([this, host = host, dial_port = p] { connect_to_peer(host, dial_port); });
    }
}

}  // namespace zelmor::network
