// What the console keeps of one opened wallet beside its screens: the saves of its file, the locks
// that keep a second program out of the folders it writes, and the refusal of a screen that needs
// the node.
//
// Ownership: the wallet, the file name, the password, the connection flag, the journal bridge and
// the stream are borrowed and must outlive the session; the session reads them at each call (the
// password is set after start-up's questions, the flag changes with the connection). It owns the
// folder locks, released when it goes. Not copied or moved: it holds references and locks.
#pragma once

#include "wallet/wallet.h"
#include "wallet_cli/journal_bridge.h"

#include <iosfwd>
#include <map>
#include <memory>
#include <string>

namespace zelmor::platform {
class FileLock;
}  // namespace zelmor::platform

namespace wallet_cli {

class Session {
public:
    // Beside the wallet file and in each folder the wallet writes to: held (flock) by the one
    // program that has the folder open.
    static constexpr const char* kFolderLockFile = ".zelmor-wallet.lock";

    Session(zelmor::Wallet& wallet, const std::string& wallet_file, const std::string& password,
            const bool& connected, JournalBridge& journal, std::ostream& out);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Saves with the password; a failure is reported and returns false.
    bool save_wallet();
    // After a failed save: the change stays in memory only; says so.
    void warn_unsaved();

    // The lock of a folder the wallet writes to (its own, the records', the transfers'), held until
    // the session ends; false, after saying which folder is in use, when another program holds it.
    // `wallet_folder`: the wallet file's folder, named so. `make`: the folder is created first when
    // missing.
    bool lock_written_folder(const std::string& folder, bool wallet_folder = false, bool make = false);

    // The refusal of a screen that needs the node, naming the option that connects.
    void say_offline();
    // Before the first question of a screen that needs the node: the journal settled. False when
    // the node is not there, or stopped answering during that look, after the one line that says
    // the wallet is offline and that option 7 connects.
    bool node_screen_ready();

private:
    zelmor::Wallet& wallet_;
    const std::string& wallet_file_;
    const std::string& password_;
    const bool& connected_;
    JournalBridge& journal_;
    std::ostream& out_;
    // Held folder locks by canonical folder: the wallet file's from start-up, the records' and
    // transfers' folders from their first use.
    std::map<std::string, std::unique_ptr<zelmor::platform::FileLock>> folder_locks_;
};

}  // namespace wallet_cli
