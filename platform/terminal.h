// The console: the only place that talks to the terminal device directly.
//
// Screen control goes straight to the terminal (file descriptor 1) and only when standard
// output is a terminal, so redirected output and log files never receive escape sequences.
#pragma once

#include <string>

namespace zelmor::platform {

// True when standard output is a terminal.
bool stdout_is_terminal();

// True when standard input is a terminal.
bool stdin_is_terminal();

// Clears the whole screen and homes the cursor (ANSI), when standard output is a terminal.
void clear_screen();

// Puts the cursor at column 0, row 0, when standard output is a terminal.
void move_cursor_home();

// UTF-8 is the console's native encoding here; kept as the one place that would set it.
void set_console_utf8();

// Switches terminal echo off for standard input while it lives (passwords, keys); restores
// the previous mode on destruction. Does nothing when standard input is not a terminal.
//
// Modes change with TCSANOW, so what the user typed ahead stays queued for the next read
// (and, echo being off, is never shown). The mode found by the outermost live EchoOff is
// also kept where restore_terminal_from_signal can reach it, so a process ended by a signal
// does not leave the terminal without echo. Objects nest (the inner one restores echo-off);
// one thread only.
class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
    bool outermost_ = false;
    unsigned char saved_[64];  // struct termios, kept opaque so callers need no system header
};

// Puts back the mode saved by the outermost live EchoOff, if any. Async-signal-safe (one
// tcsetattr): meant for signal handlers.
void restore_terminal_from_signal();

}  // namespace zelmor::platform
