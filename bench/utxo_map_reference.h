// The unspent set as it was before its compact storage: an ordered map from outpoint to a full output, with
// its index by key hash. Kept here only as the benchmarks' reference, measured in the same run as the set
// that replaced it.
#pragma once

#include "core/amount.h"
#include "flat_table_reference.h"
#include "core/serialize.h"
#include "core/transaction.h"
#include "platform/atomic_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "flat_table_reference.h"
#include "core/transaction.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelmor::bench_reference {

class MapUnspentSet {
public:
    MapUnspentSet() = default;
    ~MapUnspentSet();
    MapUnspentSet(const MapUnspentSet&) = delete;
    MapUnspentSet& operator=(const MapUnspentSet&) = delete;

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
    void swap(MapUnspentSet& other);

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

}  // namespace zelmor::bench_reference

namespace zelmor::bench_reference {

namespace map_detail {

// The key hash an output pays (TxOut::get_pubkey_hash) without building it: the hash inside a
// pay-to-public-key-hash script, else the stored one.
inline const uint8_t* key_data(const TxOut& output, size_t& size) {
    const std::vector<uint8_t>& s = output.script_pubkey;
    if (is_p2pkh_script(s)) {
        size = 20;
        return s.data() + P2PKH_HASH_OFFSET;
    }
    size = output.pubkey_hash.size();
    return output.pubkey_hash.data();
}

// Keyed per process (uint256_bucket_hash), so that nobody can choose key hashes that share one probe run.
inline uint32_t key_bucket_hash(const uint8_t* data, size_t size) {
    uint256 block;
    const size_t first = std::min<size_t>(size, 31);
    if (first) std::memcpy(block.data.data(), data, first);
    block.data[31] = static_cast<uint8_t>(size);
    uint64_t h = uint256_bucket_hash(block);
    for (size_t at = first; at < size; at += 32) {
        uint256 more;
        std::memcpy(more.data.data(), data + at, std::min<size_t>(32, size - at));
        h = uint256_bucket_hash(more) ^ (h * 0x9E3779B97F4A7C15ULL);
    }
    return static_cast<uint32_t>(h ^ (h >> 32));
}

inline bool same_key(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
    return a_size == b_size && (a_size == 0 || std::memcmp(a, b, a_size) == 0);
}

inline uint64_t txid_top(const uint256& txid) {
    uint64_t top = 0;
    for (size_t i = txid.data.size(); i-- > txid.data.size() - 8;) top = top << 8 | txid.data[i];
    return top;
}

inline bool read_u32(std::istream& in, uint32_t& v) {
    uint8_t b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
    v = read_u32_le(b);
    return true;
}

// Reads a length-prefixed record. The length comes from the file, so it is checked
// against what the file still holds before anything is allocated.
inline bool read_record(std::istream& in, uint64_t& left, std::vector<uint8_t>& out) {
    uint32_t length = 0;
    if (left < 4 || !read_u32(in, length)) return false;
    left -= 4;
    if (length > left) return false;
    out.resize(length);
    if (length > 0 && !in.read(reinterpret_cast<char*>(out.data()), length)) return false;
    left -= length;
    return true;
}

inline void write_record(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    write_u32_le(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace map_detail
using namespace map_detail;

inline MapUnspentSet::~MapUnspentSet() { clear_locked(); }

inline bool MapUnspentSet::ByOutpoint::operator()(const Ref& a, const Ref& b) const {
    if (a.txid_top != b.txid_top) return a.txid_top < b.txid_top;
    if (a.stored == b.stored) return false;
    return a.stored->first < b.stored->first;
}

inline const MapUnspentSet::KeySlot* MapUnspentSet::find_key_locked(const KeyView& key, uint32_t hash) const {
    return by_key_hash.find(hash, [&](const KeySlot& slot) {
        if (slot.many) {
            const std::vector<uint8_t>& held = static_cast<const Bucket*>(slot.entry)->key;
            return same_key(held.data(), held.size(), key.data, key.size);
        }
        size_t size = 0;
        const uint8_t* data = key_data(static_cast<const Stored*>(slot.entry)->second, size);
        return same_key(data, size, key.data, key.size);
    });
}

inline void MapUnspentSet::index_locked(const Stored& stored) {
    KeyView key{};
    key.data = key_data(stored.second, key.size);
    const uint32_t hash = key_bucket_hash(key.data, key.size);
    KeySlot* slot = const_cast<KeySlot*>(find_key_locked(key, hash));
    if (!slot) {
        by_key_hash.insert(KeySlot{&stored, hash, 0});
        return;
    }
    if (slot->many) {
        static_cast<Bucket*>(const_cast<void*>(slot->entry))->refs.insert(Ref{txid_top(stored.first.txid), &stored});
        return;
    }
    // A second entry pays this key hash: both move into a bucket of their own, made whole before the slot
    // points at it.
    const Stored& first = *static_cast<const Stored*>(slot->entry);
    auto bucket = std::make_unique<Bucket>();
    bucket->key.assign(key.data, key.data + key.size);
    bucket->refs.insert(Ref{txid_top(first.first.txid), &first});
    bucket->refs.insert(Ref{txid_top(stored.first.txid), &stored});
    slot->entry = bucket.release();
    slot->many = 1;
}

inline void MapUnspentSet::unindex_locked(const Stored& stored) {
    KeyView key{};
    key.data = key_data(stored.second, key.size);
    KeySlot* slot = const_cast<KeySlot*>(find_key_locked(key, key_bucket_hash(key.data, key.size)));
    if (!slot) return;
    if (!slot->many) {
        if (slot->entry == &stored) by_key_hash.erase(slot);
        return;
    }
    auto* bucket = static_cast<Bucket*>(const_cast<void*>(slot->entry));
    bucket->refs.erase(Ref{txid_top(stored.first.txid), &stored});
    // A key hash that one entry pays is held in its slot alone again.
    if (bucket->refs.size() > 1) return;
    if (bucket->refs.empty()) {
        by_key_hash.erase(slot);
    } else {
        slot->entry = bucket->refs.begin()->stored;
        slot->many = 0;
    }
    delete bucket;
}

template <class F>
inline void MapUnspentSet::for_each_paying_locked(const std::vector<uint8_t>& pubkey_hash, F f) const {
    const KeySlot* slot =
        find_key_locked(KeyView{pubkey_hash.data(), pubkey_hash.size()},
                        key_bucket_hash(pubkey_hash.data(), pubkey_hash.size()));
    if (!slot) return;
    if (!slot->many) {
        f(*static_cast<const Stored*>(slot->entry));
        return;
    }
    for (const Ref& ref : static_cast<const Bucket*>(slot->entry)->refs) f(*ref.stored);
}

inline void MapUnspentSet::put_locked(const OutPoint& outpoint, const TxOut& output) {
    const auto found = utxos.find(outpoint);
    if (found != utxos.end()) {
        TxOut copy = output;  // may throw; nothing has changed yet
        // Indexed under the old output's key hash: out while the output changes, back in after.
        unindex_locked(*found);
        found->second = std::move(copy);
        index_locked(*found);
        return;
    }
    const auto it = utxos.emplace_hint(found, outpoint, output);
    try {
        index_locked(*it);
    } catch (...) {
        utxos.erase(it);
        throw;
    }
}

inline void MapUnspentSet::erase_locked(const OutPoint& outpoint) {
    const auto it = utxos.find(outpoint);
    if (it == utxos.end()) return;
    unindex_locked(*it);
    utxos.erase(it);
}

inline void MapUnspentSet::clear_locked() {
    by_key_hash.for_each([](const KeySlot& slot) {
        if (slot.many) delete static_cast<const Bucket*>(slot.entry);
    });
    by_key_hash.clear();
    utxos.clear();
}

inline void MapUnspentSet::add_utxo(const OutPoint& outpoint, const TxOut& output) {
    std::lock_guard<std::mutex> lock(mutex);
    put_locked(outpoint, output);
}

inline void MapUnspentSet::remove_utxo(const OutPoint& outpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    erase_locked(outpoint);
}

inline bool MapUnspentSet::has_utxo(const OutPoint& outpoint) const {
    std::lock_guard<std::mutex> lock(mutex);
    return utxos.count(outpoint) != 0;
}

inline std::optional<TxOut> MapUnspentSet::get_utxo(const OutPoint& outpoint) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = utxos.find(outpoint);
    if (it == utxos.end()) return std::nullopt;
    return it->second;
}

inline void MapUnspentSet::apply_transaction(const Transaction& tx) {
    std::lock_guard<std::mutex> lock(mutex);
    apply_locked(tx);
}

inline void MapUnspentSet::apply_block(const std::vector<Transaction>& transactions) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Transaction& tx : transactions) apply_locked(tx);
}

inline MapUnspentSet::PreparedOutputs MapUnspentSet::prepare_outputs(const std::vector<Transaction>& transactions) {
    PreparedOutputs prepared;
    prepared.outputs.resize(transactions.size());
    std::map<OutPoint, TxOut> staging;
    for (size_t t = 0; t < transactions.size(); ++t) {
        const Transaction& tx = transactions[t];
        const uint256 txid = tx.get_txid();
        prepared.outputs[t].reserve(tx.outputs.size());
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            auto it = staging.emplace(OutPoint(txid, static_cast<uint32_t>(i)), tx.outputs[i]).first;
            prepared.outputs[t].push_back(staging.extract(it));
        }
    }
    return prepared;
}

