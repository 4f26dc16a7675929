// A node killed at any moment while it adds blocks starts again on the same directory without repair.
#include "chain/blockchain.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace zelmor {
namespace {

using namespace testsupport;

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";

// Runs in the child: adds the blocks it does not have yet, saving a snapshot every `snapshot_every` blocks
// (as often as possible, to be killed in the middle of one as well). Writes its height to `progress` (4 bytes,
// native order) once start-up is over and again after each block that add_block acknowledged, so that the
// parent can aim its kill at a point of the run and knows what the chain had acknowledged when it died.
[[noreturn]] void child_adds_blocks(const std::string& dir, const std::vector<Block>& blocks, int snapshot_every,
                                    int progress) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    auto report = [progress](uint32_t height) {
        if (::write(progress, &height, sizeof height) != static_cast<ssize_t>(sizeof height)) _exit(4);
    };
    Blockchain chain(dir);
    if (!chain.initialize(kGenesisMessage)) _exit(2);
    report(chain.get_chain_state().height);
    for (size_t i = chain.get_chain_state().height; i < blocks.size(); ++i) {
        std::string err;
        if (!chain.add_block(blocks[i], err)) _exit(3);
        report(static_cast<uint32_t>(i + 1));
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

// A child adding blocks, the read end of its progress pipe, and what it reported so far.
struct Child {
    pid_t pid = -1;
    int progress = -1;
    uint32_t reports = 0;
    uint32_t acknowledged = 0;  // the last height it reported
    std::vector<uint8_t> partial;
};

Child spawn_child(const std::string& dir, const std::vector<Block>& blocks, int snapshot_every) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        child_adds_blocks(dir, blocks, snapshot_every, fds[1]);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    Child child;
    child.pid = pid;
    child.progress = fds[0];
    return child;
}

// Reads progress reports until `reports` more have come, or until the child's end of the pipe is closed
// (it ended or was killed: everything it wrote before is still read).
void await_progress(Child& child, uint32_t reports = UINT32_MAX) {
    uint8_t buf[256];
    const uint32_t target = reports == UINT32_MAX ? UINT32_MAX : child.reports + reports;
    while (child.reports < target) {
        // No more than the reports awaited, so that a kill aimed after them is not pushed later.
        size_t want = sizeof buf;
        if (target != UINT32_MAX) {
            want = std::min<size_t>(want, (target - child.reports) * sizeof(uint32_t) - child.partial.size());
        }
        const ssize_t n = ::read(child.progress, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        child.partial.insert(child.partial.end(), buf, buf + n);
        size_t used = 0;
        for (; used + sizeof(uint32_t) <= child.partial.size(); used += sizeof(uint32_t)) {
            std::memcpy(&child.acknowledged, child.partial.data() + used, sizeof(uint32_t));
            ++child.reports;
        }
        child.partial.erase(child.partial.begin(), child.partial.begin() + static_cast<std::ptrdiff_t>(used));
    }
}

TEST(ChainCrash, KilledWhileAddingBlocksRestartsConsistently) {
    const std::vector<Block> blocks = cached_main_chain(kCache, 150);

    // How long an undisturbed child takes to start and then per block, so that each kill can be aimed at
    // any point of a start-up or of the addition of one block (and its snapshot).
    int64_t startup_us = 0;
    int64_t block_us = 0;
    {
        TempDir probe;
        const auto begin = std::chrono::steady_clock::now();
        Child child = spawn_child(probe.path(), blocks, 3);
        ASSERT_GT(child.pid, 0);
        await_progress(child, 1);
        const auto started = std::chrono::steady_clock::now();
        await_progress(child, static_cast<uint32_t>(blocks.size()));
        const auto end = std::chrono::steady_clock::now();
        ::close(child.progress);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(child.acknowledged, blocks.size());
        ASSERT_EQ(restart_and_check(probe.path(), blocks, "undisturbed"), blocks.size());
        using std::chrono::microseconds;
        startup_us = std::chrono::duration_cast<microseconds>(started - begin).count();
        block_us = std::chrono::duration_cast<microseconds>(end - started).count() / static_cast<int64_t>(blocks.size());
    }

    std::mt19937 rng(20240101);
    int killed_midway = 0;
    for (int round = 0; round < 10; ++round) {
        // Two lives on one directory: the second child starts from what the first one left, and is killed
        // too. One kill in four falls in the start-up (over a directory a kill may have left in any state),
        // the others after a random number of the child's own blocks, within the next one. After each kill
        // every block that either life had acknowledged must still be there.
        TempDir dir;
        uint32_t acknowledged = 0;
        for (int life = 0; life < 2; ++life) {
            const std::string where = "round " + std::to_string(round) + " life " + std::to_string(life);
            Child child = spawn_child(dir.path(), blocks, round % 2 ? 3 : 0);
            ASSERT_GT(child.pid, 0) << where;
            if (rng() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % (startup_us + 1)));
            } else {
                const uint32_t after = 1 + static_cast<uint32_t>(rng() % (blocks.size() - 1));
                await_progress(child, 1 + after);  // the start-up, then `after` blocks
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % (block_us + 1)));
            }
            ::kill(child.pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
            await_progress(child);  // what it reported before it died
            ::close(child.progress);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0) << where;
            }
            acknowledged = std::max(acknowledged, child.acknowledged);
            const uint32_t height = restart_and_check(dir.path(), blocks, where);
            EXPECT_GE(height, acknowledged) << where << ": blocks acknowledged before the kill are gone";
            if (height > 0 && height < blocks.size()) ++killed_midway;
        }
    }
    EXPECT_GT(killed_midway, 0) << "no kill fell while blocks were being added";
}

}  // namespace
}  // namespace zelmor
