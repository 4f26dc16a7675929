// Recently read blocks, kept parsed and shared so that the heavy reads (an address's history, transaction
// descriptions, blocks asked for by id) do not read and parse the same block files over and over.
#pragma once

#include "core/block.h"
#include "core/uint256.h"

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace zelmor {

// Blocks by id, least recently used first out, bounded by the memory the parsed blocks hold
// (Block::memory_usage, given to insert).
//
// A block's bytes never change under its id, and which blocks form the active chain is asked of the chain's
// index on every query, so a reorganisation leaves the cache as it is. A block that leaves the index (it
// failed a reorganisation) is erased, and a copy read before that cannot be inserted after it: insert takes
// the generation seen before the reader checked the index. Blocks are immutable once inserted (ids computed beforehand), so any thread may read a shared block.
// Thread-safe; its lock is held only inside its own calls and may be taken with the chain lock held.
class BlockCache {
public:
    explicit BlockCache(size_t max_bytes) : max_bytes_(max_bytes) {}
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    std::shared_ptr<const Block> find(const uint256& hash) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(hash);
        if (it == entries_.end()) return nullptr;
        order_.splice(order_.end(), order_, it->second.position);
        return it->second.block;
    }

    // Raised by every erase.
    uint64_t generation() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }

    void erase(const uint256& hash) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        auto it = entries_.find(hash);
        if (it == entries_.end()) return;
        bytes_ -= it->second.bytes;
        order_.erase(it->second.position);
        entries_.erase(it);
    }

    // A block larger than the whole bound is not kept, nor one read before an erase that may concern it
    // (`seen` is the generation taken before the block was known to be indexed).
    void insert(const uint256& hash, std::shared_ptr<const Block> block, size_t bytes, uint64_t seen) {
        if (bytes > max_bytes_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (seen != generation_ || entries_.count(hash)) return;
        while (!order_.empty() && bytes_ + bytes > max_bytes_) {
            auto oldest = entries_.find(order_.front());
            bytes_ -= oldest->second.bytes;
            entries_.erase(oldest);
            order_.pop_front();
        }
        order_.push_back(hash);
        entries_.emplace(hash, Entry{std::move(block), bytes, std::prev(order_.end())});
        bytes_ += bytes;
    }

    size_t bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    struct Entry {
        std::shared_ptr<const Block> block;
        size_t bytes = 0;
        std::list<uint256>::iterator position;  // in order_
    };

    const size_t max_bytes_;
    mutable std::mutex mutex_;
    std::list<uint256> order_;  // least recently used first
    std::map<uint256, Entry> entries_;
    size_t bytes_ = 0;
    uint64_t generation_ = 0;
};

}  // namespace zelmor
