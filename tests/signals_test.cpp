#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>

TEST(Signals, StopSignalOnlySetsTheFlag) {
    zelmor::platform::install_stop_signals();
    zelmor::platform::ignore_sigpipe();
    EXPECT_EQ(std::raise(SIGPIPE), 0);  // ignored: the process lives on
    EXPECT_FALSE(zelmor::platform::stop_requested());
    EXPECT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(zelmor::platform::stop_requested());
}

// SIGHUP asks for the log file to be reopened and nothing else: the process lives on, and each request is
// taken once.
TEST(Signals, HangupOnlyAsksForAReopen) {
    zelmor::platform::install_reopen_signal();
    EXPECT_FALSE(zelmor::platform::take_reopen_request());
    EXPECT_EQ(std::raise(SIGHUP), 0);
    EXPECT_TRUE(zelmor::platform::take_reopen_request());
    EXPECT_FALSE(zelmor::platform::take_reopen_request());
}
