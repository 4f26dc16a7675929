// The process's heap, as far as the allocator lets a program steer it.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>

namespace zelmor::platform {

// Hands free heap pages back to the system where the allocator can (glibc's malloc_trim); a no-op
// elsewhere. Worth calling after a large amount was freed at once, so that memory a departed peer
// held does not stay with the process.
void return_free_memory();

// The allocator settings the node runs with, set once at its start before any thread: buffers of 4 MiB and
// more (the large request bodies) are mapped, and go back to the system when freed. The threshold is fixed:
// with glibc's adaptive one, one freed 8 MiB body would raise it, and later bodies would stay in the heap
// after use, so the process would grow well past the request-memory budget of the RPC server. It is not
// lower because a block's own buffers (its outputs, its wire bytes, the entries it adds) would then be mapped
// afresh and faulted in page by page for every block, which more than doubled the time of a replay. A no-op
// elsewhere. A benchmark of the node's start-up calls it too, so that it pays for its memory as the node does.
void use_node_allocator_settings();

// Zero-filled memory for a large table, mapped from the system rather than taken from the heap: its pages
// are zeroed by the kernel as they are first touched (so a new table costs nothing until it is filled), and
// it goes back to the system whole when freed. With `huge_pages`, a block of 2 MiB or more is aligned to
// 2 MiB and the kernel is asked to back it with huge pages (a table read at random then costs far fewer
// address-translation misses); small blocks never are, so a small table does not hold 2 MiB. Throws
// std::bad_alloc when the memory cannot be had. The block is freed with free_table and the same size.
void* allocate_table(size_t bytes, bool huge_pages);
void free_table(void* block, size_t bytes) noexcept;

// The size of a huge page the tables are aligned to.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Brings a table's pages in (as if each were written, leaving what they hold) on a thread of its own, so that
// the thread that later fills the table finds them mapped: first touching a huge page zeroes 2 MiB at once,
// and may wait while the kernel compacts memory for it. Until stop() has returned the block must stay mapped
// and no other thread may touch it; the destructor, start() and a move-assignment stop the work they replace.
// Movable: the work goes with the object.
class TablePrefault {
public:
    TablePrefault() noexcept;
    ~TablePrefault();
    TablePrefault(TablePrefault&& other) noexcept;
    TablePrefault& operator=(TablePrefault&& other) noexcept;
    TablePrefault(const TablePrefault&) = delete;
    TablePrefault& operator=(const TablePrefault&) = delete;

    // Starts bringing in a block from allocate_table (any earlier work stopped first). False, with nothing
    // started, for a block taken from the heap (too small to be worth a thread) or when no thread can be had.
    bool start(void* block, size_t bytes);
    // Ends the work: waits for at most the huge page (or 2 MiB of small pages) being brought in. Pages not
    // reached are faulted by whoever touches them first.
    void stop() noexcept;
    // True once every page of the block last started has been brought in (it stays so after a stop; it never
    // becomes so when the stop came first).
    bool finished() const noexcept;

private:
    struct Work;
    std::unique_ptr<Work> work_;
};

// Frees a table's block (as free_table does) on a thread of its own, so that the thread that let go of it does
// not wait while the kernel takes every page back: unmapping 8 MiB of small pages costs milliseconds. It is
// unmapped a piece at a time, so that the other threads' own mappings (a malloc) wait for a piece at most. Movable:
// the work goes with the object; the destructor and a move-assignment wait for the work they replace.
class TableRelease {
public:
    TableRelease() noexcept = default;
    ~TableRelease() { wait(); }
    TableRelease(TableRelease&& other) noexcept = default;
    TableRelease& operator=(TableRelease&& other) noexcept;
    TableRelease(const TableRelease&) = delete;
    TableRelease& operator=(const TableRelease&) = delete;

    // Frees a block from allocate_table, which no one may touch any more: a mapped one on a thread of its own
    // where one can be had, any other here and now. Waits first for the block given before.
    void free(void* block, size_t bytes) noexcept;
    // Returns once the block given last has been freed.
    void wait() noexcept;

private:
    std::thread thread_;
};

}  // namespace zelmor::platform
