#include "net/network.h"

#include "chain/admission.h"
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/block.h"
#include "core/transaction.h"
#include "net/network_log.h"
#include "net/peer_choice.h"

#include <algorithm>

namespace zelmor::network {
namespace {

// Budget for the MEMPOOL answer: in practice the whole pool.
constexpr uint64_t kMempoolAnswerBudget = 314'572'800;
// A peer is sent at most one GETBLOCKS within this many seconds, except the
// one that follows a finished batch: a stream of orphan blocks or relayed
// blocks must not turn into a stream of requests.
constexpr int64_t kGetBlocksRepeatSeconds = 5;

const char* const kDash = " \xE2\x80\x94 ";

Message inv_message(const std::vector<InvVector>& entries) {
    Message m;
    m.type = MessageType::INV;
    m.payload = serialize_inv_list(entries);
    return m;
}

std::string short_hex(const uint256& id) { return id.to_hex().substr(0, 16); }

// What a peer's transaction counts as. Only a verdict on the transaction itself is INVALID (and costs its
// sender); not final yet is a verdict on the time: a sender whose chain or clock is a little ahead (an HTLC
// refund relayed the moment it may be spent) broke no rule.
TxAcceptResult relay_result(AdmissionVerdict verdict) {
    switch (verdict) {
        case AdmissionVerdict::accepted:
            return TxAcceptResult::ACCEPTED;
        case AdmissionVerdict::already_known:
            return TxAcceptResult::ALREADY_KNOWN;
        case AdmissionVerdict::missing_parent:
            return TxAcceptResult::MISSING_PARENT;
        case AdmissionVerdict::coinbase:
        case AdmissionVerdict::invalid:
            return TxAcceptResult::INVALID;
        case AdmissionVerdict::not_final:
        case AdmissionVerdict::refused:
            return TxAcceptResult::REJECTED;
    }
    return TxAcceptResult::REJECTED;
}

}  // namespace

uint32_t NetworkManager::chain_height() const { return blockchain ? blockchain->get_chain_state().height : 0; }


// ---- synchronisation --------------------------------------------------------------

void NetworkManager::check_sync_with_peer(Peer* peer) {
    if (!blockchain || !peer) return;
    const ChainState state = blockchain->get_chain_state();
    const uint32_t ours = state.height;
    const uint32_t theirs = peer->height;
    if (ours < theirs) {
        // The request goes to whom the choice names, not necessarily to this
        // peer: the line names the peer actually asked.
        for (const auto& [key, height] : send_getblocks(state.best_hash, uint256(), false)) {
            const std::string ip = ip_of_key(key);
            if (!may_log(ip)) continue;
            log_info("[Network] Peer " + ip + " is ahead (their=" + std::to_string(height) +
                     " ours=" + std::to_string(ours) + ")" + kDash + "requesting blocks\n");
        }
    } else if (theirs < ours) {
        if (may_log(peer->address))
            log_info("[Network] Peer " + peer->address + " is behind (their=" + std::to_string(theirs) +
                     " ours=" + std::to_string(ours) + ")" + kDash + "pushing INVs\n");
        push_missing_blocks_to_peer(peer);
    }
}

void NetworkManager::request_blocks(const uint256& start, const uint256& stop) { send_getblocks(start, stop, false); }

std::vector<std::pair<std::string, uint32_t>> NetworkManager::send_getblocks(const uint256& start, const uint256& stop,
                                                                             bool batch_finished, bool after_timeout) {
    Message m;
    m.type = MessageType::GETBLOCKS;
    m.payload = GetBlocksPayload{start, stop}.serialize();
    const int64_t t = now();
    const uint32_t tip = chain_height();
    std::vector<std::pair<std::string, uint32_t>> asked;
    std::lock_guard<std::mutex> lock(peers_mutex);
    std::vector<Peer*> table;
    std::vector<SyncCandidate> candidates;
    table.reserve(peers.size());
    candidates.reserve(peers.size());
    for (const auto& [key, peer] : peers) {
        table.push_back(peer.get());
        candidates.push_back(SyncCandidate{peer->handshake_complete, peer->height, peer->claim_discounted_at,
                                           peer->delivered_batch});
    }
    const bool anyone_ahead = std::any_of(candidates.begin(), candidates.end(), [tip](const SyncCandidate& c) {
        return c.complete && c.height > tip;
    });
    for (size_t i : choose_sync_peers(candidates, tip, after_timeout)) {
        Peer* best = table[i];
        // A finished batch asks again only while someone is ahead.
        if (batch_finished && !anyone_ahead) continue;
        // Otherwise a peer is asked at most once in the window, whatever the
        // start: blocks relayed one at a time (orphans here while we catch
        // up, or a peer's height rising with each) must not become one
        // request each. A finished batch is answered at once.
        if (!batch_finished && best->getblocks_sent && t - best->last_getblocks_time < kGetBlocksRepeatSeconds)
            continue;
        if (!send_message_to_peer(best, m)) continue;
        if (best->height > tip) note_blocks_asked(best);
        best->getblocks_sent = true;
        best->last_getblocks_start = start;
        best->last_getblocks_stop = stop;
        best->last_getblocks_time = t;
        asked.emplace_back(best->key(), best->height);
    }
    return asked;
}

void NetworkManager::note_blocks_asked(Peer* peer) {
    int64_t none = 0;
    peer->blocks_asked_at.compare_exchange_strong(none, now());
}

void NetworkManager::note_blocks_brought(Peer* peer) { peer->claim_discounted_at = 0; }

void NetworkManager::check_block_requests() {
    if (!blockchain) return;
    const uint32_t tip = chain_height();
    const int64_t t = now();
    std::vector<std::string> lost;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        for (const auto& [key, peer] : peers) {
            switch (judge_block_request(peer->blocks_asked_at, t, peer->height, tip, kBlockRequestSeconds)) {
                case BlockRequestState::none:
                case BlockRequestState::waiting:
                    break;
                case BlockRequestState::owed_nothing:
                    // Caught up with through others: it owed us nothing.
                    peer->blocks_asked_at = 0;
                    break;
                case BlockRequestState::ran_out:
                    peer->blocks_asked_at = 0;
                    peer->claim_discounted_at = t;
                    peer->delivered_batch = 0;
                    lost.push_back(key);
                    break;
            }
        }
    }
    if (lost.empty()) return;
    for (const std::string& key : lost) {
        if (may_log(ip_of_key(key)))
            log_info("[Network] Peer " + key + " brought no blocks in " + std::to_string(kBlockRequestSeconds) + " s" +
                     kDash + "asking another peer\n");
    }
    // Every claim that still counts is asked at once: liars that take turns
    // would otherwise cost a time-out each.
    send_getblocks(blockchain->get_chain_state().best_hash, uint256(), false, true);
}

