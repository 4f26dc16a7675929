#include "wallet_cli/wallet_session.h"

#include "core/printable.h"
#include "platform/file_lock.h"
#include "wallet_cli/console.h"

#include <filesystem>
#include <ostream>

using zelmor::printable;

namespace wallet_cli {

Session::Session(zelmor::Wallet& wallet, const std::string& wallet_file, const std::string& password,
                 const bool& connected, JournalBridge& journal, std::ostream& out)
    : wallet_(wallet),
      wallet_file_(wallet_file),
      password_(password),
      connected_(connected),
      journal_(journal),
      out_(out) {}

Session::~Session() = default;

bool Session::save_wallet() {
    if (wallet_.save_to_file(wallet_file_, password_)) return true;
    out_ << RED << "[Error] The wallet file could not be saved: " << wallet_file_ << "\n" << RESET;
    return false;
}

void Session::warn_unsaved() {
    out_ << YELLOW << "[Warning] The change is kept only while the program runs; it is saved once the wallet file "
                      "can be written again.\n"
         << RESET;
}

bool Session::lock_written_folder(const std::string& folder, bool wallet_folder, bool make) {
    std::error_code ec;
    // The transfer folders are made by their first user anyway; the lock goes in first.
    if (make) std::filesystem::create_directories(folder.empty() ? "." : folder, ec);
    std::filesystem::path canonical = std::filesystem::weakly_canonical(folder.empty() ? "." : folder, ec);
    if (ec) canonical = folder;
    const std::string key = canonical.string();
    if (folder_locks_.count(key) != 0) return true;
    auto lock = std::make_unique<zelmor::platform::FileLock>();
    std::string error;
    switch (lock->acquire((std::filesystem::path(folder.empty() ? "." : folder) / kFolderLockFile).string(), error)) {
        case zelmor::platform::FileLock::Result::locked:
            // Nothing of the wallet's stays behind in a folder it used (the repository a newcomer
            // mines in, the received files' folder).
            lock->remove_when_released();
            folder_locks_.emplace(key, std::move(lock));
            return true;
        case zelmor::platform::FileLock::Result::busy:
            if (wallet_folder) {
                out_ << RED << "\n  [Error] Another zelmor-wallet program is using the wallet folder "
                     << printable(folder) << ".\n  Close it first; two programs on one wallet lose each other's changes.\n"
                     << RESET << std::flush;
            } else {
                out_ << RED << "[Error] Another zelmor-wallet program is using the folder " << printable(folder)
                     << " (HTLC records or file transfers).\n"
                     << "        Close it first, or start this wallet in a working folder of its own.\n"
                     << RESET << std::flush;
            }
            return false;
        case zelmor::platform::FileLock::Result::failed:
            // A folder where not even the lock file can be made cannot hold a save either;
            // that is reported at the first save. Nothing else writes here meanwhile.
            if (wallet_folder) {
                out_ << YELLOW << "[Warning] The wallet folder could not be locked (" << printable(error) << ").\n"
                     << RESET;
            }
            return true;
    }
    return true;
}

void Session::say_offline() {
    out_ << RED << "[Error] This function requires a connection to the node: connect with option 7 (Synchronize "
                   "with the Node).\n"
         << RESET;
}

bool Session::node_screen_ready() {
    if (!connected_) {
        say_offline();
        return false;
    }
    journal_.settle();
    // Lost while the journal was looked at: that failure's line has just said so, with option 7.
    return connected_;
}

}  // namespace wallet_cli
