#include "core/bucket_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace zelmor {
namespace {

struct Item {
    uint64_t top;
    uint32_t tie;  // ordered by after top
    uint32_t id;   // which input the item came from
};

// Tops in the shapes the callers meet and the ones that defeat the buckets: spread (hashes); all in one
// bucket (keys that share their first two bytes); few distinct tops, so that the tie decides most pairs;
// already in order (a transaction's outputs as stored); in reverse order; tops differing only in low bits.
enum class Shape { kSpread, kOneBucket, kFewTops, kSorted, kReversed, kLowBits };

std::vector<Item> make_items(size_t n, Shape shape, std::mt19937_64& rng) {
    std::vector<Item> items(n);
    for (size_t i = 0; i < n; ++i) {
        uint64_t top = rng();
        switch (shape) {
        case Shape::kSpread:
            break;
        case Shape::kOneBucket:
            top = 0xBEEF000000000000ULL | (top >> 16);
            break;
        case Shape::kFewTops:
            top = (top % 5) << 61;
            break;
        case Shape::kSorted:
            top = uint64_t{i} << 20;
            break;
        case Shape::kReversed:
            top = uint64_t{n - i} << 40;
            break;
        case Shape::kLowBits:
            top = 0x1234000000000000ULL | (top & 0xFFFF);
            break;
        }
        items[i] = Item{top, static_cast<uint32_t>(rng() % 1000), static_cast<uint32_t>(i)};
    }
    return items;
}

// Both ways of sorting (one sort below 4,096 items, the buckets from there up) give what a plain sort on
// (top, tie) gives, for every shape; the tie is asked only between items of one top.
TEST(BucketSort, OrdersLikeAPlainSortForEveryShapeAndSize) {
    const Shape shapes[] = {Shape::kSpread,   Shape::kOneBucket, Shape::kFewTops,
                            Shape::kSorted,   Shape::kReversed,  Shape::kLowBits};
    for (const size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{4'095}, size_t{4'096}, size_t{150'000}}) {
        for (const Shape shape : shapes) {
            std::mt19937_64 rng(n * 10 + static_cast<size_t>(shape));
            const std::vector<Item> items = make_items(n, shape, rng);
            bool tie_across_tops = false;
            const auto sorted = bucket_sorted<Item>(
                n, [&](size_t i) { return items[i]; },
                [&](const Item& a, const Item& b) {
                    tie_across_tops = tie_across_tops || a.top != b.top;
                    return a.tie < b.tie;
                });
            std::vector<Item> expected = items;
            std::sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) {
                return a.top != b.top ? a.top < b.top : a.tie < b.tie;
            });
            EXPECT_FALSE(tie_across_tops) << n << " shape " << static_cast<int>(shape);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(sorted[i].top, expected[i].top) << n << " shape " << static_cast<int>(shape) << " at " << i;
                ASSERT_EQ(sorted[i].tie, expected[i].tie) << n << " shape " << static_cast<int>(shape) << " at " << i;
            }
            // Nothing lost or doubled.
            std::vector<bool> seen(n, false);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_FALSE(seen[sorted[i].id]);
                seen[sorted[i].id] = true;
            }
        }
    }
}

// The poll that lets a caller give a long sort up: called before the first item, then never more than
// kPollEvery items apart in either pass, and once per bucket; a throw from any call leaves the sort (freeing its
// memory) and reaches the caller.
TEST(BucketSort, APollComesAtBoundedStepsAndCanEndTheSort) {
    struct GaveWay {};
    for (const size_t n : {size_t{1000}, size_t{300'000}}) {
        std::mt19937_64 rng(n);
        const std::vector<Item> items = make_items(n, Shape::kSpread, rng);
        size_t made = 0, made_at_poll = 0, made_at_first_poll = 0, widest = 0, polls = 0;
        const auto make = [&](size_t i) {
            ++made;
            return items[i];
        };
        const auto less = [](const Item& a, const Item& b) { return a.tie < b.tie; };
        bucket_sorted<Item>(n, make, less, [&] {
            if (++polls == 1) made_at_first_poll = made;
            widest = std::max(widest, made - made_at_poll);
            made_at_poll = made;
        });
        EXPECT_EQ(made_at_first_poll, 0u) << n << ": no poll before the first item";
        EXPECT_LE(std::max(widest, made - made_at_poll), kPollEvery) << n;
        if (n >= 4096) {
            EXPECT_GE(polls, 4096u) << n << ": a poll per bucket";
        }
        for (const size_t stop_at : {size_t{1}, std::max<size_t>(1, polls / 2), polls}) {
            size_t calls = 0;
            EXPECT_THROW(bucket_sorted<Item>(n, make, less,
                                             [&] {
                                                 if (++calls == stop_at) throw GaveWay{};
                                             }),
                         GaveWay)
                << n << " stopped at poll " << stop_at;
        }
    }
}

}  // namespace
}  // namespace zelmor
