// The file transfer's per-byte and per-chunk costs: chunk encryption, the
// whole-set fingerprints, reassembly into a file, the chunk frame's HMAC, and
// the per-transfer key wrapping.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "znft/znft_chunker.h"
#include "znft/znft_crypto.h"

namespace {

using znft::Bytes;
using znft::ChunkData;
using znft::FileChunker;
using znft::Hash32;

constexpr size_t kFileBytes = 16 << 20;

const Bytes& file_key() {
    static const Bytes k = znft::crypto::generate_file_key();
    return k;
}

const Bytes& sample_file() {
    static const Bytes data = znft::crypto::random_bytes(kFileBytes);
    return data;
}

const std::vector<ChunkData>& sample_chunks() {
    static const std::vector<ChunkData> chunks =
        FileChunker::chunk_and_encrypt_data(sample_file(), file_key(), znft::kChunkSize);
    return chunks;
}

void BM_ZnftChunkAndEncrypt16MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(FileChunker::chunk_and_encrypt_data(sample_file(), file_key(), znft::kChunkSize));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_ZnftChunkAndEncrypt16MiB)->Unit(benchmark::kMillisecond);

void BM_ZnftCiphertextHash16MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(FileChunker::compute_ciphertext_hash(sample_chunks()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_ZnftCiphertextHash16MiB)->Unit(benchmark::kMillisecond);

// The largest chunk set a transfer may announce.
void BM_ZnftMerkleRoot65536Leaves(benchmark::State& state) {
    std::vector<Hash32> leaves(znft::kMaxChunks);
    for (size_t i = 0; i < leaves.size(); ++i) leaves[i] = znft::crypto::sha256(reinterpret_cast<uint8_t*>(&i), sizeof i);
    for (auto _ : state) benchmark::DoNotOptimize(FileChunker::compute_merkle_root(leaves));
}
BENCHMARK(BM_ZnftMerkleRoot65536Leaves)->Unit(benchmark::kMillisecond);

void BM_ZnftReassemble16MiB(benchmark::State& state) {
    const std::vector<ChunkData>& chunks = sample_chunks();
    const Hash32 ciphertext_hash = FileChunker::compute_ciphertext_hash(chunks);
    std::vector<Hash32> leaves;
    for (const ChunkData& c : chunks) leaves.push_back(c.hash);
    const Hash32 root = FileChunker::compute_merkle_root(leaves);
    const std::string path = "/tmp/znft-bench-" + std::to_string(::getpid());
    for (auto _ : state) {
        FileChunker::reassemble_and_decrypt(chunks, file_key(), path, ciphertext_hash, root);
        state.PauseTiming();
        ::unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_ZnftReassemble16MiB)->Unit(benchmark::kMillisecond);

void BM_ZnftChunkFrameHmac(benchmark::State& state) {
    const Bytes session = znft::crypto::random_bytes(32);
    const Bytes body = znft::crypto::random_bytes(8 + znft::kChunkSize + 16 + 32);
    for (auto _ : state) benchmark::DoNotOptimize(znft::crypto::hmac_sha256(session, body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ZnftChunkFrameHmac);

void BM_ZnftWrapAndUnwrapFileKey(benchmark::State& state) {
    const znft::crypto::EphemeralKeyPair receiver = znft::crypto::generate_ephemeral_keypair();
    for (auto _ : state) {
        const Bytes wrapped = znft::crypto::ecies_encrypt_key(file_key(), receiver.public_key);
        benchmark::DoNotOptimize(znft::crypto::ecies_decrypt_key(wrapped, receiver.private_key));
    }
}
BENCHMARK(BM_ZnftWrapAndUnwrapFileKey)->Unit(benchmark::kMicrosecond);

}  // namespace
