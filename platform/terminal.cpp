#include "platform/terminal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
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

// The mode to put back if a signal ends the process while echo is off. The copy is complete
// before the flag is raised and the flag is lowered before the copy goes stale, so a handler
// that sees the flag reads a whole mode.
termios g_signal_restore_mode{};
volatile std::sig_atomic_t g_signal_restore_set = 0;

}  // namespace

EchoOff::EchoOff() {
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
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

EchoOff::~EchoOff() {
    if (active_) {
        termios t{};
        std::memcpy(&t, saved_, sizeof t);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    if (outermost_) {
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

}  // namespace zelmor::platform
