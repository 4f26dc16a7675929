// The active chain's transactions, each known by its transaction number (its place in the order they were
// added), with the two per-transaction indexes the queries read: where a transaction lies (id -> height), and
// which transactions pay or spend from a key hash (key hash -> transaction ids, in chain order).
//
// Storage, chosen for a chain of millions of outputs, so that every change and every question costs in
// proportion to what it adds or asks, never to the size of the index:
// - the transactions: (id, height) records in an array of blocks that never move (StableArray, which a large
//   index gets in huge pages), numbered from 0;
// - ids to numbers: an open-addressing table of 8-byte slots that grows a few slots per change (GrowingTable),
//   so that no block pays for moving every id; an id added again (the same transaction in a later block)
//   points at its latest number, as the later block wins;
// - the address index: per 20-byte key hash one record (the key, its newest pair, its pair count), found
//   through a second GrowingTable; per (key, transaction) pair 8 bytes in a StableArray: the transaction number
//   and the key's pair before it. A key's list is read newest first by following those links, so the newest N
//   cost N steps and the count none. Pairs are appended in any order (a block, or a snapshot's lists), with
//   nothing to sort afterwards. Key hashes of any other length, which standard outputs never pay, are kept in
//   an ordered map beside.
//
// Not thread-safe: the chain's locks guard it (writers hold chain_mutex, readers view_lock).
#pragma once

#include "core/bucket_sort.h"
#include "core/growing_table.h"
#include "core/stable_array.h"
#include "core/uint256.h"

#include <algorithm>
#include <cstdint>
#include <functional>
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
    // Costs the ids returned, not the key's whole list.
    std::vector<uint256> address_txids(const std::vector<uint8_t>& key, uint64_t max_count) const;
    uint64_t address_tx_count(const std::vector<uint8_t>& key) const;
    // (key, transaction) pairs held: what a written-out address index lists.
    uint64_t address_pairs() const { return pairs_; }
    // Key hashes with at least one pair: the entries a written-out address index has.
    uint64_t address_keys() const { return keys_.size() + other_keys_.size(); }

    // Readers of the whole index, for the snapshot. f returns false to stop the walk (and the reader then
    // returns false). `poll` (when given) is called every so often while the walk's order is sorted, before
    // the first call of f: it may throw to give the walk up (see bucket_sorted).
    // f(txid, height) for every distinct id, in id order.
    template <typename F>
    bool for_each_transaction(F&& f, const std::function<void()>& poll = {}) const;
    // f(key, txids in chain order) for every key hash, in key order (ByteStringLess).
    template <typename F>
    bool for_each_address(F&& f, const std::function<void()>& poll = {}) const;

    // Filling from a snapshot: a transaction and its height (a later record for the same id wins), and a key
    // hash's transactions in chain order (appended to those it has). An id the transactions do not hold is
    // listed for the key all the same, and stays unknown to height_of.
    void load_transaction(const uint256& txid, uint32_t height);
    void load_address(const std::vector<uint8_t>& key, const std::vector<uint256>& txids);
    // Key hashes and their lists as a snapshot gives them, gathered to be loaded together.
    struct AddressLists {
        std::vector<std::vector<uint8_t>> keys;  // keys[0, size): the ones in use; the rest kept for reuse
        std::vector<uint32_t> starts;            // per key, where its list starts in txids
        std::vector<uint256> txids;              // every list, one after the other
        size_t size = 0;

        void add_key(const std::vector<uint8_t>& key);  // its list is the ids added after it
        void clear() {
            size = 0;
            starts.clear();
            txids.clear();
        }
    };
    // The same as load_transaction, or load_address, for each in order. A snapshot lists ids and keys in
    // their own order, which scatters them over the tables: each one's slot is asked for a few entries before
    // it is needed, so that the load does not wait for memory at every entry.
    void load_transactions(const std::vector<std::pair<uint256, uint32_t>>& records);
    void load_addresses(const AddressLists& lists);
    // Sizes the tables for this many more ids and 20-byte key hashes, so that a load of a known count does
    // not grow them step by step; they keep at least that size until cleared.
    void reserve(uint64_t transactions, uint64_t keys);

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
        uint32_t tag = 0;  // the id's (or key's) hash
        uint32_t ref = 0;  // transaction (or key) number + 1; 0 is an empty slot
    };
    static constexpr size_t kKeySize = 20;
    // One 20-byte key hash: its newest pair (number + 1) and how many pairs it has.
    struct Key {
        uint8_t key[kKeySize];
        uint32_t last;
        uint32_t count;
    };
    // One (key, transaction) pair: the transaction number and the key's pair before it (number + 1; 0: none).
    struct Pair {
        uint32_t tx;
        uint32_t before;
    };
    static_assert(sizeof(Key) == 28 && sizeof(Pair) == 8);

    static uint32_t hash_of(const uint256& txid);
    Slot* slot_of(const uint256& txid) { return slot_of(txid, hash_of(txid)); }
    const Slot* slot_of(const uint256& txid) const { return const_cast<TransactionIndex*>(this)->slot_of(txid); }
    // With the id's hash_of already made.
    Slot* slot_of(const uint256& txid, uint32_t hash);
    // Adds a transaction record and points its id (`hash`: its hash_of) at it; an id held already is
    // shadowed. Its number.
    uint32_t add_transaction(const uint256& txid, uint32_t height, uint32_t hash);
    void load_transaction(const uint256& txid, uint32_t height, uint32_t hash);
    // The number load_address lists `txid` under (hash: its hash_of).
    uint32_t listed_number(const uint256& txid, uint32_t hash);
    void add_pair(const std::vector<uint8_t>& key, uint32_t tx);
    // With key_hash_of(key) made, for a 20-byte key.
    void add_pair(const std::vector<uint8_t>& key, uint32_t tx, uint32_t key_hash);

    static uint32_t key_hash_of(const uint8_t* key);
    Slot* key_slot(const uint8_t* key) { return key_slot(key, key_hash_of(key)); }
    Slot* key_slot(const uint8_t* key, uint32_t hash);
    const Key* find_key(const uint8_t* key) const;
    // Takes off the newest pair of `key` when it names transaction `tx`.
    bool erase_last_pair(const uint8_t* key, uint32_t tx);
    // Key numbers in ByteStringLess order of their keys.
    std::vector<uint32_t> keys_in_order(const std::function<void()>& poll = {}) const;
    // Transaction numbers of a key's list in chain order.
    void numbers_of(const Key& key, std::vector<uint32_t>& out) const;

    StableArray<Tx> txs_;
    GrowingTable<Slot> by_id_;
    // Numbers whose id was held already when they were added -> the number the id pointed at before, so
    // that taking the later block off points the id back.
    std::map<uint32_t, uint32_t> shadowed_;
    StableArray<Key> keys_;
    GrowingTable<Slot> by_key_;
    StableArray<Pair> links_;
    std::map<std::vector<uint8_t>, std::vector<uint32_t>, ByteStringLess> other_keys_;
    uint64_t pairs_ = 0;
};

