#include "support/loopback.h"

#include "platform/socket.h"

#include <stdexcept>

namespace zelmor::test {

uint16_t free_loopback_port() {
    platform::Socket s = platform::open_tcp();
    if (!s || !platform::bind_ipv4(s, "127.0.0.1", 0)) throw std::runtime_error("cannot bind 127.0.0.1:0");
    auto local = platform::local_endpoint(s);
    if (!local || local->port == 0) throw std::runtime_error("cannot read the bound port");
    return local->port;
}

}  // namespace zelmor::test
