#include "chain/transaction_index.h"

#include <algorithm>
#include <cstring>

namespace zelmor {

namespace {

bool key_below(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 20) < 0; }

}  // namespace

bool TransactionIndex::KeyOrder::operator()(const Record& a, const Record& b) const { return key_below(a.key, b.key); }

// ---- Transactions -------------------------------------------------------------------------------------

uint32_t TransactionIndex::hash_of(const uint256& txid) {
    return static_cast<uint32_t>(uint256_bucket_hash(txid));
}

TransactionIndex::Slot* TransactionIndex::slot_of(const uint256& txid) {
    return by_id_.find(hash_of(txid), [&](const Slot& s) { return txs_[s.entry - 1].txid == txid; });
}

const TransactionIndex::Slot* TransactionIndex::slot_of(const uint256& txid) const {
    return by_id_.find(hash_of(txid), [&](const Slot& s) { return txs_[s.entry - 1].txid == txid; });
}

uint32_t TransactionIndex::add_transaction(const uint256& txid, uint32_t height) {
    const uint32_t number = static_cast<uint32_t>(txs_.size());
    txs_.push_back(Tx{txid, height});
    if (Slot* held = slot_of(txid)) {
        shadowed_[number] = held->entry - 1;
        held->entry = number + 1;
    } else {
        by_id_.insert(Slot{number + 1, hash_of(txid)});
    }
    return number;
}

std::optional<uint32_t> TransactionIndex::height_of(const uint256& txid) const {
    const Slot* s = slot_of(txid);
    if (!s) return std::nullopt;
    return txs_[s->entry - 1].height;
}

void TransactionIndex::load_transaction(const uint256& txid, uint32_t height) {
    if (Slot* held = slot_of(txid)) {
        txs_[held->entry - 1].height = height;
        return;
    }
    add_transaction(txid, height);
}

// ---- Address records ----------------------------------------------------------------------------------

void TransactionIndex::insert_record(const Record& record) {
    if (deferred_) {
        pending_.push_back(record);
        return;
    }
    records_.insert(record);
}

bool TransactionIndex::erase_last_record(const uint8_t* key, uint32_t tx) {
    if (deferred_) finish_address_order();
    Record probe{};
    std::memcpy(probe.key, key, kKeySize);
    probe.tx = tx;
    return records_.erase_last_if(probe, [tx](const Record& last) { return last.tx == tx; });
}

void TransactionIndex::add_pair(const std::vector<uint8_t>& key, uint32_t tx) {
    ++pairs_;
    if (key.size() != kKeySize) {
        other_keys_[key].push_back(tx);
        return;
    }
    Record r;
    std::memcpy(r.key, key.data(), kKeySize);
    r.tx = tx;
    insert_record(r);
}

void TransactionIndex::load_address(const std::vector<uint8_t>& key, const std::vector<uint256>& txids) {
    for (const uint256& txid : txids) {
        const Slot* s = slot_of(txid);
        // Not among the transactions: listed under a number of its own that no id points at.
        uint32_t number = 0;
        if (s) {
            number = s->entry - 1;
        } else {
            number = static_cast<uint32_t>(txs_.size());
            txs_.push_back(Tx{txid, 0});
        }
        add_pair(key, number);
    }
}

void TransactionIndex::defer_address_order() {
    deferred_ = true;
}

void TransactionIndex::finish_address_order() {
    if (!deferred_) return;
    // What the runs held came first; the appended records follow in the order they came.
    std::vector<Record> all;
    all.reserve(records_.size() + pending_.size());
    records_.walk([&](const Record& r) {
        all.push_back(r);
        return true;
    });
    all.insert(all.end(), pending_.begin(), pending_.end());
    std::vector<Record>().swap(pending_);
    records_.clear();
    std::stable_sort(all.begin(), all.end(), KeyOrder{});
    records_.assign_sorted(all);
    deferred_ = false;
}

