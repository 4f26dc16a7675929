/*
 * Checks the compact difficulty encoding, the difficulty and work numbers derived from it, and the
 * chain-level retarget that reads ancestor headers through a callback. The codec tests pin exact
 * bits for exact 256-bit targets. The retarget tests drive
 * consensus::calculate_next_difficulty_for_chain through the retarget helper, which captures both
 * output streams so the exact progress and warning text can be compared. The difficulty config is
 * process-wide state: ConfigSettings changes it and puts the defaults back at its end. The other
 * chain tests rely on the defaults of 6 blocks and 10 seconds, a 60-second window.
 */
#include "core/consensus.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using zelmor::BlockHeader;
using zelmor::uint256;
namespace difficulty = zelmor::difficulty;
namespace consensus = zelmor::consensus;

namespace {

// Shorthand so targets can be written as a small mantissa shifted into place.
uint256 u(uint64_t v) { return uint256(v); }

// Decoded from 0x1E0FFFFF: exponent 0x1E is 30 bytes, so the mantissa 0x0FFFFF moves up 8 * (30 -
// 3) = 216 bits.
const uint256 kEasiestTarget = u(0x0FFFFF) << 216;
// Decoded from 0x1B00FFFF: exponent 27 gives a shift of 8 * 24 = 192 bits. The VerifyBitsRange
// cases treat these two targets as the accepted bounds.
const uint256 kHardestTarget = u(0xFFFF) << 192;

}  // namespace

TEST(CompactBits, DecodesTable) {
    struct Case {
        uint32_t bits;
        uint256 target;
    };
    // Each row pairs compact bits with the target they must decode to. 0x22 shifts by 8 * 31 = 248
    // bits, so only the low byte 0x56 survives; from 0x23 up every mantissa bit falls off the top.
    const Case cases[] = {
        {0x1E0FFFFF, kEasiestTarget},
        {0x1B00FFFF, kHardestTarget},
        {0x207FFFFF, u(0x7FFFFF) << 232},
        {0x03123456, u(0x123456)},
        {0x02123456, u(0x1234)},  // exponents below 3 shift the mantissa right
        {0x01123456, u(0x12)},
        {0x00123456, u(0)},
        {0x1D800000, u(0x800000) << 208},  // bit 23 is part of the value, not a sign
        {0x22123456, u(0x56) << 248},      // bits pushed past bit 255 are lost
        {0x23FFFFFF, u(0)},
        {0xFF123456, u(0)},
    };
    for (const Case& c : cases) {
        // The bits are streamed in hex so a failing row names itself.
        EXPECT_EQ(difficulty::bits_to_target(c.bits), c.target) << std::hex << c.bits;
    }
}

TEST(CompactBits, EncodesTable) {
    EXPECT_EQ(difficulty::target_to_bits(kEasiestTarget), 0x1E0FFFFFu);
    EXPECT_EQ(difficulty::target_to_bits(kHardestTarget), 0x1B00FFFFu);
    // The top mantissa bit would be set: the exponent grows by one and the mantissa moves down a byte.
    EXPECT_EQ(difficulty::target_to_bits(u(0x80) << 200), 0x1B008000u);
    EXPECT_EQ(difficulty::target_to_bits(u(0)), 0u);
    // A target of 1 encodes with exponent 1 and the mantissa left-aligned as 0x010000, and it
    // decodes back to 1 on the next line.
    EXPECT_EQ(difficulty::target_to_bits(u(1)), 0x01010000u);
    EXPECT_EQ(difficulty::bits_to_target(0x01010000), u(1));
    // 0x1234 needs two bytes, so it is stored as 0x123400 with exponent 2.
    EXPECT_EQ(difficulty::target_to_bits(u(0x1234)), 0x02123400u);
    // Bytes below the top three are dropped.
    EXPECT_EQ(difficulty::target_to_bits(u(0x12345678)), 0x04123456u);
    // Decoding restores the dropped low byte as zero, so the round trip loses precision.
    EXPECT_EQ(difficulty::bits_to_target(0x04123456), u(0x12345600));
}

