// The set of unspent transaction outputs: outpoint to output, with an index by the key hash each output pays,
// so that an address's balance and outputs cost in proportion to that address's own outputs rather than to the
// whole set.
//
// Thread safety: one mutex guards the table and the address index. Every public member holds it for its
// whole body (the const ones too: a query may build the address index, the only state a const member
// changes), except:
//   - for_each_while_writers_wait takes no lock: it reads the table while its caller keeps every writer out
//     (the chain, with its own lock held). Const members may run alongside, since they leave the table as
//     it is. It hands f references to an outpoint and an output of its own, valid during that call only.
//   - prepare_outputs is static and reads no set.
//   - swap holds the other set's lock alone first (to build that set's index), then both locks.
//   - save_to_file holds the lock while it encodes the entries and writes the file after releasing it.
// The mutex is never held while calling out (f above runs without it), so it is always the innermost lock
// and callers may hold their own (the chain's) when they call in. Every other result is a copy: nothing
// that points into the table leaves a member.
//
// Private helpers say what they assume in their names: `_locked` ones run with the mutex held; `_frozen`
// ones only read the table, with the mutex held or while writers are kept out; static ones read only their
// arguments.
//
// Storage: the entries are records of 64 bytes in one dense array (StableArray: blocks of 2 MiB that never
// move); an erased record's place is taken by the last record, so the array holds exactly the entries. An
// entry holds the outpoint, and, for the usual output (a value below 2^48 at an index below 2^16, a
// pay-to-key-hash script or any other script of up to 22 bytes, no message), the output itself; any other
// output lives out of line, the entry pointing at it. An outpoint is found through a table of 8-byte slots
// (the outpoint's hash and the record's place; GrowingTable), which grows and shrinks a few slots per change
// instead of all at once, and never reads the records to do so. A set told how many entries are coming
// (reserve: a replay, a snapshot or a file declares its count) sizes that table once and keeps the size
// through the fill, spends included. Nothing outside the set refers to a place in it.
//
// The address index: per 20-byte key hash, a slot (GrowingTable) with the count of entries paying it and the
// first of them, and through them a doubly linked list (two 4-byte links per record, beside the records), so
// that adding, erasing or moving an entry changes a few links whatever the set's size. A set filled in bulk
// (a replay or a snapshot load building a set aside, after defer_address_index; a file load) does not
// maintain it meanwhile, and builds it in one pass when it is first asked for it (build_address_index, an
// address query, or swap). Outputs whose key hash is not 20 bytes are not indexed: a query for such a key
// walks the set. Results come in outpoint order, sorted when they are made.
#pragma once

#include "core/stable_array.h"
#include "core/growing_table.h"
#include "core/transaction.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelmor {

class UTXOSet {
public:
    // One entry of the set outside it: an output prepared for the set, or one it handed back. Owns its output
    // (an out-of-line one is freed with it).
    class Entry {
    public:
        Entry() = default;
        Entry(const OutPoint& outpoint, const TxOut& output);
        ~Entry() { reset(); }
        Entry(Entry&& other) noexcept : c_(other.c_) { other.c_.tag = kEmpty; }
        Entry& operator=(Entry&& other) noexcept {
            if (this != &other) {
                reset();
                c_ = other.c_;
                other.c_.tag = kEmpty;
            }
            return *this;
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        bool empty() const { return c_.tag == kEmpty; }
        OutPoint outpoint() const;
        TxOut output() const;

    private:
        friend class UTXOSet;
        void reset();
        // The stored form; `tag` says how the output is held.
        struct Compact {
            uint256 txid;
            uint64_t packed;   // value (low 48 bits) and index (high 16), unless out of line
            uint8_t tag;       // kEmpty, kKeyHash, kOutOfLine, or kScript + the script's length
            uint8_t data[23];  // the key hash, the script, or (kOutOfLine) a pointer to the Extra at data + 7
        };
        static_assert(sizeof(Compact) == 64, "one entry, one cache line");
        Compact c_{};
    };

    // The outputs of a block's transactions as entries of the set, made without the lock (and without the
    // set) so that applying them allocates nothing for the usual output; per transaction, in output order.
    struct PreparedOutputs {
        std::vector<std::vector<Entry>> outputs;
    };

    UTXOSet() = default;
    ~UTXOSet();
    UTXOSet(const UTXOSet&) = delete;
    UTXOSet& operator=(const UTXOSet&) = delete;

