/*
 * Runs the version handshake, the ping/pong liveness check and a few minor message handlers for
 * NetworkManager. A VERSION message records the peer's version and height, moves the peer under a
 * key built from its announced listen port, settles a clash with a connection already under that
 * key, and refreshes the address book. It then answers with VERACK. An inbound peer also gets our
 * own VERSION; an outbound peer counts as complete at that point. VERACK completes the handshake
 * from the other side, and both paths start block sync and a MEMPOOL request at most once per
 * peer. The peers table and known_addresses are changed only under peers_mutex.
 */
#include "net/network.h"

#include "net/network_log.h"

#include <random>

namespace zelmor::network {
namespace {

// One generator for the ping nonces of the whole process, seeded on first use.
uint64_t next_ping_nonce() {
    // mt19937_64 is not safe for concurrent use, so every draw takes this lock; the function-local
    // statics are initialised once, safely across threads.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return generator();
}

// Builds a message that has a type and an empty payload, as used for VERACK, GETADDR and MEMPOOL.
Message empty_message(MessageType type) {
    Message m;
    m.type = type;
    return m;
}

}  // namespace

// The payload describes this node as it is now, including the current chain height; the result is
// whatever send_message_to_peer reports.
bool NetworkManager::send_version_handshake(Peer* peer) {
    VersionPayload v;
    v.protocol_version = protocol_version;
    v.services = kNodeServices;
    v.timestamp = now();
    v.best_height = chain_height();
    v.listen_port = port;
    v.user_agent = user_agent;
    Message m;
    m.type = MessageType::VERSION;
    m.payload = v.serialize();
    return send_message_to_peer(peer, m);
}

void NetworkManager::handle_version_message(Peer* peer, const Message& message) {
    const std::string key = peer->key();
    std::optional<ReceivedVersion> v = parse_version(message.payload);
    // An unparsable VERSION costs 10 misbehaviour points and leaves the peer's fields and key
    // unchanged.
    if (!v) {
        increment_misbehavior(key, 10);
        return;
    }
    peer->version = v->protocol_version;
    peer->height = v->best_height;
    // With no listen port announced, the connection's own port is kept. For example, an inbound
    // connection from port 51234 that announces 9333 is re-keyed as address:9333.
    const uint16_t announced = v->listen_port.value_or(peer->port);

    bool collision = false;
    std::shared_ptr<Peer> displaced;
    const std::string new_key = make_peer_key(peer->address, announced);
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        const std::string old_key = key;
        if (old_key != new_key) {
            auto it = peers.find(old_key);
            // Pointer identity makes sure only this connection's own entry is moved; an entry
            // under the old key that belongs to another connection is left alone.
            const bool in_table = it != peers.end() && it->second.get() == peer;
            // A peer that is not in the table cannot displace anyone or collide, so taken is left
            // at end.
            auto taken = in_table ? peers.find(new_key) : peers.end();
            if (taken != peers.end() && taken->second->outbound && inbound_dial_wins(*peer, announced)) {
                // Both nodes dialled each other and the other node's dial is
                // the one both sides keep: ours gives way.
                displaced = std::move(taken->second);
                peers.erase(taken);
                // The guard keeps the unsigned counter from wrapping below zero.
                if (outbound_count > 0) --outbound_count;
            } else if (taken != peers.end()) {
                // Our own dial that both sides keep, a node dialling itself,
                // or a second connection claiming a taken key: the connection
                // already under the key stays.
                collision = true;
            }
            if (!collision) {
                if (in_table) {
                    std::shared_ptr<Peer> moved = std::move(it->second);
                    peers.erase(it);
                    peers[new_key] = std::move(moved);
                }
                // The address-book entry follows the peer to its new key, with the port it
                // announced.
                auto book = known_addresses.find(old_key);
                if (book != known_addresses.end()) {
                    PeerAddress entry = book->second;
                    book_erase(old_key);
                    entry.port = announced;
                    book_put(new_key, entry);
                }
                peer->port = announced;
            }
        }
        // This also runs when the key did not change: an existing entry is merged, last_seen is
        // refreshed, and services is never left at zero.
        if (!collision) {
            PeerAddress entry;
            auto book = known_addresses.find(new_key);
            if (book != known_addresses.end()) entry = book->second;
            entry.address = peer->address;
            entry.port = announced;
            entry.last_seen = static_cast<uint64_t>(now());
            if (entry.services == 0) entry.services = 1;
            entry.source_group.clear();  // confirmed by the peer itself now
            remember_address(new_key, entry);
        }
    }
    // Called after peers_mutex is released, with the key that the displaced connection had held.
    if (displaced) release_connection(displaced, new_key);
    if (collision) {
        // Disconnects by the key this connection had before re-keying, because it never took the
        // new one.
        disconnect_peer(key);
        return;
    }

