// The pool: admission and removal, look-ups for relay and wallets, and its bookkeeping. The entry and its
// indexes are laid out in mempool_entry.h; selection for a block is in mempool_select.cpp.
#include "chain/mempool.h"

#include "chain/mempool_entry.h"
#include "core/crypto.h"
#include "core/node_refusals.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <unordered_set>

namespace zelmor {

namespace {

bool has_duplicate_input(const Transaction& tx) {
    std::set<OutPoint> seen;
    for (const TxIn& in : tx.inputs) {
        if (!seen.insert(in.prevout).second) return true;
    }
    return false;
}

}  // namespace

using namespace mempool_detail;

namespace {
std::atomic<uint64_t> pools_made{0};
}

Mempool::Mempool(uint64_t max_bytes_, platform::Clock& clock_)
    : indexes(std::make_unique<Indexes>()), max_bytes(max_bytes_), clock(clock_), pool_id(++pools_made) {}

Mempool::~Mempool() { clear(); }

Mempool::Entry* Mempool::find_locked(const uint256& txid) const {
    TxidSlot* slot = indexes->by_txid.find(txid_hash(txid), [&](const TxidSlot& s) { return s.ref->txid == txid; });
    return slot ? slot->ref : nullptr;
}

Mempool::Entry* Mempool::spender_locked(const OutPoint& out) const {
    SpentSlot* slot = indexes->spent.find(outpoint_hash(out.txid, out.index),
                                          [&](const SpentSlot& s) { return s.ref->spends(s.input, out); });
    return slot ? slot->ref : nullptr;
}

void Mempool::follow_chain(std::recursive_mutex* lock, std::function<bool(const OutPoint&)> is_unspent) {
    std::lock_guard<std::mutex> guard(mutex);
    chain_lock = lock;
    chain_is_unspent = lock ? std::move(is_unspent) : std::function<bool(const OutPoint&)>{};
    entries_checked = indexes->by_txid.size() == 0;
}

bool Mempool::add_transaction(const Transaction& tx, int64_t fee, Refusal& why,
                              const std::optional<uint256>& scripts_checked) {
    // The wire form and the id come from the caller's object without touching its caches, which another
    // thread may be reading.
    std::vector<uint8_t> wire;
    TxWireLayout layout;
    try {
        wire.reserve(tx.size());
        tx.serialize_to(wire, layout);
    } catch (const std::exception&) {
        // Only a transaction beyond the wire format's field limits cannot be written.
        why = {TxRefusal::too_large, {}};
        return false;
    }
    const uint256 txid = crypto::hash256(wire);
    const uint64_t size = wire.size();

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

    if (find_locked(txid)) {
        why = {TxRefusal::already_in_pool, {}};
        return false;
    }
    if (tx.type == TxType::COINBASE) {
        why = {TxRefusal::coinbase_in_pool, {}};
        return false;
    }
    // Inside a block the same fault is a double spend; refused here so that no pooled entry lists one
    // outpoint twice.
    if (has_duplicate_input(tx)) {
        why = {TxRefusal::duplicate_input, {}};
        return false;
    }
    for (const TxIn& in : tx.inputs) {
        if (spender_locked(in.prevout)) {
            why = {TxRefusal::spent_in_pool, {}};
            return false;
        }
    }
    if (chain_lock) {
        for (const TxIn& in : tx.inputs) {
            const Entry* parent = find_locked(in.prevout.txid);
            if (parent && in.prevout.index < parent->output_count) continue;
            if (!chain_is_unspent(in.prevout)) {
                why = {TxRefusal::missing_input, {}};
                return false;
            }
        }
    }
    if (size > kMaxPoolTransactionSize) {
        why = {TxRefusal::too_large, {}};
        return false;
    }
    const uint64_t charge = charge_for(size, tx.inputs.size(), key_outputs_of(tx));
    if (usage + charge > max_bytes) {
        // The cheapest entry goes, whatever the newcomer pays, and the entries that spend it go with it (they
        // would spend an output that exists nowhere). Not when that takes an ancestor of the newcomer: the
        // evicted set holds every descendant of the victim, so it holds an ancestor only if it holds a parent.
        if (!indexes->eviction.empty()) {
            Entry* victim = indexes->eviction.front();
            const std::vector<Entry*> doomed = with_descendants_locked(victim);
            const std::unordered_set<const Entry*> leaving(doomed.begin(), doomed.end());
            for (const TxIn& in : tx.inputs) {
                if (leaving.count(find_locked(in.prevout.txid))) {
                    why = {TxRefusal::pool_full, {}};
                    return false;
                }
            }
            for (Entry* e : doomed) remove_locked(e);
        }
    }
    if (usage + charge > max_bytes) {
        why = {TxRefusal::pool_full, {}};
        return false;
    }

    Entry* entry = Entry::create(wire, layout, txid);
    entry->fee = fee;
    entry->time = clock.now();
    entry->fee_rate = size ? static_cast<double>(fee) / static_cast<double>(size) : 0.0;
    entry->usage = static_cast<uint32_t>(charge);
    if (scripts_checked) {
        entry->scripts_recorded = true;
        entry->scripts_checked = *scripts_checked;
    }
    for (uint32_t i = 0; i < entry->input_count; ++i) {
        const OutPoint out = entry->prevout(i);
        indexes->spent.insert(SpentSlot{outpoint_hash(out.txid, out.index), i, entry});
        if (Entry* parent = find_locked(out.txid); parent && out.index < parent->output_count) ++entry->parent_links;
    }
    // Entries admitted before their parent wait on it from now on.
    for (uint32_t j = 0; j < entry->output_count; ++j) {
        if (Entry* child = spender_locked(OutPoint(txid, j))) ++child->parent_links;
    }
    indexes->by_txid.insert(TxidSlot{txid_hash(txid), entry});
    indexes->selection.insert(entry);
    indexes->eviction.insert(entry);
    for (uint32_t j = 0; j < entry->output_count; ++j) {
        const TxOutSpan& span = layout.output_spans[j];
        if (is_p2pkh_script(entry->bytes() + span.script, span.script_size))
            indexes->by_key_hash.insert(
                AddressSlot{entry, key_prefix(entry->bytes() + span.script + P2PKH_HASH_OFFSET), j, span.script});
    }
    ++indexes->sizes[entry->size];
    if (!chain_lock) entries_checked = false;
    total_bytes += size;
    usage += entry->usage;
    total_fees += entry->fee;
    ++version;
    log_change_locked(txid, true, false);
    return true;
}

void Mempool::log_change_locked(const uint256& txid, bool added, bool had_spenders) {
    if (changes.size() == kChangeLog) changes.pop_front();
    changes.push_back(Change{version, txid, added, had_spenders});
}

bool Mempool::spends_available_output_locked(const Entry& entry) const {
    for (uint32_t i = 0; i < entry.input_count; ++i) {
        const OutPoint out = entry.prevout(i);
        const Entry* parent = find_locked(out.txid);
        if (parent && out.index < parent->output_count) continue;
        if (!chain_is_unspent(out)) return false;
    }
    return true;
}

bool Mempool::remove_locked(Entry* entry) {
    for (uint32_t i = 0; i < entry->input_count; ++i) {
        const OutPoint out = entry->prevout(i);
        SpentSlot* slot = indexes->spent.find(outpoint_hash(out.txid, out.index),
                                              [&](const SpentSlot& s) { return s.ref == entry && s.input == i; });
        if (slot) indexes->spent.erase(slot);
    }
    bool had_spenders = false;
    for (uint32_t j = 0; j < entry->output_count; ++j) {
        if (Entry* child = spender_locked(OutPoint(entry->txid, j))) {
            --child->parent_links;
            had_spenders = true;
        }
    }
    TxidSlot* slot =
        indexes->by_txid.find(txid_hash(entry->txid), [&](const TxidSlot& s) { return s.ref == entry; });
    if (slot) indexes->by_txid.erase(slot);
    indexes->selection.erase(entry);
    indexes->eviction.erase(entry);
    entry->for_each_output([&](uint32_t j, const TxOutSpan& span) {
        if (is_p2pkh_script(entry->bytes() + span.script, span.script_size))
            indexes->by_key_hash.erase(
                AddressSlot{entry, key_prefix(entry->bytes() + span.script + P2PKH_HASH_OFFSET), j, span.script});
    });
    if (auto it = indexes->sizes.find(entry->size); it != indexes->sizes.end() && --it->second == 0)
        indexes->sizes.erase(it);
    total_bytes -= entry->size;
    usage -= entry->usage;
    total_fees -= entry->fee;
    ++version;
    log_change_locked(entry->txid, false, had_spenders);
    release(entry);
    return had_spenders;
}

void Mempool::remove_transaction(const uint256& txid) {
    std::lock_guard<std::mutex> guard(mutex);
    // Entries spending its outputs stay, now spending outputs that exist nowhere: the next block's
    // reconcile checks the whole pool.
    if (Entry* e = find_locked(txid); e && remove_locked(e)) entries_checked = false;
}

std::vector<Mempool::Entry*> Mempool::with_descendants_locked(Entry* root) const {
    std::vector<Entry*> found{root};
    std::unordered_set<const Entry*> seen{root};
    for (size_t i = 0; i < found.size(); ++i) {
        const Entry* e = found[i];
        for (uint32_t j = 0; j < e->output_count; ++j) {
            Entry* child = spender_locked(OutPoint(e->txid, j));
            // A child spending two outputs of the set is listed once.
            if (child && seen.insert(child).second) found.push_back(child);
        }
    }
    return found;
}

void Mempool::remove_with_descendants_locked(Entry* root, uint64_t& removed) {
    std::vector<uint256> stack{root->txid};
    while (!stack.empty()) {
        const uint256 txid = stack.back();
        stack.pop_back();
        Entry* e = find_locked(txid);
        if (!e) continue;
        for (uint32_t j = 0; j < e->output_count; ++j) {
            if (Entry* child = spender_locked(OutPoint(txid, j))) stack.push_back(child->txid);
        }
        remove_locked(e);
        ++removed;
    }
}

uint64_t Mempool::reconcile(const std::function<bool(const uint256&)>& confirmed) {
    std::lock_guard<std::mutex> guard(mutex);
    return reconcile_locked(confirmed);
}

uint64_t Mempool::reconcile_block(const std::vector<uint256>& txids, const std::vector<OutPoint>& spent,
                                  const std::function<bool(const uint256&)>& confirmed) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!chain_lock) return 0;
    if (!entries_checked) return reconcile_locked(confirmed);
    uint64_t removed = 0;
    for (const uint256& txid : txids) {
        if (Entry* e = find_locked(txid)) {
            remove_locked(e);
            ++removed;
        }
    }
    // What is left spending those outpoints conflicts with the block.
    for (const OutPoint& out : spent)
        if (Entry* e = spender_locked(out)) remove_with_descendants_locked(e, removed);
    return removed;
}