void NetworkManager::push_missing_blocks_to_peer(Peer* peer) {
    if (!blockchain || !peer) return;
    const uint32_t peer_height = peer->height;
    if (peer_height == UINT32_MAX) return;
    const uint32_t from = peer_height + 1;
    if (blockchain->get_chain_state().height < from) return;
    // Hashes come from the chain's index; no block is read from disk.
    std::vector<uint256> hashes = blockchain->get_block_hashes(from, kMaxInvEntries);
    if (hashes.empty()) return;
    std::vector<InvVector> entries;
    entries.reserve(hashes.size());
    for (const uint256& h : hashes) entries.push_back(InvVector{INV_BLOCK, h});
    send_message_to_peer(peer, inv_message(entries));
    if (!may_log(peer->address)) return;
    log_info("[Network] Sent " + std::to_string(entries.size()) + " INVs to " + peer->address + " (blocks " +
             std::to_string(from) + ".." + std::to_string(uint64_t{peer_height} + entries.size()) + ")\n");
}

void NetworkManager::sync_with_peers_ahead() {
    if (!blockchain) return;
    std::vector<std::shared_ptr<Peer>> complete;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        for (const auto& [key, peer] : peers)
            if (peer->handshake_complete) complete.push_back(peer);
    }
    const uint32_t tip = blockchain->get_chain_state().height;
    for (const std::shared_ptr<Peer>& peer : complete)
        if (peer->height > tip) check_sync_with_peer(peer.get());
}

