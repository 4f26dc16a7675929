// The node's RPC server on 127.0.0.1 for the HTTP benchmark: the real server class and method table
// over a chain where one address has 200 payments. Prints "<port> <address>" once it listens, and
// serves until its standard input closes.
#include "support/history_chain.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: rpc_http_bench_server PORT\n";
        return 1;
    }
    const auto port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
    zelmor::bench::HistoryChain chain(port);
    std::cout.setstate(std::ios::failbit);  // the server's own progress lines
    if (!chain.server().start()) return 1;
    std::cout.clear();
    std::cout << port << " " << chain.address << std::endl;
    for (int c; (c = std::getchar()) != EOF;) {
    }
    chain.server().stop();
    return 0;
}
