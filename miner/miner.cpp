#include "miner/miner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iostream>
#include <memory>

#include "core/consensus.h"
#include "miner/header_hasher.h"

namespace zelmor {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kStartNonceSpacing = 10'000'000;  // worker i starts at i times this
constexpr uint64_t kRefreshInterval = 10'000'000;    // worker 0's own hashes between template fetches
// Nonces hashed between two looks at the flags and the clock: about 0.15 ms on
// the SHA extensions, a few ms on the portable engine, so a stop, a new
// template or the next second is seen without delay worth the name, while the
// clock and the shared counters cost nothing per hash.
constexpr uint32_t kBatch = 4096;

bool more_than_a_second(SteadyClock::time_point since, SteadyClock::time_point now) {
    return now - since > std::chrono::nanoseconds(999'999'999);
}

size_t resolve_thread_count(size_t n) {
    if (n != 0) return n;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

uint64_t wall_clock_seconds() { return static_cast<uint64_t>(std::time(nullptr)); }

}  // namespace

MiningStats::MiningStats(const MiningStats& other) { *this = other; }

MiningStats& MiningStats::operator=(const MiningStats& other) {
    total_hashes = other.total_hashes.load();
    blocks_found = other.blocks_found.load();
    hashrate = other.hashrate.load();
    start_time = other.start_time;
    uptime_seconds = other.uptime_seconds.load();
    return *this;
}

Miner::Miner(size_t n) : num_threads(resolve_thread_count(n)) {
    stats.start_time = static_cast<int64_t>(std::time(nullptr));
}

Miner::~Miner() {
    if (running) stop();
}

bool Miner::start() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (running) return false;
    if (miner_address.empty()) {
        std::cerr << "[Miner] Error: Miner address not set!" << std::endl;
        return false;
    }
    if (!callbacks.get_block_template) {
        std::cerr << "[Miner] Error: No block template callback set!" << std::endl;
        return false;
    }
    {
        std::lock_guard lock(template_mutex);
        try {
            current_template = callbacks.get_block_template();
        } catch (const std::exception& e) {
            std::cerr << "[Miner] Error getting block template: " << e.what() << std::endl;
            return false;
        }
        publish_template();
        ++template_generation_;
    }
    running = true;
    stop_requested = false;
    template_changed = false;
    {
        std::lock_guard lock(fetch_mutex_);
        fetch_wanted_ = false;
        fetch_quit_ = false;
    }
    fetcher_ = std::thread([this] { fetch_loop(); });
    threads.reserve(num_threads);
    for (size_t i = 0; i < num_threads; ++i)
        threads.emplace_back([this, i] { mine_worker(static_cast<uint32_t>(i)); });
    return true;
}

void Miner::fetch_loop() {
    std::unique_lock lock(fetch_mutex_);
    for (;;) {
        fetch_cv_.wait(lock, [this] { return fetch_wanted_ || fetch_quit_; });
        if (fetch_quit_) return;
        fetch_wanted_ = false;
        lock.unlock();
        // A failed fetch keeps every worker on its block and nonce sequence.
        refresh_template();
        lock.lock();
    }
}

void Miner::request_periodic_fetch() {
    {
        std::lock_guard lock(fetch_mutex_);
        fetch_wanted_ = true;
    }
    fetch_cv_.notify_one();
}

void Miner::stop() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (!running) return;
    std::cout << "\n[Miner] Stopping miner..." << std::endl;
    stop_requested = true;
    running = false;
    // Wakes the workers waiting for a fetch (a finder that raises the flag again clears it itself).
    template_changed = false;
    template_changed.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
    {
        std::lock_guard lock(fetch_mutex_);
        fetch_quit_ = true;
    }
    fetch_cv_.notify_one();
    if (fetcher_.joinable()) fetcher_.join();
    std::cout << "[Miner] Miner stopped" << std::endl;
}