// ---- handlers -------------------------------------------------------------------------

void NetworkManager::handle_getblocks_message(Peer* peer, const Message& message) {
    if (!blockchain) return;
    std::optional<GetBlocksPayload> request = GetBlocksPayload::parse(message.payload);
    if (!request) return;
    uint32_t first = 1;
    if (blockchain->has_block(request->start)) {
        first = blockchain->find_fork_height(request->start) + 1;
    } else if (may_log(peer->address)) {
        log_info("[Network] GETBLOCKS: start hash not in chain, sending from height 1\n");
    }
    if (first == 0 || blockchain->get_chain_state().height < first) return;
    std::vector<uint256> hashes = blockchain->get_block_hashes(first, kMaxInvEntries);
    std::vector<InvVector> entries;
    entries.reserve(hashes.size());
    for (const uint256& h : hashes) {
        entries.push_back(InvVector{INV_BLOCK, h});
        if (!request->stop.is_zero() && h == request->stop) break;  // the stop block is included
    }
    if (!entries.empty()) send_message_to_peer(peer, inv_message(entries));
}

void NetworkManager::handle_inv_message(Peer* peer, const Message& message) {
    if (message.payload.empty()) return;
    // Unknown items are asked for in batches, one GETDATA per inventory's
    // worth: a single frame per item would make an INV of many unknown ids
    // cost far more in queued frames than it cost the peer to send.
    std::vector<InvVector> wanted;
    const std::vector<InvVector> announced = parse_inv_list(message.payload);
    // A batch counts as delivered in full only when the inventory it came
    // from was a whole one (or reached the peer's claim, judged on delivery).
    const size_t block_entries = static_cast<size_t>(
        std::count_if(announced.begin(), announced.end(), [](const InvVector& inv) { return inv.type == INV_BLOCK; }));
    auto ask = [&] {
        if (wanted.empty()) return true;
        Message request;
        request.type = MessageType::GETDATA;
        request.payload = serialize_inv_list(wanted);
        // A peer that does not read its requests gets no more than its share.
        const bool sent = may_answer(peer, queued_cost(request)) && send_message_to_peer(peer, request);
        if (sent) {
            uint256 last_block;
            size_t asked_blocks = 0;
            for (const InvVector& inv : wanted) {
                if (inv.type != INV_BLOCK) continue;
                ++asked_blocks;
                last_block = inv.hash;
                if (peer->blocks_in_flight.size() < kMaxBlocksInFlight) peer->blocks_in_flight.insert(inv.hash);
            }
            // A block relayed while a batch is open does not take the batch's
            // place: the batch's last block still asks for the next one.
            const bool relayed_into_batch = peer->batch_open && asked_blocks == 1 && peer->batch_entries > 1;
            if (asked_blocks != 0 && !relayed_into_batch) {
                peer->batch_open = true;
                peer->batch_last = last_block;
                peer->batch_entries = block_entries;
                note_blocks_asked(peer);
            }
        }
        wanted.clear();
        return sent;
    };
    for (const InvVector& inv : announced) {
        if (inv.type == INV_BLOCK) {
            if (blockchain && blockchain->has_block(inv.hash)) continue;
        } else if (inv.type == INV_TX) {
            if (mempool && mempool->get_transaction(inv.hash)) continue;
            if (blockchain && blockchain->get_tx_height(inv.hash)) continue;
        }
        wanted.push_back(inv);
        if (wanted.size() == kMaxInvEntries && !ask()) return;
    }
    ask();
}

void NetworkManager::handle_getdata_message(Peer* peer, const Message& message) {
    if (!blockchain || message.payload.empty()) return;
    // The size of the answer is the asker's choice: only the first entries,
    // up to the inventory limit, are answered, and an item named twice once.
    Message request;
    request.type = MessageType::GETDATA;
    request.payload = distinct_getdata_entries(message.payload);
    peer->getdata_need = 0;
    const size_t reached = answer_getdata(peer, request.payload, 0);
    if (reached + kInvEntrySize > request.payload.size()) return;
    // The rest waits until the peer has room again; nothing else of this
    // peer is read meanwhile.
    peer->getdata_waiting = std::move(request);
    peer->getdata_offset = reached;
}

