// Small helpers shared by the chain's source files.
#pragma once

#include "core/amount.h"
#include "core/transaction.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace zelmor::chain_detail {

// Compact bits as messages show them: lower-case hexadecimal without leading zeros.
inline std::string hex_bits(uint32_t bits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", bits);
    return buf;
}

// Heights that are non-zero multiples of this settle a pending treasury distribution.
inline constexpr uint32_t kDistributionPeriod = 259'200;

// a + b held within the int64 range, for totals that are only accounted (balances, supply, fees already
// validated).
inline int64_t clamped_add(int64_t a, int64_t b) {
    SaturatingSum sum;
    sum.add(a);
    sum.add(b);
    return sum.value();
}

}  // namespace zelmor::chain_detail
