/*
 * Tests the Base58 codec and the version-plus-hash160 address format built on it, pinning the
 * exact error text of each refusal. This Base58 keeps an extra '1' digit for a zero value, so
 * encode and decode mirror each other but round-trip only non-zero values. Address decoding
 * reports bad characters ahead of a wrong 25-byte payload length, and a wrong length ahead of a
 * bad checksum, and it accepts any version byte. validate_address is checked to refuse each text
 * that address_to_hash160 throws on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"

namespace zelmor::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs f and returns the runtime_error message, or "<no exception>" when nothing is thrown, so
// tests can compare texts with EXPECT_EQ. Other exception types propagate out.
template <typename F>
std::string runtime_error_text(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

const char kLength[] = "address_to_hash160: invalid address length";
const char kChecksum[] = "address_to_hash160: invalid checksum";
const char kCharacter[] = "base58_decode: invalid character";

TEST(Base58, EncodeKeepsTheExtraDigitOfAZeroValue) {
    struct Case {
        Bytes data;
        std::string text;
    };
    // A zero value still yields one '1' digit on top of one '1' per leading zero byte: {} gives
    // "1" and {0x00} gives "11". 0x39 = 57 is the last digit 'z', and 0x3a = 58 carries into two
    // digits, "21".
    const std::vector<Case> cases = {
        {{}, "1"},
        {{0x00}, "11"},
        {{0x00, 0x00, 0x00}, "1111"},
        {{0x00, 0x01}, "12"},
        {{0x01}, "2"},
        {{0x39}, "z"},
        {{0x3a}, "21"},
        {{0x00, 0x00, 0xff, 0xff}, "11LUv"},
        {hex_to_bytes("0000287fb4cd"), "11233QC4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base58_encode(c.data), c.text);
    }
}

TEST(Base58, DecodeMirrorsEncode) {
    struct Case {
        std::string text;
        Bytes data;
    };
    // Decoding adds the extra zero byte back: "" gives one zero byte, and 40 ones give 41 zero
    // bytes.
    const std::vector<Case> cases = {
        {"", {0x00}},
        {"1", {0x00, 0x00}},
        {"11", {0x00, 0x00, 0x00}},
        {"2", {0x01}},
        {"12", {0x00, 0x01}},
        {"z", {0x39}},
        {"21", {0x3a}},
        {"11LUv", {0x00, 0x00, 0xff, 0xff}},
        {std::string(40, '1'), Bytes(41, 0x00)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        EXPECT_EQ(base58_decode(c.text), c.data);
    }
    // Every non-zero value round-trips; a leading zero byte too.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        Bytes data(static_cast<size_t>(rng() % 40), 0);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // Every third length forces a leading zero byte, so the leading-'1' path is exercised.
        if (!data.empty() && data.size() % 3 == 0) data[0] = 0;
        const bool nonzero_value = std::any_of(data.begin(), data.end(), [](uint8_t b) { return b != 0; });
        // All-zero data is skipped because an encode and decode round trip adds a zero byte to it.
        if (!nonzero_value) continue;
        EXPECT_EQ(base58_decode(base58_encode(data)), data) << bytes_to_hex(data);
    }
}

TEST(Base58, DecodeRefusesCharactersOutsideTheAlphabet) {
    // Lookalikes left out of the alphabet, spaces at either end, a NUL and a two-byte UTF-8
    // sequence are all refused with the same text.
    for (const std::string& text : std::vector<std::string>{"0", "O", "I", "l", "abc0", " 2", "2 ", "+", std::string(1, '\0'),
                                                            "\xc3\xa9"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(runtime_error_text([&] { base58_decode(text); }), kCharacter);
    }
}

TEST(Address, ZeroHashAndKnownKey) {
    const std::string zero_address = "1111111111111111111114oLvT2";
    EXPECT_EQ(hash160_to_address(Bytes(20, 0), 0), zero_address);
    EXPECT_EQ(address_to_hash160(zero_address), Bytes(20, 0));
    // The compressed key of the private key 1.
    const Bytes g = hex_to_bytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    EXPECT_EQ(pubkey_to_address(g, 0), "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
    EXPECT_EQ(pubkey_to_address(g), hash160_to_address(hash160(g)));
    EXPECT_EQ(bytes_to_hex(address_to_hash160("1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH")),
              "751e76e8199196d454941c45d1b3a323f1433bd6");
    // The key length is not checked.
    EXPECT_EQ(pubkey_to_address({}, 0).substr(0, 1), "1");
}

TEST(Address, WrongHashLengthGivesEmptyText) {
    // A hash that is not 20 bytes gives an empty string instead of throwing.
    EXPECT_EQ(hash160_to_address(Bytes(19, 1), 0), "");
    EXPECT_EQ(hash160_to_address(Bytes(21, 1), 0), "");
    EXPECT_EQ(hash160_to_address({}, 0), "");
}

TEST(Address, AnyVersionWithAGoodChecksumIsAccepted) {
    const Bytes h = hex_to_bytes("751e76e8199196d454941c45d1b3a323f1433bd6");
    // Version 0x05 leads with '3', yet address_to_hash160 still returns the hash, so the version
    // byte is not checked.
    const std::string p2sh_like = hash160_to_address(h, 0x05);
    EXPECT_EQ(p2sh_like.substr(0, 1), "3");
    EXPECT_EQ(address_to_hash160(p2sh_like), h);
    EXPECT_TRUE(validate_address(p2sh_like));
}

TEST(Address, RefusalsAndTheirTexts) {
    const std::string good = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH";
    std::string changed = good;
    // Swapping one character keeps the text valid Base58 of the same length, so the checksum is
    // what fails.
    changed[10] = changed[10] == 'z' ? 'y' : 'z';
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {changed, kChecksum},
        {good.substr(0, good.size() - 3), kLength},
        {good + "1", kLength},
        {"", kLength},
        {"1", kLength},
        {std::string(40, '1'), kLength},
        {good.substr(0, 5) + "0" + good.substr(6), kCharacter},
        {std::string(5000, 'z'), kLength},
        {std::string(5000, 'z') + "l", kCharacter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: \"" + c.text.substr(0, 60) + "\"");
        EXPECT_EQ(runtime_error_text([&] { address_to_hash160(c.text); }), c.error);
        EXPECT_FALSE(validate_address(c.text));
    }
    EXPECT_TRUE(validate_address(good));
}

TEST(Address, LongTextShortcutAgreesWithFullDecoding) {
    // address_to_hash160 judges long texts without decoding them; the verdict
    // must be the one full decoding gives.
    std::mt19937 rng(11);
    const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    // Lengths 30 to 90 surround the lengths a 25-byte payload can have. The leading ones vary
    // because each '1' adds a zero byte.
    for (size_t len = 30; len <= 90; ++len) {
        for (int trial = 0; trial < 20; ++trial) {
            std::string text(len, '1');
            const size_t ones = rng() % (len + 1);
            for (size_t i = ones; i < len; ++i) text[i] = alphabet[rng() % alphabet.size()];
            // Every fifth trial plants a '0', so the character error is compared too.
            if (trial % 5 == 0) text[rng() % len] = '0';
            std::string expected;
            try {
                const Bytes payload = base58_decode(text);
                expected = payload.size() != 25 ? kLength : "";
            } catch (const std::runtime_error& e) {
                expected = e.what();
            }
            if (expected.empty()) continue;  // a 25-byte payload goes on to the checksum
            EXPECT_EQ(runtime_error_text([&] { address_to_hash160(text); }), expected) << text;
        }
    }
}

}  // namespace
}  // namespace zelmor::crypto
