// The process's heap, as far as the allocator lets a program steer it.
#pragma once

#include <cstddef>

namespace zelmor::platform {

// Hands free heap pages back to the system where the allocator can (glibc's malloc_trim); a no-op
// elsewhere. Worth calling after a large amount was freed at once, so that memory a departed peer
// held does not stay with the process.
void return_free_memory();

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

}  // namespace zelmor::platform
