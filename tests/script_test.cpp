/*
 * Checks the Script builders and readers against exact byte layouts: push_data's length prefixes,
 * the pay-to-public-key-hash output and input templates, the hash-time-locked output and its two
 * spending inputs, and the length-prefixed wire form that deserialize reads back. Expected scripts
 * are compared as hex strings through test::hex, and failures are compared by their message text
 * through error_of, so changing either a byte or an exception message fails a test. The free
 * helpers is_p2pkh_script and write_p2pkh_script are held to the same bytes as Script's own
 * builder and reader.
 */
#include "core/script.h"

#include "support/tx_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zelmor {
namespace {

using test::bytes;
using test::hex;

// Runs f and returns the message of any std::exception it throws, or "(no error)" when it returns
// normally, so tests can compare the exact text with EXPECT_EQ; a throw of a type not derived from
// std::exception passes through.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The table gives each length's expected prefix: lengths up to 75 take one byte equal to the
// length, 76 to 255 take two bytes, up to 65535 take three, and 65536 takes five, with multi-byte
// lengths written little-endian.
TEST(Script, PushDataUsesTheShortestOfFourForms) {
    struct Case {
        size_t length;
        std::string prefix;
    };
    const Case cases[] = {
        {0, "00"}, {1, "01"}, {75, "4b"}, {76, "4c4c"}, {255, "4cff"}, {256, "4d0001"},
        {65535, "4dffff"}, {65536, "4e00000100"},
    };
    for (const Case& c : cases) {
        Script s;
        s.push_data(std::vector<uint8_t>(c.length, 0xAB));
        // The prefix is written in hex, so its byte count is half its character count, for example
        // "4d0001" is 3 bytes.
        const size_t prefix_len = c.prefix.size() / 2;
        // The script must hold exactly the prefix plus the data, so a prefix one size too long
        // shows up here before the prefix bytes are compared.
        ASSERT_EQ(s.bytes.size(), prefix_len + c.length) << c.length;
        EXPECT_EQ(hex(std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + prefix_len)), c.prefix)
            << c.length;
    }
}

TEST(Script, PayToKeyHashTemplateAndItsHash) {
    const std::vector<uint8_t> pkh(20, 0x11);
    const Script out = Script::create_p2pkh_output(pkh);
    // The 20-byte hash sits after three fixed bytes and before two, giving 25 bytes in all.
    EXPECT_EQ(hex(out.bytes), "76a914" + std::string(40, '1') + "88ac");
    EXPECT_EQ(out.extract_pubkey_hash(), pkh);

    // Both one byte short and one byte long are refused, so the builder checks for exactly 20
    // bytes.
    EXPECT_EQ(error_of([] { Script::create_p2pkh_output(std::vector<uint8_t>(19)); }),
              "Invalid pubkey hash size");
    EXPECT_EQ(error_of([] { Script::create_p2pkh_output(std::vector<uint8_t>(21)); }),
              "Invalid pubkey hash size");

    // Anything but the exact 25-byte shape has no key hash.
    std::vector<uint8_t> longer = out.bytes;
    longer.push_back(0x00);
    EXPECT_TRUE(Script(longer).extract_pubkey_hash().empty());
    std::vector<uint8_t> altered = out.bytes;
    // Index 23 is the first byte after the hash, which spans indices 3 to 22.
    altered[23] = OP_EQUAL;
    EXPECT_TRUE(Script(altered).extract_pubkey_hash().empty());
    EXPECT_TRUE(Script().extract_pubkey_hash().empty());
}

