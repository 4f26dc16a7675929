#include "core/flat_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace zelmor {
namespace {

struct Slot {
    uint32_t entry = 0;  // the key; 0 is empty
    uint32_t hash = 0;
};

uint32_t mix(uint32_t key) { return key * 0x9E3779B1u; }

// A table that grew large and lost most of its entries gives its slots back while every entry left stays
// findable; erasures and insertions alternating just after a resize keep the same slots.
TEST(FlatTable, ShrinksAsEntriesLeaveAndKeepsTheRest) {
    FlatTable<Slot> table;
    std::vector<uint32_t> keys;
    for (uint32_t k = 1; k <= 20000; ++k) {
        table.insert(Slot{k, mix(k)});
        keys.push_back(k);
    }
    const size_t full = table.capacity();
    std::mt19937 rng(3);
    std::shuffle(keys.begin(), keys.end(), rng);
    auto find = [&](uint32_t k) { return table.find(mix(k), [k](const Slot& s) { return s.entry == k; }); };
    while (keys.size() > 100) {
        Slot* slot = find(keys.back());
        ASSERT_NE(slot, nullptr);
        table.erase(slot);
        keys.pop_back();
        ASSERT_LE(table.size() * 4, table.capacity() * 3);
        ASSERT_TRUE(table.capacity() <= 16 || table.size() * 16 >= table.capacity() * 3);
    }
    EXPECT_LT(table.capacity() * 50, full);
    for (const uint32_t k : keys) ASSERT_NE(find(k), nullptr) << k;
    const size_t settled = table.capacity();
    for (uint32_t k = 30000; k < 32000; ++k) {
        table.insert(Slot{k, mix(k)});
        table.erase(find(k));
    }
    EXPECT_EQ(table.capacity(), settled);
    EXPECT_EQ(table.size(), keys.size());
}

// Just after a grow the table is a little over 3/8 full: erasing and inserting there, a few entries at a
// time, must not halve it and double it again on every step.
TEST(FlatTable, ChurnJustAfterAGrowKeepsTheCapacity) {
    for (const size_t before : {size_t{16}, size_t{1024}}) {
        SCOPED_TRACE(before);
        FlatTable<Slot> table;
        uint32_t next = 1;
        while (table.capacity() <= before) {
            table.insert(Slot{next, mix(next)});
            ++next;
        }
        const size_t grown = table.capacity();
        ASSERT_EQ(grown, 2 * before);
        std::vector<uint32_t> live;
        for (uint32_t k = 1; k < next; ++k) live.push_back(k);
        for (size_t depth = 1; depth <= 4; ++depth) {
            for (size_t i = 0; i < depth; ++i) {
                const uint32_t k = live.back();
                live.pop_back();
                table.erase(table.find(mix(k), [k](const Slot& s) { return s.entry == k; }));
                ASSERT_EQ(table.capacity(), grown) << "after erasing " << i + 1 << " of " << depth;
            }
            for (size_t i = 0; i < depth; ++i) {
                table.insert(Slot{next, mix(next)});
                live.push_back(next++);
                ASSERT_EQ(table.capacity(), grown) << "after inserting " << i + 1 << " of " << depth;
            }
        }
        for (const uint32_t k : live) ASSERT_NE(table.find(mix(k), [k](const Slot& s) { return s.entry == k; }), nullptr);
    }
}

}  // namespace
}  // namespace zelmor
