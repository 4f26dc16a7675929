// The one way files that must survive a crash are written.
//
// A file is never rewritten in place. The new content goes to a temporary file
// in the same directory (so the final rename stays within one file system),
// created exclusively with the requested mode and never through a link; every
// write is checked; the data reaches the disk (fsync) before the temporary
// file takes the final name (rename), and the directory is synced after it so
// that the rename itself survives a power cut.
//
// What a crash can leave behind: the old file or the new one, whole, and at
// most a temporary file beside it. Temporary files are named
//   <dir>/.<name>.tmp-XXXXXX      (XXXXXX random)
// unless the caller names its own stem; remove_stale_temps() deletes them and
// is called by the owner of the file when it starts. A writer holds a lock on
// its temporary file (flock) while it is open, so a temporary that another
// thread or process is still writing is never taken for a stale one.
//
// A failed write leaves the old file untouched and removes its temporary
// file. Nothing here prints; failures come back as false with a short reason.
// Not thread-safe per object; different objects may write at once, even to the
// same path (the last rename wins, each file whole).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zelmor::platform {

constexpr uint64_t kNoSizeCap = UINT64_MAX;

// Writes `data` to `path` as described above. False, with the old file left as
// it was, when data is larger than max_size (nothing is created then) or when
// any step fails; *error (if given) then says which.
bool write_file_atomically(const std::string& path, std::span<const uint8_t> data, mode_t mode = 0600,
                           uint64_t max_size = kNoSizeCap, std::string* error = nullptr);
bool write_file_atomically(const std::string& path, const std::string& data, mode_t mode = 0600,
                           uint64_t max_size = kNoSizeCap, std::string* error = nullptr);

// True when nothing is at `path` or a regular file is (links not followed).
// A rename replaces whatever holds the name, so a caller whose path comes from
// outside asks this first: a device, a pipe or a directory is never replaced.
bool replaceable_path(const std::string& path);

// Writes all `size` bytes to `fd`, retrying short writes and EINTR; false on any other failure.
bool write_fully(int fd, const void* data, size_t size);

// Deletes the temporary files an interrupted write of `path` left behind.
void remove_stale_temps(const std::string& path);
// Deletes every file in `dir` whose name is `stem` followed by six characters
// (the temporaries of an AtomicFile created with that stem).
void remove_stale_temps_with_stem(const std::string& dir, const std::string& stem);

// The same writer for content that arrives in pieces (a received file): the
// temporary file is created by open(), filled by append(), and takes the final
// name only in commit(). Destroying the object before commit() removes the
// temporary file. Writeback starts while the data arrives, so the sync in
// commit() waits only for the tail.
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file for `path`. `temp_stem` replaces the default
    // ".<name>.tmp-" prefix when given. False when it cannot be created.
    bool open(const std::string& path, mode_t mode = 0600, uint64_t max_size = kNoSizeCap,
              const std::string& temp_stem = "");
    // False when the write fails or would pass max_size; the object is then
    // failed and commit() refuses.
    bool append(const void* data, size_t size);
    // Syncs the data and gives the temporary file its final name: replacing an
    // existing file, or, with replace false, refusing when anything (a file, a
    // directory, a link, never followed) holds the name. False, with the
    // temporary file removed, when a step fails.
    bool commit(bool replace = true);
    // The same under another name in the same directory (a name chosen only
    // once the content is complete).
    bool commit_as(const std::string& path, bool replace);
    // Removes the temporary file; the final name is not touched.
    void abandon();

    bool is_open() const { return fd_ >= 0; }
    uint64_t size() const { return written_; }
    const std::string& temp_path() const { return temp_; }
    const std::string& error() const { return error_; }

private:
    bool fail(const std::string& why);

    int fd_ = -1;
    std::string path_;
    std::string temp_;
    std::string error_;
    uint64_t max_size_ = kNoSizeCap;
    uint64_t written_ = 0;
    uint64_t flushed_ = 0;  // bytes whose writeback was started
    bool failed_ = false;
};

}  // namespace zelmor::platform
