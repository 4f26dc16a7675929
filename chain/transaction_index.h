// The active chain's transactions, each known by its transaction number (its place in the order they were
// added), with the two per-transaction indexes the queries read: where a transaction lies (id -> height), and
// which transactions pay or spend from a key hash (key hash -> transaction ids, in chain order).
//
// Storage, chosen for a chain of millions of outputs:
// - the transactions: (id, height) records of 36 bytes in a chunked array, numbered from 0;
// - ids to numbers: an open-addressing table of 8-byte slots (FlatTable); an id added again (the same
//   transaction in a later block) points at its latest number, as the later block wins;
// - the address index: (20-byte key hash, transaction number) records of 24 bytes in sorted runs of a few
//   hundred, ordered by key hash alone and, within one key, in the order they were added (chain order).
//   Key hashes of any other length, which standard outputs never pay, are kept in an ordered map beside.
// A replay or a snapshot load fills an empty index in bulk (defer_address_order): its address records are
// appended as they come and put in order by one stable sort (finish_address_order) before anyone reads them.
//
// Not thread-safe: the chain's locks guard it (writers hold chain_mutex, readers view_lock).
#pragma once

#include "core/flat_table.h"
#include "core/sorted_runs.h"
#include "core/uint256.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace zelmor {

// Byte strings in the order std::less gives them. Spelled out because GCC 12, optimising, misjudges the
// length bound of the memcmp inside vector's <=> and warns wherever a map or set keyed by bytes inserts.
struct ByteStringLess {
    bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

// Transaction ids by the public-key hash they pay or spend from, in chain order: the address index read out
// whole (tests compare states in this form).
using AddressIndex = std::map<std::vector<uint8_t>, std::vector<uint256>, ByteStringLess>;

class TransactionIndex {
public:
    // One block's part: the ids of its transactions in block order, and each (key hash, position of a
    // transaction in the block) that transaction touches, each pair once, in block order.
    struct BlockEntries {
        uint32_t height = 0;
        std::vector<uint256> txids;
        std::vector<std::pair<std::vector<uint8_t>, uint32_t>> touches;
    };

    TransactionIndex() = default;
    TransactionIndex(const TransactionIndex&) = default;
    TransactionIndex& operator=(const TransactionIndex&) = default;
    TransactionIndex(TransactionIndex&&) = default;
    TransactionIndex& operator=(TransactionIndex&&) = default;

    // Adds a block on top of what the index holds.
    void connect(const BlockEntries& block);
    // Takes off the block connected last, given again as it was connected. False (nothing changed) when
    // `block` is not the last one added.
    bool disconnect(const BlockEntries& block);

    // The height of the block holding the transaction, when the index holds it.
    std::optional<uint32_t> height_of(const uint256& txid) const;
    bool contains(const uint256& txid) const { return height_of(txid).has_value(); }
    // Distinct transaction ids held.
    size_t size() const { return by_id_.size(); }

    // Ids of the transactions paying or spending from `key`, newest first; all of them when max_count is 0.
    std::vector<uint256> address_txids(const std::vector<uint8_t>& key, uint64_t max_count) const;
    uint64_t address_tx_count(const std::vector<uint8_t>& key) const;
    // (key, transaction) pairs held: what a written-out address index lists.
    uint64_t address_pairs() const { return pairs_; }

    // Readers of the whole index, for the snapshot. f returns false to stop the walk (and the reader then
    // returns false).
    // f(txid, height) for every distinct id, in id order.
    template <typename F>
    bool for_each_transaction(F&& f) const;
    // f(key, txids in chain order) for every key hash, in key order (ByteStringLess).
    template <typename F>
    bool for_each_address(F&& f) const;

    // Filling from a snapshot: a transaction and its height (a later record for the same id wins), and a key
    // hash's transactions in chain order (appended to those it has). An id the transactions do not hold is
    // listed for the key all the same, and stays unknown to height_of.
    void load_transaction(const uint256& txid, uint32_t height);
    void load_address(const std::vector<uint8_t>& key, const std::vector<uint256>& txids);

