/*
 * Tests the cryptographic layer under the chunker: SHA-256, HMAC and HKDF against fixed vectors,
 * the derivation of chunk nonces and session keys, and AES-256-GCM with its size checks and its
 * refusal of any tampering. It checks that a chunk's encryption is bound to its index, and that
 * the reusable Hmac, Sha256 and ChunkCipher objects give the same bytes as the one-shot functions
 * over many messages. It also covers secp256k1 ECDH with private-key range limits, the 98-byte
 * ECIES wrapping of a file key, and the layout and hex parsing of TransferId.
 */
#include "znft/znft_crypto.h"

#include "core/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

using namespace znft;
using znft::crypto::aes256gcm_decrypt;
using znft::crypto::aes256gcm_encrypt;

namespace {

// Hex text converts to bytes and back through the core library; the expected strings are
// lowercase, so the output of bytes_to_hex is compared as lowercase.
Bytes hex(const std::string& text) { return zelmor::crypto::hex_to_bytes(text); }
std::string hex(const Bytes& b) { return zelmor::crypto::bytes_to_hex(b); }
std::string hex(const Hash32& h) { return hex(Bytes(h.begin(), h.end())); }

Bytes repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

// Runs f and returns the text of the std::runtime_error it throws ("" when none).
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Every failed GCM authentication, whatever was changed, gives this exact text; size errors have
// their own messages.
const char kTagMismatch[] = "AES-256-GCM authentication failed (tag mismatch)";

}  // namespace