void Miner::set_threads(size_t n) {
    if (running) {
        std::cerr << "[Miner] Cannot change threads while mining" << std::endl;
        return;
    }
    num_threads = resolve_thread_count(n);
}

void Miner::update_template() {
    if (!callbacks.get_block_template) return;
    refresh_template();
}

void Miner::publish_template() {
    // The snapshot before the current one is released here, by the thread that fetched, so a worker that
    // lets go of its copy never pays for freeing a whole block.
    retired_template_ = std::move(published_template_);
    published_template_ = std::make_shared<const Block>(current_template);
}

bool Miner::refresh_template() {
    std::lock_guard lock(template_mutex);
    if (!callbacks.get_block_template) {
        template_changed = false;
        return false;
    }
    try {
        Block fresh = callbacks.get_block_template();
        // Whoever asked, a template with anything new to mine (another previous block, other payments) moves
        // every worker: a worker left on an older one would mine a block without the newest payments, or on a
        // spent parent. One that only moves the clock moves nobody, so no worker hashes a header again.
        const bool all_move = !same_work(fresh, current_template);
        current_template = std::move(fresh);
        publish_template();
        if (all_move) ++template_generation_;
        template_changed = false;
        template_changed.notify_all();
        return true;
    } catch (const std::exception& e) {
        std::cerr << "[Miner] Error updating template: " << e.what() << std::endl;
        // Nothing new to move to: workers waiting on the flag go on where they were.
        template_changed = false;
        template_changed.notify_all();
        return false;
    }
}

bool Miner::same_work(const Block& a, const Block& b) {
    return a.header.version == b.header.version && a.header.prev_block_hash == b.header.prev_block_hash &&
           a.header.merkle_root == b.header.merkle_root && a.header.bits == b.header.bits && a.height == b.height;
}

namespace {

// One worker's template and its search position. The template's transactions
// are shared with the other workers and never copied until a block is found:
// moving to a template costs a worker the header only, however full the block.
struct WorkerBlock {
    std::shared_ptr<const Block> tmpl;
    BlockHeader header;
    mining::HeaderHasher hasher;
    uint64_t generation = 0;

    // Takes the template; the caller holds template_mutex.
    void load(const std::shared_ptr<const Block>& t, uint64_t gen) {
        tmpl = t;
        header = t->header;
        hasher.load(header);
        generation = gen;
    }

    void set_timestamp(uint64_t ts) {
        header.timestamp = ts;
        hasher.set_timestamp(ts);
    }

    // The template with this worker's header and the given nonce, no cached id.
    Block found(uint32_t nonce) const {
        Block block = *tmpl;
        block.header = header;
        block.header.nonce = nonce;
        block.cached_hash.reset();
        return block;
    }
};

}  // namespace

