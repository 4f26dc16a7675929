// The fuzz targets' seam into the network manager's state: the test seam's name, its own members.
#pragma once

#include "net/network.h"

#include <mutex>

namespace zelmor::network {

// Static forwarders to the network manager's own members; the helpers that touch its containers
// directly take the mutex that reset() uses for the same containers.
struct NetworkTestAccess {
    static bool read_frames(NetworkManager& m, Peer* p) { return m.read_frames(p); }
    static bool receive_bytes(NetworkManager& m, Peer* p, const uint8_t* data, size_t size) {
        return m.receive_bytes(p, data, size);
    }
    static bool backpressured(NetworkManager& m, Peer* p) { return m.backpressured(p); }
    static void discard_send_queue(NetworkManager& m, Peer* p) { m.discard_send_queue(p); }
    static int64_t now(const NetworkManager& m) { return m.now(); }
    static void add_peer(NetworkManager& m, const std::shared_ptr<Peer>& p) {
        std::lock_guard<std::mutex> lock(m.peers_mutex);
        // Peers are keyed by key(), so a second peer with the same key replaces the first.
        m.peers[p->key()] = p;
    }
    static void add_known(NetworkManager& m, const PeerAddress& a) {
        std::lock_guard<std::mutex> lock(m.peers_mutex);
        // The book entry is keyed from the address and port alone; any other fields of the address
        // ride along as the value.
        m.book_put(make_peer_key(a.address, a.port), a);
    }
    static size_t known_count(NetworkManager& m) {
        std::lock_guard<std::mutex> lock(m.peers_mutex);
        return m.known_addresses.size();
    }
    // Peers, scores, bans, learnt addresses and orphans back to a fresh manager's.
    static void reset(NetworkManager& m) {
        {
            // Each lock is held only in its own scope, so reset never holds two of the manager's
            // mutexes at once.
            std::lock_guard<std::mutex> lock(m.peers_mutex);
            m.peers.clear();
            m.misbehavior.clear();
            m.known_addresses.clear();
            m.book_keys_.clear();
            m.book_pos_.clear();
            m.source_counts_.clear();
        }
        {
            std::lock_guard<std::mutex> lock(m.log_mutex);
            m.log_budgets_.clear();
        }
        {
            std::lock_guard<std::mutex> lock(m.ban_mutex);
            m.banned.clear();
            m.ban_times.clear();
        }
        std::lock_guard<std::mutex> lock(m.orphan_mutex);
        m.orphan_txs.clear();
        m.orphan_sources_.clear();
        // The byte total goes back to zero with the maps, so it matches the emptied orphan set.
        m.orphan_bytes_ = 0;
    }
};

}  // namespace zelmor::network
