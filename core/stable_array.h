// A growable array of plain values kept in fixed blocks of at least 2 MiB: growing it allocates one more
// block and moves nothing, so a value's place stays put while the array grows. Blocks after the first may
// be backed by huge pages (the first is not, so a small array holds no more than the pages it touches), so
// that a large array read at random costs few address-translation misses. Blocks are zeroed by the kernel as
// they are first touched. The last block is given back once the array has shrunk by a whole block below it
// (one spare block stays, so that a size going up and down across a block edge does not allocate each time).
// A copy holds the values in blocks of its own.
//
// Not thread-safe: the owner's lock guards it.
#pragma once

#include "platform/memory.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelmor {

template <class T>
class StableArray {
    static_assert(std::is_trivially_copyable_v<T>, "values are moved as bytes");

public:
    // Values per block: a power of two, so that finding a value's block and place is a shift and a mask, and
    // as few as fill 2 MiB. For a value whose size is not a power of two a block is larger (under twice
    // that): its first 2 MiB may be one huge page, the rest are small ones.
    static constexpr size_t kPerBlock =
        std::bit_ceil((platform::kHugePageBytes + sizeof(T) - 1) / sizeof(T));
    static constexpr size_t kBlockBytes = kPerBlock * sizeof(T);

    StableArray() = default;
    ~StableArray() { clear(); }
    StableArray(const StableArray& other) {
        try {
            reserve(other.size_);
            for (size_t at = 0; at < other.size_; at += kPerBlock) {
                add_block();
                std::memcpy(static_cast<void*>(blocks_.back()), other.blocks_[at / kPerBlock],
                            std::min(kPerBlock, other.size_ - at) * sizeof(T));
            }
        } catch (...) {
            clear();
            throw;
        }
        size_ = other.size_;
    }
    StableArray& operator=(const StableArray& other) {
        if (this != &other) {
            StableArray copy(other);
            swap(copy);
        }
        return *this;
    }
    StableArray(StableArray&& other) noexcept { swap(other); }
    StableArray& operator=(StableArray&& other) noexcept {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }

    T& operator[](size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
    const T& operator[](size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
    size_t size() const { return size_; }
    T& back() { return (*this)[size_ - 1]; }

    // Makes room for one more value (allocating its block when needed): the push_back that follows cannot
    // fail. Throws std::bad_alloc, the array unchanged.
    void prepare_push() {
        if (size_ < blocks_.size() * kPerBlock) return;
        add_block();
    }
    void push_back(const T& value) {
        prepare_push();
        blocks_[size_ / kPerBlock][size_ % kPerBlock] = value;
        ++size_;
    }
    void pop_back() {
        --size_;
        // The block past the last one in use is kept as a spare; one further up goes back.
        if (blocks_.size() >= 2 && size_ <= (blocks_.size() - 2) * kPerBlock) {
            platform::free_table(blocks_.back(), kBlockBytes);
            blocks_.pop_back();
        }
    }
    // Room for the block pointers of `values` values, so that growing to them allocates only the blocks.
    void reserve(size_t values) { blocks_.reserve((values + kPerBlock - 1) / kPerBlock); }

    void clear() {
        for (T* b : blocks_) platform::free_table(b, kBlockBytes);
        std::vector<T*>().swap(blocks_);
        size_ = 0;
    }
    void swap(StableArray& other) noexcept {
        blocks_.swap(other.blocks_);
        std::swap(size_, other.size_);
    }
    // Bytes of blocks held (accounting).
    size_t bytes() const { return blocks_.size() * kBlockBytes; }

private:
    void add_block() {
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(static_cast<T*>(platform::allocate_table(kBlockBytes, !blocks_.empty())));
    }

    std::vector<T*> blocks_;
    size_t size_ = 0;
};

}  // namespace zelmor
