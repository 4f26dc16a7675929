// Read-only questions asked of the chain by the network, the RPC methods and the node program. Each takes the
// chain lock for its whole run, so it sees one consistent state.
#include "chain/blockchain.h"

namespace zelmor {

namespace {
constexpr uint32_t kUnreadableTipBits = 0x1b00ffff;
}

ChainState Blockchain::get_chain_state() const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    return chain_state;
}

std::optional<Block> Blockchain::get_block(const uint256& hash) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    if (!block_index.count(hash)) return std::nullopt;
    return load_block_from_disk(hash);
}

std::optional<Block> Blockchain::get_block_by_height(uint32_t height) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    auto it = active_chain.find(height);
    if (it == active_chain.end()) return std::nullopt;
    return get_block(it->second);
}

std::vector<uint256> Blockchain::get_block_hashes(uint32_t from_height, uint64_t max_count) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    std::vector<uint256> hashes;
    for (auto it = active_chain.lower_bound(from_height);
         it != active_chain.end() && it->first == from_height + hashes.size() && hashes.size() < max_count; ++it)
        hashes.push_back(it->second);
    return hashes;
}

std::optional<Block> Blockchain::get_best_block() const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    return get_block(chain_state.best_hash);
}

std::optional<BlockHeader> Blockchain::get_block_header(const uint256& hash) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    auto block = get_block(hash);
    if (!block) return std::nullopt;
    return block->header;
}

std::vector<BlockIndex> Blockchain::get_recent_blocks(uint64_t count) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    std::vector<BlockIndex> result;
    uint256 hash = chain_state.best_hash;
    while (result.size() < count && !hash.is_zero()) {
        auto it = block_index.find(hash);
        if (it == block_index.end()) break;
        result.push_back(it->second);
        if (it->second.height == 0) break;
        // Heights fall along a sound branch; a damaged index must not make the walk loop.
        auto parent = block_index.find(it->second.prev_hash);
        if (parent != block_index.end() && parent->second.height >= it->second.height) break;
        hash = it->second.prev_hash;
    }
    return result;
}

std::optional<Transaction> Blockchain::get_transaction(const uint256& txid) const {
    const std::optional<TxLocation> where = locate_transactions({txid}).front();
    if (!where) return std::nullopt;
    std::shared_ptr<const Block> block = get_block_shared(where->block_hash);
    if (!block) return std::nullopt;
    for (const Transaction& tx : block->transactions) {
        if (tx.get_txid() == txid) return tx;
    }
    return std::nullopt;
}

std::vector<std::optional<TxLocation>> Blockchain::locate_transactions(const std::vector<uint256>& txids) const {
    std::vector<std::optional<TxLocation>> result(txids.size());
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    for (size_t i = 0; i < txids.size(); ++i) {
        auto it = tx_index.find(txids[i]);
        if (it == tx_index.end()) continue;
        auto block = active_chain.find(it->second);
        if (block == active_chain.end()) continue;
        result[i] = TxLocation{it->second, block->second};
    }
    return result;
}

std::optional<uint32_t> Blockchain::get_tx_height(const uint256& txid) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    auto it = tx_index.find(txid);
    if (it == tx_index.end()) return std::nullopt;
    return it->second;
}

int32_t Blockchain::get_confirmations(const uint256& txid) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    auto it = tx_index.find(txid);
    if (it == tx_index.end()) return 0;
    return static_cast<int32_t>(chain_state.height - it->second + 1);
}

std::vector<uint256> Blockchain::get_address_txids(const std::vector<uint8_t>& pubkey_hash,
                                                   uint64_t max_count) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    std::vector<uint256> result;
    auto it = address_index.find(pubkey_hash);
    if (it == address_index.end()) return result;
    const auto& list = it->second;
    const uint64_t n = max_count == 0 ? list.size() : std::min<uint64_t>(max_count, list.size());
    result.reserve(n);
    for (auto r = list.rbegin(); r != list.rend() && result.size() < n; ++r) result.push_back(*r);
    return result;
}

uint64_t Blockchain::get_address_tx_count(const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    auto it = address_index.find(pubkey_hash);
    return it == address_index.end() ? 0 : it->second.size();
}

std::optional<std::vector<uint8_t>> Blockchain::get_public_key_for_address(const std::string& address) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    auto it = pubkey_index.find(address);
    if (it == pubkey_index.end()) return std::nullopt;
    return it->second;
}

ChainStatistics Blockchain::get_statistics() const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    ChainStatistics stats;
    stats.height = chain_state.height;
    stats.best_hash = chain_state.best_hash;
    stats.supply = chain_state.total_supply;
    stats.utxo_count = utxo_set.size();
    auto tip = get_best_block();
    stats.bits = tip ? tip->header.bits : kUnreadableTipBits;
    stats.hashrate = estimate_network_hashrate(10);
    return stats;
}

double Blockchain::estimate_network_hashrate(uint32_t blocks) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    const uint32_t tip_height = chain_state.height;
    if (tip_height == 0 || blocks == 0) return 0;
    const uint32_t n = std::min(blocks, tip_height);
    const uint32_t start = tip_height - n;
    auto tip = block_index.find(chain_state.best_hash);
    auto start_hash = active_chain.find(start);
    if (tip == block_index.end() || start_hash == active_chain.end()) return 0;
    auto start_entry = block_index.find(start_hash->second);
    if (start_entry == block_index.end()) return 0;
    const double work = (tip->second.chain_work - start_entry->second.chain_work).to_double();
    auto tip_block = get_block_by_height(tip_height);
    auto start_block = get_block_by_height(start);
    if (!tip_block || !start_block) return 0;
    const uint64_t t_end = tip_block->header.timestamp;
    const uint64_t t_start = start_block->header.timestamp;
    const uint64_t span = t_start < t_end ? t_end - t_start : 1;
    return work / static_cast<double>(span);
}

void Blockchain::clear_mempool_transactions(const std::vector<uint256>& txids, Mempool& pool) {
    for (const uint256& txid : txids) pool.remove_transaction(txid);
}

}  // namespace zelmor
