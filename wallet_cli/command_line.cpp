#include "wallet_cli/command_line.h"

#include "platform/socket.h"
#include "wallet_cli/wallet_app.h"

#include <cctype>
#include <stdexcept>

namespace wallet_cli {
namespace {

// The whole text must be a decimal port number; anything else is refused rather than
// guessed at (a wrapped or partly read port would dial a node nobody asked for).
uint16_t parse_port(const std::string& text) {
    uint32_t value = 0;
    bool ok = !text.empty() && text.size() <= 5;
    for (char c : text) {
        if (!ok || !std::isdigit(static_cast<unsigned char>(c))) {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!ok || value < 1 || value > 65535) {
        throw std::runtime_error("Invalid value for --rpcport: '" + text + "' (expected a port from 1 to 65535)");
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

WalletOptions parse_command_line(const std::vector<std::string>& args) {
    WalletOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool takes_value = a == "--wallet" || a == "--rpchost" || a == "--rpcport";
        if (takes_value && i + 1 >= args.size()) {
            throw std::runtime_error("Missing value for " + a + " (use --help for usage information)");
        }
        if (a == "--wallet") {
            o.wallet_file = args[++i];
            // An unset variable in a script: there is no file to create or open.
            if (o.wallet_file.empty())
                throw std::runtime_error("Invalid value for --wallet: '' (expected a file name)");
        } else if (a == "--rpchost") {
            // The client dials dotted IPv4 only: a host name would be taken here and then fail as
            // "could not connect" while a node runs at the address the user meant.
            const std::string& host = args[++i];
            if (!zelmor::platform::parse_ipv4(host)) {
                throw std::runtime_error("Invalid value for --rpchost: '" + host +
                                         "' (expected an IPv4 address such as 127.0.0.1)");
            }
            o.rpc_host = host;
            o.auto_connect = true;
        } else if (a == "--rpcport") {
            o.rpc_port = parse_port(args[++i]);
            o.auto_connect = true;
        } else if (a == "--testnet") {
            o.rpc_port = 18332;
            o.auto_connect = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
            return o;
        } else {
            // A typo, or an option of another program, must not open the wallet as if
            // nothing had been asked (--version would start the create-wallet dialog).
            throw std::runtime_error("Unknown option: " + a + " (use --help for usage information)");
        }
    }
    if (o.auto_connect && o.rpc_host.empty()) o.rpc_host = "127.0.0.1";
    return o;
}

std::string help_text() {
    return "Zelmor Wallet CLI " + WalletApp::WALLET_VERSION + "\n\n" +
           "Usage:  zelmor-wallet [options]\n\n"
           "Options:\n"
           "  --wallet  <file>   Wallet file  (default: zelmor_wallet.dat)\n"
           "  --rpchost <host>   Host RPC of the node  (automatic connection)\n"
           "  --rpcport <port>   Port RPC of the node\n"
           "  --testnet          Connect to the testnet (port 18332)\n"
           "  --help, -h         Show this help\n\n"
           "No arguments: the wallet starts in OFFLINE mode.\n"
           "Use option 7 in the menu to manually connect to a node.\n\n"
           "ZNFT (Zelmors File Transfer Protocol):\n"
           "  Option 13: Send encrypted file to another wallet (direct P2P)\n"
           "  Option 14: View and download incoming transfers\n"
           "  The files are encrypted with AES-256-GCM + ECIES secp256k1\n";
}

}  // namespace wallet_cli
