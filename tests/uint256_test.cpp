/*
 * Tests for uint256, a 256-bit unsigned value held as 32 bytes in `data`, least significant byte
 * first. The tests cover lenient hex parsing and its errors, byte constructors and serialisation,
 * comparison, arithmetic that wraps modulo 2^256, shifts, multiplying and dividing by 64-bit
 * factors, dividing by 256-bit divisors, and use as a hash-set key. Two helpers build exact byte
 * patterns directly, so results never depend on the parser under test.
 */
#include "core/uint256.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace zelmor {
namespace {

// Sets only byte i, so the value is v * 2^(8i): with_byte(8, 1) is 2^64, and with_byte(31, x) sets
// the most significant byte.
uint256 with_byte(size_t i, uint8_t v) {
    uint256 x;
    x.data[i] = v;
    return x;
}

// Complementing zero sets all 256 bits, giving 2^256 - 1, the point where addition wraps.
uint256 all_ff() { return ~uint256(); }

TEST(Uint256Hex, ParsesByTheLenientRules) {
    struct Case {
        std::string text;
        // The expected text is always 64 lower-case digits, most significant first, padded with
        // zeros on the left.
        std::string hex;  // expected to_hex()
    };
    const std::string zero(64, '0');
    const std::string one = std::string(63, '0') + "1";
    // For example "abc" gives 61 zeros then "abc", so short input is right-aligned as a number.
    const std::vector<Case> cases = {
        {"", zero},
        {"0", zero},
        {"0x", zero},
        {"0x0", zero},
        {"0x1", one},
        {"1", one},
        {"01", one},
        {std::string(63, '0') + "1", one},
        {"abc", std::string(61, '0') + "abc"},
        {"ABCDEF", std::string(58, '0') + "abcdef"},
        // Only a lower-case x is a prefix: in "0X12" the pair "0X" reads as 0.
        {"0X12", std::string(62, '0') + "12"},
        // Digits past the 64th are ignored, the most significant ones are kept.
        {"1" + std::string(63, '0') + "ff", "1" + std::string(63, '0')},
        // A pair whose second character is not a digit keeps its first digit.
        {"1z" + std::string(62, '0'), "01" + std::string(62, '0')},
        // strtoul accepts a sign and leading white space inside a pair.
        {" 5" + std::string(62, '0'), "05" + std::string(62, '0')},
        {"-1" + std::string(62, '0'), "ff" + std::string(62, '0')},
        {"+f" + std::string(62, '0'), "0f" + std::string(62, '0')},
    };
    for (const auto& c : cases) {
        // Labels any failure with the input text, since one loop covers every case.
        SCOPED_TRACE("text: \"" + c.text + "\"");
        EXPECT_EQ(uint256(c.text).to_hex(), c.hex);
        // from_hex and the string constructor must agree on every case.
        EXPECT_EQ(uint256::from_hex(c.text), uint256(c.text));
    }
}

TEST(Uint256Hex, AbcIsLittleEndianInData) {
    const uint256 v("abc");
    // "abc" is 0x0abc: the low byte 0xbc goes to data[0] and the leading digit, padded to 0x0a,
    // goes to data[1].
    EXPECT_EQ(v.data[0], 0xbc);
    EXPECT_EQ(v.data[1], 0x0a);
    for (size_t i = 2; i < 32; ++i) EXPECT_EQ(v.data[i], 0) << i;
}

// Each text holds a pair with no leading digit, at the start, at the end or after a prefix; "0X1"
// throws even though "0X12" parses.
TEST(Uint256Hex, PairWithoutDigitThrows) {
    for (const std::string& text : std::vector<std::string>{"zz", std::string("zz") + std::string(62, '0'), std::string(62, '0') + "zz",
                                   std::string("0x") + "g0", std::string(" z"), std::string("0X1")}) {
        SCOPED_TRACE(text);
        try {
            uint256 v(text);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            // The parser's invalid_argument passes through unchanged, so its message is exactly
            // "stoul".
            EXPECT_STREQ(e.what(), "stoul");
        }
    }
}

TEST(Uint256Hex, RoundTripsLowerCaseText) {
    const std::string h = "00ff10e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b78";
    // A full 64-digit lower-case text round-trips exactly, with or without the 0x prefix.
    EXPECT_EQ(uint256::from_hex(h).to_hex(), h);
    EXPECT_EQ(uint256("0x" + h).to_hex(), h);
    // Byte 31 is written first in hex.
    EXPECT_EQ(with_byte(31, 0xab).to_hex(), "ab" + std::string(62, '0'));
}

TEST(Uint256Bytes, ConstructorsAndSerialisation) {
    std::vector<uint8_t> twenty(20, 0x11);
    const uint256 a(twenty);
    // A 20-byte vector fills the low bytes and leaves bytes 20 to 31 zero.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(a.data[i], i < 20 ? 0x11 : 0) << i;

    std::vector<uint8_t> forty(40);
    for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(i + 1);
    const uint256 b(forty);
    // A 40-byte vector keeps only its first 32 bytes.
    EXPECT_EQ(b.to_bytes(), std::vector<uint8_t>(forty.begin(), forty.begin() + 32));
    EXPECT_EQ(b.serialize(), b.to_bytes());

    // The 64-bit constructor is little-endian too: 0x08 lands in data[0] and 0x01 in data[7].
    const uint256 c(uint64_t{0x0102030405060708});
    EXPECT_EQ(c.data[0], 0x08);
    EXPECT_EQ(c.data[7], 0x01);
    EXPECT_EQ(c.data[8], 0x00);
    EXPECT_EQ(c.low64(), 0x0102030405060708u);
}

TEST(Uint256Bytes, DeserializeNeedsThirtyTwoBytes) {
    std::vector<uint8_t> buf(40);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i);

