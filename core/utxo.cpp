#include "core/utxo.h"

#include "core/amount.h"
#include "core/bucket_sort.h"
#include "core/script.h"
#include "core/serialize.h"
#include "platform/atomic_file.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zelmor {

namespace {

constexpr uint64_t kValueBits = 48;
constexpr uint64_t kValueMask = (uint64_t{1} << kValueBits) - 1;
constexpr uint32_t kMaxPackedIndex = 0xFFFF;
constexpr size_t kKeySize = 20;

// The key hash an output pays (TxOut::get_pubkey_hash) without building it: the hash inside a
// pay-to-public-key-hash script, else the stored one.
const uint8_t* key_data(const TxOut& output, size_t& size) {
    if (is_p2pkh_script(output.script_pubkey)) {
        size = kKeySize;
        return output.script_pubkey.data() + P2PKH_HASH_OFFSET;
    }
    size = output.pubkey_hash.size();
    return output.pubkey_hash.data();
}

bool same_key(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
    return a_size == b_size && (a_size == 0 || std::memcmp(a, b, a_size) == 0);
}

// The txid's 8 most significant bytes as a number: orders most pairs of outpoints without the full compare.
uint64_t txid_top(const uint256& txid) {
    uint64_t top = 0;
    for (size_t i = txid.data.size(); i-- > txid.data.size() - 8;) top = top << 8 | txid.data[i];
    return top;
}

bool read_u32(std::istream& in, uint32_t& v) {
    uint8_t b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
    v = read_u32_le(b);
    return true;
}

// Reads a length-prefixed record. The length comes from the file, so it is checked
// against what the file still holds before anything is allocated.
bool read_record(std::istream& in, uint64_t& left, std::vector<uint8_t>& out) {
    uint32_t length = 0;
    if (left < 4 || !read_u32(in, length)) return false;
    left -= 4;
    if (length > left) return false;
    out.resize(length);
    if (length > 0 && !in.read(reinterpret_cast<char*>(out.data()), length)) return false;
    left -= length;
    return true;
}

void write_record(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    write_u32_le(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// ---- Entries ----------------------------------------------------------------------------------------------

UTXOSet::Entry::Entry(const OutPoint& outpoint, const TxOut& output) {
    c_.txid = outpoint.txid;
    const bool packable = !output.message && output.value >= 0 &&
                          static_cast<uint64_t>(output.value) <= kValueMask && outpoint.index <= kMaxPackedIndex;
    // Held in the entry only when the output read back is the same in every field: the stored key hash is
    // what a reader derives from the script.
    if (packable && is_p2pkh_script(output.script_pubkey) && output.pubkey_hash.size() == kKeySize &&
        std::memcmp(output.pubkey_hash.data(), output.script_pubkey.data() + P2PKH_HASH_OFFSET, kKeySize) == 0) {
        c_.tag = kKeyHash;
        std::memcpy(c_.data, output.script_pubkey.data() + P2PKH_HASH_OFFSET, kKeySize);
    } else if (packable && output.script_pubkey.size() <= kInlineScript && output.pubkey_hash.empty()) {
        c_.tag = static_cast<uint8_t>(kScript + output.script_pubkey.size());
        if (!output.script_pubkey.empty())
            std::memcpy(c_.data, output.script_pubkey.data(), output.script_pubkey.size());
    } else {
        Extra* extra = new Extra{outpoint.index, output};
        std::memcpy(c_.data + 7, &extra, sizeof extra);
        c_.tag = kOutOfLine;
        c_.packed = 0;
        return;
    }
    c_.packed = static_cast<uint64_t>(output.value) | static_cast<uint64_t>(outpoint.index) << kValueBits;
}

void UTXOSet::Entry::reset() {
    if (c_.tag == kOutOfLine) delete extra_of(c_);
    c_.tag = kEmpty;
}

OutPoint UTXOSet::Entry::outpoint() const { return OutPoint(c_.txid, index_of(c_)); }

TxOut UTXOSet::Entry::output() const {
    TxOut out;
    output_into(c_, out);
    return out;
}

void UTXOSet::output_into(const Compact& c, TxOut& out) {
    if (c.tag == kOutOfLine) {
        out = extra_of(c)->output;
        return;
    }
    out.value = static_cast<int64_t>(c.packed & kValueMask);
    out.message.reset();
    if (c.tag == kKeyHash) {
        out.pubkey_hash.assign(c.data, c.data + kKeySize);
        out.script_pubkey.resize(P2PKH_SCRIPT_SIZE);
        write_p2pkh_script(out.script_pubkey.data(), c.data);
        return;
    }
    out.pubkey_hash.clear();
    out.script_pubkey.assign(c.data, c.data + (c.tag - kScript));
}

const uint8_t* UTXOSet::key_of(const Compact& c, size_t& size) {
    if (c.tag == kKeyHash) {
        size = kKeySize;
        return c.data;
    }
    if (c.tag == kOutOfLine) return key_data(extra_of(c)->output, size);
    size = 0;
    return c.data;
}

// ---- The records and the outpoint table ------------------------------------------------------------------

UTXOSet::~UTXOSet() { clear_locked(); }

// Keyed per process (uint256_bucket_hash), so that nobody can choose outpoints that share one probe run.
uint32_t UTXOSet::tag_of(const uint256& txid, uint32_t index) {
    uint64_t h = uint256_bucket_hash(txid) + index * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<uint32_t>(h >> 32);
}

UTXOSet::RefSlot* UTXOSet::find_slot_locked(const uint256& txid, uint32_t index) const {
    return find_slot_locked(txid, index, tag_of(txid, index));
}

UTXOSet::RefSlot* UTXOSet::find_slot_locked(const uint256& txid, uint32_t index, uint32_t tag) const {
    return by_outpoint_.find(tag, [&](const RefSlot& s) {
        const Compact& c = records_[s.ref - 1];
        return c.txid == txid && index_of(c) == index;
    });
}

size_t UTXOSet::find_locked(const uint256& txid, uint32_t index) const {
    const RefSlot* slot = find_slot_locked(txid, index);
    return slot ? slot->ref - 1 : npos;
}

void UTXOSet::insert_new_locked(const Compact& c, uint32_t tag) {
    const size_t at = records_.size();
    if (at >= kNone - 1) throw std::length_error("unspent set full");
    // Everything that can fail comes first: a failure leaves the set as it was.
    records_.prepare_push();
    if (index_built_) links_.prepare_push();
    by_outpoint_.insert(RefSlot{tag, static_cast<uint32_t>(at + 1)});
    records_.push_back(c);
    if (index_built_) {
        links_.push_back(Links{kNone, kNone});
        index_link_locked(static_cast<uint32_t>(at));
    }
}

UTXOSet::Compact UTXOSet::take_locked(RefSlot* slot) {
    const uint32_t at = slot->ref - 1;
    const Compact taken = records_[at];
    index_unlink_locked(at);
    by_outpoint_.erase(slot);
    const uint32_t last = static_cast<uint32_t>(records_.size() - 1);
    if (at != last) {
        // The last record fills the place: its slot and its neighbours in the index follow it.
        const Compact& moving = records_[last];
        RefSlot* moved = find_slot_locked(moving.txid, index_of(moving));
        assert(moved && moved->ref == last + 1);
        moved->ref = at + 1;
        index_move_locked(last, at);
        records_[at] = moving;
    }
    records_.pop_back();
    if (index_built_) links_.pop_back();
    return taken;
}

void UTXOSet::put_locked(Entry&& entry, std::vector<Entry>* released) {
    put_locked(std::move(entry), released, tag_of(entry.c_.txid, index_of(entry.c_)));
}

void UTXOSet::put_locked(Entry&& entry, std::vector<Entry>* released, uint32_t tag) {
    RefSlot* slot = find_slot_locked(entry.c_.txid, index_of(entry.c_), tag);
    if (!slot) {
        insert_new_locked(entry.c_, tag);
        entry.c_.tag = kEmpty;  // the set owns it now
        return;
    }
    // Indexed under the old output's key hash: out while the output changes, back in after. The old output
    // leaves with `entry`.
    const uint32_t at = slot->ref - 1;
    index_unlink_locked(at);
    std::swap(records_[at], entry.c_);
    index_link_locked(at);
    if (released) released->push_back(std::move(entry));
}

void UTXOSet::erase_locked(const OutPoint& outpoint) {
    RefSlot* slot = find_slot_locked(outpoint.txid, outpoint.index);
    if (!slot) return;
    Entry gone;
    gone.c_ = take_locked(slot);
}

void UTXOSet::clear_locked() {
    for (size_t i = 0; i < records_.size(); ++i) {
        if (records_[i].tag == kOutOfLine) delete extra_of(records_[i]);
    }
    records_.clear();
    by_outpoint_.clear();
    links_.clear();
    by_key_.clear();
    index_built_ = true;  // empty, and in step
}

void UTXOSet::sort_by_outpoint_frozen(std::vector<uint32_t>& positions, const std::function<void()>& poll) const {
    const MaybePoll polled{poll};
    // The key is the txid's 8 most significant bytes and the output index, so that the many outputs of one
    // transaction (a block of fills pays ~20,000 from one txid) sort by the key alone, without reading the
    // table per comparison; 16 bytes an item, since the array is as large as the set and is written whole.
    // Two txids that share those 8 bytes would be interleaved by index: each run of a shared prefix is
    // checked once after the sort and, only when it holds more than one txid, sorted again on the whole
    // outpoint.
    struct Keyed {
        uint64_t top;
        uint32_t index;
        uint32_t at;
    };
    static_assert(sizeof(Keyed) == 16);
    const ItemArray<Keyed> keyed = bucket_sorted<Keyed>(
        positions.size(),
        [&](size_t i) {
            const uint32_t at = positions[i];
            const Compact& c = records_[at];
            return Keyed{txid_top(c.txid), index_of(c), at};
        },
        [](const Keyed& a, const Keyed& b) { return a.index < b.index; }, polled);
    const size_t n = positions.size();
    const auto same_prefix = [](const Keyed& a, const Keyed& b) { return a.top == b.top; };
    for (size_t first = 0, checked = 0; first < n;) {
        if (first - checked >= kPollEvery) {
            polled();
            checked = first;
        }
        size_t end = first + 1;
        while (end < n && same_prefix(keyed[first], keyed[end])) ++end;
        bool one_txid = true;
        if (end - first > 1) {
            // The records lie anywhere: each is asked for a few steps before it is compared (those past the
            // run belong to the next runs checked).
            constexpr size_t kAhead = 8;
            const uint256& txid = records_[keyed[first].at].txid;
            for (size_t i = first + 1; i < end && one_txid; ++i) {
                if (i + kAhead < n) __builtin_prefetch(&records_[keyed[i + kAhead].at]);
                one_txid = records_[keyed[i].at].txid == txid;
            }
        }
        if (!one_txid) {
            std::sort(keyed.get() + first, keyed.get() + end,
                      [this](const Keyed& a, const Keyed& b) {
                          const Compact& x = records_[a.at];
                          const Compact& y = records_[b.at];
                          if (x.txid != y.txid) return x.txid < y.txid;
                          return index_of(x) < index_of(y);
                      });
        }
        first = end;
    }
    for (size_t i = 0; i < n; ++i) {
        if (i % kPollEvery == kPollEvery - 1) polled();
        positions[i] = keyed[i].at;
    }
}

std::vector<uint32_t> UTXOSet::positions_in_outpoint_order_frozen(const std::function<void()>& poll) const {
    std::vector<uint32_t> positions(records_.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<uint32_t>(i);
    sort_by_outpoint_frozen(positions, poll);
    return positions;
}

// ---- The address index ------------------------------------------------------------------------------------

const uint8_t* UTXOSet::indexed_key_of(const Compact& c) {
    size_t size = 0;
    const uint8_t* key = key_of(c, size);
    return size == kKeySize ? key : nullptr;
}

uint32_t UTXOSet::key_tag_of(const uint8_t* key) {
    uint256 block;
    std::memcpy(block.data.data(), key, kKeySize);
    block.data[31] = 0x4B;  // apart from any txid's hash
    const uint64_t h = uint256_bucket_hash(block) * 0x9E3779B97F4A7C15ULL;
    return static_cast<uint32_t>(h >> 32);
}

UTXOSet::KeySlot* UTXOSet::key_slot_locked(const uint8_t* key) const {
    return by_key_.find(key_tag_of(key), [&](const KeySlot& s) {
        size_t size = 0;
        const uint8_t* first = key_of(records_[s.ref - 1], size);
        return size == kKeySize && std::memcmp(first, key, kKeySize) == 0;
    });
}

void UTXOSet::drop_index_locked() const {
    links_.clear();
    by_key_.clear();
    index_built_ = false;
}

void UTXOSet::index_link_locked(uint32_t at) const {
    if (!index_built_) return;
    const uint8_t* key = indexed_key_of(records_[at]);
    Links& mine = links_[at];
    mine = Links{kNone, kNone};
    if (!key) return;
    if (KeySlot* slot = key_slot_locked(key)) {
        const uint32_t head = slot->ref - 1;
        mine.next = head;
        links_[head].prev = at;
        slot->ref = at + 1;
        ++slot->count;
        return;
    }
    try {
        by_key_.insert(KeySlot{key_tag_of(key), at + 1, 1});
    } catch (const std::bad_alloc&) {
        drop_index_locked();
    }
}

void UTXOSet::index_unlink_locked(uint32_t at) const {
    if (!index_built_) return;
    const uint8_t* key = indexed_key_of(records_[at]);
    if (!key) return;
    KeySlot* slot = key_slot_locked(key);
    if (!slot) {
        // The index and the set disagree: a fault in this file. Debug builds stop here; elsewhere the index
        // is dropped, so that the next address query builds it again from the set instead of missing an output.
        assert(false && "address index lacks an indexed entry");
        drop_index_locked();
        return;
    }
    const Links mine = links_[at];
    if (mine.prev != kNone) {
        links_[mine.prev].next = mine.next;
    } else {
        slot->ref = mine.next == kNone ? 0 : mine.next + 1;
    }
    if (mine.next != kNone) links_[mine.next].prev = mine.prev;
    if (--slot->count == 0) {
        slot->ref = at + 1;  // the slot must look held while the table takes it out
        by_key_.erase(slot);
    }
}

void UTXOSet::index_move_locked(uint32_t from, uint32_t to) const {
    if (!index_built_) return;
    const Links mine = links_[from];
    links_[to] = mine;
    const uint8_t* key = indexed_key_of(records_[from]);
    if (!key) return;
    if (mine.prev != kNone) {
        links_[mine.prev].next = to;
    } else if (KeySlot* slot = key_slot_locked(key)) {
        slot->ref = to + 1;
    }
    if (mine.next != kNone) links_[mine.next].prev = to;
}

void UTXOSet::build_index_locked() const {
    if (index_built_) return;
    links_.clear();
    by_key_.clear();
    index_built_ = true;
    try {
        build_index_in_tag_order_locked();
    } catch (const std::bad_alloc&) {
        drop_index_locked();
    }
    if (!index_built_) throw std::bad_alloc();
}

void UTXOSet::build_index_in_tag_order_locked() const {
    // Linking record after record would probe the key table at a random place per record, and a large table
    // lies out of cache. Instead the indexed records are sorted by their key's tag (the record's place below
    // it), so that the table, sized once for the keys, is filled from one end to the other, and the records
    // of one key hash lie side by side. The result is the one linking record after record gives: a key's
    // list runs from its last record down to its first.
    const size_t n = records_.size();
    for (size_t i = 0; i < n; ++i) links_.push_back(Links{kNone, kNone});
    struct Keyed {
        uint64_t top;  // key tag << 32 | record place
    };
    std::vector<uint64_t> tops;
    tops.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (i + 8 < n) __builtin_prefetch(&records_[i + 8]);
        if (const uint8_t* key = indexed_key_of(records_[i])) tops.push_back(uint64_t{key_tag_of(key)} << 32 | i);
    }
    const size_t m = tops.size();
    const ItemArray<Keyed> order = bucket_sorted<Keyed>(
        m, [&](size_t j) { return Keyed{tops[j]}; }, [](const Keyed&, const Keyed&) { return false; });
    std::vector<uint64_t>().swap(tops);
    const auto tag_at = [&order](size_t j) { return static_cast<uint32_t>(order[j].top >> 32); };
    const auto place_at = [&order](size_t j) { return static_cast<uint32_t>(order[j].top); };

    size_t tags = 0;
    for (size_t j = 0; j < m; ++j) tags += j == 0 || tag_at(j) != tag_at(j - 1);
    by_key_.reserve(tags);

    // One run of records sharing a tag holds one key hash but for a rare collision of tags: each key's
    // records are taken out of the run in turn, in place order.
    std::vector<uint32_t> run;
    std::vector<uint32_t> rest;
    std::vector<uint32_t> group;
    for (size_t first = 0; first < m;) {
        const uint32_t tag = tag_at(first);
        size_t end = first + 1;
        while (end < m && tag_at(end) == tag) ++end;
        run.clear();
        for (size_t j = first; j < end; ++j) run.push_back(place_at(j));
        first = end;
        while (!run.empty()) {
            group.clear();
            rest.clear();
            if (run.size() == 1) {
                group.push_back(run[0]);  // the usual case, settled without reading the record
            } else {
                const uint8_t* key = indexed_key_of(records_[run[0]]);
                for (const uint32_t at : run) {
                    if (at == run[0] || std::memcmp(indexed_key_of(records_[at]), key, kKeySize) == 0) {
                        group.push_back(at);
                    } else {
                        rest.push_back(at);
                    }
                }
            }
            const size_t k = group.size();
            // A record alone under its key keeps the links it was given above: no write at a random place.
            if (k > 1) {
                for (size_t j = 0; j < k; ++j)
                    links_[group[j]] = Links{j > 0 ? group[j - 1] : kNone, j + 1 < k ? group[j + 1] : kNone};
            }
            by_key_.insert(KeySlot{tag, group[k - 1] + 1, static_cast<uint32_t>(k)});
            run.swap(rest);
        }
    }
}

std::vector<uint32_t> UTXOSet::positions_paying_locked(const std::vector<uint8_t>& pubkey_hash) const {
    std::vector<uint32_t> positions;
    if (pubkey_hash.size() == kKeySize) {
        build_index_locked();
        if (const KeySlot* slot = key_slot_locked(pubkey_hash.data())) {
            positions.reserve(slot->count);
            for (uint32_t at = slot->ref - 1; at != kNone; at = links_[at].next) positions.push_back(at);
        }
    } else {
        // Not indexed: only outputs with no key hash, or a stored one of another length, can match.
        for (size_t i = 0; i < records_.size(); ++i) {
            size_t size = 0;
            const uint8_t* key = key_of(records_[i], size);
            if (same_key(key, size, pubkey_hash.data(), pubkey_hash.size())) positions.push_back(static_cast<uint32_t>(i));
        }
    }
    return positions;
}

// ---- Members ----------------------------------------------------------------------------------------------

void UTXOSet::add_utxo(const OutPoint& outpoint, const TxOut& output) {
    Entry entry(outpoint, output);  // allocates (if at all) before the lock
    std::lock_guard<std::mutex> lock(mutex);
    put_locked(std::move(entry), nullptr);
}

void UTXOSet::add_utxos(std::vector<Entry>& entries) {
    constexpr size_t kAhead = 8;
    std::vector<uint32_t> tags(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) tags[i] = tag_of(entries[i].c_.txid, index_of(entries[i].c_));
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i + kAhead < entries.size()) by_outpoint_.prefetch(tags[i + kAhead]);
        put_locked(std::move(entries[i]), nullptr, tags[i]);
    }
    entries.clear();
}

void UTXOSet::remove_utxo(const OutPoint& outpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    erase_locked(outpoint);
}

void UTXOSet::prefetch_spends(const std::vector<Transaction>& transactions) const {
    std::vector<uint32_t> tags;
    for (const Transaction& tx : transactions) {
        for (const TxIn& in : tx.inputs) {
            if (!in.prevout.is_null()) tags.push_back(tag_of(in.prevout.txid, in.prevout.index));
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Every slot first, so that their fetches overlap; by the time the second pass reads a slot it has
    // arrived, and the record it names is asked for in turn.
    for (const uint32_t tag : tags) by_outpoint_.prefetch(tag);
    for (const uint32_t tag : tags) {
        by_outpoint_.for_each_with_tag(tag, [this](const RefSlot& s) { __builtin_prefetch(&records_[s.ref - 1]); });
    }
}

bool UTXOSet::has_utxo(const OutPoint& outpoint) const {
    std::lock_guard<std::mutex> lock(mutex);
    return find_locked(outpoint.txid, outpoint.index) != npos;
}

std::optional<TxOut> UTXOSet::get_utxo(const OutPoint& outpoint) const {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t at = find_locked(outpoint.txid, outpoint.index);
    if (at == npos) return std::nullopt;
    std::optional<TxOut> out(std::in_place);
    output_into(records_[at], *out);
    return out;
}

void UTXOSet::apply_transaction(const Transaction& tx) {
    std::lock_guard<std::mutex> lock(mutex);
    apply_locked(tx);
}

void UTXOSet::apply_block(const std::vector<Transaction>& transactions) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Transaction& tx : transactions) apply_locked(tx);
}

UTXOSet::PreparedOutputs UTXOSet::prepare_outputs(const std::vector<Transaction>& transactions) {
    PreparedOutputs prepared;
    prepared.outputs.resize(transactions.size());
    for (size_t t = 0; t < transactions.size(); ++t) {
        const Transaction& tx = transactions[t];
        const uint256 txid = tx.get_txid();
        prepared.outputs[t].reserve(tx.outputs.size());
        for (size_t i = 0; i < tx.outputs.size(); ++i)
            prepared.outputs[t].emplace_back(OutPoint(txid, static_cast<uint32_t>(i)), tx.outputs[i]);
    }
    return prepared;
}

void UTXOSet::apply_block(const std::vector<Transaction>& transactions, PreparedOutputs&& prepared,
                          std::vector<Entry>& released) {
    // The tags of what the block spends and stores, made before the lock; their slots lie anywhere in a
    // table that is mostly out of cache, so each is asked for a few steps before it is used.
    std::vector<uint32_t> tags;
    for (size_t t = 0; t < transactions.size() && t < prepared.outputs.size(); ++t) {
        for (const TxIn& in : transactions[t].inputs) tags.push_back(tag_of(in.prevout.txid, in.prevout.index));
        for (const Entry& entry : prepared.outputs[t]) tags.push_back(tag_of(entry.c_.txid, index_of(entry.c_)));
    }
    std::lock_guard<std::mutex> lock(mutex);
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < std::min(kAhead, tags.size()); ++i) by_outpoint_.prefetch(tags[i]);
    size_t next_tag = 0;
    auto take_tag = [&] {
        if (next_tag + kAhead < tags.size()) by_outpoint_.prefetch(tags[next_tag + kAhead]);
        return tags[next_tag++];
    };
    for (size_t t = 0; t < transactions.size(); ++t) {
        const Transaction& tx = transactions[t];
        if (t >= prepared.outputs.size() || prepared.outputs[t].size() != tx.outputs.size()) {
            if (t < prepared.outputs.size()) next_tag += tx.inputs.size() + prepared.outputs[t].size();
            apply_locked(tx);  // not prepared from these transactions
            continue;
        }
        for (const TxIn& in : tx.inputs) {
            const uint32_t tag = take_tag();
            if (in.prevout.is_null()) continue;
            RefSlot* slot = find_slot_locked(in.prevout.txid, in.prevout.index, tag);
            if (!slot) continue;
            Entry spent;
            spent.c_ = take_locked(slot);
            released.push_back(std::move(spent));
        }
        for (Entry& entry : prepared.outputs[t]) put_locked(std::move(entry), &released, take_tag());
    }
}

