// Helpers for tests that listen: everything binds to 127.0.0.1.
#pragma once

#include <cstdint>

namespace zelmor::test {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read, released).
uint16_t free_loopback_port();

}  // namespace zelmor::test
