// The one-holder lock on a folder's lock file, taken by threads of one process as two programs would
// take it: each holder removes the file when it lets go, so a newcomer may open the old file just
// before it goes and lock it just after. And the lock files a signal that ends the process removes:
// only those of locks still held that asked for it, and only while the path still names the file locked.
#include "platform/file_lock.h"
#include "platform/signals.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace zelmor {
namespace {

using platform::FileLock;

TEST(FileLock, HoldersThatRemoveTheFileOnReleaseNeverHoldItTogether) {
    test::TempDir dir;
    const std::string path = dir.file("lock");
    constexpr int kHolders = 4;
    // The race needs many releases to meet an open: the holders go on until they have taken the lock 20,000
    // times or for a minute, whichever comes first (two loaded cores under the sanitizers take about 50 a
    // second). Fewer than 500 in that minute means the lock can hardly be taken at all.
    constexpr int kTaken = 20'000;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> holders;
    for (int t = 0; t < kHolders; ++t) {
        holders.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kHolders) std::this_thread::yield();
            while (taken.load() < kTaken && std::chrono::steady_clock::now() < give_up) {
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
    EXPECT_GE(taken.load(), 500);
}

}  // namespace
}  // namespace zelmor

using zelmor::platform::FileLock;
using zelmor::platform::remove_lock_files_from_signal;

namespace {

bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::unique_ptr<FileLock> lock(const std::string& path, bool remove) {
    auto l = std::make_unique<FileLock>();
    std::string error;
    if (l->acquire(path, error) != FileLock::Result::locked) ADD_FAILURE() << path << ": " << error;
    if (remove) l->remove_when_released();
    return l;
}

}  // namespace

TEST(FileLock, SignalRemovesOnlyTheFilesOfHeldLocksThatAskedForIt) {
    zelmor::test::TempDir dir;
    const std::string asked = dir.file("asked.lock"), kept = dir.file("kept.lock"), replaced = dir.file("replaced.lock"),
                      released = dir.file("released.lock");
    auto a = lock(asked, true);
    auto k = lock(kept, false);
    auto r = lock(replaced, true);
    // Another holder's file now at that path: never removed.
    std::ofstream(dir.file("other")) << "x";
    std::filesystem::rename(dir.file("other"), replaced);
    // A lock let go is out of the table: a later file at its path is someone else's.
    lock(released, true).reset();
    EXPECT_FALSE(exists(released));
    std::ofstream(released) << "y";

    remove_lock_files_from_signal();
    EXPECT_FALSE(exists(asked));
    EXPECT_TRUE(exists(kept));
    EXPECT_TRUE(exists(replaced));
    EXPECT_TRUE(exists(released));
}

// The real road: a process holding such a lock is ended by SIGINT with the terminal-restoring
// handlers in place, and the lock file goes with it.
TEST(FileLock, InterruptedProcessLeavesNoLockFile) {
    zelmor::test::TempDir dir;
    const std::string path = dir.file(".held.lock");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        zelmor::platform::install_terminal_restoring_stop_signals();
        FileLock l;
        std::string error;
        if (l.acquire(path, error) != FileLock::Result::locked) ::_exit(2);
        l.remove_when_released();
        ::raise(SIGINT);
        ::_exit(3);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_FALSE(exists(path));
}
