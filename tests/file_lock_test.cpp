// The lock files a signal that ends the process removes: only those of locks still held that
// asked for it, and only while the path still names the file locked.

#include "platform/file_lock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/signals.h"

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
