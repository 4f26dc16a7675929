/*
 * Indexes transactions by id and address keys by their bytes, using two hash tables whose slots
 * hold a hash and a one-based number into txs_ or keys_. Each key of kKeySize bytes keeps its
 * transaction numbers as a chain in links_ that is walked newest first; keys of any other size go
 * to a map of vectors. connect appends a block's ids and then its key touches, each touch naming a
 * position within the block. disconnect must be given the newest block, and it undoes the touches
 * in reverse before popping the ids. The batch loaders fill the tables from stored records and
 * prefetch slots a fixed distance ahead.
 */
#include "chain/transaction_index.h"

#include "core/bucket_sort.h"

#include <algorithm>
#include <cstring>

namespace zelmor {

// ---- Transactions -------------------------------------------------------------------------------------

uint32_t TransactionIndex::hash_of(const uint256& txid) {
    // Truncates the bucket hash to 32 bits; this value is both the hash stored in a slot and what
    // find, insert and prefetch are given.
    return static_cast<uint32_t>(uint256_bucket_hash(txid));
}

TransactionIndex::Slot* TransactionIndex::slot_of(const uint256& txid, uint32_t hash) {
    // Slots hold a transaction number plus one, so ref - 1 indexes txs_; the hash narrows the
    // probe, and the full txid decides the match.
    return by_id_.find(hash, [&](const Slot& s) { return txs_[s.ref - 1].txid == txid; });
}

// Appends the id as the next number even when it is already known, so numbers stay equal to txs_
// positions, which connect's touches rely on.
uint32_t TransactionIndex::add_transaction(const uint256& txid, uint32_t height, uint32_t hash) {
    const uint32_t number = static_cast<uint32_t>(txs_.size());
    txs_.push_back(Tx{txid, height});
    if (Slot* held = slot_of(txid, hash)) {
        // A repeated id takes over the slot, and the number it displaced is kept in shadowed_ so
        // disconnect can hand the slot back: an id held as number 5 and added again as 9 stores
        // shadowed_[9] = 5 and sets ref to 10.
        shadowed_[number] = held->ref - 1;
        held->ref = number + 1;
    } else {
        by_id_.insert(Slot{hash, number + 1});
    }
    return number;
}

// Where an id was added more than once, the slot names the newest copy, so that copy's height is
// returned.
std::optional<uint32_t> TransactionIndex::height_of(const uint256& txid) const {
    const Slot* s = slot_of(txid);
    if (!s) return std::nullopt;
    return txs_[s->ref - 1].height;
}

void TransactionIndex::load_transaction(const uint256& txid, uint32_t height) {
    load_transaction(txid, height, hash_of(txid));
}

// Unlike add_transaction, a known id is not appended again: its height is overwritten in place and
// no number is used up.
void TransactionIndex::load_transaction(const uint256& txid, uint32_t height, uint32_t hash) {
    if (Slot* held = slot_of(txid, hash)) {
        txs_[held->ref - 1].height = height;
        return;
    }
    const uint32_t number = static_cast<uint32_t>(txs_.size());
    txs_.push_back(Tx{txid, height});
    by_id_.insert(Slot{hash, number + 1});
}

// How far ahead of its use an entry's slot is asked for.
constexpr size_t kLoadAhead = 8;

void TransactionIndex::load_transactions(const std::vector<std::pair<uint256, uint32_t>>& records) {
    std::vector<uint32_t> hashes(records.size());
    // All hashes are computed first so that the slot for the entry kLoadAhead positions on can be
    // prefetched before it is looked up.
    for (size_t i = 0; i < records.size(); ++i) hashes[i] = hash_of(records[i].first);
    for (size_t i = 0; i < records.size(); ++i) {
        // The last kLoadAhead entries have nothing that far ahead, so nothing is prefetched for
        // them.
        if (i + kLoadAhead < records.size()) by_id_.prefetch(hashes[i + kLoadAhead]);
        load_transaction(records[i].first, records[i].second, hashes[i]);
    }
}

void TransactionIndex::reserve(uint64_t transactions, uint64_t keys) {
    // Room is asked for on top of the current entries and capped at UINT32_MAX, since slot refs
    // are 32-bit numbers.
    by_id_.reserve(static_cast<size_t>(std::min<uint64_t>(by_id_.size() + transactions, UINT32_MAX)));
    by_key_.reserve(static_cast<size_t>(std::min<uint64_t>(by_key_.size() + keys, UINT32_MAX)));
}

// ---- Address pairs -----------------------------------------------------------------------------------

// Keyed per process like the ids' hash: a key hash is whatever an output names, so anyone could choose keys
// that share a probe run under an unkeyed hash.
uint32_t TransactionIndex::key_hash_of(const uint8_t* key) {
    uint256 wide;
    // The key's kKeySize bytes are copied into a uint256 so the same bucket hash used for ids can
    // be applied.
    std::memcpy(wide.data.data(), key, kKeySize);
    return static_cast<uint32_t>(uint256_bucket_hash(wide));
}

TransactionIndex::Slot* TransactionIndex::key_slot(const uint8_t* key, uint32_t hash) {
    // As with ids, ref - 1 indexes keys_, and memcmp over the full key bytes confirms a hash
    // match.
    return by_key_.find(hash, [&](const Slot& s) { return std::memcmp(keys_[s.ref - 1].key, key, kKeySize) == 0; });
}

const TransactionIndex::Key* TransactionIndex::find_key(const uint8_t* key) const {
    // The lookup is shared with writers, so const is cast away; the slot found is only read here.
    const Slot* s = const_cast<TransactionIndex*>(this)->key_slot(key);
    return s ? &keys_[s->ref - 1] : nullptr;
}

void TransactionIndex::add_pair(const std::vector<uint8_t>& key, uint32_t tx) {
    // Keys of any other size never enter by_key_, so they get 0 in place of a hash.
    add_pair(key, tx, key.size() == kKeySize ? key_hash_of(key.data()) : 0);
}

void TransactionIndex::add_pair(const std::vector<uint8_t>& key, uint32_t tx, uint32_t key_hash) {
    // pairs_ counts pairs of both kinds of key, including those kept in other_keys_.
    ++pairs_;
    if (key.size() != kKeySize) {
        // Keys that are not kKeySize bytes long keep their transaction numbers in insertion order
        // in a vector under other_keys_.
        other_keys_[key].push_back(tx);
        return;
    }
    Key* entry = nullptr;
    if (Slot* s = key_slot(key.data(), key_hash)) {
        entry = &keys_[s->ref - 1];
    } else {
        Key fresh{};
        std::memcpy(fresh.key, key.data(), kKeySize);
        keys_.push_back(fresh);
        // keys_.size() after the push is the new key's number plus one, which is the ref form that
        // slots use.
        by_key_.insert(Slot{key_hash, static_cast<uint32_t>(keys_.size())});
        entry = &keys_.back();
    }
    // links_ is a shared pool of one-based links, and 0 ends a chain. A key given tx 3 and then tx
    // 7 gets {3, 0} as link 1 and {7, 1} as link 2, with last = 2.
    links_.push_back(Pair{tx, entry->last});
    entry->last = static_cast<uint32_t>(links_.size());
    ++entry->count;
}

// Takes off the key's newest pair only when it names tx; returns false and changes nothing if the
// key is unknown or its newest pair is for another transaction.
bool TransactionIndex::erase_last_pair(const uint8_t* key, uint32_t tx) {
    Slot* s = key_slot(key);
    if (!s) return false;
    const uint32_t number = s->ref - 1;
    Key& entry = keys_[number];
    const uint32_t last = entry.last - 1;
    if (links_[last].tx != tx) return false;
    entry.last = links_[last].before;
    --entry.count;
    // Pairs come off in the reverse of the order they went on, so the newest is the last one held; one that
    // is not (a list loaded from a snapshot, then taken off) is only unlinked.
    if (last + 1 == links_.size()) links_.pop_back();
    if (entry.count != 0) return true;
    // The key goes; the last key takes its place, and its slot is pointed there.
    by_key_.erase(s);
    const uint32_t moved = static_cast<uint32_t>(keys_.size() - 1);
    if (number != moved) {
        keys_[number] = keys_[moved];
        // key_slot matches through keys_[moved], which still holds the same bytes, so this lookup
        // must come after the copy and before pop_back.
        key_slot(keys_[number].key)->ref = number + 1;
    }
    keys_.pop_back();
    return true;
}

uint32_t TransactionIndex::listed_number(const uint256& txid, uint32_t hash) {
    // A known id reuses its current number, which is the newest one where the id was added more
    // than once.
    if (const Slot* s = slot_of(txid, hash)) return s->ref - 1;
    // Not among the transactions: listed under a number of its own that no id points at.
    const uint32_t number = static_cast<uint32_t>(txs_.size());
    txs_.push_back(Tx{txid, 0});
    return number;
}

void TransactionIndex::load_address(const std::vector<uint8_t>& key, const std::vector<uint256>& txids) {
    const uint32_t key_hash = key.size() == kKeySize ? key_hash_of(key.data()) : 0;
    // Each id is turned into a number before its pair is added, so an id outside the transactions
    // gets a fresh number with height 0.
    for (const uint256& txid : txids) add_pair(key, listed_number(txid, hash_of(txid)), key_hash);
}

void TransactionIndex::AddressLists::add_key(const std::vector<uint8_t>& key) {
    // Entries at or past size are reused in place, and a new one is added only when all are in
    // use.
    if (size == keys.size()) keys.emplace_back();
    keys[size++].assign(key.begin(), key.end());
    // A key's list starts at the current end of txids, so its ids must be appended after add_key
    // and before the next key is added.
    starts.push_back(static_cast<uint32_t>(txids.size()));
}

void TransactionIndex::load_addresses(const AddressLists& lists) {
    const size_t n = lists.size;
    std::vector<uint32_t> key_hashes(n, 0);
    for (size_t k = 0; k < n; ++k)
        if (lists.keys[k].size() == kKeySize) key_hashes[k] = key_hash_of(lists.keys[k].data());
    std::vector<uint32_t> id_hashes(lists.txids.size());
    for (size_t i = 0; i < id_hashes.size(); ++i) id_hashes[i] = hash_of(lists.txids[i]);
    // A key's list ends where the next key's starts, the last one's with the ids.
    size_t at = 0;
    // at starts at 0, so any ids before starts[0] are also given to the first key.
    for (size_t k = 0; k < n; ++k) {
        if (k + kLoadAhead < n && lists.keys[k + kLoadAhead].size() == kKeySize)
            by_key_.prefetch(key_hashes[k + kLoadAhead]);
        // With starts {0, 3} and five ids, key 0 takes ids 0 to 2 and key 1 takes ids 3 and 4.
        const size_t end = k + 1 < n ? lists.starts[k + 1] : lists.txids.size();
        for (; at < end; ++at) {
            if (at + kLoadAhead < id_hashes.size()) by_id_.prefetch(id_hashes[at + kLoadAhead]);
            add_pair(lists.keys[k], listed_number(lists.txids[at], id_hashes[at]), key_hashes[k]);
        }
    }
}

void TransactionIndex::numbers_of(const Key& key, std::vector<uint32_t>& out) const {
    // out is filled back to front from the newest link, so it ends up oldest first; the i != 0
    // check stops the walk after count entries.
    out.resize(key.count);
    size_t i = key.count;
    for (uint32_t link = key.last; link != 0 && i != 0; link = links_[link - 1].before) out[--i] = links_[link - 1].tx;
}

std::vector<uint32_t> TransactionIndex::keys_in_order(const std::function<void()>& poll) const {
    // Ordered by the keys' leading 8 bytes kept beside the numbers; only keys that share them are compared whole.
    struct Ordered {
        uint64_t top;
        uint32_t number;
    };
    const ItemArray<Ordered> order = bucket_sorted<Ordered>(
        keys_.size(),
        [this](size_t k) {
            uint64_t top = 0;
            // Packing the first 8 bytes big-endian makes integer order match memcmp order on those
            // bytes: leading bytes 01 02 give a top beginning 0x0102.
            for (size_t i = 0; i < 8; ++i) top = top << 8 | keys_[k].key[i];
            return Ordered{top, static_cast<uint32_t>(k)};
        },
        [this](const Ordered& a, const Ordered& b) {
            return std::memcmp(keys_[a.number].key, keys_[b.number].key, kKeySize) < 0;
        },
        MaybePoll{poll});
    // The result lists keys_ numbers in the byte order of the whole keys.
    std::vector<uint32_t> numbers(keys_.size());
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = order[i].number;
    return numbers;
}

std::vector<uint256> TransactionIndex::address_txids(const std::vector<uint8_t>& key, uint64_t max_count) const {
    std::vector<uint256> result;
    if (key.size() != kKeySize) {
        auto it = other_keys_.find(key);
        if (it == other_keys_.end()) return result;
        const std::vector<uint32_t>& numbers = it->second;
        // A max_count of 0 means no limit.
        const uint64_t n = max_count == 0 ? numbers.size() : std::min<uint64_t>(max_count, numbers.size());
        result.reserve(n);
        // The vector is read from the back so the newest number comes first, matching the chain
        // order of fixed-size keys.
        for (auto r = numbers.rbegin(); r != numbers.rend() && result.size() < n; ++r) result.push_back(txs_[*r].txid);
        return result;
    }
    const Key* entry = find_key(key.data());
    if (!entry) return result;
    const uint64_t n = max_count == 0 ? entry->count : std::min<uint64_t>(max_count, entry->count);
    result.reserve(n);
    // Walks the chain from last, newest first, until n ids are taken or the chain ends.
    for (uint32_t link = entry->last; link != 0 && result.size() < n; link = links_[link - 1].before)
        result.push_back(txs_[links_[link - 1].tx].txid);
    return result;
}

uint64_t TransactionIndex::address_tx_count(const std::vector<uint8_t>& key) const {
    if (key.size() != kKeySize) {
        auto it = other_keys_.find(key);
        return it == other_keys_.end() ? 0 : it->second.size();
    }
    const Key* entry = find_key(key.data());
    return entry ? entry->count : 0;
}

// ---- Blocks -------------------------------------------------------------------------------------------

void TransactionIndex::connect(const BlockEntries& block) {
    // Each id and key lands anywhere in tables mostly out of cache: its slot is asked for ahead of its use,
    // and (keys) the key record a slot with its hash names, further on, so that a block's entries do not
    // each wait for memory in turn. An entry is a few instructions of work, so they are asked for 16 entries
    // ahead (as in for_each_address) for the distance to cover a miss to memory.
    std::vector<uint32_t> id_hashes(block.txids.size());
    for (size_t i = 0; i < id_hashes.size(); ++i) id_hashes[i] = hash_of(block.txids[i]);
    std::vector<uint32_t> key_hashes(block.touches.size(), 0);
    for (size_t i = 0; i < key_hashes.size(); ++i) {
        const std::vector<uint8_t>& key = block.touches[i].first;
        if (key.size() == kKeySize) key_hashes[i] = key_hash_of(key.data());
    }
    // first is the number the block's first id will get; each touch's second is a position within
    // the block, so the pair's number is first + position.
    const uint32_t first = static_cast<uint32_t>(txs_.size());
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < id_hashes.size(); ++i) {
        if (i + kAhead < id_hashes.size()) by_id_.prefetch(id_hashes[i + kAhead]);
        add_transaction(block.txids[i], block.height, id_hashes[i]);
    }
    // indexed also rejects positions past the end, so the lookaheads need no separate bounds
    // check.
    auto indexed = [&](size_t i) { return i < key_hashes.size() && block.touches[i].first.size() == kKeySize; };
    for (size_t i = 0; i < key_hashes.size(); ++i) {
        // With kAhead at 16, entry i + 32 has its slot prefetched, and entry i + 16 has the key
        // records of slots sharing its tag prefetched.
        if (indexed(i + 2 * kAhead)) by_key_.prefetch(key_hashes[i + 2 * kAhead]);
        if (indexed(i + kAhead)) {
            by_key_.for_each_with_tag(key_hashes[i + kAhead],
                                      [this](const Slot& s) { __builtin_prefetch(&keys_[s.ref - 1]); });
        }
        add_pair(block.touches[i].first, first + block.touches[i].second, key_hashes[i]);
    }
}