void UTXOSet::apply_locked(const Transaction& tx) {
    for (const TxIn& in : tx.inputs) {
        // The distribution marker finds no entry and is passed over like any missing one.
        if (!in.prevout.is_null()) erase_locked(in.prevout);
    }
    const uint256 txid = tx.get_txid();
    for (size_t i = 0; i < tx.outputs.size(); ++i)
        put_locked(Entry(OutPoint(txid, static_cast<uint32_t>(i)), tx.outputs[i]), nullptr);
}

void UTXOSet::unapply_transaction(const Transaction& tx) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint256 txid = tx.get_txid();
    for (size_t i = 0; i < tx.outputs.size(); ++i) erase_locked(OutPoint(txid, static_cast<uint32_t>(i)));
}

int64_t UTXOSet::get_balance(const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    SaturatingSum balance;
    for (const uint32_t at : positions_paying_locked(pubkey_hash)) {
        const Compact& c = records_[at];
        balance.add(c.tag == kOutOfLine ? extra_of(c)->output.value : static_cast<int64_t>(c.packed & kValueMask));
    }
    return balance.value();
}

std::vector<std::pair<OutPoint, TxOut>> UTXOSet::get_utxos_for_address(
    const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint32_t> positions = positions_paying_locked(pubkey_hash);
    sort_by_outpoint_frozen(positions);
    std::vector<std::pair<OutPoint, TxOut>> result(positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
        const Compact& c = records_[positions[i]];
        result[i].first = OutPoint(c.txid, index_of(c));
        output_into(c, result[i].second);
    }
    return result;
}