uint64_t Mempool::reconcile_locked(const std::function<bool(const uint256&)>& confirmed) {
    if (!chain_lock) return 0;
    uint64_t removed = 0;
    std::vector<Entry*> doomed;
    indexes->by_txid.for_each([&](const TxidSlot& s) {
        if (confirmed(s.ref->txid)) doomed.push_back(s.ref);
    });
    for (Entry* e : doomed) {
        remove_locked(e);
        ++removed;
    }
    // Judged as the pool stands after the confirmed ones left; an entry may go earlier as the descendant
    // of another, so the rest are looked up again by id.
    std::vector<uint256> unfunded;
    indexes->by_txid.for_each([&](const TxidSlot& s) {
        if (!spends_available_output_locked(*s.ref)) unfunded.push_back(s.ref->txid);
    });
    for (const uint256& txid : unfunded)
        if (Entry* e = find_locked(txid)) remove_with_descendants_locked(e, removed);
    entries_checked = true;
    return removed;
}

bool Mempool::is_spent(const OutPoint& out) const {
    std::lock_guard<std::mutex> guard(mutex);
    return spender_locked(out) != nullptr;
}

std::vector<std::pair<OutPoint, TxOut>> Mempool::get_unconfirmed_outputs_for_address(
    const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> guard(mutex);
    return unconfirmed_outputs_locked(pubkey_hash);
}

