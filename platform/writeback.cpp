#include "platform/writeback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelmor::platform {

namespace {

// The disk write of the data is started for every this many bytes, so that it is under way long before a sync
// asks for it.
constexpr uint64_t kStartStep = 8u << 20;
// The data is synced for every this many bytes: a sync costs a journal commit and a cache flush whatever its
// size, and a larger step leaves more for the owner's last sync. A disk slower than the writer makes the steps
// longer by itself, since the next sync starts only when the previous one ends.
constexpr uint64_t kSyncStep = 32u << 20;

}  // namespace

Writeback::Writeback(const std::string& path) {
    // A pipe or a device under that name is left alone: opening it could block or act on it.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

Writeback::~Writeback() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
}

void Writeback::written_up_to(uint64_t end) {
    if (fd_ < 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = end;
    }
    cv_.notify_all();
}

void Writeback::run() {
    uint64_t started = 0;
    uint64_t synced = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        cv_.wait(lock, [&] { return stop_ || written_ >= started + kStartStep; });
        if (stop_) return;
        const uint64_t end = written_;
        lock.unlock();
        // Errors are left to the owner's sync, which sees them too.
        ::sync_file_range(fd_, static_cast<off64_t>(started), static_cast<off64_t>(end - started),
                          SYNC_FILE_RANGE_WRITE);
        started = end;
        if (end - synced >= kSyncStep) {
            ::fdatasync(fd_);
            synced = end;
        }
        lock.lock();
    }
}

bool sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace zelmor::platform