std::vector<uint8_t> distinct_getdata_entries(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    std::set<std::pair<uint32_t, uint256>> seen;
    size_t entries = 0;
    for (size_t offset = 0; offset + kInvEntrySize <= payload.size() && entries < kMaxGetdataEntries;
         offset += kInvEntrySize, ++entries) {
        uint64_t at = offset;
        const InvVector inv = InvVector::deserialize(payload, at);
        if (!seen.emplace(inv.type, inv.hash).second) continue;
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
                   payload.begin() + static_cast<std::ptrdiff_t>(offset + kInvEntrySize));
    }
    return out;
}

void NetworkManager::serve_getdata(Peer* peer) {
    const size_t reached = blockchain ? answer_getdata(peer, peer->getdata_waiting->payload, peer->getdata_offset)
                                      : peer->getdata_waiting->payload.size();
    if (reached + kInvEntrySize > peer->getdata_waiting->payload.size()) {
        peer->getdata_waiting.reset();
    } else {
        peer->getdata_offset = reached;
    }
}

size_t NetworkManager::answer_getdata(Peer* peer, const std::vector<uint8_t>& payload, size_t offset) {
    while (offset + kInvEntrySize <= payload.size()) {
        // A peer with no room is not worth reading a block from disk for, on
        // every pass, only to find it does not fit: once an answer did not
        // fit, it is read again only when that much room is there.
        if (!may_answer(peer, std::max<uint64_t>(1, peer->getdata_need))) return offset;
        // One block's worth queued is enough: the rest waits until the
        // peer has taken it, so that a peer asking faster than it reads
        // costs this thread one block's work at a time.
        if (queued_bytes(peer) >= kGetdataHoldBytes) return offset;
        uint64_t next = offset;
        const InvVector inv = InvVector::deserialize(payload, next);
        if (inv.type == INV_BLOCK) {
            std::optional<QueuedFrame> frame = block_frame(inv.hash);
            if (frame) {
                if (!may_answer(peer, frame->cost)) {
                    peer->getdata_need = frame->cost;
                    return offset;
                }
                peer->getdata_need = 0;
                queue_frame(peer, std::move(*frame));
            }
            offset = static_cast<size_t>(next);
            continue;
        }
        Message reply;
        if (inv.type == INV_TX) {
            std::optional<Transaction> tx;
            if (mempool) tx = mempool->get_transaction(inv.hash);
            if (!tx) tx = blockchain->get_transaction(inv.hash);
            if (tx) {
                reply.type = MessageType::TX;
                reply.payload = tx->serialize();
            }
        }
        // Items we do not have (and other types) get no answer.
        if (reply.type == MessageType::TX) {
            // A peer that asks faster than it reads waits for its answers:
            // the protocol has no way to say "later".
            const uint64_t cost = queued_cost(reply);
            if (!may_answer(peer, cost)) {
                peer->getdata_need = cost;
                return offset;
            }
            peer->getdata_need = 0;
            send_message_to_peer(peer, reply);
        }
        offset = static_cast<size_t>(next);
    }
    return payload.size();
}

std::optional<QueuedFrame> NetworkManager::block_frame(const uint256& hash) {
    for (auto it = block_frames_.begin(); it != block_frames_.end(); ++it) {
        if (it->hash != hash) continue;
        // The most recently asked stays longest.
        CachedBlockFrame hit = std::move(*it);
        block_frames_.erase(it);
        block_frames_.push_back(std::move(hit));
        return block_frames_.back().frame;
    }
    std::optional<Block> block = blockchain->get_block(hash);
    if (!block) return std::nullopt;
    Message m;
    m.type = MessageType::BLOCK;
    m.payload = block->serialize();
    QueuedFrame frame{make_frame(m), queued_cost(m)};
    if (block_frames_.size() >= kBlockFrameCacheEntries) {
        cached_frame_bytes_ -= block_frames_.front().frame.cost;
        block_frames_.pop_front();
    }
    cached_frame_bytes_ += frame.cost;
    block_frames_.push_back(CachedBlockFrame{hash, frame});
    return frame;
}