// The unspent set and the pool recognise the template through is_p2pkh_script and rebuild it through
// write_p2pkh_script; they must agree with the script's own builder and reader byte for byte.
TEST(Script, PayToKeyHashRecognisedOnlyInItsExactShape) {
    // Distinct bytes 0xC0 to 0xD3 make a hash read from a shifted offset differ from pkh.
    std::vector<uint8_t> pkh(20);
    for (size_t i = 0; i < pkh.size(); ++i) pkh[i] = static_cast<uint8_t>(0xC0 + i);
    const std::vector<uint8_t> built = Script::create_p2pkh_output(pkh).bytes;

    // write_p2pkh_script fills a caller-owned buffer of exactly P2PKH_SCRIPT_SIZE bytes.
    uint8_t written[P2PKH_SCRIPT_SIZE];
    write_p2pkh_script(written, pkh.data());
    EXPECT_EQ(std::vector<uint8_t>(written, written + P2PKH_SCRIPT_SIZE), built);
    ASSERT_TRUE(is_p2pkh_script(built));
    EXPECT_EQ(std::vector<uint8_t>(built.begin() + P2PKH_HASH_OFFSET, built.begin() + P2PKH_HASH_OFFSET + 20), pkh);

    // Every byte outside the hash is part of the shape; any hash is.
    for (size_t at = 0; at < built.size(); ++at) {
        std::vector<uint8_t> altered = built;
        // Flipping the lowest bit of one byte at a time: inside the hash the template must still
        // be recognised, anywhere else both the recogniser and the reader must refuse it.
        altered[at] ^= 0x01;
        const bool in_hash = at >= P2PKH_HASH_OFFSET && at < P2PKH_HASH_OFFSET + 20;
        EXPECT_EQ(is_p2pkh_script(altered), in_hash) << "byte " << at;
        EXPECT_EQ(Script::extract_pubkey_hash(altered).empty(), !in_hash) << "byte " << at;
    }
    // One byte short is refused, and a null pointer with zero length is refused rather than read.
    EXPECT_FALSE(is_p2pkh_script(built.data(), built.size() - 1));
    EXPECT_FALSE(is_p2pkh_script(nullptr, 0));
}

TEST(Script, PayToKeyHashInputIsTwoPushes) {
    const std::vector<uint8_t> sig(71, 0x30);
    const std::vector<uint8_t> key(33, 0x02);
    const Script in = Script::create_p2pkh_input(sig, key);
    // Both lengths are at most 75, so each push costs a single length byte: 1 + 71 for the
    // signature, then 1 + 33 for the key.
    ASSERT_EQ(in.bytes.size(), 1 + 71 + 1 + 33u);
    EXPECT_EQ(in.bytes[0], 71);
    // Index 72 is the key's length byte, 0x21 = 33, right after the 72 bytes of the signature
    // push.
    EXPECT_EQ(in.bytes[72], 0x21);
}

TEST(Script, HashTimeLockedOutputLayout) {
    const std::vector<uint8_t> recipient(20, 0xAA), refund(20, 0xBB), payment(32, 0xCC);
    const Script s = Script::create_htlc_output(recipient, refund, payment, 100);
    // The lock time 100 appears as a length byte of 4 followed by its four little-endian bytes,
    // between the two branches.
    const std::string expected = "63a820" + std::string(64, 'c') + "8876a914" + std::string(40, 'a') +
                                 "88ac67" + "0464000000" + "b17576a914" + std::string(40, 'b') +
                                 "88ac68";
    EXPECT_EQ(hex(s.bytes), expected);
    EXPECT_EQ(s.bytes.size(), HTLC_SCRIPT_SIZE);
    EXPECT_TRUE(Script::is_htlc_script(s.bytes));
    // An HTLC script is not the 25-byte template, so it yields no key hash.
    EXPECT_TRUE(s.extract_pubkey_hash().empty());

    // The lock time always takes 4 bytes, even when it is 0 or needs all 32 bits.
    EXPECT_EQ(Script::create_htlc_output(recipient, refund, payment, 0).bytes.size(), 95u);
    const Script high = Script::create_htlc_output(recipient, refund, payment, 0xFFFFFFFF);
    // The lock time push starts at byte 62: 3 + 32 + 4 + 20 + 3 bytes precede it.
    EXPECT_EQ(hex({high.bytes.begin() + 62, high.bytes.begin() + 67}), "04ffffffff");
}

TEST(Script, HashTimeLockedOutputChecksItsArgumentsInOrder) {
    const std::vector<uint8_t> ok20(20), ok32(32), bad19(19), bad31(31);
    // Each call leaves only the earlier arguments valid, so the message shows which argument is
    // checked first.
    EXPECT_EQ(error_of([&] { Script::create_htlc_output(bad19, bad19, bad31, 1); }),
              "recipient_pkh must be 20 bytes");
    EXPECT_EQ(error_of([&] { Script::create_htlc_output(ok20, bad19, bad31, 1); }),
              "refund_pkh must be 20 bytes");
    EXPECT_EQ(error_of([&] { Script::create_htlc_output(ok20, ok20, bad31, 1); }),
              "payment_hash must be 32 bytes");
}

