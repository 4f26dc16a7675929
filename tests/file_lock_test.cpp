// The one-holder lock on a folder's lock file, taken by threads of one process as two programs would
// take it: each holder removes the file when it lets go, so a newcomer may open the old file just
// before it goes and lock it just after.
#include "platform/file_lock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zelmor {
namespace {

using platform::FileLock;

TEST(FileLock, HoldersThatRemoveTheFileOnReleaseNeverHoldItTogether) {
    test::TempDir dir;
    const std::string path = dir.file("lock");
    constexpr int kHolders = 4;
    constexpr int kAttempts = 20'000;  // each; the race needs many releases to meet an open
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> holders;
    for (int t = 0; t < kHolders; ++t) {
        holders.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kHolders) std::this_thread::yield();
            for (int i = 0; i < kAttempts; ++i) {
                FileLock lock;
                std::string error;
                if (lock.acquire(path, error) != FileLock::Result::locked) continue;
                lock.remove_when_released();
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                taken.fetch_add(1);
                // Held for a moment, so that a second holder, if there is one, is seen.
                for (int k = 0; k < 3; ++k) std::this_thread::yield();
                inside.fetch_sub(1);
            }  // released here: the file is removed, then closed
        });
    }
    for (std::thread& h : holders) h.join();
    EXPECT_EQ(overlaps.load(), 0) << "of " << taken.load() << " acquisitions";
    EXPECT_GT(taken.load(), kAttempts / 10);
}

}  // namespace
}  // namespace zelmor
