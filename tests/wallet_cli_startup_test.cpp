// The console wallet's command line, start-up (unlock, create, import, restore) and main menu,
// driven through scripted input.

#include "core/crypto.h"
#include "support/wallet_console.h"
#include "wallet/wallet.h"
#include "wallet_cli/command_line.h"
#include "wallet_cli/wallet_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <sys/stat.h>

using namespace zelmor;
using namespace zelmor::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Shorter aliases for the shared test password and default wallet file name; the scripted answers
// below type kPassword at the unlock prompt and at each new-password prompt.
const std::string kPassword = kTestPassword;
const std::string kFile = kTestWalletFile;

// Reads the whole file as raw bytes, so a test can prove a failed unlock leaves the file
// byte-for-byte unchanged and can take a copy to damage; a file that cannot be opened gives an
// empty range and so "".
std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The runtime_error text thrown by constructing a WalletApp over the script.
std::string startup_failure(ConsoleScript& script, const std::string& path = kFile) {
    // The app is built and destroyed inside the try, so a constructor that returns normally yields
    // "" and callers treat any non-empty text as a start-up failure; exceptions other than
    // runtime_error are not caught here and reach the test.
    try {
        // An empty host with auto-connect false keeps start-up offline, so only the scripted
        // console answers decide the outcome.
        WalletApp app(path, "", 8332, false, script.io());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Collects the seed words from the screen a created wallet prints, in display order, so they can
// be typed back into a restore.
std::vector<std::string> phrase_shown(const std::string& screen) {
    std::vector<std::string> words;
    // Lines "    <n>. <word>".
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        const size_t dot = line.find(". ");
        // A candidate line must start with four spaces and hold ". " at index 5 or later, which
        // leaves at least one character for the number; for example "    3. ability" has its dot
        // at 5, giving number "3" and word "ability".
        if (line.rfind("    ", 0) != 0 || dot == std::string::npos || dot < 5) continue;
        const std::string number = line.substr(4, dot - 4);
        const std::string word = line.substr(dot + 2);
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
        // Only all-digit numbers and non-empty all-lowercase ASCII words count, so any other
        // numbered line, such as one whose text has capitals, spaces or punctuation, is skipped.
        if (std::all_of(number.begin(), number.end(), digit) && !word.empty() &&
            std::all_of(word.begin(), word.end(), lower)) {
            words.push_back(word);
        }
    }
    return words;
}

}  // namespace

// ---- Command line -----------------------------------------------------------

TEST(WalletCommandLine, OptionsInOrder) {
    // One row: the arguments, then the expected wallet file, RPC host, port, auto-connect flag and
    // help flag.
    struct Case {
        std::vector<std::string> args;
        std::string file;
        std::string host;
        uint16_t port;
        bool connect;
        bool help;
    };
    const Case cases[] = {
        {{}, "zelmor_wallet.dat", "", 8332, false, false},
        {{"--testnet"}, "zelmor_wallet.dat", "127.0.0.1", 18332, true, false},
        {{"--testnet", "--rpcport", "9000"}, "zelmor_wallet.dat", "127.0.0.1", 9000, true, false},
        {{"--rpcport", "9000", "--testnet"}, "zelmor_wallet.dat", "127.0.0.1", 18332, true, false},
        {{"--wallet", "a.dat", "--rpchost", "10.0.0.2"}, "a.dat", "10.0.0.2", 8332, true, false},
        {{"--wallet", "--testnet"}, "--testnet", "", 8332, false, false},
        {{"--rpcport", "65535"}, "zelmor_wallet.dat", "127.0.0.1", 65535, true, false},
        {{"--wallet", "x.dat", "-h", "--rpcport", "nonsense"}, "x.dat", "", 8332, false, true},
    };
    for (const Case& c : cases) {
        // Prints the argument vector with any failing expectation, so the failing row can be found
        // in the table.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const wallet_cli::WalletOptions o = wallet_cli::parse_command_line(c.args);
        EXPECT_EQ(o.wallet_file, c.file);
        EXPECT_EQ(o.rpc_host, c.host);
        EXPECT_EQ(o.rpc_port, c.port);
        EXPECT_EQ(o.auto_connect, c.connect);
        EXPECT_EQ(o.help, c.help);
    }
}