    // Inserts, or overwrites the output already stored under the outpoint.
    void add_utxo(const OutPoint& outpoint, const TxOut& output);
    // add_utxo for each entry in order, under one hold of the lock, asking for the table's memory a few
    // entries ahead so that a bulk fill (a snapshot's entries) does not wait for it at every entry. The
    // entries are used up.
    void add_utxos(std::vector<Entry>& entries);
    void remove_utxo(const OutPoint& outpoint);
    bool has_utxo(const OutPoint& outpoint) const;
    // Asks for the memory of every outpoint the transactions spend, its slot and then its record, and
    // returns without waiting: the look-ups of a block's checks, plan and apply that follow then find them
    // in cache instead of each waiting for memory in turn (a large set lies mostly out of cache). Changes
    // nothing and answers nothing.
    void prefetch_spends(const std::vector<Transaction>& transactions) const;
    std::optional<TxOut> get_utxo(const OutPoint& outpoint) const;

    // Erases the entries the inputs spend (missing ones are ignored), then stores every
    // output under (txid, index). Applies no rule; fills the transaction's id cache.
    void apply_transaction(const Transaction& tx);
    static PreparedOutputs prepare_outputs(const std::vector<Transaction>& transactions);

    // apply_transaction for each transaction in order, under one hold of the lock: a reader sees the
    // set before or after the whole block. `prepared`, from prepare_outputs of the same transactions, is
    // used up; the entries the block spends or replaces are handed back in `released`, in that order, so
    // that the caller frees them when it holds no lock.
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
    // Every entry, in outpoint order.
    std::vector<std::pair<OutPoint, TxOut>> get_all() const;
    // Calls f(outpoint, output) for every entry, in outpoint order, without taking the set's lock: a reader of
    // the whole set that neither copies it nor keeps other readers waiting (a mutex released between batches
    // is taken straight back by the thread that released it). Only for a caller that keeps every writer of
    // the set out meanwhile (the chain, with its lock held); readers may run alongside. f must not change the
    // set. The output passed is valid during the call only. `poll` (when given) is called every so often while
    // the walk's order is sorted, before the first entry: it may throw to give the walk up (see bucket_sorted).
    template <typename F>
    void for_each_while_writers_wait(F&& f, const std::function<void()>& poll = {}) const {
        const std::vector<uint32_t> order = positions_in_outpoint_order_frozen(poll);
        OutPoint outpoint;
        TxOut output;
        // The order is the outpoints', not the records': each record is asked for a few steps before it is
        // read, so that the walk does not wait for memory at every entry.
        constexpr size_t kAhead = 8;
        for (size_t i = 0; i < order.size(); ++i) {
            if (i + kAhead < order.size()) __builtin_prefetch(&records_[order[i + kAhead]]);
            const Entry::Compact& c = records_[order[i]];
            outpoint.txid = c.txid;
            outpoint.index = index_of(c);
            output_into(c, output);
            f(static_cast<const OutPoint&>(outpoint), static_cast<const TxOut&>(output));
        }
    }
    uint64_t size() const;
    void clear();
    // Exchanges the whole state (entries and index) with `other`, under both locks: a state built aside
    // becomes the live one in one step. The index of `other` is built first, under its lock alone.
    void swap(UTXOSet& other);
    // Stops keeping the address index in step until it is built again: for a set about to be filled in
    // bulk, which then builds its index in one pass over the records instead of keeping it in step.
    void defer_address_index();
    // Sizes the outpoint table for `entries` at once and keeps that size until the set is cleared, so that
    // filling it up to that count (spends along the way included) resizes nothing; no effect when the table
    // already has room for them.
    void reserve(uint64_t entries);
    // Slots of the outpoint table, used or not (tests and benchmarks).
    uint64_t capacity() const;
    // Whether the outpoint table is in the middle of a resize (tests).
    bool resizing() const;
    // Builds the address index now when the set has none (it was filled in bulk), so that the first address
    // query does not pay for it; for the builder of a set aside, before it is published.
    void build_address_index();