bool TransactionIndex::disconnect(const BlockEntries& block) {
    // The block must be the newest one connected: its ids are checked against the tail of txs_
    // with the same height, and nothing changes on a mismatch.
    if (block.txids.size() > txs_.size()) return false;
    const uint32_t first = static_cast<uint32_t>(txs_.size() - block.txids.size());
    for (size_t i = 0; i < block.txids.size(); ++i) {
        const Tx& tx = txs_[first + i];
        if (tx.txid != block.txids[i] || tx.height != block.height) return false;
    }
    // Touches are undone in reverse so that each key's pair for this block is its newest one when
    // erase_last_pair looks.
    for (auto touch = block.touches.rbegin(); touch != block.touches.rend(); ++touch) {
        const auto& [key, position] = *touch;
        const uint32_t number = first + position;
        --pairs_;
        if (key.size() != kKeySize) {
            auto it = other_keys_.find(key);
            // Only a matching last number is popped, and the map entry goes once its vector is
            // empty.
            if (it != other_keys_.end() && !it->second.empty() && it->second.back() == number) {
                it->second.pop_back();
                if (it->second.empty()) other_keys_.erase(it);
            }
            continue;
        }
        erase_last_pair(key.data(), number);
    }
    // Ids go newest first, so an id repeated within the block hands the slot back to its earlier
    // copy before that copy is popped.
    for (size_t i = block.txids.size(); i-- > 0;) {
        const uint32_t number = first + static_cast<uint32_t>(i);
        Slot* s = slot_of(txs_[number].txid);
        // A slot that points elsewhere is left unchanged; the txs_ entry is popped either way.
        if (s && s->ref == number + 1) {
            auto earlier = shadowed_.find(number);
            if (earlier != shadowed_.end()) {
                // Continuing the example, popping number 9 sets the ref back to 6, which names
                // number 5 again.
                s->ref = earlier->second + 1;
                shadowed_.erase(earlier);
            } else {
                by_id_.erase(s);
            }
        }
        txs_.pop_back();
    }
    return true;
}

// Assigning a default-constructed index drops all tables, pools and counters at once.
void TransactionIndex::clear() { *this = TransactionIndex(); }

// ---- Ordered forms ------------------------------------------------------------------------------------

std::map<uint256, uint32_t> TransactionIndex::transaction_map() const {
    std::map<uint256, uint32_t> result;
    for_each_transaction([&](const uint256& txid, uint32_t height) {
        // emplace keeps the first height for an id that is reported twice, and the map orders
        // entries by txid.
        result.emplace(txid, height);
        return true;
    });
    return result;
}

AddressIndex TransactionIndex::address_map() const {
    AddressIndex result;
    for_each_address([&](const std::vector<uint8_t>& key, const std::vector<uint256>& txids) {
        result.emplace(key, txids);
        return true;
    });
    return result;
}

}  // namespace zelmor
