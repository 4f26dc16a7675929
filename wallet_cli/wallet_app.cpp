// Start-up, the main menu and its inline options.

#include "wallet_cli/wallet_app.h"

#include "core/amount.h"
#include "core/crypto.h"
#include "core/printable.h"
#include "platform/terminal.h"
#include "wallet/mnemonic.h"
#include "wallet_cli/console.h"
#include "znft/znft_crypto.h"
#include "znft/znft_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

using namespace wallet_cli;
using zelmor::printable;

namespace {

constexpr int kUnlockAttempts = 3;
constexpr int kPasswordAttempts = 3;
// Length bounds on the new password, counted in bytes, so a multi-byte character counts more than
// once.
constexpr size_t kMinPassword = 8;
constexpr size_t kMaxPassword = 128;
constexpr int kRestoreAttempts = 3;
// 64 hex digits make a 32-byte private key.
constexpr size_t kPrivateKeyHexDigits = 64;

}  // namespace

const std::string WalletApp::WALLET_VERSION = "10.1.0";
const char* const WalletApp::DEFAULT_WALLET_FILE = "zelmor_wallet.dat";
// Relative names, so they resolve against the working directory.
const char* const WalletApp::HTLC_RECORDS_FILE = "zelmor_htlc_records.txt";
const char* const WalletApp::ZNFT_DB_DIR = "znft_transfers";
const char* const WalletApp::ZNFT_OUTPUT_DIR = "znft_received";