TEST(ZnftCrypto, HashAndMacVectors) {
    EXPECT_EQ(hex(crypto::sha256(Bytes{'a', 'b', 'c'})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The pointer overload accepts a null pointer with length zero and gives the hash of empty
    // input.
    EXPECT_EQ(hex(crypto::sha256(nullptr, 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231 test case 1.
    const std::string hi = "Hi There";
    EXPECT_EQ(hex(crypto::hmac_sha256(repeat(0x0b, 20), Bytes(hi.begin(), hi.end()))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // An empty key and empty data are valid inputs.
    EXPECT_EQ(hex(crypto::hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// An empty salt must behave like 32 zero bytes, one hash length, and an empty info is allowed,
// with the output length taken as requested (5 bytes).
TEST(ZnftCrypto, HkdfVectorAndEmptySaltAndInfo) {
    // RFC 5869 test case 1.
    EXPECT_EQ(hex(crypto::hkdf_sha256(repeat(0x0b, 22), hex("000102030405060708090a0b0c"),
                                      hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    const Bytes ikm = repeat(7, 32);
    EXPECT_EQ(crypto::hkdf_sha256(ikm, {}, hex("01"), 32), crypto::hkdf_sha256(ikm, repeat(0, 32), hex("01"), 32));
    EXPECT_EQ(crypto::hkdf_sha256(ikm, hex("aa"), {}, 5).size(), 5u);
}

TEST(ZnftCrypto, ChunkNonceAndSessionKeyDerivation) {
    // The key bytes are 0, 1, ..., 31, so the expected nonces are reproducible; each nonce is 12
    // bytes and fixed for a given key and index.
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    // Computed independently from RFC 5869 with the labels and layouts of the format.
    EXPECT_EQ(hex(crypto::derive_chunk_nonce(key, 0)), "8c5da1200b568dba5bb9c89c");
    EXPECT_EQ(hex(crypto::derive_chunk_nonce(key, 1)), "18118b051490f89edd6af1d1");
    EXPECT_EQ(hex(crypto::derive_chunk_nonce(key, 256)), "af40bec8efeff29f3ff57e45");
    EXPECT_EQ(crypto::derive_chunk_nonce(key, 1), crypto::derive_chunk_nonce(key, 1));

    const Bytes shared = repeat(0x11, 32), h32 = repeat(0x22, 32), id = repeat(0x33, 16);
    const Bytes sender = repeat(0x44, 16), receiver = repeat(0x55, 16);
    // The session key is derived from a 32-byte shared secret plus buffers of 32, 16, 16 and 16
    // bytes passed as bare pointers, which carry no lengths.
    EXPECT_EQ(hex(crypto::derive_session_key(shared, h32.data(), id.data(), sender.data(), receiver.data())),
              "83dcf9aa845e89863439a20dbc82d0d4381283825078cacdbc66ce25da602ab0");
    // The nonces' order matters: both ends pass the sender's first.
    EXPECT_NE(crypto::derive_session_key(shared, h32.data(), id.data(), receiver.data(), sender.data()),
              crypto::derive_session_key(shared, h32.data(), id.data(), sender.data(), receiver.data()));
}

TEST(ZnftCrypto, AesGcmVectorsAndEdges) {
    // The output is ciphertext followed by the 16-byte tag, so empty plaintext gives the tag alone
    // and decrypting a tag alone gives empty plaintext.
    const Bytes key = repeat(0, 32), nonce = repeat(0, 12);
    // NIST GCM test cases 13 and 14 (256-bit zero key, zero IV).
    EXPECT_EQ(hex(aes256gcm_encrypt(key, nonce, {}, {})), "530f8afbc74536b9a963b4f1c4cb738b");
    EXPECT_EQ(hex(aes256gcm_encrypt(key, nonce, repeat(0, 16), {})),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    EXPECT_TRUE(aes256gcm_decrypt(key, nonce, hex("530f8afbc74536b9a963b4f1c4cb738b"), {}).empty());

    // Encrypt and decrypt report size errors with distinct prefixes; decryption refuses input
    // shorter than a tag before any authentication.
    EXPECT_EQ(error_of([&] { aes256gcm_encrypt(repeat(0, 31), nonce, {}, {}); }), "AES-256-GCM: key must be 32 bytes");
    EXPECT_EQ(error_of([&] { aes256gcm_encrypt(key, repeat(0, 16), {}, {}); }),
              "AES-256-GCM: nonce must be 12 bytes");
    EXPECT_EQ(error_of([&] { aes256gcm_decrypt(repeat(0, 33), nonce, repeat(0, 16), {}); }),
              "AES-256-GCM dec: key must be 32 bytes");
    EXPECT_EQ(error_of([&] { aes256gcm_decrypt(key, repeat(0, 11), repeat(0, 16), {}); }),
              "AES-256-GCM dec: nonce must be 12 bytes");
    EXPECT_EQ(error_of([&] { aes256gcm_decrypt(key, nonce, repeat(0, 15), {}); }),
              "AES-256-GCM dec: ciphertext too short");
}

TEST(ZnftCrypto, AesGcmRefusesEveryTamperedBit) {
    const Bytes key = crypto::random_bytes(32), nonce = crypto::random_bytes(12);
    const Bytes plain = {'f', 'i', 'l', 'e', ' ', 'b', 'y', 't', 'e', 's'};
    const Bytes aad = {1, 2, 3};
    const Bytes sealed = aes256gcm_encrypt(key, nonce, plain, aad);
    ASSERT_EQ(sealed.size(), plain.size() + 16);
    EXPECT_EQ(aes256gcm_decrypt(key, nonce, sealed, aad), plain);
    // All 208 bits of the 26-byte sealed output are flipped one at a time, covering both
    // ciphertext and tag, and each single flip must fail authentication.
    for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes bad = sealed;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(error_of([&] { aes256gcm_decrypt(key, nonce, bad, aad); }), kTagMismatch) << "bit " << bit;
    }
    Bytes bad_nonce = nonce;
    bad_nonce[0] ^= 1;
    EXPECT_EQ(error_of([&] { aes256gcm_decrypt(key, bad_nonce, sealed, aad); }), kTagMismatch);
    // The associated data is authenticated, so changed or omitted AAD fails just as a changed
    // nonce does.
    EXPECT_EQ(error_of([&] { aes256gcm_decrypt(key, nonce, sealed, {1, 2, 4}); }), kTagMismatch);
    EXPECT_EQ(error_of([&] { aes256gcm_decrypt(key, nonce, sealed, {}); }), kTagMismatch);
}

TEST(ZnftCrypto, ChunkEncryptionIsBoundToItsIndex) {
    const Bytes key = crypto::generate_file_key();
    ASSERT_EQ(key.size(), 32u);
    const Bytes plain = crypto::random_bytes(1000);
    const Bytes sealed = crypto::encrypt_chunk(key, plain, 7);
    // A chunk is plain GCM under the derived nonce with empty AAD, so the index is bound only
    // through the nonce.
    EXPECT_EQ(sealed, aes256gcm_encrypt(key, crypto::derive_chunk_nonce(key, 7), plain, {}));
    EXPECT_EQ(crypto::decrypt_chunk(key, sealed, 7), plain);
    EXPECT_EQ(error_of([&] { crypto::decrypt_chunk(key, sealed, 8); }), kTagMismatch);
    EXPECT_EQ(error_of([&] { crypto::decrypt_chunk(crypto::generate_file_key(), sealed, 7); }), kTagMismatch);
}

// The contexts reused over a stream must give exactly what the one-shot
// functions give, for every message after the first too.
TEST(ZnftCrypto, ReusedContextsMatchOneShotFunctions) {
    const Bytes key = crypto::generate_file_key();
    // The contexts are built once and reused for every size and index below; Sha256 is reset
    // before each message, while Hmac::mac is called with no reset.
    crypto::Hmac mac(key);
    crypto::Sha256 sha;
    crypto::ChunkCipher cipher(key);
    for (const size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{65535}, size_t{65536}}) {
        const Bytes data = crypto::random_bytes(size);
        EXPECT_EQ(mac.mac(data.data(), data.size()), crypto::hmac_sha256(key, data)) << size;
        sha.reset();
        sha.update(data.data(), data.size());
        EXPECT_EQ(sha.finish(), crypto::sha256(data)) << size;
        // For 0xFFFFFFFF, index + 1 wraps to 0 in unsigned arithmetic, which is still a different
        // nonce.
        for (const uint32_t index : {0u, 1u, 255u, 65535u, 0xFFFFFFFFu}) {
            uint8_t nonce[crypto::kGcmNonceSize];
            cipher.nonce(index, nonce);
            EXPECT_EQ(Bytes(nonce, nonce + sizeof nonce), crypto::derive_chunk_nonce(key, index)) << index;
            Bytes sealed(size + crypto::kGcmTagSize);
            cipher.encrypt(index, data.data(), size, sealed.data());
            EXPECT_EQ(crypto::decrypt_chunk(key, sealed, index), data) << size << " " << index;
            // The buffer is prefilled with 0xAA so a successful decrypt is seen to overwrite it,
            // and a refused one is seen to zero it.
            Bytes opened(size + 1, 0xAA);
            ASSERT_TRUE(cipher.decrypt(index, sealed.data(), sealed.size(), opened.data()));
            EXPECT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<long>(size)), data);
            // Another index, a flipped bit or a cut tag: refused, and nothing of the plaintext left.
            EXPECT_FALSE(cipher.decrypt(index + 1, sealed.data(), sealed.size(), opened.data()));
            EXPECT_TRUE(std::all_of(opened.begin(), opened.begin() + static_cast<long>(size), [](uint8_t b) { return b == 0; }));
            // Flipping the last tag byte, or passing fewer bytes than a tag, makes decrypt return
            // false rather than throw.
            sealed[sealed.size() - 1] ^= 1;
            EXPECT_FALSE(cipher.decrypt(index, sealed.data(), sealed.size(), opened.data()));
            EXPECT_FALSE(cipher.decrypt(index, sealed.data(), crypto::kGcmTagSize - 1, opened.data()));
        }
    }
    // The pointer-based encrypt must produce exactly what encrypt_chunk produces for the same
    // index.
    const Bytes known = crypto::encrypt_chunk(key, Bytes{1, 2, 3}, 7);
    Bytes sealed(3 + crypto::kGcmTagSize);
    const uint8_t plain[] = {1, 2, 3};
    cipher.encrypt(7, plain, 3, sealed.data());
    EXPECT_EQ(sealed, known);
    // The constructor checks the key length and throws on 31 bytes.
    EXPECT_THROW(crypto::ChunkCipher(Bytes(31, 1)), std::runtime_error);
}

TEST(ZnftCrypto, EcdhAgreesAndChecksSizes) {
    // Private keys 1 and 2: both sides get the x coordinate of 2G.
    const Bytes one = hex("0000000000000000000000000000000000000000000000000000000000000001");
    const Bytes two = hex("0000000000000000000000000000000000000000000000000000000000000002");
    const Bytes g = hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    const Bytes two_g = hex("02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
    const std::string x_of_2g = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
    // ECDH returns only the 32-byte x coordinate of the shared point, taking public keys in
    // 33-byte compressed form.
    EXPECT_EQ(hex(crypto::ecdh_secp256k1(one, two_g)), x_of_2g);
    EXPECT_EQ(hex(crypto::ecdh_secp256k1(two, g)), x_of_2g);

    const crypto::EphemeralKeyPair a = crypto::generate_ephemeral_keypair();
    const crypto::EphemeralKeyPair b = crypto::generate_ephemeral_keypair();
    ASSERT_EQ(a.private_key.size(), 32u);
    ASSERT_EQ(a.public_key.size(), 33u);
    // Generated public keys are compressed, with prefix 2 or 3, and match what the core library
    // derives from the private key.
    EXPECT_TRUE(a.public_key[0] == 2 || a.public_key[0] == 3);
    EXPECT_EQ(a.public_key, zelmor::crypto::derive_public_key(a.private_key));
    EXPECT_EQ(crypto::ecdh_secp256k1(a.private_key, b.public_key), crypto::ecdh_secp256k1(b.private_key, a.public_key));

    const Bytes uncompressed(65, 4);
    EXPECT_EQ(error_of([&] { crypto::ecdh_secp256k1(a.private_key, uncompressed); }),
              "ecdh_secp256k1: pubkey must be 33 bytes (compressed)");
    EXPECT_EQ(error_of([&] { crypto::ecdh_secp256k1(repeat(1, 31), b.public_key); }),
              "ecdh_secp256k1: privkey must be 32 bytes");
    // A 33-byte value that is no curve point (x = 5 has no y on secp256k1).
    Bytes not_a_point = repeat(0, 33);
    not_a_point[0] = 2;
    not_a_point[32] = 5;
    // Only the prefix of the message is checked; the rest of the text comes from the library and
    // is not pinned.
    EXPECT_EQ(error_of([&] { crypto::ecdh_secp256k1(a.private_key, not_a_point); }).rfind("EC_POINT_oct2point: ", 0),
              0u);

    // Its own private key must lie in [1, n-1]: n - 1 is the last that works.
    const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    const std::string n_minus_1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    const std::string n_plus_1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142";
    EXPECT_EQ(crypto::ecdh_secp256k1(hex(n_minus_1), g).size(), 32u);
    // Zero, n, n + 1 and all-ones are all refused with the same range error.
    for (const std::string& bad : {std::string(64, '0'), n, n_plus_1, std::string(64, 'f')})
        EXPECT_EQ(error_of([&] { crypto::ecdh_secp256k1(hex(bad), g); }),
                  "EC_KEY_set_private_key: private key out of range")
            << bad;
}

TEST(ZnftCrypto, FileKeyWrapRoundTripLayoutAndRefusals) {
    const crypto::EphemeralKeyPair receiver = crypto::generate_ephemeral_keypair();
    const crypto::EphemeralKeyPair other = crypto::generate_ephemeral_keypair();
    const Bytes file_key = crypto::generate_file_key();

    const Bytes wrapped = crypto::ecies_encrypt_key(file_key, receiver.public_key);
    // The wrapped key is 98 bytes, starting with a compressed ephemeral public key (prefix 2 or 3)
    // and ending in five zero bytes, which leaves 93 bytes that matter.
    ASSERT_EQ(wrapped.size(), 98u);
    EXPECT_EQ(Bytes(wrapped.end() - 5, wrapped.end()), repeat(0, 5));
    EXPECT_TRUE(wrapped[0] == 2 || wrapped[0] == 3);
    EXPECT_NE(wrapped, crypto::ecies_encrypt_key(file_key, receiver.public_key));  // fresh E and nonce
    EXPECT_EQ(crypto::ecies_decrypt_key(wrapped, receiver.private_key), file_key);

    // The five padding bytes are not read.
    EXPECT_EQ(crypto::ecies_decrypt_key(Bytes(wrapped.begin(), wrapped.begin() + 93), receiver.private_key), file_key);
    Bytes padded = wrapped;
    padded[95] = 0xEE;
    EXPECT_EQ(crypto::ecies_decrypt_key(padded, receiver.private_key), file_key);

    EXPECT_EQ(error_of([&] { crypto::ecies_decrypt_key(wrapped, other.private_key); }), kTagMismatch);
    // A flip at each tested offset from 33 to 92 fails authentication, showing those bytes are all
    // covered by the tag.
    for (size_t at : {33u, 40u, 45u, 80u, 92u}) {
        Bytes bad = wrapped;
        bad[at] ^= 0x40;
        EXPECT_EQ(error_of([&] { crypto::ecies_decrypt_key(bad, receiver.private_key); }), kTagMismatch) << at;
    }
    // The length is tested before the key size.
    EXPECT_EQ(error_of([&] { crypto::ecies_decrypt_key(Bytes(92, 0), Bytes(3, 0)); }),
              "ecies_decrypt_key: enc_sym_key too short");
    EXPECT_EQ(error_of([&] { crypto::ecies_decrypt_key(wrapped, Bytes(31, 1)); }),
              "ecies_decrypt_key: receiver_privkey must be 32 bytes");
    EXPECT_EQ(error_of([&] { crypto::ecies_encrypt_key(Bytes(31, 0), receiver.public_key); }),
              "ecies_encrypt_key: file_key must be 32 bytes");
    EXPECT_EQ(error_of([&] { crypto::ecies_encrypt_key(file_key, Bytes(65, 4)); }),
              "ecies_encrypt_key: receiver_pubkey must be 33 bytes");
}

TEST(ZnftCrypto, RandomBytesLength) {
    EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
    EXPECT_EQ(crypto::random_bytes(100).size(), 100u);
}

// Checks the version-4 layout: the high nibble of byte 6 is 4, and the first hex digit of byte 8
// (character 16) is one of 8, 9, a or b. The 200 IDs must all differ.
TEST(ZnftTransferId, GenerateHasVersionFourLayout) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const TransferId id = TransferId::generate();
        const std::string text = id.to_hex();
        ASSERT_EQ(text.size(), 32u);
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_NE(std::string("89ab").find(text[16]), std::string::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(ZnftTransferId, HexForms) {
    TransferId id;
    // Byte i is i * 17, so the hex form reads 00, 11, 22 and so on.
    for (size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i * 17);
    EXPECT_EQ(id.to_hex(), "00112233445566778899aabbccddeeff");
    // Parsing accepts uppercase, ignores anything after the first 32 characters, and returns a
    // default TransferId for 31 characters instead of throwing; non-hex characters throw
    // std::invalid_argument.
    EXPECT_EQ(TransferId::from_hex("00112233445566778899AABBCCDDEEFF"), id);
    EXPECT_EQ(TransferId::from_hex("00112233445566778899aabbccddeeff.extra"), id);
    EXPECT_EQ(TransferId::from_hex("00112233445566778899aabbccddeef"), TransferId{});  // 31 characters
    EXPECT_THROW(TransferId::from_hex("zz112233445566778899aabbccddeeff"), std::invalid_argument);
}
