/*
 * Tests the process-wide Logger, which copies everything written to std::cout and std::cerr into a
 * log file while still passing it on to the console. The fixture points both streams at
 * stringstreams that stand in for the terminal. Each test then drives Logger::get() through
 * set_log_file, reopen or set_level and checks the captured console text, the file's bytes, or
 * both. The Logger outlives every test, so TearDown has to detach it before the next test starts.
 */
#include "node/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using zelmor::Logger;

namespace {

// Reads the file in binary mode so the newlines in it can be compared byte for byte.
std::string read_file(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

// Console stand-ins: the tees forward into these instead of the real terminal.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent runs of the test binary apart, and remove_all clears
        // anything an earlier crashed run left behind.
        dir = fs::temp_directory_path() / ("zelmor_log_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // rdbuf returns the buffer it replaces, and it is kept here so TearDown can put the real
        // console back.
        old_out = std::cout.rdbuf(out.rdbuf());
        old_err = std::cerr.rdbuf(err.rdbuf());
    }
    void TearDown() override {
        Logger::get().set_log_file("");
        std::cout.rdbuf(old_out);
        std::cerr.rdbuf(old_err);
        fs::remove_all(dir);
    }
    fs::path dir;
    std::stringstream out, err;
    std::streambuf* old_out = nullptr;
    std::streambuf* old_err = nullptr;
};

TEST_F(LoggerTest, BothStreamsReachConsoleAndFileOnceInOrder) {
    fs::path log = dir / "node.log";
    Logger::get().set_log_file(log.string());
    // Setting the same path a second time must not write a second banner or wrap the streams
    // twice; doubled tees would show up as duplicated console text.
    Logger::get().set_log_file(log.string());  // same path again: one start line, one pair of tees
    std::cout << "out line\n";
    std::cerr << "err line" << std::endl;
    std::cout << 'c' << '\n';
    EXPECT_EQ(out.str(), "out line\nc\n");
    EXPECT_EQ(err.str(), "err line\n");
    std::string text = read_file(log);
    // rfind with position 0 checks that the file starts with the banner, which itself begins with
    // a newline.
    ASSERT_EQ(text.rfind("\n--- Zelmor node started: ", 0), 0u) << text;
    // Searching from offset 5 skips the first banner, so any further match would be a second one.
    EXPECT_EQ(text.find("--- Zelmor node started", 5), std::string::npos);
    // cout and cerr lines land in the file in the order they were written, even though "\n" does
    // not flush cout.
    EXPECT_NE(text.find(" ---\nout line\nerr line\nc\n"), std::string::npos) << text;
}

TEST_F(LoggerTest, AppendsAcrossRunsAndRestoresConsole) {
    fs::path log = dir / "node.log";
    Logger::get().set_log_file(log.string());
    std::cout << "first\n";
    // Detaching takes cout back to the exact buffer it had before, as the next line checks.
    Logger::get().set_log_file("");
    EXPECT_EQ(std::cout.rdbuf(), out.rdbuf());
    std::cout << "not logged\n";
    // Setting the file again appends to it rather than truncating, so "first" survives and the
    // file ends up with two start banners.
    Logger::get().set_log_file(log.string());
    std::cout << "second\n";
    Logger::get().set_log_file("");
    std::string text = read_file(log);
    EXPECT_LT(text.find("first"), text.find("second"));
    EXPECT_EQ(text.find("not logged"), std::string::npos);
    size_t starts = 0;
    for (size_t p = 0; (p = text.find("--- Zelmor node started", p)) != std::string::npos; ++p) ++starts;
    EXPECT_EQ(starts, 2u);
}

TEST_F(LoggerTest, BlockWithoutNewlineIsFlushedByTheNextNewline) {
    fs::path log = dir / "node.log";
    Logger::get().set_log_file(log.string());
    std::cout.write("partial", 7);
    // With no newline written yet, "partial" has not reached the file.
    std::string before = read_file(log);
    std::cout << " done\n";
    EXPECT_EQ(before.find("partial"), std::string::npos);
    EXPECT_NE(read_file(log).find("partial done\n"), std::string::npos);
}

TEST_F(LoggerTest, MissingDirectoryIsReportedAndConsoleStaysPlain) {
    fs::path log = dir / "no" / "such" / "node.log";
    Logger::get().set_log_file(log.string());
    EXPECT_FALSE(Logger::get().is_file_open());
    EXPECT_EQ(err.str(), "[Logger] Cannot open log file: " + log.string() + "\n");
    EXPECT_EQ(std::cout.rdbuf(), out.rdbuf());
    EXPECT_FALSE(fs::exists(log));
}

// Log rotation: the file is renamed away, then the reopen starts a new one under the configured name; writes
// through the same tees land in the new file only.
TEST_F(LoggerTest, ReopenAfterRotationWritesToANewFile) {
    // reopen fails when no log file has been set.
    EXPECT_FALSE(Logger::get().reopen()) << "no log file set";
    const fs::path log = dir / "node.log";
    const fs::path rotated = dir / "node.log.1";
    Logger::get().set_log_file(log.string());
    std::cout << "before rotation\n";
    // The open file follows the rename, so writes until the reopen keep going to node.log.1.
    fs::rename(log, rotated);
    std::cerr << "still the old file\n";  // a renamed file stays open until the reopen
    ASSERT_TRUE(Logger::get().reopen());
    std::cout << "after rotation\n";
    std::cerr << "and its errors" << std::endl;

    const std::string old_text = read_file(rotated);
    EXPECT_NE(old_text.find("before rotation\nstill the old file\n"), std::string::npos) << old_text;
    EXPECT_EQ(old_text.find("after rotation"), std::string::npos) << old_text;
    const std::string new_text = read_file(log);
    // A reopen that creates a new file begins it with a "reopened" banner instead of a "started"
    // one.
    EXPECT_EQ(new_text.rfind("\n--- Zelmor node log reopened: ", 0), 0u) << new_text;
    EXPECT_NE(new_text.find(" ---\nafter rotation\nand its errors\n"), std::string::npos) << new_text;
    EXPECT_EQ(out.str(), "before rotation\nafter rotation\n");  // the console sees everything once
    EXPECT_EQ(err.str(), "still the old file\nand its errors\n");
}

// A reopen with no rotation before it (a second SIGHUP, a reload, a rotation that copies the file and signals)
// goes on at the end of the same file: every earlier line stays.
TEST_F(LoggerTest, ReopenWithoutRotationKeepsEveryEarlierLine) {
    const fs::path log = dir / "node.log";
    Logger::get().set_log_file(log.string());
    std::cout << "first\n";
    ASSERT_TRUE(Logger::get().reopen());
    std::cerr << "second" << std::endl;
    // A copy leaves node.log where it is, so the following reopen has to append to it.
    fs::copy_file(log, dir / "node.log.copy");
    ASSERT_TRUE(Logger::get().reopen());
    std::cout << "third\n";

    const std::string text = read_file(log);
    const size_t first = text.find("first\n"), second = text.find("second\n"), third = text.find("third\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    ASSERT_NE(third, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // Only the first banner is at the start, so neither reopen truncated the file.
    EXPECT_EQ(text.rfind("\n--- Zelmor node started: ", 0), 0u) << text;
}

// A reopen that cannot open the file says so on the console, keeps the console going, and a later reopen
// picks the file up again.
TEST_F(LoggerTest, FailedReopenKeepsTheConsoleAndIsTriedAgain) {
    const fs::path folder = dir / "logs";
    fs::create_directories(folder);
    const fs::path log = folder / "node.log";
    Logger::get().set_log_file(log.string());
    // Deleting the folder makes the reopen fail with the system's "No such file or directory"
    // text.
    fs::remove_all(folder);
    EXPECT_FALSE(Logger::get().reopen());
    EXPECT_EQ(err.str(), "[Logger] Cannot reopen log file: " + log.string() +
                             ": No such file or directory (the log goes on on the console only; it is tried again "
                             "on the next SIGHUP)\n");
    std::cout << "console only\n";
    EXPECT_EQ(out.str(), "console only\n");
    // Once the folder exists again, the next reopen succeeds.
    fs::create_directories(folder);
    ASSERT_TRUE(Logger::get().reopen());
    std::cout << "logged again\n";
    const std::string text = read_file(log);
    EXPECT_NE(text.find("logged again\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("console only"), std::string::npos) << text;
}

TEST_F(LoggerTest, LevelNames) {
    struct Case {
        std::string name;
        int level;
        bool warns;
    };
    // Names are matched without regard to case, and "warn" and "warning" both give 2. An unknown
    // or empty name falls back to 1 and prints a warning.
    const Case cases[] = {{"debug", 0, false}, {"INFO", 1, false}, {"Warn", 2, false}, {"wArNiNg", 2, false},
                          {"error", 3, false}, {"none", 4, false}, {"loud", 1, true},   {"", 1, true}};
    for (const auto& tc : cases) {
        // The capture is cleared for each case so that the check sees only this call's warning.
        err.str("");
        Logger::get().set_level(tc.name);
        EXPECT_EQ(Logger::get().get_level(), tc.level) << tc.name;
        EXPECT_EQ(err.str(), tc.warns ? "[Logger] Unknown log level '" + tc.name + "', defaulting to 'info'\n" : "")
            << tc.name;
    }
}

}  // namespace
