#include "core/printable.h"

#include "core/invisible_table.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zelmor {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the bytes there
// do not start one. Overlong forms and surrogates are refused, as UTF-8 itself requires.
size_t sequence_length(std::string_view text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = at(0);
    const size_t left = text.size() - i;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(at(1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(at(1)) || !continuation(at(2))) return 0;
        if (lead == 0xE0 && at(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && at(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(at(1)) || !continuation(at(2)) || !continuation(at(3))) return 0;
        if (lead == 0xF0 && at(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && at(1) > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// The code point of the well-formed n-byte sequence at text[i].
char32_t code_point(std::string_view text, size_t i, size_t n) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (n == 1) return at(0);
    char32_t cp = at(0) & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (at(k) & 0x3F);
    return cp;
}

}  // namespace

bool is_invisible(char32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) return false;  // printable ASCII, the common case
    const auto* end = std::end(detail::kInvisibleRanges);
    const auto* it = std::upper_bound(std::begin(detail::kInvisibleRanges), end, cp,
                                      [](char32_t v, const detail::CodePointRange& r) { return v < r.first; });
    return it != std::begin(detail::kInvisibleRanges) && cp <= (it - 1)->last;
}

namespace {

// Every character that must not reach a terminal or a name becomes `replacement`.
std::string neutralise(std::string_view text, std::string_view replacement) {
    std::string shown;
    shown.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = sequence_length(text, i);
        if (n == 0 || is_invisible(code_point(text, i, n))) {
            shown.append(replacement);
            i += n == 0 ? 1 : n;
        } else {
            shown.append(text.substr(i, n));
            i += n;
        }
    }
    return shown;
}

}  // namespace

std::string printable(std::string_view text) { return neutralise(text, kReplacement); }

std::string without_hidden_characters(std::string_view text) { return neutralise(text, {}); }

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // The character that the cut falls into starts at most three bytes before it.
    size_t start = max_bytes;
    while (start > 0 && max_bytes - start < 3 && continuation(static_cast<unsigned char>(text[start]))) --start;
    const size_t n = sequence_length(text, start);
    if (n > 0 && start + n > max_bytes) return text.substr(0, start);
    return text.substr(0, max_bytes);
}

}  // namespace zelmor
