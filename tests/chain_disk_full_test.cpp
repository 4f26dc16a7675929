// A full disk under the chain's files, through an environment that cuts writes at any byte: the block being
// stored is refused, the chain returns to what the store holds and refuses blocks until the store can be
// written again, nothing acknowledged is lost across a restart, and the chain goes on once space is back.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"
#include "support/fault_env.h"

#include <gtest/gtest.h>

#include <memory>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override { open(&env); }
    void open(leveldb::Env* with) {
        chain = std::make_unique<Blockchain>(dir.path(), &pool, ChainEnv{.files = with});
        ASSERT_TRUE(chain->initialize(kGenesisMessage));
    }
    // A restart on the real disk.
    void restart() {
        chain.reset();
        open(nullptr);
    }
    std::string add(const Block& b, BlockRefusal* why = nullptr) {
        std::string err;
        return chain->add_block(b, err, why) ? "" : err;
    }
    // The bytes the block's record takes in its block file.
    static int64_t record_size(const Block& b) { return 4 + static_cast<int64_t>(b.serialize().size()); }
    std::vector<std::vector<uint8_t>> utxos() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [op, txo] : chain->utxo_set.get_all()) {
            out.push_back(op.serialize());
            out.push_back(txo.serialize());
        }
        return out;
    }

    TempDir dir;
    FaultEnv env;  // outlives the chain that writes through it
    Mempool pool{10'000'000};
    std::unique_ptr<Blockchain> chain;
};

// The disk fills at every kind of point: inside the block file's record (negative cuts: the store is never
// reached), at the start of the store's log record, inside its header and inside its payload.
TEST_F(FullDisk, CutAnywhereLosesNothingAcknowledgedAndTheChainGoesOn) {
    const auto main = cached_main_chain(kCache, 14);
    for (size_t i = 0; i < 2; ++i) ASSERT_EQ(add(main[i]), "");
    size_t next = 2;  // main[i] sits at height i + 1

    for (int64_t cut : {-1000, -5, 0, 1, 6, 7, 40, 150}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        const Block& b = main[next];
        const auto before = utxos();
        env.set_space(std::max<int64_t>(0, record_size(b) + cut));
        BlockRefusal why = BlockRefusal::NONE;
        ::testing::internal::CaptureStderr();
        const std::string err = add(b, &why);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_GT(env.failures(), 0u);
        EXPECT_EQ(why, BlockRefusal::NOT_NOW) << err;
        EXPECT_FALSE(chain->has_block(b.get_hash()));
        EXPECT_EQ(chain->get_chain_state().height, next) << "not acknowledged";
        EXPECT_EQ(chain->get_chain_state().best_hash, main[next - 1].get_hash());
        EXPECT_EQ(utxos(), before) << "rolled back";

        if (cut < 0) {
            EXPECT_EQ(err, "Failed to save block to disk");
        } else {
            EXPECT_TRUE(starts_with(err, "Failed to save chain state (write failed: ")) << err;
            EXPECT_NE(log.find("blocks are refused until it can be written again"), std::string::npos) << log;
            // Still full: the store cannot be reopened, every block is refused and nothing is written.
            env.set_space(0);
            ::testing::internal::CaptureStderr();
            EXPECT_TRUE(starts_with(add(b, &why), "Chain-state store unavailable (")) << "store still broken";
            EXPECT_FALSE(chain->save_state()) << "a shutdown now must report the failed save";
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(why, BlockRefusal::NOT_NOW);
        }
        // Space is back: the store is reopened, verified and written, and the same block goes in.
        env.unlimited();
        EXPECT_EQ(add(b, &why), "");
        EXPECT_EQ(chain->get_chain_state().best_hash, b.get_hash());
        ++next;
    }
    ASSERT_EQ(add(main[next]), "");
    ++next;

    restart();
    EXPECT_EQ(chain->get_chain_state().height, next);
    EXPECT_EQ(chain->get_chain_state().best_hash, main[next - 1].get_hash());
    for (size_t i = 0; i < next; ++i) EXPECT_TRUE(chain->get_block(main[i].get_hash())) << i;
    EXPECT_EQ(add(main[next]), "");
}

// A full disk while a heavier branch is being switched to: the switch is undone, the old tip and its state
// come back, and the same branch wins once space is back, also across a restart.
TEST_F(FullDisk, FailedSaveAfterAReorganisationReturnsToTheStoredTip) {
    const auto main = cached_main_chain(kCache, 3);
    for (const Block& b : main) ASSERT_EQ(add(b), "");
    const auto before = utxos();
    const Block b3 = build_block(main[1].get_hash(), 3, test_key(6).address, {}, 0, 23);
    const Block b4 = build_block(b3.get_hash(), 4, test_key(6).address, {}, 0, 23);
    ASSERT_EQ(add(b3), "");  // equal work: stored beside block 3

    env.set_space(record_size(b4) + 20);
    BlockRefusal why = BlockRefusal::NONE;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(starts_with(add(b4, &why), "Failed to save chain state ("));
    ::testing::internal::GetCapturedStdout();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Blockchain] Rolled back to the stored tip at height 3"), std::string::npos) << log;
    EXPECT_EQ(why, BlockRefusal::NOT_NOW);
    EXPECT_EQ(chain->get_chain_state().best_hash, main[2].get_hash());
    EXPECT_EQ(utxos(), before);
    EXPECT_FALSE(chain->has_block(b4.get_hash()));
    EXPECT_TRUE(chain->has_block(b3.get_hash())) << "stored before the disk filled";

    env.unlimited();
    EXPECT_EQ(add(b4), "");
    EXPECT_EQ(chain->get_chain_state().best_hash, b4.get_hash());
    restart();
    EXPECT_EQ(chain->get_chain_state().best_hash, b4.get_hash());
    EXPECT_TRUE(chain->has_block(main[2].get_hash()));
}

}  // namespace
}  // namespace zelmor
