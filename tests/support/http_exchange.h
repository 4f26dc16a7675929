// Raw HTTP over loopback for tests of the RPC server, and running a command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelmor::test {

struct ExchangeOptions {
    int pause_ms = 0;              // between the parts
    const char* from_ip = nullptr;  // local loopback address to send from (e.g. "127.0.0.2")
    int timeout_ms = 10000;         // for connecting and for each read
};

// Connects to 127.0.0.1:port, sends the parts in order, then reads until the
// server closes. Returns the bytes received ("" when nothing came).
std::string http_exchange(uint16_t port, const std::vector<std::string>& parts, const ExchangeOptions& options = {});

// A POST of body to "/" that asks for the connection to close after the reply.
std::string http_post(const std::string& body);

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output
};

// Runs a shell command and captures its standard output.
CommandResult run_command(const std::string& command);

}  // namespace zelmor::test