TEST(CompactBits, VerifyBitsRange) {
    EXPECT_TRUE(difficulty::verify_bits(0x1B00FFFF));
    EXPECT_TRUE(difficulty::verify_bits(0x1E0FFFFF));
    EXPECT_TRUE(difficulty::verify_bits(0x1D00FFFF));
    // 0x7FFFFF is the largest mantissa with the top bit clear, so this is the widest value at
    // exponent 0x1C.
    EXPECT_TRUE(difficulty::verify_bits(0x1C7FFFFF));
    EXPECT_FALSE(difficulty::verify_bits(0x1B00FFFE));  // one below the hardest
    EXPECT_FALSE(difficulty::verify_bits(0x1E100000));  // one above the easiest
    EXPECT_FALSE(difficulty::verify_bits(0x207FFFFF));  // genesis bits lie outside
    EXPECT_FALSE(difficulty::verify_bits(0));
    // In range but not canonical: the re-encoding differs by more than one in the last place.
    EXPECT_FALSE(difficulty::verify_bits(0x1D007FFF));
    // 0x1C800000 decodes to 2^223, the same value as 0x1D008000, but is refused because the
    // encoder never sets the mantissa's top bit.
    EXPECT_FALSE(difficulty::verify_bits(0x1C800000));
}

TEST(Difficulty, NumberShownToUsers) {
    // Difficulty is the easiest target divided by the target of the bits, so the easiest bits give
    // exactly 1.
    EXPECT_EQ(difficulty::get_difficulty(0x1E0FFFFF), 1.0);
    // (0x0FFFFF << 216) / (0xFFFF << 192) = 0x0FFFFF * 2^24 / 0xFFFF, about 268439296.06.
    EXPECT_NEAR(difficulty::get_difficulty(0x1B00FFFF), 268439296.0586, 1e-3);
    EXPECT_NEAR(difficulty::get_difficulty(0x1E07FFFF), 2.0, 1e-5);
    // The test expects 1 here rather than a division by zero.
    EXPECT_EQ(difficulty::get_difficulty(0x00000000), 1.0);  // zero target
}

TEST(Difficulty, RetargetStep) {
    // Ten seconds for a 60-second window is raised to 54: the target shrinks to 54/60.
    const uint32_t faster = difficulty::calculate_next_difficulty(0x1E0FFFFF, 10, 60);
    // 0x0FFFFF * 54 / 60 = 943717.5, which floors to 0x0E6665.
    EXPECT_EQ(faster, 0x1E0E6665u);
    EXPECT_NEAR(difficulty::get_difficulty(faster), 60.0 / 54.0, 1e-4);
    // Slow windows ease the target, but never past the easiest one.
    EXPECT_EQ(difficulty::calculate_next_difficulty(0x1E0FFFFF, 1000, 60), 0x1E0FFFFFu);
    // From 0x1E0E6665 there is room to ease, and 1000 seconds is capped at 66/60 of the window,
    // mirroring the 54/60 limit on the fast side.
    EXPECT_EQ(difficulty::calculate_next_difficulty(0x1E0E6665, 1000, 60),
              difficulty::target_to_bits(difficulty::bits_to_target(0x1E0E6665) * 66 / 60));
    // Nor past the hardest.
    EXPECT_EQ(difficulty::calculate_next_difficulty(0x1B00FFFF, 0, 60), 0x1B00FFFFu);
    // On target: unchanged.
    EXPECT_EQ(difficulty::calculate_next_difficulty(0x1D00FFFF, 60, 60), 0x1D00FFFFu);
}

TEST(Difficulty, ChainWork) {
    // Work is floor(2^256 / (target + 1)). For the easiest target that is about 2^40 / (2^20 - 1),
    // which floors to 0x100001.
    EXPECT_EQ(difficulty::work_from_bits(0x1E0FFFFF), u(0x100001));
    EXPECT_EQ(difficulty::work_from_bits(0x1B00FFFF), u(0x1000100010001ULL));
    // floor(2^256 / (0x7FFFFF * 2^232 + 1)) = 2^24 / 0x7FFFFF rounded down = 2.
    EXPECT_EQ(difficulty::work_from_bits(0x207FFFFF), u(2));
    // A harder target is more work.
    EXPECT_GT(difficulty::work_from_bits(0x1D00FFFF), difficulty::work_from_bits(0x1E0FFFFF));
}

