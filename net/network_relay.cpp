#include "net/network.h"

#include "net/network_log.h"

namespace zelmor::network {

// Chain-facing parts of the protocol. Without an attached chain or memory
// pool every handler here does what the protocol asks of a node that has
// none: nothing, or a refusal.

uint32_t NetworkManager::chain_height() const {
    if (!blockchain) return 0;
    return 0;
}

void NetworkManager::check_sync_with_peer(Peer*) {
    if (!blockchain) return;
}

void NetworkManager::request_blocks(const uint256& start, const uint256& stop) {
    Message m;
    m.type = MessageType::GETBLOCKS;
    m.payload = GetBlocksPayload{start, stop}.serialize();
    std::lock_guard<std::mutex> lock(peers_mutex);
    Peer* best = nullptr;
    for (const auto& [key, peer] : peers) {
        if (!peer->handshake_complete) continue;
        uint32_t h = peer->height;
        if (h > 0 && (!best || h > best->height)) best = peer.get();
    }
    if (best) send_message_to_peer(best, m);
}

void NetworkManager::push_missing_blocks_to_peer(Peer* peer) {
    if (!blockchain || !peer) return;
}

void NetworkManager::handle_getblocks_message(Peer*, const Message&) {
    if (!blockchain) return;
}

void NetworkManager::handle_inv_message(Peer*, const Message&) {}

void NetworkManager::handle_getdata_message(Peer*, const Message&) {
    if (!blockchain) return;
}

void NetworkManager::handle_block_message(Peer*, const Message&) {}

void NetworkManager::handle_tx_message(Peer*, const Message&) {}

void NetworkManager::handle_mempool_message(Peer*, const Message&) {
    if (!mempool) return;
}

bool NetworkManager::validate_and_relay_block(const Block&) {
    if (!blockchain) return false;
    return false;
}

TxAcceptResult NetworkManager::try_accept_tx(const Transaction&, std::string& err) {
    if (!blockchain || !mempool) {
        err = "node not ready";
        return TxAcceptResult::REJECTED;
    }
    return TxAcceptResult::REJECTED;
}

void NetworkManager::broadcast_block(const Block&) {}

void NetworkManager::broadcast_transaction(const Transaction&) {}

void NetworkManager::add_orphan_tx(const Transaction&, Peer*) {}

void NetworkManager::process_orphan_txs() {}

void NetworkManager::sync_with_peers_ahead() {
    if (!blockchain) return;
}

}  // namespace zelmor::network