void NetworkManager::handle_block_message(Peer* peer, const Message& message) {
    try {
        Block block = Block::deserialize(message.payload);
        const uint256 hash = block.get_hash();
        const bool asked = peer->blocks_in_flight.erase(hash) != 0;
        const bool batch_finished = (peer->batch_open && hash == peer->batch_last) ||
                                    (asked && peer->blocks_in_flight.empty());
        if (batch_finished) peer->batch_open = false;

        const uint32_t tip_before = chain_height();
        BlockRefusal refusal = BlockRefusal::NONE;
        if (validate_and_relay_block(block, &refusal, peer)) {
            // Only a block that moved the chain forward is a delivery; a
            // side branch or a block held for its parent earns nothing.
            const bool extended = chain_height() > tip_before;
            if (extended) note_delivery(peer);
            // Credit toward its claim only for what it was asked for: a
            // block pushed unasked keeps no claim alive.
            if (extended && asked) note_blocks_brought(peer);
            notify(&NetworkCallbacks::on_block, block);
            peer->height = std::max(peer->height.load(), block.height);
        } else if (refusal == BlockRefusal::INVALID) {
            // A block that breaks a rule (a mutated copy, an over-paying coinbase, a side branch the node
            // will not store) costs its sender what an undecodable block does.
            increment_misbehavior(peer->key(), 10);
        }
        // The last block of a batch that the active chain now holds (stored
        // now or before) asks for the next batch at once while the peer is
        // ahead. An orphan, a side branch or a refused block does not: those
        // have their own paths.
        if (batch_finished && blockchain && on_active_chain(block.height, hash)) {
            const ChainState state = blockchain->get_chain_state();
            // The request that led here is answered; a whole inventory, or
            // one reaching the claim, makes this peer the first asked next.
            peer->blocks_asked_at = 0;
            note_blocks_brought(peer);
            if (peer->batch_entries >= kMaxInvEntries || peer->height <= state.height)
                peer->delivered_batch = ++batches_;
            // The next batch, from whoever is ahead now (this peer or another).
            send_getblocks(state.best_hash, uint256(), true);
        }
    } catch (const std::exception& e) {
        if (may_log(peer->address))
            log_error("[Network] Block decode error from " + peer->address + ": " + e.what() + "\n");
        increment_misbehavior(peer->key(), 10);
    }
}

bool NetworkManager::on_active_chain(uint32_t height, const uint256& hash) const {
    const std::vector<uint256> at = blockchain->get_block_hashes(height, 1);
    return at.size() == 1 && at.front() == hash;
}

void NetworkManager::handle_tx_message(Peer* peer, const Message& message) {
    try {
        Transaction tx = Transaction::deserialize(message.payload);
        std::string err;
        switch (try_accept_tx(tx, err)) {
            case TxAcceptResult::ACCEPTED:
                note_delivery(peer);
                notify(&NetworkCallbacks::on_transaction, tx);
                // Only the orphans this transaction may complete: the rest wait for the maintenance pass.
                retry_orphans_of({tx.get_txid()});
                break;
            case TxAcceptResult::MISSING_PARENT:
                add_orphan_tx(tx, peer);
                break;
            case TxAcceptResult::INVALID: {
                const std::string key = peer->key();
                if (may_log(peer->address)) log_error("[Network] Invalid TX from " + key + ": " + err + "\n");
                increment_misbehavior(key, 10);
                break;
            }
            case TxAcceptResult::ALREADY_KNOWN:
            case TxAcceptResult::REJECTED:
                break;
        }
    } catch (const std::exception& e) {
        if (may_log(peer->address))
            log_error("[Network] TX decode error from " + peer->address + ": " + e.what() + "\n");
        increment_misbehavior(peer->key(), 20);
    }
}