namespace {

// Headers by height with the given timestamps; heights not listed are missing.
std::function<std::optional<BlockHeader>(uint32_t)> headers(std::map<uint32_t, uint64_t> timestamps) {
    // The map is captured by value, so the callback keeps working after the argument is gone. Each
    // call builds a fresh header with only the timestamp set.
    return [timestamps](uint32_t height) -> std::optional<BlockHeader> {
        auto it = timestamps.find(height);
        if (it == timestamps.end()) return std::nullopt;
        BlockHeader h;
        h.timestamp = it->second;
        return h;
    };
}

struct Retarget {
    uint32_t bits;
    std::string log;       // standard output: the progress of the adjustment
    std::string warnings;  // standard error
};

// Runs one chain retarget with stdout and stderr both captured, so a test can compare each
// stream's exact text.
Retarget retarget(const std::function<std::optional<BlockHeader>(uint32_t)>& get_header, uint32_t parent_height,
                  uint32_t parent_bits) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const uint32_t bits = consensus::calculate_next_difficulty_for_chain(get_header, parent_height, parent_bits);
    std::string warnings = testing::internal::GetCapturedStderr();
    return {bits, testing::internal::GetCapturedStdout(), std::move(warnings)};
}

}  // namespace

// Next heights 1 to 6 give the easiest bits whatever the parent bits are. Next heights 7, 8, 11,
// 13 and 17 are not multiples of 6, so the parent bits pass through untouched.
TEST(ChainRetarget, FirstBlocksAndOffWindowHeights) {
    // No header is asked for outside a retarget height.
    const auto none = headers({});
    for (uint32_t h = 0; h <= 5; ++h) {
        const Retarget r = retarget(none, h, 0x207FFFFF);
        EXPECT_EQ(r.bits, 0x1E0FFFFFu) << h;
        EXPECT_EQ(r.log, "");
    }
    for (uint32_t h : {6u, 7u, 10u, 12u, 16u}) {
        const Retarget r = retarget(none, h, 0x1D00FFFF);
        EXPECT_EQ(r.bits, 0x1D00FFFFu) << h;
        EXPECT_EQ(r.log, "");
        EXPECT_EQ(r.warnings, "");
    }
}

TEST(ChainRetarget, OnTargetWindowLogsEveryLine) {
    // Parent 11 makes the next height 12, a multiple of 6. The window runs from block 5 to block
    // 11, and 1060 - 1000 = 60 seconds equals 6 * 10.
    const Retarget r = retarget(headers({{5, 1000}, {11, 1060}}), 11, 0x1E0FFFFF);
    EXPECT_EQ(r.bits, 0x1E0FFFFFu);
    EXPECT_EQ(r.log,
              "[Consensus] Measuring time between block 5 (timestamp: 1000) and block 11 (timestamp: 1060)\n"
              "[Consensus] Raw time span measured: 60 seconds\n"
              "[Consensus] Difficulty Adjustment at height 12\n"
              "  Actual time span:   60s\n"
              "  Expected time span: 60s\n"
              "  Time ratio:         1.00x (on target)\n"
              "  Old difficulty:     1.0000\n"
              "  New difficulty:     1.0000\n"
              "  Difficulty change:  1.00x\n");
    EXPECT_EQ(r.warnings, "") << "progress lines belong on standard output";
}

TEST(ChainRetarget, ShortSpanIsClampedToMinimum) {
    // 5 seconds is raised to 60 / 4 = 15, a ratio of 0.25. calculate_next_difficulty still limits
    // the step to 54/60, so the bits match the faster case in RetargetStep and difficulty grows by
    // 60/54, about 1.11.
    const Retarget r = retarget(headers({{5, 1000}, {11, 1005}}), 11, 0x1E0FFFFF);
    EXPECT_EQ(r.bits, 0x1E0E6665u);
    EXPECT_EQ(r.log,
              "[Consensus] Measuring time between block 5 (timestamp: 1000) and block 11 (timestamp: 1005)\n"
              "[Consensus] Raw time span measured: 5 seconds\n"
              "[Consensus] Difficulty Adjustment at height 12\n"
              "  Actual time span:   15s\n"
              "  Expected time span: 60s\n"
              "  Time ratio:         0.25x (too fast)\n"
              "  Old difficulty:     1.0000\n"
              "  New difficulty:     1.1111\n"
              "  Difficulty change:  1.11x (harder)\n");
    // The clamp warning goes to stderr while the measurement lines stay on stdout.
    EXPECT_EQ(r.warnings, "[Consensus] Warning: Actual time span (5s) too small (< 15s), clamping to minimum\n");
}

