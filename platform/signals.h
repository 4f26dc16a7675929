// Process signals: the only place that installs handlers.
//
// Handlers only set a flag (async-signal-safe); the program's main loop polls
// it and runs the real shutdown on an ordinary thread.
#pragma once

namespace zelmor::platform {

// SIGINT and SIGTERM set the stop flag and nothing else.
void install_stop_signals();

// True once SIGINT or SIGTERM has arrived (or request_stop was called).
bool stop_requested();

// Sets the flag as a signal would; for tests and for programs that stop themselves.
void request_stop();

// SIGHUP sets a second flag and nothing else: a daemon's request to reopen its log file after
// rotation. The process goes on running; without this handler SIGHUP would end it uncleanly.
void install_reopen_signal();

// True once per SIGHUP (or request_reopen) since the last call: the flag is cleared as it is read.
bool take_reopen_request();

// Sets the flag as SIGHUP would; for tests.
void request_reopen();

// For interactive programs: every signal that would end the process (SIGINT, SIGTERM,
// SIGQUIT, SIGHUP, ...) first puts back the terminal mode an EchoOff saved (an
// async-signal-safe tcsetattr), then ends the process as the signal would have, so a
// password prompt never leaves the shell without echo, even under a shell that does not
// restore the mode itself. Lock files that their FileLock would remove are removed too. SIGTSTP gives the shell that mode while the process is stopped;
// SIGCONT switches echo off again, so the rest of a secret is never shown after `fg`.
void install_terminal_restoring_stop_signals();

// A peer that hangs up must not kill the process through SIGPIPE.
void ignore_sigpipe();

}  // namespace zelmor::platform
