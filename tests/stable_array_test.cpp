#include "core/stable_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zelmor {
namespace {

// A value whose size does not divide a block (the transaction index's records are such), and one that does.
struct Odd {
    uint32_t words[9];
};
struct Even {
    uint64_t word;
};

template <class T>
T make(uint32_t n);
template <>
Odd make<Odd>(uint32_t n) {
    Odd v{};
    for (uint32_t i = 0; i < 9; ++i) v.words[i] = n * 9 + i;
    return v;
}
template <>
Even make<Even>(uint32_t n) {
    return Even{uint64_t{n} * 0x9E3779B97F4A7C15ULL};
}
bool same(const Odd& a, const Odd& b) { return std::equal(a.words, a.words + 9, b.words); }
bool same(const Even& a, const Even& b) { return a.word == b.word; }

template <class T>
class StableArrayTest : public ::testing::Test {};
using Values = ::testing::Types<Odd, Even>;
TYPED_TEST_SUITE(StableArrayTest, Values);

template <class T>
::testing::AssertionResult holds(const StableArray<T>& array, const std::vector<T>& model) {
    if (array.size() != model.size())
        return ::testing::AssertionFailure() << "size " << array.size() << " against " << model.size();
    for (size_t i = 0; i < model.size(); ++i)
        if (!same(array[i], model[i])) return ::testing::AssertionFailure() << "value " << i << " differs";
    return ::testing::AssertionSuccess();
}

// Across block edges: growing, copying (a copy is its own), moving, and shrinking with blocks given back.
TYPED_TEST(StableArrayTest, KeepsEveryValueAcrossBlockEdgesThroughCopiesMovesAndShrinking) {
    using T = TypeParam;
    using Array = StableArray<T>;
    const size_t n = 2 * Array::kPerBlock + 5;
    Array array;
    std::vector<T> model;
    T* first = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        array.push_back(make<T>(i));
        model.push_back(make<T>(i));
        if (i == 0) first = &array[0];
    }
    EXPECT_EQ(first, &array[0]) << "a value moved while the array grew";
    ASSERT_TRUE(holds(array, model));
    EXPECT_EQ(array.bytes(), 3 * Array::kBlockBytes);

    Array copy(array);
    ASSERT_TRUE(holds(copy, model));
    array[Array::kPerBlock] = make<T>(7);
    EXPECT_TRUE(holds(copy, model)) << "a copy shares its original's blocks";
    model[Array::kPerBlock] = make<T>(7);

    Array moved(std::move(array));
    EXPECT_EQ(array.size(), 0u);
    EXPECT_EQ(array.bytes(), 0u);
    ASSERT_TRUE(holds(moved, model));
    copy = moved;
    ASSERT_TRUE(holds(copy, model));

    // Down to the first block: the third goes back once the second is a whole block behind, the second stays
    // as the spare.
    while (moved.size() > Array::kPerBlock - 1) {
        moved.pop_back();
        model.pop_back();
    }
    EXPECT_EQ(moved.bytes(), 2 * Array::kBlockBytes);
    ASSERT_TRUE(holds(moved, model));
    for (uint32_t i = 0; i < 10; ++i) {
        moved.push_back(make<T>(1'000'000 + i));
        model.push_back(make<T>(1'000'000 + i));
    }
    EXPECT_TRUE(holds(moved, model));
    EXPECT_TRUE(same(moved.back(), model.back()));
}

}  // namespace
}  // namespace zelmor