namespace wallet_cli {

bool file_exists(const std::string& path) {
    struct stat st;
    // Any successful stat counts, folders included; a stat that fails for any reason, such as a
    // denied permission, reads as no file.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace wallet_cli

// journal_ gets four callbacks that all reach back into this object: the connection flag, the node
// check after a failure, the wallet save and the clock.
WalletApp::WalletApp(const std::string& file, const std::string& host, uint16_t port, bool auto_conn,
                     ConsoleIo console)
    : wallet_file(file),
      rpc_host(host),
      rpc_port(port),
      auto_connect(auto_conn),
      in(*console.in),
      out(*console.out),
      io(std::move(console)),
      journal_(wallet, rpc, out,
               {[this] { return connected; },
                [this](std::chrono::steady_clock::time_point started) { check_node_after_failure(started); },
                [this] { return session_.save_wallet(); }, [this] { return io.now(); }}) {
    // An empty host is offered as the local address when the reader is later asked to connect.
    offered_host_ = host.empty() ? "127.0.0.1" : host;
    offered_port_ = port;
    // The destructor does not run for a constructor that throws, so the secrets are
    // wiped here on that road.
    try {
        // Start-up may throw on a refusal, exhausted attempts or an unsaved new wallet, and the
        // password may already be set by then.
        start_up();
    } catch (...) {
        zelmor::crypto::wipe_whole(password);
        zelmor::crypto::wipe_whole(db_key);
        throw;
    }
}

WalletApp::~WalletApp() {
    zelmor::crypto::wipe_whole(password);
    zelmor::crypto::wipe_whole(db_key);
}

// ---- Start-up -------------------------------------------------------------

void WalletApp::lock_folder() {
    // Two programs on one folder each keep their own copy of the wallet and the last save
    // wins: a contact added in one is silently lost. The lock is on the folder (a file beside
    // the wallet file); the other folders the wallet writes to are locked when first used.
    std::filesystem::path folder = std::filesystem::path(wallet_file).parent_path();
    // A wallet file named without a folder lives in the current directory.
    if (folder.empty()) folder = ".";
    if (!session_.lock_written_folder(folder.string(), true)) {
        // Thrown before any password question, so a second program on the same folder stops
        // without touching the file.
        throw ShownRefusal("The wallet folder is in use by another program.");
    }
}

void WalletApp::check_wallet_path() {
    if (file_exists(wallet_file)) {
        // The file is read before anyone is asked for a password no password can help with.
        const std::string problem = zelmor::Wallet::file_problem(wallet_file);
        if (problem.empty()) return;
        out << RED << "\n  File: " << printable(wallet_file) << "\n  " << printable(problem) << ".\n" << RESET
            << std::flush;
        throw ShownRefusal(problem);
    }
    // A new wallet is checked for a folder it can be saved in before any question is asked.
    const std::filesystem::path parent = std::filesystem::path(wallet_file).parent_path();
    const std::string folder = parent.empty() ? "." : parent.string();
    std::string problem;
    std::error_code ec;
    // A failing status call sets ec instead of throwing; the status it leaves is one exists()
    // rejects, so it is reported as a missing folder.
    const std::filesystem::file_status status = std::filesystem::status(folder, ec);
    if (!std::filesystem::exists(status)) {
        problem = "The folder " + folder + " does not exist, so no wallet file can be created in it: create the "
                  "folder first, or give --wallet a file name in an existing folder";
    } else if (!std::filesystem::is_directory(status)) {
        problem = folder + " is not a folder, so no wallet file can be created in it: give --wallet another path";
    } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        problem = "The folder " + folder + " cannot be written (" + std::strerror(errno) +
                  "), so no wallet file can be created in it: give --wallet a file name in a folder you can write";
    }
    if (problem.empty()) return;
    out << RED << "\n  " << printable(problem) << ".\n" << RESET << std::flush;
    throw ShownRefusal(problem);
}

void WalletApp::start_up() {
    // The path is checked before the lock, and the lock taken before the wallet is read or
    // created, so a refusal comes before any question.
    check_wallet_path();
    lock_folder();
    if (file_exists(wallet_file)) {
        unlock();
    } else {
        out << "\n╔════════════════════════════════════════╗\n"
            << "║           NO WALLET FOUND              ║\n"
            << "╚════════════════════════════════════════╝\n"
            << "\n  No wallet file was found in: " << wallet_file << "\n\n"
            << "  What would you like to do?\n\n"
            << "    [1] Create a new wallet\n"
            << "    [2] Import wallet from private key\n"
            << "    [3] Restore from seed phrase (12 words)\n\n"
            << "  Option: " << std::flush;
        std::string line;
        // The read result is ignored: anything other than 2 or 3, end of input included, creates a
        // new wallet.
        prompt_.read_text(line);
        int32_t choice = 0;
        if (!leading_int32(line, choice)) choice = 0;
        if (choice == 2) {
            import_wallet();
        } else if (choice == 3) {
            restore_wallet();
        } else {
            create_wallet();
        }
    }
    // The database key is derived from the private key, so it must follow loading, creating,
    // importing or restoring.
    derive_db_key();
    mirror_journal();  // what was sent and is not confirmed shows in History, also offline
    name_older_unknown_sends();
    connect_at_start();
}

void WalletApp::unlock() {
    out << "\n╔════════════════════════════════════════╗\n"
        << "║          UNLOCK WALLET         ║\n"
        << "╚════════════════════════════════════════╝\n"
        << "  File: " << wallet_file << "\n\n";
    // Echo stays off for all three attempts and the waits between them: a password typed
    // ahead during a wait is never shown, and stays queued for the next prompt.
    std::optional<zelmor::platform::EchoOff> echo_off;
    // EchoOff is held in the optional until unlock returns or throws, which restores echo on every
    // exit.
    if (io.terminal_input) echo_off.emplace();
    for (int attempt = 1; attempt <= kUnlockAttempts; ++attempt) {
        std::string typed = prompt_.read_secret("  Password: ");
        // Each attempt's text is wiped when the loop iteration ends; only a successful one is
        // copied into password first.
        zelmor::crypto::ScopedWipe typed_wipe(typed);
        if (wallet.load_from_file(wallet_file, typed)) {
            password = typed;
            out << GREEN << "  Wallet successfully unlocked\n" << RESET;
            return;
        }
        // A file whose key derivation cannot work or would take too long: no password helps.
        if (!wallet.load_error.empty()) {
            out << RED << "  " << wallet.load_error << ".\n" << RESET << std::flush;
            throw ShownRefusal(wallet.load_error);
        }
        // The file's tag fails alike for a wrong password and for a damaged body, salt or tag:
        // the wallet cannot tell which, so it names both.
        if (attempt < kUnlockAttempts) {
            // The wait grows from 2 to 4 seconds; there is no wait after the last attempt, which
            // ends in the exception below.
            const int wait = attempt == 1 ? 2 : 4;
            out << RED << "  The password is wrong, or the file is damaged" << " — attempt " << attempt << "/"
                << kUnlockAttempts << ".\n"
                << RESET << "  Waiting " << wait << " seconds...\n"
                << std::flush;
            io.sleep(wait);
        } else {
            out << RED << "  The password is wrong, or the file is damaged" << ".\n" << RESET;
            out << RED << "\n WALLET BLOCKED: attempts exhausted\n"
                << "   If the password is right, the file is damaged: use a backup copy of the wallet file,\n"
                << "   or move it away and restore the wallet from its seed phrase (start-up option 3).\n"
                << RESET << std::flush;
        }
    }
    throw std::runtime_error("Wallet locked: maximum password attempts exceeded.");
}

std::string WalletApp::prompt_new_password() {
    for (int attempt = 1; attempt <= kPasswordAttempts; ++attempt) {
        std::string first = prompt_.read_secret("  New password: ");
        zelmor::crypto::ScopedWipe first_wipe(first);
        std::string reason;
        bool letter = false;
        bool digit = false;
        // A letter is whatever isalpha accepts; a digit must be an ASCII 0–9.
        for (char c : first) {
            if (std::isalpha(static_cast<unsigned char>(c))) letter = true;
            if (c >= '0' && c <= '9') digit = true;
        }
        if (first.size() < kMinPassword) {
            reason = "Too short (min " + std::to_string(kMinPassword) + " characters).";
        } else if (first.size() > kMaxPassword) {
            reason = "Too long (max " + std::to_string(kMaxPassword) + " characters).";
        } else if (!letter) {
            reason = "Must contain at least one letter";
        } else if (!digit) {
            reason = "Must contain at least one number";
        }
        if (!reason.empty()) {
            out << "  Invalid password: " << reason << "\n";
            // A password refused by the policy uses up one of the three attempts without asking
            // for the repeat.
            continue;
        }
        std::string second = prompt_.read_secret("  Repeat password: ");
        zelmor::crypto::ScopedWipe second_wipe(second);
        if (second == first) {
            std::string accepted;
            // Reserving first's capacity before copying lets the assignment fill one buffer
            // without growing it.
            accepted.reserve(first.capacity());
            accepted = first;
            return accepted;
        }
        out << "  Both password must be the same. Try again.\n";
    }
    // Reached after three attempts that were refused or did not match.
    throw std::runtime_error("Too many attemps while creating the password.");
}

// A wallet that exists only in memory would be lost at exit, so start-up refuses to go on
// without its file.
static void require_saved(bool saved, const std::string& path) {
    if (!saved) throw std::runtime_error("Could not write the wallet file: " + path);
}

void WalletApp::create_wallet() {
    out << "\n╔════════════════════════════════════════╗\n"
        << "║             CREATE NEW WALLET          ║\n"
        << "╚════════════════════════════════════════╝\n\n"
        << "  The wallet will be protected with a password.\n"
        << "  Policy: minimum " << kMinPassword << " characters, letters and numbers.\n\n";
    password = prompt_new_password();

    std::vector<std::string> words;
    zelmor::crypto::ScopedWipe words_wipe(words);
    std::vector<uint8_t> key;
    zelmor::crypto::ScopedWipe key_wipe(key);
    // A failure while generating or converting gets one retry with a fresh phrase; a second
    // failure propagates out of start-up.
    try {
        words = zelmor::mnemonic::generate();
        // The phrase is turned into a key with an empty passphrase, the same way restore_attempt
        // does.
        key = zelmor::mnemonic::to_private_key(words, "");
    } catch (const std::exception&) {
        zelmor::crypto::wipe_whole(words);
        words = zelmor::mnemonic::generate();
        key = zelmor::mnemonic::to_private_key(words, "");
    }
    if (!wallet.import_from_private_key(key, "Main wallet")) throw std::runtime_error("Wallet creation failed.");
    zelmor::crypto::wipe_whole(key);

    // The file is written before the phrase is shown, so the phrase only appears for a wallet that
    // exists on disk.
    require_saved(wallet.save_to_file(wallet_file, password), wallet_file);

    out << GREEN << "\n  New wallet created and successfully encrypted.\n"
        << "  Address: " << wallet.address << "\n"
        << RESET;
    out << YELLOW << "\n  ╔══════════════════════════════════════════════════════╗\n"
        << "  ║              YOUR SEED PHRASE (12 words)             ║\n"
        << "  ║  Write it on PAPER, in order. Anyone with these      ║\n"
        << "  ║  words controls your funds and messages. It will     ║\n"
        << "  ║  NOT be shown again.                                 ║\n"
        << "  ╚══════════════════════════════════════════════════════╝\n\n";
    for (size_t i = 0; i < words.size(); ++i) out << "    " << (i + 1) << ". " << words[i] << "\n";
    out << RESET << "\n  Press Enter when you have written it down..." << std::flush;
    std::string line;
    prompt_.read_text(line);
    // Forty blank lines scroll the phrase off the visible part of the terminal.
    out << repeat("\n", 40)
        << "  Seed phrase hidden. You can restore this wallet on any\n  device with option [3] Restore from seed phrase.\n\n";
}

void WalletApp::import_wallet() {
    out << "\n╔════════════════════════════════════════╗\n"
        << "║         IMPORT PRIVATE KEY             ║\n"
        << "╚════════════════════════════════════════╝\n\n"
        << "  Paste your private key (64-char hex) and press Enter.\n"
        << "  It will NOT be echoed to the screen.\n\n";
    std::string typed = prompt_.read_secret("  Private key: ");
    zelmor::crypto::ScopedWipe typed_wipe(typed);
    std::string text;
    zelmor::crypto::ScopedWipe text_wipe(text);
    text.reserve(typed.size());
    // Whitespace anywhere is dropped, so a key pasted with spaces or line breaks is still
    // accepted.
    for (char c : typed) {
        if (!std::isspace(static_cast<unsigned char>(c))) text.push_back(c);
    }
    if (text.size() != kPrivateKeyHexDigits) {
        out << RED << "\n  [Error] Invalid private key: must be exactly 64 hex characters (got " << text.size()
            << ").\n"
            << RESET;
        throw std::runtime_error("Invalid private key length.");
    }
    std::vector<uint8_t> key;
    zelmor::crypto::ScopedWipe key_wipe(key);
    // The hex decoder is lenient ("1g" reads as some byte); a key must be checked digit by
    // digit, or a typo imports a different key and reports success.
    if (!is_hex(text, kPrivateKeyHexDigits)) {
        out << RED << "\n  [Error] Private key contains invalid hex characters.\n" << RESET;
        throw std::runtime_error("Invalid private key format.");
    }
    key = zelmor::crypto::hex_to_bytes(text);
    // The hex text is wiped as soon as it is decoded rather than at the end of the function.
    zelmor::crypto::wipe_whole(text);
    if (!wallet.import_from_private_key(key, "Imported Wallet")) {
        out << RED << "\n  [Error] Could not import private key (key may be invalid).\n" << RESET;
        throw std::runtime_error("Private key import failed.");
    }
    zelmor::crypto::wipe_whole(key);

    out << GREEN << "\n  Wallet imported successfully.\n"
        << "  Address: " << wallet.address << "\n"
        << RESET << "\n  Now set a password to protect this wallet file.\n"
        << "  Policy: minimum " << kMinPassword << " characters, letters and numbers.\n\n";
    // The password is asked only after the key imported, so a bad key never costs the reader a
    // password prompt.
    password = prompt_new_password();
    require_saved(wallet.save_to_file(wallet_file, password), wallet_file);
    out << GREEN << "\n  Wallet saved and encrypted: " << wallet_file << "\n"
        << RESET << "\n  IMPORTANT: Keep your password in a safe place.\n"
        << "   Without it, you will NOT be able to recover the funds.\n\n";
}

void WalletApp::restore_wallet() {
    out << "\n╔════════════════════════════════════════╗\n"
        << "║       RESTORE FROM SEED PHRASE         ║\n"
        << "╚════════════════════════════════════════╝\n\n"
        << "  Type your 12-word seed phrase (separated by spaces):\n\n";
    // A typo gets a new try; only repeated failures (or the end of input) end start-up.
    bool restored = false;
    // Up to three phrases are read; a stream that failed or ended stops early, since no further
    // line can arrive.
    for (int attempt = 1; attempt <= kRestoreAttempts && !restored; ++attempt) {
        if (attempt > 1) out << "  Please type the phrase again.\n\n";
        restored = restore_attempt();
        if (!restored && !in) break;
    }
    if (!restored) throw std::runtime_error("Seed phrase restore failed.");

    out << GREEN << "\n  Wallet restored successfully.\n"
        << "  Address: " << wallet.address << "\n"
        << RESET << "\n  Now set a password to protect this wallet file.\n\n";
    password = prompt_new_password();
    require_saved(wallet.save_to_file(wallet_file, password), wallet_file);
    out << GREEN << "\n  Wallet saved and encrypted: " << wallet_file << "\n" << RESET;
}

bool WalletApp::restore_attempt() {
    // The phrase is the wallet's key: like a typed private key it is not echoed.
    std::string line = prompt_.read_secret("  > ");
    zelmor::crypto::ScopedWipe line_wipe(line);
    std::vector<std::string> words = zelmor::mnemonic::split_phrase(line);
    zelmor::crypto::ScopedWipe words_wipe(words);
    // The line is wiped once split; the words are wiped when the function returns.
    zelmor::crypto::wipe_whole(line);

    std::vector<uint8_t> key;
    zelmor::crypto::ScopedWipe key_wipe(key);
    try {
        // to_private_key throws for a phrase it rejects, and its message is shown before the next
        // attempt.
        key = zelmor::mnemonic::to_private_key(words, "");
    } catch (const std::exception& e) {
        out << RED << "\n  [Error] " << printable(e.what()) << "\n" << RESET;
        return false;
    }
    if (!wallet.import_from_private_key(key, "Restored Wallet")) {
        out << RED << "\n  [Error] The phrase does not give a usable key.\n" << RESET;
        return false;
    }
    return true;
}

void WalletApp::derive_db_key() {
    static const std::string kSaltLabel = "QXDB-SALT-R7-A:";
    static const std::string kInfo = "ZNFT-DB";
    // The private key is the input keying material; the salt is the fixed label followed by the
    // wallet's address, and 32 bytes are drawn under the fixed info string.
    std::vector<uint8_t> ikm = wallet.private_key;
    zelmor::crypto::ScopedWipe ikm_wipe(ikm);
    std::vector<uint8_t> salt(kSaltLabel.begin(), kSaltLabel.end());
    salt.insert(salt.end(), wallet.address.begin(), wallet.address.end());
    db_key = znft::crypto::hkdf_sha256(ikm, salt, std::vector<uint8_t>(kInfo.begin(), kInfo.end()), 32);
}

void WalletApp::connect_at_start() {
    // Connecting at start needs both the auto-connect setting and a host.
    if (auto_connect && !rpc_host.empty()) {
        // The client is kept even when the test fails; connected stays false, so the menu shows
        // offline.
        rpc = std::make_shared<zelmor::rpc::RpcClient>(rpc_host, rpc_port);
        std::string problem;
        if (test_connection(&problem)) {
            connected = true;
            out << "[System] Connected to " << rpc_host << ":" << rpc_port << "\n"
                << "[System] Sincronizando automáticamente...\n";
            auto_sync_silent();
        } else {
            out << YELLOW << "[System] Could not connect to the node in " << rpc_host << ":" << rpc_port << ".\n";
            write_problem(out, problem, "         ");
            out << RESET;
        }
    } else {
        out << YELLOW << "[System] Offline mode. Use option 7 to connect to a node.\n" << RESET;
    }
}

// ---- Main menu ------------------------------------------------------------

void WalletApp::run() {
    for (;;) {
        out << "\n╔════════════════════════════════════════════════════════════╗\n"
            << "║                 ZELMOR NETWORK WALLET CLI                  ║\n"
            << "║    Version: " << std::left << std::setw(47) << WALLET_VERSION << "║\n"
            << "╚════════════════════════════════════════════════════════════╝\n";
        out << " Status: ";
        if (connected) {
            out << GREEN << "CONNECTED (Node: " << rpc_host << ":" << rpc_port << ")";
        } else {
            out << RED << "OFFLINE (No node connection)";
        }
        out << RESET << " | Address: " << wallet.address << "\n";
        out << repeat("─", 62) << "\n"
            << " 1. View Balance\n"
            << " 2. Check my address\n"
            << " 3. Send Transaction\n"
            << " 4. Send Message\n"
            << " 5. Transaction History\n"
            << " 6. Address Book\n"
            << " 7. Synchronize with the Node\n"
            << " 8. Export Private Key\n"
            << " 9. Wallet Information\n"
            << "10. Node Information\n"
            << "11. Change Wallet Label\n"
            << "12. Chats\n"
            << "13. Send File (ZNFT)\n"
            << "14. File Transfers (ZNFT)\n"
            << "15. HTLC / Atomic Swap\n"
            << " 0. Exit\n"
            << "\nSelect an option: " << std::flush;

        int64_t choice = 0;
        const Read read = read_int(in, choice);
        // With no input left the menu would show itself forever: leave as option 0 does.
        if (read == Read::end) choice = 0;
        // A non-number redraws the menu.
        if (read == Read::not_a_number) continue;
        if (choice == 0) {
            out << "\nSaving wallet...\n";
            if (session_.save_wallet()) {
                out << GREEN << "Wallet saved successfully\nSee you soon!\n" << RESET << std::flush;
                return;
            }
            // Leaving now loses what the failed save held; at the end of input nobody can answer.
            if (!in) return;
            out << YELLOW << "[Warning] Changes made since the last successful save will be lost.\n" << RESET
                << "¿Exit without saving? (s/n): " << std::flush;
            // Leaving also follows when this answer itself ends the input; any other answer
            // returns to the menu.
            if (prompt_.read_yes() || !in) return;
            continue;
        }
        // Reset before each option; a screen that goes back sets it, and the pause below is then
        // skipped.
        went_back_ = false;
        // Each option runs inside prompt_.guarded.
        prompt_.guarded([&] {
            switch (choice) {
                case 1: view_balance(); break;
                case 2: show_address(); break;
                case 3: send_transaction(); break;
                case 4: send_message_only(); break;
                case 5: view_history(); break;
                case 6: address_book_menu(); break;
                case 7: synchronise_menu_option(); break;
                case 8: export_private_key(); break;
                case 9: show_wallet_info(); break;
                case 10: show_node_info(); break;
                case 11: change_label(); break;
                case 12: view_chats(); break;
                case 13: send_file_znft(); break;
                case 14: manage_file_transfers(); break;
                case 15: htlc_menu(); break;
                default: out << YELLOW << "Not a valid option\n" << RESET; break;
            }
        });
        // The reader chose to go back, so the menu is redrawn at once without the pause.
        if (went_back_) continue;
        out << "\n" << "Press enter to continue..." << std::flush;
        std::string line;
        prompt_.read_text(line);
    }
}

void WalletApp::show_address() {
    write_box(out, "║         YOUR RECEPTION ADDRESS         ║");
    out << CYAN << "\n" << wallet.address << "\n" << RESET << "\nShare this address to receive ZMR\n";
}

void WalletApp::synchronise_menu_option() {
    if (connected) {
        do_sync();
        return;
    }
    out << "\n  The wallet is not connected to any node.\n"
        << "  ¿Do you want to connect to one now? (s/n): " << std::flush;
    if (prompt_.read_yes() && interactive_connect()) do_sync();
}

void WalletApp::export_private_key() {
    write_box(out, "║           EXPORT PRIVATE KEY           ║");
    out << "\nWARNING: Never share your private key!\n"
        << "Continue? (s/n): " << std::flush;
    if (!prompt_.read_yes()) return;
    // Shown on the user's explicit request; the text copy is wiped once written.
    std::string hex = zelmor::crypto::bytes_to_hex(wallet.private_key);
    // The hex copy is wiped when the function returns.
    zelmor::crypto::ScopedWipe hex_wipe(hex);
    out << YELLOW << "\nPrivate key (Hex):\n" << hex << "\n" << RESET << "\nStore it in a safe place!\n";
}

void WalletApp::change_label() {
    out << "\nActual label: " << printable(wallet.label) << "\n"
        << "New label: " << std::flush;
    std::string line;
    if (!prompt_.read_text(line)) return;
    {
        // Written under the wallet's mutex so this write is ordered with other code that locks it.
        std::lock_guard<std::mutex> lock(wallet.mutex);
        // The label is stored as typed, with no trimming or check.
        wallet.label = line;
    }
    // If the save fails the new label stays in memory; only a warning is shown and "Label updated"
    // is not.
    if (!session_.save_wallet()) {
        session_.warn_unsaved();
        return;
    }
    out << "Label updated\n";
}
