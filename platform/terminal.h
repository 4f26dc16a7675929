// The console: the only place that talks to the terminal device directly.
//
// Screen control goes straight to the terminal (file descriptor 1) and only when standard
// output is a terminal, so redirected output and log files never receive escape sequences.
#pragma once

#include <string>
#include <string_view>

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
// With single_keys, input is also handed over key by key instead of line by line (for
// read_key).
//
// Modes change with TCSANOW, so what the user typed ahead stays queued for the next read
// (and, echo being off, is never shown). The mode found by the outermost live EchoOff, and
// the mode in force, are also kept where the signal handlers can reach them: a process
// ended by a signal does not leave the terminal without echo, a suspended one gives the
// shell its echo back, and a resumed one switches echo off again before anything more is
// typed. Objects nest (the inner one restores the outer one's mode); one thread only.
class EchoOff {
public:
    explicit EchoOff(bool single_keys = false);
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

// Puts back the mode the innermost live EchoOff set, if any (after the process was stopped
// and continued). Async-signal-safe.
void reapply_terminal_from_signal();

// While it lives, a process that is stopped (Ctrl-Z) and continued (fg) writes the prompt
// again on a new line, when standard output is a terminal: the shell's own lines may have
// covered it, and a secret prompt shows nothing of what was typed. Prompts longer than 255
// bytes are cut. Objects nest (the inner one's prompt is written); one thread only.
class PromptOnResume {
public:
    explicit PromptOnResume(std::string_view prompt);
    ~PromptOnResume();
    PromptOnResume(const PromptOnResume&) = delete;
    PromptOnResume& operator=(const PromptOnResume&) = delete;

private:
    char saved_[256];
    size_t saved_size_ = 0;
    bool had_prompt_ = false;
};

// Writes the live PromptOnResume's prompt, if any. Async-signal-safe: meant for the handler
// of the continue signal.
void rewrite_prompt_from_signal();

// Waits at most timeout_ms for input on standard input and reads one byte of it: the byte,
// kNoKey when nothing came in time, kInputEnded at the end of input or on an error.
inline constexpr int kNoKey = -1;
inline constexpr int kInputEnded = -2;
int read_key(int timeout_ms);

}  // namespace zelmor::platform