void NetworkManager::handle_mempool_message(Peer* peer, const Message&) {
    if (!mempool) return;
    // Only the ids are announced, so no transaction is built.
    const std::vector<uint256> txids = mempool->get_txids_for_block(kMempoolAnswerBudget);
    if (txids.empty()) return;
    std::vector<InvVector> entries;
    entries.reserve(std::min(txids.size(), kMaxInvEntries));
    // Each INV within the send budget: a large pool asked for by peers that do not read must not be
    // queued for each of them whole. What does not fit now is not announced (the peer hears of new
    // transactions as they come).
    auto announce = [&] {
        Message inv = inv_message(entries);
        entries.clear();
        return may_answer(peer, queued_cost(inv)) && send_message_to_peer(peer, inv);
    };
    for (const uint256& txid : txids) {
        entries.push_back(InvVector{INV_TX, txid});
        if (entries.size() == kMaxInvEntries && !announce()) return;
    }
    if (!entries.empty() && !announce()) return;
    if (!may_log(peer->address)) return;
    log_info("[Network] Sent " + std::to_string(txids.size()) + " mempool TX INVs to " + peer->address + ":" +
             std::to_string(peer->port) + "\n");
}

// ---- acceptance and broadcast -------------------------------------------------------

bool NetworkManager::validate_and_relay_block(const Block& block, BlockRefusal* refusal, Peer* from) {
    if (!blockchain) return false;
    if (blockchain->has_block(block.get_hash())) return false;
    std::string err;
    // The orphan pool's share is per source address: more connections from one address buy no more of it.
    if (blockchain->add_block(block, err, refusal, from ? from->address : std::string())) {
        broadcast_block(block);
        return true;
    }
    const bool log = !from || may_log(from->address);
    if (err.rfind("orphan", 0) == 0) {
        if (log)
            log_info("[Network] Orphan block at height " + std::to_string(block.height) + kDash +
                     "requesting missing parent blocks\n");
        request_blocks(blockchain->get_chain_state().best_hash, uint256());
        return false;
    }
    if (log) log_error("[Network] Block rejected (height=" + std::to_string(block.height) + "): " + err + "\n");
    return false;
}

TxAcceptResult NetworkManager::try_accept_tx(const Transaction& tx, std::string& err) {
    if (!blockchain || !mempool) {
        err = "node not ready";
        return TxAcceptResult::REJECTED;
    }
    // A peer's transaction that the chain or the pool holds already is known, and one whose parent is not
    // here waits in the orphan pool instead of being judged.
    const AdmissionRules rules{AdmissionRules::Known::pooled_or_confirmed, AdmissionRules::Parents::required};
    Admission a = admit_transaction(*blockchain, *mempool, tx, rules);
    const TxAcceptResult result = relay_result(a.verdict);
    if (result == TxAcceptResult::ACCEPTED) {
        log_info("[Network] TX " + short_hex(tx.get_txid()) + "... accepted to mempool (fee " +
                 std::to_string(a.fee) + ")\n");
        broadcast_transaction(tx);
    } else if (result != TxAcceptResult::ALREADY_KNOWN) {
        err = a.error();
    }
    return result;
}

void NetworkManager::broadcast_block(const Block& block) {
    Message m = inv_message({InvVector{INV_BLOCK, block.get_hash()}});
    const QueuedFrame frame{make_frame(m), queued_cost(m)};
    std::lock_guard<std::mutex> lock(peers_mutex);
    for (const auto& [key, peer] : peers)
        if (peer->handshake_complete) queue_frame(peer.get(), frame);
}

void NetworkManager::broadcast_transaction(const Transaction& tx) {
    Message m = inv_message({InvVector{INV_TX, tx.get_txid()}});
    const QueuedFrame frame{make_frame(m), queued_cost(m)};
    std::lock_guard<std::mutex> lock(peers_mutex);
    for (const auto& [key, peer] : peers)
        if (peer->handshake_complete) queue_frame(peer.get(), frame);
}

// ---- orphan transactions ---------------------------------------------------------------

