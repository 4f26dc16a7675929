#include "platform/terminal.h"

#include <cerrno>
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

EchoOff::EchoOff() {
    termios t{};
    if (!stdin_is_terminal() || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
    std::memcpy(saved_, &t, sizeof t);
    t.c_lflag &= static_cast<tcflag_t>(~ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
}

EchoOff::~EchoOff() {
    if (!active_) return;
    termios t{};
    std::memcpy(&t, saved_, sizeof t);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
}

}  // namespace zelmor::platform