uint64_t UTXOSet::count_for_address(const std::vector<uint8_t>& pubkey_hash) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (pubkey_hash.size() == kKeySize) {
        build_index_locked();
        const KeySlot* slot = key_slot_locked(pubkey_hash.data());
        return slot ? slot->count : 0;
    }
    return positions_paying_locked(pubkey_hash).size();
}

std::vector<std::pair<OutPoint, TxOut>> UTXOSet::get_all() const {
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<uint32_t> positions = positions_in_outpoint_order_frozen();
    std::vector<std::pair<OutPoint, TxOut>> result(positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
        const Compact& c = records_[positions[i]];
        result[i].first = OutPoint(c.txid, index_of(c));
        output_into(c, result[i].second);
    }
    return result;
}

uint64_t UTXOSet::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return records_.size();
}

void UTXOSet::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    clear_locked();
}

void UTXOSet::reserve(uint64_t entries) {
    std::lock_guard<std::mutex> lock(mutex);
    reserve_locked(entries);
}

void UTXOSet::reserve_locked(uint64_t entries) {
    entries = std::min<uint64_t>(entries, kNone - 1);
    by_outpoint_.reserve(static_cast<size_t>(entries));
    records_.reserve(static_cast<size_t>(entries));
}

uint64_t UTXOSet::capacity() const {
    std::lock_guard<std::mutex> lock(mutex);
    return by_outpoint_.capacity();
}

