/*
 * Ties console prompts to their streams and reads typed answers from them. ConsoleIo gathers the
 * input and output streams, a sleep, a clock and an optional single-key reader. ConsolePrompt
 * borrows one, reads text, yes answers and amounts through the line helpers of console.h, switches
 * echo off around secrets, and turns exceptions from menu actions into error lines.
 */
#include "wallet_cli/console_prompt.h"

#include "core/amount.h"
#include "core/printable.h"
#include "platform/terminal.h"
#include "wallet_cli/console.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

using zelmor::printable;

namespace {

// Room for any secret line; reading stops there, so the buffer never moves and leaves no
// copy of what was typed behind.
constexpr size_t kSecretLineBytes = 1024;

}  // namespace

ConsoleIo::ConsoleIo() : ConsoleIo(std::cin, std::cout) {}

// terminal_input compares the stream's address with std::cin, so a stream handed in by a test
// never switches echo off, even in a terminal.
ConsoleIo::ConsoleIo(std::istream& input, std::ostream& output)
    : in(&input),
      out(&output),
      terminal_input(&input == &std::cin),
      sleep([](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }),
      now([] {
          return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
      }) {
    // The key reader is installed only when input is std::cin and that is a terminal; otherwise
    // read_key stays empty and long waits do not poll for keys.
    if (terminal_input && zelmor::platform::stdin_is_terminal()) read_key = zelmor::platform::read_key;
}

namespace wallet_cli {

bool ConsolePrompt::read_text(std::string& line) {
    return read_line(*io_.in, line);
}

bool ConsolePrompt::read_yes() {
    return wallet_cli::read_yes(*io_.in);
}

bool ConsolePrompt::read_amount(const char* not_positive, int64_t& units) {
    std::ostream& out = *io_.out;
    std::string line;
    if (!read_text(line)) return false;
    int64_t typed = 0;
    switch (zelmor::parse_amount(trim(line), typed)) {
        case zelmor::AmountText::ok:
            break;
        case zelmor::AmountText::not_a_number:
            out << RED << "[Error] Not an amount: \"" << printable(line)
                << "\" (type coins with a point for decimals, e.g. 1.5).\n" << RESET;
            return false;
        case zelmor::AmountText::too_many_decimals:
            out << RED << "[Error] Too many decimals: \"" << printable(line)
                << "\" (at most 8; the smallest amount is 0.00000001 ZMR).\n" << RESET;
            return false;
        case zelmor::AmountText::out_of_range:
            out << RED << "[Error] Amount out of range.\n" << RESET;
            return false;
    }
    // "0" parses as ok and is refused here with the caller's own text, as is any negative amount.
    if (typed <= 0) {
        out << RED << not_positive << RESET;
        return false;
    }
    units = typed;
    return true;
}

std::string ConsolePrompt::read_secret(const std::string& prompt) {
    std::ostream& out = *io_.out;
    std::string line;
    // With 1024 bytes reserved and read_line capped at the same count, the string never
    // reallocates while the secret is read.
    line.reserve(kSecretLineBytes);
    {
        std::optional<zelmor::platform::EchoOff> echo_off;
        std::optional<zelmor::platform::PromptOnResume> again;
        // Both are in force before the prompt shows: a Ctrl-Z the moment it appears still finds echo off
        // and gets the prompt written again on fg.
        if (io_.terminal_input) {
            // The guards live in optionals inside this block, so echo comes back as soon as the
            // line is read, before the newline below is written.
            echo_off.emplace();
            again.emplace(prompt);
        }
        out << prompt << std::flush;
        read_line(*io_.in, line, kSecretLineBytes);
    }
    // The Enter typed with echo off was not shown, so this newline moves the output on to the next
    // line.
    out << "\n";
    return line;
}

void ConsolePrompt::guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        *io_.out << RESET << RED << "[Error] " << printable(e.what()) << "\n" << RESET;
    }
}

}  // namespace wallet_cli
