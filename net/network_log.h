// Console lines of the network: progress on standard output, failures on
// standard error. Each line is written with one call so that lines from
// different threads do not interleave.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

namespace zelmor::network {

inline void log_info(const std::string& line) { std::cout << line << std::flush; }
inline void log_error(const std::string& line) { std::cerr << line << std::flush; }

// What a flood may print: a burst of lines, then one more per refill period.
// Lines past it are dropped; whatever caused them is handled all the same.
struct LineBudget {
    double tokens = -1;     // -1: full, not yet used
    int64_t refilled = 0;   // Unix second of the last refill

    bool take(int64_t now, double burst, int64_t refill_seconds) {
        if (tokens < 0) {
            tokens = burst;
            refilled = now;
        }
        if (now > refilled) {
            const double earned = static_cast<double>(now - refilled) / static_cast<double>(refill_seconds);
            tokens = std::min(burst, tokens + earned);
            refilled = now;
        }
        if (tokens < 1) return false;
        tokens -= 1;
        return true;
    }
};

}  // namespace zelmor::network
