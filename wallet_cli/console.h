// Console conventions shared by every wallet screen: colours, title boxes, answers.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace wallet_cli {

// ANSI escapes, written as they are; every coloured piece ends with RESET.
inline constexpr const char* RED = "\x1b[1;31m";
inline constexpr const char* GREEN = "\x1b[1;32m";
inline constexpr const char* YELLOW = "\x1b[1;33m";
inline constexpr const char* CYAN = "\x1b[1;36m";
inline constexpr const char* RESET = "\x1b[0m";

// Borders of the 42-column title box.
inline constexpr const char* BOX_TOP = "\n╔════════════════════════════════════════╗\n";
inline constexpr const char* BOX_BOTTOM = "╚════════════════════════════════════════╝\n";

// Top border, the title row (given without its newline), bottom border.
void write_box(std::ostream& out, std::string_view title_row);

// n copies of a (possibly multi-byte) piece.
std::string repeat(std::string_view piece, size_t n);

// Overwrites a string that held a secret and empties it.
void wipe(std::string& secret);

// A yes/no answer: the next non-blank character; only "s" or "S" means yes.
bool read_yes(std::istream& in);

// Skips up to 10,000 characters through the next newline after a failed number read.
void discard_line(std::istream& in);

// The integer at the start of text as std::stoi reads it (leading blanks and a sign
// accepted, reading stops at the first non-digit); false when there is none or it does
// not fit a signed 32-bit integer.
bool leading_int32(const std::string& text, int32_t& value);

// The first n bytes of text.
std::string prefix(const std::string& text, size_t n);

}  // namespace wallet_cli
