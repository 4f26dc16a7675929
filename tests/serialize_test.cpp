#include "core/serialize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zelmor {
namespace {

// need() and ByteReader are the one bounds rule of every decoder: these are the cases where a check written
// as `offset + n <= size` or `size - offset >= n` goes wrong.
TEST(CheckedReading, NeedRefusesWhatIsNotThereWithoutWrapping) {
    const std::vector<uint8_t> data(10, 0xAA);
    constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t offset;
        uint64_t n;
        bool ok;
    };
    const Case cases[] = {
        {0, 10, true},  {0, 11, false},   {10, 0, true},      {10, 1, false},    {9, 1, true},
        {11, 0, true},  {11, 1, false},   {kHuge, 1, false},  {1, kHuge, false}, {kHuge, kHuge, false},
        {2, kHuge - 1, false},  // offset + n wraps to 0
    };
    for (const Case& c : cases) {
        bool threw = false;
        try {
            need(data, c.offset, c.n, "short");
        } catch (const std::runtime_error& e) {
            threw = true;
            EXPECT_STREQ(e.what(), "short");
        }
        EXPECT_EQ(!threw, c.ok) << "offset " << c.offset << " n " << c.n;
    }
    EXPECT_EQ(bytes_left(data, 3), 7u);
    EXPECT_EQ(bytes_left(data, 12), 0u);

    try {
        need(data, 8, 4);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not enough data");
    }
}

TEST(CheckedReading, AFailedReadLeavesTheCursorWhereItWas) {
    const std::vector<uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    ByteReader in(data);
    uint8_t b = 0;
    uint16_t h = 0;
    uint32_t w = 0;
    uint64_t d = 0;
    std::string text;
    std::vector<uint8_t> bytes;

    ASSERT_TRUE(in.u8(b));
    EXPECT_EQ(b, 0x01);
    ASSERT_TRUE(in.u16(h));
    EXPECT_EQ(h, 0x0302);
    EXPECT_FALSE(in.u64(d));
    EXPECT_FALSE(in.bytes(5, bytes));
    EXPECT_FALSE(in.bytes(SIZE_MAX, bytes));  // the position plus this wraps below the size
    EXPECT_FALSE(in.text(SIZE_MAX, text));
    EXPECT_EQ(in.pos(), 3u);
    ASSERT_TRUE(in.u32(w));
    EXPECT_EQ(w, 0x07060504u);
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_FALSE(in.u8(b));
    EXPECT_TRUE(in.bytes(0, bytes));

    // A position set past the end reads nothing rather than reading beyond it.
    in.set_pos(100);
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_FALSE(in.u8(b));
    EXPECT_EQ(in.pos(), 100u);
}

// Every read may take exactly the bytes left, up to the last one.
TEST(CheckedReading, EachReadTakesTheLastBytesThereAre) {
    const std::vector<uint8_t> data = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    uint8_t b = 0;
    uint16_t h = 0;
    uint32_t w = 0;
    uint64_t d = 0;
    std::string text;
    std::vector<uint8_t> bytes;
    struct Case {
        const char* name;
        size_t at;
        std::function<bool(ByteReader&)> read;
    };
    const Case cases[] = {
        {"u8", 7, [&](ByteReader& in) { return in.u8(b) && b == 'h'; }},
        {"u16", 6, [&](ByteReader& in) { return in.u16(h) && h == 0x6867; }},
        {"u32", 4, [&](ByteReader& in) { return in.u32(w) && w == 0x68676665u; }},
        {"u64", 0, [&](ByteReader& in) { return in.u64(d) && d == 0x6867666564636261ull; }},
        {"bytes", 5, [&](ByteReader& in) { return in.bytes(3, bytes) && bytes == std::vector<uint8_t>{'f', 'g', 'h'}; }},
        {"text", 5, [&](ByteReader& in) { return in.text(3, text) && text == "fgh"; }},
        {"nothing, at the end", 8, [&](ByteReader& in) { return in.text(0, text) && text.empty(); }},
    };
    for (const Case& c : cases) {
        ByteReader in(data, c.at);
        EXPECT_TRUE(c.read(in)) << c.name;
        EXPECT_EQ(in.remaining(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace zelmor
