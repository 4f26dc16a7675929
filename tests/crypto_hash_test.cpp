/*
 * Tests the crypto module's hashing, hex conversion, buffer wiping and password-based key
 * derivation by calling each function directly. Results are compared with fixed digests, byte
 * vectors or exact error messages. Error cases go through runtime_error_text, which turns a thrown
 * std::runtime_error into its message so that table-driven cases can compare plain strings. The
 * wipe tests read the buffer's storage after the call, to show that the bytes were zeroed and not
 * only that the length was cleared.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"

namespace zelmor::crypto {
namespace {

// Copies each char as one byte with no terminator, so "abc" gives three bytes.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

template <typename F>
std::string runtime_error_text(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // This sentinel makes a call that returns normally show up as a readable mismatch in the
    // comparison.
    return "<no exception>";
}

TEST(Hashing, KnownDigestsInDigestOrder) {
    // Digest byte i is byte i of the value: bytes_to_hex shows the digest as
    // usual, to_hex shows it reversed.
    const uint256 empty = sha256({});
    EXPECT_EQ(bytes_to_hex(empty.to_bytes()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(empty.to_hex(), "55b852781b9995a44c939b64e441ae2724b96f99c8f4fb9a141cfc9842c4b0e3");
    EXPECT_EQ(bytes_to_hex(sha256(bytes_of("abc")).to_bytes()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(bytes_to_hex(hash256(bytes_of("abc")).to_bytes()),
              "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
    // hash256 equals sha256 applied twice, where the second pass hashes the 32 digest bytes of the
    // first.
    EXPECT_EQ(hash256(bytes_of("abc")), sha256(sha256(bytes_of("abc")).to_bytes()));
    // HASH160 of the generator's compressed encoding.
    const auto g = hex_to_bytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    EXPECT_EQ(bytes_to_hex(hash160(g)), "751e76e8199196d454941c45d1b3a323f1433bd6");
    // Empty input still gives a full 20-byte HASH160.
    EXPECT_EQ(hash160({}).size(), 20u);
}

TEST(Hex, HexToBytesCases) {
    struct Case {
        std::string text;
        std::vector<uint8_t> bytes;
    };
    // An odd-length text is read as if it had a leading zero, so "abc" splits as "a" and "bc".
    // Each pair is read as far as it goes and the rest is ignored, so "1z" gives 0x01.
    const std::vector<Case> cases = {
        {"", {}},
        {"0x", {}},
        {"0X", {}},
        {"abc", {0x0a, 0xbc}},
        {"0XFF", {0xff}},
        {"0xff", {0xff}},
        {"1z", {0x01}},
        {"DeadBeef", {0xde, 0xad, 0xbe, 0xef}},
        {"0x1", {0x01}},
        {"0X0a1", {0x00, 0xa1}},
        {" 1-1", {0x01, 0xff}},     // white space and a sign inside a pair, as strtoul reads them
        {"0x0x12", {0x00, 0x12}},   // only one prefix is removed; "0x" then reads as 0
    };
    for (const auto& c : cases) {
        // The loop shares one test body, so the trace puts the failing text into the report.
        SCOPED_TRACE("text: \"" + c.text + "\"");
        EXPECT_EQ(hex_to_bytes(c.text), c.bytes);
    }
}

TEST(Hex, PairWithoutDigitThrowsInvalidArgument) {
    // Each text has a pair with no digit at its start. For "0 z", the odd length splits it as "0"
    // and " z". The exception expected is std::invalid_argument rather than a runtime_error, with
    // the bare text "stoul".
    for (const std::string& text : std::vector<std::string>{"zz", "00zz", "0xzz", "0x--", "g0", "0 z"}) {
        SCOPED_TRACE(text);
        try {
            hex_to_bytes(text);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stoul");
        }
    }
}

TEST(Hex, BytesToHex) {
    EXPECT_EQ(bytes_to_hex({}), "");
    EXPECT_EQ(bytes_to_hex({0x00, 0x0f, 0xa0}), "000fa0");
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    std::string expected;
    // The expected text is built independently with "%02x" for every byte value 0 to 255.
    for (int b = 0; b < 256; ++b) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        expected += pair;
    }
    EXPECT_EQ(bytes_to_hex(all), expected);  // lower case, two digits per byte
    // The round trip over all 256 values checks that the two functions invert each other.
    EXPECT_EQ(hex_to_bytes(bytes_to_hex(all)), all);
}

// The bytes are read back through the buffer's own storage after the wipe: a
// vector or string is emptied but keeps its capacity, so its old bytes are
// still there to inspect.
TEST(Wipe, WholeBufferZeroesEveryByteAndEmpties) {
    std::vector<uint8_t> v = {1, 2, 3, 4, 5};
    const uint8_t* vp = v.data();
    // The capacity and data pointer are recorded first; equality afterwards proves that vp still
    // points into live storage, so reading vp[i] sees the wiped bytes.
    const size_t cap = v.capacity();
    wipe_whole(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), cap);
    EXPECT_EQ(v.data(), vp);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(vp[i], 0) << i;

    std::string s(40, 'k');  // beyond any short-string buffer
    const char* sp = s.data();
    wipe_whole(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), sp);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(sp[i], 0) << i;

    // For a vector of strings only the emptying is checked; the elements' own bytes are not
    // inspected.
    std::vector<std::string> words = {"abandon", std::string(30, 'z')};
    wipe_whole(words);
    EXPECT_TRUE(words.empty());

    // Fixed-size arrays keep their length, so here a wipe means every element becomes zero.
    uint8_t raw[4] = {9, 9, 9, 9};
    wipe_whole(raw);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), std::vector<uint8_t>(4, 0));
    std::array<uint8_t, 3> arr = {7, 7, 7};
    wipe_whole(arr);
    EXPECT_EQ(arr, (std::array<uint8_t, 3>{0, 0, 0}));

    std::vector<uint8_t> empty;
    wipe_whole(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(Wipe, FirstBytesOnlyAndNothingForZero) {
    std::vector<uint8_t> v = {1, 2, 3, 4, 5};
    wipe_first(v.data(), 3);
    EXPECT_EQ(v, (std::vector<uint8_t>{0, 0, 0, 4, 5}));  // the rest and the length untouched
    wipe_first(v.data() + 3, 0);
    EXPECT_EQ(v, (std::vector<uint8_t>{0, 0, 0, 4, 5}));
    // A null pointer with a zero count must be accepted without touching memory.
    wipe_first(nullptr, 0);
}

TEST(Wipe, ScopedWipeRunsOnEveryExit) {
    std::vector<uint8_t> key = {1, 2, 3};
    std::string text = "secret";
    uint8_t raw[2] = {5, 6};
    // Throwing out of the try block unwinds the three guards, so the wipe is shown to run on an
    // exception path and not only at a normal scope end.
    try {
        ScopedWipe wipe_key(key);
        ScopedWipe wipe_text(text);
        ScopedWipe wipe_raw(raw);
        throw std::runtime_error("leave early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(key.empty());
    EXPECT_TRUE(text.empty());
    // The OR of the two bytes is zero only if both bytes are zero.
    EXPECT_EQ(raw[0] | raw[1], 0);
    {
        std::vector<uint8_t> moved = {4, 5};
        std::vector<uint8_t> taken;
        {
            ScopedWipe wipe_moved(moved);
            taken = std::move(moved);  // a moved-from buffer leaves the guard nothing to wipe
        }
        // The bytes moved into taken survive the guard's exit, so the guard never reaches storage
        // that has left the guarded vector.
        EXPECT_EQ(taken, (std::vector<uint8_t>{4, 5}));
    }
}

// Together the cases fix the order of the checks: iterations is tested before key_len, since {0,
// 0} reports the iteration error. They also fix the key_len range at 1 to 64.
TEST(KeyDerivation, Pbkdf2KnownVectorAndLimits) {
    EXPECT_EQ(bytes_to_hex(pbkdf2_hmac_sha256(bytes_of("passwd"), bytes_of("salt"), 1, 64)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // An empty password and salt are accepted, and the smallest allowed key_len of 1 yields one
    // byte.
    EXPECT_EQ(pbkdf2_hmac_sha256({}, {}, 1, 1).size(), 1u);

    struct Case {
        uint32_t iterations;
        size_t key_len;
        std::string error;
    };
    const std::vector<Case> cases = {
        {0, 32, "pbkdf2_hmac_sha256: iterations must be > 0"},
        {0, 0, "pbkdf2_hmac_sha256: iterations must be > 0"},
        {1, 0, "pbkdf2_hmac_sha256: key_len out of range"},
        {1, 65, "pbkdf2_hmac_sha256: key_len out of range"},
        // A count the library cannot take as an int is refused, not run for ever.
        {0x80000000u, 32, "pbkdf2_hmac_sha256: PKCS5_PBKDF2_HMAC failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(runtime_error_text([&] { pbkdf2_hmac_sha256(bytes_of("pw"), bytes_of("s"), c.iterations, c.key_len); }),
                  c.error);
    }
}

TEST(KeyDerivation, ScryptKnownVectorAndChecksInOrder) {
    // N = 16, r = 1, p = 1, with an empty password and salt and a 64-byte output.
    EXPECT_EQ(bytes_to_hex(scrypt_kdf({}, {}, 16, 1, 1, 64)),
              "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
              "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");

    const std::string n_msg = "scrypt_kdf: N must be a power of 2 and >= 2";
    struct Case {
        uint64_t N;
        uint32_t r, p;
        size_t key_len;
        std::string error;
    };
    // The checks run in the order N, r, p, key_len. In the last case the check runs as follows:
    // 128 * 1 / 8 = 16, so N = 2^20 is not below 2^16. That case passes every local check and
    // fails only inside the library.
    const std::vector<Case> cases = {
        {0, 1, 1, 32, n_msg},
        {1, 1, 1, 32, n_msg},
        {3, 1, 1, 32, n_msg},
        {(uint64_t{1} << 40) + 1, 1, 1, 32, n_msg},
        {16, 0, 1, 0, "scrypt_kdf: r must be > 0"},  // r is checked before key_len
        {16, 1, 0, 0, "scrypt_kdf: p must be > 0"},
        {16, 1, 1, 0, "scrypt_kdf: key_len must be in [1, 64]"},
        {16, 1, 1, 65, "scrypt_kdf: key_len must be in [1, 64]"},
        // The library's own refusal: N * r * 256 is the memory limit, and
        // N >= 2^(128 * r / 8) is not allowed.
        {uint64_t{1} << 20, 1, 1, 32,
         "scrypt_kdf: EVP_PBE_scrypt failed \xE2\x80\x94 ensure OpenSSL >= 1.1 and that N/r/p values are valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(runtime_error_text([&] { scrypt_kdf(bytes_of("pw"), bytes_of("s"), c.N, c.r, c.p, c.key_len); }),
                  c.error);
    }
}

}  // namespace
}  // namespace zelmor::crypto
