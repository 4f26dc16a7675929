// The pool's own layout, shared by its files and by nothing else: one pooled transaction (Mempool::Entry), the
// slots of the indexes built on entries, the orders those keep, and what an entry is charged.
//
//   mempool_entry.cpp   the entry: made from a transaction's wire form, decoded back, charged
//   mempool.cpp         admission, removal, look-ups and the pool's bookkeeping
//   mempool_select.cpp  selection for a block and the kept choice of a template
//
// Everything here is guarded by the pool's mutex, as the pool's header says; only Entry::holds is touched
// outside it.
#pragma once

#include "chain/mempool.h"
#include "core/growing_table.h"
#include "core/script.h"
#include "core/serialize.h"
#include "core/sorted_runs.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace zelmor {

namespace mempool_detail {

inline uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// Keyed per process (see uint256_bucket_hash), so that a peer cannot aim ids at one probe run.
inline uint32_t txid_hash(const uint256& txid) { return static_cast<uint32_t>(uint256_bucket_hash(txid)); }

inline uint32_t outpoint_hash(const uint256& txid, uint32_t index) {
    return static_cast<uint32_t>(mix(uint256_bucket_hash(txid) ^ (uint64_t(index) * 0x9E3779B97F4A7C15ULL)));
}

}  // namespace mempool_detail

// One allocation per pooled transaction: this header, the offsets of its inputs in the wire form, then the
// wire form itself.
struct Mempool::Entry {
    uint256 txid;
    int64_t fee = 0;      // base units, as given by the caller
    int64_t time = 0;     // seconds since 1970 when admitted
    double fee_rate = 0;  // fee / size; 0 when size is 0
    uint32_t size = 0;    // bytes of the wire form
    uint32_t input_count = 0;
    uint32_t output_count = 0;
    uint32_t parent_links = 0;  // inputs spending an existing output of another entry
    uint32_t outputs_offset = 0;  // where the first output starts in the wire form
    uint32_t usage = 0;           // what the entry is charged against the limit (entry_usage)
    bool scripts_recorded = false;  // scripts_checked holds the admission's digest
    uint256 scripts_checked;
    // The pool's hold plus one per selection still reading the bytes.
    std::atomic<uint32_t> holds{1};

    static constexpr size_t kTxidSize = sizeof(uint256::data);

    uint32_t* offsets() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* offsets() const { return reinterpret_cast<const uint32_t*>(this + 1); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(offsets() + input_count); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(offsets() + input_count); }

    const uint8_t* prevout_txid(uint32_t input) const { return bytes() + offsets()[input]; }
    uint32_t prevout_index(uint32_t input) const { return read_u32_le(prevout_txid(input) + kTxidSize); }
    OutPoint prevout(uint32_t input) const {
        OutPoint out;
        std::memcpy(out.txid.data.data(), prevout_txid(input), kTxidSize);
        out.index = prevout_index(input);
        return out;
    }
    bool spends(uint32_t input, const OutPoint& out) const {
        return prevout_index(input) == out.index &&
               std::memcmp(prevout_txid(input), out.txid.data.data(), kTxidSize) == 0;
    }

    // Calls f(j, span) for each output j with where it lies in the wire form. Stops at bytes that end early
    // (the pool wrote them itself, but the bounds are checked all the same).
    template <class F>
    void for_each_output(F f) const {
        size_t at = outputs_offset;
        TxOutSpan span;
        for (uint32_t j = 0; j < output_count; ++j) {
            if (!read_txout_span(bytes(), size, at, span)) return;
            f(j, static_cast<const TxOutSpan&>(span));
            at = span.end;
        }
    }

    // keep_wire: the bytes stay with the transaction in cached_serialization.
    Transaction decode(bool keep_wire = false) const;

    // A new entry holding `wire`, a transaction's wire form with its layout as the writer reported it, whose
    // id is txid; its pool hold taken.
    static Entry* create(const std::vector<uint8_t>& wire, const TxWireLayout& layout, const uint256& txid);

    static void destroy(Entry* e) {
        e->~Entry();
        ::operator delete(e);
    }
};

