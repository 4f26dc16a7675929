// The verifier and signer on libsecp256k1 against the OpenSSL code they replaced.
//
// Which signatures verify is consensus: a node that accepts or refuses one signature
// differently splits from the others. The OpenSSL verifier and signer that defined the rules
// are kept here, in the test only, and both implementations judge the same seeded table of
// valid signatures and of every kind of damage: DER encodings, out-of-range r and s, high S,
// key encodings (compressed, uncompressed, hybrid, off-curve, wrong sizes) and digests of
// every length. Every verdict and every signature byte must be the same.
//
// ZELMOR_DIFF_ROUNDS=<n> runs n times the default number of random cases.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/crypto_internal.h"

namespace zelmor::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// The secp256k1 group order n, from which the out-of-range r and s values, the high-S form and the
// edge hashes are built.
const Bytes kOrder = hex_to_bytes("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
// The secp256k1 field prime p, written as an x coordinate to make a key encoding outside the
// field.
const Bytes kFieldPrime = hex_to_bytes("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");

// ---- The OpenSSL implementation the rules were defined by -------------------------------

struct EcKeyFree {
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using EcKey = std::unique_ptr<EC_KEY, EcKeyFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;

// Each call makes a new key object, so no key state carries over between cases.
EcKey reference_key() {
    EcKey key(EC_KEY_new_by_curve_name(NID_secp256k1));
    return key;
}

// Refuses keys that are not 33 or 65 bytes, and empty signatures, before OpenSSL sees them. The
// key must parse and lie on the curve. Only an ECDSA_verify result of 1 accepts, so its -1 error
// result counts as a refusal just like 0. The hash is passed at whatever length it has.
bool reference_verify(const Bytes& hash, const Bytes& signature, const Bytes& public_key) {
    internal::ErrorQueueScope errors;
    if (public_key.size() != 33 && public_key.size() != 65) return false;
    if (signature.empty()) return false;
    EcKey key = reference_key();
    if (!key) return false;
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    internal::EcPoint point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), public_key.data(), public_key.size(), nullptr) != 1 ||
        EC_KEY_set_public_key(key.get(), point.get()) != 1 || EC_POINT_is_on_curve(group, point.get(), nullptr) != 1)
        return false;
    return ECDSA_verify(0, hash.data(), static_cast<int>(hash.size()), signature.data(),
                        static_cast<int>(signature.size()), key.get()) == 1;
}

// The specified nonce: RFC 6979 with the hash unreduced, plain HMAC-SHA256 steps.
internal::Bn reference_nonce(const Bytes& private_key, const Bytes& hash, const BIGNUM* order) {
    // Left-pads inputs shorter than 32 bytes with zeros and keeps only the last 32 bytes of longer
    // ones; an empty hash becomes 32 zero bytes.
    auto align = [](const Bytes& in) {
        Bytes out(32, 0);
        const size_t n = std::min<size_t>(in.size(), 32);
        std::copy(in.end() - static_cast<long>(n), in.end(), out.end() - static_cast<long>(n));
        return out;
    };
    auto hmac = [](const Bytes& key, const Bytes& msg) {
        Bytes out(32);
        unsigned int len = 0;
        // The key length is fixed at 32, which holds because k is always the initial zero block or
        // a 32-byte HMAC output.
        HMAC(EVP_sha256(), key.data(), 32, msg.data(), msg.size(), out.data(), &len);
        return out;
    };
    const Bytes x = align(private_key), h = align(hash);
    Bytes v(32, 0x01), k(32, 0x00);
    // Two seeding rounds, with marker 0 and then 1, each update K from V, the marker, the key and
    // the hash, then refresh V.
    for (uint8_t marker : {0, 1}) {
        Bytes m = v;
        m.push_back(marker);
        m.insert(m.end(), x.begin(), x.end());
        m.insert(m.end(), h.begin(), h.end());
        k = hmac(k, m);
        v = hmac(k, v);
    }
    // A candidate that is zero or at least n is rejected, and K and V are stepped with a 0x00
    // marker before the next try.
    for (;;) {
        v = hmac(k, v);
        internal::Bn candidate(BN_bin2bn(v.data(), 32, nullptr));
        if (!BN_is_zero(candidate.get()) && BN_cmp(candidate.get(), order) < 0) return candidate;
        Bytes m = v;
        m.push_back(0x00);
        k = hmac(k, m);
        v = hmac(k, v);
    }
}

