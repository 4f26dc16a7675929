#include "core/amount.h"

#include <cmath>

namespace zelmor {

AmountText parse_amount(std::string_view text, int64_t& units) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned __int128 whole = 0;
    int64_t fraction = 0;
    int decimals = 0;
    size_t digits = 0;
    bool point = false;
    bool too_large = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (point) return AmountText::not_a_number;
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return AmountText::not_a_number;
        ++digits;
        if (!point) {
            // Checked per digit so that a long run of digits cannot wrap around.
            whole = whole * 10 + static_cast<unsigned>(c - '0');
            if (whole > static_cast<unsigned __int128>(MAX_MONEY)) too_large = true;
            if (too_large) whole = static_cast<unsigned __int128>(MAX_MONEY) + 1;
        } else {
            if (decimals == kCoinDecimals) {
                // Trailing zeros past the eighth place change nothing, but a typed amount with
                // more places than the coin has is refused all the same: the user meant something.
                return AmountText::too_many_decimals;
            }
            fraction = fraction * 10 + (c - '0');
            ++decimals;
        }
    }
    if (digits == 0) return AmountText::not_a_number;
    if (too_large) return AmountText::out_of_range;
    for (int d = decimals; d < kCoinDecimals; ++d) fraction *= 10;
    const unsigned __int128 total = whole * static_cast<unsigned __int128>(COIN) + static_cast<unsigned __int128>(fraction);
    if (total > static_cast<unsigned __int128>(MAX_MONEY)) return AmountText::out_of_range;
    units = negative ? -static_cast<int64_t>(total) : static_cast<int64_t>(total);
    return AmountText::ok;
}

std::string format_amount(int64_t units) {
    // The magnitude as unsigned, so that the most negative value has one too.
    const uint64_t magnitude = units < 0 ? uint64_t{0} - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
    std::string fraction = std::to_string(magnitude % static_cast<uint64_t>(COIN));
    fraction.insert(0, static_cast<size_t>(kCoinDecimals) - fraction.size(), '0');
    std::string text = units < 0 ? "-" : "";
    text += std::to_string(magnitude / static_cast<uint64_t>(COIN));
    text += '.';
    text += fraction;
    return text;
}

int64_t coins_to_units_rounded(double coins) {
    if (std::isnan(coins)) return 0;
    const double scaled = std::round(coins * static_cast<double>(COIN));
    // 2^63 as a double: the first value that does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    if (scaled >= kLimit) return std::numeric_limits<int64_t>::max();
    if (scaled < -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(scaled);
}

}  // namespace zelmor
