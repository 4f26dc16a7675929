// Helpers for tests that listen: everything binds to a loopback address (127.0.0.0/8).
#pragma once

#include <cstdint>
#include <string>

namespace zelmor::test {

// A TCP port on `ip` that was free a moment ago, for a listener that binds it next. Picked at random outside
// the range the kernel hands out to outgoing connections (and to port 0), so that neither another test's
// connection nor another test asking for port 0 can take it in between; tests run side by side.
uint16_t free_loopback_port(const std::string& ip = "127.0.0.1");

}  // namespace zelmor::test