// Hands OpenSSL a precomputed k^-1 and r, so ECDSA_do_sign_ex signs with this deterministic nonce
// instead of drawing its own. The result is then moved to low S and DER-encoded.
Bytes reference_sign(const Bytes& hash, const Bytes& private_key) {
    internal::ErrorQueueScope errors;
    EcKey key = reference_key();
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    const BIGNUM* order = EC_GROUP_get0_order(group);
    internal::Bn d(BN_bin2bn(private_key.data(), 32, nullptr));
    EXPECT_EQ(EC_KEY_set_private_key(key.get(), d.get()), 1);
    internal::BnCtx ctx(BN_CTX_new());
    internal::Bn k = reference_nonce(private_key, hash, order);
    internal::EcPoint big_r(EC_POINT_new(group));
    internal::Bn x(BN_new()), r(BN_new()), kinv(BN_new());
    EC_POINT_mul(group, big_r.get(), k.get(), nullptr, nullptr, ctx.get());
    EC_POINT_get_affine_coordinates(group, big_r.get(), x.get(), nullptr, ctx.get());
    // r is the x coordinate of k * G reduced mod n.
    BN_nnmod(r.get(), x.get(), order, ctx.get());
    BN_mod_inverse(kinv.get(), k.get(), order, ctx.get());
    Sig sig(ECDSA_do_sign_ex(hash.data(), static_cast<int>(hash.size()), kinv.get(), r.get(), key.get()));
    if (!sig) return {};
    const BIGNUM* sr = nullptr;
    const BIGNUM* ss = nullptr;
    ECDSA_SIG_get0(sig.get(), &sr, &ss);
    internal::Bn half(BN_dup(order));
    // half is floor(n / 2). An s above it is replaced by n - s, and ECDSA_SIG_set0 takes ownership
    // of the new r and s.
    BN_rshift1(half.get(), half.get());
    if (BN_cmp(ss, half.get()) > 0) {
        BIGNUM* nr = BN_dup(sr);
        BIGNUM* ns = BN_new();
        BN_sub(ns, order, ss);
        ECDSA_SIG_set0(sig.get(), nr, ns);
    }
    // The first i2d call only measures the encoding; the second writes into the buffer.
    Bytes der(static_cast<size_t>(i2d_ECDSA_SIG(sig.get(), nullptr)));
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(sig.get(), &p);
    return der;
}

// ---- Building blocks for the table ------------------------------------------------------

class Random {
public:
    explicit Random(uint64_t seed) : gen_(seed) {}
    Bytes bytes(size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<uint8_t>(gen_());
        return out;
    }
    size_t below(size_t n) { return static_cast<size_t>(gen_() % n); }
    uint8_t byte() { return static_cast<uint8_t>(gen_()); }

private:
    std::mt19937_64 gen_;
};

// The length is written as one byte, the DER short form, which is right only for values under 128
// bytes.
Bytes tlv(uint8_t tag, const Bytes& value) {
    Bytes out(2 + value.size());
    out[0] = tag;
    out[1] = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), out.begin() + 2);
    return out;
}

// Minimal DER integer of a big-endian magnitude.
Bytes der_int(Bytes v) {
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    if (v.empty()) v.push_back(0);
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return tlv(0x02, v);
}

Bytes der_sig(const Bytes& r, const Bytes& s) {
    Bytes body = der_int(r);
    const Bytes si = der_int(s);
    body.insert(body.end(), si.begin(), si.end());
    return tlv(0x30, body);
}

struct RS {
    Bytes r, s;
};

