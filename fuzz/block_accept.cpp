// Block acceptance on a small real chain, with the proof-of-work check switched off inside this
// program only (the fuzzing build's hook), so that mutated blocks reach what lies behind it: the
// transaction, treasury and script rules and the connection of a block. The first input byte chooses
// repairs that keep a mutated block on the tip (parent and height, bits, time, Merkle root). A refused
// block leaves the chain where it was; an accepted one is stored and, on the tip, its coinbase spendable.
#include "core/block.h"
#include "core/fuzz_hooks.h"
#include "fuzz_support.h"
#include "support/chain_fixture.h"

#include <filesystem>

using namespace zelmor;

namespace {

constexpr uint32_t kFixtureBlocks = 12;
// Accepted blocks pile up on the chain; past this many a fresh chain is built.
constexpr uint32_t kMaxGrowth = 32;

struct Chain {
    std::string dir;
    Mempool pool{300u * 1000 * 1000};
    std::unique_ptr<Blockchain> chain;
};

std::unique_ptr<Chain> fresh_chain() {
    static int made = 0;
    auto c = std::make_unique<Chain>();
    c->dir = fuzz::scratch_dir() + "/accept-" + std::to_string(made++);
    std::filesystem::remove_all(c->dir);
    std::filesystem::create_directories(c->dir);
    c->chain = std::make_unique<Blockchain>(c->dir, &c->pool);
    // The genesis block and the fixture's blocks meet their real proof of work: built with the check on.
    fuzz_hooks::accept_any_proof_of_work(false);
    if (!c->chain->initialize(testsupport::kGenesisMessage)) std::abort();
    for (const Block& b : testsupport::cached_main_chain(fuzz::scratch_dir() + "/fixtures", kFixtureBlocks)) {
        std::string err;
        if (!c->chain->add_block(b, err)) std::abort();
    }
    fuzz_hooks::accept_any_proof_of_work(true);
    return c;
}

std::unique_ptr<Chain>& current() {
    static std::unique_ptr<Chain> chain;
    return chain;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    current() = fresh_chain();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::unique_ptr<Chain>& c = current();
    if (c->chain->get_chain_state().height > kFixtureBlocks + kMaxGrowth) {
        c.reset();  // the old store closes before the new one opens
        c = fresh_chain();
    }
    Blockchain& chain = *c->chain;
    const uint8_t repairs = data[0];
    Block block;
    try {
        block = Block::deserialize(fuzz::Bytes(data + 1, data + size));
    } catch (const std::exception&) {
        return 0;
    }
    const ChainState before = chain.get_chain_state();
    const std::optional<BlockHeader> tip = chain.get_block_header(before.best_hash);
    FUZZ_CHECK(tip.has_value());
    if (repairs & 1) {
        block.header.prev_block_hash = before.best_hash;
        block.height = before.height + 1;
    }
    if (repairs & 2) block.header.bits = tip->bits;
    if (repairs & 4) block.header.timestamp = tip->timestamp + testsupport::kBlockSpacing;
    if (repairs & 8) block.header.merkle_root = block.calculate_merkle_root();
    block.cached_hash.reset();

    const uint256 hash = block.get_hash();
    const bool known = chain.has_block(hash);
    std::string err;
    const bool accepted = chain.add_block(block, err);
    const ChainState after = chain.get_chain_state();
    if (!accepted) {
        // A refusal changes nothing of the active chain.
        FUZZ_CHECK(after.best_hash == before.best_hash);
        FUZZ_CHECK(after.height == before.height);
        FUZZ_CHECK(after.total_supply == before.total_supply);
        return 0;
    }
    FUZZ_CHECK(!known);
    FUZZ_CHECK(chain.has_block(hash));
    const std::optional<Block> stored = chain.get_block(hash);
    FUZZ_CHECK(stored && stored->get_hash() == hash);
    if (after.best_hash == hash) {
        FUZZ_CHECK(after.height == block.height);
        const Transaction& coinbase = block.transactions[0];
        FUZZ_CHECK(chain.utxo_set.get_utxo(OutPoint(coinbase.get_txid(), 0)).has_value());
    }
    return 0;
}
