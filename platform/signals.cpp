#include "platform/signals.h"

#include "platform/file_lock.h"
#include "platform/terminal.h"

#include <csignal>
#include <pthread.h>

namespace zelmor::platform {
namespace {

volatile std::sig_atomic_t g_stop = 0;

volatile std::sig_atomic_t g_reopen = 0;

extern "C" void on_stop_signal(int) { g_stop = 1; }

extern "C" void on_reopen_signal(int) { g_reopen = 1; }

// Only async-signal-safe calls: tcsetattr, the removal of lock files the program would have
// removed on its way out, then the default action of the same signal, which ends the process
// once the handler returns and the signal is unblocked.
extern "C" void on_terminal_fatal_signal(int sig) {
    restore_terminal_from_signal();
    remove_lock_files_from_signal();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// Continued (fg, or SIGCONT after any stop): the prompt's mode again, and the prompt itself.
extern "C" void on_terminal_continue(int) {
    reapply_terminal_from_signal();
    rewrite_prompt_from_signal();
}

// Suspended (Ctrl-Z): the shell gets the mode it knew, the process stops as it would have,
// and once it continues the handler is back and the prompt's mode is in force again.
extern "C" void on_terminal_suspend(int sig) {
    restore_terminal_from_signal();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction mine {};
    sigaction(sig, &dfl, &mine);
    raise(sig);  // pending while the handler blocks it
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);  // stops here until continued
    pthread_sigmask(SIG_BLOCK, &just_this, nullptr);
    sigaction(sig, &mine, nullptr);
    reapply_terminal_from_signal();
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking wait in the main loop should return
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void install_terminal_restoring_stop_signals() {
    // Every signal whose default action ends the process. Faults only when nothing (a
    // sanitizer, a debugger's runtime) handles them yet: their reports come first.
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                          SIGVTALRM, SIGPROF}) {
        install(sig, on_terminal_fatal_signal, 0);
    }
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP}) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_DFL) {
            install(sig, on_terminal_fatal_signal, 0);
        }
    }
    // A read of the terminal in progress goes on after a suspension.
    install(SIGTSTP, on_terminal_suspend, SA_RESTART);
    install(SIGCONT, on_terminal_continue, SA_RESTART);
}

void install_reopen_signal() { install(SIGHUP, on_reopen_signal, SA_RESTART); }

bool take_reopen_request() {
    if (g_reopen == 0) return false;
    // A SIGHUP between the read and the clear is served by the reopen this one causes.
    g_reopen = 0;
    return true;
}

void request_reopen() { g_reopen = 1; }

bool stop_requested() { return g_stop != 0; }

void request_stop() { g_stop = 1; }

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace zelmor::platform
