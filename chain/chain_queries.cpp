// Read-only questions asked of the chain by the network, the RPC methods and the node program. Each reads the
// published state under the readers' lock (never the chain lock), so it sees one consistent state and never
// waits for a replay or a snapshot; blocks are read from their files (or the block cache) after the lock is
// released, by hash, and a block's bytes never change under its hash.
#include "chain/blockchain.h"

#include <utility>

namespace zelmor {

namespace {
constexpr uint32_t kUnreadableTipBits = 0x1b00ffff;
}

Blockchain::View::Refs Blockchain::published() const {
    const ReadState& s = frozen_view ? *frozen_view : derived;
    return View::Refs{s.chain_state, s.active_chain, s.treasury_state, s.pubkey_index, s.tx_index};
}

bool Blockchain::freeze_view(ReadState& aside, bool copy) {
    std::unique_lock<platform::RwLock> lock(view_lock);
    const bool freezing = frozen_view == nullptr;
    if (copy) {
        aside = derived;
    } else {
        aside = std::exchange(derived, ReadState{});
    }
    if (freezing) frozen_view = &aside;
    return freezing;
}

void Blockchain::unfreeze_view(ReadState* restore, UTXOSet* rebuilt_utxos, const std::function<void()>& on_publish) {
    // The rebuilt set's address index is sorted before readers are held, not while they wait.
    if (rebuilt_utxos) rebuilt_utxos->build_address_index();
    std::unique_lock<platform::RwLock> lock(view_lock);
    if (restore) derived = std::move(*restore);
    if (rebuilt_utxos) utxo_set.swap(*rebuilt_utxos);
    frozen_view = nullptr;
    if (on_publish) on_publish();
}

Blockchain::StateRebuild::StateRebuild(Blockchain& chain, ReadState& before, UTXOSet& next)
    : chain_(chain), before_(before), next_(next), froze_(chain.freeze_view(before, false)) {
    chain_.chain_utxos = &next_;
    ++chain_.state_version;
}

Blockchain::StateRebuild::~StateRebuild() { roll_back(); }

void Blockchain::StateRebuild::publish(const std::function<void()>& on_publish) {
    if (ended_) return;
    ended_ = true;
    chain_.chain_utxos = &chain_.utxo_set;
    if (froze_) {
        chain_.unfreeze_view(nullptr, &next_, on_publish);
    } else {
        // Nested in a rebuild that froze the state itself: readers see neither, so only the set is swapped.
        next_.build_address_index();
        std::unique_lock<platform::RwLock> lock(chain_.view_lock);
        chain_.utxo_set.swap(next_);
        if (on_publish) on_publish();
    }
    ++chain_.state_version;
}

void Blockchain::StateRebuild::roll_back() {
    if (ended_) return;
    ended_ = true;
    chain_.chain_utxos = &chain_.utxo_set;
    if (froze_) {
        chain_.unfreeze_view(&before_, nullptr);
    } else {
        chain_.derived = std::move(before_);
    }
    ++chain_.state_version;
}

// ---- View ------------------------------------------------------------------------------------------------

std::optional<uint256> Blockchain::View::hash_at(uint32_t height) const {
    auto it = refs_.active_chain.find(height);
    if (it == refs_.active_chain.end()) return std::nullopt;
    return it->second;
}

std::optional<TxLocation> Blockchain::View::locate(const uint256& txid) const {
    const std::optional<uint32_t> height = refs_.tx_index.height_of(txid);
    if (!height) return std::nullopt;
    auto block = refs_.active_chain.find(*height);
    if (block == refs_.active_chain.end()) return std::nullopt;
    return TxLocation{*height, block->second};
}

int32_t Blockchain::View::confirmations(const uint256& txid) const {
    const std::optional<uint32_t> height = refs_.tx_index.height_of(txid);
    if (!height) return 0;
    return static_cast<int32_t>(refs_.chain_state.height - *height + 1);
}

// The published unspent set is utxo_set in every state: a replay builds its set aside and swaps it in with
// the rest of the state.
std::optional<TxOut> Blockchain::View::unspent(const OutPoint& outpoint) const {
    return chain_.utxo_set.get_utxo(outpoint);
}

std::vector<uint256> Blockchain::View::address_txids(const std::vector<uint8_t>& pubkey_hash,
                                                     uint64_t max_count) const {
    return refs_.tx_index.address_txids(pubkey_hash, max_count);
}

std::vector<std::pair<OutPoint, TxOut>> Blockchain::View::unspent_for_address(
    const std::vector<uint8_t>& pubkey_hash) const {
    return chain_.utxo_set.get_utxos_for_address(pubkey_hash);
}

// The index's writers hold view_lock exclusively, so a reader holding it shared may walk it.
std::optional<uint64_t> Blockchain::View::tip_time() const {
    auto it = chain_.block_index.find(refs_.chain_state.best_hash);
    if (it == chain_.block_index.end()) return std::nullopt;
    return it->second.timestamp;
}

uint32_t Blockchain::View::next_bits() const { return chain_.expected_bits_held(refs_.chain_state.best_hash); }

// ---- Queries ---------------------------------------------------------------------------------------------

ChainState Blockchain::get_chain_state() const {
    return read([](const View& v) { return v.tip(); });
}

std::optional<Block> Blockchain::get_block(const uint256& hash) const {
    return read_indexed_block(hash, nullptr);
}

std::optional<Block> Blockchain::get_block_by_height(uint32_t height) const {
    const std::optional<uint256> hash = read([&](const View& v) { return v.hash_at(height); });
    if (!hash) return std::nullopt;
    return get_block(*hash);
}

std::vector<uint256> Blockchain::get_block_hashes(uint32_t from_height, uint64_t max_count) const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    const View::Refs v = published();
    std::vector<uint256> hashes;
    for (auto it = v.active_chain.lower_bound(from_height);
         it != v.active_chain.end() && it->first == from_height + hashes.size() && hashes.size() < max_count; ++it)
        hashes.push_back(it->second);
    return hashes;
}

