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

// For interactive programs: SIGINT and SIGTERM put back the terminal mode an EchoOff saved
// (an async-signal-safe tcsetattr), then end the process as the signal would have, so a
// password prompt interrupted by Ctrl-C never leaves the shell without echo, even under a
// shell that does not restore the mode itself.
void install_terminal_restoring_stop_signals();

// A peer that hangs up must not kill the process through SIGPIPE.
void ignore_sigpipe();

}  // namespace zelmor::platform
