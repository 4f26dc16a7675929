/*
 * Tests `encrypt_message`, `decrypt_message` and the `EncryptedMessage` wire form against each
 * other and against a record built directly with OpenSSL AES-256-GCM. Fixture tests use a fresh
 * recipient key pair to check round trips, the sizes of each field, freshness of every encryption
 * and that tampering decrypts to an empty string. Table-driven cases pin the exact `runtime_error`
 * text of each refused input, and the order in which `deserialize` applies its checks. The wire
 * tests call `deserialize` with an offset that it advances in place, and check how far it moved.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"

namespace zelmor::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns the `what()` text of a thrown `runtime_error`, or "<no exception>" when `f` returns
// normally, so a missing throw shows up as a readable mismatch in `EXPECT_EQ`. Other exception
// types are not caught and fail the test.
template <typename F>
std::string runtime_error_text(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

class EncryptedMessageTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each `TEST_F`, so every test gets its own key pair.
    KeyPair recipient = generate_keypair();
};

TEST_F(EncryptedMessageTest, RoundTripAndShape) {
    // The three-argument `std::string` constructor keeps the embedded NUL; a plain literal would
    // stop before it.
    for (const std::string& text : std::vector<std::string>{"", "hi", std::string(1000, 'x'), std::string("a\0b", 3)}) {
        SCOPED_TRACE(text.size());
        const EncryptedMessage m = encrypt_message(text, recipient.public_key);
        EXPECT_EQ(m.version, 1);
        // The ciphertext is the body followed by the 16-byte GCM tag, e.g. "hi" gives 2 + 16 = 18
        // bytes.
        EXPECT_EQ(m.ciphertext.size(), text.size() + 16);
        EXPECT_EQ(m.nonce.size(), 12u);
        EXPECT_EQ(m.ephemeral_pubkey.size(), 33u);
        EXPECT_EQ(decrypt_message(m, recipient.private_key), text);

        const Bytes wire = m.serialize();
        // 38 is 1 version byte + 4 length bytes + the 33-byte key, e.g. "hi" gives 38 + 18 + 12 =
        // 68.
        ASSERT_EQ(wire.size(), 38 + (text.size() + 16) + 12);
        // The length counts the tag too and is written big-endian: for 1000 bytes, 1016 =
        // 0x000003F8, so `wire[3]` is 0x03 and `wire[4]` is 0xF8.
        const uint32_t len = static_cast<uint32_t>(text.size() + 16);
        EXPECT_EQ(wire[0], 0x01);
        EXPECT_EQ(wire[1], static_cast<uint8_t>(len >> 24));
        EXPECT_EQ(wire[2], static_cast<uint8_t>(len >> 16));
        EXPECT_EQ(wire[3], static_cast<uint8_t>(len >> 8));
        EXPECT_EQ(wire[4], static_cast<uint8_t>(len));

        // `deserialize` advances `offset` by reference; ending at `wire.size()` shows it consumed
        // exactly what `serialize` wrote.
        size_t offset = 0;
        const EncryptedMessage back = EncryptedMessage::deserialize(wire, offset);
        EXPECT_EQ(offset, wire.size());
        EXPECT_EQ(back.version, m.version);
        EXPECT_EQ(back.ciphertext, m.ciphertext);
        EXPECT_EQ(back.nonce, m.nonce);
        EXPECT_EQ(back.ephemeral_pubkey, m.ephemeral_pubkey);
        EXPECT_EQ(decrypt_message(back, recipient.private_key), text);
    }
}

TEST_F(EncryptedMessageTest, EachEncryptionIsFresh) {
    const EncryptedMessage a = encrypt_message("same", recipient.public_key);
    const EncryptedMessage b = encrypt_message("same", recipient.public_key);
    EXPECT_NE(a.ephemeral_pubkey, b.ephemeral_pubkey);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
}

TEST_F(EncryptedMessageTest, WrongKeyOrAnyFlippedBitGivesEmptyText) {
    const EncryptedMessage m = encrypt_message("attack at dawn", recipient.public_key);
    // A failed authentication is reported as an empty string, not an exception.
    EXPECT_EQ(decrypt_message(m, generate_keypair().private_key), "");

    // The last 16 indices are the tag, so both the body and the tag are flipped one byte at a
    // time.
    for (size_t i = 0; i < m.ciphertext.size(); ++i) {  // body and tag
        EncryptedMessage t = m;
        t.ciphertext[i] ^= 0x01;
        EXPECT_EQ(decrypt_message(t, recipient.private_key), "") << "ciphertext byte " << i;
    }
    for (size_t i = 0; i < m.nonce.size(); ++i) {
        EncryptedMessage t = m;
        t.nonce[i] ^= 0x80;
        EXPECT_EQ(decrypt_message(t, recipient.private_key), "") << "nonce byte " << i;
    }
    // A different ephemeral key that is still a curve point: another shared secret.
    EncryptedMessage t = m;
    // The replacement is a valid curve point, so it passes point validation and the failure comes
    // from GCM authentication under a different shared secret.
    t.ephemeral_pubkey = generate_keypair().public_key;
    EXPECT_EQ(decrypt_message(t, recipient.private_key), "");
}

// A record made without encrypt_message: the "ephemeral" key is 1, so its
// public key is G and the shared point d_recipient * G is the recipient's own
// public key, whose x coordinate is bytes 1..32 of its encoding.
EncryptedMessage make_record(uint8_t version, const std::string& text, const Bytes& recipient_pub, size_t nonce_size) {
    EncryptedMessage m;
    m.version = version;
    m.nonce = Bytes(nonce_size);
    // Deterministic nonce bytes 1, 8, 15, …; one record needs no randomness.
    for (size_t i = 0; i < m.nonce.size(); ++i) m.nonce[i] = static_cast<uint8_t>(i * 7 + 1);
    m.ephemeral_pubkey = hex_to_bytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    // Drops the prefix byte, so the hash covers only bytes 1..32 of the 33-byte compressed key.
    const Bytes key = sha256(Bytes(recipient_pub.begin() + 1, recipient_pub.end())).to_bytes();

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    int fin = 0;
    // GCM output is as long as its input, so the update writes `text.size()` bytes, the final call
    // writes none and the tag fits at offset `text.size()`.
    m.ciphertext.resize(text.size() + 16);
    // The cipher is chosen without key or IV so that the IV length can be set before them; this is
    // what lets version 0 use 24 bytes.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr), 1);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), m.nonce.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, m.ciphertext.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, m.ciphertext.data() + len, &fin), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, m.ciphertext.data() + text.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return m;
}

TEST_F(EncryptedMessageTest, IndependentlyBuiltRecordDecrypts) {
    // Pins the key derivation: SHA-256 of the 32-byte x coordinate, AES-256-GCM, no AAD.
    const EncryptedMessage m = make_record(1, "pinned", recipient.public_key, 12);
    EXPECT_EQ(decrypt_message(m, recipient.private_key), "pinned");
}

TEST_F(EncryptedMessageTest, VersionZeroRecordsReadAndDecrypt) {
    // Version 0 records carry a 24-byte nonce, e.g. "old format" gives 5 + 26 + 24 + 33 = 88 wire
    // bytes.
    const EncryptedMessage v0 = make_record(0, "old format", recipient.public_key, 24);
    const Bytes wire = v0.serialize();
    ASSERT_EQ(wire.size(), 5 + v0.ciphertext.size() + 24 + 33);
    size_t offset = 0;
    const EncryptedMessage back = EncryptedMessage::deserialize(wire, offset);
    EXPECT_EQ(offset, wire.size());
    EXPECT_EQ(back.version, 0);
    EXPECT_EQ(back.nonce.size(), 24u);
    EXPECT_EQ(decrypt_message(back, recipient.private_key), "old format");
}

TEST_F(EncryptedMessageTest, DecryptErrors) {
    const EncryptedMessage good = encrypt_message("x", recipient.public_key);
    // Copies the valid record and applies one change, so each case departs from `good` in a single
    // field.
    auto with = [&](auto change) {
        EncryptedMessage m = good;
        change(m);
        return m;
    };
    struct Case {
        const char* name;
        EncryptedMessage message;
        Bytes key;
        std::string error;
    };
    // A 32-byte zero key passes the size check and is refused only when ECDH yields no x
    // coordinate. Versions pair with nonce sizes 1↔12 and 0↔24.
    const std::vector<Case> cases = {
        {"31-byte key", good, Bytes(31, 1), "decrypt_message: invalid private key size"},
        {"33-byte key", good, Bytes(33, 1), "decrypt_message: invalid private key size"},
        {"short ephemeral key", with([](EncryptedMessage& m) { m.ephemeral_pubkey.pop_back(); }),
         recipient.private_key, "decrypt_message: invalid ephemeral public key size"},
        {"ciphertext below a tag", with([](EncryptedMessage& m) { m.ciphertext.resize(15); }), recipient.private_key,
         "decrypt_message: ciphertext too short"},
        {"ephemeral key off the curve", with([](EncryptedMessage& m) { m.ephemeral_pubkey = Bytes(33, 0x02); m.ephemeral_pubkey[32] = 5; }),
         recipient.private_key, "validate_ec_pubkey: EC_POINT_oct2point failed \xE2\x80\x94 key not on curve"},
        {"version 1 with a 24-byte nonce", with([](EncryptedMessage& m) { m.nonce.resize(24); }), recipient.private_key,
         "decrypt_message: nonce size mismatch for version"},
        {"version 0 with a 12-byte nonce", with([](EncryptedMessage& m) { m.version = 0; }), recipient.private_key,
         "decrypt_message: nonce size mismatch for version"},
        {"zero private key", good, Bytes(32, 0), "decrypt_message: failed to extract ECDH X coordinate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtime_error_text([&] { decrypt_message(c.message, c.key); }), c.error);
    }
    // Exactly a tag and nothing else authenticates only the empty text.
    EXPECT_EQ(decrypt_message(with([](EncryptedMessage& m) { m.ciphertext.resize(16); }), recipient.private_key), "");
}

TEST_F(EncryptedMessageTest, EncryptErrors) {
    const std::string key_error = "encrypt_message: invalid recipient public key size";
    // Builds a 65-byte key: prefix 0x04 and two 32-byte halves. Size alone refuses it, before any
    // curve check.
    Bytes uncompressed = {0x04};
    for (const char* half : {"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
                             "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"}) {
        const Bytes b = hex_to_bytes(half);
        uncompressed.insert(uncompressed.end(), b.begin(), b.end());
    }
    Bytes off_curve(33, 0);
    off_curve[0] = 0x02;
    off_curve[32] = 5;  // x = 5: x^3 + 7 is not a square
    // Still 33 bytes with a valid x, so it passes the size check and is refused when parsed as a
    // point.
    Bytes bad_prefix = recipient.public_key;
    bad_prefix[0] = 0x04;
    struct Case {
        const char* name;
        Bytes key;
        std::string error;
    };
    // Only 33-byte inputs get past the size check to point validation.
    const std::vector<Case> cases = {
        {"empty", {}, key_error},
        {"32 bytes", Bytes(32, 2), key_error},
        {"65-byte uncompressed key", uncompressed, key_error},
        {"x not on the curve", off_curve, "validate_ec_pubkey: EC_POINT_oct2point failed \xE2\x80\x94 key not on curve"},
        {"uncompressed prefix on 33 bytes", bad_prefix,
         "validate_ec_pubkey: EC_POINT_oct2point failed \xE2\x80\x94 key not on curve"},
        {"x at or above p", [] { Bytes k(33, 0xff); k[0] = 0x02; return k; }(),
         "validate_ec_pubkey: EC_POINT_oct2point failed \xE2\x80\x94 key not on curve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtime_error_text([&] { encrypt_message("hello", c.key); }), c.error);
    }
}

// Wire form: version, 4-byte big-endian length, ciphertext, nonce, 33-byte key.
Bytes record_bytes(uint8_t version, uint32_t len, size_t body_bytes) {
    // The 0xab filler after the header parses as ciphertext, nonce and key bytes but is not a real
    // record.
    Bytes b(5 + body_bytes, 0xab);
    b[0] = version;
    // Big-endian: i = 0 takes bits 24..31, so 16 becomes 00 00 00 10.
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    return b;
}

TEST(EncryptedMessageWire, DeserializeErrorsInOrder) {
    const std::string version_err = "EncryptedMessage::deserialize: unknown format version";
    const std::string header_err = "EncryptedMessage::deserialize: truncated header";
    const std::string length_err = "EncryptedMessage::deserialize: implausible ciphertext length";
    const std::string body_err = "EncryptedMessage::deserialize: truncated body";
    struct Case {
        const char* name;
        Bytes in;
        size_t offset;
        std::string error;
    };
    // The checks run in this order: version byte, version value, header, length limit, body. A
    // lone 0xff fails on the version before the missing length is noticed. 4194304 is the largest
    // length accepted.
    const std::vector<Case> cases = {
        {"empty", {}, 0, "EncryptedMessage::deserialize: truncated version byte"},
        {"offset at the end", {0x01}, 1, "EncryptedMessage::deserialize: truncated version byte"},
        {"offset past the end", {0x01}, 7, "EncryptedMessage::deserialize: truncated version byte"},
        {"version 2", record_bytes(2, 16, 16 + 12 + 33), 0, version_err},
        {"version 255", {0xff}, 0, version_err},
        {"no length", {0x01}, 0, header_err},
        {"three length bytes", {0x01, 0, 0, 0}, 0, header_err},
        {"length 4194305", record_bytes(1, 4194305, 0), 0, length_err},
        {"length 2^32-1", record_bytes(1, 0xffffffffu, 0), 0, length_err},
        {"one byte short, version 1", record_bytes(1, 16, 16 + 12 + 33 - 1), 0, body_err},
        {"one byte short, version 0", record_bytes(0, 16, 16 + 24 + 33 - 1), 0, body_err},
        {"largest length with no body", record_bytes(1, 4194304, 0), 0, body_err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A per-case copy, because `deserialize` moves the offset it is given.
        size_t offset = c.offset;
        EXPECT_EQ(runtime_error_text([&] { EncryptedMessage::deserialize(c.in, offset); }), c.error);
    }
}

TEST(EncryptedMessageWire, ReadsAtAnOffsetAndLeavesTheRest) {
    for (uint8_t version : {uint8_t{0}, uint8_t{1}}) {
        const size_t nonce = version == 0 ? 24 : 12;
        Bytes in = {0xee, 0xee};
        // Two 0xee bytes come before the record and 0x77 after it. Starting at 2 and ending at
        // `size - 1` shows that `deserialize` reads only its own record.
        const Bytes rec = record_bytes(version, 20, 20 + nonce + 33);
        in.insert(in.end(), rec.begin(), rec.end());
        in.push_back(0x77);
        size_t offset = 2;
        const EncryptedMessage m = EncryptedMessage::deserialize(in, offset);
        EXPECT_EQ(offset, in.size() - 1);
        EXPECT_EQ(m.version, version);
        EXPECT_EQ(m.ciphertext.size(), 20u);
        EXPECT_EQ(m.nonce.size(), nonce);
        EXPECT_EQ(m.ephemeral_pubkey.size(), 33u);
        // `serialize` reproduces the parsed bytes exactly, filler included.
        EXPECT_EQ(m.serialize(), rec);
    }
    // The largest accepted length reads.
    const Bytes big = record_bytes(1, 4194304, 4194304 + 12 + 33);
    size_t offset = 0;
    EXPECT_EQ(EncryptedMessage::deserialize(big, offset).ciphertext.size(), 4194304u);
    EXPECT_EQ(offset, big.size());
}

TEST(EncryptedMessageWire, EveryTruncationIsRefused) {
    const KeyPair k = generate_keypair();
    const Bytes wire = encrypt_message("truncate me", k.public_key).serialize();
    // Every proper prefix: cut 0 has no version byte, cuts 1–4 an incomplete length, and cut 5 up
    // to one byte short a truncated body.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
        const Bytes part(wire.begin(), wire.begin() + static_cast<long>(cut));
        const std::string expected = cut == 0  ? "EncryptedMessage::deserialize: truncated version byte"
                                     : cut < 5 ? "EncryptedMessage::deserialize: truncated header"
                                               : "EncryptedMessage::deserialize: truncated body";
        size_t offset = 0;
        EXPECT_EQ(runtime_error_text([&] { EncryptedMessage::deserialize(part, offset); }), expected) << cut;
    }
}

TEST(EncryptedMessageWire, ArbitraryBytesNeverCrash) {
    // Short random records with plausible headers: each either reads within
    // bounds or throws a runtime_error.
    uint32_t state = 12345;
    // A linear congruential generator that wraps modulo 2^32 through `uint32_t`; the fixed seed
    // makes every run feed the same inputs.
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int i = 0; i < 2000; ++i) {
        // Lengths 0 to 119.
        Bytes in(next() % 120);
        for (auto& b : in) b = static_cast<uint8_t>(next() >> 24);
        // Every other input longer than five bytes gets version 0 or 1 and a length below 80, so
        // it reaches the body checks instead of failing in the header.
        if (in.size() > 5 && i % 2 == 0) {
            in[0] = static_cast<uint8_t>(next() % 2);
            in[1] = in[2] = 0;
            in[3] = 0;
            in[4] = static_cast<uint8_t>(next() % 80);
        }
        // Up to `size + 1`, so some offsets start at or past the end.
        size_t offset = in.empty() ? 0 : next() % (in.size() + 2);
        const size_t start = offset;
        try {
            const EncryptedMessage m = EncryptedMessage::deserialize(in, offset);
            // On success the bytes consumed equal the length of the re-serialized record.
            EXPECT_EQ(offset - start, m.serialize().size());
            EXPECT_LE(offset, in.size());
        } catch (const std::runtime_error&) {
        }
    }
}

TEST(EncryptedMessageWire, DefaultRecord) {
    const EncryptedMessage m;
    EXPECT_EQ(m.version, 1);
    EXPECT_TRUE(m.ciphertext.empty() && m.nonce.empty() && m.ephemeral_pubkey.empty());
    // Empty fields add no bytes, so only the version and a zero length are written.
    EXPECT_EQ(m.serialize(), (Bytes{1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace zelmor::crypto
