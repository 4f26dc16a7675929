// Making a file's data durable while the file is still being written, for a file written through a handle that
// offers no such call (the storage library's). Without it the sync after the last byte waits for the disk to
// take every byte the file was given (and, behind a drive's or a virtual disk's cache, for that cache to be
// flushed); with it the completed ranges are written and synced as they come, and the last sync finds only the
// tail left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zelmor::platform {

// The background writeback of one file, reached by name, on a thread of its own. Best effort by design: it
// makes only writes and syncs that the owner's own sync would make anyway, so it changes no byte, and the
// owner's sync still reports every write error (each open handle of a file is told of a failed writeback). A
// path that does not name a regular file, or cannot be opened, leaves the object inert: no thread, and every
// call does nothing. written_up_to may be called from any one thread at a time.
class Writeback {
public:
    // Opens `path` read-only (never through a link, never a pipe or a device).
    explicit Writeback(const std::string& path);
    // Returns once a sync in progress ends; the owner's own sync follows.
    ~Writeback();
    Writeback(const Writeback&) = delete;
    Writeback& operator=(const Writeback&) = delete;

    // The file holds its first `end` bytes as written data. Never waits for the disk: the owner may hold a
    // lock that others wait for.
    void written_up_to(uint64_t end);
    bool active() const { return fd_ >= 0; }

private:
    void run();

    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t written_ = 0;  // guarded by mutex_
    bool stop_ = false;     // guarded by mutex_
    std::thread thread_;
};

// Makes a rename (or a creation or removal) in `dir` survive a power cut; false when the directory cannot be
// opened or synced.
bool sync_directory(const std::string& dir);

}  // namespace zelmor::platform
