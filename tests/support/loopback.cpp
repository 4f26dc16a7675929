#include "support/loopback.h"

#include "platform/socket.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace zelmor::test {

namespace {

// The ports to pick from: below the kernel's local port range when there is room, else above it.
std::pair<uint32_t, uint32_t> ports_to_pick_from() {
    uint32_t low = 32768, high = 60999;  // Linux's default range
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    uint32_t l = 0, h = 0;
    if (range >> l >> h && l <= h && h <= 65535) {
        low = l;
        high = h;
    }
    if (low > 11000) return {10000, low - 1};
    return {high + 1, 65535};
}

bool bindable(const std::string& ip, uint16_t port) {
    platform::Socket s = platform::open_tcp();
    return s && platform::bind_ipv4(s, ip, port);
}

}  // namespace

uint16_t free_loopback_port(const std::string& ip) {
    static thread_local std::mt19937 random(std::random_device{}());
    const auto [first, last] = ports_to_pick_from();
    if (first <= last) {
        std::uniform_int_distribution<uint32_t> pick(first, last);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<uint16_t>(pick(random));
            if (bindable(ip, port)) return port;
        }
    }
    // No room outside the range (or all of it taken): one the kernel picks.
    platform::Socket s = platform::open_tcp();
    if (!s || !platform::bind_ipv4(s, ip, 0)) throw std::runtime_error("cannot bind " + ip + ":0");
    auto local = platform::local_endpoint(s);
    if (!local || local->port == 0) throw std::runtime_error("cannot read the bound port");
    return local->port;
}

}  // namespace zelmor::test
