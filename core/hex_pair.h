// One pair of hex text as the two hex readers convert it.
//
// Both readers convert each pair as std::stoul(pair, nullptr, 16) would and keep
// the low 8 bits: leading white space and a sign are accepted, conversion
// stops at the first non-digit, and a pair with no digit where the number must
// start throws std::invalid_argument("stoul"). Two plain digits, the common
// case, are decoded directly with the same result.
#pragma once

#include <cstdint>
#include <string>

namespace zelmor::detail {

inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline uint8_t hex_pair_value(const char* pair) {
    const int hi = hex_digit_value(pair[0]);
    const int lo = hex_digit_value(pair[1]);
    if (hi >= 0 && lo >= 0) return static_cast<uint8_t>(hi << 4 | lo);
    return static_cast<uint8_t>(std::stoul(std::string(pair, 2), nullptr, 16) & 0xffu);
}

inline constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace zelmor::detail
