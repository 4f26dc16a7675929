#include "miner/miner.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/consensus.h"
#include "miner/header_hasher.h"

namespace zelmor {
namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Targets: zero (never met in practice), about one hash in two, and all but one hash in 65,536.
constexpr uint32_t kImpossibleBits = 0x03000000;
constexpr uint32_t kHalfBits = 0x207FFFFF;
constexpr uint32_t kAlmostAllBits = 0x2100FFFF;

uint32_t start_nonce(uint32_t worker) { return worker * 10'000'000u; }

Block make_template(uint8_t prev_tag, uint32_t bits, uint64_t timestamp = 1'700'000'000) {
    Block b;
    b.header.prev_block_hash.data[0] = prev_tag;
    b.header.prev_block_hash.data[31] = 0x42;
    b.header.bits = bits;
    b.header.timestamp = timestamp;
    b.height = 7;
    return b;
}

// Varies the merkle root until every (timestamp, nonce) pair meets the target.
Block with_passing_nonces(Block b, const std::vector<uint32_t>& nonces, const std::vector<uint64_t>& timestamps) {
    mining::HeaderHasher hasher;
    for (uint64_t attempt = 0;; ++attempt) {
        b.header.merkle_root = uint256(attempt);
        bool all = true;
        for (uint64_t ts : timestamps) {
            BlockHeader h = b.header;
            h.timestamp = ts;
            hasher.load(h);
            for (uint32_t n : nonces) all = all && hasher.meets_target(n);
        }
        if (all) return b;
    }
}

// Timestamps worker 0 may hash with during a test: the template's and the next minute of wall-clock time.
std::vector<uint64_t> template_and_coming_timestamps(uint64_t template_ts) {
    std::vector<uint64_t> ts{template_ts};
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    for (uint64_t t = now - 2; t < now + 60; ++t) ts.push_back(t);
    return ts;
}

// Waits on a condition shared with the workers.
struct Gate {
    std::mutex m;
    std::condition_variable cv;

    template <class Pred>
    bool wait_for(Pred pred, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, pred);
    }
    void notify() { cv.notify_all(); }
};