void NetworkManager::add_orphan_tx(const Transaction& tx, Peer* peer) {
    const uint256 txid = tx.get_txid();
    // Amounts that no transaction may carry, whatever its parents: refused and charged as an invalid one.
    Refusal why;
    if (!tx.check_amounts(why)) {
        if (!peer) return;
        const std::string key = peer->key();
        if (may_log(peer->address)) log_error("[Network] Invalid TX from " + key + ": " + refusal::text(why) + "\n");
        increment_misbehavior(key, 10);
        return;
    }
    // A transaction the pool would never take is not worth holding until its parent comes.
    const uint64_t size = tx.size();
    if (size > kMaxPoolTransactionSize) return;
    const std::string source = peer ? peer->address : std::string();
    {
        std::lock_guard<std::mutex> lock(orphan_mutex);
        if (orphan_txs.count(txid)) return;
        // The oldest of one source (among equal times the first in txid order).
        auto oldest_of = [this](const std::string& from) {
            auto oldest = orphan_txs.end();
            for (auto it = orphan_txs.begin(); it != orphan_txs.end(); ++it) {
                if (it->second.source != from) continue;
                if (oldest == orphan_txs.end() || it->second.received_time < oldest->second.received_time) oldest = it;
            }
            return oldest;
        };
        // One address (however many connections it has) holds at most its quarter: its own oldest make room.
        if (!source.empty()) {
            for (;;) {
                auto share = orphan_sources_.find(source);
                if (share == orphan_sources_.end() ||
                    (share->second.count < kMaxOrphanTxsPerSource &&
                     share->second.bytes + size <= kMaxOrphanTxBytesPerSource))
                    break;
                const auto oldest = oldest_of(source);
                // The share and the orphans are kept together; a share with no orphan behind it would
                // otherwise make this loop for ever.
                if (oldest == orphan_txs.end()) {
                    orphan_sources_.erase(share);
                    break;
                }
                erase_orphan_locked(oldest);
            }
        }
        // A full pool makes room from the source that holds most of what is full (orphans for the count,
        // bytes for the bytes), its oldest first: a sender of many orphans pushes out its own, never the
        // single orphan of another peer.
        while (!orphan_txs.empty() && (orphan_txs.size() >= kMaxOrphanTxs || orphan_bytes_ + size > kMaxOrphanTxBytes)) {
            const bool by_count = orphan_txs.size() >= kMaxOrphanTxs;
            std::vector<OrphanHolding> holdings;
            holdings.reserve(orphan_sources_.size());
            for (const auto& [from, share] : orphan_sources_) holdings.push_back({from, share.count, share.bytes});
            const size_t chosen = choose_orphan_source(holdings, !by_count);
            if (chosen == holdings.size()) break;
            const auto oldest = oldest_of(holdings[chosen].source);
            if (oldest == orphan_txs.end()) {
                orphan_sources_.erase(holdings[chosen].source);
                continue;
            }
            erase_orphan_locked(oldest);
        }
        orphan_txs.emplace(txid, OrphanTx{tx, now(), source, size});
        orphan_bytes_ += size;
        OrphanShare& share = orphan_sources_[source];
        ++share.count;
        share.bytes += size;
    }
    if (!peer || may_log(peer->address))
        log_info("[Network] Orphan TX " + short_hex(txid) + "... queued (waiting for parent)\n");
    ask_for_parents(tx, peer);
}

std::map<uint256, NetworkManager::OrphanTx>::iterator NetworkManager::erase_orphan_locked(
    std::map<uint256, OrphanTx>::iterator it) {
    auto share = orphan_sources_.find(it->second.source);
    if (share != orphan_sources_.end()) {
        share->second.bytes -= std::min(share->second.bytes, it->second.size);
        if (--share->second.count == 0) orphan_sources_.erase(share);
    }
    orphan_bytes_ -= std::min(orphan_bytes_, it->second.size);
    return orphan_txs.erase(it);
}