    // For a bulk fill of an empty index: address records are appended unsorted until finish_address_order
    // sorts them once. Queries in between are answered (slowly) and stay right.
    void defer_address_order();
    void finish_address_order();

    void clear();

    // The whole index in the ordered-map form (tests).
    std::map<uint256, uint32_t> transaction_map() const;
    AddressIndex address_map() const;

private:
    struct Tx {
        uint256 txid;
        uint32_t height;
    };
    struct Slot {
        uint32_t entry = 0;  // transaction number + 1; 0 is an empty slot
        uint32_t hash = 0;
    };
    static constexpr size_t kKeySize = 20;
    struct Record {
        uint8_t key[kKeySize];
        uint32_t tx;
    };
    static_assert(sizeof(Record) == 24);
    // By key hash alone: the records of one key stay in the order they were added.
    struct KeyOrder {
        bool operator()(const Record& a, const Record& b) const;
    };

    static uint32_t hash_of(const uint256& txid);
    Slot* slot_of(const uint256& txid);
    const Slot* slot_of(const uint256& txid) const;
    // Adds a transaction record and points its id at it (an id held already is shadowed); its number.
    uint32_t add_transaction(const uint256& txid, uint32_t height);
    void add_pair(const std::vector<uint8_t>& key, uint32_t tx);

    void insert_record(const Record& record);
    // Erases the last record of `key` when it names transaction `tx`.
    bool erase_last_record(const uint8_t* key, uint32_t tx);
    // Transaction numbers paired with `key`, in chain order.
    std::vector<uint32_t> numbers_for(const std::vector<uint8_t>& key) const;

    std::deque<Tx> txs_;
    FlatTable<Slot> by_id_;
    // Numbers whose id was held already when they were added -> the number the id pointed at before, so
    // that taking the later block off points the id back.
    std::map<uint32_t, uint32_t> shadowed_;
    SortedRuns<Record, KeyOrder> records_;
    std::vector<Record> pending_;  // appended records, while deferred
    bool deferred_ = false;
    std::map<std::vector<uint8_t>, std::vector<uint32_t>, ByteStringLess> other_keys_;
    uint64_t pairs_ = 0;
};

template <typename F>
bool TransactionIndex::for_each_transaction(F&& f) const {
    std::vector<uint32_t> numbers;
    numbers.reserve(by_id_.size());
    by_id_.for_each([&](const Slot& s) { numbers.push_back(s.entry - 1); });
    std::sort(numbers.begin(), numbers.end(), [this](uint32_t a, uint32_t b) { return txs_[a].txid < txs_[b].txid; });
    for (const uint32_t n : numbers) {
        if (!f(txs_[n].txid, txs_[n].height)) return false;
    }
    return true;
}

template <typename F>
bool TransactionIndex::for_each_address(F&& f) const {
    if (deferred_) {
        // Not in order yet: read out from the ordered form.
        for (const auto& [key, txids] : address_map()) {
            if (!f(key, txids)) return false;
        }
        return true;
    }
    auto other = other_keys_.begin();
    std::vector<uint8_t> key(kKeySize);
    std::vector<uint256> txids;
    auto emit_other = [&](const std::vector<uint8_t>* before) {
        for (; other != other_keys_.end() && (!before || ByteStringLess()(other->first, *before)); ++other) {
            txids.clear();
            for (const uint32_t n : other->second) txids.push_back(txs_[n].txid);
            if (!f(other->first, txids)) return false;
        }
        return true;
    };
    const Record* group = nullptr;
    bool stopped = false;
    records_.walk([&](const Record& r) {
        if (group && std::equal(r.key, r.key + kKeySize, group->key)) {
            txids.push_back(txs_[r.tx].txid);
            return true;
        }
        if (group && !f(key, txids)) return !(stopped = true);
        key.assign(r.key, r.key + kKeySize);
        if (!emit_other(&key)) return !(stopped = true);
        group = &r;
        txids.assign(1, txs_[r.tx].txid);
        return true;
    });
    if (stopped) return false;
    if (group && !f(key, txids)) return false;
    return emit_other(nullptr);
}

}  // namespace zelmor
