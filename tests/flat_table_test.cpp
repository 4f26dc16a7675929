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

}  // namespace
}  // namespace zelmor
