#include "platform/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace zelmor {
namespace {

// The process's resident memory in KiB (VmRSS), or 0 where it cannot be read.
uint64_t resident_kib() {
    uint64_t kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %lu kB", &kib) == 1) break;
        std::fclose(f);
    }
    return kib;
}

// Waits for the work to end; a bound only a fault reaches.
bool finishes(const platform::TablePrefault& prefault) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!prefault.finished()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The pages of a table are brought in whole, on small pages and on huge ones, and what the table held
// before is still there: the half written first keeps its bytes, the half never written is resident after.
TEST(TableMemory, PrefaultBringsEveryPageInAndKeepsWhatThePagesHold) {
    constexpr size_t kBytes = size_t{32} << 20;
    for (const bool huge : {false, true}) {
        SCOPED_TRACE(huge ? "huge pages" : "small pages");
        auto* table = static_cast<unsigned char*>(platform::allocate_table(kBytes, huge));
        for (size_t at = 0; at < kBytes / 2; at += 4096) table[at] = static_cast<unsigned char>(at >> 12 | 1);
        const uint64_t before = resident_kib();
        platform::TablePrefault prefault;
        ASSERT_TRUE(prefault.start(table, kBytes));
        ASSERT_TRUE(finishes(prefault)) << "the pages were not brought in within a minute";
        prefault.stop();
        EXPECT_TRUE(prefault.finished());
        const uint64_t after = resident_kib();
        if (before != 0) {
            EXPECT_GE(after, before + (kBytes / 2 >> 10) * 9 / 10) << "the unwritten half is not resident";
        }
        for (size_t at = 0; at < kBytes / 2; at += 4096)
            ASSERT_EQ(table[at], static_cast<unsigned char>(at >> 12 | 1)) << at;
        for (size_t at = kBytes / 2; at < kBytes; at += 4096) ASSERT_EQ(table[at], 0) << at;
        platform::free_table(table, kBytes);
    }
}

// The work moves with its object, and ends when the object it was moved to is destroyed, assigned over or
// started again, each stopping mid-way: every block can then be freed. A heap block gets no thread.
TEST(TableMemory, PrefaultStopsWhereverItsWorkWent) {
    constexpr size_t kBytes = size_t{64} << 20;  // far more than is brought in before the stops below
    void* a = platform::allocate_table(kBytes, true);
    void* b = platform::allocate_table(kBytes, false);
    {
        platform::TablePrefault first;
        ASSERT_TRUE(first.start(a, kBytes));
        platform::TablePrefault second(std::move(first));
        EXPECT_FALSE(first.finished());
        platform::TablePrefault third;
        ASSERT_TRUE(third.start(b, kBytes));
        third = std::move(second);  // stops the work on b
        platform::free_table(b, kBytes);
        b = platform::allocate_table(kBytes, false);
        ASSERT_TRUE(third.start(b, kBytes));  // stops the work on a
        platform::free_table(a, kBytes);
    }  // stops the work on b
    platform::free_table(b, kBytes);

    void* small = platform::allocate_table(4096, true);
    platform::TablePrefault none;
    EXPECT_FALSE(none.start(small, 4096));
    none.stop();
    EXPECT_FALSE(none.finished());
    platform::free_table(small, 4096);
}

// A table freed aside is gone from the process once wait() returns, whether the work was moved first or a
// later free waited for it; a heap block is freed at once.
TEST(TableMemory, ReleaseFreesTheBlockByTheTimeItsWaitReturns) {
    constexpr size_t kBytes = size_t{32} << 20;
    auto filled = [] {
        auto* table = static_cast<unsigned char*>(platform::allocate_table(kBytes, false));
        std::memset(table, 1, kBytes);
        return table;
    };
    const uint64_t at_rest = resident_kib();
    platform::TableRelease release;
    release.free(filled(), kBytes);
    {
        platform::TableRelease moved(std::move(release));
        moved.free(filled(), kBytes);  // waits for the first
        release = std::move(moved);
    }
    release.free(platform::allocate_table(4096, true), 4096);
    release.wait();
    const uint64_t after = resident_kib();
    if (at_rest != 0) {
        EXPECT_LT(after, at_rest + (kBytes >> 10) / 2) << "a table freed aside is still resident";
    }
    auto* held = filled();
    EXPECT_GE(resident_kib(), after + (kBytes >> 10) * 9 / 10) << "resident memory not measured";
    platform::free_table(held, kBytes);
}

}  // namespace
}  // namespace zelmor
