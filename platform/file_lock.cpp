#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelmor::platform {
namespace {

// Whether the open file is the one `path` names now (not one removed or replaced meanwhile).
bool names_this_file(int fd, const std::string& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

// A holder that removes its lock file may do so between our open and our lock; a few tries
// always find the file in place, as only a holder removes it.
constexpr int kOpenTries = 8;

}  // namespace

FileLock::~FileLock() {
    if (fd_ < 0) return;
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
        return Result::locked;
    }
    error = std::string("cannot lock ") + path + ": it keeps being removed";
    return Result::failed;
}

}  // namespace zelmor::platform
