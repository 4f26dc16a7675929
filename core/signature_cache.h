// A bounded memory of signature checks that succeeded.
//
// A transaction is verified when the pool admits it, again for every block template that
// carries it and again in the block that confirms it. ECDSA verification is the expensive
// part each time, and its verdict is a pure function of three byte strings: the 32-byte
// signature hash, the DER signature and the public key. The signature hash already commits
// to the transaction, the input index, the script code and the hash type, so any change to
// them gives a different hash and therefore a different entry.
//
// Contract:
// - An entry is SHA-256 of (signature hash, signature length, signature, public key) and
//   is stored only after crypto::verify_signature of exactly those bytes returned true. A
//   hit therefore stands for the same check having succeeded, and skips only that check:
//   every other rule of the script and of the chain still runs.
// - Failures are never stored: a bad signature costs its full check every time, and no
//   entry can make a check that would fail succeed.
// - At most `capacity()` entries; when full, the oldest entry leaves first. Neither a long
//   run nor a peer sending many valid transactions can grow it beyond that.
// - Buckets use std::hash<uint256>, keyed per process, so a peer cannot aim entries at one
//   bucket.
// - Every member may be called from any thread at the same time.
#pragma once

#include "core/uint256.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace zelmor {

class SignatureCache {
public:
    // About 10 MB when full; a full block of the largest transactions holds fewer inputs.
    static constexpr size_t DEFAULT_CAPACITY = 100'000;

    explicit SignatureCache(size_t capacity = DEFAULT_CAPACITY);
    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;

    // The one cache that the script interpreter consults, shared by the pool, templates and
    // blocks of the process.
    static SignatureCache& shared();

    // crypto::verify_signature(hash, signature, public_key), answered from the cache when
    // the same check has succeeded before. Never throws; any error gives false.
    bool verify(const uint256& hash, const std::vector<uint8_t>& signature,
                const std::vector<uint8_t>& public_key);

    // The entry of one check.
    static uint256 entry_for(const uint256& hash, const std::vector<uint8_t>& signature,
                             const std::vector<uint8_t>& public_key);

    bool contains(const uint256& entry) const;
    // Stores an entry whose check succeeded, dropping the oldest when full.
    void insert(const uint256& entry);
    void clear();

    size_t size() const;
    size_t capacity() const { return capacity_; }

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_set<uint256> entries_;  // guarded by mutex_
    // Entries in insertion order, used as a ring once full; next_ is the oldest then.
    std::vector<uint256> order_;  // guarded by mutex_
    size_t next_ = 0;             // guarded by mutex_
};

}  // namespace zelmor
