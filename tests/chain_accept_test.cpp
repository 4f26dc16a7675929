// Block acceptance: refusals, orphans, side chains and reorganisations.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "miner/header_hasher.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";
constexpr int64_t kReward = 800'000'000;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class BlockAcceptance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
    }
    std::vector<Block> main_chain(uint32_t n) { return cached_main_chain(kCache, n); }
    std::string add(const Block& b, BlockRefusal* why = nullptr, const std::string& source = "") {
        std::string err;
        return chain.add_block(b, err, why, source) ? "" : err;
    }
    uint64_t stored_bytes() const {
        uint64_t total = 0;
        for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
            if (file.path().extension() == ".dat" && file.path().filename().string().rfind("blk", 0) == 0) {
                total += file.file_size();
            }
        }
        return total;
    }
    // The block at height 3 on block 2 that spends the coinbases of blocks 1 and 2 (key 1's) in two
    // payments, and its mutated copy: the last payment twice, the same Merkle root and hash.
    std::pair<Block, Block> honest_and_mutated(const std::vector<Block>& main, int miner, uint64_t offset) {
        auto coin = [&](int i) { return std::make_pair(OutPoint(main[i].transactions[0].get_txid(), 0), main[i].transactions[0].outputs[0]); };
        const Transaction a = spend(test_key(1), coin(0).first, coin(0).second, test_key(2), kReward - 4000);
        const Transaction b = spend(test_key(1), coin(1).first, coin(1).second, test_key(2), kReward - 4000);
        Block honest = build_block(main[1].get_hash(), 3, test_key(miner).address, {a, b}, 8000, offset);
        Block mutated = honest;
        mutated.transactions.push_back(b);
        mutated.cached_hash.reset();
        return {honest, mutated};
    }
    void add_all(const std::vector<Block>& blocks, size_t from = 0, size_t to = SIZE_MAX) {
        for (size_t i = from; i < std::min(to, blocks.size()); ++i) ASSERT_EQ(add(blocks[i]), "") << i;
    }
    // Snapshot of the state connecting blocks builds, for comparisons.
    std::vector<std::vector<uint8_t>> utxos(const Blockchain& c) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [op, txo] : c.utxo_set.get_all()) {
            out.push_back(op.serialize());
            out.push_back(txo.serialize());
        }
        return out;
    }

    TempDir dir;
    Mempool pool{10'000'000};
    // Stands still unless a test moves it; blocks are judged against it too.
    platform::ManualClock clock{platform::system_clock().now()};
    Blockchain chain{dir.path(), &pool, ChainEnv{.clock = clock}};
};

