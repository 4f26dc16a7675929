// The command line of zelmor-wallet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wallet_cli {

struct WalletOptions {
    std::string wallet_file = "zelmor_wallet.dat";
    std::string rpc_host;  // empty: offline, unless an option asks for a connection
    uint16_t rpc_port = 8332;
    bool auto_connect = false;
    bool help = false;  // the walk stopped at --help or -h
};

// Walks the arguments (without the program name) in order; later options override earlier
// ones, and --help/-h ends the walk where it stands. A connection option without --rpchost
// connects to 127.0.0.1. Throws std::runtime_error for an unknown argument, an option whose
// value is missing, an empty --wallet, a --rpchost that is not a dotted IPv4 address, and a
// --rpcport value that is not a decimal port number from 1 to 65535.
WalletOptions parse_command_line(const std::vector<std::string>& args);

std::string help_text();

}  // namespace wallet_cli
