/*
 * Line-based console input and small text helpers shared by the wallet screens. read_line takes
 * characters straight from the stream buffer up to a newline and keeps at most a set number of
 * bytes. read_yes and read_int build on it, so each prompt uses exactly one typed line, and trim
 * and parse_int64 then decide whether all of that line is an answer. The other functions draw
 * title boxes, repeat pieces, test hex text, read a leading 32-bit integer and cut UTF-8 prefixes.
 */
#include "wallet_cli/console.h"

#include "core/printable.h"

#include <cctype>
#include <charconv>
#include <istream>
#include <limits>
#include <ostream>

namespace wallet_cli {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

void write_box(std::ostream& out, std::string_view title_row) {
    out << BOX_TOP << title_row << "\n" << BOX_BOTTOM;
}

std::string repeat(std::string_view piece, size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) s.append(piece);
    return s;
}

bool read_line(std::istream& in, std::string& line, size_t max) {
    line.clear();
    std::streambuf* buffer = in.rdbuf();
    // The true argument stops the sentry from skipping whitespace, so a line's leading blanks
    // reach the caller; a stream already in a failed state reads nothing.
    std::istream::sentry ready(in, true);  // keeps leading blanks
    if (!ready || buffer == nullptr) return false;
    bool any = false;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // Failbit is set only when not one character came, so a last line without a newline
            // still counts as read and only the next call fails.
            in.setstate(any ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
            break;
        }
        any = true;
        if (c == '\n') break;
        // Bytes past max are still consumed up to the newline and dropped, so the rest of an
        // over-long line cannot answer the next prompt.
        if (line.size() < max) line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

std::string trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

bool read_yes(std::istream& in) {
    std::string line;
    if (!read_line(in, line)) return false;
    const std::string answer = trim(line);
    return answer == "s" || answer == "S";
}

bool parse_int64(std::string_view text, int64_t& value) {
    const std::string t = trim(text);
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over here; a
    // lone "+" then leaves nothing and is refused.
    if (first != last && *first == '+') ++first;
    if (first == last) return false;
    int64_t v = 0;
    const auto [end, error] = std::from_chars(first, last, v);
    if (error != std::errc() || end != last) return false;
    value = v;
    return true;
}

Read read_int(std::istream& in, int64_t& value) {
    std::string line;
    if (!read_line(in, line)) return Read::end;
    return parse_int64(line, value) ? Read::ok : Read::not_a_number;
}

bool is_hex(std::string_view text, size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool is_hex_bytes(std::string_view text) {
    return !text.empty() && text.size() % 2 == 0 && is_hex(text, text.size());
}

bool leading_int32(const std::string& text, int32_t& value) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t first_digit = i;
    int64_t magnitude = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Stops once the magnitude passes 2147483648, the largest that fits when negative, so long
        // digit strings never overflow the int64; 2147483648 itself is refused below unless
        // negative.
        if (magnitude > 2147483648LL) return false;
        ++i;
    }
    if (i == first_digit) return false;
    const int64_t v = negative ? -magnitude : magnitude;
    if (v > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(v);
    return true;
}

std::string prefix(const std::string& text, size_t n) {
    return std::string(zelmor::utf8_prefix(text, n));
}

}  // namespace wallet_cli
