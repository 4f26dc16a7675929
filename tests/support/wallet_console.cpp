/*
 * Runs the console wallet against in-memory streams. ConsoleScript feeds typed input, captures
 * output, and records sleeps against a fixed clock. WalletSession writes a password-protected
 * wallet file into a scratch working directory, scripts the node's height and tip time, then
 * starts a WalletApp over them. start() must run before run() or screen(), which use the script it
 * creates.
 */
#include "support/wallet_console.h"

#include "core/crypto.h"
#include "wallet/wallet.h"

#include <atomic>
#include <cctype>
#include <stdexcept>
#include <unistd.h>

namespace zelmor::test {

ScratchDir::ScratchDir() {
    static std::atomic<int> counter{0};
    previous_ = std::filesystem::current_path();
    // The process id plus a per-process counter keep paths distinct across concurrent test
    // processes and repeated sessions; a leftover directory of the same name is removed first.
    path_ = std::filesystem::temp_directory_path() /
            ("zelmor-wallet-cli-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
}

ConsoleScript::ConsoleScript(const std::string& typed) : in(typed) {}

ConsoleIo ConsoleScript::io() {
    ConsoleIo io(in, out);
    io.terminal_input = false;
    // Sleeps are recorded rather than performed, and the clock reads the script's own now, so
    // tests decide the time.
    io.sleep = [this](int seconds) { waits.push_back(seconds); };
    io.now = [this] { return now; };
    io.read_key = read_key;
    return io;
}

std::string ConsoleScript::text() const { return strip_ansi(out.str()); }

std::string strip_ansi(const std::string& s) {
    std::string plain;
    plain.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            size_t j = i + 2;
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
            // Only ESC [ followed by digits or semicolons and ending in m is dropped; any other
            // sequence is copied unchanged, escape byte included.
            if (j < s.size() && s[j] == 'm') {
                i = j;
                continue;
            }
        }
        plain.push_back(s[i]);
    }
    return plain;
}

void write_wallet_file(const std::string& path, const std::vector<uint8_t>& key, const std::string& password,
                       const std::string& label) {
    Wallet w;
    if (!w.import_from_private_key(key, label) || !w.save_to_file(path, password)) {
        throw std::runtime_error("cannot write test wallet file " + path);
    }
}

WalletSession::WalletSession(uint8_t key_fill) : key(private_key(key_fill)) {
    write_wallet_file(kTestWalletFile, key, kTestPassword);
    node.set_block_count(42);
}

WalletSession::~WalletSession() {
    app.reset();
    script.reset();
}

WalletApp& WalletSession::start(const std::string& typed, bool connect) {
    app.reset();
    // The password line goes first because unlocking the wallet reads it before any menu input.
    script = std::make_unique<ConsoleScript>(kTestPassword + "\n" + typed);
    script->read_key = read_key;
    // The chain's last block was just mined, by this console's clock.
    node.set_tip_time([this] { return script->now; });
    app = std::make_unique<WalletApp>(kTestWalletFile, connect ? "127.0.0.1" : "", node.port(), connect,
                                      script->io());
    return *app;
}

std::string WalletSession::run(const std::string& typed, bool connect) {
    start(typed, connect);
    // Output already in the stream when the menu starts is left out of the returned text.
    const size_t begin = script->out.str().size();
    app->run();
    return strip_ansi(script->out.str().substr(begin));
}

}  // namespace zelmor::test
