// Test seam into Blockchain's internal steps and state, for rules that are not about proof of work: a test
// can connect synthetic blocks without mining them, place the tip at any height, and inspect the indexes.
#pragma once

#include "chain/blockchain.h"
#include "core/consensus.h"

#include <leveldb/db.h>

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace zelmor {

struct BlockchainTestAccess {
    using Lock = std::lock_guard<std::recursive_mutex>;

    // Stores and connects a block on the current tip with no check at all, as add_block would after its
    // checks (block file, index entry, derived state), without saving the store.
    static void connect_unchecked(Blockchain& c, const Block& block) {
        Lock lock(c.chain_mutex);
        const uint256 hash = block.get_hash();
        BlockIndex entry;
        entry.hash = hash;
        entry.prev_hash = block.header.prev_block_hash;
        entry.height = block.height;
        entry.timestamp = block.header.timestamp;
        entry.bits = block.header.bits;
        entry.chain_work = difficulty::work_from_bits(block.header.bits);
        if (auto parent = c.block_index.find(entry.prev_hash); parent != c.block_index.end()) {
            entry.chain_work = parent->second.chain_work + entry.chain_work;
        }
        entry.file = block_file_name(block.height);
        if (!c.save_block_to_disk(block)) throw std::runtime_error("connect_unchecked: block not written");
        {
            std::unique_lock<platform::RwLock> readers(c.view_lock);
            c.block_index[hash] = entry;
        }
        c.unsaved_index.insert(hash);
        c.connect_block_state(block, hash);
    }

    // Stores a block on a side branch with no check at all, as an earlier version of the rules would have,
    // and saves the store.
    static void store_side_unchecked(Blockchain& c, const Block& block) {
        Lock lock(c.chain_mutex);
        const uint256 hash = block.get_hash();
        const BlockIndex& parent = c.block_index.at(block.header.prev_block_hash);
        const BlockIndex entry = index_entry_for(block, parent);
        if (!c.save_block_to_disk(block)) throw std::runtime_error("store_side_unchecked: block not written");
        {
            std::unique_lock<platform::RwLock> readers(c.view_lock);
            c.block_index[hash] = entry;
        }
        c.unsaved_index.insert(hash);
        if (!c.save_state()) throw std::runtime_error("store_side_unchecked: store not written");
    }

    // Every file the chain writes goes through this environment from now on, for a chain built elsewhere (a
    // node's); a chain a test builds itself is handed its environment in ChainEnv.
    static void set_env(Blockchain& c, leveldb::Env* env) {
        Lock lock(c.chain_mutex);
        c.env.files = env;
    }

    // Moves the tip record to a height without blocks in between (for rules that depend on the height only).
    static void set_tip(Blockchain& c, uint32_t height, const uint256& hash) {
        Lock lock(c.chain_mutex);
        c.derived.chain_state.height = height;
        c.derived.chain_state.best_hash = hash;
        c.derived.active_chain[height] = hash;
    }

    // Replaces ChainEnv::script_runner while the chain runs (an empty runner restores the pool).
    static void set_script_runner(Blockchain& c, FirstFailureRunner runner) {
        std::lock_guard<std::mutex> lock(c.script_pool_mutex);
        c.env.script_runner = std::move(runner);
    }

    static TreasuryState& treasury(Blockchain& c) { return c.derived.treasury_state; }
    static ChainState& chain_state(Blockchain& c) { return c.derived.chain_state; }
    static std::map<uint256, BlockIndex>& block_index(Blockchain& c) { return c.block_index; }
    static std::map<uint32_t, uint256>& active_chain(Blockchain& c) { return c.derived.active_chain; }
    // The transaction and address indexes read out in ordered-map form.
    static std::map<uint256, uint32_t> tx_index(Blockchain& c) { return c.derived.tx_index.transaction_map(); }
    static AddressIndex address_index(Blockchain& c) { return c.derived.tx_index.address_map(); }
    static void clear_tx_index(Blockchain& c) { c.derived.tx_index.clear(); }
    static std::map<std::string, std::vector<uint8_t>>& pubkey_index(Blockchain& c) { return c.derived.pubkey_index; }
    static uint64_t orphan_count(Blockchain& c) { return c.orphan_count; }
    // The memory of blocks that failed in context.
    static constexpr size_t kMaxInvalidBlocks = Blockchain::kMaxInvalidBlocks;
    static void remember_invalid(Blockchain& c, const Block& block, const std::string& error) {
        c.remember_invalid(block, error);
    }
    static bool remembers_invalid(const Blockchain& c, const Block& block) {
        return c.remembered_invalid(block).has_value();
    }
    // Judges every block afresh again, as a node that never saw them.
    static void forget_invalid_blocks(Blockchain& c) {
        std::lock_guard<std::mutex> lock(c.invalid_mutex);
        c.invalid_blocks.clear();
        c.invalid_order.clear();
        c.invalid_hashes.clear();
    }
    static size_t invalid_count(Blockchain& c) {
        std::lock_guard<std::mutex> lock(c.invalid_mutex);
        return c.invalid_blocks.size();
    }
    static auto& orphans(Blockchain& c) { return c.orphans; }
    static bool snapshot_loaded(Blockchain& c) { return c.snapshot_loaded; }
    static const Block& genesis_block(Blockchain& c) { return c.genesis_block; }

    static bool save_block(Blockchain& c, const Block& block) {
        Lock lock(c.chain_mutex);
        return c.save_block_to_disk(block);
    }
    static std::optional<Block> load_block(Blockchain& c, const uint256& hash) {
        Lock lock(c.chain_mutex);
        return c.load_block_from_disk(hash);
    }
    static void forget_block_offsets(Blockchain& c) {
        Lock lock(c.chain_mutex);
        std::lock_guard<std::mutex> offsets(c.offsets_mutex);
        c.block_offsets.clear();
        c.scanned_files.clear();
        c.file_ends.clear();
    }
    // Replaces ChainEnv::replay_hook while the chain runs (tests that need a replay to take its time, once
    // the chain is built); an empty function removes it.
    static void set_replay_hook(Blockchain& c, std::function<void(size_t)> hook) {
        Lock lock(c.chain_mutex);
        c.env.replay_hook = std::move(hook);
    }
    // Runs during() inside a rebuild of the derived state, the chain lock held: the derived state starts empty
    // and the chain's steps work on an empty unspent set. Published when `publish` is set; otherwise rolled
    // back, also when during() throws.
    static void rebuild(Blockchain& c, bool publish, const std::function<void()>& during) {
        Lock lock(c.chain_mutex);
        Blockchain::ReadState before;
        UTXOSet next;
        Blockchain::StateRebuild rebuild(c, before, next);
        during();
        if (publish) rebuild.publish();
    }
    static bool replay(Blockchain& c, const std::vector<uint256>& path, uint32_t trusted, std::string& err) {
        Lock lock(c.chain_mutex);
        return c.replay_chain(path, trusted, err);
    }
    static std::vector<uint256> chain_path(Blockchain& c, const uint256& hash) {
        Lock lock(c.chain_mutex);
        return c.get_chain_path(hash);
    }
    static bool load_state(Blockchain& c) {
        Lock lock(c.chain_mutex);
        return c.load_state();
    }
    static bool try_snapshot(Blockchain& c, std::string& err) {
        Lock lock(c.chain_mutex);
        return c.try_snapshot_startup(err);
    }
    static std::recursive_mutex& chain_mutex(Blockchain& c) { return c.chain_mutex; }
    // Clears ChainEnv::snapshot_space_checked while the chain runs: snapshot writes are made whatever the
    // free space, so that they meet a full disk.
    static void skip_snapshot_space_check(Blockchain& c) {
        std::lock_guard<std::mutex> lock(c.snapshot_write_mutex);
        c.env.snapshot_space_checked = false;
    }
    // Replaces ChainEnv::snapshot_write_hook once the chain is built. Set it while no snapshot is being made.
    static void set_snapshot_write_hook(Blockchain& c, std::function<void(uint64_t)> hook) {
        c.env.snapshot_write_hook = std::move(hook);
    }
    // Blocks counted as waiting for the chain lock; a snapshot image gives way while any is.
    static std::atomic<int>& blocks_waiting(Blockchain& c) { return c.blocks_waiting; }
    static void close_store(Blockchain& c) {
        Lock lock(c.chain_mutex);
        c.store.reset();
    }
};

}  // namespace zelmor
