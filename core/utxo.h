// The set of unspent transaction outputs: outpoint to output, in outpoint order.
//
// Thread safety: one mutex, held for the whole body of every member function (the
// read-only ones too). It is never held while calling out, so it is always the innermost
// lock and callers may hold their own (the chain's) when they call in. Results are copies;
// nothing that points into the map leaves the lock.
#pragma once

#include "core/transaction.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelmor {

class UTXOSet {
public:
    UTXOSet() = default;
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
    // the set) so that applying them allocates nothing; per transaction, in output order.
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
    std::vector<std::pair<OutPoint, TxOut>> get_all() const;
    uint64_t size() const;
    void clear();
    // Exchanges the whole content with `other` under both locks, so that a state built aside replaces this
    // one in a single step for every reader.
    void swap(UTXOSet& other);

    // File: u32 count, then per entry u32 length + outpoint, u32 length + output.
    // save_to_file reports false when the file cannot be opened or written completely.
    bool save_to_file(const std::string& path) const;
    // Replaces the entries with the file's. False when the file cannot be opened (entries
    // kept) or ends early (set left empty). A record that does not parse throws.
    bool load_from_file(const std::string& path);

private:
    void apply_locked(const Transaction& tx);

    std::map<OutPoint, TxOut> utxos;
    mutable std::mutex mutex;
};

}  // namespace zelmor