void Mempool::merge_spendable_outputs(const std::vector<uint8_t>& pubkey_hash,
                                      std::vector<std::pair<OutPoint, TxOut>>& confirmed) const {
    std::lock_guard<std::mutex> guard(mutex);
    std::erase_if(confirmed, [this](const auto& entry) { return spender_locked(entry.first) != nullptr; });
    std::vector<std::pair<OutPoint, TxOut>> pending = unconfirmed_outputs_locked(pubkey_hash);
    if (pending.empty()) return;
    std::set<OutPoint> listed;
    for (const auto& entry : confirmed) listed.insert(entry.first);
    for (auto& entry : pending) {
        if (listed.insert(entry.first).second) confirmed.push_back(std::move(entry));
    }
}

std::vector<std::pair<OutPoint, TxOut>> Mempool::unconfirmed_outputs_locked(
    const std::vector<uint8_t>& pubkey_hash) const {
    // An output's key hash is the one inside a pay-to-public-key-hash script, else empty; any other length
    // matches nothing.
    if (pubkey_hash.size() != 20 && !pubkey_hash.empty()) return {};
    std::vector<std::pair<OutPoint, TxOut>> result;
    auto add = [&](const Entry& e, uint32_t j, size_t start, size_t end) {
        const OutPoint out(e.txid, j);
        if (spender_locked(out)) return;
        const std::vector<uint8_t> bytes(e.bytes() + start, e.bytes() + end);
        size_t offset = 0;
        result.emplace_back(out, TxOut::deserialize(bytes, offset));
    };
    if (!pubkey_hash.empty()) {
        // The address index holds them together, already in txid and then output order.
        const auto [first, last] = indexes->by_key_hash.equal_range(pubkey_hash.data());
        for (auto it = first; it != last; ++it) {
            // The slot knows where the script starts; the output starts the script's length field and the
            // value before it.
            const Entry& e = *it->entry;
            TxOutSpan span;
            if (read_txout_span(e.bytes(), e.size, it->script - txout_script_offset(P2PKH_SCRIPT_SIZE), span))
                add(e, it->output, span.start, span.end);
        }
        return result;
    }
    // The outputs that pay no key hash are not indexed: no address asks for them.
    indexes->by_txid.for_each([&](const TxidSlot& slot) {
        const Entry& e = *slot.ref;
        e.for_each_output([&](uint32_t j, const TxOutSpan& span) {
            if (!is_p2pkh_script(e.bytes() + span.script, span.script_size)) add(e, j, span.start, span.end);
        });
    });
    // Ordered through their positions: sorting the pairs themselves moves every output several times.
    std::vector<size_t> order(result.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return result[a].first < result[b].first; });
    std::vector<std::pair<OutPoint, TxOut>> sorted;
    sorted.reserve(result.size());
    for (size_t i : order) sorted.push_back(std::move(result[i]));
    result.swap(sorted);
    return result;
}

