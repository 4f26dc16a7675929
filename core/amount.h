// Amounts in base units (100,000,000 to the coin) and the checked arithmetic on them.
//
// Every sum of amounts in the ledger goes through these helpers: signed overflow is
// undefined behaviour in C++, and a wrapped sum has historically let a transaction
// create value out of nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace zelmor {

// Upper bound of one output value (and of the whole money supply), in base units.
inline constexpr int64_t MAX_MONEY = 314'159'265'300'000'000;

// Base units per coin.
inline constexpr int64_t COIN = 100'000'000;

// True when v is a valid output value: 0 <= v <= MAX_MONEY.
constexpr bool money_range(int64_t v) { return v >= 0 && v <= MAX_MONEY; }

// out = a + b; false (out unspecified) when the exact result does not fit in 64 bits.
inline bool checked_add(int64_t a, int64_t b, int64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

// out = a - b; false (out unspecified) when the exact result does not fit in 64 bits.
inline bool checked_sub(int64_t a, int64_t b, int64_t& out) {
    return !__builtin_sub_overflow(a, b, &out);
}

// Exact sum of any number of amounts, reported clamped to the int64 range: 128 bits cannot
// overflow for fewer than 2^64 terms.
class SaturatingSum {
public:
    void add(int64_t v) { sum_ += v; }
    int64_t value() const {
        if (sum_ > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
        if (sum_ < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(sum_);
    }

private:
    __int128 sum_ = 0;
};

// Decimal places of a coin: the smallest amount is 0.00000001.
inline constexpr int kCoinDecimals = 8;

// What reading a typed amount gave.
enum class AmountText { ok, not_a_number, too_many_decimals, out_of_range };

// Coins written in decimal ("1.5", ".5", "5.", "21000000", "-2") to base units, exactly: no
// floating point, so "0.29" is 29,000,000 units and never one less. Digits with at most one
// point and an optional sign; no blanks, exponent, comma or digit grouping. More than eight
// decimals are refused rather than rounded, and so is a magnitude above MAX_MONEY.
AmountText parse_amount(std::string_view text, int64_t& units);

// Base units as coins with exactly eight decimals, from the integer ("12.50000000",
// "-0.00000001", "0.00000000"); every amount the wallet shows goes through here.
std::string format_amount(int64_t units);

// A coin value a node sent as a JSON number, to base units: the nearest unit, held at the
// int64 range. Exact for every amount below 2^53 units (90 million coins).
int64_t coins_to_units_rounded(double coins);

}  // namespace zelmor
