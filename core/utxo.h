// The set of unspent transaction outputs: outpoint to output, in outpoint order, with an index by the key
// hash each output pays, so that an address's balance and outputs cost in proportion to that address's own
// outputs rather than to the whole set.
//
// Thread safety: one mutex, held for the whole body of every member function (the
// read-only ones too). It is never held while calling out, so it is always the innermost
// lock and callers may hold their own (the chain's) when they call in. Results are copies;
// nothing that points into the map leaves the lock.
//
// The index is part of the set's state: every member that changes the map changes the index under the
// same hold of the mutex, so a reader never sees one without the other. Its cost: a key hash that one entry
// pays takes one 16-byte slot of a hash table kept between 3/8 and 3/4 full; a key hash that several pay
// takes a bucket (a copy of the key hash and an ordered set of 16-byte references, one tree node each).
// Adding or removing an entry looks its key hash up once, so connecting a block costs about what it cost
// without the index (bench/utxo_bench.cpp).
#pragma once

#include "core/flat_table.h"
#include "core/transaction.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelmor {

class UTXOSet {
public:
    UTXOSet() = default;
    ~UTXOSet();
    UTXOSet(const UTXOSet&) = delete;
    UTXOSet& operator=(const UTXOSet&) = delete;

    // Inserts, or overwrites the output already stored under the outpoint.
    void add_utxo(const OutPoint& outpoint, const TxOut& output);
    void remove_utxo(const OutPoint& outpoint);
    bool has_utxo(const OutPoint& outpoint) const;
    std::optional<TxOut> get_utxo(const OutPoint& outpoint) const;

    // Erases the entries the inputs spend (missing ones are ignored), then stores every
    // output under (txid, index). Applies no rule; fills the transaction's id cache.
    void apply_transaction(const Transaction& tx);
    using Entry = std::map<OutPoint, TxOut>::node_type;
    // The outputs of a block's transactions as entries of the set, made without the lock (and without
    // the set) so that applying them allocates no entry; per transaction, in output order.
    struct PreparedOutputs {
        std::vector<std::vector<Entry>> outputs;
    };
    static PreparedOutputs prepare_outputs(const std::vector<Transaction>& transactions);

    // apply_transaction for each transaction in order, under one hold of the lock: a reader sees the
    // set before or after the whole block. `prepared`, from prepare_outputs of the same transactions, is
    // used up; the entries the block spends or replaces are handed back in `released`, so that the caller
    // frees them when it holds no lock.
    void apply_block(const std::vector<Transaction>& transactions);
    void apply_block(const std::vector<Transaction>& transactions, PreparedOutputs&& prepared,
                     std::vector<Entry>& released);
    // Erases the transaction's own outputs; the outputs it spent are not brought back.
    void unapply_transaction(const Transaction& tx);

    // Entries whose key hash (TxOut::get_pubkey_hash) equals `pubkey_hash` byte for byte;
    // an empty argument matches the entries that pay no key hash (hash-time-locked ones).
    // The balance is clamped to the int64 range instead of wrapping.
    int64_t get_balance(const std::vector<uint8_t>& pubkey_hash) const;
    std::vector<std::pair<OutPoint, TxOut>> get_utxos_for_address(
        const std::vector<uint8_t>& pubkey_hash) const;
    // The number of entries get_utxos_for_address returns, without copying them.
    uint64_t count_for_address(const std::vector<uint8_t>& pubkey_hash) const;
    std::vector<std::pair<OutPoint, TxOut>> get_all() const;
    // Calls f(outpoint, output) for every entry, in outpoint order, without taking the set's lock: a reader of
    // the whole set that neither copies it nor keeps other readers waiting (a mutex released between batches
    // is taken straight back by the thread that released it). Only for a caller that keeps every writer of
    // the set out meanwhile (the chain, with its lock held); readers may run alongside. f must not change the
    // set.
    template <typename F>
    void for_each_while_writers_wait(F&& f) const {
        for (const auto& [outpoint, output] : utxos) f(outpoint, output);
    }
    uint64_t size() const;
    void clear();
    // Exchanges the whole state (entries and index) with `other`, under both locks: a state built aside
    // becomes the live one in one step.
    void swap(UTXOSet& other);

    // File: u32 count, then per entry u32 length + outpoint, u32 length + output.
    // save_to_file reports false when the file cannot be opened or written completely.
    bool save_to_file(const std::string& path) const;
    // Replaces the entries with the file's. False when the file cannot be opened (entries
    // kept) or ends early (set left empty). A record that does not parse throws.
    bool load_from_file(const std::string& path);

private:
    using Stored = std::map<OutPoint, TxOut>::value_type;
    // An entry of the set as a bucket holds it: the txid's 8 most significant bytes beside the pointer
    // order most pairs without reading the entry.
    struct Ref {
        uint64_t txid_top;
        const Stored* stored;
    };
    struct ByOutpoint {
        bool operator()(const Ref& a, const Ref& b) const;
    };
    // The entries of a key hash that two or more entries pay, in outpoint order.
    struct Bucket {
        std::vector<uint8_t> key;
        std::set<Ref, ByOutpoint> refs;
    };
    // One slot per key hash the set pays: the one entry that pays it, or its bucket.
    struct KeySlot {
        const void* entry = nullptr;  // a Stored, or a Bucket when `many`
        uint32_t hash = 0;
        uint32_t many = 0;
    };
    struct KeyView {
        const uint8_t* data;
        size_t size;
    };

    void apply_locked(const Transaction& tx);
    // Insert or overwrite, and erase, keeping the index in step.
    void put_locked(const OutPoint& outpoint, const TxOut& output);
    void erase_locked(const OutPoint& outpoint);
    void clear_locked();
    void index_locked(const Stored& stored);
    void unindex_locked(const Stored& stored);
    const KeySlot* find_key_locked(const KeyView& key, uint32_t hash) const;
    // Calls f(stored) for each entry paying `pubkey_hash`, in outpoint order.
    template <class F>
    void for_each_paying_locked(const std::vector<uint8_t>& pubkey_hash, F f) const;

    std::map<OutPoint, TxOut> utxos;
    // Key hash -> the entries of `utxos` that pay it (map nodes never move while they are in the map).
    FlatTable<KeySlot> by_key_hash;
    mutable std::mutex mutex;
};

}  // namespace zelmor
