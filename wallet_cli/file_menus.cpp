// File transfer menus.

#include "wallet_cli/console.h"
#include "wallet_cli/wallet_app.h"

#include <ostream>

using namespace wallet_cli;

void WalletApp::send_file_znft() {
    if (!connected) {
        out << RED << "[Error] This function requires a connection to the node.\n" << RESET;
        return;
    }
    out << YELLOW << "[Info] File transfers are not available in this build yet.\n" << RESET;
}

void WalletApp::manage_file_transfers() {
    if (!connected) {
        out << RED << "[Error] This function requires a connection to the node.\n" << RESET;
        return;
    }
    out << YELLOW << "[Info] File transfers are not available in this build yet.\n" << RESET;
}
