#include "chain/mempool.h"

#include "chain/chain_internal.h"
#include "core/flat_table.h"
#include "core/node_refusals.h"
#include "core/crypto.h"
#include "core/serialize.h"
#include "core/sorted_runs.h"

#include <algorithm>
#include <unordered_set>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <queue>
#include <set>
#include <unordered_map>

namespace zelmor {

using chain_detail::clamped_add;

namespace {

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool has_duplicate_input(const Transaction& tx) {
    std::set<OutPoint> seen;
    for (const TxIn& in : tx.inputs) {
        if (!seen.insert(in.prevout).second) return true;
    }
    return false;
}

// Wire layout of a transaction, as far as the pool reads it: the inputs start after type (1), version (4),
// timestamp (8) and the input count (2); each input starts with its outpoint, txid (32) then index (4).
constexpr size_t kFirstInputOffset = 15;
constexpr size_t kOutPointSize = 36;
// The rest of an input besides its signature and key: signature length (2), key length (1), sequence (4).
constexpr size_t kInputFixedTail = 7;
// The outputs follow the inputs after their count (2); each is its value (8), its script with a compact-size
// length, a message flag (1) and, when the flag is not 0, a message record with a 2-byte length.
constexpr size_t kOutputCountSize = 2;
constexpr size_t kOutputValueSize = 8;
constexpr size_t kMessageLengthSize = 2;

uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// Keyed per process (see uint256_bucket_hash), so that a peer cannot aim ids at one probe run.
uint32_t txid_hash(const uint256& txid) { return static_cast<uint32_t>(uint256_bucket_hash(txid)); }

uint32_t outpoint_hash(const uint256& txid, uint32_t index) {
    return static_cast<uint32_t>(mix(uint256_bucket_hash(txid) ^ (uint64_t(index) * 0x9E3779B97F4A7C15ULL)));
}

}  // namespace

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

    uint32_t* offsets() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* offsets() const { return reinterpret_cast<const uint32_t*>(this + 1); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(offsets() + input_count); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(offsets() + input_count); }

    const uint8_t* prevout_txid(uint32_t input) const { return bytes() + offsets()[input]; }
    uint32_t prevout_index(uint32_t input) const { return read_u32_le(prevout_txid(input) + 32); }
    OutPoint prevout(uint32_t input) const {
        OutPoint out;
        std::memcpy(out.txid.data.data(), prevout_txid(input), 32);
        out.index = prevout_index(input);
        return out;
    }
    bool spends(uint32_t input, const OutPoint& out) const {
        return prevout_index(input) == out.index && std::memcmp(prevout_txid(input), out.txid.data.data(), 32) == 0;
    }

    // Calls f(j, start, script, script_size, end) for each output j: the offsets in the wire form of its
    // first byte, of its script and one past its last byte. Stops at bytes that end early (the pool wrote
    // them itself, but the bounds are checked all the same).
    template <class F>
    void for_each_output(F f) const {
        const uint8_t* const wire = bytes();
        size_t at = outputs_offset;
        for (uint32_t j = 0; j < output_count; ++j) {
            const size_t start = at;
            if (size - at < kOutputValueSize + 1) return;
            at += kOutputValueSize;
            const uint8_t tag = wire[at++];
            const size_t extra = compact_size_extra(tag);
            if (size - at < extra) return;
            const uint64_t script_size = decode_compact_size(tag, wire + at);
            at += extra;
            if (size - at < script_size + 1) return;
            const size_t script = at;
            at += static_cast<size_t>(script_size);
            if (wire[at++] != 0) {
                if (size - at < kMessageLengthSize) return;
                at += kMessageLengthSize + read_u16_le(wire + at);
                if (at > size) return;
            }
            f(j, start, script, static_cast<size_t>(script_size), at);
        }
    }

    // keep_wire: the bytes stay with the transaction in cached_serialization.
    Transaction decode(bool keep_wire = false) const {
        std::vector<uint8_t> wire(bytes(), bytes() + size);
        Transaction tx = Transaction::deserialize(wire);
        // The pool computed both from these very bytes.
        tx.cached_txid = txid;
        tx.cached_size = size;
        if (keep_wire) tx.cached_serialization = std::move(wire);
        return tx;
    }

