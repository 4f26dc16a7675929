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
    // the path still names the file this object locked: it never removes another's lock.
    void remove_when_released() { remove_ = true; }

private:
    int fd_ = -1;
    bool remove_ = false;
    std::string path_;
};

}  // namespace zelmor::platform