void NetworkManager::ask_for_parents(const Transaction& tx, Peer* peer) {
    if (!peer || !blockchain || !mempool) return;
    // In requests of at most the inventory limit, each within the peer's send budget: a transaction of
    // thousands of inputs must not become one request larger than any peer takes.
    std::vector<InvVector> wanted;
    auto ask = [&] {
        if (wanted.empty()) return true;
        Message request;
        request.type = MessageType::GETDATA;
        request.payload = serialize_inv_list(wanted);
        wanted.clear();
        return may_answer(peer, queued_cost(request)) && send_message_to_peer(peer, request);
    };
    for (const TxIn& in : tx.inputs) {
        if (blockchain->utxo_set.has_utxo(in.prevout) || mempool->get_transaction(in.prevout.txid)) continue;
        wanted.push_back(InvVector{INV_TX, in.prevout.txid});
        if (wanted.size() == kMaxInvEntries && !ask()) return;
    }
    ask();
}

std::optional<TxAcceptResult> NetworkManager::retry_orphan(const uint256& txid) {
    // One orphan is copied at a time: a pass over the pool never holds a second copy of all of it.
    Transaction tx;
    std::string source;
    {
        std::lock_guard<std::mutex> lock(orphan_mutex);
        auto it = orphan_txs.find(txid);
        if (it == orphan_txs.end()) return std::nullopt;
        tx = it->second.tx;
        source = it->second.source;
    }
    std::string err;
    const TxAcceptResult r = try_accept_tx(tx, err);
    if (r == TxAcceptResult::MISSING_PARENT) return r;
    {
        std::lock_guard<std::mutex> lock(orphan_mutex);
        auto it = orphan_txs.find(txid);
        if (it != orphan_txs.end()) erase_orphan_locked(it);
    }
    if (r == TxAcceptResult::INVALID && !source.empty()) {
        // Its parent has shown it invalid: it costs its sender what an invalid transaction costs.
        if (may_log(source)) log_error("[Network] Invalid orphan TX from " + source + ": " + err + "\n");
        charge_address(source, 10);
    }
    if (r == TxAcceptResult::ACCEPTED) {
        log_info("[Network] Orphan TX " + short_hex(txid) + "... parent arrived" + kDash + "accepted\n");
        notify(&NetworkCallbacks::on_transaction, tx);
    }
    return r;
}

void NetworkManager::retry_orphans_of(std::vector<uint256> parents) {
    while (!parents.empty()) {
        const uint256 parent = parents.back();
        parents.pop_back();
        std::vector<uint256> children;
        {
            std::lock_guard<std::mutex> lock(orphan_mutex);
            for (const auto& [txid, orphan] : orphan_txs) {
                for (const TxIn& in : orphan.tx.inputs) {
                    if (in.prevout.txid != parent) continue;
                    children.push_back(txid);
                    break;
                }
            }
        }
        // An accepted child may be the parent of another orphan in turn.
        for (const uint256& txid : children)
            if (retry_orphan(txid) == TxAcceptResult::ACCEPTED) parents.push_back(txid);
    }
}

void NetworkManager::process_orphan_txs() {
    std::vector<uint256> expired, waiting;
    {
        std::lock_guard<std::mutex> lock(orphan_mutex);
        if (orphan_txs.empty()) return;
        const uint64_t t = static_cast<uint64_t>(now());
        for (auto it = orphan_txs.begin(); it != orphan_txs.end();) {
            if (t - static_cast<uint64_t>(it->second.received_time) > static_cast<uint64_t>(kOrphanTxLifetime)) {
                expired.push_back(it->first);
                it = erase_orphan_locked(it);
            } else {
                waiting.push_back(it->first);
                ++it;
            }
        }
    }
    for (const uint256& txid : expired) log_info("[Network] Orphan TX " + short_hex(txid) + "... expired\n");
    std::vector<uint256> accepted;
    for (const uint256& txid : waiting)
        if (retry_orphan(txid) == TxAcceptResult::ACCEPTED) accepted.push_back(txid);
    retry_orphans_of(std::move(accepted));
}

void NetworkManager::charge_address(const std::string& address, uint32_t points) {
    std::string key;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        for (const auto& [k, peer] : peers) {
            if (peer->address != address) continue;
            key = k;
            break;
        }
    }
    // With no connection left the address's score is charged all the same.
    increment_misbehavior(key.empty() ? make_peer_key(address, 0) : key, points);
}

}  // namespace zelmor::network
