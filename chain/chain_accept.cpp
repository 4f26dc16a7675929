// Block acceptance: every new block is refused, held as an orphan, connected on the tip, or stored on a side
// chain (which may lead to a reorganisation).
#include "chain/blockchain.h"
#include "chain/chain_internal.h"
#include "core/consensus.h"

#include <iostream>

namespace zelmor {

using chain_detail::hex_bits;

namespace {

constexpr uint64_t kMaxOrphans = 64;
constexpr uint32_t kSnapshotInterval = 500;

}  // namespace

bool Blockchain::add_block(const Block& block, std::string& err) {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    link_mempool();
    const uint256 hash = block.get_hash();

    if (block_index.count(hash)) {
        err = "Block already exists";
        return false;
    }
    if (block.height == 0) {
        err = "Competing genesis block rejected";
        return false;
    }

    auto parent_it = block_index.find(block.header.prev_block_hash);
    if (parent_it == block_index.end()) {
        // Blocks that are kept without being connected are bounded in size as well as in number.
        if (block.size() > kMaxBlockSize) {
            err = "Block too large";
            return false;
        }
        std::string scratch;
        if (orphan_count < kMaxOrphans && validate_block_context_free(block, scratch)) {
            Block copy = block;
            copy.get_hash();
            orphans[block.header.prev_block_hash].push_back(std::move(copy));
            ++orphan_count;
        }
        err = "orphan: parent block not known yet (height " + std::to_string(block.height) + ")";
        return false;
    }

    const BlockIndex parent = parent_it->second;
    if (block.height != parent.height + 1) {
        err = "Invalid block height (parent at " + std::to_string(parent.height) + ", block claims " +
              std::to_string(block.height) + ")";
        return false;
    }
    if (!validate_block_context_free(block, err)) return false;

    BlockIndex entry;
    entry.hash = hash;
    entry.prev_hash = block.header.prev_block_hash;
    entry.height = block.height;
    entry.timestamp = block.header.timestamp;
    entry.bits = block.header.bits;
    entry.chain_work = parent.chain_work + difficulty::work_from_bits(block.header.bits);
    entry.file = block_file_name(block.height);

    if (parent.hash == chain_state.best_hash) {
        const uint32_t expected = expected_bits_for_child_of(parent.hash);
        if (block.header.bits != expected) {
            err = "Incorrect difficulty bits (expected 0x" + hex_bits(expected) + ", got 0x" +
                  hex_bits(block.header.bits) + ")";
            return false;
        }
        if (!block.is_valid(err, utxo_set)) return false;
        if (!validate_block_transactions_locked(block, true, err)) return false;
        if (!save_block_to_disk(block)) {
            err = "Failed to save block to disk";
            return false;
        }
        block_index[hash] = entry;
        unsaved_index.insert(hash);
        connect_block_state(block, hash);
        reconcile_mempool();
        if (!save_state()) {
            std::cerr << "[Blockchain] WARNING: Failed to save state after adding block!" << std::endl;
        }
        if (block.height % kSnapshotInterval == 0) save_snapshot();
        process_orphans(hash);
        return true;
    }

    // A side-chain block is checked in full only when its branch is about to become active.
    if (block.size() > kMaxBlockSize) {
        err = "Block too large";
        return false;
    }
    if (!save_block_to_disk(block)) {
        err = "Failed to save block to disk";
        return false;
    }
    block_index[hash] = entry;
    unsaved_index.insert(hash);

    uint256 tip_work;
    if (auto tip = block_index.find(chain_state.best_hash); tip != block_index.end()) tip_work = tip->second.chain_work;
    std::cout << "[Blockchain] Side-chain block accepted at height " << block.height << " (hash "
              << hash.to_hex().substr(0, 16) << "...)" << std::endl;

    if (entry.chain_work > tip_work) {
        std::string reason;
        if (attempt_reorg(hash, reason)) {
            std::cout << "[Blockchain] REORG complete. New best chain: height " << chain_state.height << " tip "
                      << chain_state.best_hash.to_hex().substr(0, 16) << "..." << std::endl;
            save_state();
            process_orphans(hash);
            return true;
        }
        err = "Reorg to side chain failed: " + reason;
        save_state();
        return false;
    }
    save_state();
    return true;
}

void Blockchain::process_orphans(const uint256& hash) {
    auto it = orphans.find(hash);
    if (it == orphans.end()) return;
    // The list leaves the pool before any block is offered again, so the recursion never sees it.
    std::vector<Block> waiting = std::move(it->second);
    orphans.erase(it);
    orphan_count -= waiting.size();
    for (const Block& block : waiting) {
        std::string err;
        if (add_block(block, err)) {
            std::cout << "[Blockchain] Orphan block connected at height " << block.height << std::endl;
        } else {
            std::cerr << "[Blockchain] Orphan block rejected: " << err << std::endl;
        }
    }
}

}  // namespace zelmor
