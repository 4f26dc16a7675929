/*
 * Keeps a bounded set of signature checks that succeeded. verify hashes each check into one entry,
 * answers from the set on a hit, and otherwise runs crypto::verify_signature and stores the entry
 * only on success. The set and a ring of entries in insertion order share one mutex. Once the ring
 * is full, each new entry overwrites the oldest slot at next_ and drops that entry from the set.
 */
#include "core/signature_cache.h"

#include "core/crypto.h"
#include "core/serialize.h"

namespace zelmor {

SignatureCache::SignatureCache(size_t capacity) : capacity_(capacity) {}

SignatureCache& SignatureCache::shared() {
    static SignatureCache cache;
    return cache;
}

uint256 SignatureCache::entry_for(const uint256& hash, const std::vector<uint8_t>& signature,
                                  const std::vector<uint8_t>& public_key) {
    // The hash has a fixed size and the signature its length, so no two different triples
    // give the same bytes here.
    std::vector<uint8_t> bytes;
    bytes.reserve(hash.data.size() + 8 + signature.size() + public_key.size());
    bytes.insert(bytes.end(), hash.data.begin(), hash.data.end());
    // The length prefix marks where the signature ends and the public key begins.
    write_u64_le(bytes, signature.size());
    write_bytes(bytes, signature);
    write_bytes(bytes, public_key);
    return crypto::sha256(bytes);
}

bool SignatureCache::verify(const uint256& hash, const std::vector<uint8_t>& signature,
                            const std::vector<uint8_t>& public_key) {
    try {
        const uint256 entry = entry_for(hash, signature, public_key);
        // contains and insert lock separately, so two threads can both verify the same triple. The
        // second insert then finds the entry already held.
        if (contains(entry)) return true;
        if (!crypto::verify_signature(hash.to_bytes(), signature, public_key)) return false;
        insert(entry);
        return true;
    } catch (...) {
        return false;
    }
}

bool SignatureCache::contains(const uint256& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(entry) != 0;
}

void SignatureCache::insert(const uint256& entry) {
    // With capacity zero nothing is stored, and the modulo below never divides by zero.
    if (capacity_ == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A duplicate changes nothing, so each held entry appears once in order_.
    if (!entries_.insert(entry).second) return;
    if (order_.size() < capacity_) {
        order_.push_back(entry);
        return;
    }
    // With capacity 3 holding A, B and C, next_ is 0. Inserting D evicts A and moves next_ to 1.
    entries_.erase(order_[next_]);
    order_[next_] = entry;
    next_ = (next_ + 1) % capacity_;
}

void SignatureCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    order_.clear();
    next_ = 0;
}

size_t SignatureCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace zelmor