    send_message_to_peer(peer, empty_message(MessageType::VERACK));
    // The inbound side sends its VERSION only once and waits for our VERACK to be answered before
    // it counts as complete.
    if (!peer->outbound) {
        if (!peer->version_sent) {
            send_version_handshake(peer);
            peer->version_sent = true;
        }
        return;
    }
    // The flag keeps a repeated VERSION from starting sync or a MEMPOOL request again.
    if (!peer->handshake_complete) {
        peer->handshake_complete = true;
        check_sync_with_peer(peer);
        if (mempool && !peer->mempool_requested) {
            peer->mempool_requested = true;
            send_message_to_peer(peer, empty_message(MessageType::MEMPOOL));
        }
    }
}

void NetworkManager::handle_verack_message(Peer* peer, const Message&) {
    const std::string key = peer->key();
    // exchange returns the earlier value, so sync and MEMPOOL run only once. GETADDR and
    // on_peer_connected, however, follow every VERACK.
    const bool was_complete = peer->handshake_complete.exchange(true);
    send_message_to_peer(peer, empty_message(MessageType::GETADDR));
    notify(&NetworkCallbacks::on_peer_connected, key);
    if (!was_complete) {
        check_sync_with_peer(peer);
        if (mempool && !peer->mempool_requested) {
            peer->mempool_requested = true;
            send_message_to_peer(peer, empty_message(MessageType::MEMPOOL));
        }
    }
}

void NetworkManager::send_ping_to_peers() {
    Message ping;
    ping.type = MessageType::PING;
    // One nonce is drawn per pass and shared by every peer pinged in it.
    ping.payload = ping_payload(next_ping_nonce());
    const uint64_t t = static_cast<uint64_t>(now());
    std::lock_guard<std::mutex> lock(peers_mutex);
    for (const auto& [key, peer] : peers) {
        if (!peer->handshake_complete) continue;
        // A peer that never answered (last_pong 0) is pinged on every pass.
        if (t - static_cast<uint64_t>(peer->last_pong.load()) >= static_cast<uint64_t>(kPingIntervalSeconds))
            send_message_to_peer(peer.get(), ping);
    }
}

void NetworkManager::handle_ping_message(Peer* peer, const Message& message) {
    Message pong;
    pong.type = MessageType::PONG;
    // The payload is echoed unchanged, so the nonce returns to its sender.
    pong.payload = message.payload;
    send_message_to_peer(peer, pong);
}

// Any PONG refreshes last_pong; its nonce is not compared.
void NetworkManager::handle_pong_message(Peer* peer, const Message&) { peer->last_pong = now(); }

void NetworkManager::handle_reject_message(Peer* peer, const Message&) {
    if (may_log(peer->address)) log_info("[Network] Peer " + peer->address + " sent REJECT\n");
}

// BLOCKS messages are accepted and ignored.
void NetworkManager::handle_blocks_message(Peer*, const Message&) {}

}  // namespace zelmor::network
