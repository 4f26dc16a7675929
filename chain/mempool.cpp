#include "chain/mempool.h"

#include "chain/chain_internal.h"

#include <algorithm>
#include <chrono>
#include <queue>
#include <tuple>

namespace zelmor {

using chain_detail::clamped_add;

namespace {

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Size used when a transaction cannot be serialised; such a transaction is refused by every later check
// anyway, but the pool still accounts for it sensibly.
uint64_t estimated_size(const Transaction& tx) {
    return 150 * static_cast<uint64_t>(tx.inputs.size()) + 34 * static_cast<uint64_t>(tx.outputs.size()) + 250;
}

bool has_duplicate_input(const Transaction& tx) {
    std::set<OutPoint> seen;
    for (const TxIn& in : tx.inputs) {
        if (!seen.insert(in.prevout).second) return true;
    }
    return false;
}

}  // namespace

Mempool::Mempool(uint64_t max_bytes_) : max_bytes(max_bytes_) {}

void Mempool::follow_chain(std::recursive_mutex* lock, std::function<bool(const OutPoint&)> is_unspent) {
    std::lock_guard<std::mutex> guard(mutex);
    chain_lock = lock;
    chain_is_unspent = lock ? std::move(is_unspent) : std::function<bool(const OutPoint&)>{};
}

bool Mempool::add_transaction(const Transaction& tx, int64_t fee, std::string& err) {
    // The id is computed once, before the transaction is shared between threads.
    auto shared = std::make_shared<Transaction>(tx);
    uint256 txid;
    try {
        txid = shared->get_txid();
    } catch (const std::exception&) {
        // Only a transaction beyond the wire format's field limits cannot be written.
        err = "Transaction too large";
        return false;
    }
    uint64_t size;
    try {
        size = shared->size();
    } catch (const std::exception&) {
        size = estimated_size(*shared);
    }

    // Chain lock first, then the pool's: a block cannot be connected between the caller's validation and
    // the moment the transaction becomes visible in the pool.
    std::recursive_mutex* followed = nullptr;
    {
        std::lock_guard<std::mutex> peek(mutex);
        followed = chain_lock;
    }
    std::unique_lock<std::recursive_mutex> chain_guard;
    if (followed) chain_guard = std::unique_lock<std::recursive_mutex>(*followed);
    std::lock_guard<std::mutex> guard(mutex);

    if (entries.count(txid)) {
        err = "Transaction already in mempool";
        return false;
    }
    if (shared->type == TxType::COINBASE) {
        err = "Coinbase transactions not allowed in mempool";
        return false;
    }
    // Inside a block the same fault is a double spend; refused here so that no pooled entry lists one
    // outpoint twice.
    if (has_duplicate_input(*shared)) {
        err = "Duplicate input";
        return false;
    }
    for (const TxIn& in : shared->inputs) {
        if (spent.count(in.prevout)) {
            err = "Input already spent in mempool";
            return false;
        }
    }
    if (chain_lock && !spends_available_output_locked(*shared)) {
        err = "Input references non-existent UTXO";
        return false;
    }

    if (size > kMaxPoolTransactionSize) {
        err = "Transaction too large";
        return false;
    }

    if (total_bytes + size > max_bytes && !by_rate.empty()) {
        // The cheapest entry goes, whatever the newcomer pays; its descendants stay.
        remove_locked(by_rate.begin()->second);
    }
    if (total_bytes + size > max_bytes) {
        err = "Mempool full";
        return false;
    }

    MempoolEntry entry;
    entry.fee = fee;
    entry.size = size;
    entry.time = now_seconds();
    entry.fee_rate = size ? static_cast<double>(fee) / static_cast<double>(size) : 0.0;
    entry.tx = std::move(shared);
    for (const TxIn& in : entry.tx->inputs) spent.emplace(in.prevout, txid);
    total_bytes += size;
    by_rate.emplace(entry.fee_rate, txid);
    entries.emplace(txid, std::move(entry));
    return true;
}

bool Mempool::spends_available_output_locked(const Transaction& tx) const {
    for (const TxIn& in : tx.inputs) {
        auto parent = entries.find(in.prevout.txid);
        if (parent != entries.end() && in.prevout.index < parent->second.tx->outputs.size()) continue;
        if (!chain_is_unspent(in.prevout)) return false;
    }
    return true;
}

void Mempool::remove_locked(const uint256& txid) {
    auto it = entries.find(txid);
    if (it == entries.end()) return;
    const MempoolEntry& entry = it->second;
    for (const TxIn& in : entry.tx->inputs) {
        auto s = spent.find(in.prevout);
        if (s != spent.end() && s->second == txid) spent.erase(s);
    }
    total_bytes -= entry.size;
    by_rate.erase({entry.fee_rate, txid});
    entries.erase(it);
}

void Mempool::remove_transaction(const uint256& txid) {
    std::lock_guard<std::mutex> guard(mutex);
    remove_locked(txid);
}

void Mempool::remove_block_transactions(const Block& block) {
    std::vector<uint256> txids;
    txids.reserve(block.transactions.size());
    for (const Transaction& tx : block.transactions) txids.push_back(tx.get_txid());
    std::lock_guard<std::mutex> guard(mutex);
    for (const uint256& txid : txids) remove_locked(txid);
}

void Mempool::remove_with_descendants_locked(const uint256& root, uint64_t& removed) {
    std::vector<uint256> stack{root};
    while (!stack.empty()) {
        uint256 txid = stack.back();
        stack.pop_back();
        auto it = entries.find(txid);
        if (it == entries.end()) continue;
        const uint32_t outputs = static_cast<uint32_t>(it->second.tx->outputs.size());
        // Spenders of this entry's outputs sit together in the outpoint order.
        for (auto s = spent.lower_bound(OutPoint{txid, 0});
             s != spent.end() && s->first.txid == txid && s->first.index < outputs; ++s) {
            stack.push_back(s->second);
        }
        remove_locked(txid);
        ++removed;
    }
}

uint64_t Mempool::reconcile(const std::function<bool(const uint256&)>& confirmed) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!chain_lock) return 0;
    uint64_t removed = 0;
    std::vector<uint256> doomed;
    for (const auto& [txid, entry] : entries) {
        if (confirmed(txid)) doomed.push_back(txid);
    }
    for (const uint256& txid : doomed) {
        remove_locked(txid);
        ++removed;
    }
    doomed.clear();
    for (const auto& [txid, entry] : entries) {
        if (!spends_available_output_locked(*entry.tx)) doomed.push_back(txid);
    }
    for (const uint256& txid : doomed) remove_with_descendants_locked(txid, removed);
    return removed;
}

