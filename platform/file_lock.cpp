#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelmor::platform {

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

FileLock::Result FileLock::acquire(const std::string& path, std::string& error) {
    if (fd_ >= 0) return Result::locked;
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
    fd_ = fd;
    return Result::locked;
}

}  // namespace zelmor::platform
