/*
 * Tests the binary ZNFT control-payload encoding. ZnftControlPayload writes a fixed 268-byte
 * signed part followed by the name bytes, and ZnftManager wraps that with a 2-byte length and a
 * signature to form a message string. The tests pin byte offsets and big-endian order. They check
 * that parsing refuses a truncated signed part, a wrong magic, an oversized name length or a short
 * signature, while ignoring trailing bytes. Helpers sign the SHA-256 of the signed part with
 * fill-byte keys, and a seeded fuzz loop checks that accepted input re-encodes to the bytes read.
 */
#include "znft/znft_manager.h"
#include "znft/znft_transfer_db.h"

#include "core/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace znft;

namespace {

// Each test key is 32 copies of one byte, so a fill value names a repeatable key pair.
Bytes private_key(uint8_t fill) { return Bytes(32, fill); }
Bytes public_key(uint8_t fill) { return zelmor::crypto::derive_public_key(private_key(fill)); }

// Signs the SHA-256 digest of the signed part rather than the raw bytes, matching what
// verify_control_payload_signature is expected to check.
Bytes sign(const ZnftControlPayload& p, const Bytes& key) {
    const Hash32 digest = crypto::sha256(p.serialise_for_signing());
    return zelmor::crypto::sign_message_deterministic(Bytes(digest.begin(), digest.end()), key);
}

// A payload with every field set to something other than its default.
ZnftControlPayload sample_payload(const std::string& name = "report.pdf") {
    // sender_pubkey comes from key 3, so payloads signed with private_key(3) verify against their
    // own sender field.
    ZnftControlPayload p;
    p.transfer_id = TransferId::generate();
    const Bytes pub = public_key(3);
    std::copy(pub.begin(), pub.end(), p.sender_pubkey.begin());
    p.ciphertext_hash.fill(0xC1);
    p.merkle_root.fill(0x3E);
    p.file_size = 200000;
    p.total_chunks = 4;
    p.flags = 0x5A;
    p.created_at = 1700000000;
    // Expiry is one week (7 × 86400 s) after creation.
    p.expires_at = 1700000000 + 604800;
    p.enc_file_key.fill(0x77);
    p.port = 42081;
    // Bytes 10–11 set to 0xFF with the address in 12–15 give the IPv4-mapped IPv6 form.
    p.sender_ip[10] = p.sender_ip[11] = 0xFF;
    p.sender_ip[12] = 10;
    p.sender_ip[15] = 7;
    p.name_len = static_cast<uint8_t>(name.size());
    // file_name holds the name with no terminator; name_len alone gives its length.
    std::memcpy(p.file_name.data(), name.data(), name.size());
    return p;
}

// Compares through the signed serialisation, so two records match exactly when every signed byte
// matches.
void expect_same_fields(const ZnftControlPayload& a, const ZnftControlPayload& b) {
    EXPECT_EQ(a.serialise_for_signing(), b.serialise_for_signing());
}

}  // namespace

