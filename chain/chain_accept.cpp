// Block acceptance: every new block is refused, held as an orphan, connected on the tip, or stored on a side
// chain (which may lead to a reorganisation).
#include "chain/blockchain.h"
#include "chain/chain_internal.h"
#include "core/consensus.h"
#include "core/crypto.h"
#include "core/log_line.h"

#include <chrono>
#include <iostream>
#include <iterator>
#include <utility>

namespace zelmor {

using chain_detail::block_time_in_future;
using chain_detail::hex_bits;
using chain_detail::kFutureBlockError;
using chain_detail::kMaxReorgDepth;

namespace {

constexpr uint64_t kMaxOrphans = 64;
// What one sender may hold of the orphan pool, and how long an orphan waits for its parent.
constexpr uint64_t kMaxOrphansPerSource = kMaxOrphans / 4;
constexpr int64_t kOrphanLifetime = 600;  // seconds
constexpr uint32_t kSnapshotInterval = 500;

}  // namespace

bool Blockchain::add_block(const Block& block, std::string& err, BlockRefusal* refusal, const std::string& source) {
    BlockRefusal unused;
    BlockRefusal& why = refusal ? *refusal : unused;
    why = BlockRefusal::NONE;
    // The same bytes that failed before fail again: answered at once, with no second replay.
    if (std::optional<std::string> known = remembered_invalid(block)) {
        err = std::move(*known);
        why = BlockRefusal::INVALID;
        return false;
    }
    // The input scripts are most of the cost of a block, and its transaction rules and the records it will
    // write most of the rest: worked out first, without the chain lock, so that queries are answered
    // meanwhile. The decision itself is taken under the lock, in the order below.
    std::optional<BlockPrecheck> precheck = precheck_block(block);
    bool new_tip = false;
    bool accepted = false;
    bool write_snapshot = false;
    {
        const std::unique_lock<std::recursive_mutex> lock = lock_for_block();
        bool in_context = false;
        accepted = add_block_locked(block, precheck ? &*precheck : nullptr, new_tip, err, why, in_context);
        if (why == BlockRefusal::ORPHAN) hold_orphan(block, source);
        if (why == BlockRefusal::INVALID && in_context) remember_invalid(block, err);
        write_snapshot = std::exchange(snapshot_due, false);
    }
    // Freed here, without the lock: the plan holds the block's bytes and the entries it took out of the
    // unspent set. A reorganisation's state left behind is larger still: the worker frees it, so that
    // neither the lock nor this block's answer waits for that.
    precheck.reset();
    release_retired(true);
    // Written by the snapshot worker: neither this block's answer nor its relay waits for the state to be
    // streamed, hashed and synced to disk.
    if (write_snapshot) request_snapshot();
    // Orphans that waited on this block are offered in turn, each checked outside the lock like this one.
    if (new_tip) process_orphans(block.get_hash());
    return accepted;
}

std::unique_lock<std::recursive_mutex> Blockchain::lock_for_block() const {
    // Counted out however the wait ends: a count left behind would make every later snapshot give way for ever.
    struct Waiting {
        std::atomic<int>& count;
        explicit Waiting(std::atomic<int>& c) : count(c) { ++count; }
        ~Waiting() { --count; }
    } waiting(blocks_waiting);
    ++blocks_arrived;
    return std::unique_lock<std::recursive_mutex>(chain_mutex);
}

bool Blockchain::add_block_locked(const Block& block, BlockPrecheck* precheck, bool& new_tip,
                                  std::string& err, BlockRefusal& why, bool& in_context) {
    new_tip = false;
    in_context = false;
    auto refuse = [&why](BlockRefusal kind) {
        why = kind;
        return false;
    };
    const uint256 hash = block.get_hash();

    if (block_index.count(hash)) {
        err = "Block already exists";
        return refuse(BlockRefusal::KNOWN);
    }
    if (block.height == 0) {
        err = "Competing genesis block rejected";
        return refuse(BlockRefusal::INVALID);
    }

    auto parent_it = block_index.find(block.header.prev_block_hash);
    if (parent_it == block_index.end()) {
        // Blocks that are kept without being connected are bounded in size as well as in number.
        if (block.size() > kMaxBlockSize) {
            err = "Block too large";
            return refuse(BlockRefusal::INVALID);
        }
        // Kept by add_block (hold_orphan), which knows who sent it.
        err = "orphan: parent block not known yet (height " + std::to_string(block.height) + ")";
        return refuse(BlockRefusal::ORPHAN);
    }

    const BlockIndex parent = parent_it->second;
    if (block.height != parent.height + 1) {
        err = "Invalid block height (parent at " + std::to_string(parent.height) + ", block claims " +
              std::to_string(block.height) + ")";
        return refuse(BlockRefusal::INVALID);
    }
    // A precheck made on this tip has passed the context-free checks and the bits; of those only the
    // clock's verdict can change since.
    const bool prechecked = precheck_current(precheck);
    if (prechecked) {
        if (block_time_in_future(block, env.clock.now())) {
            err = kFutureBlockError;
            return refuse(BlockRefusal::NOT_NOW);
        }
    } else if (!validate_block_context_free(block, err)) {
        return refuse(err == kFutureBlockError ? BlockRefusal::NOT_NOW : BlockRefusal::INVALID);
    }
    // From here on the block has shown its proof of work, and a verdict depends only on its bytes and its
    // ancestors, which never change (except the depth limit below, which depends on the tip): a refusal is
    // remembered. Cheaper refusals are not, so junk costs work to push a remembered block out.
    in_context = true;
    // Every branch carries the bits its own ancestors call for, side branches included.
    const uint32_t expected = prechecked ? block.header.bits : expected_bits_for_child_of(parent.hash);
    if (block.header.bits != expected) {
        err = "Incorrect difficulty bits (expected 0x" + hex_bits(expected) + ", got 0x" +
              hex_bits(block.header.bits) + ")";
        return refuse(BlockRefusal::INVALID);
    }

    const BlockIndex entry = index_entry_for(block, parent);

    // Nothing is written while the store cannot be: a block is acknowledged only once it is stored.
    auto store_writable = [&]() {
        if (store_failure.empty() || save_state()) return true;
        err = "Chain-state store unavailable (" + store_failure + ")";
        return false;
    };
    auto store_failed = [&]() {
        err = "Failed to save chain state (" + store_failure + ")";
        roll_back_to_stored_tip();
        return refuse(BlockRefusal::NOT_NOW);
    };

    if (parent.hash == derived.chain_state.best_hash) {
        // A plan made before the lock stays in the precheck, which add_block frees after the lock.
        std::optional<ConnectPlan> made;
        ConnectPlan* plan = nullptr;
        if (prechecked && precheck->decided) {
            if (!precheck->plan) {
                err = precheck->error;
                return refuse(BlockRefusal::INVALID);
            }
            plan = &*precheck->plan;
        } else {
            if (!check_block_rules(block, precheck, err)) return refuse(BlockRefusal::INVALID);
            if (!validate_block_transactions_locked(block, true, err)) return refuse(BlockRefusal::INVALID);
            plan = &made.emplace(plan_connection(block, *chain_utxos));
        }
        if (!store_writable()) return refuse(BlockRefusal::NOT_NOW);
        if (!save_block_to_disk(block, plan->bytes.empty() ? nullptr : &plan->bytes)) {
            err = "Failed to save block to disk";
            return refuse(BlockRefusal::NOT_NOW);
        }
        {
            // Readers see the block and the pool that follows it together, or neither.
            std::unique_lock<platform::RwLock> readers(view_lock);
            block_index[hash] = entry;
            connect_block_state(block, hash, plan, readers);
            reconcile_mempool_after(block, plan->entries.txids);
        }
        unsaved_index.insert(hash);
        if (!save_state()) return store_failed();
        if (block.height % kSnapshotInterval == 0) snapshot_due = true;
        new_tip = true;
        return true;
    }

    // A side-branch block cannot be judged against its branch's state until that branch is about to become
    // active. It is stored only when it is everything short of that: a branch of blocks that never could
    // win, or that carry junk, costs its sender proof of work and the node nothing it keeps.
    const uint32_t fork = find_fork_height(parent.hash);
    if (fork < derived.chain_state.height && derived.chain_state.height - fork > kMaxReorgDepth) {
        in_context = false;
        err = "Side branch forks too deep (reorg depth " + std::to_string(derived.chain_state.height - fork) +
              " exceeds maximum of " + std::to_string(kMaxReorgDepth) + ")";
        return refuse(BlockRefusal::INVALID);
    }
    if (!validate_block_own_rules(block, err)) return refuse(BlockRefusal::INVALID);
    if (!store_writable()) return refuse(BlockRefusal::NOT_NOW);
    if (!save_block_to_disk(block)) {
        err = "Failed to save block to disk";
        return refuse(BlockRefusal::NOT_NOW);
    }
    {
        std::unique_lock<platform::RwLock> readers(view_lock);
        block_index[hash] = entry;
    }
    unsaved_index.insert(hash);

    uint256 tip_work;
    if (auto tip = block_index.find(derived.chain_state.best_hash); tip != block_index.end()) tip_work = tip->second.chain_work;
    log_line(std::cout, "[Blockchain] Side-chain block accepted at height ", block.height, " (hash ",
             hash.to_hex().substr(0, 16), "...)");

    if (entry.chain_work > tip_work) {
        std::string reason;
        bool invalid = false;
        if (attempt_reorg(hash, reason, &invalid)) {
            log_line(std::cout, "[Blockchain] REORG complete. New best chain: height ", derived.chain_state.height, " tip ",
                     derived.chain_state.best_hash.to_hex().substr(0, 16), "...");
            if (!save_state()) return store_failed();
            new_tip = true;
            return true;
        }
        err = "Reorg to side chain failed: " + reason;
        // The failing block and its descendants are gone from memory; the store follows. Its failure changes
        // nothing more here: the chain is at the stored tip, and the records go with the next save that
        // succeeds.
        if (!save_state()) roll_back_to_stored_tip();
        return refuse(invalid ? BlockRefusal::INVALID : BlockRefusal::NOT_NOW);
    }
    if (!save_state()) return store_failed();
    return true;
}

// Only reached after a failed save, which leaves the store at stored_tip with none of the entries in
// unsaved_index.
void Blockchain::roll_back_to_stored_tip() {
    {
        std::unique_lock<platform::RwLock> readers(view_lock);
        for (const uint256& hash : unsaved_index) block_index.erase(hash);
    }
    unsaved_index.clear();
    if (derived.chain_state.best_hash == stored_tip) return;
    // Readers answer from a copy of the state being left until the stored tip's is rebuilt: a copy, because
    // the rebuild starts from these members. Only reached after a failed store write.
    ReadState before;
    const bool froze = freeze_view(before, true);
    struct Publish {
        Blockchain* chain;
        bool froze;
        ~Publish() {
            if (froze) chain->unfreeze_view(nullptr, nullptr);
        }
    } publish{this, froze};
    auto stored = block_index.find(stored_tip);
    if (stored == block_index.end()) {
        log_line(std::cerr, "[Blockchain] CRITICAL: the stored tip ", stored_tip.to_hex(),
                 " is not indexed \xE2\x80\x94 restart the node to rebuild state from disk");
        return;
    }

    // Transactions of the blocks being left go back to the pool, as after a reorganisation.
    const std::vector<uint256> target = get_chain_path(stored_tip);
    std::vector<Transaction> abandoned;
    for (const auto& [height, hash] : derived.active_chain) {
        if (height < target.size() && target[height] == hash) continue;
        if (std::optional<Block> left = load_block_from_disk(hash)) {
            for (Transaction& tx : left->transactions) {
                if (tx.type != TxType::COINBASE && tx.type != TxType::TREASURY_DISTRIBUTION) {
                    abandoned.push_back(std::move(tx));
                }
            }
        }
    }

    derived.chain_state.best_hash = stored_tip;
    derived.chain_state.height = stored->second.height;
    rebuild_derived_index_state();
    std::string err;
    if (!try_snapshot_startup(err)) {
        std::string err2;
        if (!replay_chain(target, 0xFFFFFFFF, err2)) {
            log_line(std::cerr, "[Blockchain] CRITICAL: cannot rebuild the stored tip: ", err2,
                     " \xE2\x80\x94 restart the node to rebuild state from disk");
            return;
        }
    }
    resurrect_transactions(abandoned);
    reconcile_mempool();
    log_line(std::cerr, "[Blockchain] Rolled back to the stored tip at height ", derived.chain_state.height);
}

std::optional<std::string> Blockchain::remembered_invalid(const Block& block) const {
    const uint256 hash = block.get_hash();
    {
        std::lock_guard<std::mutex> lock(invalid_mutex);
        if (!invalid_hashes.count(hash)) return std::nullopt;
    }
    const uint256 digest = crypto::sha256(block.serialize());
    std::lock_guard<std::mutex> lock(invalid_mutex);
    auto it = invalid_blocks.find(digest);
    if (it == invalid_blocks.end()) return std::nullopt;
    return it->second.error;
}

void Blockchain::remember_invalid(const Block& block, const std::string& error) {
    const uint256 digest = crypto::sha256(block.serialize());
    std::lock_guard<std::mutex> lock(invalid_mutex);
    if (invalid_blocks.count(digest)) return;
    if (invalid_order.size() >= kMaxInvalidBlocks) {
        auto oldest = invalid_blocks.find(invalid_order.front());
        auto listed = invalid_hashes.find(oldest->second.hash);
        if (--listed->second == 0) invalid_hashes.erase(listed);
        invalid_blocks.erase(oldest);
        invalid_order.pop_front();
    }
    const uint256 hash = block.get_hash();
    invalid_blocks.emplace(digest, InvalidBlock{hash, error});
    invalid_order.push_back(digest);
    ++invalid_hashes[hash];
}

int64_t Blockchain::orphan_now() const { return env.clock.now(); }

void Blockchain::erase_orphan(std::map<uint256, std::vector<OrphanBlock>>::iterator list, size_t position) {
    std::vector<OrphanBlock>& blocks = list->second;
    auto held = orphans_by_source.find(blocks[position].source);
    if (held != orphans_by_source.end() && --held->second == 0) orphans_by_source.erase(held);
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(position));
    --orphan_count;
    if (blocks.empty()) orphans.erase(list);
}

