// Construction, start-up and the link between the chain and its memory pool.
#include "chain/blockchain.h"
#include "core/consensus.h"
#include "core/log_line.h"
#include "platform/memory.h"

#include <leveldb/db.h>
#include <leveldb/env.h>

#include <filesystem>
#include <iostream>

namespace zelmor {

namespace {

constexpr const char* kGenesisAddress = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa";
constexpr uint64_t kGenesisTimestamp = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr uint32_t kReplayEverything = 0xFFFFFFFF;
constexpr int64_t kCoin = 100'000'000;

}  // namespace

Blockchain::Blockchain(const std::string& dir, Mempool* pool, ChainEnv given)
    : data_dir(dir), env(std::move(given)), mempool(pool) {
    if (!env.files) env.files = leveldb::Env::Default();
    if (mempool) {
        mempool->follow_chain(&chain_mutex, [this](const OutPoint& out) { return utxo_set.has_utxo(out); });
    }
}

// The pool outlives the chain, and stops following it here: chain_mutex goes with the chain. A snapshot
// write under way is finished first; one only asked for is dropped.
Blockchain::~Blockchain() {
    {
        std::lock_guard<std::mutex> lock(worker_mutex);
        worker_stop = true;
    }
    worker_cv.notify_all();
    if (snapshot_worker.joinable()) snapshot_worker.join();
    if (mempool) mempool->follow_chain(nullptr, {});
}

void Blockchain::release_retired(bool in_background) {
    std::vector<Retired> leaving;
    {
        std::lock_guard<std::recursive_mutex> lock(chain_mutex);
        leaving.swap(retired);
    }
    if (leaving.empty()) return;
    if (in_background) return free_in_background(std::move(leaving));
    leaving.clear();
    // A state of millions of small allocations went at once; without this the process keeps its pages.
    platform::return_free_memory();
}

void Blockchain::reconcile_mempool() {
    if (!mempool) return;
    // Confirmed transactions leave alone (their children now spend confirmed outputs); then whatever spends
    // an output the active chain no longer offers leaves with its descendants.
    mempool->reconcile([this](const uint256& txid) { return derived.tx_index.contains(txid); });
}

void Blockchain::reconcile_mempool_after(const Block& block, const std::vector<uint256>& txids) {
    if (!mempool) return;
    std::vector<OutPoint> spent;
    for (const Transaction& tx : block.transactions) {
        if (tx.type == TxType::COINBASE) continue;
        for (const TxIn& in : tx.inputs) spent.push_back(in.prevout);
    }
    mempool->reconcile_block(txids, spent, [this](const uint256& txid) { return derived.tx_index.contains(txid); });
}

bool Blockchain::initialize(const std::string& genesis_message) {
    Start how = Start::failed;
    {
        std::lock_guard<std::recursive_mutex> lock(chain_mutex);
        how = initialize_locked(genesis_message);
    }
    // A replayed state is written for the next start with the chain lock free: a snapshot write takes the
    // writers' turn first and the chain lock after it, and so must every caller. Nothing else runs yet.
    if (how == Start::replayed) save_snapshot();
    bool ok = how == Start::created;
    if (how == Start::loaded || how == Start::replayed) {
        std::lock_guard<std::recursive_mutex> lock(chain_mutex);
        ok = finish_loaded_locked();
    }
    release_retired(false);
    return ok;
}

Blockchain::Start Blockchain::initialize_locked(const std::string& genesis_message) {
    std::error_code ec;
    std::filesystem::create_directory(data_dir, ec);
    // Before anything else is written: an interrupted snapshot write must not keep the room blocks need.
    remove_snapshot_leftover();

    if (load_state()) {
        log_line(std::cout, "[Blockchain] Loaded existing blockchain state");
        log_line(std::cout, "[Blockchain] Height: ", derived.chain_state.height);
        log_line(std::cout, "[Blockchain] Supply: ", derived.chain_state.total_supply / kCoin, " ZMR");
        log_line(std::cout, "[Blockchain] Block Index Size: ", block_index.size(), " blocks");

        if (block_index.empty() && derived.chain_state.height > 0) {
            log_line(std::cerr, "[Blockchain] ERROR: State corrupt. Height > 0 but index empty.");
            return Start::failed;
        }
        const std::vector<uint256> path = get_chain_path(derived.chain_state.best_hash);
        if (path.empty()) {
            log_line(std::cerr, "[Blockchain] CRITICAL ERROR: best chain has broken ancestry in index!");
            return Start::failed;
        }
        std::string err;
        if (try_snapshot_startup(err)) return Start::loaded;
        log_line(std::cout, "[Blockchain] Snapshot not usable (", err,
                 ") \xE2\x80\x94 rebuilding chain state from disk...");
        std::string err2;
        if (!replay_chain(path, kReplayEverything, err2)) {
            log_line(std::cerr, "[Blockchain] CRITICAL ERROR: replay failed: ", err2);
            return Start::failed;
        }
        return Start::replayed;
    }

    // A store that exists but cannot be read must not be replaced by a new chain: that would throw away
    // every block the node had.
    if (!store_error.empty()) {
        log_line(std::cerr, "[Blockchain] ERROR: ", store_error);
        return Start::failed;
    }

    log_line(std::cout, "[Blockchain] Creating new blockchain...");
    genesis_block = Block::create_genesis_block(genesis_message, kGenesisAddress, kGenesisTimestamp);
    log_line(std::cout, "[Blockchain] Mining genesis block (this might take a moment)...");
    uint64_t attempts = 0;
    while (!genesis_block.header.check_proof_of_work()) {
        ++attempts;
        ++genesis_block.header.nonce;
        if (attempts % 1'000'000 == 0) {
            log_line(std::cout, "[Blockchain] Attempts: ", attempts / 1'000'000, "M...");
        }
    }
    log_line(std::cout, "[Blockchain] Genesis block mined! Nonce: ", genesis_block.header.nonce);

    const uint256 hash = genesis_block.get_hash();
    BlockIndex entry;
    entry.hash = hash;
    entry.prev_hash = genesis_block.header.prev_block_hash;
    entry.height = 0;
    entry.timestamp = genesis_block.header.timestamp;
    entry.bits = genesis_block.header.bits;
    entry.chain_work = difficulty::work_from_bits(entry.bits);
    entry.file = block_file_name(0);
    block_index[hash] = entry;
    unsaved_index.insert(hash);

    connect_block_state(genesis_block, hash);
    if (!save_block_to_disk(genesis_block)) {
        log_line(std::cerr, "[Blockchain] ERROR: Failed to save genesis block to disk!");
        return Start::failed;
    }
    if (!save_state()) {
        log_line(std::cerr, "[Blockchain] ERROR: Failed to save initial blockchain state!");
        return Start::failed;
    }
    log_line(std::cout, "[Blockchain] Genesis block initialized (Height: 0, Supply: ", derived.chain_state.total_supply / kCoin,
             " ZMR)");
    return Start::created;
}

bool Blockchain::finish_loaded_locked() {
    log_line(std::cout, "[Blockchain] Chain state rebuilt successfully. ", utxo_set.size(), " UTXOs.");

    std::optional<Block> genesis = get_block_by_height(0);
    if (!genesis) {
        log_line(std::cerr, "[Blockchain] ERROR: Genesis block load failed after index check!");
        return false;
    }
    genesis_block = std::move(*genesis);
    return true;
}

}  // namespace zelmor