bool UTXOSet::resizing() const {
    std::lock_guard<std::mutex> lock(mutex);
    return by_outpoint_.resizing();
}

void UTXOSet::defer_address_index() {
    std::lock_guard<std::mutex> lock(mutex);
    drop_index_locked();
}

void UTXOSet::build_address_index() {
    std::lock_guard<std::mutex> lock(mutex);
    build_index_locked();
}

void UTXOSet::swap(UTXOSet& other) {
    if (this == &other) return;
    other.build_address_index();  // not under this set's lock: its readers need not wait for the sort
    std::scoped_lock lock(mutex, other.mutex);
    records_.swap(other.records_);
    by_outpoint_.swap(other.by_outpoint_);
    links_.swap(other.links_);
    by_key_.swap(other.by_key_);
    std::swap(index_built_, other.index_built_);
}

bool UTXOSet::save_to_file(const std::string& path) const {
    std::vector<uint8_t> data;
    {
        std::lock_guard<std::mutex> lock(mutex);
        write_u32_le(data, static_cast<uint32_t>(records_.size()));
        TxOut output;
        for (const uint32_t at : positions_in_outpoint_order_frozen()) {
            const Compact& c = records_[at];
            write_record(data, OutPoint(c.txid, index_of(c)).serialize());
            output_into(c, output);
            write_record(data, output.serialize());
        }
    }
    // Never rewritten in place: a crash or a full disk leaves the old set whole;
    // and never put in the place of a device or a directory.
    return platform::replaceable_path(path) && platform::write_file_atomically(path, data, 0644);
}

bool UTXOSet::load_from_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff file_size = in.tellg();
    in.seekg(0);
    uint64_t left = file_size > 0 ? static_cast<uint64_t>(file_size) : 0;

    clear_locked();
    index_built_ = false;  // filled in bulk, indexed in one pass when first asked for
    uint32_t count = 0;
    if (left < 4 || !read_u32(in, count)) return false;
    left -= 4;
    // Sized once for the count the file declares, as far as its bytes can hold that many records.
    reserve_locked(std::min<uint64_t>(count, left / kMinFileRecord));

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
        put_locked(Entry(outpoint, TxOut::deserialize(output_bytes, offset)), nullptr);
    }
    return true;
}

}  // namespace zelmor
