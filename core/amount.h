// Amounts in base units (100,000,000 to the coin) and the checked arithmetic on them.
//
// Every sum of amounts in the ledger goes through these helpers: signed overflow is
// undefined behaviour in C++, and a wrapped sum has historically let a transaction
// create value out of nothing.
#pragma once

#include <cstdint>
#include <limits>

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

}  // namespace zelmor