// (r, s) of a canonical DER signature made by the signer.
RS split(const Bytes& der) {
    RS rs;
    size_t i = 2;
    rs.r.assign(der.begin() + static_cast<long>(i + 2), der.begin() + static_cast<long>(i + 2 + der[i + 1]));
    i += 2 + der[i + 1];
    rs.s.assign(der.begin() + static_cast<long>(i + 2), der.begin() + static_cast<long>(i + 2 + der[i + 1]));
    return rs;
}

// Big-endian a - b for 32-byte magnitudes (a >= b), and a + small.
Bytes sub32(Bytes a, const Bytes& b) {
    Bytes bb(32 - std::min<size_t>(32, b.size()), 0);
    bb.insert(bb.end(), b.end() - static_cast<long>(std::min<size_t>(32, b.size())), b.end());
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = a[static_cast<size_t>(i)] - bb[static_cast<size_t>(i)] - borrow;
        borrow = d < 0;
        a[static_cast<size_t>(i)] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
    }
    return a;
}
// Adds v at the last byte and carries upward; a carry out of the first byte is dropped.
// add_small(kOrder, 1) is n + 1, which still fits in 32 bytes.
Bytes add_small(Bytes a, unsigned v) {
    for (int i = static_cast<int>(a.size()) - 1; i >= 0 && v; --i) {
        const unsigned sum = a[static_cast<size_t>(i)] + v;
        a[static_cast<size_t>(i)] = static_cast<uint8_t>(sum);
        v = sum >> 8;
    }
    return a;
}