// Waits until the workers have hashed more than `count` headers in all.
bool hashes_pass(const Miner& m, uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (m.stats.total_hashes <= count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Miners live on the heap. Their mutexes are never destroyed in a way ThreadSanitizer sees, so two tests'
// miners at overlapping stack addresses would look to it like one lock taken in two orders; freed heap
// memory ends a mutex's identity.
std::unique_ptr<Miner> heap_miner(size_t threads) { return std::make_unique<Miner>(threads); }

struct Found {
    uint32_t nonce;
    uint64_t timestamp;
    uint256 prev;
};

TEST(MinerTest, ConstructionResolvesTheThreadCountAndStartsIdle) {
    const unsigned hw = std::thread::hardware_concurrency();
    EXPECT_EQ(Miner(0).num_threads, hw == 0 ? 1u : hw);
    EXPECT_EQ(Miner(3).num_threads, 3u);

    const auto before = static_cast<int64_t>(std::time(nullptr));
    const auto owned_miner = heap_miner(2);
    Miner& m = *owned_miner;
    EXPECT_GE(m.stats.start_time, before);
    EXPECT_LE(m.stats.start_time, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_FALSE(m.running);
    EXPECT_FALSE(m.stop_requested);
    EXPECT_FALSE(m.template_changed);
    EXPECT_EQ(m.stats.total_hashes, 0u);
    EXPECT_EQ(m.stats.blocks_found, 0u);
    EXPECT_EQ(m.stats.hashrate, 0.0);
    EXPECT_EQ(m.stats.uptime_seconds, 0u);
    EXPECT_EQ(m.current_template.header.version, 1u);
    EXPECT_TRUE(m.current_template.header.prev_block_hash.is_zero());
    EXPECT_TRUE(m.current_template.transactions.empty());

    m.set_threads(0);
    EXPECT_EQ(m.num_threads, hw == 0 ? 1u : hw);
    m.set_threads(5);
    EXPECT_EQ(m.num_threads, 5u);
}

TEST(MinerTest, StartRefusesWithItsMessageAndCreatesNoThread) {
    struct Case {
        std::string address;
        std::function<Block()> provider;
        std::string message;
    };
    const Case cases[] = {
        {"", [] { return make_template(1, kImpossibleBits); }, "[Miner] Error: Miner address not set!\n"},
        {"addr", nullptr, "[Miner] Error: No block template callback set!\n"},
        {"addr", []() -> Block { throw std::runtime_error("node down"); },
         "[Miner] Error getting block template: node down\n"},
    };
    for (const Case& c : cases) {
        const auto owned_miner = heap_miner(2);
        Miner& m = *owned_miner;
        m.miner_address = c.address;
        m.callbacks.get_block_template = c.provider;
        CaptureStdout();
        CaptureStderr();
        EXPECT_FALSE(m.start());
        EXPECT_EQ(GetCapturedStderr(), c.message);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_FALSE(m.running);
        EXPECT_TRUE(m.threads.empty());
        EXPECT_TRUE(m.current_template.header.prev_block_hash.is_zero()) << "a failed start changes nothing";
    }
}

TEST(MinerTest, StartStopAndTheirTexts) {
    const auto owned_miner = heap_miner(2);
    Miner& m = *owned_miner;
    m.miner_address = "addr";
    int fetches = 0;
    m.callbacks.get_block_template = [&] {
        ++fetches;
        return make_template(1, kImpossibleBits);
    };

    CaptureStdout();
    m.stop();  // idle: nothing
    EXPECT_EQ(GetCapturedStdout(), "");

    CaptureStdout();
    CaptureStderr();
    ASSERT_TRUE(m.start());
    EXPECT_FALSE(m.start()) << "already running";
    m.set_threads(7);
    EXPECT_EQ(GetCapturedStderr(), "[Miner] Cannot change threads while mining\n");
    EXPECT_EQ(GetCapturedStdout(), "") << "start prints nothing on success";
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(m.num_threads, 2u);
    EXPECT_EQ(m.threads.size(), 2u);
    EXPECT_EQ(m.current_template.header.prev_block_hash.data[0], 1);
    EXPECT_TRUE(hashes_pass(m, 0));

    CaptureStdout();
    m.stop();
    EXPECT_EQ(GetCapturedStdout(), "\n[Miner] Stopping miner...\n[Miner] Miner stopped\n");
    EXPECT_FALSE(m.running);
    EXPECT_TRUE(m.stop_requested);
    EXPECT_TRUE(m.threads.empty());

    // A second run gets fresh workers and keeps the statistics.
    const uint64_t hashed = m.stats.total_hashes;
    EXPECT_GT(hashed, 0u);
    CaptureStdout();
    ASSERT_TRUE(m.start());
    EXPECT_FALSE(m.stop_requested);
    EXPECT_TRUE(hashes_pass(m, hashed));
    // Two stops at once: one joins, the other waits for it; the texts appear once.
    std::thread other([&] { m.stop(); });
    m.stop();
    other.join();
    EXPECT_EQ(GetCapturedStdout(), "\n[Miner] Stopping miner...\n[Miner] Miner stopped\n");
}

// Every worker's first hash is its start nonce; each block is counted before it is handed on. A found block
// makes the others wait for the template that follows it; the same template comes back, so each goes on
// where it was and reports its start nonce first.
TEST(MinerTest, WorkersStartAtTheirOwnNonceAndCountBlocksBeforeReportingThem) {
    for (uint32_t workers : {3u, 431u}) {
        SCOPED_TRACE(workers);
        std::vector<uint32_t> starts;
        for (uint32_t i = 0; i < workers; ++i) starts.push_back(start_nonce(i));
        const Block tmpl = with_passing_nonces(make_template(1, kAlmostAllBits), starts, {1'700'000'000});

        const auto owned_miner = heap_miner(workers);

        Miner& m = *owned_miner;
        m.miner_address = "addr";
        m.callbacks.get_block_template = [&] { return tmpl; };
        Gate gate;
        std::map<std::thread::id, uint32_t> first_nonce;  // by the worker that reported it
        uint64_t entered = 0;
        m.callbacks.on_block_found = [&](const Block& b) {
            std::lock_guard lock(gate.m);
            ++entered;
            EXPECT_GE(m.stats.blocks_found.load(), entered) << "counted before the callback";
            EXPECT_TRUE(b.header.check_proof_of_work());
            EXPECT_FALSE(b.cached_hash.has_value());
            if (first_nonce.try_emplace(std::this_thread::get_id(), b.header.nonce).second) gate.notify();
        };
        ASSERT_TRUE(m.start());
        const bool all = gate.wait_for([&] { return first_nonce.size() == workers; });
        CaptureStdout();
        m.stop();
        GetCapturedStdout();
        ASSERT_TRUE(all) << first_nonce.size() << " of " << workers << " workers reported";
        std::set<uint32_t> firsts;
        for (const auto& [worker, nonce] : first_nonce) firsts.insert(nonce);
        EXPECT_EQ(firsts, std::set<uint32_t>(starts.begin(), starts.end()));
        if (workers == 431) {
            EXPECT_TRUE(firsts.count(5'032'704)) << "worker 430 wraps modulo 2^32";
        }
    }
}

// Worker 0 asks for a template after exactly 10,000,000 of its own hashes, then after 20,000,000, and
// starts again at nonce 0 on each new template. The fetch runs beside it, so by the time the callback reads
// the counter worker 0 may have hashed on.
TEST(MinerTest, WorkerZeroRefreshesTheTemplateEveryTenMillionHashes) {
    const auto owned_miner = heap_miner(1);
    Miner& m = *owned_miner;
    m.miner_address = "addr";
    const uint64_t easy_ts = 1'700'000'100;
    const Block easy = with_passing_nonces(make_template(2, kAlmostAllBits, easy_ts), {0},
                                           template_and_coming_timestamps(easy_ts));
    Gate gate;
    std::vector<uint64_t> hashes_at_fetch;
    std::vector<Found> found;
    m.callbacks.get_block_template = [&] {
        std::lock_guard lock(gate.m);
        hashes_at_fetch.push_back(m.stats.total_hashes);
        Block b = make_template(1, kImpossibleBits);
        b.header.merkle_root = uint256(hashes_at_fetch.size());
        return hashes_at_fetch.size() >= 3 ? easy : b;
    };
    m.callbacks.on_block_found = [&](const Block& b) {
        std::lock_guard lock(gate.m);
        found.push_back({b.header.nonce, b.header.timestamp, b.header.prev_block_hash});
        gate.notify();
    };
    ASSERT_TRUE(m.start());
    const bool seen = gate.wait_for([&] { return !found.empty(); }, 120s);
    CaptureStdout();
    m.stop();
    GetCapturedStdout();
    ASSERT_TRUE(seen);
    ASSERT_GE(hashes_at_fetch.size(), 3u);
    EXPECT_EQ(hashes_at_fetch[0], 0u);
    EXPECT_GE(hashes_at_fetch[1], 10'000'000u);
    EXPECT_GE(hashes_at_fetch[2], 20'000'000u);
    EXPECT_EQ(found[0].prev, easy.header.prev_block_hash);
    EXPECT_EQ(found[0].nonce, 0u) << "the refreshed template is searched from nonce 0";
}

TEST(MinerTest, StatisticsReachWorkerZeroOnceASecond) {
    const auto owned_miner = heap_miner(2);
    Miner& m = *owned_miner;
    m.miner_address = "addr";
    m.callbacks.get_block_template = [] { return make_template(1, kImpossibleBits); };
    Gate gate;
    std::vector<MiningStats> seen;
    std::vector<std::thread::id> callers;
    m.callbacks.on_stats = [&](const MiningStats& s) {
        std::lock_guard lock(gate.m);
        seen.push_back(s);
        callers.push_back(std::this_thread::get_id());
        gate.notify();
    };
    ASSERT_TRUE(m.start());
    const std::thread::id worker0 = m.threads[0].get_id();
    const bool two = gate.wait_for([&] { return seen.size() >= 2; }, 30s);
    CaptureStdout();
    m.stop();
    GetCapturedStdout();
    ASSERT_TRUE(two);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(callers[i], worker0);
        EXPECT_EQ(seen[i].start_time, m.stats.start_time);
        if (seen[i].uptime_seconds != 0) {
            EXPECT_DOUBLE_EQ(seen[i].hashrate, static_cast<double>(seen[i].total_hashes) /
                                                   static_cast<double>(seen[i].uptime_seconds));
        }
    }
    EXPECT_GE(seen[1].uptime_seconds, 1u);
    EXPECT_GT(seen[1].hashrate, 0.0);
    EXPECT_GE(seen[1].total_hashes, seen[0].total_hashes);
    EXPECT_LE(seen.back().total_hashes, m.stats.total_hashes);
}

// A fetched template with new work moves every worker, not only the one that asked for it: a new previous
// block, and as much new payments on the same one (a worker left behind would mine a block without them).
TEST(MinerTest, NewWorkMovesEveryWorker) {
    struct Case {
        const char* what;
        uint8_t prev_tag;
    };
    for (const Case& c : {Case{"a new previous block", 2}, Case{"new payments on the same previous block", 1}}) {
        SCOPED_TRACE(c.what);
        const auto owned_miner = heap_miner(3);
        Miner& m = *owned_miner;
        m.miner_address = "addr";
        Block stale = make_template(1, kImpossibleBits);
        stale.header.merkle_root = uint256(0xFFFFFFFFu);
        // with_passing_nonces gives it another merkle root, as other payments would.
        const Block fresh = with_passing_nonces(make_template(c.prev_tag, kAlmostAllBits),
                                                {start_nonce(1), start_nonce(2)}, {1'700'000'000});
        ASSERT_NE(fresh.header.merkle_root, stale.header.merkle_root);
        Gate gate;
        bool use_fresh = false;
        bool stats_entered = false;
        bool release = false;
        std::set<uint32_t> fresh_finders;
        m.callbacks.get_block_template = [&] {
            std::lock_guard lock(gate.m);
            return use_fresh ? fresh : stale;
        };
        // Worker 0 is parked in its statistics callback: only the others can move.
        m.callbacks.on_stats = [&](const MiningStats&) {
            std::unique_lock lock(gate.m);
            stats_entered = true;
            gate.cv.notify_all();
            gate.cv.wait(lock, [&] { return release; });
        };
        m.callbacks.on_block_found = [&](const Block& b) {
            std::lock_guard lock(gate.m);
            if (b.header.merkle_root == fresh.header.merkle_root) fresh_finders.insert(b.header.nonce % 3);
            gate.notify();
        };
        ASSERT_TRUE(m.start());
        ASSERT_TRUE(gate.wait_for([&] { return stats_entered; }, 30s));
        {
            std::lock_guard lock(gate.m);
            use_fresh = true;
        }
        m.update_template();  // from the owner's thread, as worker 0's periodic refresh would
        const bool moved = gate.wait_for([&] { return fresh_finders.size() == 2; }, 30s);
        std::set<uint32_t> movers;
        {
            std::lock_guard lock(gate.m);
            movers = fresh_finders;
            release = true;
        }
        gate.notify();
        CaptureStdout();
        m.stop();
        GetCapturedStdout();
        EXPECT_TRUE(moved) << "workers 1 and 2 stayed on the old template";
        EXPECT_EQ(movers, (std::set<uint32_t>{1, 2}));  // 10,000,000 = 1 and 20,000,000 = 2 modulo 3
    }
}

// From the moment a block is found until the template after it is in place, the other workers hash nothing:
// every block they found on the spent parent would be stale. Each may end the batch it is in.
TEST(MinerTest, OtherWorkersWaitWhileAFoundBlockIsHandedOn) {
    constexpr uint32_t kWorkers = 3;
    constexpr uint64_t kBatchBound = 4096;  // nonces a worker hashes between two looks at the flags
    const auto owned_miner = heap_miner(kWorkers);
    Miner& m = *owned_miner;
    m.miner_address = "addr";
    // Worker 0's first header passes; any other about one hash in 65,536.
    const Block first = with_passing_nonces(make_template(1, 0x1F00FFFF), {0}, {1'700'000'000});
    const Block next = make_template(2, kImpossibleBits);
    Gate gate;
    int fetches = 0;
    bool held = false;
    bool measured = false;
    uint64_t hashed_while_held = 0;
    // A fetch asked for while the first block is handed on (by another worker that found one in the batch it
    // was in) waits for the hand-over to end, so that no new template moves anybody meanwhile.
    m.callbacks.get_block_template = [&] {
        std::unique_lock lock(gate.m);
        if (++fetches == 1) return first;
        gate.cv.wait(lock, [&] { return measured; });
        return next;
    };
    m.callbacks.on_block_found = [&](const Block&) {
        {
            std::lock_guard lock(gate.m);
            if (held) return;
            held = true;
        }
        // The time a submission to a slow node takes; the others must not spend it on the spent parent.
        const uint64_t before = m.stats.total_hashes;
        std::this_thread::sleep_for(500ms);
        std::lock_guard lock(gate.m);
        hashed_while_held = m.stats.total_hashes - before;
        measured = true;
        gate.notify();
    };
    ASSERT_TRUE(m.start());
    const bool found = gate.wait_for([&] { return measured; }, 60s);
    CaptureStdout();
    m.stop();
    GetCapturedStdout();
    ASSERT_TRUE(found);
    // Were they not waiting, the others would hash millions of headers in that time.
    EXPECT_LE(hashed_while_held, kWorkers * kBatchBound);
}

// After a found block whose template fetch fails, or brings the same work back (the node kept its tip), every
// worker goes on with its own nonce sequence: no header is hashed twice, and no worker freezes on its start
// nonce.
TEST(MinerTest, NoNewTemplateAfterABlockLeavesTheNonceSequencesAlone) {
    for (const bool fetch_fails : {true, false}) {
        SCOPED_TRACE(fetch_fails ? "the fetch fails" : "the fetch brings the same work");
        const auto owned_miner = heap_miner(2);
        Miner& m = *owned_miner;
        m.miner_address = "addr";
        Gate gate;
        int fetches = 0;
        m.callbacks.get_block_template = [&] {
            std::lock_guard lock(gate.m);
            if (++fetches > 1 && fetch_fails) throw std::runtime_error("node down");
            // A later timestamp each time, as a node's clock gives it; the work is the same.
            return make_template(1, kHalfBits, 1'700'000'000 + static_cast<uint64_t>(fetches));
        };
        std::vector<Found> found;
        m.callbacks.on_block_found = [&](const Block& b) {
            std::lock_guard lock(gate.m);
            EXPECT_TRUE(b.header.check_proof_of_work());
            found.push_back({b.header.nonce, b.header.timestamp, b.header.prev_block_hash});
            gate.notify();
        };
        CaptureStderr();
        ASSERT_TRUE(m.start());
        const bool enough = gate.wait_for([&] { return found.size() >= 40; }, 60s);
        CaptureStdout();
        m.stop();
        GetCapturedStdout();
        const std::string errors = GetCapturedStderr();
        ASSERT_TRUE(enough) << "only " << found.size() << " blocks: the workers froze";
        EXPECT_EQ(errors.find("[Miner] Error updating template: node down\n") != std::string::npos, fetch_fails);
        std::set<std::pair<uint32_t, uint64_t>> headers;
        std::set<uint32_t> nonces;
        std::map<uint32_t, uint32_t> last_by_worker;
        for (const Found& f : found) {
            EXPECT_TRUE(headers.insert({f.nonce, f.timestamp}).second)
                << "header with nonce " << f.nonce << " reported twice";
            // Worker 0 (the only one that moves its clock) may find a nonce again under a new timestamp; worker 1
            // hashes with the first template's, so a nonce of its own never comes twice.
            const uint32_t worker = f.nonce >= start_nonce(1) ? 1 : 0;
            if (worker == 1) {
                EXPECT_TRUE(nonces.insert(f.nonce).second) << "worker 1 went back to nonce " << f.nonce;
            }
            // Worker 0 owns the even nonces from 0, worker 1 the even ones from 10,000,000: told apart by range.
            EXPECT_EQ(f.nonce % 2, 0u);
            auto [it, first] = last_by_worker.try_emplace(worker, f.nonce);
            if (!first) {
                EXPECT_GT(f.nonce, it->second) << "worker " << worker << " went back";
                it->second = f.nonce;
            }
        }
    }
}

// A failed periodic fetch leaves worker 0 where it was. Were it to reload the old template at nonce 0 it would
// hash, and report again, the very header it started with.
TEST(MinerTest, FailedPeriodicRefreshKeepsWorkerZeroOnItsSequence) {
    const auto owned_miner = heap_miner(1);
    Miner& m = *owned_miner;
    m.miner_address = "addr";
    const uint64_t ts = 1'700'000'200;
    // The first header passes; after that blocks are rare (one hash in 2^20).
    const Block tmpl = with_passing_nonces(make_template(1, 0x1E0FFFFF, ts), {0}, {ts});
    Gate gate;
    bool failed = false;
    int calls = 0;
    m.callbacks.get_block_template = [&] {
        std::lock_guard lock(gate.m);
        // The first call is start's; the second is the periodic fetch after 10,000,000 hashes.
        if (++calls >= 2) {
            failed = true;
            gate.notify();
            throw std::runtime_error("node down");
        }
        return tmpl;
    };
    std::vector<Found> found;
    m.callbacks.on_block_found = [&](const Block& b) {
        std::lock_guard lock(gate.m);
        found.push_back({b.header.nonce, b.header.timestamp, b.header.prev_block_hash});
    };
    CaptureStderr();
    ASSERT_TRUE(m.start());
    const bool refreshed = gate.wait_for([&] { return failed; }, 120s);
    const uint64_t target = m.stats.total_hashes + 3'000'000;
    while (refreshed && m.stats.total_hashes < target) std::this_thread::sleep_for(10ms);
    CaptureStdout();
    m.stop();
    GetCapturedStdout();
    EXPECT_NE(GetCapturedStderr().find("[Miner] Error updating template: node down\n"), std::string::npos);
    ASSERT_TRUE(refreshed);
    size_t at_zero = 0;
    for (const Found& f : found) at_zero += f.nonce == 0 && f.timestamp == ts;
    EXPECT_EQ(at_zero, 1u) << "the first header was hashed again after the failed fetch";
}

TEST(MinerTest, MineBlockFindsTheFirstPassingNonce) {
    Block b = make_template(1, kHalfBits);
    b.header.nonce = 12345;
    const uint256 stale = b.get_hash();  // an id cached before the search must not survive it
    std::atomic<bool> stop{false};
    ASSERT_TRUE(Miner::mine_block(b, stop));
    EXPECT_TRUE(b.header.check_proof_of_work());
    for (uint32_t n = 0; n < b.header.nonce; ++n) {
        BlockHeader h = b.header;
        h.nonce = n;
        EXPECT_FALSE(h.check_proof_of_work()) << "nonce " << n << " passes before the reported one";
    }
    EXPECT_EQ(b.get_hash(), b.header.get_hash());
    EXPECT_NE(b.get_hash(), stale);

    Block c = make_template(1, kHalfBits);
    stop = true;
    EXPECT_FALSE(Miner::mine_block(c, stop));
    EXPECT_EQ(c.header.nonce, 0u);
}

TEST(MiningFunctionsTest, EstimateTimeToBlock) {
    struct Case {
        double rate;
        uint32_t bits;
        double seconds;
    };
    const Case cases[] = {
        {0, 0x1E0FFFFF, -1.0},
        {-3, 0x1E0FFFFF, -1.0},
        {1'000'000, 0x1E0FFFFF, 1.048576},          // 20 leading zero bits
        {1'000'000, 0x1B00FFFF, 281'474'976.710656},  // 48
        {2, 0x2100FFFF, 0.5},                         // no leading zero bit
        {1, kImpossibleBits, std::ldexp(1.0, 256)},     // zero target: 2^256
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(mining::estimate_time_to_block(c.rate, c.bits), c.seconds) << c.rate << " " << c.bits;
}

TEST(MiningFunctionsTest, HashAgainstTargetAndHeaderHash) {
    const uint256 target = difficulty::bits_to_target(0x1E0FFFFF);
    EXPECT_TRUE(mining::check_hash_meets_target(target, 0x1E0FFFFF)) << "equal to the target";
    EXPECT_FALSE(mining::check_hash_meets_target(target + uint256(1), 0x1E0FFFFF));
    EXPECT_TRUE(mining::check_hash_meets_target(uint256(), 0x1E0FFFFF));

    BlockHeader h = make_template(3, kHalfBits).header;
    h.nonce = 99;
    EXPECT_EQ(mining::calculate_block_hash(h), h.get_hash());
}

}  // namespace
}  // namespace zelmor
