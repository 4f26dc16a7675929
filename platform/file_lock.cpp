#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zelmor::platform {
namespace {

// Whether the open file is the one `path` names now (not one removed or replaced meanwhile).
// Async-signal-safe.
bool names_this_file(int fd, const char* path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path, &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

bool names_this_file(int fd, const std::string& path) { return names_this_file(fd, path.c_str()); }

// The locks a signal handler removes the files of. A slot is claimed (free -> filling), written,
// then published (ready); the handler reads only ready slots, so it never sees a half-written
// path. Lock-free atomics are safe to read in a handler, on whichever thread it runs.
enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };
struct SignalSlot {
    std::atomic<int> state{kFree};
    int fd = -1;
    char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);
SignalSlot g_slots[FileLock::kSignalRemovals];

// A holder that removes its lock file may do so between our open and our lock; a few tries
// always find the file in place, as only a holder removes it.
constexpr int kOpenTries = 8;

}  // namespace

void FileLock::remove_when_released() {
    remove_ = true;
    if (fd_ < 0 || slot_ >= 0 || path_.size() >= PATH_MAX) return;
    for (int i = 0; i < kSignalRemovals; ++i) {
        int expected = kFree;
        if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
        g_slots[i].fd = fd_;
        std::memcpy(g_slots[i].path, path_.c_str(), path_.size() + 1);
        g_slots[i].state.store(kReady);
        slot_ = i;
        return;
    }
    // The table is full: this lock's file is removed by the destructor only.
}

void FileLock::forget_for_signal() {
    if (slot_ < 0) return;
    g_slots[slot_].state.store(kFree);
    slot_ = -1;
}

void remove_lock_files_from_signal() {
    for (SignalSlot& slot : g_slots) {
        if (slot.state.load() != kReady) continue;
        if (names_this_file(slot.fd, slot.path)) ::unlink(slot.path);
    }
}

FileLock::~FileLock() {
    if (fd_ < 0) return;
    forget_for_signal();
    // Removed while held, so whoever opens the path next creates a fresh file and locks that.
    if (remove_ && names_this_file(fd_, path_)) ::unlink(path_.c_str());
    ::close(fd_);  // closing releases the lock
}

FileLock::Result FileLock::acquire(const std::string& path, std::string& error) {
    if (fd_ >= 0) return Result::locked;
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = std::string("cannot open ") + path + ": " + std::strerror(errno);
            return Result::failed;
        }
        int r = 0;
        do {
            r = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            const int why = errno;
            ::close(fd);
            if (why == EWOULDBLOCK) return Result::busy;
            error = std::string("cannot lock ") + path + ": " + std::strerror(why);
            return Result::failed;
        }
        if (!names_this_file(fd, path)) {
            ::close(fd);  // its holder removed it before we had it: take the file there now
            continue;
        }
        fd_ = fd;
        path_ = path;
        if (remove_) remove_when_released();
        return Result::locked;
    }
    error = std::string("cannot lock ") + path + ": it keeps being removed";
    return Result::failed;
}

}  // namespace zelmor::platform