TEST(ZnftPayload, DefaultLayout) {
    const ZnftControlPayload p;
    const Bytes b = p.serialise_for_signing();
    ASSERT_EQ(b.size(), 268u);
    // The first five bytes are the magic and version 1. Offset 267, the last fixed byte, is the
    // name length, zero by default, so a default record has no name bytes.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{'Z', 'N', 'F', 'T', 0x01}));
    EXPECT_EQ(Bytes(b.begin() + 130, b.begin() + 134), (Bytes{0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(Bytes(b.begin() + 249, b.begin() + 251), (Bytes{0xA4, 0x60}));
    EXPECT_EQ(b[267], 0);

    ZnftControlPayload q;
    q.file_size = 0x0102030405060708ull;
    q.total_chunks = 0x11223344;
    q.created_at = 0xA1A2A3A4A5A6A7A8ull;
    const Bytes c = q.serialise_for_signing();
    // Integers are big-endian: file_size fills 118–125, total_chunks fills 126–129, and
    // created_at's most significant byte lands at 135.
    EXPECT_EQ(Bytes(c.begin() + 118, c.begin() + 126), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(c.begin() + 126, c.begin() + 130), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(c[135], 0xA1);

    const Bytes signature = {9, 8, 7};
    const Bytes full = q.serialise(signature);
    ASSERT_EQ(full.size(), 268u + 2 + 3);
    // The signature follows the signed part as a 2-byte big-endian length (0, 3) and then its
    // bytes.
    EXPECT_EQ(Bytes(full.begin() + 268, full.end()), (Bytes{0, 3, 9, 8, 7}));
}

TEST(ZnftPayload, NameLengthLimits) {
    const ZnftControlPayload longest = sample_payload(std::string(128, 'n'));
    const Bytes b = longest.serialise_for_signing();
    // 268 fixed bytes plus a 128-byte name give 396.
    EXPECT_EQ(b.size(), 396u);
    ZnftControlPayload back;
    ASSERT_TRUE(back.deserialise(b));
    expect_same_fields(back, longest);

    // A length byte of 129 is refused even when 129 name bytes follow.
    Bytes too_long = b;
    // The extra 'n' supplies all 129 name bytes, so the refusal comes from the limit and not from
    // short input.
    too_long[267] = 129;
    too_long.push_back('n');
    ZnftControlPayload refused;
    EXPECT_FALSE(refused.deserialise(too_long));

    // A record whose name_len was set beyond the array is written as 128.
    ZnftControlPayload overfull = longest;
    overfull.name_len = 200;
    // The serialiser clamps name_len to 128, so the output equals the longest valid record byte
    // for byte.
    EXPECT_EQ(overfull.serialise_for_signing(), b);
}

TEST(ZnftPayload, ParsesOnlyWholeSignedParts) {
    const ZnftControlPayload p = sample_payload("abc");
    const Bytes b = p.serialise_for_signing();
    ASSERT_EQ(b.size(), 271u);
    // Every prefix fails, including 268–270 bytes where the fixed part is whole but the 3-byte
    // name is not.
    for (size_t cut = 0; cut < b.size(); ++cut) {
        ZnftControlPayload q;
        EXPECT_FALSE(q.deserialise(Bytes(b.begin(), b.begin() + static_cast<long>(cut)))) << cut;
    }
    ZnftControlPayload q;
    ASSERT_TRUE(q.deserialise(b));
    expect_same_fields(q, p);
    Bytes with_tail = b;
    with_tail.insert(with_tail.end(), {1, 2, 3});
    ZnftControlPayload r;
    // Bytes after the name are ignored by deserialise.
    EXPECT_TRUE(r.deserialise(with_tail));
    expect_same_fields(r, p);

    const Bytes empty_name = ZnftControlPayload().serialise_for_signing();
    ZnftControlPayload s;
    EXPECT_TRUE(s.deserialise(empty_name));
    // With name_len 0, 268 bytes is the minimum; 267 fails.
    EXPECT_FALSE(s.deserialise(Bytes(empty_name.begin(), empty_name.end() - 1)));

    Bytes wrong_magic = b;
    wrong_magic[3] = 'X';
    ZnftControlPayload t;
    EXPECT_FALSE(t.deserialise(wrong_magic));

    Bytes version7 = b;
    version7[4] = 7;
    ZnftControlPayload u;
    // The version byte at offset 4 is not checked; it is stored as read.
    ASSERT_TRUE(u.deserialise(version7));
    EXPECT_EQ(u.version, 7);
}

TEST(ZnftPayload, MessageTextRoundTripAndRefusals) {
    const ZnftControlPayload p = sample_payload();
    const Bytes signature = sign(p, private_key(3));
    const std::string message = ZnftManager::encode_control_payload_message(p, signature);
    // For "report.pdf" this is 268 + 10 name bytes + 2 length bytes + the signature.
    EXPECT_EQ(message.size(), 268 + p.name_len + 2 + signature.size());
    EXPECT_EQ(message.compare(0, 4, "ZNFT"), 0);
    EXPECT_NE(message.find('\0'), std::string::npos);  // binary text: zero bytes travel as they are

    ZnftControlPayload q;
    Bytes sig;
    ASSERT_TRUE(ZnftManager::decode_control_payload_message(message, q, sig));
    expect_same_fields(q, p);
    EXPECT_EQ(sig, signature);

    ZnftControlPayload r;
    EXPECT_TRUE(ZnftManager::decode_control_payload_message(message + "trailing", r, sig));
    EXPECT_EQ(sig, signature);

    const size_t signed_size = 268 + p.name_len;
    // Cuts cover empty input, inside the magic, the magic alone, the signed part with no length,
    // half a length field, a length with no signature, and one signature byte short.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, signed_size, signed_size + 1, signed_size + 2,
                       message.size() - 1}) {
        ZnftControlPayload x;
        EXPECT_FALSE(ZnftManager::decode_control_payload_message(message.substr(0, cut), x, sig)) << cut;
    }
    // A length field of 5 with only 4 signature bytes.
    std::string short_sig = message.substr(0, signed_size) + std::string("\x00\x05", 2) + "abcd";
    ZnftControlPayload y;
    EXPECT_FALSE(ZnftManager::decode_control_payload_message(short_sig, y, sig));
    // An empty signature decodes but verifies under no key.
    std::string no_sig = message.substr(0, signed_size) + std::string(2, '\0');
    ZnftControlPayload z;
    ASSERT_TRUE(ZnftManager::decode_control_payload_message(no_sig, z, sig));
    EXPECT_TRUE(sig.empty());
    // An empty signature must not pass verification.
    EXPECT_FALSE(ZnftManager::verify_control_payload_signature(z, sig, public_key(3)));

    std::string not_t = message;
    not_t[3] = 'X';
    ZnftControlPayload w;
    EXPECT_FALSE(ZnftManager::decode_control_payload_message(not_t, w, sig));
    EXPECT_FALSE(ZnftManager::decode_control_payload_message("ZNF", w, sig));
}

TEST(ZnftPayload, SignatureCoversEveryByteOfTheSignedPart) {
    const ZnftControlPayload p = sample_payload("x.bin");
    const Bytes signature = sign(p, private_key(3));
    EXPECT_TRUE(ZnftManager::verify_control_payload_signature(p, signature, public_key(3)));
    EXPECT_FALSE(ZnftManager::verify_control_payload_signature(p, signature, public_key(4)));
    // Neither a 33-byte value unrelated to key 3 nor an empty key may verify.
    EXPECT_FALSE(ZnftManager::verify_control_payload_signature(p, signature, Bytes(33, 2)));
    EXPECT_FALSE(ZnftManager::verify_control_payload_signature(p, signature, {}));

    const Bytes b = p.serialise_for_signing();
    for (size_t at = 0; at < b.size(); ++at) {
        // Flips the low bit of each byte after the magic; a flip in the name-length byte can make
        // the name overrun the input, and those cases are skipped.
        if (at < 4) continue;  // the magic is not copied into the record
        Bytes changed = b;
        changed[at] ^= 0x01;
        ZnftControlPayload q;
        if (!q.deserialise(changed)) continue;  // a name length that no longer fits
        EXPECT_FALSE(ZnftManager::verify_control_payload_signature(q, signature, public_key(3))) << "byte " << at;
    }
    // The record cannot vouch for itself without its signature.
    EXPECT_FALSE(p.verify_signature());
}

// Random and mutated inputs: the parsers only ever answer true or false, and
// whatever they accept re-encodes to the bytes they read.
TEST(ZnftPayload, RandomInputNeverBreaksTheParsers) {
    // A fixed seed makes each run, and any failure, repeatable.
    std::mt19937_64 rng(20240611);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    const ZnftControlPayload base = sample_payload("fuzz.dat");
    const std::string valid = ZnftManager::encode_control_payload_message(base, sign(base, private_key(3)));
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        switch (round % 3) {
        case 0: {  // random bytes behind the magic
            input = "ZNFT";
            const size_t n = rng() % 600;
            for (size_t i = 0; i < n; ++i) input += static_cast<char>(byte());
            break;
        }
        case 1: {  // a valid message with a few bytes changed
            input = valid;
            for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k)
                input[4 + rng() % (input.size() - 4)] = static_cast<char>(byte());
            break;
        }
        default:  // a valid message cut or extended
            input = valid.substr(0, rng() % (valid.size() + 1));
            // Half the cut messages get up to 39 copies of one random byte appended.
            if (rng() % 2) input += std::string(rng() % 40, static_cast<char>(byte()));
        }
        ZnftControlPayload p;
        Bytes sig;
        if (!ZnftManager::decode_control_payload_message(input, p, sig)) continue;
        ++accepted;
        ASSERT_LE(p.name_len, 128);
        const std::string again = ZnftManager::encode_control_payload_message(p, sig);
        // The decoder ignores trailing bytes, so only as many input bytes as the re-encoding holds
        // are compared; a match shows parsing altered no field.
        ASSERT_EQ(again, input.substr(0, again.size()));
    }
    // Keeps the round-trip checks from passing with nothing to check when the decoder rejects
    // nearly everything.
    EXPECT_GT(accepted, 1000);
}
