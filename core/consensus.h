// Proof-of-work targets and the retarget rule.
//
// A header carries its target in a 32-bit compact form ("bits"): the top byte is the target's length in bytes
// (E), the low 24 bits its leading digits (m), so target = m * 256^(E-3). Bit 23 of m is part of the value,
// not a sign. The functions of `difficulty` are pure; `consensus::calculate_next_difficulty_for_chain` reads
// the process-wide settings and writes its "[Consensus] " lines to standard error.
#pragma once

#include "core/block_header.h"
#include "core/uint256.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace zelmor {

namespace difficulty {

// Every block after genesis carries bits between these two (inclusive); genesis carries 0x207FFFFF.
inline constexpr uint32_t kEasiestBits = 0x1E0FFFFF;  // target 0x0FFFFF * 2^216, difficulty 1.0
inline constexpr uint32_t kHardestBits = 0x1B00FFFF;  // target 0xFFFF * 2^192

uint256 bits_to_target(uint32_t bits);

// Keeps the three most significant bytes of the target; lower bytes are dropped. Zero gives 0.
uint32_t target_to_bits(const uint256& target);

// Scales the target by actual/expected, with actual first held within expected * 10/11 .. expected * 11/10,
// and the result held within the easiest and hardest targets.
uint32_t calculate_next_difficulty(uint32_t bits, uint64_t actual_timespan, uint32_t expected_timespan);

// The work of one block, floor(2^256 / (target + 1)); zero for the all-ones target.
uint256 work_from_bits(uint32_t bits);

// True for bits within the hardest..easiest range whose re-encoding equals them, or is one off in the last
// place.
bool verify_bits(uint32_t bits);

// The easiest target divided by this one, as shown to users; 1.0 for the easiest bits.
double get_difficulty(uint32_t bits);

}  // namespace difficulty

namespace consensus {

struct DifficultyConfig {
    uint32_t adjustment_interval = 6;  // blocks between retargets; at least 1
    uint32_t target_spacing = 10;      // seconds aimed at between blocks
    bool fixed_bits = false;           // every block gets the hardest bits
};

// The bits a block at parent_height + 1 must carry. get_header returns the header at a height on the parent's
// own branch, or nothing; only its timestamp is read. An empty get_header throws std::bad_function_call.
uint32_t calculate_next_difficulty_for_chain(
    const std::function<std::optional<BlockHeader>(uint32_t height)>& get_header, uint32_t parent_height,
    uint32_t parent_bits);

// The settings are read without a lock: set them only at program start, before any other thread runs.
void set_difficulty_config(const DifficultyConfig& config);
const DifficultyConfig& get_difficulty_config();

}  // namespace consensus

}  // namespace zelmor
