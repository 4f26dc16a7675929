// Sorting many records whose leading key is spread evenly (hashes, ids), in time that grows with their count
// rather than with count x log(count), and without a second array beside the result.
#pragma once

#include "platform/memory.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelmor {

// n items in memory mapped for them (platform::allocate_table): a large array is backed by huge pages, so
// that filling it in scattered order does not fault at every 4 KiB page. For trivially copyable items,
// which the caller writes before it reads them.
template <class Item>
class ItemArray {
public:
    explicit ItemArray(size_t n)
        : n_(n), items_(n ? static_cast<Item*>(platform::allocate_table(n * sizeof(Item), true)) : nullptr) {}
    ~ItemArray() {
        if (items_) platform::free_table(items_, n_ * sizeof(Item));
    }
    ItemArray(ItemArray&& other) noexcept
        : n_(std::exchange(other.n_, 0)), items_(std::exchange(other.items_, nullptr)) {}
    ItemArray& operator=(ItemArray&&) = delete;
    ItemArray(const ItemArray&) = delete;
    ItemArray& operator=(const ItemArray&) = delete;

    Item& operator[](size_t i) const { return items_[i]; }
    Item* get() const { return items_; }

private:
    size_t n_;
    Item* items_;
};

// The items make(0) .. make(n - 1) ordered by their 64-bit `top` member, and among equal tops by `less`: one
// pass counts the items per value of top's highest 12 bits, a second writes each item straight into its
// bucket's place (4,096 places written to at once stay in cache), and each bucket is sorted on its own, in
// cache when the tops are spread; one already in order (a transaction's outputs, stored as they came) is only
// checked. make(i) is called twice per item and must give the same item both times.
// poll() is called before each of the two passes, at least every kPollEvery items of each, and before each
// bucket's sort, so that a caller that holds a lock others wait for can give up a long sort: it throws, and
// the sort's memory is freed on the way out.
inline constexpr size_t kPollEvery = size_t{1} << 16;
struct NoPoll {
    void operator()() const {}
};
// The poll of a walk that may have nobody to give way to (an empty function).
struct MaybePoll {
    const std::function<void()>& poll;
    void operator()() const {
        if (poll) poll();
    }
};
template <class Item, class Make, class Less, class Poll = NoPoll>
ItemArray<Item> bucket_sorted(size_t n, Make make, Less less, Poll poll = {}) {
    static_assert(std::is_trivially_copyable_v<Item>);
    constexpr unsigned kBits = 12;
    constexpr size_t kBuckets = size_t{1} << kBits;
    const auto ordered = [&less](const Item& a, const Item& b) { return a.top != b.top ? a.top < b.top : less(a, b); };
    poll();
    if (n < kBuckets) {  // fewer items than buckets: one sort costs less than the counts
        ItemArray<Item> items(n);
        for (size_t i = 0; i < n; ++i) items[i] = make(i);
        std::sort(items.get(), items.get() + n, ordered);
        return items;
    }
    std::vector<size_t> start(kBuckets + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        if (i % kPollEvery == kPollEvery - 1) poll();
        ++start[(make(i).top >> (64 - kBits)) + 1];
    }
    for (size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
    ItemArray<Item> items(n);
    std::vector<size_t> next(start.begin(), start.end() - 1);
    poll();
    for (size_t i = 0; i < n; ++i) {
        if (i % kPollEvery == kPollEvery - 1) poll();
        const Item item = make(i);
        items[next[item.top >> (64 - kBits)]++] = item;
    }
    for (size_t b = 0; b < kBuckets; ++b) {
        poll();
        Item* first = items.get() + start[b];
        Item* last = items.get() + start[b + 1];
        if (last - first > 1 && !std::is_sorted(first, last, ordered)) std::sort(first, last, ordered);
    }
    return items;
}

}  // namespace zelmor