// A port must be plain decimal digits in 1..65535: letters, an empty value, trailing text, zero,
// values above 65535, a sign, a leading space and a number too large for any integer type must all
// throw.
TEST(WalletCommandLine, MalformedPortIsRefused) {
    for (const std::string bad : {"abc", "", "8332abc", "70000", "0", "-1", "+80", " 1", "99999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(wallet_cli::parse_command_line({"--rpcport", bad}), std::runtime_error);
    }
}

// The client dials dotted IPv4 only, as the miner says: a host name is refused here, not taken and then
// reported as a node that is not running.
TEST(WalletCommandLine, HostThatIsNotAnIpv4AddressIsRefused) {
    // Covers a host name, an empty host, an address with a port suffix, an IPv6 address, an octet
    // above 255, the short two-part form and a leading space; each must be refused with the exact
    // message below.
    for (const std::string bad : {"localhost", "", "127.0.0.1:8332", "::1", "256.0.0.1", "127.1", " 127.0.0.1",
                                  "node.example"}) {
        SCOPED_TRACE(bad);
        try {
            wallet_cli::parse_command_line({"--rpchost", bad});
            // Reaching this line means the bad host was accepted; ADD_FAILURE records that without
            // leaving the loop, so the remaining hosts are still checked.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Invalid value for --rpchost: '" + bad + "' (expected an IPv4 address such as 127.0.0.1)");
        }
    }
    EXPECT_EQ(wallet_cli::parse_command_line({"--rpchost", "127.0.0.2"}).rpc_host, "127.0.0.2");
}

// Nothing the wallet does not know is passed over: --version must not open the create-wallet dialog.
TEST(WalletCommandLine, UnknownArgumentsAndMissingValuesAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first unknown argument is reported even when --help follows it, so --help does not
    // rescue an earlier bad option; a flag with no value after it and an empty file name each get
    // their own message.
    const Case cases[] = {
        {{"--version"}, "Unknown option: --version (use --help for usage information)"},
        {{"--wallet", "a.dat", "stray"}, "Unknown option: stray (use --help for usage information)"},
        {{"--rpc-port", "8332"}, "Unknown option: --rpc-port (use --help for usage information)"},
        {{"--version", "--help"}, "Unknown option: --version (use --help for usage information)"},
        {{"--rpchost"}, "Missing value for --rpchost (use --help for usage information)"},
        {{"--testnet", "--wallet"}, "Missing value for --wallet (use --help for usage information)"},
        {{"--wallet", ""}, "Invalid value for --wallet: '' (expected a file name)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            wallet_cli::parse_command_line(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(WalletCommandLine, HelpNamesTheVersion) {
    const std::string help = wallet_cli::help_text();
    // rfind with a start position of 0 can match only at index 0, so this is a prefix test: the
    // help must begin with the name and version line followed by the usage line.
    EXPECT_EQ(help.rfind("Zelmor Wallet CLI 10.1.0\n\nUsage:  zelmor-wallet [options]\n\n", 0), 0u);
    EXPECT_THAT(help, HasSubstr("  --testnet          Connect to the testnet (port 18332)\n"));
}

// ---- Creating, restoring, importing -------------------------------------------

TEST(WalletStartup, CreatedWalletShowsAPhraseThatRestoresIt) {
    // Declared outside the inner scope so the address and words outlive that scope's ScratchDir
    // and app; the restore below runs in a fresh directory.
    std::string address;
    std::vector<std::string> words;
    {
        ScratchDir dir;
        // Choice 1 creates a wallet, the password is typed and then confirmed, and the final empty
        // line answers the request to confirm the phrase was written down.
        ConsoleScript script("1\n" + kPassword + "\n" + kPassword + "\n\n");
        WalletApp app(kFile, "", 8332, false, script.io());
        address = app.wallet.address;
        const std::string screen = script.text();
        EXPECT_THAT(screen, HasSubstr("New wallet created and successfully encrypted.\n  Address: " + address));
        words = phrase_shown(screen);
        // Stops the test here if the phrase was not found, since a restore from fewer words would
        // prove nothing.
        ASSERT_EQ(words.size(), 12u);
        // The phrase is scrolled away once the user confirms.
        EXPECT_THAT(screen, HasSubstr("written it down..." + std::string(40, '\n') + "  Seed phrase hidden."));
        EXPECT_EQ(app.wallet.label, "Main wallet");

        // A separate Wallet opening the file with the same password shows the new wallet was saved
        // encrypted under it and keeps the same address.
        Wallet reloaded;
        ASSERT_TRUE(reloaded.load_from_file(kFile, kPassword));
        EXPECT_EQ(reloaded.address, address);
        EXPECT_THAT(screen, HasSubstr("[System] Offline mode. Use option 7 to connect to a node.\n"));
    }
    // The first ScratchDir was destroyed at the closing brace, so this directory holds no wallet
    // file and choice 3 of the no-wallet menu restores from the phrase.
    ScratchDir other;
    std::string phrase;
    // Each word is followed by a space, so the restore must accept a trailing space.
    for (const std::string& w : words) phrase += w + " ";
    ConsoleScript script("3\n" + phrase + "\n" + kPassword + "\n" + kPassword + "\n");
    WalletApp restored(kFile, "", 8332, false, script.io());
    // Getting the same address back from the displayed words proves the phrase shown encodes the
    // wallet's key.
    EXPECT_EQ(restored.wallet.address, address);
}

TEST(WalletStartup, RestoresTheStandardPhraseTypedCarelessly) {
    // The first 32 bytes of the published BIP39 seed of this phrase with an empty passphrase.
    const std::vector<uint8_t> key =
        crypto::hex_to_bytes("5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc1");
    ScratchDir dir;
    // The phrase is typed with leading and trailing spaces, a tab, doubled spaces and capitals;
    // the restore must normalise all of these to reach the published key.
    ConsoleScript script(
        "3\n  ABANDON abandon\tabandon abandon abandon abandon  abandon abandon abandon abandon abandon About  \n" +
        kPassword + "\n" + kPassword + "\n");
    WalletApp app(kFile, "", 8332, false, script.io());
    EXPECT_EQ(app.wallet.private_key, key);
    // The expected address is derived from the expected key through the same crypto helpers, so
    // the check rests on the key rather than on a hard-coded address.
    EXPECT_EQ(app.wallet.address, crypto::pubkey_to_address(crypto::derive_public_key(key), 0));
    EXPECT_EQ(app.wallet.label, "Restored Wallet");
    EXPECT_THAT(script.text(), HasSubstr("Wallet restored successfully.\n  Address: " + crypto::pubkey_to_address(crypto::derive_public_key(key), 0)));
    EXPECT_THAT(script.text(), HasSubstr("Wallet saved and encrypted: " + kFile));
    Wallet reloaded;
    // Reloading confirms the restored key was written to disk encrypted under the typed password.
    EXPECT_TRUE(reloaded.load_from_file(kFile, kPassword));
}

TEST(WalletStartup, BadPhraseStopsWithoutAFile) {
    ScratchDir dir;
    std::string twelve_abandon;
    // Twelve copies of a valid word fail the BIP39 checksum; the script ends after this one
    // phrase, so no second try can follow and start-up throws.
    for (int i = 0; i < 12; ++i) twelve_abandon += "abandon ";
    ConsoleScript script("3\n" + twelve_abandon + "\n");
    EXPECT_EQ(startup_failure(script), "Seed phrase restore failed.");
    EXPECT_THAT(script.text(), HasSubstr("[Error] mnemonic: frase inválida"));
    // No wallet file is written when the restore does not complete.
    EXPECT_FALSE(std::filesystem::exists(kFile));
}

TEST(WalletStartup, PhraseTypoGetsANewTry) {
    ScratchDir dir;
    const std::string phrase = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
    // "abuot" is not a list word; the typo gets one error and a request to retype, then the
    // correct phrase restores and the passwords finish the start-up.
    const std::string typo = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abuot";
    ConsoleScript script("3\n" + typo + "\n" + phrase + "\n" + kPassword + "\n" + kPassword + "\n");
    WalletApp app(kFile, "", 8332, false, script.io());
    EXPECT_EQ(app.wallet.label, "Restored Wallet");
    // Exactly one "[Error] " line shows that the second phrase was accepted without further
    // complaint.
    EXPECT_EQ(count_of(script.text(), "[Error] "), 1u);
    EXPECT_THAT(script.text(), HasSubstr("  Please type the phrase again.\n"));
    EXPECT_TRUE(std::filesystem::exists(kFile));
}

TEST(WalletStartup, ImportOfATypedKey) {
    const std::vector<uint8_t> key = private_key(0x11);
    const std::string hex = crypto::bytes_to_hex(key);
    struct Case {
        std::string typed;
        std::string failure;  // empty: imported
        std::string shown;
    };
    // Row 1 splits the 64 hex characters with spaces and a tab and still imports; row 2 drops one
    // character (63); rows 3 and 4 put non-hex characters at the start and in the middle; row 5 is
    // well-formed hex for a key out of range, refused by derive_public_key, with an empty shown
    // text that matches any screen.
    const Case cases[] = {
        {hex.substr(0, 20) + " \t " + hex.substr(20, 30) + "  " + hex.substr(50), "", "Wallet imported successfully."},
        {hex.substr(1), "Invalid private key length.",
         "[Error] Invalid private key: must be exactly 64 hex characters (got 63)."},
        {"zz" + hex.substr(2), "Invalid private key format.", "[Error] Private key contains invalid hex characters."},
        // A lenient decoder would read "1g" as some byte and import a different key.
        {hex.substr(0, 31) + "g" + hex.substr(32), "Invalid private key format.",
         "[Error] Private key contains invalid hex characters."},
        {std::string(64, '0'), "derive_public_key: private key out of range", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        ScratchDir dir;
        // Choice 2 imports a key; the two password lines follow even in failing rows, where they
        // are left unread.
        ConsoleScript script("2\n" + c.typed + "\n" + kPassword + "\n" + kPassword + "\n");
        if (c.failure.empty()) {
            WalletApp app(kFile, "", 8332, false, script.io());
            EXPECT_EQ(app.wallet.address, crypto::pubkey_to_address(crypto::derive_public_key(key), 0));
            EXPECT_EQ(app.wallet.label, "Imported Wallet");
            Wallet reloaded;
            EXPECT_TRUE(reloaded.load_from_file(kFile, kPassword));
        } else {
            // A failing row must throw the exact text and leave no wallet file behind.
            EXPECT_EQ(startup_failure(script), c.failure);
            EXPECT_FALSE(std::filesystem::exists(kFile));
        }
        EXPECT_THAT(script.text(), HasSubstr(c.shown));
        // The typed key is read without being written back.
        EXPECT_THAT(script.out.str(), Not(HasSubstr(hex.substr(50))));
    }
}

TEST(WalletStartup, NoWalletMenuChoice) {
    struct Case {
        std::string answer;
        std::string screen;
    };
    // An empty answer, letters and the out-of-range 7 all fall through to creating a wallet, while
    // " 2x" still opens import, so a leading space and trailing letters around the digit are
    // tolerated.
    const Case cases[] = {
        {"", "CREATE NEW WALLET"},   {"abc", "CREATE NEW WALLET"},        {"7", "CREATE NEW WALLET"},
        {" 2x", "IMPORT PRIVATE KEY"}, {"3", "RESTORE FROM SEED PHRASE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ScratchDir dir;
        ConsoleScript script(c.answer + "\n");  // input ends at the next question
        // The next question reads end of input, so the constructor throws; only a non-empty
        // message is required, since it differs by screen.
        EXPECT_NE(startup_failure(script), "");
        EXPECT_THAT(script.text(), HasSubstr("No wallet file was found in: zelmor_wallet.dat"));
        EXPECT_THAT(script.text(), HasSubstr(c.screen));
    }
}

TEST(WalletStartup, NewPasswordPolicy) {
    // 127 letters plus one digit make 128 characters, the longest password the policy accepts.
    const std::string max_ok = std::string(127, 'a') + "1";
    struct Case {
        std::vector<std::string> typed;  // answers to the password prompts, in order
        std::vector<std::string> reasons;
        bool created;
    };
    // Row 1: too short (7), too long (130) and no digit use up the tries and creation fails. Row
    // 2: all digits is refused, then a confirmation that differs sends the user back, and the
    // third try matches and succeeds. Row 3: the longest allowed password is accepted at once.
    const Case cases[] = {
        {{"abcdef1", std::string(128, 'a') + "12", "abcdefgh"},
         {"Too short (min 8 characters).", "Too long (max 128 characters).", "Must contain at least one number"},
         false},
        {{"12345678", "abcdefg1", "abcdefg2", "abcdefg1", "abcdefg1"},
         {"Must contain at least one letter", "Both password must be the same. Try again."},
         true},
        {{max_ok, max_ok}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.front());
        ScratchDir dir;
        std::string input = "1\n";
        for (const std::string& t : c.typed) input += t + "\n";
        // The final empty line answers the phrase confirmation when creation succeeds.
        input += "\n";
        ConsoleScript script(input);
        const std::string failure = startup_failure(script);
        const std::string screen = script.text();
        for (const std::string& r : c.reasons) EXPECT_THAT(screen, HasSubstr(r));
        if (c.created) {
            EXPECT_EQ(failure, "");
            EXPECT_TRUE(std::filesystem::exists(kFile));
        } else {
            EXPECT_EQ(failure, "Too many attemps while creating the password.");
            EXPECT_FALSE(std::filesystem::exists(kFile));
        }
    }
}

// ---- Unlocking ----------------------------------------------------------------

TEST(WalletUnlock, ThreeWrongPasswordsLockTheWallet) {
    ScratchDir dir;
    // Four passwords are scripted but only three are read: the correct fourth one must never be
    // reached once the third attempt fails.
    write_wallet_file(kFile, private_key(0x22), kPassword);
    const std::string before = file_bytes(kFile);
    ConsoleScript script("wrbqj6kcei\noonwe8lhur\n" + kPassword + "x\n" + kPassword + "\n");
    EXPECT_EQ(startup_failure(script), "Wallet locked: maximum password attempts exceeded.");
    // The script records the requested delays instead of sleeping: 2 seconds after the first
    // failure, 4 after the second, and none after the third, which locks.
    EXPECT_EQ(script.waits, (std::vector<int>{2, 4}));
    const std::string screen = script.out.str();
    EXPECT_THAT(screen, HasSubstr("\x1b[1;31m  The password is wrong, or the file is damaged — attempt 1/3.\n\x1b[0m"
                                  "  Waiting 2 seconds...\n"));
    EXPECT_THAT(screen, HasSubstr("\x1b[1;31m  The password is wrong, or the file is damaged — attempt 2/3.\n\x1b[0m"
                                  "  Waiting 4 seconds...\n"));
    // The third failure carries no attempt counter and is followed directly by the blocked banner.
    EXPECT_THAT(screen, HasSubstr("  The password is wrong, or the file is damaged.\n\x1b[0m\x1b[1;31m\n"
                                  " WALLET BLOCKED: attempts exhausted\n"));
    EXPECT_THAT(screen, Not(HasSubstr("successfully unlocked")));
    // Locking neither rewrites nor removes the wallet file.
    EXPECT_EQ(file_bytes(kFile), before);
}

// One bit flipped in the salt, the encrypted body or its tag fails the tag check just as a
// wrong password does: the right password typed three times must not be called wrong, and the
// way back (a backup, the seed phrase) is named. The waits stay.
TEST(WalletUnlock, DamageThatLooksLikeAWrongPasswordSaysBoth) {
    ScratchDir dir;
    write_wallet_file(kFile, private_key(0x22), kPassword);
    const std::string whole = file_bytes(kFile);
    const struct {
        const char* name;
        size_t offset;
    } cases[] = {{"salt", 23 + 5}, {"ciphertext", 60 + 3}, {"tag", whole.size() - 33 - 12 - 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = whole;
        // XOR with 0x01 flips only the lowest bit of that byte, the smallest possible damage.
        damaged[c.offset] = static_cast<char>(damaged[c.offset] ^ 0x01);
        { std::ofstream(kFile, std::ios::binary | std::ios::trunc) << damaged; }
        // The correct password is typed at all three attempts, so every failure is caused by the
        // damage alone.
        ConsoleScript script(kPassword + "\n" + kPassword + "\n" + kPassword + "\n");
        EXPECT_EQ(startup_failure(script), "Wallet locked: maximum password attempts exceeded.");
        EXPECT_EQ(script.waits, (std::vector<int>{2, 4}));
        const std::string screen = script.out.str();
        EXPECT_THAT(screen, Not(HasSubstr("Incorrect password")));
        EXPECT_THAT(screen, HasSubstr("The password is wrong, or the file is damaged — attempt 1/3."));
        EXPECT_THAT(screen, HasSubstr("If the password is right, the file is damaged: use a backup copy of the "
                                      "wallet file,\n   or move it away and restore the wallet from its seed phrase"));
        // The damaged file is left exactly as written, neither repaired nor removed.
        EXPECT_EQ(file_bytes(kFile), damaged);
    }
}

TEST(WalletUnlock, FileNoPasswordCanOpenStopsAtOnceWithItsReason) {
    ScratchDir dir;
    write_wallet_file(kFile, private_key(0x22), kPassword);
    std::string bytes = file_bytes(kFile);
    // Ask for 2^31 - 1 PBKDF2 rounds: format 2, the count at offset 7.
    bytes[6] = 2;
    // The four bytes are read low byte first, so FF FF FF 7F is 0x7FFFFFFF, the count the message
    // below reports.
    bytes.replace(7, 4, std::string("\xFF\xFF\xFF\x7F", 4));
    { std::ofstream(kFile, std::ios::binary | std::ios::trunc) << bytes; }
    ConsoleScript script(kPassword + "\n" + kPassword + "\n" + kPassword + "\n");
    EXPECT_EQ(startup_failure(script), "Wallet file key derivation is too costly (2147483647 PBKDF2 iterations)");
    // The cost is refused before any password is tried, so no attempt is counted and no wait is
    // requested.
    EXPECT_TRUE(script.waits.empty());
    // The same reason the exception carries is also printed for the user.
    EXPECT_THAT(script.out.str(), HasSubstr("too costly (2147483647 PBKDF2 iterations).\n"));
    EXPECT_THAT(script.out.str(), Not(HasSubstr("Incorrect password")));
    EXPECT_EQ(file_bytes(kFile), bytes);
}

TEST(WalletUnlock, RightPasswordOnTheSecondAttempt) {
    ScratchDir dir;
    write_wallet_file(kFile, private_key(0x22), kPassword, "Savings");
    ConsoleScript script("nope1nope\n" + kPassword + "\n");
    WalletApp app(kFile, "", 8332, false, script.io());
    // One wrong password costs exactly one 2-second wait before the correct one is taken.
    EXPECT_EQ(script.waits, std::vector<int>{2});
    EXPECT_EQ(app.wallet.address, address(0x22));
    EXPECT_EQ(app.wallet.label, "Savings");
    // The app keeps the password that succeeded, not the first one typed.
    EXPECT_EQ(app.password, kPassword);
    EXPECT_THAT(script.text(), HasSubstr("║          UNLOCK WALLET         ║\n"));
    EXPECT_THAT(script.text(), HasSubstr("  File: zelmor_wallet.dat\n\n  Password: \n"));
    EXPECT_THAT(script.text(), HasSubstr("  Wallet successfully unlocked\n"));
}

// ---- Main menu ------------------------------------------------------------------

class WalletMenu : public ::testing::Test {
protected:
    // As a member, the directory is created before SetUp writes the wallet file into it and
    // removed after the test body.
    ScratchDir dir;
    void SetUp() override { write_wallet_file(kFile, private_key(0x33), kPassword, "Main wallet"); }

    // Unlocks, then runs the menu over `typed`; the screen of the menu alone.
    std::string run_menu(const std::string& typed) {
        // The password is read during construction; the rest of typed feeds the menu loop in
        // run().
        ConsoleScript script(kPassword + "\n" + typed);
        WalletApp app(kFile, "", 8332, false, script.io());
        // Everything written before run(), the unlock screens included, is cut off by remembering
        // its length here.
        const size_t start = script.out.str().size();
        app.run();
        return script.out.str().substr(start);
    }
};

TEST_F(WalletMenu, BannerStatusAndBadChoices) {
    // The final 0 leaves the menu and triggers the save checked at the end; the empty lines answer
    // the pauses after the refused choices.
    const std::string screen = run_menu("abc\n16\n\n-1\n\n0\n");
    const std::string plain = strip_ansi(screen);
    // The version line is padded with 41 spaces to the box's right edge, which pins the banner's
    // width.
    EXPECT_THAT(plain, HasSubstr("║    Version: 10.1.0" + std::string(41, ' ') + "║\n"));
    // The colour codes are checked on the raw screen, since strip_ansi removes them from plain.
    EXPECT_THAT(screen, HasSubstr(" Status: \x1b[1;31mOFFLINE (No node connection)\x1b[0m | Address: " +
                                  address(0x33) + "\n"));
    EXPECT_EQ(count_of(plain, "Not a valid option\n"), 2u);
    // Letters, 16, -1 and 0: the menu shows four times.
    EXPECT_EQ(count_of(plain, "Select an option: "), 4u);
    EXPECT_EQ(count_of(plain, "Press enter to continue..."), 2u);
    EXPECT_THAT(plain, HasSubstr("\nSaving wallet...\nWallet saved successfully\nSee you soon!\n"));
}

TEST_F(WalletMenu, AddressAndLabel) {
    const std::string screen = strip_ansi(run_menu("2\n\n11\nCold storage\n\n\n0\n"));
    EXPECT_THAT(screen, HasSubstr("║         YOUR RECEPTION ADDRESS         ║\n╚"));
    EXPECT_THAT(screen, HasSubstr("\n" + address(0x33) + "\n\nShare this address to receive ZMR\n"));
    // The typed label is not part of the captured output, so "Label updated" follows the prompt
    // directly.
    EXPECT_THAT(screen, HasSubstr("\nActual label: Main wallet\nNew label: Label updated\n"));
    // Reloading shows the new label reached the file through the save on exit.
    Wallet reloaded;
    ASSERT_TRUE(reloaded.load_from_file(kFile, kPassword));
    EXPECT_EQ(reloaded.label, "Cold storage");
}

TEST_F(WalletMenu, PrivateKeyShownOnlyWhenConfirmed) {
    const std::string hex = crypto::bytes_to_hex(private_key(0x33));
    // The answer "n" declines, so the key must not appear anywhere; "s" confirms, as the prompts
    // here use s/n.
    EXPECT_THAT(run_menu("8\nn\n\n0\n"), Not(HasSubstr(hex)));
    const std::string shown = strip_ansi(run_menu("8\ns\n\n0\n"));
    EXPECT_THAT(shown, HasSubstr("\nPrivate key (Hex):\n" + hex + "\n\nStore it in a safe place!\n"));
}

TEST_F(WalletMenu, EndOfInputLeavesAndSaves) {
    // Input ends after choice 2 and its pause, so the menu shows a second time, reads end of
    // input, leaves, and still saves.
    const std::string screen = strip_ansi(run_menu("2\n"));
    EXPECT_THAT(screen, HasSubstr("Wallet saved successfully"));
    EXPECT_EQ(count_of(screen, "Select an option: "), 2u);
}

TEST_F(WalletMenu, OfflineScreensRefuse) {
    // Balance, payment, message, node information, HTLC and file transfers need a node.
    const std::string screen = strip_ansi(run_menu("1\n\n3\n\n4\n\n10\n\n15\n\n13\n\n14\n\n0\n"));
    EXPECT_THAT(screen, HasSubstr("[Error] You cannot send offline transactions to the node: connect with option 7 "
                                  "(Synchronize with the Node) first.\n"));
    EXPECT_THAT(screen, HasSubstr("NODE INFORMATION            ║\n╚════════════════════════════════════════╝\nNot connected.\n"));
    // Each names the option that connects (HTLC included).
    EXPECT_EQ(count_of(screen, "[Error] This function requires a connection to the node: connect with option 7 "
                               "(Synchronize with the Node).\n"),
              5u);
}

// A screen left with its own "back" answer returns to the main menu at once: a "Press enter to
// continue..." there took the next menu choice as its Enter.
TEST_F(WalletMenu, LeavingASubMenuGoesStraightToTheMainMenu) {
    // 6 opens a screen left by its own 0; then 2 shows the address, whose pause takes the empty
    // line, and 0 leaves.
    const std::string screen = strip_ansi(run_menu("6\n0\n2\n\n0\n"));
    EXPECT_THAT(screen, HasSubstr("YOUR RECEPTION ADDRESS"));
    EXPECT_EQ(count_of(screen, "Press enter to continue..."), 1u);  // after the address, not after the book
}

TEST_F(WalletMenu, FailedSaveIsReported) {
    // Only 0 follows the password, so run() goes straight to the save on exit.
    ConsoleScript script(kPassword + "\n0\n");
    WalletApp app(kFile, "", 8332, false, script.io());
    // A directory where the file should go: the rename cannot replace it.
    app.wallet_file = "a-directory";
    std::filesystem::create_directory("a-directory");
    std::filesystem::create_directory("a-directory/inner");
    app.run();
    // The error names the path that could not be written, and the success line must not follow.
    EXPECT_THAT(script.text(), HasSubstr("[Error] The wallet file could not be saved: a-directory\n"));
    EXPECT_THAT(script.text(), Not(HasSubstr("Wallet saved successfully")));
}

