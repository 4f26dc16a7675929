// A node killed at any moment while it adds blocks starts again on the same directory without repair.
#include "chain/blockchain.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

namespace zelmor {
namespace {

using namespace testsupport;

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";

// Runs in the child: adds the blocks it does not have yet, saving a snapshot every `snapshot_every` blocks
// (as often as possible, to be killed in the middle of one as well).
[[noreturn]] void child_adds_blocks(const std::string& dir, const std::vector<Block>& blocks, int snapshot_every) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    Blockchain chain(dir);
    if (!chain.initialize(kGenesisMessage)) _exit(2);
    for (size_t i = chain.get_chain_state().height; i < blocks.size(); ++i) {
        std::string err;
        if (!chain.add_block(blocks[i], err)) _exit(3);
        if (snapshot_every && i % snapshot_every == 0) chain.save_snapshot();
    }
    _exit(0);
}

// Height the directory starts at after a kill, checked against the blocks it was given.
uint32_t restart_and_check(const std::string& dir, const std::vector<Block>& blocks, const std::string& where) {
    Blockchain chain(dir);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool ok = chain.initialize(kGenesisMessage);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << where << "\n" << err;
    if (!ok) return 0;
    const ChainState state = chain.get_chain_state();
    EXPECT_LE(state.height, blocks.size()) << where;
    if (state.height > blocks.size()) return 0;
    EXPECT_EQ(state.best_hash, state.height ? blocks[state.height - 1].get_hash() : genesis().get_hash()) << where;
    EXPECT_EQ(state.total_supply, 800'000'000ll * (state.height + 1)) << where;
    EXPECT_EQ(chain.utxo_set.size(), state.height + 1u) << where;
    for (uint32_t h = 1; h <= state.height; ++h) {
        EXPECT_TRUE(chain.get_block_by_height(h)) << where << " height " << h;
    }
    return state.height;
}

pid_t spawn_child(const std::string& dir, const std::vector<Block>& blocks, int snapshot_every) {
    const pid_t pid = fork();
    if (pid == 0) child_adds_blocks(dir, blocks, snapshot_every);
    return pid;
}

TEST(ChainCrash, KilledWhileAddingBlocksRestartsConsistently) {
    const std::vector<Block> blocks = cached_main_chain(kCache, 150);

    // How long an undisturbed child takes, so that the kills fall anywhere within its run.
    int64_t full_run_us = 0;
    {
        TempDir probe;
        const auto begin = std::chrono::steady_clock::now();
        const pid_t pid = spawn_child(probe.path(), blocks, 3);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        full_run_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin)
                          .count();
        ASSERT_EQ(restart_and_check(probe.path(), blocks, "undisturbed"), blocks.size());
    }

    std::mt19937 rng(20240101);
    int killed_midway = 0;
    for (int round = 0; round < 10; ++round) {
        // Two lives on one directory: the second child starts from what the first one left, and is killed
        // too (during its start-up or its own additions).
        TempDir dir;
        for (int life = 0; life < 2; ++life) {
            const std::string where = "round " + std::to_string(round) + " life " + std::to_string(life);
            const pid_t pid = spawn_child(dir.path(), blocks, round % 2 ? 3 : 0);
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % (full_run_us + 1)));
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0) << where;
            }
            const uint32_t height = restart_and_check(dir.path(), blocks, where);
            if (height > 0 && height < blocks.size()) ++killed_midway;
        }
    }
    EXPECT_GT(killed_midway, 0) << "no kill fell while blocks were being added";
}

}  // namespace
}  // namespace zelmor
