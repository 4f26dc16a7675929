// The process's heap, as far as the allocator lets a program steer it.
#pragma once

#include <cstddef>

namespace zelmor::platform {

// Hands free heap pages back to the system where the allocator can (glibc's malloc_trim); a no-op
// elsewhere. Worth calling after a large amount was freed at once, so that memory a departed peer
// held does not stay with the process.
void return_free_memory();

}  // namespace zelmor::platform
