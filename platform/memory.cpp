#include "platform/memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ where it applies
#include <new>
#include <system_error>
#include <thread>

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELMOR_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZELMOR_LEAK_CHECKED 1
#endif
#if defined(ZELMOR_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace zelmor::platform {

void return_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// A full block's outputs (about 4 MB of TxOut) stay below it; the largest request bodies (8 MiB) do not.
constexpr int kNodeMmapThreshold = 4 << 20;

void use_node_allocator_settings() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, kNodeMmapThreshold);
#endif
}

namespace {

size_t round_up(size_t bytes, size_t to) { return (bytes + to - 1) / to * to; }

// Below this a table comes from the heap: a mapping per small table would cost a system call and a page each.
constexpr size_t kMappedFrom = size_t{64} << 10;

// The length mapped for a block of `bytes` (the same whether huge pages were asked for or not, so that
// free_table needs only the size).
size_t mapped_length(size_t bytes) { return bytes >= kHugePageBytes ? round_up(bytes, kHugePageBytes) : bytes; }

// The leak checker scans the heap, not mappings: what a mapped table points to (an unspent output's
// out-of-line part) would read as leaked unless the table is named as a root.
void* mapped_root(void* block, size_t length) {
#if defined(ZELMOR_LEAK_CHECKED)
    __lsan_register_root_region(block, length);
#else
    (void)length;
#endif
    return block;
}

// Unmaps `piece` bytes at a time: unmapping holds the process's mapping lock while the kernel takes the pages
// back, so a thread that maps memory meanwhile (a malloc growing the heap) waits for one piece rather than for
// the whole block. A huge block starts on a huge page, so pieces of a huge page's length split none.
void unmap(void* block, size_t length, size_t piece) {
#if defined(ZELMOR_LEAK_CHECKED)
    __lsan_unregister_root_region(block, length);
#endif
    auto* at = static_cast<unsigned char*>(block);
    for (size_t done = 0; done < length; done += piece) ::munmap(at + done, std::min(piece, length - done));
}

}  // namespace

void* allocate_table(size_t bytes, bool huge_pages) {
    if (bytes < kMappedFrom) {
        void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    const size_t length = mapped_length(bytes);
    const bool huge = huge_pages && bytes >= kHugePageBytes;
    // A huge page must start at a 2 MiB boundary: map a margin and cut off what lies outside it.
    const size_t mapped = huge ? length + kHugePageBytes : length;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (!huge) return mapped_root(p, length);
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = round_up(start, kHugePageBytes);
    if (aligned > start) ::munmap(p, aligned - start);
    const uintptr_t end = aligned + length;
    if (start + mapped > end) ::munmap(reinterpret_cast<void*>(end), start + mapped - end);
    // Advice only: a kernel without transparent huge pages backs the block with small ones.
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return mapped_root(reinterpret_cast<void*>(aligned), length);
}

void free_table(void* block, size_t bytes) noexcept {
    if (!block) return;
    if (bytes < kMappedFrom) {
        std::free(block);
        return;
    }
    const size_t length = mapped_length(bytes);
    unmap(block, length, length);
}

struct TablePrefault::Work {
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::thread thread;
};

namespace {

// Each page is written where it lies (adding zero leaves what it holds), one huge page at a time so that a stop
// waits for at most one. Not madvise(MADV_POPULATE_WRITE): that holds the process's mapping lock while the
// kernel zeroes a huge page, or compacts memory for one, and every mmap or brk of the table's writer (a
// malloc) would wait behind it; a fault takes only the lock of the one mapping.
void bring_in(unsigned char* block, size_t bytes, const std::atomic<bool>& stop, std::atomic<bool>& finished) {
    constexpr size_t kPage = 4096;
    for (size_t at = 0; at < bytes; at += kHugePageBytes) {
        if (stop.load(std::memory_order_relaxed)) return;
        const size_t end = std::min(bytes, at + kHugePageBytes);
        for (size_t page = at; page < end; page += kPage)
            __atomic_fetch_add(block + page, static_cast<unsigned char>(0), __ATOMIC_RELAXED);
    }
    finished.store(true, std::memory_order_release);
}

}  // namespace

TablePrefault::TablePrefault() noexcept = default;
TablePrefault::~TablePrefault() { stop(); }
TablePrefault::TablePrefault(TablePrefault&& other) noexcept = default;
TablePrefault& TablePrefault::operator=(TablePrefault&& other) noexcept {
    if (this != &other) {
        stop();
        work_ = std::move(other.work_);
    }
    return *this;
}

bool TablePrefault::start(void* block, size_t bytes) {
    stop();
    if (!block || bytes < kMappedFrom) return false;
    try {
        auto work = std::make_unique<Work>();
        Work& w = *work;
        w.thread = std::thread(
            [block, bytes, &w] { bring_in(static_cast<unsigned char*>(block), bytes, w.stop, w.finished); });
        work_ = std::move(work);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

void TablePrefault::stop() noexcept {
    if (!work_ || !work_->thread.joinable()) return;
    work_->stop.store(true, std::memory_order_relaxed);
    work_->thread.join();  // cannot throw here: the thread was started by this object and is not this one
}

bool TablePrefault::finished() const noexcept {
    return work_ && work_->finished.load(std::memory_order_acquire);
}

TableRelease& TableRelease::operator=(TableRelease&& other) noexcept {
    if (this != &other) {
        wait();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void TableRelease::free(void* block, size_t bytes) noexcept {
    wait();
    if (!block) return;
    if (bytes >= kMappedFrom) {
        try {
            thread_ = std::thread([block, bytes] { unmap(block, mapped_length(bytes), kHugePageBytes); });
            return;
        } catch (...) {  // no thread to be had: freed here
        }
    }
    free_table(block, bytes);
}

void TableRelease::wait() noexcept {
    if (thread_.joinable()) thread_.join();
}

}  // namespace zelmor::platform
