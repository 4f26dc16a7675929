// Hashing, signatures and encrypted messages: the costs that validation, the
// miner and the wallet pay per header, per input and per message.
#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/uint256.h"

namespace {

using zelmor::crypto::KeyPair;

// Fills n bytes with the low byte of i * 31 + 7, so inputs are fixed from run to run: byte 0 is 7,
// byte 1 is 38, and byte 9 is 286 mod 256 = 30.
std::vector<uint8_t> filled(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

// The function-local static makes one key pair on first use and shares it with every benchmark, so
// key generation is never timed.
const KeyPair& key() {
    static const KeyPair k = zelmor::crypto::generate_keypair();
    return k;
}

void BM_Hash256Header84(benchmark::State& state) {
    std::vector<uint8_t> header = filled(84);
    uint32_t nonce = 0;
    for (auto _ : state) {
        // Writing the counter's low byte at offset 80 changes the input on every iteration, so no
        // hash result can be reused; the inputs repeat every 256 iterations.
        header[80] = static_cast<uint8_t>(nonce++);
        benchmark::DoNotOptimize(zelmor::crypto::hash256(header));
    }
    // Reports throughput as iterations × 84, the size of each hashed header.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 84);
}
BENCHMARK(BM_Hash256Header84);

void BM_Hash160PublicKey(benchmark::State& state) {
    // Copied once before the loop, so only hash160 is timed.
    const std::vector<uint8_t> pub = key().public_key;
    for (auto _ : state) benchmark::DoNotOptimize(zelmor::crypto::hash160(pub));
}
BENCHMARK(BM_Hash160PublicKey);

void BM_SignMessage(benchmark::State& state) {
    std::vector<uint8_t> hash = zelmor::crypto::sha256(filled(32)).to_bytes();
    for (auto _ : state) {
        // Changing the first byte means each iteration signs a different digest; it wraps after
        // 256 iterations.
        hash[0]++;
        benchmark::DoNotOptimize(zelmor::crypto::sign_message(hash, key().private_key));
    }
}
BENCHMARK(BM_SignMessage);

void BM_VerifySignature(benchmark::State& state) {
    const std::vector<uint8_t> hash = zelmor::crypto::sha256(filled(32)).to_bytes();
    // Signed once outside the loop, so the loop times only verification.
    const std::vector<uint8_t> sig = zelmor::crypto::sign_message(hash, key().private_key);
    for (auto _ : state) {
        const bool ok = zelmor::crypto::verify_signature(hash, sig, key().public_key);
        // Marks the run as failed, so a broken verify cannot show up as a fast result.
        if (!ok) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_VerifySignature);

// The reference for BM_VerifySignature: libsecp256k1 used directly, parsing the key and the DER signature
// and verifying, on the same inputs. The ratio of the two is the cost of the checks that keep the
// system's verdicts.
void BM_Secp256k1ParseAndVerify(benchmark::State& state) {
    // Created once and destroyed after the loop, so context setup stays out of the timing.
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const std::vector<uint8_t> hash = zelmor::crypto::sha256(filled(32)).to_bytes();
    const std::vector<uint8_t> der = zelmor::crypto::sign_message(hash, key().private_key);
    const std::vector<uint8_t>& pub = key().public_key;
    for (auto _ : state) {
        secp256k1_pubkey pk;
        secp256k1_ecdsa_signature sig;
        // The && chain stops at the first step that fails, and any failure is reported the same
        // way as a bad signature.
        const bool ok = secp256k1_ec_pubkey_parse(ctx, &pk, pub.data(), pub.size()) == 1 &&
                        secp256k1_ecdsa_signature_parse_der(ctx, &sig, der.data(), der.size()) == 1 &&
                        secp256k1_ecdsa_verify(ctx, &sig, hash.data(), &pk) == 1;
        if (!ok) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
    secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Secp256k1ParseAndVerify);

void BM_DerivePublicKey(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zelmor::crypto::derive_public_key(key().private_key));
}
BENCHMARK(BM_DerivePublicKey);

void BM_EncryptMessage1KiB(benchmark::State& state) {
    const std::string text(1024, 'm');
    for (auto _ : state) benchmark::DoNotOptimize(zelmor::crypto::encrypt_message(text, key().public_key));
    // Counts plaintext bytes rather than ciphertext bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_EncryptMessage1KiB);

void BM_DecryptMessage1KiB(benchmark::State& state) {
    // Encrypts once up front; the loop times decryption, and the size check catches output that
    // does not round-trip.
    const auto message = zelmor::crypto::encrypt_message(std::string(1024, 'm'), key().public_key);
    for (auto _ : state) {
        const std::string text = zelmor::crypto::decrypt_message(message, key().private_key);
        if (text.size() != 1024) state.SkipWithError("message did not decrypt");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_DecryptMessage1KiB);

void BM_AddressRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        // Each iteration encodes the key with version byte 0 and then decodes the address back.
        const std::string address = zelmor::crypto::pubkey_to_address(key().public_key, 0);
        benchmark::DoNotOptimize(zelmor::crypto::address_to_hash160(address));
    }
}
BENCHMARK(BM_AddressRoundTrip);

void BM_HexToBytes1MiB(benchmark::State& state) {
    // The 1 MiB of bytes becomes a 2 MiB hex string; throughput counts the 1,048,576 decoded
    // bytes, not hex characters.
    const std::string hex = zelmor::crypto::bytes_to_hex(filled(1 << 20));
    for (auto _ : state) benchmark::DoNotOptimize(zelmor::crypto::hex_to_bytes(hex));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_HexToBytes1MiB);

void BM_Uint256Compare(benchmark::State& state) {
    const zelmor::uint256 target("00000000ffff0000000000000000000000000000000000000000000000000000");
    zelmor::uint256 hash = zelmor::crypto::hash256(filled(84));
    for (auto _ : state) {
        // Changing data[0] each time keeps the comparison from being folded into a constant.
        hash.data[0]++;
        benchmark::DoNotOptimize(hash <= target);
    }
}
BENCHMARK(BM_Uint256Compare);

}  // namespace
