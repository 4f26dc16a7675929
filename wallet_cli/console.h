// Console conventions shared by every wallet screen: colours, title boxes, answers.
//
// Every answer is read as one whole line, so that nothing typed for one prompt is left
// behind to answer the next one ("yes" at one question must not confirm the next, "13"
// must not run option 3), and a line is only accepted when all of it means what the
// prompt asks for.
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

// The longest line kept from the console; the rest of a longer line is read and dropped,
// so input without newlines cannot grow memory without bound.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Top border, the title row (given without its newline), bottom border.
void write_box(std::ostream& out, std::string_view title_row);

// n copies of a (possibly multi-byte) piece.
std::string repeat(std::string_view piece, size_t n);

// One line without its end (a trailing CR of a pasted CRLF line is dropped too), at most
// `max` bytes of it. False at the end of input or on a read error, with `line` empty.
// Nothing is appended beyond `line`'s reserved capacity when max fits in it, so a secret
// read into a reserved buffer leaves no copies behind.
bool read_line(std::istream& in, std::string& line, size_t max = kMaxLineBytes);

// text without leading and trailing blanks.
std::string trim(std::string_view text);

// A yes/no answer: one line; yes only when it is "s" or "S" (blanks around allowed).
// Any other line, and the end of input, is no.
bool read_yes(std::istream& in);

// What reading a number from one line gave.
enum class Read { ok, not_a_number, end };

// A whole line that is a decimal integer (optional sign, blanks around allowed) in the
// int64 range.
Read read_int(std::istream& in, int64_t& value);
bool parse_int64(std::string_view text, int64_t& value);

// True when text is exactly `digits` hexadecimal digits (either case).
bool is_hex(std::string_view text, size_t digits);
// True when text is a non-empty, even number of hexadecimal digits.
bool is_hex_bytes(std::string_view text);

// The integer at the start of text as std::stoi reads it (leading blanks and a sign
// accepted, reading stops at the first non-digit); false when there is none or it does not
// fit a signed 32-bit integer.
bool leading_int32(const std::string& text, int32_t& value);

// The start of text of at most n bytes, never ending inside a UTF-8 character.
std::string prefix(const std::string& text, size_t n);

}  // namespace wallet_cli
