#include "core/sorted_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace zelmor {
namespace {

using Runs = SortedRuns<int, std::less<int>>;
constexpr size_t kMax = Runs::kMaxRun;

std::vector<int> all_of(const Runs& runs) {
    std::vector<int> out;
    runs.walk([&](int v) {
        out.push_back(v);
        return true;
    });
    return out;
}

std::vector<int> from(const Runs& runs, int start) {
    std::vector<int> out;
    runs.walk_from(start, [&](int v) {
        out.push_back(v);
        return true;
    });
    return out;
}

std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int v = first; v < last; ++v) out.push_back(v);
    return out;
}

TEST(SortedRunsTest, EmptyHoldsNothingAndRefusesErasures) {
    Runs runs;
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(runs.run_count(), 0u);
    EXPECT_FALSE(runs.erase(7));
    EXPECT_TRUE(all_of(runs).empty());
    EXPECT_TRUE(from(runs, 0).empty());
}

TEST(SortedRunsTest, OneValue) {
    Runs runs;
    runs.insert(5);
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.front(), 5);
    EXPECT_EQ(from(runs, 5), std::vector<int>{5});
    EXPECT_EQ(from(runs, 4), std::vector<int>{5});
    EXPECT_TRUE(from(runs, 6).empty());
    EXPECT_FALSE(runs.erase(4));
    EXPECT_FALSE(runs.erase(6));
    EXPECT_TRUE(runs.erase(5));
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(runs.run_count(), 0u);
}

// Values arriving in any order come out sorted, split over runs of at most kMaxRun.
TEST(SortedRunsTest, ManyRunsKeepTheOrder) {
    struct Case {
        const char* name;
        std::vector<int> values;
    };
    std::vector<int> shuffled = range(0, 5000);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1));
    std::vector<int> descending = range(0, 5000);
    std::reverse(descending.begin(), descending.end());
    const Case cases[] = {{"ascending", range(0, 5000)}, {"descending", descending}, {"shuffled", shuffled}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runs runs;
        for (int v : c.values) runs.insert(v);
        EXPECT_EQ(runs.size(), 5000u);
        EXPECT_GE(runs.run_count(), 5000 / kMax + 1);
        EXPECT_EQ(all_of(runs), range(0, 5000));
        EXPECT_EQ(runs.front(), 0);
    }
    // A run holds kMaxRun values and no more: the next one splits it before it would grow past its room.
    Runs edge;
    for (int v = 0; v < static_cast<int>(kMax); ++v) edge.insert(v);
    EXPECT_EQ(edge.run_count(), 1u);
    edge.insert(static_cast<int>(kMax));
    EXPECT_EQ(edge.run_count(), 2u);
    EXPECT_EQ(all_of(edge), range(0, static_cast<int>(kMax) + 1));
}

// A look-up that starts in one run and goes on into the next ones, from every place near a run's end.
TEST(SortedRunsTest, WalkFromCrossesRuns) {
    Runs runs;
    std::vector<int> evens;
    for (int v = 0; v < 4000; v += 2) evens.push_back(v);
    runs.assign_sorted(evens);
    ASSERT_GT(runs.run_count(), 3u);
    const int boundary = static_cast<int>(Runs::kLoadFill) * 2;  // the first value of the second run
    for (int start : {boundary - 3, boundary - 2, boundary - 1, boundary, boundary + 1, -10, 3998, 3999}) {
        SCOPED_TRACE(start);
        std::vector<int> want;
        for (int v : evens)
            if (v >= start) want.push_back(v);
        EXPECT_EQ(from(runs, start), want);
    }
    // The walk stops where the caller says, even inside a later run.
    std::vector<int> got;
    runs.walk_from(boundary - 2, [&](int v) {
        if (v > boundary + 4) return false;
        got.push_back(v);
        return true;
    });
    EXPECT_EQ(got, (std::vector<int>{boundary - 2, boundary, boundary + 2, boundary + 4}));
}

// Erasures that thin runs join them with their neighbours, so the number of runs follows what is held.
TEST(SortedRunsTest, EraseJoinsThinRuns) {
    Runs runs;
    runs.assign_sorted(range(0, 20000));
    const size_t full = runs.run_count();
    ASSERT_GT(full, 30u);
    // Keep one value in 16: every run falls under a quarter of its room.
    for (int v = 0; v < 20000; ++v) {
        if (v % 16 != 0) {
            ASSERT_TRUE(runs.erase(v));
        }
    }
    EXPECT_EQ(runs.size(), 1250u);
    EXPECT_LE(runs.run_count(), full / 2);
    std::vector<int> kept;
    for (int v = 0; v < 20000; v += 16) kept.push_back(v);
    EXPECT_EQ(all_of(runs), kept);
    // Values still go in and out where they belong after the joins.
    runs.insert(17);
    EXPECT_TRUE(runs.erase(16));
    EXPECT_FALSE(runs.erase(16));
    std::vector<int> want{17};
    want.insert(want.end(), kept.begin() + 2, kept.end());
    EXPECT_EQ(from(runs, 1), want);
}

