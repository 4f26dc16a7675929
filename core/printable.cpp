#include "core/printable.h"

#include <cstdint>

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

}  // namespace

std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = sequence_length(text, i);
        const auto lead = static_cast<unsigned char>(text[i]);
        const bool c0_or_del = n == 1 && (lead < 0x20 || lead == 0x7F);
        // U+0080..U+009F are encoded C2 80..C2 9F.
        const bool c1 = n == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (n == 0 || c0_or_del || c1) {
            shown.append(kReplacement);
            i += n == 0 ? 1 : n;
        } else {
            shown.append(text.substr(i, n));
            i += n;
        }
    }
    return shown;
}

}  // namespace zelmor
