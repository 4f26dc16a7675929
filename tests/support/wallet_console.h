// Driving the console wallet from a script: typed input in, screen text out, waits and the
// clock recorded, in a working directory of its own.
#pragma once

#include "support/text.h"
#include "support/wallet_node.h"
#include "support/tx_support.h"
#include "wallet_cli/wallet_app.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zelmor::test {

// A fresh directory that is the working directory while the object lives.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

// The streams, waits and clock of one console session.
struct ConsoleScript {
    std::istringstream in;
    std::ostringstream out;
    std::vector<int> waits;  // seconds asked of the sleep function
    int64_t now = 1'700'000'000;
    // Keys typed during a long wait (Enter or q leave it); empty: no key can be read apart
    // from the lines, as when the input is not a terminal.
    std::function<int(int timeout_ms)> read_key;

    explicit ConsoleScript(const std::string& typed = "");
    ConsoleIo io();
    // The screen without colour escapes.
    std::string text() const;
};

std::string strip_ansi(const std::string& s);

// Writes a wallet file holding the key, as the wallet library does.
void write_wallet_file(const std::string& path, const std::vector<uint8_t>& key, const std::string& password,
                       const std::string& label = "Test wallet");

inline const std::string kTestPassword = "correct1horse";
inline const std::string kTestWalletFile = "zelmor_wallet.dat";

// The keys of the console tests, by their fill byte: the wallet's own (a WalletSession's unless told
// otherwise) and the one it pays.
inline constexpr uint8_t kMe = 0x33;
inline constexpr uint8_t kFriend = 0x44;

// Keystrokes of one payment of `coins` to the friend, without a message, confirmed.
inline std::string pay_keys(const std::string& coins) { return "3\n" + address(kFriend) + "\n" + coins + "\nn\ns\n\n"; }
// Keystrokes of a second payment to the friend that the wallet warns about, answered no.
inline std::string pay_again_declined() { return "3\n" + address(kFriend) + "\nn\n\n"; }

// A scratch directory with a wallet file for one key, a scripted node, and once started a
// console over them. Members are destroyed console first, directory last.
struct WalletSession {
    ScratchDir dir;
    WalletNode node;
    std::vector<uint8_t> key;
    std::unique_ptr<ConsoleScript> script;
    std::unique_ptr<WalletApp> app;
    // Handed to the console that start() makes (see ConsoleScript::read_key).
    std::function<int(int timeout_ms)> read_key;

    explicit WalletSession(uint8_t key_fill = kMe);
    ~WalletSession();

    // Unlocks the wallet (connecting to the node when asked) with `typed` queued after the
    // password.
    WalletApp& start(const std::string& typed, bool connect = true);
    // start, then the menu over `typed`; the screen of the menu without colours.
    std::string run(const std::string& typed, bool connect = true);
    // The screen from the start, with colours.
    std::string screen() const { return script->out.str(); }
};

}  // namespace zelmor::test
