#include "core/growing_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace zelmor {
namespace {

struct Slot {
    uint32_t tag;
    uint32_t ref;
};

// A key's tag under three shapes: spread over the whole range; crowded into the last sixteenth of it, so that
// probe runs pile up at the table's end and wrap round to its start; and only seven tags for every key, so
// that runs are long and hold many keys of one tag.
enum class Tags { kSpread, kAtTheEnd, kFew };

uint32_t tag_for(uint32_t key, Tags shape) {
    const uint32_t mixed = key * 0x9E3779B1u ^ (key >> 15);
    switch (shape) {
    case Tags::kSpread:
        return mixed;
    case Tags::kAtTheEnd:
        return 0xF0000000u | (mixed >> 4);
    case Tags::kFew:
        return (key % 7) * 0x24924924u;
    }
    return 0;
}

// The table against a map through growth, a long decline and growth again, with lookups, inserts and
// erasures between the steps of each resize: every key is found in whichever table holds it, and none that
// left or never came is.
class GrowingTableModel : public ::testing::TestWithParam<Tags> {
protected:
    GrowingTable<Slot> table;
    std::vector<uint32_t> held;          // keys present, in no order
    std::vector<bool> present{false};    // by key
    std::mt19937 rng{static_cast<unsigned>(GetParam()) + 3};
    uint32_t next_key = 1;
    size_t changes_while_resizing = 0;

