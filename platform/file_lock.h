// One holder at a time for a resource named by a file: an exclusive advisory lock (flock)
// on that file, held while the object lives. The kernel releases it when the process ends,
// however it ends, so a crash never leaves a stale lock behind. Two objects in one process
// exclude each other too (each opens the file itself).
#pragma once

#include <string>

namespace zelmor::platform {

class FileLock {
public:
    enum class Result { locked, busy, failed };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock on `path` without waiting, creating the file (mode 0600) when it is
    // missing. busy: another holder has it; failed: the file cannot be opened or locked
    // (`error` says why). The lock taken is always on the file the path names now: one
    // locked after a holder removed it is let go and the path opened again.
    Result acquire(const std::string& path, std::string& error);
    bool held() const { return fd_ >= 0; }
    // The destructor also removes the lock file, while still holding the lock and only when
    // the path still names the file this object locked: it never removes another's lock. So
    // does a signal that ends the process (remove_lock_files_from_signal), for up to
    // kSignalRemovals such locks at a time.
    void remove_when_released();

    static constexpr int kSignalRemovals = 16;

private:
    void forget_for_signal();

    int fd_ = -1;
    bool remove_ = false;
    int slot_ = -1;  // in the table the signal handler reads; -1: not there
    std::string path_;
};

// For a handler of a signal that ends the process: removes the lock files of the locks that asked
// for it and are still held, under the same check as the destructor. Async-signal-safe (lstat,
// fstat and unlink only); the locks themselves go with the process.
void remove_lock_files_from_signal();

}  // namespace zelmor::platform