TEST(Script, HashTimeLockedInputsSelectTheirBranch) {
    const std::vector<uint8_t> sig(70, 1), key(33, 2), preimage(32, 3);
    const Script claim = Script::create_htlc_input_claim(sig, key, preimage);
    // A 70-byte signature push is 71 bytes, a 33-byte key push 34, a 32-byte preimage push 33,
    // plus one byte choosing the branch.
    EXPECT_EQ(claim.bytes.size(), 71 + 34 + 33 + 1u);
    EXPECT_EQ(claim.bytes.back(), OP_1);
    const Script refund = Script::create_htlc_input_refund(sig, key);
    // The refund input has no preimage, so it is 33 bytes shorter than the claim and ends with
    // OP_0 instead of OP_1.
    EXPECT_EQ(refund.bytes.size(), 71 + 34 + 1u);
    EXPECT_EQ(refund.bytes.back(), OP_0);
}

TEST(Script, ShapeTestForHashTimeLockedScripts) {
    // Only the first two bytes, the last byte and the length are set; the zero bytes in between do
    // not stop the shape test from accepting it.
    std::vector<uint8_t> b(60, 0);
    b.front() = OP_IF;
    b[1] = OP_SHA256;
    b.back() = OP_ENDIF;
    EXPECT_TRUE(Script::is_htlc_script(b));
    b.pop_back();
    b.back() = OP_ENDIF;  // 59 bytes
    // The same markers in 59 bytes are refused, so 60 is the shortest length the shape test
    // accepts.
    EXPECT_FALSE(Script::is_htlc_script(b));
}

TEST(Script, SerializeWritesACompactSizeLength) {
    EXPECT_EQ(hex(Script().serialize()), "00");
    // 252 still fits the one-byte length form.
    EXPECT_EQ(Script(std::vector<uint8_t>(252)).serialize()[0], 0xFC);
    const auto s253 = Script(std::vector<uint8_t>(253)).serialize();
    // From 253 the length takes 0xfd and two little-endian bytes, so 253 bytes of script serialize
    // to 256.
    EXPECT_EQ(hex({s253.begin(), s253.begin() + 3}), "fdfd00");
    EXPECT_EQ(s253.size(), 256u);
    const auto s65536 = Script(std::vector<uint8_t>(65536)).serialize();
    // Above 65535 the length takes 0xfe and four little-endian bytes.
    EXPECT_EQ(hex({s65536.begin(), s65536.begin() + 5}), "fe00000100");
}

TEST(Script, DeserializeAcceptsLongFormsAndAdvances) {
    const std::vector<uint8_t> in = bytes("aafd0300010203ee");
    size_t offset = 1;
    // Reading starts at offset 1, skipping 0xaa; the 0xfd form announces 3 bytes, so offset ends
    // at 1 + 3 + 3 = 7 and the trailing 0xee is left unread.
    const Script s = Script::deserialize(in, offset);
    EXPECT_EQ(hex(s.bytes), "010203");
    EXPECT_EQ(offset, 7u);

    // A length of 1 written in the nine-byte 0xff form is accepted even though one byte would do,
    // and offset moves past all ten bytes.
    const std::vector<uint8_t> long8 = bytes("ff0100000000000000" "55");
    offset = 0;
    EXPECT_EQ(hex(Script::deserialize(long8, offset).bytes), "55");
    EXPECT_EQ(offset, 10u);

    // 300 bytes need the three-byte length form, so the round trip goes through a multi-byte
    // length.
    const Script original(std::vector<uint8_t>(300, 0x42));
    const std::vector<uint8_t> wire = original.serialize();
    offset = 0;
    EXPECT_EQ(Script::deserialize(wire, offset).bytes, original.bytes);
    EXPECT_EQ(offset, wire.size());
}

TEST(Script, DeserializeErrors) {
    struct Case {
        std::string input;
        size_t offset;
        std::string error;
    };
    // The cases cover an offset at or past the end, each multi-byte length form cut short, and
    // data shorter than its announced length.
    const Case cases[] = {
        {"", 0, "Invalid script data: offset out of range"},
        {"0011", 2, "Invalid script data: offset out of range"},
        {"fd03", 0, "Invalid script length encoding"},
        {"fe010000", 0, "Invalid script length encoding"},
        {"ff01000000000000", 0, "Invalid script length encoding"},
        {"0501020304", 0, "Invalid script data: insufficient bytes"},
        // A huge announced length fails without trying to allocate it.
        {"ffffffffffffffff7f00", 0, "Invalid script data: insufficient bytes"},
        {"ffffffffffffffffff00", 0, "Invalid script data: insufficient bytes"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> in = bytes(c.input);
        size_t offset = c.offset;
        EXPECT_EQ(error_of([&] { Script::deserialize(in, offset); }), c.error) << c.input;
    }
}

}  // namespace
}  // namespace zelmor
