// The snapshot is a shortcut for the next start and never costs a block: a disk too small for it keeps
// taking blocks and starts again without help, a failed write leaves nothing behind, the block that calls for
// a snapshot is answered before it is written, and an older image never replaces a newer one.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"
#include "support/fault_env.h"

#include <gtest/gtest.h>
#include <leveldb/env.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;
using namespace std::chrono_literals;

// Generous: each wait is over as soon as the awaited thing happens.
constexpr auto kDeadline = 30s;

// Connects, without checks, blocks that fan a payment out to `outputs` fresh key hashes (a large snapshot
// from little block data: each output costs the snapshot its entry and an address-index entry), then saves
// the store. Returns the tip block.
Block grow_state(Blockchain& chain, uint64_t outputs, uint32_t per_block = 20'000) {
    std::mt19937_64 random(7);
    Block tip = genesis();
    uint64_t made = 0;
    for (uint32_t h = 1; made < outputs; ++h) {
        const uint64_t n = std::min<uint64_t>(per_block, outputs - made);
        made += n;
        tip = build_block(tip.get_hash(), h, test_key(1).address, {random_fan_out(random, 1'700'000'000 + h, n, 1000)},
                          0, 0, false);
        Access::connect_unchecked(chain, tip);
    }
    EXPECT_TRUE(chain.save_state());
    return tip;
}

// A mined block on `tip`, as a miner would submit it.
Block next_block(const Block& tip, uint64_t offset = 0) {
    return build_block(tip.get_hash(), tip.height + 1, test_key(2).address, {}, 0, offset);
}

// Empty blocks connected without checks up to height 499, and the store saved: the next block calls for a
// snapshot. Returns the tip block.
Block empty_blocks_to_499(Blockchain& chain) {
    Block tip = genesis();
    for (uint32_t h = 1; h < 500; ++h) {
        tip = build_block(tip.get_hash(), h, test_key(1).address, {}, 0, 0, false);
        Access::connect_unchecked(chain, tip);
    }
    EXPECT_TRUE(chain.save_state());
    return tip;
}

std::string add(Blockchain& chain, const Block& b) {
    std::string err;
    return chain.add_block(b, err) ? "" : err;
}

std::string captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

// A tmpfs of `bytes` mounted for the test's lifetime (needs root; otherwise `mounted` is false).
class SmallDisk {
public:
    SmallDisk(const std::string& where, uint64_t bytes) : path_(where) {
        std::filesystem::create_directories(where);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = geteuid() == 0 && ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    uint64_t free_bytes() const { return std::filesystem::space(path_).available; }

private:
    std::string path_;
    bool mounted_ = false;
};

// A disk of 8 MB holds the blocks of 60,000 outputs (about 2 MB) but not their snapshot (about 8 MB): the
// write is skipped (or, when made all the same, fails on the full disk and is cleaned up), every later
// block is taken, and a node left with a stale temporary file on a full disk starts again by replay.
TEST(SnapshotDisk, ASmallDiskKeepsTakingBlocksAndStartsAgainWithoutHelp) {
    TempDir dir;
    SmallDisk disk(dir.path() + "/mnt", 8 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root; the fault-injecting disk below covers the rest";
    const std::string data = dir.path() + "/mnt/node";
    const std::string tmp = data + "/snapshot.dat.tmp";
    Block tip;
    {
        Blockchain chain(data);
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        tip = grow_state(chain, 60'000);

        // Skipped for want of room, with a line that says so.
        const std::string skipped = captured([&] { EXPECT_TRUE(chain.save_snapshot()); });
        EXPECT_NE(skipped.find("[Blockchain] Snapshot skipped at height "), std::string::npos) << skipped;
        EXPECT_FALSE(std::filesystem::exists(tmp));
        Block b = next_block(tip);
        ASSERT_EQ(add(chain, b), "");
        tip = b;

        // Made all the same, on the real disk, which fills: the write fails, says why, and leaves no file
        // behind.
        Access::skip_snapshot_space_check(chain);
        const std::string failed = captured([&] { EXPECT_FALSE(chain.save_snapshot()); });
        EXPECT_NE(failed.find("[Blockchain] Snapshot not written at height "), std::string::npos) << failed;
        EXPECT_FALSE(std::filesystem::exists(tmp));
        EXPECT_FALSE(std::filesystem::exists(data + "/snapshot.dat"));
        for (int i = 0; i < 3; ++i) {
            b = next_block(tip);
            ASSERT_EQ(add(chain, b), "") << "block " << b.height << " after the failed snapshot";
            tip = b;
        }
    }

    // What an interrupted write leaves on a disk it filled: start-up removes it and replays.
    {
        std::ofstream leftover(tmp, std::ios::binary);
        const std::vector<char> chunk(64 * 1024, 'x');
        while (leftover.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
        }
    }
    ASSERT_TRUE(std::filesystem::exists(tmp));
    ASSERT_LT(disk.free_bytes(), 64u * 1024);
    Blockchain again(data);
    ASSERT_TRUE(again.initialize(kGenesisMessage)) << "the node must start without a repair by hand";
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(again.get_chain_state().best_hash, tip.get_hash());
    EXPECT_GE(again.utxo_set.size(), 60'000u);
    EXPECT_EQ(add(again, next_block(tip)), "");
}

// A chain on a disk that can be made to fill, grown to `outputs` and with one snapshot written.
struct SnapshottedOnFaultyDisk {
    TempDir dir;
    FaultEnv env;
    std::string tmp = dir.path() + "/snapshot.dat.tmp";
    std::unique_ptr<Blockchain> chain_owner;
    Block tip;

    void start(uint64_t outputs) {
        chain_owner = std::make_unique<Blockchain>(dir.path(), nullptr, ChainEnv{.files = &env});
        ASSERT_TRUE(chain_owner->initialize(kGenesisMessage));
        tip = grow_state(*chain_owner, outputs);
        ASSERT_TRUE(chain_owner->save_snapshot());
    }
};

// The same without a real small disk: a write that fails part-way (the disk under the chain fills) removes its
// temporary file, reports the reason, keeps the previous snapshot, and the next block is taken.
TEST(SnapshotDisk, AFailedWriteRemovesItsTemporaryFileAndKeepsThePreviousSnapshot) {
    SnapshottedOnFaultyDisk faulty;
    ASSERT_NO_FATAL_FAILURE(faulty.start(5'000));
    auto& [dir, env, tmp, chain_owner, tip] = faulty;
    Blockchain& chain = *chain_owner;
    const uintmax_t previous = std::filesystem::file_size(dir.path() + "/snapshot.dat");

    Block b = next_block(tip);
    ASSERT_EQ(add(chain, b), "");
    env.set_space(100'000);  // the image takes several hundred KB
    const std::string failed = captured([&] { EXPECT_FALSE(chain.save_snapshot()); });
    EXPECT_NE(failed.find("[Blockchain] Snapshot not written at height " + std::to_string(b.height)),
              std::string::npos)
        << failed;
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/snapshot.dat"), previous);

    env.unlimited();
    EXPECT_EQ(add(chain, next_block(b)), "");
    chain_owner.reset();
    Blockchain restarted(dir.path());
    ASSERT_TRUE(restarted.initialize(kGenesisMessage));
    EXPECT_TRUE(Access::snapshot_loaded(restarted)) << "the previous snapshot still loads";
    EXPECT_EQ(restarted.get_chain_state().height, b.height + 1);
}

// A state whose file spans several of the background writeback's steps (some 24 MB), so that its data is
// being written out while the disk under the chain fills: the refused write still removes its temporary file
// and keeps the previous snapshot, and once there is room again the whole file is written and loads.
TEST(SnapshotDisk, AFailureAfterTheDataStartedReachingTheDiskKeepsThePreviousSnapshot) {
    SnapshottedOnFaultyDisk faulty;
    ASSERT_NO_FATAL_FAILURE(faulty.start(2'000));
    auto& [dir, env, tmp, chain_owner, tip] = faulty;
    Blockchain& chain = *chain_owner;
    const std::string previous = [&] {
        std::ifstream in(dir.path() + "/snapshot.dat", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    // About 130 bytes per output: some 24 MB of file.
    std::mt19937_64 random(5);
    for (int i = 0; i < 9; ++i) {
        tip = build_block(tip.get_hash(), tip.height + 1, test_key(1).address,
                          {random_fan_out(random, 1'800'000'000 + tip.height, 20'000, 1000)}, 0, 0, false);
        Access::connect_unchecked(chain, tip);
    }
    ASSERT_TRUE(chain.save_state());
    env.set_space(20 << 20);
    const std::string failed = captured([&] { EXPECT_FALSE(chain.save_snapshot()); });
    EXPECT_NE(failed.find("[Blockchain] Snapshot not written at height " + std::to_string(tip.height)),
              std::string::npos)
        << failed;
    EXPECT_GT(env.failures(), 0u) << "the file fitted; the test no longer reaches a refused write";
    EXPECT_FALSE(std::filesystem::exists(tmp));
    {
        std::ifstream in(dir.path() + "/snapshot.dat", std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == previous) << "the previous snapshot changed";
    }

    env.unlimited();
    ASSERT_TRUE(chain.save_snapshot());
    EXPECT_GT(std::filesystem::file_size(dir.path() + "/snapshot.dat"), uintmax_t{20} << 20);
    const uint64_t outputs = chain.utxo_set.size();
    chain_owner.reset();
    Blockchain restarted(dir.path());
    ASSERT_TRUE(restarted.initialize(kGenesisMessage));
    EXPECT_TRUE(Access::snapshot_loaded(restarted));
    EXPECT_EQ(restarted.get_chain_state().best_hash, tip.get_hash());
    EXPECT_EQ(restarted.utxo_set.size(), outputs);
}

// A write that throws part-way (here an entry of the set that cannot be encoded; in a node, memory that
// cannot be had for the walk) fails like any refused write: no temporary file stays, the previous snapshot
// is kept and loads, and the caller (a clean stop) gets false instead of an exception.
TEST(SnapshotDisk, AWriteThatThrowsPartWayLeavesNoTemporaryFileAndKeepsThePreviousSnapshot) {
    TempDir dir;
    const std::string tmp = dir.path() + "/snapshot.dat.tmp";
    auto chain_owner = std::make_unique<Blockchain>(dir.path());
    Blockchain& chain = *chain_owner;
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    const Block tip = grow_state(chain, 5'000);
    ASSERT_TRUE(chain.save_snapshot());
    const uintmax_t previous = std::filesystem::file_size(dir.path() + "/snapshot.dat");
    const Block b = next_block(tip);
    ASSERT_EQ(add(chain, b), "");

    // Last in outpoint order, so that the entries before it are in the file when it throws.
    OutPoint last;
    last.txid.data.fill(0xFF);
    TxOut unencodable;
    unencodable.value = 1;
    unencodable.pubkey_hash = std::vector<uint8_t>(20, 7);
    unencodable.message.emplace();
    unencodable.message->ciphertext.assign(70'000, 1);
    chain.utxo_set.add_utxo(last, unencodable);

    bool saved = true;
    const std::string failed = captured([&] { EXPECT_NO_THROW(saved = chain.save_snapshot()); });
    EXPECT_FALSE(saved);
    EXPECT_NE(failed.find("[Blockchain] Snapshot not written at height " + std::to_string(b.height)),
              std::string::npos)
        << failed;
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/snapshot.dat"), previous);

    chain_owner.reset();
    Blockchain restarted(dir.path());
    ASSERT_TRUE(restarted.initialize(kGenesisMessage));
    EXPECT_TRUE(Access::snapshot_loaded(restarted)) << "the previous snapshot still loads";
    EXPECT_EQ(restarted.get_chain_state().best_hash, b.get_hash());
}

// A block whose height calls for a snapshot is answered before the snapshot is written: here the temporary
// file is a pipe nobody reads, so a write made on the block's path would never end.
TEST(SnapshotDisk, TheBlockThatCallsForASnapshotIsAnsweredBeforeItIsWritten) {
    TempDir dir;
    Blockchain chain(dir.path());
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    const Block tip = empty_blocks_to_499(chain);
    const std::string fifo = dir.path() + "/snapshot.dat.tmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const Block b500 = next_block(tip);
    auto answer = std::async(std::launch::async, [&] { return add(chain, b500); });
    const bool prompt = answer.wait_for(kDeadline) == std::future_status::ready;

    // Whoever holds the pipe gets a reader, so the write ends (and the test with it) either way.
    std::thread drain([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        char buf[65536];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
    });
    EXPECT_TRUE(prompt) << "the block's answer waited for the snapshot write";
    EXPECT_EQ(answer.get(), "");
    EXPECT_EQ(chain.get_chain_state().height, 500u);
    chain.wait_for_snapshot_worker();
    drain.join();
}

// A snapshot of an unspent set of several thousand entries, called for while blocks keep arriving, gives way to
// each block that waits for the chain lock and is still written within a bounded time: every block counted as
// waiting is counted out again once it has the lock.
TEST(SnapshotDisk, ASnapshotCalledForWhileBlocksArriveIsWrittenWithinABoundedTime) {
    TempDir dir;
    Blockchain chain(dir.path());
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    std::mt19937_64 random(11);
    Block tip = genesis();
    for (uint32_t h = 1; h < 500; ++h) {
        tip = build_block(tip.get_hash(), h, test_key(1).address, {random_fan_out(random, 1'700'000'000 + h, 12, 1000)},
                          0, 0, false);
        Access::connect_unchecked(chain, tip);
    }
    ASSERT_TRUE(chain.save_state());
    ASSERT_GT(chain.utxo_set.size(), 5'000u) << "several looks at waiting blocks per image";

    std::promise<void> image_made;
    std::future<void> made = image_made.get_future();
    std::atomic<bool> first{true};
    Access::set_snapshot_write_hook(chain, [&](uint64_t) {
        if (first.exchange(false)) image_made.set_value();
    });
    // Block 500 calls for the snapshot; forty more follow at once, so some wait for the lock while the worker
    // makes the image.
    std::vector<Block> blocks;
    for (int i = 0; i < 41; ++i) blocks.push_back(tip = next_block(tip));
    for (const Block& b : blocks) EXPECT_EQ(add(chain, b), "");
    EXPECT_EQ(chain.get_chain_state().height, 540u);
    EXPECT_EQ(Access::blocks_waiting(chain).load(), 0) << "a block that had the lock is still counted as waiting";

    const bool written = made.wait_for(kDeadline) == std::future_status::ready;
    EXPECT_TRUE(written) << "the snapshot worker still waits for blocks that are long connected";
    if (!written) Access::blocks_waiting(chain) = 0;  // lets the worker end, so the test does too
    chain.wait_for_snapshot_worker();
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/snapshot.dat"));
}

// The chain's files as they are, and a signal at each removal of the snapshot's temporary file (what a write
// that gave way, or failed, leaves behind).
class TemporaryRemovals : public leveldb::EnvWrapper {
public:
    TemporaryRemovals() : leveldb::EnvWrapper(leveldb::Env::Default()) {}
    leveldb::Status RemoveFile(const std::string& name) override {
        const leveldb::Status status = target()->RemoveFile(name);
        if (name.ends_with("/snapshot.dat.tmp")) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++removed_;
            changed_.notify_all();
        }
        return status;
    }
    bool wait_for_one(std::chrono::seconds deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [this] { return removed_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int removed_ = 0;
};

// A snapshot that gave way to a block waits for blocks to pause without holding the write turn: a clean stop's
// snapshot is written meanwhile, and the one waiting, older now, is not written over it afterwards.
TEST(SnapshotDisk, ASnapshotWaitingForBlocksToPauseLetsACleanStopWrite) {
    TempDir dir;
    TemporaryRemovals files;
    Blockchain chain(dir.path(), nullptr, ChainEnv{.files = &files});
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    const Block tip = empty_blocks_to_499(chain);
    // As if a block waited for the chain lock all along: the snapshot block 500 calls for gives way at once.
    Access::blocks_waiting(chain) = 1;
    EXPECT_EQ(add(chain, next_block(tip)), "");
    ASSERT_TRUE(files.wait_for_one(kDeadline)) << "the snapshot did not give way";

    auto clean_stop = std::async(std::launch::async, [&] { return chain.save_snapshot(); });
    const bool prompt = clean_stop.wait_for(kDeadline) == std::future_status::ready;
    Access::blocks_waiting(chain) = 0;  // the blocks pause
    EXPECT_TRUE(prompt) << "the clean stop's snapshot waited for the blocks to pause";
    EXPECT_TRUE(clean_stop.get());
    const std::string path = dir.path() + "/snapshot.dat";
    struct stat written {};
    ASSERT_EQ(::stat(path.c_str(), &written), 0);
    chain.wait_for_snapshot_worker();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, written.st_ino) << "the older snapshot was written over the clean stop's";
}

// Two snapshots made one after the other may finish their writes in the other order: the file keeps the newer.
TEST(SnapshotDisk, AnOlderImageNeverReplacesANewerOne) {
    TempDir dir;
    Blockchain chain(dir.path());
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    const Block b1 = next_block(genesis());
    ASSERT_EQ(add(chain, b1), "");

    std::promise<void> newer_written;
    std::shared_future<void> newer = newer_written.get_future().share();
    std::promise<void> older_made;
    Access::set_snapshot_write_hook(chain, [&, first = true](uint64_t) mutable {
        if (!first) return;
        first = false;
        older_made.set_value();
        newer.wait();
    });
    auto older = std::async(std::launch::async, [&] { return chain.save_snapshot(); });
    older_made.get_future().wait();

    const Block b2 = next_block(b1);
    ASSERT_EQ(add(chain, b2), "");
    ASSERT_TRUE(chain.save_snapshot());
    newer_written.set_value();
    older.get();

    std::ifstream file(dir.path() + "/snapshot.dat", std::ios::binary);
    std::vector<uint8_t> head(44);
    ASSERT_TRUE(file.read(reinterpret_cast<char*>(head.data()), 44));
    const uint32_t height = head[40] | head[41] << 8 | head[42] << 16 | uint32_t(head[43]) << 24;
    EXPECT_EQ(height, 2u) << "the image of height 1 was written over the one of height 2";
    EXPECT_EQ(uint256(std::vector<uint8_t>(head.begin() + 8, head.begin() + 40)), b2.get_hash());
}

}  // namespace
}  // namespace zelmor