    // On success the offset advances by 32 and the bytes are copied in order, so data[0] = buf[8]
    // = 8.
    size_t offset = 8;  // exactly 32 left
    const uint256 v = uint256::deserialize(buf, offset);
    EXPECT_EQ(offset, 40u);
    EXPECT_EQ(v.data[0], 8);
    EXPECT_EQ(v.data[31], 39);

    // Start 9 leaves 31 bytes, start 40 leaves none, and 41 and 1000 lie past the end; each throws
    // and leaves the offset untouched.
    for (size_t start : {size_t{9}, size_t{40}, size_t{41}, size_t{1000}}) {
        offset = start;
        try {
            uint256::deserialize(buf, offset);
            FAIL() << "no exception at " << start;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Not enough bytes to deserialize uint256");
        }
        EXPECT_EQ(offset, start);
    }
}

TEST(Uint256Compare, MostSignificantByteDecides) {
    uint256 low = all_ff();
    // Low is larger in every byte except the top one, so only data[31] can decide the order.
    low.data[31] = 0;
    const uint256 high = with_byte(31, 1);
    EXPECT_TRUE(low < high);
    EXPECT_TRUE(low <= high);
    EXPECT_TRUE(high > low);
    EXPECT_TRUE(high >= low);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low > high);
    EXPECT_TRUE(high <= high);
    EXPECT_TRUE(high >= high);
    EXPECT_FALSE(high > high);
    EXPECT_TRUE(low != high);
    EXPECT_TRUE(uint256(uint64_t{256}) > uint256(uint64_t{255}));
    // with_byte(8, 1) is 2^64, one above UINT64_MAX.
    EXPECT_TRUE(with_byte(8, 1) > uint256(UINT64_MAX));
}