void Blockchain::drop_expired_orphans(int64_t now) {
    for (auto list = orphans.begin(); list != orphans.end();) {
        const auto next = std::next(list);
        // From the back: a list is erased with its last block, which is then the one at position 0.
        for (size_t i = list->second.size(); i-- > 0;) {
            if (now - list->second[i].arrived >= kOrphanLifetime) erase_orphan(list, i);
        }
        list = next;
    }
}

// A stranger can make orphans at the easiest bits on made-up parents for next to nothing. Expiry, eviction at
// random and a share per sender keep such blocks from holding the pool against an honest child block.
void Blockchain::hold_orphan(const Block& block, const std::string& source) {
    const int64_t now = orphan_now();
    drop_expired_orphans(now);
    std::string scratch;
    if (!validate_block_context_free(block, scratch)) return;
    // Once per wire form: the same bytes sent again (by anyone) take no room, while a copy that differs
    // outside the header hash (its height, say) is held beside the other and never displaces it. Which one
    // is right shows when the parent arrives.
    const uint256 digest = crypto::sha256(block.serialize());
    if (auto list = orphans.find(block.header.prev_block_hash); list != orphans.end()) {
        for (const OrphanBlock& held : list->second)
            if (held.digest == digest) return;
    }
    auto held = orphans_by_source.find(source);
    if (held != orphans_by_source.end() && held->second >= kMaxOrphansPerSource) return;
    if (orphan_count >= kMaxOrphans) {
        uint64_t victim = std::uniform_int_distribution<uint64_t>(0, orphan_count - 1)(orphan_random);
        for (auto list = orphans.begin(); list != orphans.end(); ++list) {
            if (victim < list->second.size()) {
                erase_orphan(list, static_cast<size_t>(victim));
                break;
            }
            victim -= list->second.size();
        }
    }
    Block copy = block;
    copy.get_hash();
    orphans[block.header.prev_block_hash].push_back(OrphanBlock{std::move(copy), now, source, digest});
    ++orphan_count;
    ++orphans_by_source[source];
}