TEST(ChainRetarget, BackwardsTimestampsClampToMaximum) {
    // The later block has the earlier timestamp: the unsigned span is huge and clamped to 240.
    const Retarget r = retarget(headers({{11, 5000}, {17, 4000}}), 17, 0x1E0E6665);
    EXPECT_EQ(r.bits, difficulty::calculate_next_difficulty(0x1E0E6665, 240, 60));
    EXPECT_NE(r.log.find("[Consensus] Raw time span measured: 18446744073709550616 seconds\n"), std::string::npos);
    EXPECT_NE(r.warnings.find("[Consensus] Warning: Actual time span (18446744073709550616s) too large (> 240s), "
                         "clamping to maximum\n"),
              std::string::npos);
    EXPECT_NE(r.log.find("  Time ratio:         4.00x (too slow)\n"), std::string::npos);
    EXPECT_NE(r.log.find("x (easier)\n"), std::string::npos);
}

TEST(ChainRetarget, MissingHeaderKeepsParentBits) {
    // Block 5 is absent, so the retarget at height 12 cannot measure its window; it returns the
    // parent bits with only a warning.
    const Retarget r = retarget(headers({{11, 1000}}), 11, 0x1D00FFFF);
    EXPECT_EQ(r.bits, 0x1D00FFFFu);
    EXPECT_EQ(r.warnings, "[Consensus] Warning: Could not fetch blocks for difficulty calculation\n");
    EXPECT_EQ(r.log, "");
}

TEST(ChainRetarget, EmptyHeaderSourceThrows) {
    std::function<std::optional<BlockHeader>(uint32_t)> empty;
    // At retarget height 12 the empty callback is called, and calling an empty std::function
    // throws std::bad_function_call.
    EXPECT_THROW(consensus::calculate_next_difficulty_for_chain(empty, 11, 0x1E0FFFFF), std::bad_function_call);
}

TEST(ChainRetarget, ConfigSettings) {
    const consensus::DifficultyConfig defaults;
    EXPECT_EQ(defaults.adjustment_interval, 6u);
    EXPECT_EQ(defaults.target_spacing, 10u);
    EXPECT_FALSE(defaults.fixed_bits);
    EXPECT_EQ(consensus::get_difficulty_config().adjustment_interval, 6u);

    consensus::DifficultyConfig fixed;
    fixed.fixed_bits = true;
    consensus::set_difficulty_config(fixed);
    // With fixed_bits set the result is the hardest bits even at height 0, where the defaults
    // would give the easiest.
    EXPECT_EQ(consensus::calculate_next_difficulty_for_chain(headers({}), 0, 0x207FFFFF), 0x1B00FFFFu);

    consensus::DifficultyConfig every_block;
    every_block.adjustment_interval = 1;
    every_block.target_spacing = 60;
    consensus::set_difficulty_config(every_block);
    // With an interval of 1 every height retargets. Parent 3 measures block 2 to block 3, and 160
    // - 100 = 60 matches the 60-second spacing, so the bits stay.
    const Retarget r = retarget(headers({{2, 100}, {3, 160}}), 3, 0x1D00FFFF);
    EXPECT_EQ(r.bits, 0x1D00FFFFu);
    EXPECT_NE(r.log.find("between block 2 (timestamp: 100) and block 3 (timestamp: 160)"), std::string::npos);

    // Restores the process-wide config. The EXPECT checks above do not abort the test, so this
    // line runs even when one of them fails.
    consensus::set_difficulty_config(defaults);
}