inline void MapUnspentSet::apply_block(const std::vector<Transaction>& transactions, PreparedOutputs&& prepared,
                          std::vector<Entry>& released) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t t = 0; t < transactions.size(); ++t) {
        const Transaction& tx = transactions[t];
        if (t >= prepared.outputs.size() || prepared.outputs[t].size() != tx.outputs.size()) {
            apply_locked(tx);  // not prepared from these transactions
            continue;
        }
        for (const TxIn& in : tx.inputs) {
            if (in.prevout.is_null()) continue;
            const auto it = utxos.find(in.prevout);
            if (it == utxos.end()) continue;
            unindex_locked(*it);
            released.push_back(utxos.extract(it));
        }
        for (Entry& entry : prepared.outputs[t]) {
            auto result = utxos.insert(std::move(entry));
            if (result.inserted) {
                index_locked(*result.position);
                continue;
            }
            // As insert_or_assign: the newer output stands, in the node already in the set.
            unindex_locked(*result.position);
            result.position->second = std::move(result.node.mapped());
            index_locked(*result.position);
            released.push_back(std::move(result.node));
        }
    }
}

inline void MapUnspentSet::apply_locked(const Transaction& tx) {
    for (const TxIn& in : tx.inputs) {
        // The distribution marker finds no entry and is passed over like any missing one.
        if (!in.prevout.is_null()) erase_locked(in.prevout);
    }
    const uint256 txid = tx.get_txid();
    for (size_t i = 0; i < tx.outputs.size(); ++i) put_locked(OutPoint(txid, static_cast<uint32_t>(i)), tx.outputs[i]);
}

