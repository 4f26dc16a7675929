// Reorganisation and replay. The chain never undoes a block: it rebuilds the derived state by replaying a
// whole path of blocks from the genesis block, validating only the blocks above a trusted height.
#include "chain/admission.h"
#include "chain/blockchain.h"
#include "chain/chain_internal.h"
#include "core/log_line.h"

#include <algorithm>
#include <iostream>
#include <set>

namespace zelmor {

using chain_detail::hex_bits;
using chain_detail::kMaxReorgDepth;

namespace {

constexpr uint32_t kReplayProgressInterval = 1'000;

}  // namespace

std::vector<uint256> Blockchain::get_chain_path(const uint256& hash) const {
    std::vector<uint256> path;
    uint256 h = hash;
    while (true) {
        auto it = block_index.find(h);
        if (it == block_index.end()) return {};
        // Heights fall by one along a sound branch; a damaged index must not make the walk loop.
        if (!path.empty() && it->second.height + 1 != block_index.at(path.back()).height) return {};
        path.push_back(h);
        if (it->second.height == 0) break;
        h = it->second.prev_hash;
    }
    return {path.rbegin(), path.rend()};
}

bool Blockchain::has_block(const uint256& hash) const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    return block_index.count(hash) != 0;
}

uint32_t Blockchain::find_fork_height(const uint256& hash) const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    const auto& active_chain = published().active_chain;
    uint256 h = hash;
    uint64_t steps = 0;
    while (steps++ <= block_index.size()) {
        auto it = block_index.find(h);
        if (it == block_index.end()) return 0;
        const uint32_t height = it->second.height;
        auto active = active_chain.find(height);
        if (active != active_chain.end() && active->second == h) return height;
        if (height == 0) return 0;
        h = it->second.prev_hash;
    }
    return 0;
}

bool Blockchain::replay_chain(const std::vector<uint256>& path, uint32_t trusted_height, std::string& err,
                              size_t* failed_at, bool* failed_read, const std::function<void()>& on_publish) {
    if (path.empty()) {
        err = "empty chain path";
        return false;
    }
    // The state being left stays whole until the replay has succeeded: the unspent set readers see is not
    // touched (the new one is built aside), and the members are moved aside (not copied) and published as the
    // state the queries answer from until the rebuilt one is swapped in, or put back when a block fails.
    auto rebuilt = std::make_unique<UTXOSet>();
    rebuilt->defer_address_index();  // built in one pass at the end, not kept in step block by block
    auto old = std::make_unique<ReadState>();
    // Sized for about the set being replaced (a reorganisation), so that it does not grow step by step.
    rebuilt->reserve(chain_utxos->size());
    StateRebuild rebuild(*this, *old, *rebuilt);

    // Whatever is left over (the state before, or a partly built one) is freed after chain_mutex is
    // released, not here: freeing a large set takes a while.
    auto retire = [&] { retired.push_back(Retired{std::move(old), std::move(rebuilt)}); };

    auto failed = [&](size_t position, bool read) {
        if (failed_at) *failed_at = position;
        if (failed_read) *failed_read = read;
        rebuild.roll_back();
        retire();
        return false;
    };

    for (size_t j = 0; j < path.size(); ++j) {
        std::optional<Block> block = load_block_from_disk(path[j]);
        if (!block) {
            err = "block at height " + std::to_string(j) + " missing on disk during replay";
            return failed(j, true);
        }
        if (j > trusted_height) {
            const uint32_t expected = expected_bits_for_child_of(block->header.prev_block_hash);
            if (block->header.bits != expected) {
                err = "block at height " + std::to_string(j) + " has incorrect difficulty bits (expected 0x" +
                      hex_bits(expected) + ", got 0x" + hex_bits(block->header.bits) + ")";
                return failed(j, false);
            }
            std::string e;
            if (!check_block_rules(*block, nullptr, e)) {
                err = "block at height " + std::to_string(j) + " failed rules: " + e;
                return failed(j, false);
            }
            if (!validate_block_transactions_locked(*block, true, e)) {
                err = "block at height " + std::to_string(j) + " failed tx validation: " + e;
                return failed(j, false);
            }
        }
        connect_block_state(*block, path[j]);
        if (j != 0 && j % kReplayProgressInterval == 0) {
            log_line(std::cout, "[Blockchain] Replayed up to block ", j, "...");
        }
        if (env.replay_hook) env.replay_hook(j);
    }
    rebuild.publish(on_publish);
    // The state left behind is now in `old` and `rebuilt`.
    retire();
    return true;
}