// The 65-byte 0x04 || X || Y encoding of d * G, computed by OpenSSL and not by derive_public_key.
Bytes uncompressed(const Bytes& private_key) {
    EcKey key = reference_key();
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    internal::Bn d(BN_bin2bn(private_key.data(), 32, nullptr));
    internal::EcPoint p(EC_POINT_new(group));
    EC_POINT_mul(group, p.get(), d.get(), nullptr, nullptr, nullptr);
    Bytes out(65);
    EC_POINT_point2oct(group, p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    return out;
}

struct Case {
    std::string kind;
    Bytes hash, sig, pub;
};

// One signed message and the damaged forms of its signature, key and hash.
void add_mutations(Random& rnd, const Bytes& hash, const Bytes& key, std::vector<Case>& out) {
    // The signature comes from the code under test, and every mutation below starts from it, so
    // both verifiers judge the same bytes.
    const Bytes sig = sign_message(hash, key);
    const Bytes pub = derive_public_key(key);
    const Bytes full = uncompressed(key);
    const RS rs = split(sig);
    auto add = [&](const char* kind, Bytes h, Bytes s, Bytes p) { out.push_back({kind, std::move(h), std::move(s), std::move(p)}); };

    add("valid", hash, sig, pub);
    add("valid, uncompressed key", hash, sig, full);
    // Signatures must equal those of reference_sign, which moves s to n - s whenever s exceeds n /
    // 2, so replacing s with n - s gives the high-S form.
    add("high S", hash, der_sig(rs.r, sub32(kOrder, rs.s)), pub);
    Bytes hybrid = full;
    // The hybrid prefix, 0x06 or 0x07, must match the parity of Y, whose last byte is full[64];
    // the next case flips it.
    hybrid[0] = static_cast<uint8_t>(0x06 | (full[64] & 1));
    add("hybrid key, right parity", hash, sig, hybrid);
    hybrid[0] ^= 1;
    add("hybrid key, wrong parity", hash, sig, hybrid);

    // DER damage.
    Bytes d = sig;
    // Flips one random bit of one random byte.
    d[rnd.below(d.size())] ^= static_cast<uint8_t>(1u << rnd.below(8));
    add("bit flip", hash, d, pub);
    d = sig;
    // Keeps a random prefix shorter than the signature, possibly empty.
    d.resize(rnd.below(d.size()));
    add("truncated", hash, d, pub);
    d = sig;
    d.push_back(rnd.byte());
    add("trailing byte", hash, d, pub);
    d = sig;
    d.push_back(0x01);
    add("hash-type byte left on", hash, d, pub);
    d = sig;
    d[1] = static_cast<uint8_t>(d[1] + 1);
    add("sequence length too long", hash, d, pub);
    d = sig;
    // Inserting 0x81 before the length byte makes it a one-byte long-form length, a non-minimal
    // encoding of the same value.
    d.insert(d.begin() + 1, 0x81);
    add("non-minimal sequence length", hash, d, pub);
    {
        Bytes body(sig.begin() + 2, sig.end());
        // r's content with an extra 0x00 in front, so the integer carries a needless leading zero.
        Bytes padded_r = tlv(0x02, [&] { Bytes v = {0x00}; Bytes m = der_int(rs.r); v.insert(v.end(), m.begin() + 2, m.end()); return v; }());
        Bytes b = padded_r;
        const Bytes si = der_int(rs.s);
        b.insert(b.end(), si.begin(), si.end());
        add("zero-padded r", hash, tlv(0x30, b), pub);
    }
    {
        Bytes mag = rs.r;
        while (mag.size() > 1 && mag[0] == 0) mag.erase(mag.begin());
        Bytes b = tlv(0x02, mag);  // no sign pad: negative when the top bit is set
        const Bytes si = der_int(rs.s);
        b.insert(b.end(), si.begin(), si.end());
        add("r without its sign byte", hash, tlv(0x30, b), pub);
    }
    d = sig;
    // Byte 2 is r's INTEGER tag. Byte 0, changed below, is the SEQUENCE tag, which 0x31 turns into
    // a SET.
    d[2] = 0x03;
    add("wrong integer tag", hash, d, pub);
    d = sig;
    d[0] = 0x31;
    add("wrong sequence tag", hash, d, pub);
    // Two INTEGERs of zero length inside a well-formed SEQUENCE.
    add("empty integers", hash, Bytes{0x30, 0x04, 0x02, 0x00, 0x02, 0x00}, pub);

    // Out-of-range r and s.
    add("r = 0", hash, der_sig({0}, rs.s), pub);
    add("s = 0", hash, der_sig(rs.r, {0}), pub);
    add("r = n", hash, der_sig(kOrder, rs.s), pub);
    add("s = n", hash, der_sig(rs.r, kOrder), pub);
    add("r + n", hash, der_sig([&] { Bytes v = {0x01}; v.insert(v.end(), rs.r.begin(), rs.r.end()); return v; }(), rs.s), pub);
    add("s = n + 1", hash, der_sig(rs.r, add_small(kOrder, 1)), pub);
    // 2^256 - 1 is above n, and der_int gives it a sign byte.
    add("r = 2^256 - 1", hash, der_sig(Bytes(32, 0xff), rs.s), pub);
    // n - 1 is the largest s below n, but it is above n / 2, so it is high S.
    add("s = n - 1", hash, der_sig(rs.r, sub32(kOrder, {1})), pub);
    add("r = 1", hash, der_sig({1}, rs.s), pub);

    // Keys.
    Bytes p = pub;
    // XOR 1 swaps the 0x02 and 0x03 prefixes, selecting the other Y for the same x.
    p[0] ^= 0x01;
    add("compressed key, other parity", hash, sig, p);
    p = pub;
    p[0] = 0x04;
    add("33-byte key with uncompressed prefix", hash, sig, p);
    p = full;
    p[0] = 0x02;
    add("65-byte key with compressed prefix", hash, sig, p);
    p = full;
    p[64] ^= 0x01;
    add("uncompressed key off the curve", hash, sig, p);
    p = pub;
    // rnd.byte() | 1 is never zero, so one byte of x always changes; the new x may or may not be
    // on the curve.
    p[1 + rnd.below(32)] ^= rnd.byte() | 1;
    add("compressed key, other x", hash, sig, p);
    p = pub;
    // An x equal to the field prime p lies outside the field.
    std::copy(kFieldPrime.begin(), kFieldPrime.end(), p.begin() + 1);
    add("x = p", hash, sig, p);
    add("point at infinity", hash, sig, Bytes{0x00});
    // Sizes 0, 32, 34, 64 and 66 are cut from, or zero-padded onto, the uncompressed key.
    for (size_t size : {size_t{0}, size_t{32}, size_t{34}, size_t{64}, size_t{66}}) {
        p = full;
        p.resize(size, 0x00);
        add("wrong key size", hash, sig, p);
    }

    // Digests of other lengths.
    Bytes h = hash;
    h.push_back(rnd.byte());
    add("hash with a byte appended", h, sig, pub);
    h = hash;
    h.insert(h.begin(), 0x00);
    add("hash with a zero byte in front", h, sig, pub);
    // The edge hashes include an empty one, which has no byte to drop or flip.
    if (!hash.empty()) {
        h = hash;
        h.pop_back();
        add("hash one byte shorter", h, sig, pub);
        h = hash;
        h[rnd.below(h.size())] ^= 0x80;
        add("other hash", h, sig, pub);
    }
    add("empty hash", {}, sig, pub);

    // Noise shaped like a signature.
    d = rnd.bytes(8 + rnd.below(66));
    d[0] = 0x30;
    d[1] = static_cast<uint8_t>(d.size() - 2);
    add("random DER-like bytes", hash, d, pub);
}

size_t rounds() {
    const char* env = std::getenv("ZELMOR_DIFF_ROUNDS");
    // A missing or non-numeric value gives 1 round, and so does any value below 1.
    const long n = env ? std::atol(env) : 1;
    return n > 0 ? static_cast<size_t>(n) : 1;
}

Bytes key_below_order(Random& rnd) {
    for (;;) {
        Bytes k = rnd.bytes(32);
        // Rejection sampling keeps only keys from 1 to n - 1, comparing big-endian bytes with
        // memcmp.
        if (std::memcmp(k.data(), kOrder.data(), 32) < 0 && k != Bytes(32, 0)) return k;
    }
}

// Hashes that reach the edges: zero, one, n - 1, n, n + 1, 2^256 - 1, short and long ones.
std::vector<Bytes> edge_hashes(Random& rnd) {
    // n - 1, n, n + 1 and 2^256 - 1 exercise reduction of the hash mod n at its edges. The random
    // ones include an empty hash and lengths on both sides of 32.
    std::vector<Bytes> out = {Bytes(32, 0), add_small(Bytes(32, 0), 1), sub32(kOrder, {1}), kOrder,
                              add_small(kOrder, 1), Bytes(32, 0xff)};
    for (size_t n : {size_t{0}, size_t{1}, size_t{20}, size_t{31}, size_t{33}, size_t{64}}) out.push_back(rnd.bytes(n));
    return out;
}

TEST(SignatureDifferential, SameVerdictsAsOpenSsl) {
    // A fixed seed builds the same table on every run, so a mismatch reproduces.
    Random rnd(20240601);
    std::vector<Case> cases;
    const Bytes n_minus_1 = sub32(kOrder, {1});
    // Keys 1 and n - 1 are the two ends of the valid key range.
    const std::vector<Bytes> keys = {add_small(Bytes(32, 0), 1), n_minus_1};
    for (const Bytes& key : keys) {
        for (const Bytes& hash : edge_hashes(rnd)) add_mutations(rnd, hash, key, cases);
    }
    const size_t random_messages = 24 * rounds();
    for (size_t i = 0; i < random_messages; ++i) add_mutations(rnd, rnd.bytes(32), key_below_order(rnd), cases);

    size_t accepted = 0;
    for (const Case& c : cases) {
        const bool expected = reference_verify(c.hash, c.sig, c.pub);
        const bool got = verify_signature(c.hash, c.sig, c.pub);
        // ASSERT stops at the first disagreement and prints the case kind with the hex of all
        // three inputs.
        ASSERT_EQ(got, expected) << c.kind << "\n hash " << bytes_to_hex(c.hash) << "\n sig " << bytes_to_hex(c.sig)
                                 << "\n key " << bytes_to_hex(c.pub);
        accepted += got;
    }
    // The table is not one-sided: both verdicts occur in numbers.
    EXPECT_GT(accepted, cases.size() / 10);
    EXPECT_LT(accepted, cases.size() / 2);
}

TEST(SignatureDifferential, SameSignatureBytesAsOpenSsl) {
    Random rnd(77);
    std::vector<std::pair<Bytes, Bytes>> table;  // (hash, key)
    const std::vector<Bytes> keys = {add_small(Bytes(32, 0), 1), add_small(Bytes(32, 0), 2), sub32(kOrder, {1}),
                                     sub32(kOrder, {2})};
    for (const Bytes& key : keys) {
        for (const Bytes& hash : edge_hashes(rnd)) table.emplace_back(hash, key);
    }
    for (size_t i = 0; i < 64 * rounds(); ++i) table.emplace_back(rnd.bytes(32), key_below_order(rnd));
    for (const auto& [hash, key] : table) {
        // Comparing hex strings makes a failure print both signatures readably.
        ASSERT_EQ(bytes_to_hex(sign_message(hash, key)), bytes_to_hex(reference_sign(hash, key)))
            << "hash " << bytes_to_hex(hash) << " key " << bytes_to_hex(key);
    }
}

TEST(SignatureDifferential, PublicKeysMatchOpenSsl) {
    Random rnd(5);
    for (int i = 0; i < 64; ++i) {
        // The first key is n - 1, the largest valid one.
        const Bytes key = i == 0 ? sub32(kOrder, {1}) : key_below_order(rnd);
        const Bytes full = uncompressed(key);
        Bytes compressed(full.begin(), full.begin() + 33);
        // The compressed form is the prefix byte and X of the uncompressed key, with 0x02 or 0x03
        // chosen by the parity of Y.
        compressed[0] = static_cast<uint8_t>(0x02 | (full[64] & 1));
        ASSERT_EQ(derive_public_key(key), compressed) << bytes_to_hex(key);
    }
}

// A failed library call leaves nothing on the thread's OpenSSL error queue, where a later
// failure elsewhere would report it as its own reason.
TEST(OpenSslErrorQueue, FailedCryptoCallsLeaveItEmpty) {
    ERR_clear_error();
    Bytes bad_point(33, 0);
    bad_point[0] = 0x02;
    bad_point[32] = 5;  // x^3 + 7 is not a square for x = 5
    const KeyPair pair = generate_keypair();
    EXPECT_THROW(encrypt_message("x", bad_point), std::runtime_error);
    EncryptedMessage m = encrypt_message("x", pair.public_key);
    m.ephemeral_pubkey = bad_point;
    EXPECT_THROW(decrypt_message(m, pair.private_key), std::runtime_error);
    m = encrypt_message("x", pair.public_key);
    m.ciphertext[0] ^= 1;
    // A damaged ciphertext is reported as an empty string, not an exception, and must still leave
    // the queue clear.
    EXPECT_EQ(decrypt_message(m, pair.private_key), "");
    // A memory need above the limit N * r * 256 (scrypt needs 128 * r * (N + p) bytes).
    EXPECT_THROW(scrypt_kdf({'p'}, {'s'}, 2, 1, 1, 32), std::runtime_error);
    EXPECT_FALSE(verify_signature(Bytes(32, 1), Bytes(70, 0x30), pair.public_key));
    // A zero from ERR_peek_error means the queue is empty after all the failures above.
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Errors queued before a call are left to their owner.
    ERR_raise(ERR_LIB_USER, 1);
    EXPECT_THROW(encrypt_message("x", bad_point), std::runtime_error);
    // The earliest queued error is still the user one, so the call did not clear the queue. Once
    // it is popped the queue is empty, so the call added nothing.
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_USER);
    ERR_get_error();
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace zelmor::crypto