std::optional<Transaction> Mempool::get_transaction(const uint256& txid) const {
    std::lock_guard<std::mutex> guard(mutex);
    const Entry* e = find_locked(txid);
    if (!e) return std::nullopt;
    return e->decode();
}

uint64_t Mempool::contents_version() const {
    std::lock_guard<std::mutex> guard(mutex);
    return version;
}

MempoolStats Mempool::get_stats() const {
    std::lock_guard<std::mutex> guard(mutex);
    MempoolStats stats;
    stats.count = indexes->by_txid.size();
    stats.total_bytes = total_bytes;
    stats.usage = usage;
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max(), kLeast = std::numeric_limits<int64_t>::min();
    stats.total_fees = total_fees > kMost ? kMost : total_fees < kLeast ? kLeast : static_cast<int64_t>(total_fees);
    stats.avg_fee_rate =
        total_bytes ? static_cast<double>(stats.total_fees) / static_cast<double>(total_bytes) : 0.0;
    return stats;
}

uint64_t Mempool::size() const {
    std::lock_guard<std::mutex> guard(mutex);
    return indexes->by_txid.size();
}

uint64_t Mempool::size_bytes() const {
    std::lock_guard<std::mutex> guard(mutex);
    return total_bytes;
}

void Mempool::clear() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<Entry*> all;
    indexes->by_txid.for_each([&](const TxidSlot& s) { all.push_back(s.ref); });
    indexes->by_txid.clear();
    indexes->spent.clear();
    indexes->selection.clear();
    indexes->eviction.clear();
    indexes->sizes.clear();
    indexes->by_key_hash.clear();
    total_bytes = 0;
    usage = 0;
    total_fees = 0;
    entries_checked = true;
    ++version;
    // Not one change per entry: a kept choice is made again.
    changes.clear();
    for (Entry* e : all) release(e);
}

}  // namespace zelmor