template <typename F>
bool TransactionIndex::for_each_transaction(F&& f, const std::function<void()>& poll) const {
    const MaybePoll polled{poll};
    // Sorted by the ids' leading 8 bytes kept beside the numbers, so that the sort reads one array in order
    // instead of a transaction record per comparison; only ids that share those bytes are compared whole.
    struct Ordered {
        uint64_t top;
        uint32_t number;
    };
    std::vector<Ordered> found;
    found.reserve(by_id_.size());
    by_id_.for_each([&](const Slot& s) {
        const uint256& id = txs_[s.ref - 1].txid;
        // uint256 orders from its last byte down: bytes 31..24, read as a little-endian word, lead.
        uint64_t top = 0;
        for (size_t i = 0; i < 8; ++i) top |= static_cast<uint64_t>(id.data[24 + i]) << (8 * i);
        found.push_back(Ordered{top, s.ref - 1});
        if (found.size() % kPollEvery == 0) polled();
    });
    const ItemArray<Ordered> order = bucket_sorted<Ordered>(
        found.size(), [&found](size_t k) { return found[k]; },
        [this](const Ordered& a, const Ordered& b) { return txs_[a.number].txid < txs_[b.number].txid; }, polled);
    for (size_t k = 0; k < found.size(); ++k) {
        if (!f(txs_[order[k].number].txid, txs_[order[k].number].height)) return false;
    }
    return true;
}

template <typename F>
bool TransactionIndex::for_each_address(F&& f, const std::function<void()>& poll) const {
    auto other = other_keys_.begin();
    std::vector<uint8_t> key(kKeySize);
    std::vector<uint32_t> numbers;
    std::vector<uint256> txids;
    auto emit = [&](const std::vector<uint8_t>& k) {
        txids.clear();
        txids.reserve(numbers.size());
        for (const uint32_t n : numbers) txids.push_back(txs_[n].txid);
        return f(static_cast<const std::vector<uint8_t>&>(k), static_cast<const std::vector<uint256>&>(txids));
    };
    auto emit_other = [&](const std::vector<uint8_t>* before) {
        for (; other != other_keys_.end() && (!before || ByteStringLess()(other->first, *before)); ++other) {
            numbers = other->second;
            if (!emit(other->first)) return false;
        }
        return true;
    };
    const std::vector<uint32_t> order = keys_in_order(poll);
    // In key order the records lie anywhere: each key's record, then its newest pair, is asked for ahead of
    // its use, far enough for a key of one pair (a few instructions) to cover a miss to memory.
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + 2 * kAhead < order.size()) __builtin_prefetch(&keys_[order[i + 2 * kAhead]]);
        if (i + kAhead < order.size() && keys_[order[i + kAhead]].last != 0)
            __builtin_prefetch(&links_[keys_[order[i + kAhead]].last - 1]);
        const Key& entry = keys_[order[i]];
        key.assign(entry.key, entry.key + kKeySize);
        if (!emit_other(&key)) return false;
        numbers_of(entry, numbers);
        if (!emit(key)) return false;
    }
    return emit_other(nullptr);
}

}  // namespace zelmor
