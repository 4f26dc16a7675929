// The miner engine: a multi-threaded nonce search over one block template.
//
// The engine knows nothing of JSON-RPC or of the console; the owner fills the
// three callbacks. Worker i starts at nonce i * 10,000,000 (modulo 2^32) and
// steps by the number of workers; worker 0 also moves its header's timestamp
// forward every second and asks for a fresh template after every 10,000,000
// of its own hashes. That periodic fetch runs on a thread of its own, so the
// workers go on hashing while the node builds the template.
//
// Templates: `current_template` is replaced only by a successful fetch. Every
// worker moves to a fetched template (from its start nonce) at its next look
// when it holds new work: another previous block, other payments, other bits.
// One that differs only in its timestamp moves nobody, and neither does a
// failed fetch: each worker keeps its own block and nonce sequence, so no
// header is hashed twice.
//
// A found block spends the parent every worker mines on: from the moment it
// is found until the fetch that follows it has ended, the other workers wait
// instead of hashing blocks that could only be stale.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/block.h"
#include "core/uint256.h"

namespace zelmor {

// Counters are atomics with sequentially consistent operations. A copy takes
// each field's current value one after another: it is not a consistent
// snapshot across fields.
struct MiningStats {
    std::atomic<uint64_t> total_hashes{0};    // headers hashed by all workers
    std::atomic<uint64_t> blocks_found{0};    // counted before the block is handed on
    std::atomic<double> hashrate{0.0};        // hashes per second since construction
    int64_t start_time = 0;                   // Unix seconds of the Miner's construction
    std::atomic<uint64_t> uptime_seconds{0};  // from start_time to the last statistics update

    MiningStats() = default;
    MiningStats(const MiningStats& other);
    MiningStats& operator=(const MiningStats& other);
};

struct MiningCallbacks {
    // On the worker that found the block, with that worker's block (winning
    // nonce, the timestamp it was hashed with, no cached id).
    std::function<void(const Block&)> on_block_found;
    // On worker 0, about once a second, with a copy of the statistics made from
    // one reading of each counter (its hashrate is its total over its uptime).
    std::function<void(const MiningStats&)> on_stats;
    // Under template_mutex; returns a complete block ready to hash, or throws
    // a std::exception.
    std::function<Block()> get_block_template;
};

// Lifecycle: construct, set miner_address and callbacks, start, stop (from
// any thread but a worker or a callback), destroy. The callbacks must outlive
// the workers. Not copyable: it owns threads.
class Miner {
public:
    // 0 means std::thread::hardware_concurrency(), and 1 where that reports 0.
    explicit Miner(size_t num_threads);
    ~Miner();
    Miner(const Miner&) = delete;
    Miner& operator=(const Miner&) = delete;

    // Fetches the first template and starts the workers. False (with a line on
    // standard error) when the address or the template callback is missing or
    // the fetch throws; false without a line when already running.
    bool start();
    // Stops and joins every worker; a no-op unless running. Two callers may
    // race: one joins, the other returns once the workers have ended.
    void stop();
    // Refused with a line on standard error while running.
    void set_threads(size_t n);
    // Fetches a new template (see the file comment for who moves to it).
    void update_template();
    // The body of worker thread_id; runs until stop_requested is seen.
    void mine_worker(uint32_t thread_id);

    // Single-threaded search from nonce 0 upwards; true with the winning nonce
    // in the header, false when `stop` was seen or all 2^32 nonces failed.
    static bool mine_block(Block& block, std::atomic<bool>& stop);

    std::atomic<bool> running{false};
    std::atomic<bool> stop_requested{false};
    // Set by a worker that found a block, before it hands the block on, until
    // the fetch that follows has ended: the others wait for the new template
    // instead of hashing a spent one.
    std::atomic<bool> template_changed{false};
    std::vector<std::thread> threads;
    size_t num_threads;
    MiningCallbacks callbacks;
    MiningStats stats;
    std::string miner_address;
    Block current_template;    // guarded by template_mutex
    std::mutex template_mutex;

private:
    // Replaces current_template from the callback; false when there is no
    // callback or it throws (with its line). Clears template_changed either
    // way and wakes the workers waiting on it. Caller must not hold
    // template_mutex.
    bool refresh_template();
    // True when the two templates give the same headers but for the timestamp
    // and nonce: moving from one to the other would only hash headers again.
    static bool same_work(const Block& a, const Block& b);
    // Makes current_template the one workers load. Caller holds template_mutex.
    void publish_template();

    // Bumped under template_mutex whenever every worker must move to
    // current_template (it holds new work). A worker compares it with the
    // value it copied, so no worker misses a move however briefly
    // template_changed was set.
    std::atomic<uint64_t> template_generation_{0};
    // What workers load: current_template as last published, shared by every
    // worker on it, and the one before (guarded by template_mutex). Workers
    // only copy from it, never ask it for an id (that would fill a cache).
    std::shared_ptr<const Block> published_template_;
    std::shared_ptr<const Block> retired_template_;
    std::mutex lifecycle_mutex_;  // serialises start and stop

    // The periodic fetch: worker 0 asks, the fetch thread runs the callback;
    // every worker moves when it published new work.
    void fetch_loop();
    void request_periodic_fetch();
    std::thread fetcher_;
    std::mutex fetch_mutex_;
    std::condition_variable fetch_cv_;
    bool fetch_wanted_ = false;  // guarded by fetch_mutex_
    bool fetch_quit_ = false;    // guarded by fetch_mutex_
};

namespace mining {

// Block::create_new_block with the same arguments. No program calls it.
Block create_block_template(const std::vector<Transaction>& transactions, const uint256& prev_hash, uint32_t height,
                            const std::string& miner_address, uint32_t bits, const UTXOSet& utxos,
                            int64_t current_supply);

// The header's hash. No program calls it.
uint256 calculate_block_hash(const BlockHeader& header);

// hash, read as a number, is at most the target of bits. No program calls it.
bool check_hash_meets_target(const uint256& hash, uint32_t bits);

// Expected seconds to a block: 2^z / hashrate with z the leading zero bits of
// the target of bits (256 for a zero target); -1.0 for a rate of 0 or less.
double estimate_time_to_block(double hashrate, uint32_t bits);

}  // namespace mining

}  // namespace zelmor