    // File: u32 count, then per entry (in outpoint order) u32 length + outpoint, u32 length + output.
    // save_to_file reports false when the file cannot be opened or written completely.
    bool save_to_file(const std::string& path) const;
    // Replaces the entries with the file's. False when the file cannot be opened (entries
    // kept) or ends early (set left empty). A record that does not parse throws.
    bool load_from_file(const std::string& path);

private:
    using Compact = Entry::Compact;
    static constexpr uint8_t kEmpty = 0;
    static constexpr uint8_t kKeyHash = 1;    // a pay-to-key-hash script: data holds the 20-byte hash
    static constexpr uint8_t kOutOfLine = 2;  // data + 7 holds an Extra*
    static constexpr uint8_t kScript = 3;     // + length: data holds a script of up to 22 bytes
    static constexpr size_t kInlineScript = 22;
    // An output the entry cannot hold, and its index.
    struct Extra {
        uint32_t index;
        TxOut output;
    };
    // The outpoint table's slot: the high half of the outpoint's hash, and the record's place + 1.
    struct RefSlot {
        uint32_t tag;
        uint32_t ref;
    };
    // The address index's slot: the high half of the key hash's hash, the first record paying it + 1, and
    // the number of records paying it.
    struct KeySlot {
        uint32_t tag;
        uint32_t ref;
        uint32_t count;
    };
    // A record's neighbours among the records paying its key hash.
    struct Links {
        uint32_t next;
        uint32_t prev;
    };
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    static Extra* extra_of(const Compact& c) {
        Extra* e;
        std::memcpy(&e, c.data + 7, sizeof e);
        return e;
    }
    static uint32_t index_of(const Compact& c) {
        return c.tag == kOutOfLine ? extra_of(c)->index : static_cast<uint32_t>(c.packed >> 48);
    }
    static void output_into(const Compact& c, TxOut& out);
    // The key hash the entry pays (TxOut::get_pubkey_hash) without building it.
    static const uint8_t* key_of(const Compact& c, size_t& size);

    // The outpoint table.
    static uint32_t tag_of(const uint256& txid, uint32_t index);
    RefSlot* find_slot_locked(const uint256& txid, uint32_t index) const;
    RefSlot* find_slot_locked(const uint256& txid, uint32_t index, uint32_t tag) const;
    // The record holding the outpoint, or npos.
    size_t find_locked(const uint256& txid, uint32_t index) const;
    static constexpr size_t npos = static_cast<size_t>(-1);
    // Stores a new entry (the outpoint must be absent); throws std::bad_alloc, the set unchanged, when the
    // room cannot be had.
    void insert_new_locked(const Compact& c, uint32_t tag);
    // Takes the entry `slot` points at out of the set (the caller owns what it points at), keeping the index
    // in step; the last record moves into its place.
    Compact take_locked(RefSlot* slot);
    void put_locked(Entry&& entry, std::vector<Entry>* released);
    // put_locked with the entry's tag_of already made.
    void put_locked(Entry&& entry, std::vector<Entry>* released, uint32_t tag);
    void erase_locked(const OutPoint& outpoint);
    void clear_locked();
    void apply_locked(const Transaction& tx);
    void reserve_locked(uint64_t entries);
    // The fewest bytes a file record takes: two length fields and an outpoint.
    static constexpr uint64_t kMinFileRecord = 44;
    std::vector<uint32_t> positions_in_outpoint_order_frozen(const std::function<void()>& poll = {}) const;

    // The address index; each member keeps it in step only while it is built.
    // The 20-byte key hash the entry pays, or nullptr when it pays none (it is not indexed).
    static const uint8_t* indexed_key_of(const Compact& c);
    static uint32_t key_tag_of(const uint8_t* key);
    // The index slot of a 20-byte key hash, or nullptr.
    KeySlot* key_slot_locked(const uint8_t* key) const;
    void build_index_locked() const;
    // build_index_locked's work, on an empty index; throws std::bad_alloc.
    void build_index_in_tag_order_locked() const;
    // Links record `at` into the index; on running out of memory the index is dropped (made again when next
    // asked for), never left wrong.
    void index_link_locked(uint32_t at) const;
    void index_unlink_locked(uint32_t at) const;
    // Record `from` is about to move to `to` (which it will replace whole, links included).
    void index_move_locked(uint32_t from, uint32_t to) const;
    void drop_index_locked() const;
    // Records paying `pubkey_hash`, in outpoint order.
    std::vector<uint32_t> positions_paying_locked(const std::vector<uint8_t>& pubkey_hash) const;
    void sort_by_outpoint_frozen(std::vector<uint32_t>& positions, const std::function<void()>& poll = {}) const;

    StableArray<Compact> records_;
    GrowingTable<RefSlot> by_outpoint_;
    // Built on demand by readers too, under the lock, hence mutable; valid only while index_built_.
    mutable StableArray<Links> links_;  // beside records_, one per record while the index is built
    mutable GrowingTable<KeySlot> by_key_;
    mutable bool index_built_ = true;  // false while filled in bulk
    mutable std::mutex mutex;
};

}  // namespace zelmor