    Slot* find(uint32_t key) {
        return table.find(tag_for(key, GetParam()), [key](const Slot& s) { return s.ref == key; });
    }
    void add() {
        const uint32_t key = next_key++;
        ASSERT_EQ(find(key), nullptr);
        if (table.resizing()) ++changes_while_resizing;
        table.insert(Slot{tag_for(key, GetParam()), key});
        held.push_back(key);
        present.push_back(true);
    }
    void remove() {
        const size_t pick = rng() % held.size();
        const uint32_t key = held[pick];
        Slot* s = find(key);
        ASSERT_NE(s, nullptr) << key;
        if (table.resizing()) ++changes_while_resizing;
        table.erase(s);
        held[pick] = held.back();
        held.pop_back();
        present[key] = false;
    }
    // Every held key (or a sample), a sample of all keys ever used, and the count.
    void check(bool everything) {
        ASSERT_EQ(table.size(), held.size());
        for (size_t i = 0; i < (everything ? held.size() : std::min<size_t>(held.size(), 8)); ++i) {
            const uint32_t key = everything ? held[i] : held[rng() % held.size()];
            ASSERT_NE(find(key), nullptr) << key;
        }
        for (int i = 0; i < 8; ++i) {
            const uint32_t key = 1 + static_cast<uint32_t>(rng() % (next_key - 1));
            ASSERT_EQ(find(key) != nullptr, static_cast<bool>(present[key])) << key;
        }
    }
};

TEST_P(GrowingTableModel, EveryKeyFoundThroughResizesBothWays) {
    // Crowded tags make one long run, which every lookup walks: kept small.
    const size_t peak = GetParam() == Tags::kSpread ? 40'000 : 3'000;
    bool was_resizing = false;
    auto step = [&](bool grow) {
        if (grow || held.empty()) add(); else remove();
        // Every resize is checked in full as it starts and as it ends, sampled between.
        const bool resizing = table.resizing();
        check(resizing != was_resizing);
        was_resizing = resizing;
    };
    while (held.size() < peak) {
        step(rng() % 4 != 0);
        if (HasFatalFailure()) return;
    }
    const size_t largest = table.capacity();
    while (held.size() > peak / 100) {
        step(rng() % 4 == 0);
        if (HasFatalFailure()) return;
    }
    EXPECT_LT(table.capacity() * 16, largest) << "a table down to 1% keeps its largest size";
    while (held.size() < peak / 2) {
        step(rng() % 3 != 0);
        if (HasFatalFailure()) return;
    }
    check(true);
    EXPECT_GT(changes_while_resizing, peak / 10) << "the resizes were not spread over the changes";
    while (!held.empty()) remove();
    EXPECT_EQ(table.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tags, GrowingTableModel, ::testing::Values(Tags::kSpread, Tags::kAtTheEnd, Tags::kFew));

// The load stays under 3/4 after every change and, away from a reservation and a shrink under way, over
// 3/16; a table told its size
// keeps it through a fill that erases as it goes (the first erasure would otherwise shrink it), and resizes
// nothing while it does.
TEST(GrowingTable, LoadBoundsAndAReservationThatHolds) {
    GrowingTable<Slot> table;
    std::vector<uint32_t> keys;
    std::mt19937 rng(5);
    auto find = [&](uint32_t key) { return table.find(key * 0x9E3779B1u, [key](const Slot& s) { return s.ref == key; }); };
    auto bounded = [&]() -> ::testing::AssertionResult {
        const size_t cap = table.capacity(), used = table.size();
        if (used * 4 > cap * 3) return ::testing::AssertionFailure() << used << " in " << cap << ": over 3/4";
        if (cap > GrowingTable<Slot>::kMinSlots && !table.resizing() && used * 16 < cap * 3)
            return ::testing::AssertionFailure() << used << " in " << cap << ": under 3/16";
        return ::testing::AssertionSuccess();
    };
    for (uint32_t k = 1; k <= 20'000; ++k) {
        table.insert(Slot{k * 0x9E3779B1u, k});
        keys.push_back(k);
        ASSERT_TRUE(bounded());
    }
    while (keys.size() > 10) {
        const size_t pick = rng() % keys.size();
        table.erase(find(keys[pick]));
        keys[pick] = keys.back();
        keys.pop_back();
        ASSERT_TRUE(bounded());
    }

    GrowingTable<Slot> reserved;
    reserved.reserve(50'000);
    const size_t sized = reserved.capacity();
    EXPECT_GE(sized * 3, 50'000u * 4);
    EXPECT_FALSE(reserved.resizing());
    // Spends before most of the fill has come, as a replay's early blocks do.
    for (uint32_t k = 1; k <= 50'000; ++k) {
        reserved.insert(Slot{k * 0x9E3779B1u, k});
        if (k % 3 == 0) {
            const uint32_t gone = k - 1;
            reserved.erase(reserved.find(gone * 0x9E3779B1u, [gone](const Slot& s) { return s.ref == gone; }));
        }
        ASSERT_EQ(reserved.capacity(), sized) << k;
        ASSERT_FALSE(reserved.resizing()) << k;
    }
    reserved.clear();
    EXPECT_EQ(reserved.capacity(), 0u);
}

// Just after a growth the table is a little over 3/8 full: erasing and inserting there, a few entries at a
// time, must not halve it and double it again on every step (for a table moved whole and one swept in steps).
TEST(GrowingTable, ChurnJustAfterAGrowthKeepsTheCapacity) {
    for (const size_t before : {size_t{16}, size_t{4096}}) {
        SCOPED_TRACE(before);
        GrowingTable<Slot> table;
        auto find = [&](uint32_t k) { return table.find(k * 0x9E3779B1u, [k](const Slot& s) { return s.ref == k; }); };
        uint32_t next = 1;
        while (table.capacity() <= before) {
            table.insert(Slot{next * 0x9E3779B1u, next});
            ++next;
        }
        const size_t grown = table.capacity();
        ASSERT_EQ(grown, 2 * before);
        std::vector<uint32_t> live;
        for (uint32_t k = 1; k < next; ++k) live.push_back(k);
        for (size_t depth = 1; depth <= std::min<size_t>(64, before / 4); depth *= 2) {
            for (size_t i = 0; i < depth; ++i) {
                const uint32_t k = live.back();
                live.pop_back();
                table.erase(find(k));
                ASSERT_EQ(table.capacity(), grown) << "after erasing " << i + 1 << " of " << depth;
            }
            for (size_t i = 0; i < depth; ++i) {
                table.insert(Slot{next * 0x9E3779B1u, next});
                live.push_back(next++);
                ASSERT_EQ(table.capacity(), grown) << "after inserting " << i + 1 << " of " << depth;
            }
        }
        EXPECT_EQ(table.size(), live.size());
        for (const uint32_t k : live) ASSERT_NE(find(k), nullptr) << k;
    }
}

// A copy, taken while a resize is under way, answers alone for what it held: changes to either side after
// the copy do not show in the other, and both finish their resize. Moving hands the tables over whole.
TEST(GrowingTable, CopiesAndMovesAreIndependent) {
    GrowingTable<Slot> table;
    auto find_in = [](const GrowingTable<Slot>& t, uint32_t k) {
        return t.find(k * 0x9E3779B1u, [k](const Slot& s) { return s.ref == k; }) != nullptr;
    };
    uint32_t next = 1;
    while (!table.resizing() || next < 5000) {
        table.insert(Slot{next * 0x9E3779B1u, next});
        ++next;
    }
    ASSERT_TRUE(table.resizing());
    GrowingTable<Slot> copy(table);
    EXPECT_TRUE(copy.resizing());
    EXPECT_EQ(copy.size(), table.size());
    const uint32_t held = next - 1;
    for (uint32_t k = 1; k <= held; k += 2) copy.erase(copy.find(k * 0x9E3779B1u, [k](const Slot& s) { return s.ref == k; }));
    for (uint32_t k = next; k < next + 3000; ++k) table.insert(Slot{k * 0x9E3779B1u, k});
    for (uint32_t k = 1; k < next + 3000; ++k) {
        ASSERT_EQ(find_in(table, k), true) << k;
        ASSERT_EQ(find_in(copy, k), k <= held && k % 2 == 0) << k;
    }
    EXPECT_EQ(copy.size(), held / 2);
    EXPECT_FALSE(table.resizing());

    GrowingTable<Slot> moved(std::move(table));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.capacity(), 0u);
    EXPECT_EQ(moved.size(), held + 3000);
    copy = moved;
    EXPECT_EQ(copy.size(), moved.size());
    for (uint32_t k = 1; k < next + 3000; k += 97) ASSERT_TRUE(find_in(copy, k)) << k;
}

// From 5/8 full, a thread of its own brings the next larger table's pages in. A table destroyed, moved onto
// another (itself bringing its next table in), swapped or copied while that goes on ends the work or hands
// it over, and whichever table holds the slots goes on through its growth with every key found.
TEST(GrowingTable, DestroyedMovedOrCopiedWhileItsNextTableIsBroughtIn) {
    using Table = GrowingTable<Slot>;
    auto key_tag = [](uint32_t k) { return k * 0x9E3779B1u; };
    auto holds = [&](const Table& t, uint32_t from, uint32_t to) -> ::testing::AssertionResult {
        if (t.size() != to - from) return ::testing::AssertionFailure() << t.size() << " held, not " << to - from;
        for (uint32_t k = from; k < to; ++k)
            if (!t.find(key_tag(k), [k](const Slot& s) { return s.ref == k; }))
                return ::testing::AssertionFailure() << k << " not found";
        return ::testing::AssertionSuccess();
    };
    // Keys [from, ...) until the table has made its next table ready: 8 MiB of slots, several huge pages.
    auto ready_to_grow = [&](Table& t, uint32_t from) {
        t.reserve(300'000);
        uint32_t k = from;
        for (const size_t held = t.bytes(); t.bytes() == held; ++k) t.insert(Slot{key_tag(k), k});
        EXPECT_FALSE(t.resizing());
        EXPECT_EQ(t.bytes(), 3 * t.capacity() * sizeof(Slot));
        return k;
    };
    // Keys [from, ...) until the table has grown and finished moving its slots.
    auto grow = [&](Table& t, uint32_t from) {
        const size_t cap = t.capacity();
        uint32_t k = from;
        for (; t.capacity() == cap || t.resizing(); ++k) t.insert(Slot{key_tag(k), k});
        return k;
    };
    enum class Then { kDestroy, kMove, kMoveOnto, kSwap, kCopy };
    for (const Then then : {Then::kDestroy, Then::kMove, Then::kMoveOnto, Then::kSwap, Then::kCopy}) {
        SCOPED_TRACE(static_cast<int>(then));
        auto table = std::make_unique<Table>();
        const uint32_t end = ready_to_grow(*table, 1);
        switch (then) {
        case Then::kDestroy:
            table.reset();
            break;
        case Then::kMove: {
            Table moved(std::move(*table));
            table.reset();
            EXPECT_TRUE(holds(moved, 1, grow(moved, end)));
            break;
        }
        case Then::kMoveOnto:
        case Then::kSwap: {
            Table other;
            const uint32_t other_end = ready_to_grow(other, 1'000'000);
            if (then == Then::kMoveOnto) {
                other = std::move(*table);
                table.reset();
                EXPECT_TRUE(holds(other, 1, grow(other, end)));
            } else {
                other.swap(*table);
                EXPECT_TRUE(holds(other, 1, grow(other, end)));
                EXPECT_TRUE(holds(*table, 1'000'000, grow(*table, other_end)));
            }
            break;
        }
        case Then::kCopy: {
            Table copy(*table);
            EXPECT_TRUE(holds(*table, 1, grow(*table, end)));
            EXPECT_TRUE(holds(copy, 1, grow(copy, end)));
            break;
        }
        }
    }
}

}  // namespace
}  // namespace zelmor