inline void MapUnspentSet::unapply_transaction(const Transaction& tx) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint256 txid = tx.get_txid();
    for (size_t i = 0; i < tx.outputs.size(); ++i) erase_locked(OutPoint(txid, static_cast<uint32_t>(i)));
}

inline int64_t MapUnspentSet::get_balance(const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    SaturatingSum balance;
    for_each_paying_locked(pubkey_hash, [&](const Stored& stored) { balance.add(stored.second.value); });
    return balance.value();
}

inline std::vector<std::pair<OutPoint, TxOut>> MapUnspentSet::get_utxos_for_address(
    const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<OutPoint, TxOut>> result;
    for_each_paying_locked(pubkey_hash, [&](const Stored& stored) { result.emplace_back(stored); });
    return result;
}

inline uint64_t MapUnspentSet::count_for_address(const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t count = 0;
    for_each_paying_locked(pubkey_hash, [&](const Stored&) { ++count; });
    return count;
}

inline std::vector<std::pair<OutPoint, TxOut>> MapUnspentSet::get_all() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<OutPoint, TxOut>> result;
    result.reserve(utxos.size());
    result.assign(utxos.begin(), utxos.end());
    return result;
}

inline uint64_t MapUnspentSet::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return utxos.size();
}

inline void MapUnspentSet::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    clear_locked();
}

inline void MapUnspentSet::swap(MapUnspentSet& other) {
    if (this == &other) return;
    std::scoped_lock lock(mutex, other.mutex);
    // The index points into map nodes, which move with their map.
    utxos.swap(other.utxos);
    by_key_hash.swap(other.by_key_hash);
}

inline bool MapUnspentSet::save_to_file(const std::string& path) const {
    std::vector<uint8_t> data;
    {
        std::lock_guard<std::mutex> lock(mutex);
        write_u32_le(data, static_cast<uint32_t>(utxos.size()));
        for (const auto& [outpoint, output] : utxos) {
            write_record(data, outpoint.serialize());
            write_record(data, output.serialize());
        }
    }
    // Never rewritten in place: a crash or a full disk leaves the old set whole;
    // and never put in the place of a device or a directory.
    return platform::replaceable_path(path) && platform::write_file_atomically(path, data, 0644);
}

inline bool MapUnspentSet::load_from_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff file_size = in.tellg();
    in.seekg(0);
    uint64_t left = file_size > 0 ? static_cast<uint64_t>(file_size) : 0;

    clear_locked();
    uint32_t count = 0;
    if (left < 4 || !read_u32(in, count)) return false;
    left -= 4;

    std::vector<uint8_t> outpoint_bytes;
    std::vector<uint8_t> output_bytes;
    for (uint32_t n = 0; n < count; ++n) {
        if (!read_record(in, left, outpoint_bytes)) {
            clear_locked();
            return false;
        }
        size_t offset = 0;
        const OutPoint outpoint = OutPoint::deserialize(outpoint_bytes, offset);
        if (!read_record(in, left, output_bytes)) {
            clear_locked();
            return false;
        }
        offset = 0;
        put_locked(outpoint, TxOut::deserialize(output_bytes, offset));
    }
    return true;
}

}  // namespace zelmor::bench_reference
