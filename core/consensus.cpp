#include "core/consensus.h"
#include "core/log_line.h"

#include <iomanip>
#include <iostream>
#include <sstream>

namespace zelmor {

namespace difficulty {
namespace {

// Index of the most significant non-zero byte, or -1 for zero.
int top_byte_index(const uint256& v) {
    for (int i = 31; i >= 0; --i) {
        if (v.data[i] != 0) return i;
    }
    return -1;
}

// Up to eight bytes from the most significant one downwards, read as a base-256 number.
double leading_bytes_as_double(const uint256& v, int top) {
    double d = 0.0;
    for (int i = top; i >= 0 && i >= top - 7; --i) d = d * 256.0 + v.data[i];
    return d;
}

}  // namespace

uint256 bits_to_target(uint32_t bits) {
    const uint32_t exponent = bits >> 24;
    const uint256 mantissa(static_cast<uint64_t>(bits & 0xFFFFFF));
    if (bits <= 0x03FFFFFF) return mantissa >> (8 * (3 - exponent));
    // Bits pushed past bit 255 are lost; an exponent of 35 or more gives zero.
    return mantissa << (8 * (exponent - 3));
}

uint32_t target_to_bits(const uint256& target) {
    const int n = top_byte_index(target) + 1;
    if (n == 0) return 0;
    auto byte_at = [&](int i) -> uint32_t { return i >= 0 ? target.data[i] : 0; };
    uint32_t mantissa = byte_at(n - 1) << 16 | byte_at(n - 2) << 8 | byte_at(n - 3);
    uint32_t size = static_cast<uint32_t>(n);
    // Keep bit 23 clear so that the top mantissa byte never looks like a sign.
    if (mantissa & 0x800000) {
        mantissa >>= 8;
        size += 1;
    }
    return size << 24 | mantissa;
}

uint32_t calculate_next_difficulty(uint32_t bits, uint64_t actual_timespan, uint32_t expected_timespan) {
    const uint64_t lo = static_cast<uint64_t>(expected_timespan) * 10 / 11;
    const uint64_t hi = static_cast<uint64_t>(expected_timespan) * 11 / 10;
    uint64_t actual = std::max(actual_timespan, lo);
    actual = std::min(actual, hi);

    uint256 target = bits_to_target(bits) * actual / static_cast<uint64_t>(expected_timespan);
    const uint256 easiest = bits_to_target(kEasiestBits);
    const uint256 hardest = bits_to_target(kHardestBits);
    if (target > easiest) target = easiest;
    if (target < hardest) target = hardest;
    return target_to_bits(target);
}

uint256 work_from_bits(uint32_t bits) {
    const uint256 target = bits_to_target(bits);
    const uint256 one(static_cast<uint64_t>(1));
    const uint256 divisor = target + one;
    if (divisor.is_zero()) return uint256();
    // 2^256 does not fit; (2^256 - t - 1) / (t + 1) + 1 is the same quotient.
    return (~target) / divisor + one;
}

bool verify_bits(uint32_t bits) {
    if (bits < kHardestBits || bits > kEasiestBits) return false;
    const uint32_t r = target_to_bits(bits_to_target(bits));
    return r == bits || r == bits + 1 || r == bits - 1;
}

double get_difficulty(uint32_t bits) {
    const uint256 max_target = bits_to_target(kEasiestBits);
    const uint256 target = bits_to_target(bits);
    if (target.is_zero()) return 1.0;

    const int top_max = top_byte_index(max_target);
    const int top_target = top_byte_index(target);
    double v_max = leading_bytes_as_double(max_target, top_max);
    double v_target = leading_bytes_as_double(target, top_target);
    if (top_max > top_target) {
        for (int i = 0; i < top_max - top_target; ++i) v_max *= 256.0;
    } else if (top_target > top_max) {
        for (int i = 0; i < top_target - top_max; ++i) v_target *= 256.0;
    }
    if (v_target == 0.0) return 1.0;
    return v_max / v_target;
}

}  // namespace difficulty

namespace consensus {
namespace {

DifficultyConfig g_difficulty_config;

// The measurement and the adjustment are progress, on standard output (a long sync prints them for
// every window); the warnings go to standard error. Each line is flushed at once.
void log_line(const std::string& line) { zelmor::log_line(std::cout, line); }
void warn_line(const std::string& line) { zelmor::log_line(std::cerr, line); }

std::string fixed(double v, int decimals) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << std::fixed << std::setprecision(decimals) << v;
    return s.str();
}

}  // namespace

uint32_t calculate_next_difficulty_for_chain(
    const std::function<std::optional<BlockHeader>(uint32_t height)>& get_header, uint32_t parent_height,
    uint32_t parent_bits) {
    const DifficultyConfig& config = g_difficulty_config;
    if (config.fixed_bits) return difficulty::kHardestBits;

    const uint32_t interval = config.adjustment_interval;
    const uint32_t h = parent_height;
    // The first blocks after genesis get the easiest bits whatever the parent (genesis) carries.
    if (h < interval) return difficulty::kEasiestBits;
    if ((static_cast<uint64_t>(h) + 1) % interval != 0) return parent_bits;

    const std::optional<BlockHeader> first = get_header(h - interval);
    const std::optional<BlockHeader> last = get_header(h);
    if (!first || !last) {
        warn_line("[Consensus] Warning: Could not fetch blocks for difficulty calculation");
        return parent_bits;
    }

    log_line("[Consensus] Measuring time between block " + std::to_string(h - interval) +
             " (timestamp: " + std::to_string(first->timestamp) + ") and block " + std::to_string(h) +
             " (timestamp: " + std::to_string(last->timestamp) + ")");

    // Unsigned on purpose: a window whose last timestamp is earlier than its first measures as huge and is
    // clamped to the maximum below.
    uint64_t span = last->timestamp - first->timestamp;
    log_line("[Consensus] Raw time span measured: " + std::to_string(span) + " seconds");

    const uint32_t expected = interval * config.target_spacing;
    const uint32_t min_span = expected / 4;
    const uint32_t max_span = expected * 4;
    if (span < min_span) {
        warn_line("[Consensus] Warning: Actual time span (" + std::to_string(span) + "s) too small (< " +
                 std::to_string(min_span) + "s), clamping to minimum");
        span = min_span;
    } else if (span > max_span) {
        warn_line("[Consensus] Warning: Actual time span (" + std::to_string(span) + "s) too large (> " +
                 std::to_string(max_span) + "s), clamping to maximum");
        span = max_span;
    }

    const uint32_t new_bits = difficulty::calculate_next_difficulty(parent_bits, span, expected);

    const double old_difficulty = difficulty::get_difficulty(parent_bits);
    const double new_difficulty = difficulty::get_difficulty(new_bits);
    const double ratio = static_cast<double>(span) / static_cast<double>(expected);
    const double change = new_difficulty / old_difficulty;

    const char* pace = ratio < 0.9 ? " (too fast)" : ratio > 1.1 ? " (too slow)" : " (on target)";
    const char* direction = change > 1 ? " (harder)" : change < 1 ? " (easier)" : "";
    log_line("[Consensus] Difficulty Adjustment at height " + std::to_string(static_cast<uint64_t>(h) + 1));
    log_line("  Actual time span:   " + std::to_string(span) + "s");
    log_line("  Expected time span: " + std::to_string(expected) + "s");
    log_line("  Time ratio:         " + fixed(ratio, 2) + "x" + pace);
    log_line("  Old difficulty:     " + fixed(old_difficulty, 4));
    log_line("  New difficulty:     " + fixed(new_difficulty, 4));
    log_line("  Difficulty change:  " + fixed(change, 2) + "x" + direction);
    return new_bits;
}

void set_difficulty_config(const DifficultyConfig& config) { g_difficulty_config = config; }

const DifficultyConfig& get_difficulty_config() { return g_difficulty_config; }

}  // namespace consensus

}  // namespace zelmor
