// The unspent set's address queries on a live chain: through blocks connected one by one, a reorganisation
// replayed onto a side branch, a start-up from the snapshot and one by replay, the indexed answers stay
// exactly what a walk over the whole set gives, for every key hash the set pays.
#include "chain/blockchain.h"
#include "core/script.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"
#include "support/utxo_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>
#include <set>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;
using test::address_queries_match_walk;

constexpr int kKeys = 6;

// An output of `value` of a shape the key-hash rule tells apart: to a test key, to the same key without a
// script, hash-time-locked, or a script that is not quite pay-to-key-hash.
TxOut random_output(std::mt19937_64& rng, int64_t value) {
    TxOut out(value, test_key(1 + static_cast<int>(rng() % kKeys)).pubkey_hash);
    switch (rng() % 6) {
        case 0: out.script_pubkey.clear(); break;
        case 1:
            out.script_pubkey = Script::create_htlc_output(test_key(1).pubkey_hash, test_key(2).pubkey_hash,
                                                           std::vector<uint8_t>(32, 7), 100)
                                    .bytes;
            out.pubkey_hash.clear();
            break;
        case 2: out.script_pubkey[0] ^= 0xFF; out.pubkey_hash.clear(); break;
        default: break;
    }
    return out;
}

// A few unsigned transactions spending entries of `state` (never one twice), some spending an output of the
// transaction before them in the same block. The blocks are connected without checks.
std::vector<Transaction> random_transactions(std::mt19937_64& rng, const UTXOSet& state) {
    std::vector<std::pair<OutPoint, int64_t>> unspent;
    for (const auto& [outpoint, output] : state.get_all()) unspent.emplace_back(outpoint, output.value);
    std::shuffle(unspent.begin(), unspent.end(), rng);
    std::vector<Transaction> txs;
    for (int n = static_cast<int>(rng() % 5); n > 0 && !unspent.empty(); --n) {
        Transaction tx;
        tx.timestamp = kGenesisTime + rng() % 1000;
        int64_t value = 0;
        for (int i = 0, inputs = 1 + static_cast<int>(rng() % 2); i < inputs && !unspent.empty(); ++i) {
            TxIn in;
            in.prevout = unspent.back().first;
            value += unspent.back().second;
            unspent.pop_back();
            tx.inputs.push_back(in);
        }
        if (!txs.empty() && rng() % 3 == 0) {
            TxIn in;
            in.prevout = OutPoint(txs.back().get_txid(), 0);
            value += txs.back().outputs[0].value;
            tx.inputs.push_back(in);
        }
        const int outputs = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < outputs; ++i) tx.outputs.push_back(random_output(rng, value / (outputs + 1)));
        txs.push_back(std::move(tx));
    }
    return txs;
}

TEST(ChainUnspentIndex, AddressQueriesMatchAWalkThroughConnectsReorganisationSnapshotAndRestart) {
    std::vector<std::vector<uint8_t>> absent = {test_key(kKeys + 1).pubkey_hash, std::vector<uint8_t>(20, 0)};
    std::mt19937_64 rng(2027);
    TempDir dir;
    constexpr uint32_t kMainHeight = 40, kFork = 28, kSideBlocks = 16;
    std::vector<std::pair<OutPoint, TxOut>> after_reorg;
    {
        Blockchain chain(dir.path());
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        Block prev = genesis();
        UTXOSet side;  // the state at the fork, then along the side branch
        Block fork_block;
        for (uint32_t h = 1; h <= kMainHeight; ++h) {
            const auto txs = random_transactions(rng, chain.utxo_set);
            Block block = build_block(prev.get_hash(), h, test_key(1 + static_cast<int>(rng() % kKeys)).address, txs,
                                      0, 0, false);
            Access::connect_unchecked(chain, block);
            ASSERT_TRUE(address_queries_match_walk(chain.utxo_set, absent)) << "after block " << h;
            if (h == kFork) {
                for (const auto& [out, output] : chain.utxo_set.get_all()) side.add_utxo(out, output);
                fork_block = block;
            }
            prev = std::move(block);
        }
        size_t keys = 0;
        ASSERT_TRUE(address_queries_match_walk(chain.utxo_set, absent, &keys));
        EXPECT_GE(keys, static_cast<size_t>(kKeys + 3)) << "every test key, the unkeyed outputs and others";

        // A longer side branch from the fork, spending what was unspent there; the chain replays onto it.
        prev = fork_block;
        for (uint32_t h = kFork + 1; h <= kFork + kSideBlocks; ++h) {
            const auto txs = random_transactions(rng, side);
            Block block = build_block(prev.get_hash(), h, test_key(1 + static_cast<int>(rng() % kKeys)).address, txs,
                                      0, 7, false);
            side.apply_block(block.transactions);
            Access::store_side_unchecked(chain, block);
            prev = std::move(block);
        }
        std::string err;
        ASSERT_TRUE(Access::replay(chain, Access::chain_path(chain, prev.get_hash()), kFork + kSideBlocks, err)) << err;
        EXPECT_EQ(chain.get_chain_state().best_hash, prev.get_hash());
        after_reorg = chain.utxo_set.get_all();
        ASSERT_EQ(after_reorg.size(), side.size());
        ASSERT_TRUE(address_queries_match_walk(chain.utxo_set, absent)) << "after the reorganisation";
        ASSERT_TRUE(chain.save_state());
        ASSERT_TRUE(chain.save_snapshot());
    }
    auto same_entries = [&](const UTXOSet& set) {
        const auto all = set.get_all();
        if (all.size() != after_reorg.size()) return false;
        for (size_t i = 0; i < all.size(); ++i) {
            if (!(all[i].first == after_reorg[i].first) || all[i].second.serialize() != after_reorg[i].second.serialize())
                return false;
        }
        return true;
    };
    {
        Blockchain chain(dir.path());
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        EXPECT_TRUE(Access::snapshot_loaded(chain));
        EXPECT_TRUE(same_entries(chain.utxo_set));
        ASSERT_TRUE(address_queries_match_walk(chain.utxo_set, absent)) << "after loading the snapshot";
    }
    std::filesystem::remove(dir.path() + "/snapshot.dat");
    {
        Blockchain chain(dir.path());
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        EXPECT_FALSE(Access::snapshot_loaded(chain));
        EXPECT_TRUE(same_entries(chain.utxo_set));
        ASSERT_TRUE(address_queries_match_walk(chain.utxo_set, absent)) << "after a restart by replay";
    }
}

}  // namespace
}  // namespace zelmor