bool Mempool::is_spent(const OutPoint& out) const {
    std::lock_guard<std::mutex> guard(mutex);
    return spent.count(out) != 0;
}

std::vector<std::pair<OutPoint, TxOut>> Mempool::get_unconfirmed_outputs_for_address(
    const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::pair<OutPoint, TxOut>> result;
    for (const auto& [txid, entry] : entries) {
        const auto& outputs = entry.tx->outputs;
        for (uint32_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].get_pubkey_hash() != pubkey_hash) continue;
            OutPoint out{txid, i};
            if (spent.count(out)) continue;
            result.emplace_back(out, outputs[i]);
        }
    }
    return result;
}

std::optional<Transaction> Mempool::get_transaction(const uint256& txid) const {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = entries.find(txid);
    if (it == entries.end()) return std::nullopt;
    return *it->second.tx;
}

std::vector<SharedTransaction> Mempool::get_transactions_for_block(uint64_t budget) const {
    std::vector<std::pair<uint256, MempoolEntry>> pool;
    {
        std::lock_guard<std::mutex> guard(mutex);
        pool.reserve(entries.size());
        for (const auto& [txid, entry] : entries) pool.emplace_back(txid, entry);
    }

    // The copy is in txid order, so a parent is found by binary search instead of a second map.
    auto position_of = [&pool](const uint256& txid) -> std::optional<size_t> {
        auto it = std::lower_bound(pool.begin(), pool.end(), txid,
                                   [](const auto& item, const uint256& key) { return item.first < key; });
        if (it == pool.end() || it->first != txid) return std::nullopt;
        return static_cast<size_t>(it - pool.begin());
    };

    const size_t n = pool.size();
    std::vector<uint32_t> waiting(n, 0);
    std::vector<std::vector<size_t>> children(n);
    for (size_t i = 0; i < n; ++i) {
        for (const TxIn& in : pool[i].second.tx->inputs) {
            if (auto p = position_of(in.prevout.txid)) {
                ++waiting[i];
                children[*p].push_back(i);
            }
        }
    }

    // Higher fee rate first, then the older entry; the position only makes the order deterministic.
    using Key = std::tuple<double, int64_t, size_t>;
    auto lower_priority = [](const Key& a, const Key& b) {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
        return std::get<2>(a) > std::get<2>(b);
    };
    std::priority_queue<Key, std::vector<Key>, decltype(lower_priority)> ready(lower_priority);
    for (size_t i = 0; i < n; ++i) {
        if (waiting[i] == 0) ready.emplace(pool[i].second.fee_rate, pool[i].second.time, i);
    }

    std::vector<SharedTransaction> result;
    uint64_t used = 0;
    while (!ready.empty()) {
        const size_t i = std::get<2>(ready.top());
        ready.pop();
        const MempoolEntry& entry = pool[i].second;
        // A skipped entry never releases its children, so its descendants stay out as well.
        if (used + entry.size > budget) continue;
        result.push_back(entry.tx);
        used += entry.size;
        for (size_t child : children[i]) {
            if (--waiting[child] == 0) ready.emplace(pool[child].second.fee_rate, pool[child].second.time, child);
        }
    }
    return result;
}

MempoolStats Mempool::get_stats() const {
    std::lock_guard<std::mutex> guard(mutex);
    MempoolStats stats;
    stats.count = entries.size();
    stats.total_bytes = total_bytes;
    for (const auto& [txid, entry] : entries) stats.total_fees = clamped_add(stats.total_fees, entry.fee);
    stats.avg_fee_rate =
        total_bytes ? static_cast<double>(stats.total_fees) / static_cast<double>(total_bytes) : 0.0;
    return stats;
}

uint64_t Mempool::size() const {
    std::lock_guard<std::mutex> guard(mutex);
    return entries.size();
}

uint64_t Mempool::size_bytes() const {
    std::lock_guard<std::mutex> guard(mutex);
    return total_bytes;
}

void Mempool::clear() {
    std::lock_guard<std::mutex> guard(mutex);
    entries.clear();
    spent.clear();
    by_rate.clear();
    total_bytes = 0;
}

}  // namespace zelmor
