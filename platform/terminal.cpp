#include "platform/terminal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace zelmor::platform {
namespace {

void write_all_to_terminal(const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(STDOUT_FILENO, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

static_assert(sizeof(termios) <= 64, "saved terminal mode does not fit");

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

void clear_screen() {
    if (!stdout_is_terminal()) return;
    static const char seq[] = "\x1b[2J\x1b[H";
    write_all_to_terminal(seq, sizeof seq - 1);
}

void move_cursor_home() {
    if (!stdout_is_terminal()) return;
    static const char seq[] = "\x1b[H";
    write_all_to_terminal(seq, sizeof seq - 1);
}

void set_console_utf8() {}

namespace {

// The modes the signal handlers use: the one to put back if a signal ends or suspends the
// process while echo is off, and the one in force, to apply again when it continues. Each
// copy is complete before its flag is raised and the flag is lowered before the copy
// changes, so a handler that sees a flag reads a whole mode.
termios g_signal_restore_mode{};
volatile std::sig_atomic_t g_signal_restore_set = 0;
termios g_signal_quiet_mode{};
volatile std::sig_atomic_t g_signal_quiet_set = 0;

void set_quiet_mode(const termios& t) {
    g_signal_quiet_set = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_signal_quiet_mode = t;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_signal_quiet_set = 1;
}

}  // namespace

EchoOff::EchoOff(bool single_keys) {
    termios t{};
    if (!stdin_is_terminal() || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
    std::memcpy(saved_, &t, sizeof t);
    if (g_signal_restore_set == 0) {
        g_signal_restore_mode = t;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_signal_restore_set = 1;
        outermost_ = true;
    }
    t.c_lflag &= static_cast<tcflag_t>(~ECHO);
    if (single_keys) {
        t.c_lflag &= static_cast<tcflag_t>(~ICANON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    set_quiet_mode(t);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    if (!active_ && !outermost_) {
        std::memcpy(&t, saved_, sizeof t);
        set_quiet_mode(t);  // the outer object's mode is still the one in force
    }
}

EchoOff::~EchoOff() {
    if (active_) {
        termios t{};
        std::memcpy(&t, saved_, sizeof t);
        if (outermost_) {
            g_signal_quiet_set = 0;
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            set_quiet_mode(t);  // the outer object's mode is in force again
        }
        ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    if (outermost_) {
        g_signal_quiet_set = 0;
        g_signal_restore_set = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

void restore_terminal_from_signal() {
    if (g_signal_restore_set == 0) return;
    const int saved_errno = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_signal_restore_mode);
    errno = saved_errno;
}

void reapply_terminal_from_signal() {
    if (g_signal_quiet_set == 0) return;
    const int saved_errno = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_signal_quiet_mode);
    errno = saved_errno;
}

namespace {

// The prompt to write again after a continue: a copy complete before its flag is raised.
char g_resume_prompt[256];
size_t g_resume_prompt_size = 0;
volatile std::sig_atomic_t g_resume_prompt_set = 0;

void set_resume_prompt(const char* text, size_t n) {
    g_resume_prompt_set = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    n = std::min(n, sizeof g_resume_prompt - 1);
    std::memcpy(g_resume_prompt, "\n", 1);
    std::memcpy(g_resume_prompt + 1, text, std::min(n, sizeof g_resume_prompt - 1));
    g_resume_prompt_size = std::min(n + 1, sizeof g_resume_prompt);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_resume_prompt_set = 1;
}

}  // namespace

PromptOnResume::PromptOnResume(std::string_view prompt) {
    had_prompt_ = g_resume_prompt_set != 0;
    if (had_prompt_) {
        saved_size_ = g_resume_prompt_size - 1;
        std::memcpy(saved_, g_resume_prompt + 1, saved_size_);
    }
    if (!stdout_is_terminal()) {
        g_resume_prompt_set = 0;
        return;
    }
    set_resume_prompt(prompt.data(), prompt.size());
}

PromptOnResume::~PromptOnResume() {
    if (had_prompt_) {
        set_resume_prompt(saved_, saved_size_);
    } else {
        g_resume_prompt_set = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

void rewrite_prompt_from_signal() {
    if (g_resume_prompt_set == 0) return;
    const int saved_errno = errno;
    write_all_to_terminal(g_resume_prompt, g_resume_prompt_size);
    errno = saved_errno;
}

int read_key(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) return errno == EINTR ? kNoKey : kInputEnded;
    if (ready == 0) return kNoKey;
    unsigned char key = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &key, 1);
        if (n == 1) return key;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return kNoKey;
        return kInputEnded;
    }
}

}  // namespace zelmor::platform