    static Entry* create(const Transaction& tx, const std::vector<uint8_t>& wire, const uint256& txid) {
        const size_t inputs = tx.inputs.size();
        void* raw = ::operator new(sizeof(Entry) + inputs * sizeof(uint32_t) + wire.size());
        Entry* e = new (raw) Entry;
        e->txid = txid;
        e->size = static_cast<uint32_t>(wire.size());
        e->input_count = static_cast<uint32_t>(inputs);
        e->output_count = static_cast<uint32_t>(tx.outputs.size());
        size_t offset = kFirstInputOffset;
        for (size_t i = 0; i < inputs; ++i) {
            e->offsets()[i] = static_cast<uint32_t>(offset);
            offset += kOutPointSize + kInputFixedTail + tx.inputs[i].signature.size() + tx.inputs[i].pubkey.size();
        }
        e->outputs_offset = static_cast<uint32_t>(offset + kOutputCountSize);
        std::memcpy(e->bytes(), wire.data(), wire.size());
        return e;
    }

    static void destroy(Entry* e) {
        e->~Entry();
        ::operator delete(e);
    }
};

namespace {

using Entry = Mempool::Entry;

struct TxidSlot {
    Entry* entry = nullptr;
    uint32_t hash = 0;
};

struct SpentSlot {
    Entry* entry = nullptr;  // the spender
    uint32_t hash = 0;
    uint32_t input = 0;  // which of its inputs
};

// The first 8 bytes of a key hash as a big-endian number: orders most keys without reading an entry.
uint64_t key_prefix(const uint8_t* key) {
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

}  // namespace

struct Mempool::Indexes {
    FlatTable<TxidSlot> by_txid;
    FlatTable<SpentSlot> spent;
    // Sorted runs of pointers: an insertion or removal moves at most one run, and a walk reads the entries
    // in order without any per-call sorting.
    SortedRuns<Entry*, SelectionOrder> selection;
    SortedRuns<Entry*, EvictionOrder> eviction;
    std::set<AddressSlot, AddressOrder> by_key_hash;
    // Entry sizes present in the pool: a selection stops once the room left is below the smallest.
    std::map<uint32_t, uint32_t> sizes;
};

namespace {

// A heap block of glibc's allocator: the request and an 8-byte header, rounded up to 16 bytes, at least 32.
constexpr uint64_t heap_block(uint64_t request) { return std::max<uint64_t>(32, (request + 8 + 15) & ~uint64_t{15}); }
// A node of the standard library's ordered containers: colour and three links ahead of the value.
constexpr uint64_t kTreeNodeHeader = 32;

// The charge of an entry of `wire` bytes against the pool's limit: what it holds, and its share of every
// index. The entry is one heap block (header, input offsets, wire form); the pool keeps no decoded copy of
// the transaction. The flat tables run between 3/8 and 3/4 full, so an entry's slot (txid) and each of its
// input's slots (spent outpoints) count twice; the two sorted orders keep one pointer each in runs that are
// between half full and full, counted twice; each pay-to-key-hash output is a node of the address index.
// The map of entry sizes is not charged: it holds one node per distinct size, under 7 MB even for every
// size a pooled transaction can have. bench/mempool_bench.cpp sets the charge against the resident memory
// the process really gains.
uint64_t charge_for(uint64_t wire, uint64_t inputs, uint64_t key_outputs) {
    return heap_block(sizeof(Entry) + inputs * sizeof(uint32_t) + wire) + 2 * sizeof(TxidSlot) +
           inputs * 2 * sizeof(SpentSlot) + 2 * 2 * sizeof(Entry*) +
           key_outputs * heap_block(kTreeNodeHeader + sizeof(AddressSlot));
}

uint64_t key_outputs_of(const Transaction& tx) {
    uint64_t n = 0;
    for (const TxOut& out : tx.outputs) n += is_p2pkh_script(out.script_pubkey);
    return n;
}

}  // namespace

uint64_t Mempool::entry_usage(const Transaction& tx) {
    // The size admission counts: the wire form written afresh, whatever the transaction has cached.
    return charge_for(tx.serialize().size(), tx.inputs.size(), key_outputs_of(tx));
}

namespace {
std::atomic<uint64_t> pools_made{0};
}

Mempool::Mempool(uint64_t max_bytes_)
    : indexes(std::make_unique<Indexes>()), max_bytes(max_bytes_), pool_id(++pools_made) {}

Mempool::~Mempool() { clear(); }

void Mempool::release(Entry* entry) {
    if (entry->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) Entry::destroy(entry);
}

Mempool::Entry* Mempool::find_locked(const uint256& txid) const {
    TxidSlot* slot = indexes->by_txid.find(txid_hash(txid), [&](const TxidSlot& s) { return s.entry->txid == txid; });
    return slot ? slot->entry : nullptr;
}

Mempool::Entry* Mempool::spender_locked(const OutPoint& out) const {
    SpentSlot* slot = indexes->spent.find(outpoint_hash(out.txid, out.index),
                                          [&](const SpentSlot& s) { return s.entry->spends(s.input, out); });
    return slot ? slot->entry : nullptr;
}

void Mempool::follow_chain(std::recursive_mutex* lock, std::function<bool(const OutPoint&)> is_unspent) {
    std::lock_guard<std::mutex> guard(mutex);
    chain_lock = lock;
    chain_is_unspent = lock ? std::move(is_unspent) : std::function<bool(const OutPoint&)>{};
}

bool Mempool::add_transaction(const Transaction& tx, int64_t fee, std::string& err,
                              const std::optional<uint256>& scripts_checked) {
    // The wire form and the id come from the caller's object without touching its caches, which another
    // thread may be reading.
    std::vector<uint8_t> wire;
    try {
        wire = tx.serialize();
    } catch (const std::exception&) {
        // Only a transaction beyond the wire format's field limits cannot be written.
        err = refusal::kTooLarge;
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
        err = refusal::kAlreadyInPool;
        return false;
    }
    if (tx.type == TxType::COINBASE) {
        err = refusal::kCoinbaseInPool;
        return false;
    }
    // Inside a block the same fault is a double spend; refused here so that no pooled entry lists one
    // outpoint twice.
    if (has_duplicate_input(tx)) {
        err = refusal::kDuplicateInput;
        return false;
    }
    for (const TxIn& in : tx.inputs) {
        if (spender_locked(in.prevout)) {
            err = refusal::kSpentInPool;
            return false;
        }
    }
    if (chain_lock) {
        for (const TxIn& in : tx.inputs) {
            const Entry* parent = find_locked(in.prevout.txid);
            if (parent && in.prevout.index < parent->output_count) continue;
            if (!chain_is_unspent(in.prevout)) {
                err = refusal::kMissingInput;
                return false;
            }
        }
    }
    if (size > kMaxPoolTransactionSize) {
        err = refusal::kTooLarge;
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
                    err = refusal::kPoolFull;
                    return false;
                }
            }
            for (Entry* e : doomed) remove_locked(e);
        }
    }
    if (usage + charge > max_bytes) {
        err = refusal::kPoolFull;
        return false;
    }

    Entry* entry = Entry::create(tx, wire, txid);
    entry->fee = fee;
    entry->time = now_seconds();
    entry->fee_rate = size ? static_cast<double>(fee) / static_cast<double>(size) : 0.0;
    entry->usage = static_cast<uint32_t>(charge);
    if (scripts_checked) {
        entry->scripts_recorded = true;
        entry->scripts_checked = *scripts_checked;
    }
    for (uint32_t i = 0; i < entry->input_count; ++i) {
        const OutPoint out = entry->prevout(i);
        indexes->spent.insert(SpentSlot{entry, outpoint_hash(out.txid, out.index), i});
        if (Entry* parent = find_locked(out.txid); parent && out.index < parent->output_count) ++entry->parent_links;
    }
    // Entries admitted before their parent wait on it from now on.
    for (uint32_t j = 0; j < entry->output_count; ++j) {
        if (Entry* child = spender_locked(OutPoint(txid, j))) ++child->parent_links;
    }
    indexes->by_txid.insert(TxidSlot{entry, txid_hash(txid)});
    indexes->selection.insert(entry);
    indexes->eviction.insert(entry);
    entry->for_each_output([&](uint32_t j, size_t, size_t script, size_t script_size, size_t) {
        if (is_p2pkh_script(entry->bytes() + script, script_size))
            indexes->by_key_hash.insert(
                AddressSlot{entry, key_prefix(entry->bytes() + script + P2PKH_HASH_OFFSET), j, static_cast<uint32_t>(script)});
    });
    ++indexes->sizes[entry->size];
    total_bytes += size;
    usage += entry->usage;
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