TEST_F(BlockAcceptance, Refusals) {
    const auto main = main_chain(3);
    add_all(main, 0, 2);
    const uint256 tip = chain.get_chain_state().best_hash;

    Block future = build_block(tip, 3, test_key(1).address, {}, 0, 10'000'000'000ull);
    Block unmined = build_block(tip, 3, test_key(1).address, {}, 0, 0, false);
    Block wrong_height = build_block(main[0].get_hash(), 3, test_key(1).address);
    Block wrong_bits = build_block(tip, 3, test_key(1).address, {}, 0, 0, true, 0x1e0ffffe);
    Block out_of_range = build_block(tip, 3, test_key(1).address, {}, 0, 0, true, 0x1f00ffff);
    Block bad_merkle = main[2];
    bad_merkle.header.merkle_root = uint256(1);
    mine(bad_merkle);
    Block competing_genesis = genesis();
    competing_genesis.header.nonce += 1;
    competing_genesis.cached_hash.reset();

    struct Case {
        const char* what;
        Block block;
        std::string err;
    } cases[] = {
        {"known block", main[1], "Block already exists"},
        {"height 0", competing_genesis, "Competing genesis block rejected"},
        {"height not parent + 1", wrong_height, "Invalid block height (parent at 1, block claims 3)"},
        {"no proof of work", unmined, "Invalid proof of work"},
        {"merkle root", bad_merkle, "Invalid merkle root"},
        {"bits out of range", out_of_range, "Difficulty bits out of valid range"},
        {"far future", future, "Block timestamp too far in the future"},
        {"bits of the wrong value", wrong_bits, "Incorrect difficulty bits (expected 0x1e0fffff, got 0x1e0ffffe)"},
    };
    for (const Case& c : cases) EXPECT_EQ(add(c.block), c.err) << c.what;
    EXPECT_EQ(chain.get_chain_state().best_hash, tip);
    EXPECT_EQ(add(main[2]), "");
}

TEST_F(BlockAcceptance, OrphansWaitForTheirParent) {
    const auto main = main_chain(4);
    EXPECT_EQ(add(main[2]), "orphan: parent block not known yet (height 3)");
    EXPECT_EQ(add(main[1]), "orphan: parent block not known yet (height 2)");
    EXPECT_EQ(add(main[1]), "orphan: parent block not known yet (height 2)");  // the same block twice: held once
    EXPECT_EQ(Access::orphan_count(chain), 2u);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(add(main[0]), "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(out, "[Blockchain] Orphan block connected at height 2\n"));
    EXPECT_TRUE(contains(out, "[Blockchain] Orphan block connected at height 3\n"));
    EXPECT_FALSE(contains(err, "[Blockchain] Orphan block rejected"));
    EXPECT_EQ(chain.get_chain_state().height, 3u);
    EXPECT_EQ(Access::orphan_count(chain), 0u);
    EXPECT_TRUE(Access::orphans(chain).empty());
    EXPECT_EQ(add(main[3]), "");
}

// The pool holds 64 orphans, a quarter of them per sender; a full pool makes room at random, so a stranger's
// blocks never keep an honest block out; orphans older than ten minutes are dropped.
TEST_F(BlockAcceptance, OrphanPoolBoundsSharesAndExpiry) {
    const auto main = main_chain(68);
    auto orphan_message = [](size_t i) { return "orphan: parent block not known yet (height " + std::to_string(i + 1) + ")"; };
    auto held = [&](const Block& b) {
        auto it = Access::orphans(chain).find(b.header.prev_block_hash);
        return it != Access::orphans(chain).end() &&
               std::any_of(it->second.begin(), it->second.end(),
                           [&](const auto& o) { return o.block.get_hash() == b.get_hash(); });
    };

    // Sixteen from each of four senders: all held. A sender past its share is answered but not held.
    for (size_t i = 1; i <= 64; ++i) EXPECT_EQ(add(main[i], nullptr, "peer" + std::to_string((i - 1) / 16)), orphan_message(i));
    EXPECT_EQ(Access::orphan_count(chain), 64u);
    EXPECT_EQ(add(main[65], nullptr, "peer3"), orphan_message(65));
    EXPECT_FALSE(held(main[65])) << "peer3 already holds its quarter";

    // A full pool takes a fifth sender's block, making room at random.
    EXPECT_EQ(add(main[65], nullptr, "honest"), orphan_message(65));
    EXPECT_TRUE(held(main[65]));
    EXPECT_EQ(Access::orphan_count(chain), 64u);

    // The parent arrives: every orphan still held on an unbroken line is connected; the rest follow as they
    // are offered again.
    EXPECT_EQ(add(main[0]), "");
    for (size_t i = 1; i <= 65; ++i) {
        const std::string result = add(main[i]);
        EXPECT_TRUE(result.empty() || result == "Block already exists") << i << ": " << result;
    }
    EXPECT_EQ(chain.get_chain_state().height, 66u);
    EXPECT_EQ(Access::orphan_count(chain), 0u);

    // Expiry: an orphan 599 seconds old waits; at 600 it is gone, whatever arrives next.
    EXPECT_EQ(add(main[67], nullptr, "late"), "orphan: parent block not known yet (height 68)");
    EXPECT_TRUE(held(main[67]));
    const Block stranger = build_block(uint256(77), 5, test_key(5).address, {}, 0, 3);
    clock.advance_seconds(599);
    EXPECT_EQ(add(stranger, nullptr, "other"), "orphan: parent block not known yet (height 5)");
    EXPECT_TRUE(held(main[67]));
    clock.advance_seconds(1);
    const Block stranger2 = build_block(uint256(78), 5, test_key(5).address, {}, 0, 4);
    EXPECT_EQ(add(stranger2, nullptr, "other"), "orphan: parent block not known yet (height 5)");
    EXPECT_FALSE(held(main[67])) << "expired";
    EXPECT_TRUE(held(stranger));
    EXPECT_EQ(Access::orphan_count(chain), 2u);
}

// Eight senders send one orphan forty times each: it takes one place, so an honest orphan is never pushed
// out by copies, however many senders repeat them.
TEST_F(BlockAcceptance, RepeatedOrphansAreHeldOncePerHash) {
    const auto main = main_chain(3);
    EXPECT_EQ(add(main[1], nullptr, "127.0.0.2"), "orphan: parent block not known yet (height 2)");
    for (int round = 0; round < 40; ++round)
        for (int sender = 0; sender < 8; ++sender)
            EXPECT_EQ(add(main[2], nullptr, "127.0.1." + std::to_string(sender)),
                      "orphan: parent block not known yet (height 3)");
    EXPECT_EQ(Access::orphan_count(chain), 2u);
    EXPECT_EQ(add(main[0]), "");
    EXPECT_EQ(chain.get_chain_state().best_hash, main[2].get_hash()) << "both orphans were held and connected";
}

// A block that fails only once its branch is replayed (a child spending an output that exists nowhere, on
// a side block of equal work), sent again and again: the first time costs a replay, every later copy of the
// same bytes is refused at once with the same error and changes nothing. The memory is bounded, the oldest
// forgotten first.
TEST_F(BlockAcceptance, BlockThatFailedInContextIsRefusedAgainWithoutAReplay) {
    const auto main = main_chain(4);
    add_all(main);
    const auto before = utxos(chain);
    const Block side = build_block(main[2].get_hash(), 4, test_key(8).address, {}, 0, 13);
    const TxOut phantom(kReward, test_key(8).pubkey_hash);
    const Transaction ghost = spend(test_key(8), OutPoint(uint256(999), 0), phantom, test_key(2), kReward - 1000);
    const Block bad = build_block(side.get_hash(), 5, test_key(8).address, {ghost}, 1000, 13);
    EXPECT_EQ(add(side), "");
    ::testing::internal::CaptureStderr();
    BlockRefusal why = BlockRefusal::NONE;
    const std::string first = add(bad, &why);
    EXPECT_TRUE(contains(first, "Reorg to side chain failed: ")) << first;
    EXPECT_EQ(why, BlockRefusal::INVALID);
    EXPECT_TRUE(contains(::testing::internal::GetCapturedStderr(), "[Blockchain] Reorg candidate invalid"));
    EXPECT_TRUE(Access::remembers_invalid(chain, bad));

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        why = BlockRefusal::NONE;
        EXPECT_EQ(add(bad, &why), first);
        EXPECT_EQ(why, BlockRefusal::INVALID);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(contains(out, "Side-chain block accepted")) << "stored again:\n" << out;
    EXPECT_FALSE(contains(err, "Reorg candidate")) << "replayed again:\n" << err;
    EXPECT_FALSE(chain.has_block(bad.get_hash()));
    EXPECT_EQ(chain.get_chain_state().best_hash, main[3].get_hash());
    EXPECT_EQ(utxos(chain), before);
    EXPECT_EQ(Access::invalid_count(chain), 1u);

    // Bounded: once the memory is full the oldest digest goes first.
    std::vector<Block> junk;
    for (uint32_t i = 0; i < Access::kMaxInvalidBlocks; ++i) {
        junk.push_back(build_block(uint256(i + 1), 7, test_key(3).address, {}, 0, 0, false));
        Access::remember_invalid(chain, junk.back(), "junk");
    }
    EXPECT_EQ(Access::invalid_count(chain), Access::kMaxInvalidBlocks);
    EXPECT_FALSE(Access::remembers_invalid(chain, bad));
    EXPECT_TRUE(Access::remembers_invalid(chain, junk.front()));
    EXPECT_TRUE(Access::remembers_invalid(chain, junk.back()));
}

// A flood of easiest-bits orphans on random parents from a few senders: an honest orphan from another sender
// is still held, and connected when its parent comes.
TEST_F(BlockAcceptance, FloodOfJunkOrphansCannotCrowdOutAnHonestOne) {
    const auto main = main_chain(2);
    add_all(main, 0, 1);
    for (int i = 0; i < 200; ++i) {
        const Block junk = build_block(uint256(1000 + i), 9, test_key(6).address, {}, 0, static_cast<uint64_t>(i));
        add(junk, nullptr, "flood" + std::to_string(i % 3));
    }
    EXPECT_LE(Access::orphan_count(chain), 48u) << "three senders, a quarter each";
    for (int i = 200; i < 300; ++i) {
        const Block junk = build_block(uint256(1000 + i), 9, test_key(6).address, {}, 0, static_cast<uint64_t>(i));
        add(junk, nullptr, "flood-" + std::to_string(i));  // every one a new sender
    }
    EXPECT_EQ(Access::orphan_count(chain), 64u);
    const Block child = build_block(main[1].get_hash(), 3, test_key(1).address);
    EXPECT_EQ(add(child, nullptr, "honest"), "orphan: parent block not known yet (height 3)");
    EXPECT_EQ(add(main[1]), "");
    EXPECT_EQ(chain.get_chain_state().best_hash, child.get_hash()) << "the honest orphan was held and connected";
}

TEST_F(BlockAcceptance, OversizedBlocksAreNotKept) {
    const auto main = main_chain(2);
    add_all(main);
    // A block over 1,000,000 bytes: sixteen transactions with 65,000 bytes of signature each.
    std::vector<Transaction> padding;
    for (uint32_t i = 0; i < 16; ++i) {
        Transaction tx;
        TxIn in;
        in.prevout = OutPoint(uint256(100 + i), 0);
        in.signature.assign(65'000, 0x55);
        tx.inputs.push_back(in);
        padding.push_back(tx);
    }
    const Block side = build_block(main[0].get_hash(), 2, test_key(5).address, padding);
    ASSERT_GT(side.size(), 1'000'000u);
    const auto file_size = std::filesystem::file_size(dir.path() + "/blk00000.dat");

    EXPECT_EQ(add(side), "Block too large");
    EXPECT_FALSE(chain.has_block(side.get_hash()));
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/blk00000.dat"), file_size) << "nothing stored";

    Block orphan = build_block(uint256(7), 9, test_key(5).address, padding);
    EXPECT_EQ(add(orphan), "Block too large");
    EXPECT_EQ(Access::orphan_count(chain), 0u);
}

TEST_F(BlockAcceptance, SideChainWithEqualWorkWaits) {
    const auto main = main_chain(2);
    add_all(main);
    const Block side2 = build_block(main[0].get_hash(), 2, test_key(6).address, {}, 0, 5);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(add(side2), "");
    EXPECT_TRUE(contains(::testing::internal::GetCapturedStdout(),
                         "[Blockchain] Side-chain block accepted at height 2 (hash " +
                             side2.get_hash().to_hex().substr(0, 16) + "...)\n"));
    EXPECT_EQ(chain.get_chain_state().best_hash, main[1].get_hash());
    EXPECT_TRUE(chain.has_block(side2.get_hash()));
    EXPECT_EQ(add(side2), "Block already exists");
    EXPECT_EQ(chain.find_fork_height(side2.get_hash()), 1u);
    EXPECT_EQ(chain.get_block(side2.get_hash())->get_hash(), side2.get_hash());
}

TEST_F(BlockAcceptance, HeavierBranchWinsAndPoolGetsTransactionsBack) {
    const auto main = main_chain(3);
    add_all(main);
    const TestKey& k1 = test_key(1);
    const TestKey& k2 = test_key(2);
    auto coin = [&](int i) { return std::make_pair(OutPoint(main[i].transactions[0].get_txid(), 0), main[i].transactions[0].outputs[0]); };

    // Two blocks on the tip carry payments t and u.
    const Transaction t = spend(k1, coin(0).first, coin(0).second, k2, kReward - 4000);
    const Transaction u = spend(k1, coin(1).first, coin(1).second, k2, kReward - 4000);
    const Block a4 = build_block(main[2].get_hash(), 4, k1.address, {t}, 4000);
    const Block a5 = build_block(a4.get_hash(), 5, k1.address, {u}, 4000);
    add_all({a4, a5});
    // Pooled: a spend of u's output (it will find u back in the pool) and a spend of a4's coinbase (which
    // the new branch does not have).
    const Transaction after_u = spend(k2, OutPoint(u.get_txid(), 0), u.outputs[0], k1, kReward - 8000);
    const Transaction on_a4 = spend(k1, OutPoint(a4.transactions[0].get_txid(), 0), a4.transactions[0].outputs[0], k2,
                                    kReward - 4000);
    Refusal why;
    ASSERT_TRUE(pool.add_transaction(after_u, 4000, why)) << refusal::text(why);
    ASSERT_TRUE(pool.add_transaction(on_a4, 4000, why)) << refusal::text(why);

    // A branch from block 3 that also confirms t, two blocks deep, overtaking by one.
    const Block b4 = build_block(main[2].get_hash(), 4, test_key(7).address, {t}, 4000, 11);
    const Block b5 = build_block(b4.get_hash(), 5, test_key(7).address, {}, 0, 11);
    const Block b6 = build_block(b5.get_hash(), 6, test_key(7).address, {}, 0, 11);
    EXPECT_EQ(add(b4), "");
    EXPECT_EQ(add(b5), "");
    EXPECT_EQ(chain.get_chain_state().best_hash, a5.get_hash()) << "equal work does not switch";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(add(b6), "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(contains(out, "[Blockchain] REORG: fork at height 3, disconnecting 2 block(s), connecting 3 block(s)\n"));
    EXPECT_TRUE(contains(out, "[Blockchain] REORG: 1 transaction(s) returned to the mempool\n"));
    EXPECT_TRUE(contains(out, "[Blockchain] REORG complete. New best chain: height 6 tip " +
                                  b6.get_hash().to_hex().substr(0, 16) + "...\n"));

    EXPECT_EQ(chain.get_chain_state().best_hash, b6.get_hash());
    EXPECT_TRUE(pool.get_transaction(u.get_txid())) << "u is back";
    EXPECT_FALSE(pool.get_transaction(t.get_txid())) << "t is confirmed on the new branch";
    EXPECT_TRUE(pool.get_transaction(after_u.get_txid())) << "its parent u is pooled again";
    EXPECT_FALSE(pool.get_transaction(on_a4.get_txid())) << "a4's coinbase is gone";
    EXPECT_TRUE(chain.has_block(a5.get_hash())) << "the old branch stays as a side chain";
    EXPECT_EQ(chain.find_fork_height(a5.get_hash()), 3u);

    // The derived state equals that of the new branch connected from genesis.
    TempDir dir2;
    Blockchain fresh(dir2.path());
    ASSERT_TRUE(fresh.initialize(kGenesisMessage));
    std::string err;
    for (const Block& b : {main[0], main[1], main[2], b4, b5, b6}) ASSERT_TRUE(fresh.add_block(b, err)) << err;
    EXPECT_EQ(utxos(chain), utxos(fresh));
    EXPECT_EQ(chain.get_chain_state().total_supply, fresh.get_chain_state().total_supply);
    EXPECT_EQ(Access::tx_index(chain), Access::tx_index(fresh));
    EXPECT_EQ(Access::address_index(chain), Access::address_index(fresh));
    EXPECT_EQ(Access::pubkey_index(chain), Access::pubkey_index(fresh));
    EXPECT_EQ(Access::treasury(chain).miner_blocks, Access::treasury(fresh).miner_blocks);
}

TEST_F(BlockAcceptance, FailingBlockIsDroppedAndOldTipRestored) {
    const auto main = main_chain(4);
    add_all(main);
    const auto before = utxos(chain);
    const Block b4 = build_block(main[2].get_hash(), 4, test_key(8).address, {}, 0, 13);
    // Sound on its own bytes, so it is stored; but it spends an output no chain has, which only the
    // reorganisation's replay can tell.
    const TxOut phantom(kReward, test_key(8).pubkey_hash);
    const Transaction ghost = spend(test_key(8), OutPoint(uint256(999), 0), phantom, test_key(2), kReward - 1000);
    const Block b5 = build_block(b4.get_hash(), 5, test_key(8).address, {ghost}, 1000, 13);
    EXPECT_EQ(add(b4), "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(add(b5),
              "Reorg to side chain failed: candidate branch failed validation: block at height 5 failed rules: "
              "UTXO not found for transaction input");
    EXPECT_TRUE(contains(::testing::internal::GetCapturedStderr(), "[Blockchain] Reorg candidate invalid: block at height 5"));
    EXPECT_TRUE(chain.has_block(b4.get_hash())) << "valid, it stays on its side branch";
    EXPECT_FALSE(chain.has_block(b5.get_hash()));
    EXPECT_EQ(chain.get_chain_state().best_hash, main[3].get_hash());
    EXPECT_EQ(utxos(chain), before);
    EXPECT_EQ(add(build_block(main[3].get_hash(), 5, test_key(1).address)), "");

    // After a restart the failing block stays gone (its records left the store too), its parent stays.
    Access::close_store(chain);
    Blockchain again(dir.path());
    ASSERT_TRUE(again.initialize(kGenesisMessage));
    EXPECT_TRUE(again.has_block(b4.get_hash()));
    EXPECT_FALSE(again.has_block(b5.get_hash()));
    EXPECT_EQ(again.get_chain_state().height, 5u);
}

// A branch that fails at its second block, built on a branch stored beside the active one: only the
// failing block and its descendant leave. Every block of the common prefix and of the stored branch is still
// served, a later block of that branch is judged on its own, and the branch wins once it has the most work;
// the same after a restart. The failing block is served from no cache.
TEST_F(BlockAcceptance, FailedReorganisationKeepsEveryValidBlock) {
    const auto prefix = main_chain(2);  // heights 1 and 2
    add_all(prefix);
    auto branch = [&](const uint256& parent, uint32_t from, uint32_t count, int miner, uint64_t offset) {
        std::vector<Block> blocks;
        uint256 prev = parent;
        for (uint32_t h = from; h < from + count; ++h) {
            blocks.push_back(build_block(prev, h, test_key(miner).address, {}, 0, offset));
            prev = blocks.back().get_hash();
        }
        return blocks;
    };
    const auto x = branch(prefix[1].get_hash(), 3, 4, 3, 21);  // active, heights 3..6
    const auto b = branch(prefix[1].get_hash(), 3, 3, 4, 22);  // beside it, heights 3..5
    add_all(x);
    add_all(b);
    ASSERT_EQ(chain.get_chain_state().best_hash, x.back().get_hash());

    // Y forks from B at height 4; its second block spends an output that exists nowhere.
    const Block y5 = build_block(b[1].get_hash(), 5, test_key(5).address, {}, 0, 23);
    const TxOut phantom(kReward, test_key(5).pubkey_hash);
    const Transaction ghost = spend(test_key(5), OutPoint(uint256(4242), 0), phantom, test_key(6), kReward - 1000);
    const Block y6 = build_block(y5.get_hash(), 6, test_key(5).address, {ghost}, 1000, 23);
    const Block y7 = build_block(y6.get_hash(), 7, test_key(5).address, {}, 0, 23);
    EXPECT_EQ(add(y5), "");
    EXPECT_EQ(add(y6), "");
    ASSERT_TRUE(chain.get_block_shared(y6.get_hash())) << "cached while it is a side-branch block";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(contains(add(y7), "candidate branch failed validation: block at height 6"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(chain.get_chain_state().best_hash, x.back().get_hash());

    auto check_kept = [&](const Blockchain& c, const char* when) {
        SCOPED_TRACE(when);
        for (const auto* blocks : {&prefix, &x, &b}) {
            for (const Block& block : *blocks) {
                EXPECT_TRUE(c.get_block(block.get_hash())) << block.height;
                EXPECT_TRUE(c.get_block_shared(block.get_hash())) << block.height;
            }
        }
        EXPECT_TRUE(c.get_block(y5.get_hash())) << "y5 broke no rule";
        for (const Block* gone : {&y6, &y7}) {
            EXPECT_FALSE(c.has_block(gone->get_hash()));
            EXPECT_FALSE(c.get_block(gone->get_hash()));
            EXPECT_FALSE(c.get_block_shared(gone->get_hash())) << "not served from the cache";
        }
        EXPECT_EQ(c.find_fork_height(b.back().get_hash()), 2u);
    };
    check_kept(chain, "after the failure");

    // B's next block is stored on its side branch (as much work as the tip: no switch).
    const auto b_more = branch(b.back().get_hash(), 6, 2, 4, 22);
    BlockRefusal why = BlockRefusal::INVALID;
    EXPECT_EQ(add(b_more[0], &why), "");
    EXPECT_EQ(why, BlockRefusal::NONE);
    EXPECT_EQ(chain.get_chain_state().best_hash, x.back().get_hash());

    Access::close_store(chain);
    Blockchain again(dir.path());
    ASSERT_TRUE(again.initialize(kGenesisMessage));
    check_kept(again, "after a restart");
    EXPECT_TRUE(again.has_block(b_more[0].get_hash()));
    std::string err;
    EXPECT_TRUE(again.add_block(b_more[1], err)) << err;
    EXPECT_EQ(again.get_chain_state().best_hash, b_more[1].get_hash()) << "B has the most work and wins";
    EXPECT_EQ(again.get_chain_state().height, 7u);
    for (uint32_t h = 3; h <= 5; ++h) EXPECT_EQ(again.get_block_by_height(h)->get_hash(), b[h - 3].get_hash());
}

// The chain split found under attack: a mutated copy of a side-branch block, then the honest block and the
// heavier honest branch. The copy is refused before it is stored, and the node ends on the honest branch,
// also after a restart.
TEST_F(BlockAcceptance, MutatedCopyNeverShadowsTheHonestBlock) {
    const auto main = main_chain(3);
    add_all(main);
    const auto [honest, mutated] = honest_and_mutated(main, 7, 11);
    ASSERT_EQ(mutated.get_hash(), honest.get_hash());
    ASSERT_TRUE(mutated.check_merkle_root());
    const uint64_t bytes = stored_bytes();

    BlockRefusal why = BlockRefusal::NONE;
    EXPECT_EQ(add(mutated, &why), "Duplicate transaction");
    EXPECT_EQ(why, BlockRefusal::INVALID);
    EXPECT_FALSE(chain.has_block(honest.get_hash())) << "the hash is not remembered";
    EXPECT_EQ(stored_bytes(), bytes);

    EXPECT_EQ(add(honest, &why), "");
    EXPECT_EQ(why, BlockRefusal::NONE);
    const Block h4 = build_block(honest.get_hash(), 4, test_key(7).address, {}, 0, 11);
    EXPECT_EQ(add(h4), "");
    EXPECT_EQ(chain.get_chain_state().best_hash, h4.get_hash());
    EXPECT_EQ(add(mutated), "Block already exists");

    Access::close_store(chain);
    Blockchain again(dir.path());
    ASSERT_TRUE(again.initialize(kGenesisMessage));
    EXPECT_EQ(again.get_chain_state().best_hash, h4.get_hash());
    EXPECT_EQ(again.get_block(honest.get_hash())->transactions.size(), 3u);
}

// A data directory where an earlier version stored the mutated copy: the reorganisation onto the heavier
// honest branch fails on the copy, which then leaves the index, the store and its block file, so the honest
// block is accepted when it is offered again, and stays after a restart.
TEST_F(BlockAcceptance, CopyStoredUnderOlderRulesIsErasedWhenItFails) {
    const auto main = main_chain(3);
    add_all(main);
    const auto [honest, mutated] = honest_and_mutated(main, 7, 11);
    Access::store_side_unchecked(chain, mutated);
    EXPECT_EQ(add(honest), "Block already exists");

    const Block h4 = build_block(honest.get_hash(), 4, test_key(7).address, {}, 0, 11);
    BlockRefusal why = BlockRefusal::NONE;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(add(h4, &why),
              "Reorg to side chain failed: candidate branch failed validation: block at height 3 failed rules: "
              "Duplicate transaction");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(why, BlockRefusal::INVALID);
    EXPECT_EQ(chain.get_chain_state().best_hash, main[2].get_hash());
    EXPECT_FALSE(chain.has_block(honest.get_hash()));

    // Before the honest copy arrives, a restart must not bring the failed copy back.
    Access::close_store(chain);
    {
        Blockchain again(dir.path());
        ASSERT_TRUE(again.initialize(kGenesisMessage));
        EXPECT_FALSE(again.has_block(honest.get_hash()));
        EXPECT_FALSE(again.has_block(h4.get_hash()));
    }
    Blockchain again(dir.path());
    ASSERT_TRUE(again.initialize(kGenesisMessage));
    std::string err;
    EXPECT_TRUE(again.add_block(honest, err)) << err;
    EXPECT_TRUE(again.add_block(h4, err)) << err;
    EXPECT_EQ(again.get_chain_state().best_hash, h4.get_hash());
    EXPECT_EQ(again.get_block(honest.get_hash())->transactions.size(), 3u);

    Access::close_store(again);
    Blockchain third(dir.path());
    ASSERT_TRUE(third.initialize(kGenesisMessage));
    EXPECT_EQ(third.get_chain_state().best_hash, h4.get_hash());
    EXPECT_EQ(third.get_block(honest.get_hash())->transactions.size(), 3u) << "read past the erased copy";
}

// A side-branch block is stored only when it is everything short of its branch's state: the bits its own
// branch expects and the rules its own bytes decide. Anything else costs the sender and not the node.
TEST_F(BlockAcceptance, SideBranchBlocksAreJudgedBeforeTheyAreStored) {
    const auto main = main_chain(3);
    add_all(main);
    const uint256 parent = main[1].get_hash();  // a branch at height 3 beside block 3
    const TestKey& k2 = test_key(2);
    auto payment = [&](uint32_t n, int64_t value) {
        Transaction tx;
        TxIn in;
        in.prevout = OutPoint(uint256(n), 0);
        tx.inputs.push_back(in);
        tx.outputs.emplace_back(value, k2.pubkey_hash);
        return tx;
    };
    // A block whose coinbase is edited after building.
    auto with_coinbase = [&](const std::function<void(Transaction&)>& edit) {
        Block b = build_block(parent, 3, test_key(6).address, {}, 0, 5, false);
        edit(b.transactions[0]);
        b.transactions[0].cached_txid.reset();
        b.update_merkle_root();
        mine(b);
        return b;
    };
    Transaction distribution;
    distribution.type = TREASURY_DISTRIBUTION;
    TxIn marker;
    marker.prevout = OutPoint(uint256(), DISTRIBUTION_MARKER_INDEX);
    distribution.inputs.push_back(marker);
    distribution.outputs.emplace_back(1, k2.pubkey_hash);
    const Transaction twice = payment(50, 1);

    struct Case {
        const char* what;
        Block block;
        std::string err;
    } cases[] = {
        {"bits its branch does not expect", build_block(parent, 3, test_key(6).address, {}, 0, 5, true, 0x1e0ffffe),
         "Incorrect difficulty bits (expected 0x1e0fffff, got 0x1e0ffffe)"},
        {"a mutated copy", honest_and_mutated(main, 6, 5).second, "Duplicate transaction"},
        {"a negative output", build_block(parent, 3, test_key(6).address, {payment(51, -1)}, 0, 5),
         "Invalid transaction in block [1]: Output value out of range"},
        {"one output spent twice", build_block(parent, 3, test_key(6).address, {twice, payment(52, 2)}, 0, 5),
         "Double-spend within block"},
        {"coinbase paying a second address",
         with_coinbase([&](Transaction& cb) { cb.outputs.emplace_back(10'000'000'000, k2.pubkey_hash); }),
         "Coinbase has unexpected outputs"},
        {"coinbase above the subsidy", with_coinbase([](Transaction& cb) { cb.outputs[0].value += 1; }),
         "Coinbase miner output exceeds block reward (800000001 > 800000000)"},
        {"a distribution at height 3", build_block(parent, 3, test_key(6).address, {distribution}, 0, 5),
         "TREASURY_DISTRIBUTION tx found at non-distribution height 3"},
    };
    // The double spend needs a second transaction naming the same outpoint.
    cases[3].block.transactions[2].inputs[0].prevout = twice.inputs[0].prevout;
    cases[3].block.transactions[2].cached_txid.reset();
    cases[3].block.update_merkle_root();
    mine(cases[3].block);

    const uint64_t bytes = stored_bytes();
    for (const Case& c : cases) {
        BlockRefusal why = BlockRefusal::NONE;
        EXPECT_EQ(add(c.block, &why), c.err) << c.what;
        EXPECT_EQ(why, BlockRefusal::INVALID) << c.what;
        EXPECT_FALSE(chain.has_block(c.block.get_hash())) << c.what;
    }
    EXPECT_EQ(stored_bytes(), bytes) << "nothing was stored";
    EXPECT_EQ(chain.get_chain_state().best_hash, main[2].get_hash());
    EXPECT_EQ(add(build_block(parent, 3, test_key(6).address, {}, 0, 5)), "") << "a sound side block is stored";
}

// Depth limit of a reorganisation. The active chain here is synthetic (connected through the test seam) and
// carries almost no work per block, so that one mined block outweighs 720 of them: the depth rule is tested
// without mining a long branch.
TEST_F(BlockAcceptance, ReorganisationDepthLimitOverLowWorkChain) {
    constexpr uint32_t kLowWorkBits = 0x207fffff;
    auto low_work_chain = [](Blockchain& c) {
        std::vector<Block> blocks;
        uint256 prev = c.get_chain_state().best_hash;
        for (uint32_t h = 1; h <= 721; ++h) {
            blocks.push_back(build_block(prev, h, test_key(1).address, {}, 0, 0, false, kLowWorkBits));
            Access::connect_unchecked(c, blocks.back());
            prev = blocks.back().get_hash();
        }
        return blocks;
    };
    const auto low = low_work_chain(chain);
    ASSERT_EQ(chain.get_chain_state().height, 721u);

    // A mined block on block 1 outweighs the 720 above it: accepted.
    const Block c2 = build_block(low[0].get_hash(), 2, test_key(9).address, {}, 0, 17);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(add(c2), "");
    EXPECT_TRUE(contains(::testing::internal::GetCapturedStdout(),
                         "[Blockchain] REORG: fork at height 1, disconnecting 720 block(s), connecting 1 block(s)\n"));
    EXPECT_EQ(chain.get_chain_state().best_hash, c2.get_hash());

    // On another chain of the same kind, a mined block on genesis would disconnect 721: refused, unchanged.
    TempDir dir2;
    Blockchain other(dir2.path());
    ASSERT_TRUE(other.initialize(kGenesisMessage));
    const auto low2 = low_work_chain(other);
    const Block d1 = build_block(genesis().get_hash(), 1, test_key(9).address, {}, 0, 19);
    std::string err;
    BlockRefusal why = BlockRefusal::NONE;
    EXPECT_FALSE(other.add_block(d1, err, &why));
    EXPECT_EQ(err, "Side branch forks too deep (reorg depth 721 exceeds maximum of 720)");
    EXPECT_EQ(why, BlockRefusal::INVALID);
    EXPECT_EQ(other.get_chain_state().best_hash, low2.back().get_hash());
    EXPECT_EQ(other.get_chain_state().height, 721u);
    EXPECT_FALSE(other.has_block(d1.get_hash())) << "a branch that can never win is not stored";
}

// Block files that refuse their writes after a given number of appends, as a disk failing between two blocks.
class FailingBlockFiles : public leveldb::EnvWrapper {
public:
    FailingBlockFiles() : leveldb::EnvWrapper(leveldb::Env::Default()) {}
    int appends_left = -1;  // negative: every append succeeds
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override {
        if (std::filesystem::path(name).filename().string().rfind("blk", 0) == 0 && appends_left >= 0 &&
            appends_left-- == 0)
            return leveldb::Status::IOError(name, "Input/output error");
        return target()->NewAppendableFile(name, result);
    }
};

// A held orphan block is offered again once its parent is connected. Its sender is charged only when that
// shows the block itself breaks a rule; an orphan found known meanwhile (another peer's copy was connected
// while it was checked again) or not judged (the node's own disk failed) charges nobody.
TEST_F(BlockAcceptance, HeldOrphanChargesItsSenderOnlyWhenItIsInvalid) {
    const auto main = main_chain(2);
    const Block honest = honest_and_mutated(main, 7, 11).first;  // height 3 on main[1], with two payments
    Block wrong_height = honest;
    wrong_height.height = 9;
    ASSERT_EQ(wrong_height.get_hash(), honest.get_hash());
    const Block wrong_bits = build_block(main[1].get_hash(), 3, test_key(7).address, {}, 0, 5, true, 0x1e0ffffe);

    enum class Meanwhile { nothing, other_peer_delivers, disk_fails };
    struct Case {
        const char* what;
        std::vector<std::pair<Block, std::string>> held;  // block, sender
        Meanwhile meanwhile;
        std::string refused;  // the rejection the log shows ("" for none)
        std::vector<std::string> charged;
        uint32_t height;
    } cases[] = {
        {"connected", {{honest, "a"}}, Meanwhile::nothing, "", {}, 3},
        {"known: another peer's copy connected first", {{honest, "a"}}, Meanwhile::other_peer_delivers,
         "Block already exists", {}, 3},
        {"not now: the node's disk fails", {{honest, "a"}}, Meanwhile::disk_fails, "Failed to save block to disk", {}, 2},
        {"invalid: wrong height, then the honest copy", {{wrong_height, "liar"}, {honest, "a"}}, Meanwhile::nothing,
         "Invalid block height (parent at 2, block claims 9)", {"liar"}, 3},
        {"invalid: wrong bits", {{wrong_bits, "liar"}}, Meanwhile::nothing,
         "Incorrect difficulty bits (expected 0x1e0fffff, got 0x1e0ffffe)", {"liar"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir where;
        FailingBlockFiles disk;
        Mempool mempool{10'000'000};
        Blockchain node(where.path(), &mempool, ChainEnv{.files = &disk});
        ASSERT_TRUE(node.initialize(kGenesisMessage));
        std::string err;
        ASSERT_TRUE(node.add_block(main[0], err)) << err;
        std::vector<std::string> charged;
        bool delivered = false;
        node.set_orphan_refused_handler([&](const std::string& source) { charged.push_back(source); });
        for (const auto& [block, sender] : c.held) {
            BlockRefusal why = BlockRefusal::NONE;
            EXPECT_FALSE(node.add_block(block, err, &why, sender));
            ASSERT_EQ(why, BlockRefusal::ORPHAN) << err;
        }
        ASSERT_EQ(Access::orphan_count(node), c.held.size());
        if (c.meanwhile == Meanwhile::disk_fails) disk.appends_left = 1;  // the parent's record, then no more
        if (c.meanwhile == Meanwhile::other_peer_delivers) {
            // The first check of the orphan's payments, on its second offer, lets another peer's copy in first
            // (the parent has none; the runner is copied for each block, so the flag lives outside it).
            Access::set_script_runner(node, [&](size_t n, const std::function<bool(size_t)>& check) {
                if (n > 0 && !std::exchange(delivered, true)) {
                    std::thread other([&] {
                        std::string other_err;
                        EXPECT_TRUE(node.add_block(honest, other_err, nullptr, "b")) << other_err;
                    });
                    other.join();
                }
                return run_in_order(n, check);
            });
        }

        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(node.add_block(main[1], err)) << err;
        ::testing::internal::GetCapturedStdout();
        const std::string log = ::testing::internal::GetCapturedStderr();
        if (c.refused.empty()) {
            EXPECT_FALSE(contains(log, "Orphan block rejected")) << log;
        } else {
            EXPECT_TRUE(contains(log, "[Blockchain] Orphan block rejected: " + c.refused + "\n")) << log;
        }
        EXPECT_EQ(charged, c.charged);
        EXPECT_EQ(node.get_chain_state().height, c.height);
        EXPECT_EQ(Access::orphan_count(node), 0u);
        Access::set_script_runner(node, nullptr);
        node.set_orphan_refused_handler({});
    }
}

// The same limit on real mined chains, cached in the build tree: the main chain (blocks 1..723) and a branch
// from block 1 (blocks 2..722) mined by another key. Mining them the first time takes a minute with the
// CPU's SHA extensions and far longer without, so it runs only where they exist.
TEST_F(BlockAcceptance, ReorganisationDepthLimit) {
    if (!mining::cpu_has_sha_ni()) GTEST_SKIP() << "mining the fixture needs the CPU's SHA extensions";
    const auto main = main_chain(723);
    const auto branch = cached_branch(kCache, "branch-from-1", main[0].get_hash(), 1, 721, 9, 17);
    add_all(main, 0, 721);
    ASSERT_EQ(chain.get_chain_state().height, 721u);
    chain.wait_for_snapshot_worker();  // the snapshot is written beside the block path
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/snapshot.dat")) << "written at height 500";

    // 721 branch blocks outweigh the 720 main blocks above block 1: 720 blocks are disconnected.
    add_all(branch, 0, 720);
    EXPECT_EQ(chain.get_chain_state().best_hash, main[720].get_hash());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(add(branch[720]), "");
    EXPECT_TRUE(contains(::testing::internal::GetCapturedStdout(),
                         "[Blockchain] REORG: fork at height 1, disconnecting 720 block(s), connecting 721 block(s)\n"));
    EXPECT_EQ(chain.get_chain_state().best_hash, branch[720].get_hash());
    EXPECT_EQ(chain.get_chain_state().height, 722u);

    // The old branch comes back with more blocks: switching to it would disconnect 721, so they are not
    // even stored.
    EXPECT_EQ(add(main[721]), "Side branch forks too deep (reorg depth 721 exceeds maximum of 720)");
    EXPECT_EQ(chain.get_chain_state().best_hash, branch[720].get_hash());
    EXPECT_FALSE(chain.has_block(main[721].get_hash()));
}

}  // namespace
}  // namespace zelmor
