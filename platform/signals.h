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

// A peer that hangs up must not kill the process through SIGPIPE.
void ignore_sigpipe();

}  // namespace zelmor::platform
