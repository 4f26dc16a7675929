// zelmor-wallet: the interactive console wallet.

#include "core/printable.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "wallet_cli/command_line.h"
#include "wallet_cli/wallet_app.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    zelmor::platform::set_console_utf8();
    zelmor::platform::ignore_sigpipe();
    zelmor::platform::install_terminal_restoring_stop_signals();
    try {
        const wallet_cli::WalletOptions options =
            wallet_cli::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (options.help) {
            std::cout << wallet_cli::help_text() << std::flush;
            return 0;
        }
        WalletApp app(options.wallet_file, options.rpc_host, options.rpc_port, options.auto_connect);
        app.run();
    } catch (const WalletApp::ShownRefusal&) {
        std::cout << std::flush;  // the screen has said why, once
        return 1;
    } catch (const std::exception& e) {
        std::cout << std::flush;
        // The reason may quote what a node, a file or another wallet said.
        std::cerr << "Critical error: " << zelmor::printable(e.what()) << "\n";
        return 1;
    }
    return 0;
}