bool Blockchain::attempt_reorg(const uint256& hash, std::string& err, bool* invalid) {
    if (invalid) *invalid = false;
    const uint32_t old_height = derived.chain_state.height;

    const std::vector<uint256> path = get_chain_path(hash);
    if (path.empty()) {
        err = "candidate tip has a broken ancestry";
        return false;
    }
    uint32_t fork = 0;
    for (uint32_t pos = 0; pos < path.size(); ++pos) {
        auto active = derived.active_chain.find(pos);
        if (active == derived.active_chain.end() || active->second != path[pos]) break;
        fork = pos;
    }
    if (fork < old_height && old_height - fork > kMaxReorgDepth) {
        err = "reorg depth " + std::to_string(old_height - fork) + " exceeds maximum of " +
              std::to_string(kMaxReorgDepth);
        return false;
    }
    const uint32_t disconnecting = old_height - fork;
    log_line(std::cout, "[Blockchain] REORG: fork at height ", fork, ", disconnecting ", disconnecting,
             " block(s), connecting ", (path.size() - 1 - fork), " block(s)");

    std::vector<Transaction> abandoned;
    for (uint64_t h = static_cast<uint64_t>(fork) + 1; h <= old_height; ++h) {
        auto active = derived.active_chain.find(static_cast<uint32_t>(h));
        if (active == derived.active_chain.end()) continue;
        std::optional<Block> block = load_block_from_disk(active->second);
        if (!block) continue;
        for (Transaction& tx : block->transactions) {
            if (tx.type != TxType::COINBASE && tx.type != TxType::TREASURY_DISTRIBUTION) abandoned.push_back(std::move(tx));
        }
    }

    std::string reason;
    size_t failed_at = 0;
    bool failed_read = false;
    // The pool follows the new chain before readers see it: the abandoned transactions are back and the
    // conflicting ones gone by the time a reader asks the chain and the pool together.
    auto follow = [&] {
        resurrect_transactions(abandoned);
        reconcile_mempool();
    };
    if (replay_chain(path, fork, reason, &failed_at, &failed_read, follow)) {
        // Handed to the snapshot worker by add_block once the chain lock is released.
        snapshot_due = true;
        return true;
    }

    log_line(std::cerr, "[Blockchain] Reorg candidate invalid: ", reason);
    if (invalid) *invalid = !failed_read;
    // The failed replay left the previous chain's state in place, and the pool never saw the candidate.
    // Only the block that failed and what builds on it go; the blocks below it on the candidate path stay
    // as a side branch, valid as far as anything has shown. A block that could not be read has its file
    // record kept: it broke no rule.
    if (failed_at < path.size() && failed_at > fork) remove_failed_blocks(path[failed_at], !failed_read);
    err = "candidate branch failed validation: " + reason;
    return false;
}

void Blockchain::remove_failed_blocks(const uint256& failing, bool erase_files) {
    auto root = block_index.find(failing);
    if (root == block_index.end()) return;
    // Descendants sit above their ancestors: one pass over the index in height order finds them all.
    std::vector<const BlockIndex*> above;
    for (const auto& [hash, entry] : block_index) {
        if (entry.height > root->second.height) above.push_back(&entry);
    }
    std::sort(above.begin(), above.end(), [](const BlockIndex* a, const BlockIndex* b) { return a->height < b->height; });
    std::set<uint256> removed{failing};
    for (const BlockIndex* entry : above) {
        if (removed.count(entry->prev_hash)) removed.insert(entry->hash);
    }
    for (const uint256& hash : removed) {
        auto it = block_index.find(hash);
        const std::string file = it->second.file;
        {
            std::unique_lock<platform::RwLock> lock(view_lock);
            block_index.erase(it);
        }
        if (unsaved_index.erase(hash) == 0) unsaved_removals.insert(hash);
        if (erase_files && !file.empty()) erase_block_from_file(hash, file);
        {
            std::lock_guard<std::mutex> lock(offsets_mutex);
            block_offsets.erase(hash);
        }
        block_cache.erase(hash);
    }
}

void Blockchain::resurrect_transactions(const std::vector<Transaction>& txs) {
    if (!mempool || txs.empty()) return;
    uint64_t returned = 0;
    // Against the chain's unspent outputs as the switch left them, and the outputs of the pooled transactions:
    // the transactions come in block order, so a payment that spent another one of the abandoned blocks finds
    // its parent back in the pool and stays payable with it. A refusal says nothing.
    const AdmissionRules rules{AdmissionRules::Known::unchecked, AdmissionRules::Parents::pooled};
    for (const Transaction& tx : txs) {
        if (derived.tx_index.contains(tx.get_txid())) continue;
        if (admit_transaction(*this, *mempool, tx, rules).verdict == AdmissionVerdict::accepted) ++returned;
    }
    if (returned > 0) {
        log_line(std::cout, "[Blockchain] REORG: ", returned, " transaction(s) returned to the mempool");
    }
}

}  // namespace zelmor
