// Small helpers shared by the chain's source files.
#pragma once

#include "core/amount.h"
#include "core/block.h"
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

// A switch of branch never disconnects more active blocks than this, and no side-branch block that would
// need a deeper switch is stored.
inline constexpr uint32_t kMaxReorgDepth = 720;

// Block fees from which coinbase output 1 must pay the treasury half of them.
inline constexpr int64_t kTreasuryOutputThreshold = 20'000;

// The message of the one context-free refusal that an honest peer can cause: its clock runs ahead of ours.
inline constexpr const char* kFutureBlockError = "Block timestamp too far in the future";
// True when the block's time is further ahead of `now` (our clock, Unix seconds) than a block may be
// (kFutureBlockError).
bool block_time_in_future(const Block& block, int64_t now);

// a + b held within the int64 range, for totals that are only accounted (balances, supply, fees already
// validated).
inline int64_t clamped_add(int64_t a, int64_t b) {
    SaturatingSum sum;
    sum.add(a);
    sum.add(b);
    return sum.value();
}

}  // namespace zelmor::chain_detail
