#include "wallet_cli/console.h"

#include "core/crypto.h"

#include <cctype>
#include <istream>
#include <limits>
#include <ostream>

namespace wallet_cli {

void write_box(std::ostream& out, std::string_view title_row) {
    out << BOX_TOP << title_row << "\n" << BOX_BOTTOM;
}

std::string repeat(std::string_view piece, size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) s.append(piece);
    return s;
}

void wipe(std::string& secret) {
    if (!secret.empty()) zelmor::crypto::secure_zero(secret.data(), secret.size());
    secret.clear();
}

bool read_yes(std::istream& in) {
    char c = 0;
    if (!(in >> c)) return false;
    return c == 's' || c == 'S';
}

void discard_line(std::istream& in) {
    in.clear();
    in.ignore(10000, '\n');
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
    return text.substr(0, n);
}

}  // namespace wallet_cli