void Mempool::remove_locked(Entry* entry) {
    for (uint32_t i = 0; i < entry->input_count; ++i) {
        const OutPoint out = entry->prevout(i);
        SpentSlot* slot = indexes->spent.find(outpoint_hash(out.txid, out.index),
                                              [&](const SpentSlot& s) { return s.entry == entry && s.input == i; });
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
        indexes->by_txid.find(txid_hash(entry->txid), [&](const TxidSlot& s) { return s.entry == entry; });
    if (slot) indexes->by_txid.erase(slot);
    indexes->selection.erase(entry);
    indexes->eviction.erase(entry);
    entry->for_each_output([&](uint32_t j, size_t, size_t script, size_t script_size, size_t) {
        if (is_p2pkh_script(entry->bytes() + script, script_size))
            indexes->by_key_hash.erase(
                AddressSlot{entry, key_prefix(entry->bytes() + script + P2PKH_HASH_OFFSET), j, static_cast<uint32_t>(script)});
    });
    if (auto it = indexes->sizes.find(entry->size); it != indexes->sizes.end() && --it->second == 0)
        indexes->sizes.erase(it);
    total_bytes -= entry->size;
    usage -= entry->usage;
    ++version;
    log_change_locked(entry->txid, false, had_spenders);
    release(entry);
}

void Mempool::remove_transaction(const uint256& txid) {
    std::lock_guard<std::mutex> guard(mutex);
    if (Entry* e = find_locked(txid)) remove_locked(e);
}

void Mempool::remove_block_transactions(const Block& block) {
    std::vector<uint256> txids;
    txids.reserve(block.transactions.size());
    for (const Transaction& tx : block.transactions) txids.push_back(tx.get_txid());
    std::lock_guard<std::mutex> guard(mutex);
    for (const uint256& txid : txids)
        if (Entry* e = find_locked(txid)) remove_locked(e);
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
    if (!chain_lock) return 0;
    uint64_t removed = 0;
    std::vector<Entry*> doomed;
    indexes->by_txid.for_each([&](const TxidSlot& s) {
        if (confirmed(s.entry->txid)) doomed.push_back(s.entry);
    });
    for (Entry* e : doomed) {
        remove_locked(e);
        ++removed;
    }
    // Judged as the pool stands after the confirmed ones left; an entry may go earlier as the descendant
    // of another, so the rest are looked up again by id.
    std::vector<uint256> unfunded;
    indexes->by_txid.for_each([&](const TxidSlot& s) {
        if (!spends_available_output_locked(*s.entry)) unfunded.push_back(s.entry->txid);
    });
    for (const uint256& txid : unfunded)
        if (Entry* e = find_locked(txid)) remove_with_descendants_locked(e, removed);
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
            // Found by a walk of these bytes when the entry came: value (8) and a one-byte script length
            // before the script, a message flag and perhaps a message after it.
            const Entry& e = *it->entry;
            size_t end = it->script + P2PKH_SCRIPT_SIZE;
            if (e.bytes()[end++] != 0) end += kMessageLengthSize + read_u16_le(e.bytes() + end);
            add(e, it->output, it->script - kOutputValueSize - 1, end);
        }
        return result;
    }
    // The outputs that pay no key hash are not indexed: no address asks for them.
    indexes->by_txid.for_each([&](const TxidSlot& slot) {
        const Entry& e = *slot.entry;
        e.for_each_output([&](uint32_t j, size_t start, size_t script, size_t script_size, size_t end) {
            if (!is_p2pkh_script(e.bytes() + script, script_size)) add(e, j, start, end);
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

std::vector<Mempool::Entry*> Mempool::choose_locked(uint64_t budget) const {
    std::vector<Entry*> chosen;
    const SelectionOrder before;
    // Ready entries that waited on pooled parents; entries without any are met in the walk itself. Both
    // are taken in selection order, so this is the same as one heap of every ready entry.
    auto after = [&before](const Entry* a, const Entry* b) { return before(b, a); };
    std::priority_queue<Entry*, std::vector<Entry*>, decltype(after)> released(after);
    std::unordered_map<const Entry*, uint32_t> waiting;  // parent links not yet taken, once one was
    const uint64_t smallest = indexes->sizes.empty() ? 0 : indexes->sizes.begin()->first;
    uint64_t used = 0;

    auto take = [&](Entry* e) {
        // A skipped entry never releases its children, so its descendants stay out as well.
        if (used + e->size > budget) return;
        used += e->size;
        chosen.push_back(e);
        for (uint32_t j = 0; j < e->output_count; ++j) {
            Entry* child = spender_locked(OutPoint(e->txid, j));
            if (!child) continue;
            auto it = waiting.try_emplace(child, child->parent_links).first;
            if (--it->second == 0) released.push(child);
        }
    };
    // Once the room left is below every entry's size nothing more can be taken.
    auto full = [&] { return budget - std::min(budget, used) < smallest; };

    indexes->selection.walk([&](Entry* e) {
        if (full()) return false;
        if (e->parent_links != 0) return true;  // comes through `released`
        while (!released.empty() && before(released.top(), e)) {
            Entry* r = released.top();
            released.pop();
            take(r);
        }
        take(e);
        return true;
    });
    while (!released.empty() && !full()) {
        Entry* r = released.top();
        released.pop();
        take(r);
    }
    return chosen;
}

std::vector<SharedTransaction> Mempool::get_transactions_for_block(uint64_t budget) const {
    std::vector<Entry*> chosen;
    {
        std::lock_guard<std::mutex> guard(mutex);
        chosen = choose_locked(budget);
        for (Entry* e : chosen) e->holds.fetch_add(1, std::memory_order_relaxed);
    }

    // Built from the bytes outside the lock; the holds keep entries alive that leave meanwhile.
    std::vector<SharedTransaction> result;
    result.reserve(chosen.size());
    for (Entry* e : chosen) {
        result.push_back(std::make_shared<const Transaction>(e->decode(true)));
        release(e);
    }
    return result;
}

std::vector<Mempool::BlockCandidate> Mempool::get_candidates_for_block(uint64_t budget, uint64_t* version_out) const {
    std::vector<Entry*> chosen;
    {
        std::lock_guard<std::mutex> guard(mutex);
        chosen = choose_locked(budget);
        for (Entry* e : chosen) e->holds.fetch_add(1, std::memory_order_relaxed);
        if (version_out) *version_out = version;
    }
    return candidates_of(chosen);
}

namespace {

// Whether e comes after every entry of the kept choice in selection order.
bool after_kept(const Mempool::Entry& e, const Mempool::KeptChoice& kept) {
    if (!kept.any) return true;
    if (kept.last_rate != e.fee_rate) return kept.last_rate > e.fee_rate;
    if (kept.last_time != e.time) return kept.last_time < e.time;
    return kept.last_txid < e.txid;
}

// Records e as chosen after the kept entries.
void kept_append(Mempool::KeptChoice& kept, const Mempool::Entry& e) {
    kept.used += e.size;
    kept.chosen.insert(e.txid);
    kept.last = e.txid;
    if (after_kept(e, kept)) {
        kept.last_rate = e.fee_rate;
        kept.last_time = e.time;
        kept.last_txid = e.txid;
    }
    kept.any = true;
}

}  // namespace

std::vector<Mempool::BlockCandidate> Mempool::choose_for_block(
    uint64_t budget, KeptChoice& kept, const std::function<SharedTransaction(const uint256&)>& reuse) const {
    std::vector<Entry*> chosen;
    {
        std::lock_guard<std::mutex> guard(mutex);
        chosen = choose_locked(budget);
        kept = KeptChoice{};
        kept.version = version;
        kept.budget = budget;
        kept.chosen.reserve(chosen.size());
        for (Entry* e : chosen) {
            e->holds.fetch_add(1, std::memory_order_relaxed);
            kept_append(kept, *e);
        }
    }
    return candidates_of(chosen, reuse);
}

bool Mempool::follow_choice(KeptChoice& kept, std::vector<BlockCandidate>& added) const {
    std::vector<Entry*> appended;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (kept.version == version) return true;
        // Every version since the kept one must be in the log: one change each.
        if (kept.version > version || changes.empty() || changes.front().version > kept.version + 1 ||
            changes.back().version != version)
            return false;
        const auto first = std::partition_point(changes.begin(), changes.end(),
                                                [&](const Change& c) { return c.version <= kept.version; });
        // Where each txid last arrived among these changes.
        std::unordered_map<uint256, size_t> arrived;
        for (auto it = first; it != changes.end(); ++it)
            if (it->added) arrived[it->txid] = static_cast<size_t>(it - first);

        KeptChoice next = kept;
        for (auto it = first; it != changes.end(); ++it) {
            const size_t at = static_cast<size_t>(it - first);
            if (!it->added) {
                // Its spenders stop waiting on it (and may be taken), or the room it took is free again.
                if (it->had_spenders || next.chosen.count(it->txid)) return false;
                continue;
            }
            // Judged once, at its last arrival; absent, it left again and its departure is judged below.
            if (arrived[it->txid] != at) continue;
            const Entry* e = find_locked(it->txid);
            if (!e) continue;
            // Entries that spend it and were pooled before it waited for nothing until it came.
            for (uint32_t j = 0; j < e->output_count; ++j) {
                const Entry* child = spender_locked(OutPoint(e->txid, j));
                if (!child) continue;
                const auto later = arrived.find(child->txid);
                if (later == arrived.end() || later->second <= at) return false;
            }
            bool ready = true;
            bool child_of_last = false;
            for (uint32_t i = 0; i < e->input_count; ++i) {
                const OutPoint out = e->prevout(i);
                const Entry* parent = find_locked(out.txid);
                if (!parent || out.index >= parent->output_count) continue;
                ready = ready && next.chosen.count(parent->txid) != 0;
                child_of_last = child_of_last || (next.any && parent->txid == next.last);
            }
            // A parent left out keeps it out, wherever it would stand.
            if (!ready) continue;
            // Taken right after the last chosen entry, or after every chosen one in selection order, it joins
            // the end; anywhere else it would come ahead of chosen entries.
            if (next.any && !child_of_last && !after_kept(*e, next)) return false;
            // Behind every chosen entry: it fits or stays out, and the entries after it are as they were.
            if (e->size > next.budget - std::min(next.budget, next.used)) continue;
            kept_append(next, *e);
            appended.push_back(const_cast<Entry*>(e));
        }
        next.version = version;
        kept = std::move(next);
        for (Entry* e : appended) e->holds.fetch_add(1, std::memory_order_relaxed);
    }
    std::vector<BlockCandidate> more = candidates_of(appended);
    added.insert(added.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return true;
}

std::vector<Mempool::BlockCandidate> Mempool::candidates_of(
    const std::vector<Entry*>& chosen, const std::function<SharedTransaction(const uint256&)>& reuse) {
    std::vector<BlockCandidate> result;
    result.reserve(chosen.size());
    for (Entry* e : chosen) {
        SharedTransaction tx = reuse ? reuse(e->txid) : nullptr;
        if (!tx) tx = std::make_shared<const Transaction>(e->decode(true));
        BlockCandidate candidate{std::move(tx), e->fee, std::nullopt};
        if (e->scripts_recorded) candidate.scripts_checked = e->scripts_checked;
        result.push_back(std::move(candidate));
        release(e);
    }
    return result;
}

uint64_t Mempool::contents_version() const {
    std::lock_guard<std::mutex> guard(mutex);
    return version;
}

std::vector<uint256> Mempool::get_txids_for_block(uint64_t budget) const {
    std::lock_guard<std::mutex> guard(mutex);
    const std::vector<Entry*> chosen = choose_locked(budget);
    std::vector<uint256> txids;
    txids.reserve(chosen.size());
    for (const Entry* e : chosen) txids.push_back(e->txid);
    return txids;
}

MempoolStats Mempool::get_stats() const {
    std::lock_guard<std::mutex> guard(mutex);
    MempoolStats stats;
    stats.count = indexes->by_txid.size();
    stats.total_bytes = total_bytes;
    stats.usage = usage;
    indexes->by_txid.for_each(
        [&](const TxidSlot& s) { stats.total_fees = clamped_add(stats.total_fees, s.entry->fee); });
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
    indexes->by_txid.for_each([&](const TxidSlot& s) { all.push_back(s.entry); });
    indexes->by_txid.clear();
    indexes->spent.clear();
    indexes->selection.clear();
    indexes->eviction.clear();
    indexes->sizes.clear();
    indexes->by_key_hash.clear();
    total_bytes = 0;
    usage = 0;
    ++version;
    // Not one change per entry: a kept choice is made again.
    changes.clear();
    for (Entry* e : all) release(e);
}

}  // namespace zelmor
