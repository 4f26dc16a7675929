/*
 * Checks the twelve-word mnemonic code against its word list, the published vectors for entropy,
 * phrase, seed and key, the refusals of from_entropy, validate and to_private_key, a round trip of
 * every list word, fresh generation and phrase splitting. join rebuilds a single-spaced phrase so
 * that word lists can be compared with vector text. thrown_text turns a thrown runtime_error into
 * its message so that exact error text can be asserted. Tests share no state except kVectors,
 * which feeds both the vector test and the validation test.
 */
#include "wallet/mnemonic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "wallet/bip39_wordlist.h"

namespace zelmor {
namespace {

using Words = std::vector<std::string>;

// Puts one space between words and none at the ends, so {"a", "b"} gives "a b" and an empty list
// gives "". This matches the spacing of the phrases in kVectors.
std::string join(const Words& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
}

// Runs f and returns the what() text of any std::runtime_error it throws, or "<no exception>" if
// it returns normally. Exceptions of other types are not caught and reach gtest, which fails the
// test.
template <typename F>
std::string thrown_text(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

// Strictly ascending order under strcmp also rules out duplicates, and the per-byte check rules
// out capitals, spaces and non-ASCII bytes, so an exact lower-case match can find at most one
// index.
TEST(Bip39Wordlist, Has2048StrictlyAscendingLowerCaseWords) {
    ASSERT_EQ(bip39::WORDLIST_SIZE, 2048u);
    EXPECT_STREQ(bip39::WORDLIST[0], "abandon");
    EXPECT_STREQ(bip39::WORDLIST[2047], "zoo");
    for (size_t i = 0; i < bip39::WORDLIST_SIZE; ++i) {
        const char* w = bip39::WORDLIST[i];
        ASSERT_NE(w, nullptr);
        ASSERT_GE(std::strlen(w), 3u) << i;
        for (const char* c = w; *c; ++c) ASSERT_TRUE(*c >= 'a' && *c <= 'z') << w;
        if (i > 0) {
            // A negative strcmp between neighbours means strictly ascending, so two equal
            // neighbours fail here as well.
            ASSERT_LT(std::strcmp(bip39::WORDLIST[i - 1], w), 0) << "at " << i;
        }
    }
}

// The published BIP39 English vectors for 128-bit entropy: phrase, and seed without and
// with the passphrase "TREZOR".
struct Vector {
    // Sixteen bytes written as 32 hex digits, passed through hex_to_bytes before from_entropy.
    const char* entropy;
    const char* phrase;
    // Each seed is 64 bytes written as 128 hex digits and compared as text with bytes_to_hex
    // output, so letter case matters.
    const char* seed_plain;
    const char* seed_trezor;
};

const Vector kVectors[] = {
    {"00000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
     "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc19a5ac40b389cd370d086206dec8aa6c43daea6690f20ad3d8d48b2d2ce9e38e4",
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "878386efb78845b3355bd15ea4d39ef97d179cb712b77d5c12b6be415fffeffe5f377ba02bf3f8544ab800b955e51fbff09828f682052a20faa6addbbddfb096",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1069be3a3a5bd381ee6260e8d9739fce1f607"},
    {"80808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
     "77d6be9708c8218738934f84bbbb78a2e048ca007746cb764f0673e4b1812d176bbb173e1a291f31cf633f1d0bad7d3cf071c30e98cd0688b5bcce65ecaceb36",
     "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c462a0358d18d69fe4f985ec81778c1b370b652a8"},
    {"ffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "b6a6d8921942dd9806607ebc2750416b289adea669198769f2e15ed926c3aa92bf88ece232317b4ea463e84b0fcd3b53577812ee449ccc448eb45e6f544e25b6",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b11c61dee327651a14c34e18231052e48c069"},
    {"9e885d952ad362caeb4efe34a8e91bd2",
     "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
     "e2f88a043776c828063d4c3c97173944d32cf847a925b6e40b0b8bd0b4bead3ba734bdda5250d4698b310a71c9934e1a48e562315ce22bf85f89459df0e73a6c",
     "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606aa6a8595ad213d4c9c9f9aca3fb217069a41028"},
    {"c0ba5a8e914111210f2bd131f3d5e08d",
     "scheme spot photo card baby mountain device kick cradle pact join borrow",
     "00e1e39a39e23735adab690d0ffbefda6cacc063b4a5fcc605de060bd370adc54c94370d966b9a3fae5ed16bd58a02224cbefca4146a083951b70be2a2ce3dcc",
     "ea725895aaae8d4c1cf682c1bfd2d358d52ed9f0f0591131b559e2724bb234fca05aa9c02c57407e04ee9dc3b454aa63fbff483a8b11de949624b9f1831a9612"},
    {"23db8160a31d3e97ca3688e2ac84cf5a",
     "cat swing flag economy stadium episode churn speed tired goddess critic reform",
     "937ac667adf0209e8726848f0383198c2335a75d9af643fc721cc76d8d92982c23d74cea9a9f24d0628652c9f85034613b605a110017791bbc4d417a7357b5d7",
     "c5aff9f7f4e7d527bfcc6d468931a00aaf7a1abf5c35529a9ad1a920e20437d2adabf72cf00b451c737409ec351ab7e96b8b4627538e6f05227f8f70dbcc3b46"},
    {"f30f8c1da665478f49b001d94c5fc452",
     "vessel ladder alter error federal sibling chat ability sun glass valve picture",
     "e2d7f9a462875c1325f44f321392edc8eaafebf1547c89d72d10b41b4ee23af3fb0ab010f39f5cbea3b3aa671161b58262b6a508bcbe2d34ee272a942534d45f",
     "2aaa9242daafcee6aa9d7269f17d4efe271e1b9a529178d7dc139cd18747090bf9d60295d0ce74309a78852a9caadf0af48aae1c6253839624076224374bc63f"},
};

TEST(Mnemonic, PublishedVectorsGivePhraseSeedAndKey) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.phrase);
        const Words words = mnemonic::from_entropy(crypto::hex_to_bytes(v.entropy));
        EXPECT_EQ(join(words), v.phrase);
        EXPECT_TRUE(mnemonic::validate(words));

        const std::vector<uint8_t> plain = mnemonic::to_seed(words, "");
        const std::vector<uint8_t> trezor = mnemonic::to_seed(words, "TREZOR");
        EXPECT_EQ(crypto::bytes_to_hex(plain), v.seed_plain);
        EXPECT_EQ(crypto::bytes_to_hex(trezor), v.seed_trezor);

        // The key is the head of the seed; a passphrase changes it.
        const std::vector<uint8_t> key = mnemonic::to_private_key(words, "");
        // The key must be exactly the first 32 bytes of the seed made with the same passphrase,
        // which is the first 64 hex digits of seed_plain.
        EXPECT_EQ(key, std::vector<uint8_t>(plain.begin(), plain.begin() + 32));
        const std::vector<uint8_t> key2 = mnemonic::to_private_key(words, "TREZOR");
        EXPECT_EQ(key2, std::vector<uint8_t>(trezor.begin(), trezor.begin() + 32));
        // The two seeds already differ in their first 32 bytes, so equal keys here would mean the
        // passphrase was ignored.
        EXPECT_NE(key, key2);
    }
}

// Empty input, one byte either side of 16, and 32 bytes must all throw the same message, so only
// the twelve-word size is accepted.
TEST(Mnemonic, FromEntropyRefusesAnyLengthButSixteen) {
    const std::string text = "mnemonic: se requieren 16 bytes de entropía (12 palabras)";
    for (size_t n : {0u, 15u, 17u, 32u}) {
        EXPECT_EQ(thrown_text([&] { mnemonic::from_entropy(std::vector<uint8_t>(n, 1)); }), text) << n;
    }
}

TEST(Mnemonic, ValidateRefusesWrongCountsWordsAndChecksums) {
    const Words good = mnemonic::split_phrase(kVectors[0].phrase);
    ASSERT_TRUE(mnemonic::validate(good));

    // Eleven and thirteen words exercise the count check. Each of the other lists keeps twelve
    // words but breaks one other rule.
    Words eleven(good.begin(), good.end() - 1);
    Words thirteen = good;
    thirteen.push_back("abandon");
    Words unknown = good;
    unknown[3] = "abandonx";
    Words capital = good;
    // Capitalised, trailing-space and embedded-NUL words show that validate compares bytes
    // exactly, without folding case or trimming. The NUL case catches a comparison made through
    // c_str, which would see plain "abandon".
    capital[0] = "Abandon";
    Words padded = good;
    padded[0] = "abandon ";
    Words with_nul = good;
    with_nul[0] = std::string("abandon\0", 8);
    const Words twelve_abandon(12, "abandon");  // list words, wrong checksum
    // Swapping two different list words keeps every word known but changes the encoded bits, so
    // only the checksum can reject it.
    Words swapped = mnemonic::split_phrase(kVectors[1].phrase);
    std::swap(swapped[0], swapped[1]);

    for (const Words* w : std::initializer_list<const Words*>{&eleven, &thirteen, &unknown, &capital, &padded, &with_nul, &twelve_abandon, &swapped}) {
        EXPECT_FALSE(mnemonic::validate(*w)) << join(*w);
    }
    // The zero-word case is refused too.
    EXPECT_FALSE(mnemonic::validate({}));
}

// to_private_key validates before it derives. A checksum failure and a wrong word count both give
// the same message.
TEST(Mnemonic, ToPrivateKeyRefusesAnInvalidPhrase) {
    EXPECT_EQ(thrown_text([] { mnemonic::to_private_key(Words(12, "abandon"), ""); }),
              "mnemonic: frase inválida (palabra desconocida o checksum incorrecto)");
    EXPECT_EQ(thrown_text([] { mnemonic::to_private_key(Words(11, "abandon"), ""); }),
              "mnemonic: frase inválida (palabra desconocida o checksum incorrecto)");
}

TEST(Mnemonic, EveryWordSurvivesAPhraseRoundTrip) {
    // Entropy chosen so that each list word appears in some phrase at some position.
    std::set<std::string> seen;
    for (uint32_t i = 0; i < bip39::WORDLIST_SIZE; ++i) {
        std::vector<uint8_t> entropy(16, 0);
        // word 0 carries bits 0..10 of the entropy: put i there.
        entropy[0] = static_cast<uint8_t>(i >> 3);
        entropy[1] = static_cast<uint8_t>((i & 7) << 5);
        const Words words = mnemonic::from_entropy(entropy);
        ASSERT_EQ(words.size(), 12u);
        ASSERT_EQ(words[0], bip39::WORDLIST[i]);
        // The remaining words come from zero bits plus the checksum, so this also checks the final
        // checksum word for every possible first word.
        ASSERT_TRUE(mnemonic::validate(words)) << join(words);
        seen.insert(words[0]);
    }
    // 2048 distinct first words shows that no two indices map to the same word.
    EXPECT_EQ(seen.size(), 2048u);
}

TEST(Mnemonic, GenerateMakesFreshValidPhrases) {
    const Words a = mnemonic::generate();
    const Words b = mnemonic::generate();
    EXPECT_EQ(a.size(), 12u);
    EXPECT_TRUE(mnemonic::validate(a));
    EXPECT_TRUE(mnemonic::validate(b));
    // The two phrases must differ, so generate cannot return a fixed phrase. The size and key
    // checks are made on a only.
    EXPECT_NE(a, b);
    EXPECT_EQ(mnemonic::to_private_key(a, "").size(), 32u);
}

TEST(Mnemonic, SplitPhraseLowerCasesAndDropsWhiteSpace) {
    struct Case {
        std::string text;
        Words words;
    };
    // Any run of space, tab, newline, carriage return, vertical tab or form feed separates words
    // without producing empty ones, and ASCII capitals are lowered.
    const Case cases[] = {
        {"", {}},
        {" \t\n\r\v\f ", {}},
        {"  Legal\tWINNER  thank\n\nyear ", {"legal", "winner", "thank", "year"}},
        {"zoo", {"zoo"}},
        {"a\xC3\x89 b", {"a\xC3\x89", "b"}},  // bytes above 0x7F are kept as they are
    };
    for (const Case& c : cases) EXPECT_EQ(mnemonic::split_phrase(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace zelmor
