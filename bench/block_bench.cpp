/*
 * Benchmarks two block computations: checking a header's proof of work, with a new nonce each
 * pass, and the Merkle root of 2,000 fixed ids.
 */
#include "core/block.h"
#include "core/consensus.h"
#include "core/crypto.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_BlockHeaderCheckProofOfWork(benchmark::State& state) {
    zelmor::BlockHeader header;
    header.prev_block_hash = zelmor::crypto::sha256({1, 2, 3});
    header.merkle_root = zelmor::crypto::sha256({4, 5, 6});
    header.timestamp = 1'800'000'000;
    header.bits = 0x1E0FFFFF;
    for (auto _ : state) {
        // Bumping the nonce before each check makes every pass check a different header.
        ++header.nonce;
        benchmark::DoNotOptimize(header.check_proof_of_work());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockHeaderCheckProofOfWork);

void BM_MerkleRootOf2000Ids(benchmark::State& state) {
    std::vector<zelmor::uint256> ids;
    for (uint32_t i = 0; i < 2'000; ++i) {
        // Each id hashes i's two low bytes, so all 2,000 inputs differ.
        ids.push_back(zelmor::crypto::sha256({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
    }
    for (auto _ : state) benchmark::DoNotOptimize(zelmor::merkle::compute_merkle_root(ids));
    // Items are the ids fed to the root, so the rate reads as ids per second.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}
BENCHMARK(BM_MerkleRootOf2000Ids);

}  // namespace
