#include "platform/atomic_file.h"
#include "platform/writeback.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace zelmor::platform {

namespace {

// Writeback is started every this many bytes of a streamed file.
constexpr uint64_t kWritebackStep = 8u << 20;
constexpr size_t kRandomSuffix = 6;  // the XXXXXX of mkostemp

std::string dir_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string default_stem(const std::string& path) {
    std::string stem = ".";
    stem += name_of(path);
    stem += ".tmp-";
    return stem;
}

// Moves `from` to `to` unless `to` exists. Falls back to link + unlink on file
// systems without RENAME_NOREPLACE (link never replaces either).
bool rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

}  // namespace

bool write_fully(int fd, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool replaceable_path(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

bool write_file_atomically(const std::string& path, std::span<const uint8_t> data, mode_t mode, uint64_t max_size,
                           std::string* error) {
    if (data.size() > max_size) {
        if (error) *error = "too large";
        return false;
    }
    AtomicFile file;
    const bool ok = file.open(path, mode, max_size) && file.append(data.data(), data.size()) && file.commit(true);
    if (!ok && error) *error = file.error();
    return ok;
}

bool write_file_atomically(const std::string& path, const std::string& data, mode_t mode, uint64_t max_size,
                           std::string* error) {
    return write_file_atomically(path, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), mode,
                                 max_size, error);
}

void remove_stale_temps_with_stem(const std::string& dir, const std::string& stem) {
    if (stem.empty()) return;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return;
    while (const dirent* entry = ::readdir(d.get())) {
        const std::string name = entry->d_name;
        if (name.size() != stem.size() + kRandomSuffix || name.compare(0, stem.size(), stem) != 0) continue;
        const std::string full = dir + "/" + name;
        // Only plain files: a directory or a link of that name is not ours. A temporary file
        // whose writer is still at work (another object or process) is locked and stays.
        const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(full.c_str());
        ::close(fd);
    }
}

void remove_stale_temps(const std::string& path) { remove_stale_temps_with_stem(dir_of(path), default_stem(path)); }

AtomicFile::~AtomicFile() { abandon(); }

bool AtomicFile::open(const std::string& path, mode_t mode, uint64_t max_size, const std::string& temp_stem) {
    abandon();
    path_ = path;
    max_size_ = max_size;
    written_ = flushed_ = 0;
    failed_ = false;
    error_.clear();
    temp_ = dir_of(path) + "/" + (temp_stem.empty() ? default_stem(path) : temp_stem) + "XXXXXX";
    // mkostemp creates with O_EXCL and mode 0600, so nobody else can have the
    // file open or have put a link there.
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        temp_.clear();
        return fail(std::string("cannot create temporary file: ") + std::strerror(errno));
    }
    // Held until the rename, so that remove_stale_temps() elsewhere leaves a live temporary alone.
    if (::flock(fd_, LOCK_EX) != 0) return fail(std::string("cannot lock temporary file: ") + std::strerror(errno));
    if ((mode & 07777) != 0600 && ::fchmod(fd_, mode & 07777) != 0) return fail("cannot set mode");
    return true;
}

bool AtomicFile::append(const void* data, size_t size) {
    if (fd_ < 0 || failed_) return false;
    if (size > max_size_ - written_) return fail("too large");
    if (!write_fully(fd_, static_cast<const uint8_t*>(data), size))
        return fail(std::string("write failed: ") + std::strerror(errno));
    written_ += size;
    if (written_ - flushed_ >= kWritebackStep) {
        // Start writing what we have; the final fsync then waits only for the rest.
        ::sync_file_range(fd_, static_cast<off64_t>(flushed_), static_cast<off64_t>(written_ - flushed_),
                          SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }
    return true;
}

bool AtomicFile::commit(bool replace) { return commit_as(path_, replace); }

bool AtomicFile::commit_as(const std::string& path, bool replace) {
    if (fd_ < 0 || failed_) return false;
    path_ = path;
    if (::fsync(fd_) != 0) return fail(std::string("sync failed: ") + std::strerror(errno));
    // The descriptor (and its lock) stays open across the rename; the data is already on disk.
    const bool moved = replace ? ::rename(temp_.c_str(), path_.c_str()) == 0 : rename_no_replace(temp_, path_);
    if (!moved) return fail(replace ? std::string("rename failed: ") + std::strerror(errno) : "name taken");
    temp_.clear();
    ::close(fd_);
    fd_ = -1;
    sync_directory(dir_of(path_));  // the rename happened; a failure here leaves only its durability unconfirmed
    return true;
}

void AtomicFile::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

bool AtomicFile::fail(const std::string& why) {
    error_ = why;
    failed_ = true;
    abandon();
    return false;
}

}  // namespace zelmor::platform