std::vector<uint32_t> TransactionIndex::numbers_for(const std::vector<uint8_t>& key) const {
    std::vector<uint32_t> numbers;
    if (key.size() != kKeySize) {
        auto it = other_keys_.find(key);
        if (it != other_keys_.end()) numbers = it->second;
        return numbers;
    }
    const auto same = [&](const Record& r) { return std::memcmp(r.key, key.data(), kKeySize) == 0; };
    Record probe{};
    std::memcpy(probe.key, key.data(), kKeySize);
    records_.walk_from(probe, [&](const Record& r) {
        if (!same(r)) return false;  // past the key
        numbers.push_back(r.tx);
        return true;
    });
    // Records appended since a bulk fill began come after the runs' in chain order.
    for (const Record& r : pending_) {
        if (same(r)) numbers.push_back(r.tx);
    }
    return numbers;
}

std::vector<uint256> TransactionIndex::address_txids(const std::vector<uint8_t>& key, uint64_t max_count) const {
    const std::vector<uint32_t> numbers = numbers_for(key);
    const uint64_t n = max_count == 0 ? numbers.size() : std::min<uint64_t>(max_count, numbers.size());
    std::vector<uint256> result;
    result.reserve(n);
    for (auto r = numbers.rbegin(); r != numbers.rend() && result.size() < n; ++r) result.push_back(txs_[*r].txid);
    return result;
}

uint64_t TransactionIndex::address_tx_count(const std::vector<uint8_t>& key) const { return numbers_for(key).size(); }

// ---- Blocks -------------------------------------------------------------------------------------------

void TransactionIndex::connect(const BlockEntries& block) {
    const uint32_t first = static_cast<uint32_t>(txs_.size());
    for (const uint256& txid : block.txids) add_transaction(txid, block.height);
    for (const auto& [key, position] : block.touches) add_pair(key, first + position);
}

bool TransactionIndex::disconnect(const BlockEntries& block) {
    if (block.txids.size() > txs_.size()) return false;
    const uint32_t first = static_cast<uint32_t>(txs_.size() - block.txids.size());
    for (size_t i = 0; i < block.txids.size(); ++i) {
        const Tx& tx = txs_[first + i];
        if (tx.txid != block.txids[i] || tx.height != block.height) return false;
    }
    for (auto touch = block.touches.rbegin(); touch != block.touches.rend(); ++touch) {
        const auto& [key, position] = *touch;
        const uint32_t number = first + position;
        --pairs_;
        if (key.size() != kKeySize) {
            auto it = other_keys_.find(key);
            if (it != other_keys_.end() && !it->second.empty() && it->second.back() == number) {
                it->second.pop_back();
                if (it->second.empty()) other_keys_.erase(it);
            }
            continue;
        }
        erase_last_record(key.data(), number);
    }
    for (size_t i = block.txids.size(); i-- > 0;) {
        const uint32_t number = first + static_cast<uint32_t>(i);
        Slot* s = slot_of(txs_[number].txid);
        if (s && s->entry == number + 1) {
            auto earlier = shadowed_.find(number);
            if (earlier != shadowed_.end()) {
                s->entry = earlier->second + 1;
                shadowed_.erase(earlier);
            } else {
                by_id_.erase(s);
            }
        }
        txs_.pop_back();
    }
    return true;
}

void TransactionIndex::clear() { *this = TransactionIndex(); }

// ---- Ordered forms ------------------------------------------------------------------------------------

std::map<uint256, uint32_t> TransactionIndex::transaction_map() const {
    std::map<uint256, uint32_t> result;
    for_each_transaction([&](const uint256& txid, uint32_t height) {
        result.emplace(txid, height);
        return true;
    });
    return result;
}

AddressIndex TransactionIndex::address_map() const {
    AddressIndex result;
    records_.walk([&](const Record& r) {
        result[std::vector<uint8_t>(r.key, r.key + kKeySize)].push_back(txs_[r.tx].txid);
        return true;
    });
    for (const Record& r : pending_) result[std::vector<uint8_t>(r.key, r.key + kKeySize)].push_back(txs_[r.tx].txid);
    for (const auto& [key, numbers] : other_keys_) {
        std::vector<uint256>& list = result[key];
        for (const uint32_t n : numbers) list.push_back(txs_[n].txid);
    }
    return result;
}

}  // namespace zelmor