void Blockchain::set_orphan_refused_handler(std::function<void(const std::string& source)> handler) {
    std::lock_guard<std::mutex> lock(orphan_handler_mutex);
    orphan_refused_handler = std::move(handler);
}

void Blockchain::process_orphans(const uint256& hash) {
    std::vector<OrphanBlock> waiting;
    uint32_t parent_height = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(chain_mutex);
        drop_expired_orphans(orphan_now());
        auto it = orphans.find(hash);
        if (it == orphans.end()) return;
        if (auto parent = block_index.find(hash); parent != block_index.end()) parent_height = parent->second.height;
        // The list leaves the pool before any block is offered again, so the recursion never sees it.
        waiting = std::move(it->second);
        orphans.erase(it);
        orphan_count -= waiting.size();
        for (const OrphanBlock& orphan : waiting) {
            auto held = orphans_by_source.find(orphan.source);
            if (held != orphans_by_source.end() && --held->second == 0) orphans_by_source.erase(held);
        }
    }
    std::vector<std::string> at_fault;
    for (const OrphanBlock& orphan : waiting) {
        const Block& block = orphan.block;
        std::string err;
        BlockRefusal why = BlockRefusal::NONE;
        // A copy whose height is wrong is judged so even when a right copy was connected first (and this
        // one would only find its hash known).
        if (block.height != parent_height + 1) {
            err = "Invalid block height (parent at " + std::to_string(parent_height) + ", block claims " +
                  std::to_string(block.height) + ")";
            why = BlockRefusal::INVALID;
        } else if (add_block(block, err, &why, orphan.source)) {
            log_line(std::cout, "[Blockchain] Orphan block connected at height ", block.height);
            continue;
        }
        log_line(std::cerr, "[Blockchain] Orphan block rejected: ", err);
        if (why == BlockRefusal::INVALID && !orphan.source.empty()) at_fault.push_back(orphan.source);
    }
    if (at_fault.empty()) return;
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lock(orphan_handler_mutex);
        handler = orphan_refused_handler;
    }
    if (handler)
        for (const std::string& source : at_fault) handler(source);
}

}  // namespace zelmor