void Miner::mine_worker(uint32_t thread_id) {
    const uint32_t stride = static_cast<uint32_t>(num_threads);
    const uint32_t start_nonce = thread_id * kStartNonceSpacing;  // wraps from worker 430 on
    const bool is_first = thread_id == 0;

    WorkerBlock w;
    {
        std::lock_guard lock(template_mutex);
        w.load(published_template_, template_generation_);
    }
    uint32_t nonce = start_nonce;
    auto last_stats = SteadyClock::now();
    auto last_timestamp = last_stats;
    uint64_t own_hashes = 0;

    while (!stop_requested) {
        if (is_first && more_than_a_second(last_timestamp, SteadyClock::now())) {
            w.set_timestamp(wall_clock_seconds());
            last_timestamp = SteadyClock::now();
        }
        if (template_changed || template_generation_ != w.generation) {
            // A block found here spent the parent every worker mines on: whatever they found on it now would
            // be stale. They wait for the finder's fetch, then move only if it published a template to move to.
            while (template_changed && !stop_requested) template_changed.wait(true);
            if (template_generation_ != w.generation) {
                std::lock_guard lock(template_mutex);
                w.load(published_template_, template_generation_);
                nonce = start_nonce;
                last_timestamp = SteadyClock::now();
            }
            continue;
        }

        uint32_t batch = kBatch;
        if (is_first) {
            // End the batch exactly where worker 0's next template fetch is due.
            batch = static_cast<uint32_t>(std::min<uint64_t>(batch, kRefreshInterval - own_hashes % kRefreshInterval));
        }
        const uint32_t hit = w.hasher.scan(nonce, stride, batch);
        if (hit == batch) {
            nonce += batch * stride;
            own_hashes += batch;
            stats.total_hashes += batch;
        } else {
            stats.total_hashes += hit;
            const uint32_t winner = nonce + hit * stride;
            ++stats.blocks_found;
            // Raised before the block is handed on, so the other workers stop hashing on its parent while it
            // is submitted and the next template fetched.
            template_changed = true;
            if (callbacks.on_block_found) callbacks.on_block_found(w.found(winner));
            nonce = winner + stride;  // unless there is a new template: then from just past the start
            if (refresh_template()) {
                std::lock_guard lock(template_mutex);
                if (template_generation_ != w.generation) {
                    w.load(published_template_, template_generation_);
                    nonce = start_nonce + stride;
                }
            }
            own_hashes += hit + 1;
            stats.total_hashes += 1;
        }
        if (!is_first) continue;

        const auto now = SteadyClock::now();
        if (more_than_a_second(last_stats, now)) {
            // The copy handed on is made from one reading of each counter, so its rate is its own total over
            // its own uptime however far the other workers have hashed meanwhile.
            MiningStats snapshot;
            snapshot.start_time = stats.start_time;
            snapshot.total_hashes = stats.total_hashes.load();
            snapshot.blocks_found = stats.blocks_found.load();
            const auto elapsed = static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr)) - stats.start_time);
            snapshot.uptime_seconds = elapsed;
            snapshot.hashrate = elapsed != 0 ? static_cast<double>(snapshot.total_hashes.load()) / static_cast<double>(elapsed)
                                             : stats.hashrate.load();
            stats.hashrate = snapshot.hashrate.load();
            stats.uptime_seconds = elapsed;
            if (callbacks.on_stats) callbacks.on_stats(snapshot);
            last_stats = now;
        }
        if (own_hashes % kRefreshInterval == 0) request_periodic_fetch();
    }
}

bool Miner::mine_block(Block& block, std::atomic<bool>& stop) {
    mining::HeaderHasher hasher;
    hasher.load(block.header);
    block.cached_hash.reset();
    uint32_t nonce = 0;
    do {
        if (stop) {
            block.header.nonce = nonce;
            return false;
        }
        // kBatch divides 2^32, so the last batch ends exactly at nonce 0xFFFFFFFF.
        const uint32_t hit = hasher.scan(nonce, 1, kBatch);
        if (hit != kBatch) {
            block.header.nonce = nonce + hit;
            return true;
        }
        nonce += kBatch;
    } while (nonce != 0);
    block.header.nonce = 0;
    return false;
}

namespace mining {

Block create_block_template(const std::vector<Transaction>& transactions, const uint256& prev_hash, uint32_t height,
                            const std::string& miner_address, uint32_t bits, const UTXOSet& utxos,
                            int64_t current_supply) {
    return Block::create_new_block(transactions, prev_hash, height, miner_address, bits, utxos, current_supply);
}

uint256 calculate_block_hash(const BlockHeader& header) { return header.get_hash(); }

bool check_hash_meets_target(const uint256& hash, uint32_t bits) { return hash <= difficulty::bits_to_target(bits); }

double estimate_time_to_block(double hashrate, uint32_t bits) {
    if (hashrate <= 0) return -1.0;
    const int leading_zeros = 255 - difficulty::bits_to_target(bits).highest_bit();  // 256 for a zero target
    return std::ldexp(1.0, leading_zeros) / hashrate;
}

}  // namespace mining
}  // namespace zelmor
