/*
 * Tests secp256k1 public key derivation, ECDSA signing and verification, and the internal ECDH
 * helpers. Small helpers build 32-byte big-endian keys from integers or from the group order,
 * split and rebuild DER signatures, and convert between big-endian bytes and uint256, whose data
 * is stored least significant byte first. Signing is checked against fixed DER vectors, then for
 * determinism, low S and verification. The verification test starts from one valid signature and
 * key and derives variants that each change one thing and must be refused. The key agreement tests
 * call internal functions through the group and point wrappers from crypto_internal.h.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/crypto_internal.h"

namespace zelmor::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// secp256k1 group order n and n >> 1.
const std::string kOrderHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// Any s at or below this value counts as low S in the signature tests.
const std::string kHalfOrderHex = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
const std::string kGeneratorX = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kGeneratorY = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// Places v big-endian in the last 8 bytes, so key_of(1) is 31 zero bytes followed by 0x01.
Bytes key_of(uint64_t v) {
    Bytes k(32, 0);
    for (int i = 0; i < 8; ++i) k[31 - i] = static_cast<uint8_t>(v >> (8 * i));
    return k;
}

// order_minus(1) gives n - 1, the largest valid private key, whose public key is -G.
Bytes order_minus(uint8_t d) {
    Bytes k = hex_to_bytes(kOrderHex);
    k[31] = static_cast<uint8_t>(k[31] - d);  // the low byte of n is 0x41: no borrow for small d
    return k;
}

template <typename F>
std::string runtime_error_text(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

// DER (r, s) split into its two big-endian integers, leading zero removed.
struct RS {
    Bytes r, s;
};
// Skips the sequence tag and its single length byte, so this handles only short-form lengths,
// which covers signatures of this size. The EXPECT checks report a malformed input but do not stop
// the parsing.
RS split_der(const Bytes& der) {
    EXPECT_GE(der.size(), 8u);
    EXPECT_EQ(der[0], 0x30);
    size_t i = 2;
    auto read_int = [&] {
        EXPECT_EQ(der[i], 0x02);
        const size_t len = der[i + 1];
        Bytes v(der.begin() + static_cast<long>(i + 2), der.begin() + static_cast<long>(i + 2 + len));
        i += 2 + len;
        while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
        return v;
    };
    RS rs;
    rs.r = read_int();
    rs.s = read_int();
    // Ending exactly at the last byte shows that no bytes trail the two integers.
    EXPECT_EQ(i, der.size());
    return rs;
}

// Tag, one length byte, value.
Bytes tlv(uint8_t tag, const Bytes& value) {
    Bytes out(2 + value.size());
    out[0] = tag;
    // Only a one-byte length form is written, so values must be shorter than 256 bytes.
    out[1] = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), out.begin() + 2);
    return out;
}

// Makes the minimal encoding: leading zeros are stripped, then one zero is added if the top bit is
// set, so that the integer reads as positive. For example, n starts with 0xff and becomes 33
// bytes. v must not be empty, because v[0] is read.
Bytes der_int(Bytes v) {
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return tlv(0x02, v);
}

Bytes make_der(const Bytes& r, const Bytes& s) {
    Bytes body = der_int(r);
    const Bytes si = der_int(s);
    body.insert(body.end(), si.begin(), si.end());
    return tlv(0x30, body);
}

// Big-endian 32-byte value from a byte string of at most 32 bytes.
uint256 be_value(const Bytes& be) {
    // The bytes are reversed because uint256 keeps its least significant byte first, as be_bytes's
    // reversal back to big-endian shows.
    Bytes le(be.rbegin(), be.rend());
    return uint256(le);
}
Bytes be_bytes(const uint256& v) { return Bytes(v.data.rbegin(), v.data.rend()); }

// The generator G in its 65-byte uncompressed encoding.
Bytes uncompressed_generator() {
    Bytes out = {0x04};
    const Bytes x = hex_to_bytes(kGeneratorX);
    const Bytes y = hex_to_bytes(kGeneratorY);
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), y.begin(), y.end());
    return out;
}

TEST(Keys, DerivePublicKeyRangeAndSize) {
    // The y coordinate of G ends in 0xb8, which is even, so G compresses with prefix 02. Its
    // negation -G has an odd y and takes prefix 03.
    EXPECT_EQ(bytes_to_hex(derive_public_key(key_of(1))), "02" + kGeneratorX);
    EXPECT_EQ(bytes_to_hex(derive_public_key(order_minus(1))), "03" + kGeneratorX);  // -G
    EXPECT_EQ(bytes_to_hex(derive_public_key(key_of(0xc0ffee))),
              "032a5bbcb0eede528e6abe5f2ec50ad7887eb5677af383a460b05ee23bf892dfe5");

    struct Case {
        Bytes key;
        std::string error;
    };
    // The size is checked before the range, so an empty key gets the size error. Zero, n and the
    // all-0xff key fall outside [1, n - 1].
    const std::vector<Case> cases = {
        {Bytes(31, 1), "derive_public_key: invalid private key size"},
        {Bytes(33, 1), "derive_public_key: invalid private key size"},
        {Bytes{}, "derive_public_key: invalid private key size"},
        {Bytes(32, 0), "derive_public_key: private key out of range"},
        {hex_to_bytes(kOrderHex), "derive_public_key: private key out of range"},
        {Bytes(32, 0xff), "derive_public_key: private key out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bytes_to_hex(c.key));
        EXPECT_EQ(runtime_error_text([&] { derive_public_key(c.key); }), c.error);
    }
}

TEST(Keys, GeneratedPairIsConsistentAndFresh) {
    const KeyPair a = generate_keypair();
    const KeyPair b = generate_keypair();
    ASSERT_EQ(a.private_key.size(), 32u);
    ASSERT_EQ(a.public_key.size(), 33u);
    EXPECT_EQ(derive_public_key(a.private_key), a.public_key);
    // Two fresh pairs must differ, so generation does not return a fixed key.
    EXPECT_NE(a.private_key, b.private_key);
}

// Expected signatures were computed independently (plain big-integer
// arithmetic and HMAC-SHA256), with the nonce seeded by the unreduced hash.
struct SignVector {
    const char* name;
    Bytes key;
    std::string hash_hex;
    std::string der_hex;
};

std::vector<SignVector> sign_vectors() {
    const std::string satoshi = "a0dc65ffca799873cbea0ac274015b9526505daaaed385155425f7337704883e";
    return {
        {"key 1, sha256(\"Satoshi Nakamoto\")", key_of(1), satoshi,
         "3045022100934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
         "02202442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5"},
        {"key n-1", order_minus(1), satoshi,
         "3045022100fd567d121db66e382991534ada77a6bd3106f0a1098c231e47993447cd6af2d0"
         "02206b39cd0eb1bc8603e159ef5c20a5c8ad685a45b06ce9bebed3f153d10d93bed5"},
        // Hashes at or above n: the nonce comes from the hash as it is. The
        // reduced-hash nonce would give 304402207cb38cc5... for the first.
        {"hash 2^256-1", key_of(1), std::string(64, 'f'),
         "304402203f8fe493cf305a7f02b2d2c060ba66a8f7bd13a7a64d5200c0655ad069bd85b5"
         "02201cf94236c3857e33a1023a5216cbc81b1dc3adcc1c71f4212df1997ffdfb140a"},
        {"hash n", key_of(0xc0ffee), kOrderHex,
         "304402200eb3653ebecfb85c56e8a01cbcda2aac7be295a10c82422ddbcb263d529b5c54"
         "02204a69f6be9d82750b8841d79942f6532edf617543538b609928da04cd1b9c03db"},
    };
}

TEST(Signatures, KnownVectorsIncludingUnreducedNonce) {
    for (const auto& v : sign_vectors()) {
        SCOPED_TRACE(v.name);
        const Bytes hash = hex_to_bytes(v.hash_hex);
        // Each vector is checked three ways: the exact DER bytes, the same output from
        // sign_message, and verification under the derived public key.
        const Bytes sig = sign_message_deterministic(hash, v.key);
        EXPECT_EQ(bytes_to_hex(sig), v.der_hex);
        EXPECT_EQ(sign_message(hash, v.key), sig);
        EXPECT_TRUE(verify_signature(hash, sig, derive_public_key(v.key)));
    }
}

TEST(Signatures, DeterministicAndLowS) {
    const KeyPair kp = generate_keypair();
    const uint256 half = be_value(hex_to_bytes(kHalfOrderHex));
    for (int i = 0; i < 32; ++i) {
        const Bytes hash = sha256({static_cast<uint8_t>(i)}).to_bytes();
        const Bytes sig = sign_message(hash, kp.private_key);
        // Signing the same hash twice through the two entry points must give identical bytes.
        EXPECT_EQ(sign_message_deterministic(hash, kp.private_key), sig);
        const RS rs = split_der(sig);
        // The comparison uses uint256 ordering on the big-endian s that split_der extracted.
        EXPECT_LE(be_value(rs.s), half) << i;
        EXPECT_TRUE(verify_signature(hash, sig, kp.public_key));
    }
}

TEST(Signatures, SigningErrors) {
    // A wrong key size is reported before anything else, and the message names
    // sign_message_deterministic even though sign_message is the function called.
    for (size_t size : {size_t{0}, size_t{31}, size_t{33}}) {
        EXPECT_EQ(runtime_error_text([&] { sign_message(Bytes(32, 1), Bytes(size, 1)); }),
                  "sign_message_deterministic: invalid private key size");
    }
    // Keys outside [1, n - 1] have no public key; a signature made with one
    // would be reported as made and could never verify.
    for (const Bytes& key : {Bytes(32, 0), hex_to_bytes(kOrderHex), Bytes(32, 0xff)}) {
        EXPECT_EQ(runtime_error_text([&] { sign_message(Bytes(32, 1), key); }),
                  "sign_message_deterministic: failed to set private key")
            << bytes_to_hex(key);
    }
    // n - 1 is the top of the valid range and must still sign.
    EXPECT_NO_THROW(sign_message(Bytes(32, 1), order_minus(1)));
}

TEST(Signatures, VerificationFollowsTheLibrary) {
    const Bytes key = key_of(1);
    const Bytes pub = derive_public_key(key);
    const Bytes hash = sha256({'x'}).to_bytes();
    const Bytes sig = sign_message(hash, key);
    ASSERT_TRUE(verify_signature(hash, sig, pub));

    // The same point in its 65-byte form.
    EXPECT_TRUE(verify_signature(hash, sig, uncompressed_generator()));

    // The high-S twin (r, n - s) verifies: low S is made, not required.
    const RS rs = split_der(sig);
    // Since s is at most n/2, n - s is above n/2 and nonzero, which gives the high-S form.
    const Bytes high_s = be_bytes(be_value(hex_to_bytes(kOrderHex)) - be_value(rs.s));
    EXPECT_TRUE(verify_signature(hash, make_der(rs.r, high_s), pub));

    // Only the leftmost 256 bits of a longer hash count.
    Bytes long_hash = hash;
    long_hash.push_back(0x55);
    // The appended byte lies beyond the first 32 bytes, so the result is unchanged.
    EXPECT_TRUE(verify_signature(long_hash, sig, pub));

    Bytes appended = sig;
    appended.push_back(0x01);  // a hash-type byte left on
    Bytes bad_s = sig;
    bad_s.back() ^= 0x01;
    Bytes not_on_curve = pub;
    not_on_curve[1] ^= 0x01;  // x^3 + 7 has no square root for this x
    Bytes non_minimal = make_der(rs.r, rs.s);
    // Byte 3 is r's length. A zero is inserted as r's first byte at index 4, and the sequence
    // length at byte 1 is raised to match, so both lengths stay consistent while r is padded
    // needlessly.
    non_minimal[3] += 1;  // r length one longer with a zero pad: not the canonical encoding
    non_minimal.insert(non_minimal.begin() + 4, 0x00);
    non_minimal[1] += 1;
    const Bytes order = hex_to_bytes(kOrderHex);

    struct Case {
        const char* name;
        Bytes hash, sig, pub;
    };
    // Each case changes exactly one of hash, signature or key from the triple that verified above.
    const std::vector<Case> refused = {
        {"empty signature", hash, {}, pub},
        {"trailing byte", hash, appended, pub},
        {"altered s", hash, bad_s, pub},
        {"other hash", sha256({'y'}).to_bytes(), sig, pub},
        {"other key", hash, sig, derive_public_key(key_of(2))},
        {"64-byte key", hash, sig, Bytes(64, 0x02)},
        {"empty key", hash, sig, {}},
        {"33-byte key not on curve", hash, sig, not_on_curve},
        {"33-byte key with bad prefix", hash, sig, [&] { Bytes p = pub; p[0] = 0x05; return p; }()},
        {"65-byte key with compressed prefix", hash, sig, [&] { Bytes p = uncompressed_generator(); p[0] = 0x02; return p; }()},
        {"non-minimal DER", hash, non_minimal, pub},
        {"r = 0", hash, make_der({0}, rs.s), pub},
        {"s = n", hash, make_der(rs.r, order), pub},
        {"garbage", hash, Bytes(70, 0x30), pub},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(verify_signature(c.hash, c.sig, c.pub));
    }
}

TEST(KeyAgreement, PeerKeyChecksInOrder) {
    internal::EcGroup group = internal::new_secp256k1_group();
    ASSERT_TRUE(group);
    // The point is allocated once and passed to each case as the target for decoding.
    internal::EcPoint point(EC_POINT_new(group.get()));
    ASSERT_TRUE(point);
    const std::string not_on_curve = "validate_ec_pubkey: EC_POINT_oct2point failed \xE2\x80\x94 key not on curve";
    Bytes x_five(33, 0);
    x_five[0] = 0x02;
    x_five[32] = 5;  // x^3 + 7 is not a square for x = 5
    struct Case {
        const char* name;
        Bytes key;
        std::string error;
    };
    // The size is checked before the point is decoded, so even a valid 65-byte point gets the size
    // error. The valid case expects no exception at all.
    const std::vector<Case> cases = {
        {"valid 65-byte point", uncompressed_generator(), "validate_ec_pubkey: expected 33-byte compressed key"},
        {"empty", {}, "validate_ec_pubkey: expected 33-byte compressed key"},
        {"x with no point", x_five, not_on_curve},
        {"all zero", Bytes(33, 0), not_on_curve},
        {"valid", derive_public_key(key_of(7)), "<no exception>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtime_error_text([&] { internal::validate_ec_pubkey(group.get(), point.get(), c.key); }), c.error);
    }
}

TEST(KeyAgreement, SharedSecretIsSymmetric) {
    const KeyPair a = generate_keypair();
    const KeyPair b = generate_keypair();
    const internal::EcdhTexts texts{"test", "load failed"};
    const Bytes ab = internal::ecdh_shared_secret(a.private_key, b.public_key, texts);
    EXPECT_EQ(ab.size(), 32u);
    EXPECT_EQ(ab, internal::ecdh_shared_secret(b.private_key, a.public_key, texts));
    // With the private key 1 the shared point is the peer's own key.
    EXPECT_EQ(internal::ecdh_shared_secret(key_of(1), b.public_key, texts),
              Bytes(b.public_key.begin() + 1, b.public_key.end()));
}

}  // namespace
}  // namespace zelmor::crypto