std::optional<Block> Blockchain::get_best_block() const {
    return get_block(get_chain_state().best_hash);
}

std::vector<BlockIndex> Blockchain::get_recent_blocks(uint64_t count) const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    const View::Refs v = published();
    std::vector<BlockIndex> result;
    uint256 hash = v.chain_state.best_hash;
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
    return read([&](const View& v) {
        std::vector<std::optional<TxLocation>> result(txids.size());
        for (size_t i = 0; i < txids.size(); ++i) result[i] = v.locate(txids[i]);
        return result;
    });
}

std::optional<uint32_t> Blockchain::get_tx_height(const uint256& txid) const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    const View::Refs v = published();
    return v.tx_index.height_of(txid);
}

int32_t Blockchain::get_confirmations(const uint256& txid) const {
    return read([&](const View& v) { return v.confirmations(txid); });
}

std::vector<uint256> Blockchain::get_address_txids(const std::vector<uint8_t>& pubkey_hash,
                                                   uint64_t max_count) const {
    return read([&](const View& v) { return v.address_txids(pubkey_hash, max_count); });
}

uint64_t Blockchain::get_address_tx_count(const std::vector<uint8_t>& pubkey_hash) const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    const View::Refs v = published();
    return v.tx_index.address_tx_count(pubkey_hash);
}

AddressSummary Blockchain::get_address_summary(const std::vector<uint8_t>& pubkey_hash) const {
    // The unspent set changes only under view_lock held exclusively (a connection, or the swap that ends a
    // replay), so its two reads and the index's agree.
    std::shared_lock<platform::RwLock> lock(view_lock);
    const View::Refs v = published();
    AddressSummary summary;
    summary.tx_count = v.tx_index.address_tx_count(pubkey_hash);
    summary.balance = utxo_set.get_balance(pubkey_hash);
    summary.utxo_count = utxo_set.count_for_address(pubkey_hash);
    return summary;
}

std::optional<std::vector<uint8_t>> Blockchain::get_public_key_for_address(const std::string& address) const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    const View::Refs v = published();
    auto it = v.pubkey_index.find(address);
    if (it == v.pubkey_index.end()) return std::nullopt;
    return it->second;
}

namespace {

// What the hash-rate estimate needs of one state: the work between two active blocks and their hashes.
struct HashrateSpan {
    bool usable = false;
    double work = 0;
    uint256 tip;
    uint256 start;
};

}  // namespace

ChainStatistics Blockchain::get_statistics() const {
    ChainStatistics stats;
    HashrateSpan span;
    {
        std::shared_lock<platform::RwLock> lock(view_lock);
        const View::Refs v = published();
        stats.height = v.chain_state.height;
        stats.best_hash = v.chain_state.best_hash;
        stats.supply = v.chain_state.total_supply;
        stats.utxo_count = utxo_set.size();
        const uint32_t n = std::min<uint32_t>(10, stats.height);
        auto tip = block_index.find(stats.best_hash);
        auto start_hash = v.active_chain.find(stats.height - n);
        if (n != 0 && tip != block_index.end() && start_hash != v.active_chain.end()) {
            if (auto start = block_index.find(start_hash->second); start != block_index.end()) {
                span = HashrateSpan{true, (tip->second.chain_work - start->second.chain_work).to_double(),
                                    stats.best_hash, start_hash->second};
            }
        }
    }
    // The headers are read by hash, after the lock: the figures all describe the tip taken above.
    std::optional<BlockHeader> tip = get_block_header(stats.best_hash);
    stats.bits = tip ? tip->bits : kUnreadableTipBits;
    if (span.usable && tip) {
        if (std::optional<BlockHeader> start = get_block_header(span.start)) {
            const uint64_t t_end = tip->timestamp;
            const uint64_t t_start = start->timestamp;
            stats.hashrate = span.work / static_cast<double>(t_start < t_end ? t_end - t_start : 1);
        }
    }
    return stats;
}

double Blockchain::estimate_network_hashrate(uint32_t blocks) const {
    HashrateSpan span;
    {
        std::shared_lock<platform::RwLock> lock(view_lock);
        const View::Refs v = published();
        const uint32_t tip_height = v.chain_state.height;
        if (tip_height == 0 || blocks == 0) return 0;
        const uint32_t n = std::min(blocks, tip_height);
        auto tip = block_index.find(v.chain_state.best_hash);
        auto start_hash = v.active_chain.find(tip_height - n);
        if (tip == block_index.end() || start_hash == v.active_chain.end()) return 0;
        auto start_entry = block_index.find(start_hash->second);
        if (start_entry == block_index.end()) return 0;
        span = HashrateSpan{true, (tip->second.chain_work - start_entry->second.chain_work).to_double(),
                            v.chain_state.best_hash, start_hash->second};
    }
    std::optional<BlockHeader> tip_header = get_block_header(span.tip);
    std::optional<BlockHeader> start_header = get_block_header(span.start);
    if (!tip_header || !start_header) return 0;
    const uint64_t t_end = tip_header->timestamp;
    const uint64_t t_start = start_header->timestamp;
    const uint64_t time_span = t_start < t_end ? t_end - t_start : 1;
    return span.work / static_cast<double>(time_span);
}

}  // namespace zelmor
