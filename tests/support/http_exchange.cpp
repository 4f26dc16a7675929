/*
 * Raw client side of the RPC server tests. http_exchange connects to the loopback server,
 * optionally from a chosen source address, sends the parts one after another with optional pauses,
 * then collects bytes until reading stops. http_post builds one request body for it, and
 * run_command captures a shell command's standard output and exit status.
 */
#include "support/http_exchange.h"

#include "platform/socket.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace zelmor::test {

std::string http_exchange(uint16_t port, const std::vector<std::string>& parts, const ExchangeOptions& options) {
    using namespace zelmor::platform;
    Socket s = open_tcp();
    // A failed bind or connect returns "", the same as a reply of no bytes.
    if (options.from_ip != nullptr && !bind_ipv4(s, options.from_ip, 0)) return "";
    if (!connect_ipv4(s, Ipv4Endpoint{0x7F000001, port}, options.timeout_ms)) return "";
    set_recv_timeout(s, options.timeout_ms);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 && options.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
        // When a send fails, the remaining parts are skipped but whatever the server already sent
        // is still read.
        if (!send_all(s, parts[i].data(), parts[i].size())) break;
    }
    std::string reply;
    char buf[65536];
    // The loop stops at the first read whose status is not ok, which includes a read timing out
    // after timeout_ms; everything gathered up to then is returned.
    for (;;) {
        IoResult r = recv_some(s, buf, sizeof buf);
        if (r.status != IoStatus::ok) break;
        reply.append(buf, r.bytes);
    }
    return reply;
}

std::string http_post(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    int status = ::pclose(pipe);
    // A command that did not exit normally, for example one killed by a signal, reports -1, the
    // same as a failed popen.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace zelmor::test
