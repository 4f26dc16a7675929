// Typed answers read from the console: a line, a yes, an amount of coins, a secret. Each is one
// whole line (wallet_cli/console.h); an answer that does not mean what the prompt asks for gets its
// error line on the console's output.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

// Where the console reads and writes and how it waits and tells the time. The defaults are
// the process's standard streams, a real sleep and the system clock; tests hand in their own.
struct ConsoleIo {
    std::istream* in;
    std::ostream* out;
    // True when `in` is the terminal of the process: only then is echo switched off while
    // a secret is typed.
    bool terminal_input = true;
    std::function<void(int seconds)> sleep;
    std::function<int64_t()> now;  // seconds since 1970
    // One key typed during a long wait, waiting at most timeout_ms: the key, or a negative
    // value when none came (zelmor::platform::kNoKey) or the input ended. Empty when keys
    // cannot be read apart from lines (input that is not a terminal): the wait then runs
    // its course.
    std::function<int(int timeout_ms)> read_key;

    ConsoleIo();
    ConsoleIo(std::istream& in, std::ostream& out);
};

namespace wallet_cli {

// Borrows the ConsoleIo, which must outlive the prompt.
class ConsolePrompt {
public:
    explicit ConsolePrompt(const ConsoleIo& io) : io_(io) {}

    // One whole line; false at the end of input.
    bool read_text(std::string& line);
    // A yes/no answer (read_yes of console.h).
    bool read_yes();
    // One line of coins as exact units. False, after an error line, when the line is not a
    // plain decimal number, has more than eight decimals, is not above zero (`not_positive` is
    // that error's text) or is out of range; false without a word at the end of input.
    bool read_amount(const char* not_positive, int64_t& units);
    // A line typed with echo off when the input is the terminal, read into a buffer that never
    // moves, so that no copy of it is left behind. Empty at the end of input.
    std::string read_secret(const std::string& prompt);
    // Runs one menu action; what it throws is shown and the menu goes on.
    void guarded(const std::function<void()>& action);

private:
    const ConsoleIo& io_;
};

}  // namespace wallet_cli