namespace mempool_detail {

using Entry = Mempool::Entry;

struct TxidSlot {
    uint32_t tag = 0;  // txid_hash
    Entry* ref = nullptr;  // the entry
};

struct SpentSlot {
    uint32_t tag = 0;  // outpoint_hash of the outpoint spent
    uint32_t input = 0;  // which of the spender's inputs
    Entry* ref = nullptr;  // the spender
};
static_assert(sizeof(TxidSlot) == 16 && sizeof(SpentSlot) == 16);

// The first 8 bytes of a key hash as a big-endian number: orders most keys without reading an entry.
inline uint64_t key_prefix(const uint8_t* key) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | key[i];
    return v;
}

// A pay-to-key-hash output of an entry; its key hash is read from the entry's own bytes.
struct AddressSlot {
    Entry* entry = nullptr;
    uint64_t prefix = 0;  // key_prefix of its key hash
    uint32_t output = 0;
    uint32_t script = 0;  // offset of the output's script in the wire form

    const uint8_t* key() const { return entry->bytes() + script + P2PKH_HASH_OFFSET; }
};

// Key hash (its prefix, then all of it), then txid, then output: one address's outputs lie together in
// outpoint order.
struct AddressOrder {
    using is_transparent = void;
    bool operator()(const AddressSlot& a, const AddressSlot& b) const {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        if (const int c = std::memcmp(a.key(), b.key(), 20); c != 0) return c < 0;
        if (a.entry != b.entry) return a.entry->txid < b.entry->txid;
        return a.output < b.output;
    }
    bool operator()(const AddressSlot& a, const uint8_t* key) const {
        const uint64_t prefix = key_prefix(key);
        return a.prefix != prefix ? a.prefix < prefix : std::memcmp(a.key(), key, 20) < 0;
    }
    bool operator()(const uint8_t* key, const AddressSlot& a) const {
        const uint64_t prefix = key_prefix(key);
        return a.prefix != prefix ? prefix < a.prefix : std::memcmp(key, a.key(), 20) < 0;
    }
};

// Selection order: higher fee rate first, then the older entry, then txid order.
struct SelectionOrder {
    bool operator()(const Entry* a, const Entry* b) const {
        if (a->fee_rate != b->fee_rate) return a->fee_rate > b->fee_rate;
        if (a->time != b->time) return a->time < b->time;
        return a->txid < b->txid;
    }
};

// Eviction order: lowest fee rate first, then txid order.
struct EvictionOrder {
    bool operator()(const Entry* a, const Entry* b) const {
        if (a->fee_rate != b->fee_rate) return a->fee_rate < b->fee_rate;
        return a->txid < b->txid;
    }
};

// The charge of an entry of `wire` bytes with `inputs` inputs and `key_outputs` pay-to-key-hash outputs
// against the pool's limit (see mempool_entry.cpp).
uint64_t charge_for(uint64_t wire, uint64_t inputs, uint64_t key_outputs);
uint64_t key_outputs_of(const Transaction& tx);

}  // namespace mempool_detail

struct Mempool::Indexes {
    using TxidSlot = mempool_detail::TxidSlot;
    using SpentSlot = mempool_detail::SpentSlot;
    using AddressSlot = mempool_detail::AddressSlot;
    using AddressOrder = mempool_detail::AddressOrder;
    using SelectionOrder = mempool_detail::SelectionOrder;
    using EvictionOrder = mempool_detail::EvictionOrder;
    // Grown a few slots per change, on small pages, so that no admission pays for moving every entry's
    // slots or for a huge page.
    GrowingTable<TxidSlot> by_txid{false};
    GrowingTable<SpentSlot> spent{false};
    // Sorted runs of pointers: an insertion or removal moves at most one run, and a walk reads the entries
    // in order without any per-call sorting.
    SortedRuns<Entry*, SelectionOrder> selection;
    SortedRuns<Entry*, EvictionOrder> eviction;
    std::set<AddressSlot, AddressOrder> by_key_hash;
    // Entry sizes present in the pool: a selection stops once the room left is below the smallest.
    std::map<uint32_t, uint32_t> sizes;
};

}  // namespace zelmor
