// The real zelmor-wallet program in a pseudo-terminal of 120x40, driven as a user at the
// keyboard would: answers typed ahead, a password typed during the unlock wait, Ctrl-C at the
// password prompt, a message that carries a screen-clearing escape, a node that goes away.

#include "core/crypto.h"
#include "platform/socket.h"
#include "support/wallet_console.h"
#include "znft/znft_crypto.h"
#include "znft/znft_transfer_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zelmor;
using namespace zelmor::test;
using rpc::JsonValue;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr auto kWait = std::chrono::seconds(60);  // generous: sanitizers and a loaded machine

// One program with a pseudo-terminal as its controlling terminal and all three streams.
class PtyProgram {
public:
    // As a job (job_control), the program runs in a process group of its own in the
    // foreground of the terminal, under a small session leader that waits for it as a shell
    // would: only then does Ctrl-Z stop it (the stop signals do not stop a group without a
    // parent in its session).
    explicit PtyProgram(std::vector<std::string> args, bool job_control = false) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
        slave_name_ = ::ptsname(master_);
        const winsize size{40, 120, 0, 0};
        ::ioctl(master_, TIOCSWINSZ, &size);
        // Kept open for the terminal's modes; never the program's controlling terminal.
        slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) throw std::runtime_error("cannot open the pty's terminal side");
        int job_pid[2];
        if (::pipe2(job_pid, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const char* slave = slave_name_.c_str();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::setsid();
            const int fd = ::open(slave, O_RDWR);  // becomes the controlling terminal
            if (fd < 0) ::_exit(127);
            ::dup2(fd, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (fd > 2) ::close(fd);
            if (job_control) {
                const pid_t job = ::fork();
                if (job < 0) ::_exit(127);
                if (job == 0) {
                    ::setpgid(0, 0);
                    ::signal(SIGTTOU, SIG_IGN);  // taking the foreground from the background
                    ::tcsetpgrp(0, ::getpid());
                    ::signal(SIGTTOU, SIG_DFL);
                    ::execv(argv[0], argv.data());
                    ::_exit(127);
                }
                ::setpgid(job, job);
                (void)!::write(job_pid[1], &job, sizeof job);
                int status = 0;
                while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
                }
                if (WIFSIGNALED(status)) {
                    ::signal(WTERMSIG(status), SIG_DFL);
                    ::kill(::getpid(), WTERMSIG(status));
                }
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(job_pid[1]);
        program_ = pid_;
        if (job_control) {
            pid_t job = -1;
            if (::read(job_pid[0], &job, sizeof job) != static_cast<ssize_t>(sizeof job)) {
                ::close(job_pid[0]);
                throw std::runtime_error("no job started");
            }
            program_ = job;
        }
        ::close(job_pid[0]);
    }
    ~PtyProgram() {
        if (program_ > 0 && program_ != pid_ && !reaped_) ::kill(program_, SIGKILL);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    void type(const std::string& keys) {
        size_t done = 0;
        while (done < keys.size()) {
            const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
            if (n < 0) throw std::runtime_error("write to pty failed");
            done += static_cast<size_t>(n);
        }
    }

    // Reads the screen until `text` appears after what earlier waits matched; false when it
    // does not come in time or the program ends first.
    bool wait_for(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            const size_t at = screen_.find(text, matched_);
            if (at != std::string::npos) {
                matched_ = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
    }

    // The wait status once the program has ended; reads its last output meanwhile.
    int wait_exit() {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            read_some(50);
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return status;
            }
        }
        throw std::runtime_error("program did not end");
    }

    void signal(int sig) { ::kill(program_, sig); }

    // The terminal's modes as the program left them.
    termios modes() const {
        termios t{};
        if (::tcgetattr(slave_, &t) != 0) throw std::runtime_error("tcgetattr failed");
        return t;
    }
    bool echo_on() const { return (modes().c_lflag & ECHO) != 0; }
    // Waits (bounded) for echo to be as wanted: the program switches it after its prompt.
    bool wait_echo(bool on) const {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (echo_on() != on && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return echo_on() == on;
    }
    // What a shell does when its job stops: it takes its own mode back (echo on).
    void shell_takes_terminal() {
        termios t = modes();
        t.c_lflag |= ECHO | ICANON;
        ::tcsetattr(slave_, TCSANOW, &t);
    }

    // Whether the program is stopped ('T' in its process state), waiting for it to become
    // so (or not) for a bounded time.
    bool stopped() const {
        std::ifstream stat("/proc/" + std::to_string(program_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T';
    }
    bool wait_until_stopped(bool want) const {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (stopped() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    const std::string& screen() const { return screen_; }

    // `stty -a` run on the same terminal after the program: what a shell would find there.
    std::string stty() {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        const char* slave = slave_name_.c_str();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(slave, O_RDWR | O_NOCTTY);
            if (fd < 0) ::_exit(127);
            ::dup2(fd, 0);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("stty", "stty", "-a", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        return text;
    }

private:
    bool read_some(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;  // EIO once the program and its terminal are gone
        // The terminal turns each "\n" into "\r\n"; the checks are written as the program writes.
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\r') screen_.push_back(buffer[i]);
        }
        return true;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    pid_t pid_ = -1;      // the child this test reaps
    pid_t program_ = -1;  // the wallet (the child itself, or its job)
    bool reaped_ = false;
    std::string screen_;
    size_t matched_ = 0;
};

std::string wallet_program() { return std::string(ZELMOR_BINARY_DIR) + "/zelmor-wallet"; }

// A scratch directory with this wallet's file and a scripted node it connects to.
struct TerminalWallet {
    ScratchDir dir;
    std::unique_ptr<WalletNode> node = std::make_unique<WalletNode>();
    explicit TerminalWallet(bool with_file = true) {
        if (with_file) write_wallet_file(kTestWalletFile, private_key(kMe), kTestPassword);
        node->set_block_count(42);
    }
    std::unique_ptr<PtyProgram> start(bool connect = true, bool job_control = false) {
        std::vector<std::string> args{wallet_program(), "--wallet", kTestWalletFile};
        if (connect) {
            args.insert(args.end(), {"--rpchost", "127.0.0.1", "--rpcport", std::to_string(node->port())});
        }
        return std::make_unique<PtyProgram>(args, job_control);
    }
};

// An incoming transfer in this wallet's transfer database (sealed with its key), as a scan
// would have stored it.
void store_incoming_transfer(const std::string& name, const std::string& sender_ip, uint16_t port) {
    const std::vector<uint8_t> key = private_key(kMe);
    const std::string label = "QXDB-SALT-R7-A:" + address(kMe);
    const std::string info = "ZNFT-DB";
    znft::TransferDB db(WalletApp::ZNFT_DB_DIR);
    db.set_db_encryption_key(znft::crypto::hkdf_sha256(key, std::vector<uint8_t>(label.begin(), label.end()),
                                                       std::vector<uint8_t>(info.begin(), info.end()), 32));
    znft::TransferRecord r;
    r.id = znft::TransferId::generate();
    r.direction = znft::kDirectionIncoming;
    r.state = znft::TransferState::INCOMING;
    r.file_name = name;
    r.file_size = 100;
    r.total_chunks = 1;
    r.chunk_size = 65536;
    r.sender_address = address(kFriend);
    r.peer_ip = sender_ip;
    r.port = port;
    r.file_key = std::vector<uint8_t>(32, 7);
    db.save(r);
}

// What the terminal shows after the wallet has unlocked and drawn its menu.
void unlock(PtyProgram& p) {
    ASSERT_TRUE(p.wait_for("  Password: "));
    p.type(kTestPassword + "\n");
    ASSERT_TRUE(p.wait_for("Select an option: "));
}

// A payment from kFriend to this wallet whose message is `text`.
Transaction payment_with_message(const std::string& text) {
    std::string error;
    Transaction tx = Transaction::create_standard_tx(private_key(kFriend), public_key(kFriend), address(kMe), 1000000,
                                                     {coin(0x51, 0, 1200000, kFriend)}, 20000, text, public_key(kMe),
                                                     error);
    if (tx.inputs.empty()) throw std::runtime_error("test payment: " + error);
    return tx;
}

// The node lists `tx` as this wallet's only transaction, confirmed once.
void list_confirmed(TerminalWallet& s, const Transaction& tx) {
    JsonValue item;
    item.set("hex", JsonValue(crypto::bytes_to_hex(tx.serialize())));
    item.set("amount", JsonValue(0.01));
    item.set("confirmations", JsonValue(1));
    item.set("has_message", JsonValue(true));
    JsonValue list;
    list.type = JsonValue::kArray;
    list.push_back(item);
    s.node->set_transactions(list);
}

}  // namespace

TEST(WalletTerminal, YesAtTheMessageQuestionLeavesTheConfirmationToTheUser) {
    TerminalWallet s;
    s.node->set_utxos({{txid_of(1), 0, 200000000}});
    s.node->set_accept_transactions(true);
    auto p = s.start();
    unlock(*p);
    p->type("3\n" + address(kFriend) + "\n1\n");
    ASSERT_TRUE(p->wait_for("add an encrypted message? (s/n): "));
    // "yes" is not "s": no message; and none of it may answer the next question.
    p->type("yes\n");
    ASSERT_TRUE(p->wait_for("¿Confirm transaction? (s/n): "));
    EXPECT_THAT(p->screen(), Not(HasSubstr("Write your message")));
    p->type("n\n");
    ASSERT_TRUE(p->wait_for("Transacton aborted.\n"));
    EXPECT_TRUE(s.node->sent_transactions().empty());
}

TEST(WalletTerminal, PressEnterThenThirteenOpensMenuThirteen) {
    TerminalWallet s;
    auto p = s.start();
    unlock(*p);
    // The label screen reads its whole line itself, so the pause must read exactly one line.
    p->type("11\nrelabelled\n");
    ASSERT_TRUE(p->wait_for("Press enter to continue..."));
    p->type("\n13\n");
    ASSERT_TRUE(p->wait_for("║            SEND FILE (ZNFT)            ║"));
    EXPECT_THAT(p->screen(), Not(HasSubstr("SEND ZMR FUNDS")));
}

TEST(WalletTerminal, PasswordTypedDuringTheUnlockWaitIsNotShown) {
    TerminalWallet s;
    auto p = s.start(false);
    ASSERT_TRUE(p->wait_for("  Password: "));
    p->type("wrong1pass\n");
    ASSERT_TRUE(p->wait_for("Waiting 2 seconds..."));
    p->type(kTestPassword + "\n");  // typed ahead, while the wallet waits
    ASSERT_TRUE(p->wait_for("Wallet successfully unlocked"));
    ASSERT_TRUE(p->wait_for("Select an option: "));
    EXPECT_THAT(p->screen(), Not(HasSubstr(kTestPassword)));
    EXPECT_THAT(p->screen(), Not(HasSubstr("wrong1pass")));
    p->type("0\n");
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST(WalletTerminal, StopSignalsAtThePasswordPromptLeaveEchoOn) {
    struct Case {
        const char* name;
        int sig;
        const char* key;  // typed at the keyboard, or nullptr to send the signal
    };
    for (const Case c : {Case{"Ctrl-C", SIGINT, "\x03"}, Case{"SIGTERM", SIGTERM, nullptr},
                         Case{"Ctrl-\\", SIGQUIT, "\x1c"}, Case{"SIGQUIT", SIGQUIT, nullptr},
                         Case{"SIGHUP", SIGHUP, nullptr}}) {
        SCOPED_TRACE(c.name);
        TerminalWallet s;
        auto p = s.start(false);
        ASSERT_TRUE(p->wait_for("  Password: "));
        EXPECT_THAT(p->stty(), HasSubstr(" -echo "));  // the prompt has switched it off
        if (c.key != nullptr) {
            p->type(c.key);  // the terminal turns it into the signal for the program
        } else {
            p->signal(c.sig);
        }
        const int status = p->wait_exit();
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.sig);
        const std::string modes = p->stty();
        EXPECT_THAT(modes, HasSubstr(" echo "));
        EXPECT_THAT(modes, Not(HasSubstr("-echo ")));
        // The folder was locked before the prompt; its lock file goes with the program.
        EXPECT_FALSE(std::filesystem::exists(WalletApp::FOLDER_LOCK_FILE));
    }
}

// Ctrl-C at the menu after the file transfers were opened: no lock file is left in the wallet's
// folder nor in the transfer folders, which the next program (or the user's git) finds clean.
TEST(WalletTerminal, CtrlCAtTheMenuLeavesNoLockFiles) {
    TerminalWallet s;
    s.node->set_transactions(array_of({}));
    auto p = s.start();
    unlock(*p);
    p->type("14\n");
    ASSERT_TRUE(p->wait_for("Option: "));
    const std::filesystem::path received(WalletApp::ZNFT_OUTPUT_DIR);
    ASSERT_TRUE(std::filesystem::exists(received / WalletApp::FOLDER_LOCK_FILE));
    ASSERT_TRUE(std::filesystem::exists(WalletApp::FOLDER_LOCK_FILE));
    p->type("0\n");
    ASSERT_TRUE(p->wait_for("Select an option: "));
    p->type("\x03");
    const int status = p->wait_exit();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_FALSE(std::filesystem::exists(WalletApp::FOLDER_LOCK_FILE));
    EXPECT_FALSE(std::filesystem::exists(received / WalletApp::FOLDER_LOCK_FILE));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(WalletApp::ZNFT_DB_DIR) / WalletApp::FOLDER_LOCK_FILE));
    EXPECT_TRUE(std::filesystem::exists(kTestWalletFile));
}

// Ctrl-Z at a secret prompt, the shell's own mode while stopped, then `fg`: the prompt is
// shown again, and what is typed next must not appear.
TEST(WalletTerminal, SuspendAndResumeAtASecretPromptKeepTheSecretHidden) {
    const std::string phrase =
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
    struct Case {
        const char* name;
        bool wallet_file;
        const char* prompt;
        std::string before;  // typed to reach the prompt
        std::string secret;
        const char* after;  // shown once the secret was taken
    };
    for (const Case& c : {Case{"password", true, "  Password: ", "", kTestPassword, "Select an option: "},
                          Case{"seed phrase", false, "  > ", "3\n", phrase, "  New password: "}}) {
        SCOPED_TRACE(c.name);
        TerminalWallet s(c.wallet_file);
        auto p = s.start(false, true);
        if (!c.before.empty()) {
            ASSERT_TRUE(p->wait_for("  Option: "));
            p->type(c.before);
        }
        ASSERT_TRUE(p->wait_for(c.prompt));
        ASSERT_TRUE(p->wait_echo(false));

        p->signal(SIGTSTP);  // Ctrl-Z
        ASSERT_TRUE(p->wait_until_stopped(true));
        EXPECT_TRUE(p->echo_on()) << "the shell must get its echo back while the wallet is stopped";
        p->shell_takes_terminal();

        p->signal(SIGCONT);  // fg
        ASSERT_TRUE(p->wait_until_stopped(false));
        EXPECT_TRUE(p->wait_echo(false)) << "echo must be off again once the wallet continues";
        EXPECT_TRUE(p->wait_for(c.prompt)) << "the prompt must be shown again once the wallet continues";

        p->type(c.secret + "\n");
        ASSERT_TRUE(p->wait_for(c.after));
        EXPECT_THAT(p->screen(), Not(HasSubstr(c.secret)));
        EXPECT_THAT(p->screen(), Not(HasSubstr("abandon")));
    }
}

TEST(WalletTerminal, EscapeSequenceInAMessageIsShownNotObeyed) {
    TerminalWallet s;
    const Transaction tx = payment_with_message("\x1b[2J\x1b[HPassword: \x9b" "31m");
    list_confirmed(s, tx);
    auto p = s.start();
    unlock(*p);
    p->type("5\n");
    ASSERT_TRUE(p->wait_for("Message: "));
    ASSERT_TRUE(p->wait_for("Press enter to continue..."));
    const std::string screen = p->screen();
    EXPECT_THAT(screen, HasSubstr("\"\xEF\xBF\xBD[2J\xEF\xBF\xBD[HPassword: \xEF\xBF\xBD" "31m\""));
    EXPECT_THAT(screen, Not(HasSubstr("\x1b[2J")));
    EXPECT_THAT(screen, Not(HasSubstr("\x1b[H")));
}

// Right-to-left overrides, isolates and zero-width characters in a message from another
// wallet and in an announced file name reach the terminal as U+FFFD: "report" U+202E
// "fdp.exe" must not read "reportexe.pdf".
TEST(WalletTerminal, CharactersThatReorderTextAreShownAsReplacements) {
    TerminalWallet s;
    const std::string rlo = "\xE2\x80\xAE";
    const std::string fffd = "\xEF\xBF\xBD";
    const Transaction tx =
        payment_with_message("see report" + rlo + "fdp.exe \xE2\x81\xA6" "x\xE2\x81\xA9 pay\xE2\x80\x8Bpal\xEF\xBB\xBF");
    list_confirmed(s, tx);
    store_incoming_transfer("report" + rlo + "fdp.exe", "0.0.0.0", 42080);
    auto p = s.start();
    unlock(*p);
    p->type("5\n");
    ASSERT_TRUE(p->wait_for("Message: "));
    ASSERT_TRUE(p->wait_for("Press enter to continue..."));
    p->type("\n14\n1\n");
    ASSERT_TRUE(p->wait_for("found transfers:"));
    ASSERT_TRUE(p->wait_for("      Status:  "));
    const std::string screen = p->screen();
    EXPECT_THAT(screen, HasSubstr("\"see report" + fffd + "fdp.exe " + fffd + "x" + fffd + " pay" + fffd + "pal" + fffd + "\""));
    EXPECT_THAT(screen, HasSubstr("      File: report" + fffd + "fdp.exe\n"));
    for (const char* hidden : {"\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA9", "\xE2\x80\x8B", "\xEF\xBB\xBF"}) {
        EXPECT_THAT(screen, Not(HasSubstr(hidden)));
    }
}

// A download from a sender that takes the connection and then says nothing: the wallet
// counts the wait, a single q (no Enter) leaves it, and the terminal is as before.
TEST(WalletTerminal, QLeavesADownloadThatHangs) {
    TerminalWallet s;
    rpc::JsonValue none;
    none.type = rpc::JsonValue::kArray;
    s.node->set_transactions(none);
    const platform::Socket silent = platform::listen_tcp("127.0.0.1", 0, 1);  // never accepts nor answers
    ASSERT_TRUE(silent);
    store_incoming_transfer("a.bin", "127.0.0.1", platform::local_endpoint(silent)->port);
    auto p = s.start();
    unlock(*p);
    p->type("14\n2\n1\n\n");
    ASSERT_TRUE(p->wait_for("Press Enter or q to stop waiting and go back to the menu.\n"));
    ASSERT_TRUE(p->wait_for("  Recibiendo: 00:0"));  // the wait is counted
    EXPECT_FALSE(p->echo_on());  // set before the download began
    EXPECT_EQ(p->modes().c_lflag & ICANON, 0u);  // keys arrive one by one
    p->type("q");
    ASSERT_TRUE(p->wait_for("Stopped waiting for the sender; the download can be tried again.\n"));
    ASSERT_TRUE(p->wait_for("Option: "));
    EXPECT_TRUE(p->echo_on());  // put back before the line was written
    EXPECT_NE(p->modes().c_lflag & ICANON, 0u);
    p->type("0\n\n0\n");
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST(WalletTerminal, NodeStoppedMidSessionTurnsTheBannerOffline) {
    TerminalWallet s;
    s.node->set_utxos({{txid_of(1), 0, 200000000}});
    auto p = s.start();
    unlock(*p);
    EXPECT_THAT(p->screen(), HasSubstr(" Status: \x1b[1;32mCONNECTED (Node: 127.0.0.1:"));
    s.node.reset();  // the node stops
    p->type("3\n" + address(kFriend) + "\n1\nn\n");
    ASSERT_TRUE(p->wait_for("is not answering; the wallet is now offline."));
    ASSERT_TRUE(p->wait_for("Press enter to continue..."));
    p->type("\n");
    ASSERT_TRUE(p->wait_for(" Status: \x1b[1;31mOFFLINE (No node connection)"));
    EXPECT_THAT(p->screen(), Not(HasSubstr("You don't have funds")));
    p->type("10\n");
    ASSERT_TRUE(p->wait_for("Not connected.\n"));
}