TEST(Uint256Arithmetic, WrapsModulo2To256) {
    const uint256 zero;
    const uint256 one(uint64_t{1});
    EXPECT_EQ(zero - one, all_ff());
    EXPECT_EQ(all_ff() + one, zero);
    // The carry out of byte 7 moves into byte 8.
    EXPECT_EQ(uint256(UINT64_MAX) + one, with_byte(8, 1));
    EXPECT_EQ(with_byte(8, 1) - one, uint256(UINT64_MAX));
    EXPECT_EQ(~zero, all_ff());
    const uint256 a("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    const uint256 b("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
    // Each byte pair sums to 0xff (0x01 + 0xfe, 0x23 + 0xdc, and so on), so no carry arises and
    // the sum is all ones.
    EXPECT_EQ(a + b, all_ff());
    EXPECT_EQ((a + b) - b, a);
    EXPECT_EQ(a - a, zero);
}

TEST(Uint256Arithmetic, Shifts) {
    // Only bit 255 and bit 0 are set.
    const uint256 v("8000000000000000000000000000000000000000000000000000000000000001");
    EXPECT_EQ(v << 0, v);
    EXPECT_EQ(v >> 0, v);
    // Shifts of 256 or more clear the value.
    EXPECT_EQ(v << 256, uint256());
    EXPECT_EQ(v >> 256, uint256());
    EXPECT_EQ(v << 1000, uint256());
    // Bit 255 falls off the top and bit 0 moves to bit 1, giving 2.
    EXPECT_EQ(v << 1, uint256(uint64_t{2}));
    EXPECT_EQ(v >> 255, uint256(uint64_t{1}));
    EXPECT_EQ(uint256(uint64_t{1}) << 255, with_byte(31, 0x80));
    // Twelve bits is three hex digits.
    EXPECT_EQ(uint256("abc") << 12, uint256("abc000"));
    EXPECT_EQ(uint256("abc") << 4, uint256("abc0"));
    EXPECT_EQ(uint256("abcdef") >> 12, uint256("abc"));
    EXPECT_EQ(uint256("abcdef") >> 3, uint256(uint64_t{0xabcdef >> 3}));
    // Shifting right then left by 7 clears the low 7 bits, which is the same as subtracting 127.
    EXPECT_EQ((all_ff() >> 7) << 7, all_ff() - uint256(uint64_t{127}));
}

TEST(Uint256Arithmetic, MultiplyBy64BitFactor) {
    // 600 * 1209600 = 725,760,000, which fits in 64 bits, so both sides are exact.
    EXPECT_EQ(uint256(uint64_t{600}) * 1209600, uint256(uint64_t{600} * 1209600));
    EXPECT_EQ(uint256("ffff") * 0, uint256());
    // Carries cross every byte; the one out of the top is dropped.
    EXPECT_EQ(all_ff() * 2, all_ff() - uint256(uint64_t{1}));
    EXPECT_EQ((uint256(uint64_t{1}) << 100) * (uint64_t{1} << 56), uint256(uint64_t{1}) << 156);
    // At 2^56, 0xff * 2^56 still fits in 64 bits, so the product equals a plain shift.
    EXPECT_EQ(all_ff() * (uint64_t{1} << 56), all_ff() << 56);
    // Above 2^56 the 64-bit intermediate wraps: 0xff * 2^57 loses its top bits.
    const uint64_t m = uint64_t{1} << 57;
    const uint256 x(uint64_t{0xff});
    EXPECT_NE(x * m, x << 57);
    // In 64 bits, 0xff << 57 loses its top bit at bit 64, leaving 0x7f << 57.
    EXPECT_EQ(x * m, uint256(uint64_t{0x7f}) << 57);
}

TEST(Uint256Arithmetic, DivideBy64BitDivisor) {
    // 1000 / 7 = 142 remainder 6; the quotient is truncated.
    EXPECT_EQ(uint256(uint64_t{1000}) / uint64_t{7}, uint256(uint64_t{142}));
    EXPECT_EQ(all_ff() / uint64_t{1}, all_ff());
    EXPECT_EQ((uint256(uint64_t{1}) << 255) / uint64_t{2}, uint256(uint64_t{1}) << 254);
    EXPECT_EQ(uint256(uint64_t{5}) / uint64_t{6}, uint256());
    // A zero 64-bit divisor throws runtime_error rather than dividing.
    try {
        (void)(uint256(uint64_t{5}) / uint64_t{0});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
}

TEST(Uint256Arithmetic, DivideBy256BitDivisor) {
    const uint256 a("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(a / a, uint256(uint64_t{1}));
    // A divisor one larger than the dividend gives a quotient of 0.
    EXPECT_EQ(a / (a + uint256(uint64_t{1})), uint256());
    EXPECT_EQ(uint256() / a, uint256());
    EXPECT_EQ(all_ff() / uint256(uint64_t{1}), all_ff());
    // Dividing by 2^128 matches shifting right by 128.
    EXPECT_EQ(all_ff() / (uint256(uint64_t{1}) << 128), all_ff() >> 128);
    EXPECT_EQ(uint256(uint64_t{1000}) / uint256(uint64_t{7}), uint256(uint64_t{142}));
    // The two divisions agree wherever the 64-bit one is exact.
    EXPECT_EQ(a / uint256(uint64_t{123456789}), a / uint64_t{123456789});
    try {
        (void)(a / uint256());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
}

TEST(Uint256Misc, HighestBitZeroAndDouble) {
    // Zero has no set bit, so the result is -1.
    EXPECT_EQ(uint256().highest_bit(), -1);
    EXPECT_EQ(uint256(uint64_t{1}).highest_bit(), 0);
    // 0xabc is 1010 1011 1100, twelve bits long, so its top bit index is 11.
    EXPECT_EQ(uint256("abc").highest_bit(), 11);
    EXPECT_EQ(all_ff().highest_bit(), 255);
    EXPECT_TRUE(uint256().is_zero());
    EXPECT_FALSE(with_byte(31, 1).is_zero());
    EXPECT_EQ(uint256().to_double(), 0.0);
    EXPECT_EQ(uint256(uint64_t{123456}).to_double(), 123456.0);
    // 2^200 is a power of two, so the double holds it exactly.
    EXPECT_EQ((uint256(uint64_t{1}) << 200).to_double(), 0x1p200);
}

TEST(Uint256Misc, UnorderedKeysWork) {
    std::unordered_set<uint256> set;
    // The keys differ only in bytes 24 and 25, so hashing and equality must look above the low
    // bytes to keep all 1000 apart.
    for (uint64_t i = 0; i < 1000; ++i) set.insert(uint256(i) << 192);
    EXPECT_EQ(set.size(), 1000u);
    EXPECT_EQ(set.count(uint256(uint64_t{7}) << 192), 1u);
    EXPECT_EQ(set.count(uint256(uint64_t{7})), 0u);
}

}  // namespace
}  // namespace zelmor