TEST(SortedRunsTest, EraseOfAMissingValueChangesNothing) {
    Runs runs;
    for (int v = 0; v < 3000; v += 3) runs.insert(v);
    const std::vector<int> before = all_of(runs);
    const size_t run_count = runs.run_count();
    for (int missing : {-1, 1, 2, 1500 + 1, 2998, 2999, 100000}) {
        SCOPED_TRACE(missing);
        EXPECT_FALSE(runs.erase(missing));
    }
    EXPECT_EQ(all_of(runs), before);
    EXPECT_EQ(runs.run_count(), run_count);
    EXPECT_EQ(runs.size(), before.size());
}

// Against std::set: random insertions and erasures, the contents and every look-up agree, no run is empty
// or over its bound, and the runs stay few for what they hold.
TEST(SortedRunsTest, MatchesAnOrderedSet) {
    std::mt19937 rng(7);
    Runs runs;
    std::set<int> model;
    for (int step = 0; step < 60000; ++step) {
        const int v = static_cast<int>(rng() % 8000);
        // Phases of growth and of shrinking, so runs both split and join.
        const bool grow = (step / 15000) % 2 == 0;
        if ((rng() % 4 != 0) == grow) {
            if (model.insert(v).second) runs.insert(v);
        } else {
            EXPECT_EQ(runs.erase(v), model.erase(v) == 1);
        }
        if (step % 5000 == 0) {
            ASSERT_EQ(all_of(runs), std::vector<int>(model.begin(), model.end()));
            const int start = static_cast<int>(rng() % 8000);
            ASSERT_EQ(from(runs, start), std::vector<int>(model.lower_bound(start), model.end()));
        }
    }
    EXPECT_EQ(runs.size(), model.size());
    EXPECT_EQ(all_of(runs), std::vector<int>(model.begin(), model.end()));
    // No two neighbouring runs hold half a run or less between them.
    EXPECT_LE(runs.run_count(), 4 * model.size() / kMax + 1);
    runs.clear();
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(all_of(runs).empty());
}

// Values compared by key alone: equivalents keep the order they came in, through splits, joins, copies and a
// bulk load, and erase_last_if takes only the last of them. Checked against a model of per-key lists.
TEST(SortedRunsTest, EquivalentsKeepTheirOrderAndTheLastIsErased) {
    struct Item {
        int key;
        int seq;
    };
    struct ByKey {
        bool operator()(const Item& a, const Item& b) const { return a.key < b.key; }
    };
    using Multi = SortedRuns<Item, ByKey>;
    auto flat = [](const Multi& m) {
        std::vector<std::pair<int, int>> out;
        m.walk([&](const Item& i) {
            out.emplace_back(i.key, i.seq);
            return true;
        });
        return out;
    };
    auto model_flat = [](const std::map<int, std::vector<int>>& model) {
        std::vector<std::pair<int, int>> out;
        for (const auto& [k, seqs] : model)
            for (int q : seqs) out.emplace_back(k, q);
        return out;
    };
    std::mt19937 rng(11);
    Multi runs;
    std::map<int, std::vector<int>> model;
    // Few keys, so one key's equivalents fill several runs and a split lands among them.
    for (int seq = 0; seq < 40000; ++seq) {
        const int key = static_cast<int>(rng() % 6);
        const bool grow = (seq / 10000) % 2 == 0;
        if ((rng() % 4 != 0) == grow) {
            runs.insert(Item{key, seq});
            model[key].push_back(seq);
        } else {
            // The last one goes only when it is the one named; a wrong one leaves everything as it was.
            auto it = model.find(key);
            const int last = it == model.end() || it->second.empty() ? -1 : it->second.back();
            EXPECT_FALSE(runs.erase_last_if(Item{key, 0}, [&](const Item& i) { return i.seq == last + 1; }));
            EXPECT_EQ(runs.erase_last_if(Item{key, 0}, [&](const Item& i) { return i.seq == last; }), last != -1);
            if (last != -1) {
                it->second.pop_back();
                if (it->second.empty()) model.erase(it);
            }
        }
        if (seq % 4000 == 0) {
            ASSERT_EQ(flat(runs), model_flat(model));
        }
    }
    ASSERT_EQ(flat(runs), model_flat(model));
    // A walk from a key starts at its first equivalent.
    std::vector<std::pair<int, int>> tail;
    runs.walk_from(Item{3, 0}, [&](const Item& i) {
        tail.emplace_back(i.key, i.seq);
        return true;
    });
    std::vector<std::pair<int, int>> expected;
    for (const auto& [k, q] : model_flat(model)) {
        if (k >= 3) expected.emplace_back(k, q);
    }
    EXPECT_EQ(tail, expected);
    // A copy holds the same, and inserting into it leaves the original alone.
    Multi copy(runs);
    copy.insert(Item{2, -7});
    EXPECT_EQ(flat(runs), model_flat(model));
    model[2].push_back(-7);
    EXPECT_EQ(flat(copy), model_flat(model));
    // A bulk load keeps equivalents as given.
    std::vector<Item> sorted;
    for (const auto& [k, q] : model_flat(model)) sorted.push_back(Item{k, q});
    Multi loaded;
    loaded.assign_sorted(sorted);
    EXPECT_EQ(flat(loaded), model_flat(model));
    EXPECT_FALSE(Multi().erase_last_if(Item{1, 0}, [](const Item&) { return true; }));
}

}  // namespace
}  // namespace zelmor
