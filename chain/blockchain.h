// The node's view of the ledger: every accepted block on any branch, the active chain and its derived state
// (unspent outputs, treasury accounting, transaction, address and public-key indexes), the orphan blocks,
// and their persistence in a data directory (block files, a chain-state store and a snapshot file).
#pragma once

#include "chain/block_cache.h"
#include "chain/mempool.h"
#include "chain/script_check_pool.h"
#include "chain/transaction_index.h"
#include "core/block.h"
#include "core/transaction.h"
#include "core/uint256.h"
#include "core/utxo.h"
#include "platform/clock.h"
#include "platform/rwlock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace leveldb {
class DB;
class Env;
class WritableFile;
}

namespace zelmor {

namespace platform {
class Writeback;
}

// One entry of the block index, for a block on any branch.
struct BlockIndex {
    uint256 hash;
    uint256 prev_hash;  // zero for the genesis block
    uint32_t height = 0;
    uint64_t timestamp = 0;
    uint32_t bits = 0;
    uint256 chain_work;  // the parent's chain work plus this block's work
    std::string file;    // block file that holds the block, "blkNNNNN.dat"
};

// Where a transaction of the active chain lies.
struct TxLocation {
    uint32_t height = 0;
    uint256 block_hash;
};

// The tip record.
struct ChainState {
    uint256 best_hash;   // zero before start-up
    uint32_t height = 0;
    uint256 reserved;    // always zero
    int64_t total_supply = 0;  // sum of the coinbase outputs of the active chain, base units
};

// Treasury accounting of the active chain.
struct TreasuryState {
    int64_t balance = 0;  // credited and not yet paid out
    std::map<std::string, uint32_t> miner_blocks;  // miner address -> blocks since the last payout
    uint32_t last_distribution_height = 0;
    int64_t pending_amount = 0;  // frozen for the next distribution
    std::map<std::string, uint32_t> distribution_miners;  // miner_blocks as frozen with pending_amount
    bool distribution_pending = false;
};

struct ChainStatistics {
    uint32_t height = 0;
    uint256 best_hash;
    int64_t supply = 0;
    uint64_t utxo_count = 0;
    uint32_t bits = 0;  // of the tip block; 0x1b00ffff when it cannot be read
    double hashrate = 0;
};

// An address's confirmed balance and counts, read together from one state of the chain.
struct AddressSummary {
    int64_t balance = 0;      // of its unspent outputs
    uint64_t utxo_count = 0;  // its unspent outputs
    uint64_t tx_count = 0;    // active-chain transactions that pay it or spend from it
};

// Why add_block refused a block, for callers that hold the block's sender to account.
enum class BlockRefusal {
    NONE,     // accepted
    INVALID,  // the block breaks a rule (or builds on a branch that does): its sender is at fault
    ORPHAN,   // its parent is not known yet; the error begins with "orphan"
    KNOWN,    // already indexed
    NOT_NOW,  // not judged: a timestamp ahead of our clock, or a failure of the node's own disk
};

// Name of the block file that holds blocks of this height: "blk" + height / 1000 in five digits + ".dat".
std::string block_file_name(uint32_t height);

// The index entry of `block`, whose parent's entry is `parent`.
BlockIndex index_entry_for(const Block& block, const BlockIndex& parent);

// What a chain is handed besides its data directory and its pool: the environment its files are written
// through, the clock it reads, and the seams a test steers it by. The defaults are the production ones.
struct ChainEnv {
    // Every file the chain appends to (block files, the store, the snapshot) is written through it, so a test
    // can put a failing disk under the chain. Not owned; outlives the chain. Null: LevelDB's default.
    leveldb::Env* files = nullptr;
    // The time block timestamps are judged against and orphan blocks expire by; outlives the chain.
    platform::Clock& clock = platform::system_clock();
    // The rest is for tests only; empty (or true) in production.
    // Called with chain_mutex held after a replay connected the block at this path position.
    std::function<void(size_t)> replay_hook{};
    // Called by every snapshot write once it is asked for, before its turn to write comes, with its number
    // (1 for the first snapshot of the chain).
    std::function<void(uint64_t)> snapshot_write_hook{};
    // Cleared to write snapshots whatever the free space (to meet a real full disk).
    bool snapshot_space_checked = true;
    // Runs a block's script checks instead of the chain's pool of threads when set.
    FirstFailureRunner script_runner{};
};

// Locking. The locks are always taken in this order, none of them while a later one is held:
//   snapshot_write_mutex     one snapshot write at a time, held through each attempt (not while a write that
//                            gave way to a block waits for blocks to pause; only start-up, the one writer
//                            then, takes it with chain_mutex held);
//   chain_mutex (recursive)  the writers' lock: every change of the chain and of its derived state, and
//                            everything that must judge against a state that does not move (validation,
//                            the snapshot's stream);
//   view_lock (readers-writer, a waiting writer first)
//                            the readers' lock: the queries hold it shared, for bookkeeping only (never across a
//                            file read); a writer holds it exclusively, with chain_mutex, only while it changes
//                            what the queries read (one block's connection, an index entry, the swap at the end
//                            of a replay);
//   the mempool's lock, then the unspent set's lock, then offsets_mutex and the block cache's own lock.
// The queries never take chain_mutex, so a reader never waits for a replay, a reorganisation or the
// snapshot: while a replay rebuilds the derived state (in `derived`, with the next unspent set aside), the
// queries answer from the state before it (frozen_view, moved aside, not copied), and the rebuilt state is
// published in one step under view_lock. So every query answers from the state before or after a switch,
// never one in between, and a query that reads several things (get_address_summary, read) reads them from
// one state. Connecting a block on the tip changes `derived` in place under view_lock, so readers wait
// for one block's connection at most.
//
// Signature checks never run under chain_mutex when they can be helped: add_block judges a block that
// extends the tip before it takes the lock (its scripts, its transactions against the spent outputs as
// they were, and the records its connection will write, all used only if no block was connected
// meanwhile), and validate_transaction checks scripts after it has judged everything else under the lock.
// The scripts of one block are checked on a pool of threads (script_check_workers).
//
// The memory pool is published with the chain: a block's connection and the pool's reconciliation with it
// (and, after a reorganisation, the return of the abandoned transactions) happen under one exclusive hold of
// view_lock, so a reader that asks the chain and then the pool inside read() gets a pair that existed
// together.
//
// Block files and the chain-state store are written only with chain_mutex held. The snapshot is written by
// a worker of its own, never on the path of a block: its bytes are made and handed to the file with
// chain_mutex held (a consistent state; readers go on), a buffer at a time, the whole given up for a block
// that waits for the lock; the file is synced and renamed after the lock is released. The state a reorganisation leaves behind is freed after chain_mutex is released, and its
// memory handed back to the system.
//
// The memory pool, when the chain has one, is given at construction and not owned: it must outlive the
// chain. It follows the chain from then on (it takes chain_mutex before its own lock), receives the
// transactions of abandoned blocks, and is let go when the chain is destroyed. The chain is the only one
// that takes transactions out of it for a block, and only for a block that joins the active chain: a block
// merely stored on a side branch confirms nothing, and its transactions stay payable in the pool until a
// reorganisation makes that branch active. Whoever hands the chain a block (submitblock, the relay, the
// node) leaves the pool alone.
class Blockchain {
public:
    explicit Blockchain(const std::string& data_dir, Mempool* pool = nullptr, ChainEnv env = {});
    ~Blockchain();
    Blockchain(const Blockchain&) = delete;
    Blockchain& operator=(const Blockchain&) = delete;

    // ---- Start-up --------------------------------------------------------------------------------------
    // Loads the stored chain (from the snapshot or by replay), or creates and mines a new genesis block when
    // the data directory holds no chain. False when the stored chain cannot be used.
    bool initialize(const std::string& genesis_message);

    // ---- Block acceptance ------------------------------------------------------------------------------
    // True when the block was connected or stored on a side chain. When its parent is unknown the error
    // begins with "orphan" (the network asks for the missing blocks exactly then). refusal, when given,
    // says why a block was refused.
    //
    // A block is acknowledged only once the chain-state store holds it. When a store write fails, the block
    // is refused, the chain returns to the last stored tip, and every block is refused until the store can
    // be reopened, verified and written again (tried again with each block offered, and at save_state).
    //
    // source names who sent the block (a peer's address), for the share of the orphan pool one sender may
    // hold. A block whose very bytes failed validation in context before is refused at once with the same
    // error (INVALID).
    bool add_block(const Block& block, std::string& err, BlockRefusal* refusal = nullptr,
                   const std::string& source = std::string());
    // Called with the source of a held orphan block that its parent, once it arrived, showed to be invalid
    // (a wrong height, say), so that the sender can be held to account. Runs without the chain lock, on the
    // thread that added the parent; an empty function (the default) removes it.
    void set_orphan_refused_handler(std::function<void(const std::string& source)> handler);
    bool validate_block_context_free(const Block& block, std::string& err) const;
    bool validate_block_rules(const Block& block, std::string& err) const;
    // The rules a block's own bytes decide beyond the context-free checks (size, version, coinbase shape,
    // transaction amounts and positions, no output spent twice); what a side-branch block must meet to be
    // stored.
    bool validate_block_own_rules(const Block& block, std::string& err) const;
    bool check_duplicate_transaction(const Transaction& tx) const;

    // ---- Validation in chain context -------------------------------------------------------------------
    // extra: spendable outputs that are not in the unspent set (earlier outputs of the same block, or of
    // pooled parents). Everything but the scripts is judged under chain_mutex, so no block is half-connected
    // while it reads; the scripts are then checked against the spent outputs taken in that same step.
    // A refusal's reason goes to `why` (its text is refusal::text(why)).
    bool validate_transaction(const Transaction& tx, const std::map<OutPoint, TxOut>& extra, Refusal& why) const;
    // As above; a valid transaction's spent outputs add up to input_total (the fee's other half), and
    // scripts_checked, when given, receives Transaction::spent_outputs_digest of the outputs its scripts
    // passed against (what the pool keeps so a template need not check them again).
    bool validate_transaction(const Transaction& tx, const std::map<OutPoint, TxOut>& extra, int64_t& input_total,
                              Refusal& why, uint256* scripts_checked = nullptr) const;
    bool validate_transaction(const Transaction& tx, Refusal& why) const;
    // The same rules (signatures included) judged for readers, without chain_mutex: against the published
    // unspent set and a tip of this height and header time, read by the caller (View::tip, View::tip_time).
    // A block connected meanwhile changes the set under it, so the caller compares the tip afterwards; a
    // replay never does (it builds its state aside). scripts_checked, when given, is the digest of spent
    // outputs the transaction's scripts are known to pass against: the scripts are checked only when the
    // outputs it spends now differ from those.
    bool validate_transaction_published(const Transaction& tx, const std::map<OutPoint, TxOut>& extra,
                                        uint32_t tip_height, uint64_t tip_time, int64_t& input_total,
                                        Refusal& why, const uint256* scripts_checked = nullptr) const;
    bool validate_block_transactions(const Block& block, std::string& err) const;
    int64_t compute_block_fees(const Block& block) const;

    // Threads that check one block's input scripts, the calling thread included; 0 (the default) means one
    // per hardware thread. Takes effect for the next block checked.
    void set_script_check_workers(unsigned workers);

    // ---- Difficulty ------------------------------------------------------------------------------------
    uint32_t expected_bits_for_child_of(const uint256& parent_hash) const;
    uint32_t get_next_difficulty() const;

    // ---- Treasury --------------------------------------------------------------------------------------
    int64_t get_treasury_balance() const;
    bool requires_distribution(uint32_t height) const;
    std::optional<Transaction> build_distribution_tx(uint32_t height) const;

    // ---- Index look-ups --------------------------------------------------------------------------------
    bool has_block(const uint256& hash) const;
    uint32_t find_fork_height(const uint256& hash) const;

    // ---- Persistence -----------------------------------------------------------------------------------
    // False when the store could not be written (or reopened after an earlier failure); the reason is
    // printed on standard error.
    bool save_state();
    // Writes the snapshot file now (on the calling thread): false when a write failed, the reason on
    // standard error; a failed write leaves no temporary file behind. A write that would leave the disk
    // short of room for blocks is skipped with a log line and counts as done (true).
    bool save_snapshot();
    // Returns once the snapshot worker has nothing to write (no write asked for and none under way).
    void wait_for_snapshot_worker();
    std::optional<Block> load_block_from_file(const std::string& path, uint32_t index) const;

    // ---- Queries ---------------------------------------------------------------------------------------
    ChainState get_chain_state() const;
    std::optional<Block> get_block(const uint256& hash) const;
    std::optional<Block> get_block_by_height(uint32_t height) const;
    // Hashes of the active chain from from_height upward, at most max_count, from the index (no block is read).
    std::vector<uint256> get_block_hashes(uint32_t from_height, uint64_t max_count) const;
    std::optional<Block> get_best_block() const;
    // Reads the header's bytes only, not the block (a whole block is read once if its place in the file is
    // not known yet); a header whose bytes hash to `hash` is given even when the rest of its record is damaged.
    std::optional<BlockHeader> get_block_header(const uint256& hash) const;
    std::vector<BlockIndex> get_recent_blocks(uint64_t count) const;
    std::optional<Transaction> get_transaction(const uint256& txid) const;
    // The block with this id, on any branch, shared and immutable (its id and its transactions' ids are
    // computed, so any thread may read it); null when it is unknown or unreadable. Served from the cache of
    // recently read blocks, else read from its file without holding the chain lock during the read.
    std::shared_ptr<const Block> get_block_shared(const uint256& hash) const;
    // Where each transaction lies on the active chain, in one pass under the chain lock; nullopt for an id
    // the transaction index does not hold.
    std::vector<std::optional<TxLocation>> locate_transactions(const std::vector<uint256>& txids) const;
    std::optional<uint32_t> get_tx_height(const uint256& txid) const;
    int32_t get_confirmations(const uint256& txid) const;
    // Newest first; all of them when max_count is 0.
    std::vector<uint256> get_address_txids(const std::vector<uint8_t>& pubkey_hash, uint64_t max_count) const;
    uint64_t get_address_tx_count(const std::vector<uint8_t>& pubkey_hash) const;
    // Balance, unspent outputs and transactions of a key hash, from one state.
    AddressSummary get_address_summary(const std::vector<uint8_t>& pubkey_hash) const;
    std::optional<std::vector<uint8_t>> get_public_key_for_address(const std::string& address) const;
    ChainStatistics get_statistics() const;
    double estimate_network_hashrate(uint32_t blocks) const;

    // What a reader may ask of one state of the chain (see read): index look-ups and the unspent set, no
    // block reads. Valid only inside the function given to read.
    class View {
    public:
        const ChainState& tip() const { return refs_.chain_state; }
        std::optional<uint256> hash_at(uint32_t height) const;
        std::optional<TxLocation> locate(const uint256& txid) const;
        // 0 when the txid is not indexed.
        int32_t confirmations(const uint256& txid) const;
        std::optional<TxOut> unspent(const OutPoint& outpoint) const;
        // Newest first; all of them when max_count is 0.
        std::vector<uint256> address_txids(const std::vector<uint8_t>& pubkey_hash, uint64_t max_count) const;
        // The unspent outputs paying a key hash, in outpoint order.
        std::vector<std::pair<OutPoint, TxOut>> unspent_for_address(const std::vector<uint8_t>& pubkey_hash) const;
        // The tip's header time, from the index; empty when the tip is not indexed.
        std::optional<uint64_t> tip_time() const;
        // The bits a child of the tip must carry (expected_bits_for_child_of).
        uint32_t next_bits() const;
        // build_distribution_tx of this state.
        std::optional<Transaction> distribution_tx(uint32_t height) const;

    private:
        friend class Blockchain;
        // The published state it reads.
        struct Refs {
            const ChainState& chain_state;
            const std::map<uint32_t, uint256>& active_chain;
            const TreasuryState& treasury_state;
            const std::map<std::string, std::vector<uint8_t>>& pubkey_index;
            const TransactionIndex& tx_index;  // the transaction and address indexes
        };
        View(const Blockchain& chain, const Refs& refs) : chain_(chain), refs_(refs) {}
        const Blockchain& chain_;
        const Refs& refs_;
    };
    // Runs f(const View&) with the readers' lock held, so that everything it reads comes from one state. f must
    // be quick: no file reads, no other query of this chain. It may ask the memory pool (whose lock comes
    // after the readers' lock): the pool that follows each published state is published with it.
    template <typename F>
    auto read(F&& f) const {
        std::shared_lock<platform::RwLock> lock(view_lock);
        const View::Refs refs = published();
        return f(View(*this, refs));
    }

    // The unspent outputs of the active chain. Readers outside the chain use its own lock only and may see a
    // block connected between two reads, but never a replay in progress: a replay builds the next set aside
    // and swaps it in whole.
    UTXOSet utxo_set;

private:
    friend struct BlockchainTestAccess;

    // The derived state the queries read: the chain's own (derived), or one set aside while a replay or a
    // snapshot load rebuilds it. Freezing, publishing and rolling back replace it whole.
    struct ReadState {
        ChainState chain_state;
        std::map<uint32_t, uint256> active_chain;
        TreasuryState treasury_state;
        std::map<std::string, std::vector<uint8_t>> pubkey_index;
        TransactionIndex tx_index;  // the transaction and address indexes
    };
    // The state the queries answer from: frozen_view when set, else derived. With view_lock held.
    View::Refs published() const;
    // Moves (or, copy, copies) derived into `aside` (leaving derived empty when moved) and publishes it,
    // unless a state is frozen already; true when this call froze it (and must publish or thaw). Takes
    // view_lock; chain_mutex held.
    bool freeze_view(ReadState& aside, bool copy);
    // derived becomes the published state again: after a rebuild (publish) or, restore set, with the frozen
    // state moved back first (thaw). Takes view_lock; chain_mutex held.
    // on_publish runs at the end, the lock still held.
    void unfreeze_view(ReadState* restore, UTXOSet* rebuilt_utxos, const std::function<void()>& on_publish = {});
    // A rebuild of the derived state (a replay, a snapshot load), with chain_mutex held throughout. Made, it
    // moves derived into `before` (which readers answer from meanwhile, unless an outer rebuild froze the
    // state already) and points the chain's steps at `next`, an unspent set built aside. It ends in one of
    // two ways: publish() swaps the rebuilt state in whole, and otherwise it rolls back, `before` returning
    // to derived and the unspent set left as it was, when roll_back() is called or the guard goes out of
    // scope. `before` and `next` must outlive it.
    class StateRebuild {
    public:
        StateRebuild(Blockchain& chain, ReadState& before, UTXOSet& next);
        ~StateRebuild();
        StateRebuild(const StateRebuild&) = delete;
        StateRebuild& operator=(const StateRebuild&) = delete;
        // on_publish runs right after the rebuilt state is published, with view_lock still held exclusively.
        void publish(const std::function<void()>& on_publish = {});
        void roll_back();

    private:
        Blockchain& chain_;
        ReadState& before_;
        UTXOSet& next_;
        const bool froze_;
        bool ended_ = false;
    };

    // Offers the orphans that waited on `hash` to add_block, in arrival order; takes chain_mutex itself.
    void process_orphans(const uint256& hash);
    // What connecting a block writes into the derived state that can be worked out from the block and the
    // unspent set alone: its file record, its fees and the index keys of its transactions. Made before
    // chain_mutex is taken when the block extends the tip, so the locked part only stores.
    struct ConnectPlan {
        std::vector<uint8_t> bytes;  // the block's serialisation (its block-file record), when made before the lock
        int64_t fees = 0;            // as compute_block_fees counts them
        // What the block adds to tx_index: its transactions, and the key hashes each pays or spends from.
        TransactionIndex::BlockEntries entries;
        std::map<std::string, std::vector<uint8_t>> pubkeys;  // address -> public key of the block's inputs
        UTXOSet::PreparedOutputs outputs;
        std::string miner_address;  // of coinbase output 0; empty for the genesis block or no key hash
        // What the connection took out of the derived state, freed with the plan (after the lock when the
        // plan was made before it).
        std::vector<UTXOSet::Entry> released;
    };
    // The plan of a block on the current unspent set (outputs of the block's own earlier transactions
    // second, as the connection finds them). Reads only the block and utxo_set, so it may run without
    // chain_mutex; the result then holds only while no block is connected.
    ConnectPlan plan_connection(const Block& block, const UTXOSet& utxos) const;

    // The state of the active chain that a block's transactions are judged in, beyond the unspent set. Taken
    // with chain_mutex held, so that the checks themselves can run without it.
    struct TxContext {
        uint32_t height = 0;    // of the tip
        uint64_t tip_time = 0;  // the tip's timestamp (the clock's time when the tip is not indexed)
        // The treasury's frozen distribution, copied only for a block at a distribution height.
        bool distribution_pending = false;
        int64_t pending_amount = 0;
        std::map<std::string, uint32_t> distribution_miners;
        const UTXOSet* utxos = nullptr;  // the set the chain's steps work on (see chain_utxos)
    };
    // With chain_mutex held. block_height: the height of the block to be judged, 0 for a lone transaction.
    TxContext tx_context(uint32_t block_height) const;

    // ---- Internal steps, all run with chain_mutex held ---------------------------------------------------
    // plan: from plan_connection in the current state, used up; made here when not given. Takes view_lock
    // exclusively for the change, unless `derived` is not published (a rebuild froze the state before it).
    void connect_block_state(const Block& block, const uint256& hash, ConnectPlan* plan = nullptr);
    // The same, with view_lock already held exclusively through `readers`, so that the caller can publish
    // more with the block (the pool's reconciliation).
    void connect_block_state(const Block& block, const uint256& hash, ConnectPlan* plan,
                             const std::unique_lock<platform::RwLock>& readers);
    // The change itself; readers must not see `derived` meanwhile (view_lock held, or the state frozen).
    void connect_unseen(const Block& block, const uint256& hash, ConnectPlan* plan);
    // invalid, when given, is set when the candidate branch broke a rule (rather than being unreadable).
    bool attempt_reorg(const uint256& hash, std::string& err, bool* invalid = nullptr);
    // failed_at, when given, receives the path position of the block that could not be read or broke a
    // rule, and failed_read whether it could not be read. The new state is built aside: on failure the
    // derived state is the one before the call, and readers of utxo_set see it replaced in one step.
    // on_publish, when given, runs right after the rebuilt state is published, with view_lock still held
    // exclusively (the pool's follow-up, so that readers see it with the new chain).
    bool replay_chain(const std::vector<uint256>& path, uint32_t trusted_height, std::string& err,
                      size_t* failed_at = nullptr, bool* failed_read = nullptr,
                      const std::function<void()>& on_publish = {});
    void resurrect_transactions(const std::vector<Transaction>& txs);
    std::vector<uint256> get_chain_path(const uint256& hash) const;
    bool save_treasury_state();
    bool load_state();
    bool load_treasury_state();
    void rebuild_derived_index_state();
    bool try_snapshot_startup(std::string& err);
    // bytes: the block's serialisation when already made.
    bool save_block_to_disk(const Block& block, const std::vector<uint8_t>* bytes = nullptr);
    std::optional<Block> load_block_from_disk(const uint256& hash) const;
    // Overwrites the header of every record of this block in the named file, so that no read finds it
    // again and a different copy with the same hash can be stored and read later.
    void erase_block_from_file(const uint256& hash, const std::string& file);

    // Records a failed store write: the handle is closed at once, because LevelDB may have left a torn
    // record at the end of its log, and a later append behind it would be dropped on the next open.
    void fail_store(const std::string& reason);
    // Reopens the store after a failure and checks that its tip record reads back and names a known block.
    bool reopen_store(std::string& err);
    // After a failed save: forgets the index entries the store lacks and rebuilds the derived state of the
    // stored tip (from the snapshot when it fits, else by replay); abandoned transactions go back to the pool.
    void roll_back_to_stored_tip();

    // Every rule but the scripts, which the caller runs on the spent outputs (outside the lock). input_total,
    // when given, receives the sum of the spent outputs of a valid transaction; spent, when given, the spent
    // outputs themselves.
    bool validate_transaction_locked(const Transaction& tx, const std::map<OutPoint, TxOut>& extra,
                                     int64_t* input_total, Refusal& why,
                                     std::map<OutPoint, TxOut>* spent = nullptr) const;
    // The same rules in the state `context` describes; reads no member but utxo_set, so it may run without
    // chain_mutex.
    bool check_transaction(const TxContext& context, const Transaction& tx, const std::map<OutPoint, TxOut>& extra,
                           bool check_signatures, int64_t* input_total, Refusal& why,
                           std::map<OutPoint, TxOut>* spent = nullptr) const;

    // A block that would extend the tip, judged before chain_mutex was taken, and the state it was judged in.
    struct BlockPrecheck {
        uint256 tip;
        uint64_t state_version = 0;
        InputsVerdict verdict;  // the input rules
        // Set when the input rules passed: the rest of Block::is_valid and the transaction rules were decided
        // too, `error` holding the reason of a refusal, and `plan` the connection of a block that passed.
        bool decided = false;
        std::string error;
        std::optional<ConnectPlan> plan;
    };
    // Judges a block that would extend the current tip without holding chain_mutex while its scripts are
    // checked, its transactions judged and its connection planned. Nothing for any other block, or one that
    // fails a context-free check.
    std::optional<BlockPrecheck> precheck_block(const Block& block) const;
    // True when `precheck` was made in the current state (chain_mutex held).
    bool precheck_current(const BlockPrecheck* precheck) const;
    // Block::is_valid against the current tip; the input rules come from `precheck` when it was decided in
    // the current state, else they are checked now (with chain_mutex held).
    bool check_block_rules(const Block& block, const BlockPrecheck* precheck, std::string& err) const;
    // add_block's decision with chain_mutex held; `new_tip` tells whether orphans waiting on the block may
    // follow it now. The plan in `precheck` is used up when it is current.
    // `in_context` is set when an INVALID verdict was reached with the block's parent known, so that the same
    // bytes will never pass: such blocks are remembered (remember_invalid).
    bool add_block_locked(const Block& block, BlockPrecheck* precheck, bool& new_tip, std::string& err,
                          BlockRefusal& why, bool& in_context);
    FirstFailureRunner script_runner() const;
    // signatures_checked: Block::is_valid has just verified every signature against the same outputs.
    bool validate_block_transactions_locked(const Block& block, bool signatures_checked, std::string& err) const;
    // The same rules in the state `context` describes (see check_transaction).
    bool check_block_transactions(const TxContext& context, const Block& block, bool signatures_checked,
                                  std::string& err) const;
    bool store_index_entry(const BlockIndex& entry);
    // The pool after the active chain moved: confirmed and conflicting transactions leave it.
    void reconcile_mempool();
    // The same after `block`, whose transactions' ids are txids, was connected on top: costs the block, not
    // the pool.
    void reconcile_mempool_after(const Block& block, const std::vector<uint256>& txids);
    bool open_store(bool create, std::string& err);
    std::optional<Block> read_block_at(const std::string& path, uint64_t offset, const uint256& hash) const;
    // The header of the record at `offset`, when its bytes hash to `hash`.
    std::optional<BlockHeader> read_header_at(const std::string& path, uint64_t offset, const uint256& hash) const;
    // Where an indexed block's record lies: its file, and its offset when known. Takes view_lock; generation,
    // when given, receives the block cache's generation seen before the index was asked.
    struct BlockPlace {
        std::string path;
        std::optional<uint64_t> offset;
    };
    std::optional<BlockPlace> locate_indexed_block(const uint256& hash, uint64_t* generation) const;
    // An indexed block read from its file (the cache is not consulted), without the chain lock; generation,
    // when given, receives the block cache's generation seen before the index was asked.
    std::optional<Block> read_indexed_block(const uint256& hash, uint64_t* generation) const;
    std::optional<Block> scan_block_file(const std::string& path, const uint256& hash) const;
    // expected_bits_for_child_of with view_lock (or chain_mutex, for the index's writers) already held.
    uint32_t expected_bits_held(const uint256& parent_hash) const;

    std::map<uint256, BlockIndex> block_index;
    // The derived state of the active chain, which the chain's steps change. Published (what the queries
    // read) unless frozen_view is set; changed with chain_mutex held, and with view_lock held exclusively
    // while published.
    ReadState derived;
    mutable std::recursive_mutex chain_mutex;
    std::string data_dir;
    Block genesis_block;
    // A block held until its parent arrives: when it came, who sent it, and the digest of its whole wire
    // form (copies that differ outside the header hash, in their height say, are held side by side).
    struct OrphanBlock {
        Block block;
        int64_t arrived = 0;
        std::string source;
        uint256 digest;
    };
    // Orphans by parent hash, in arrival order.
    std::map<uint256, std::vector<OrphanBlock>> orphans;
    uint64_t orphan_count = 0;
    // Orphans held per sender (a source address).
    std::map<std::string, uint64_t> orphans_by_source;
    std::mt19937_64 orphan_random{std::random_device{}()};
    std::mutex orphan_handler_mutex;
    std::function<void(const std::string& source)> orphan_refused_handler;  // guarded by orphan_handler_mutex
    // Keeps a block whose parent is unknown, within the pool's bounds; drops expired orphans first.
    void hold_orphan(const Block& block, const std::string& source);
    void drop_expired_orphans(int64_t now);
    void erase_orphan(std::map<uint256, std::vector<OrphanBlock>>::iterator list, size_t position);
    int64_t orphan_now() const;
    // Blocks that failed validation in context, by the SHA-256 of their whole serialisation, with the error
    // given then, so that the same bytes sent again are refused without a second replay. A different copy
    // with the same header hash is judged on its own. At most kMaxInvalidBlocks, the oldest forgotten first.
    // The header hashes are listed too, so that only a block whose hash is listed costs a digest.
    static constexpr size_t kMaxInvalidBlocks = 4096;
    struct InvalidBlock {
        uint256 hash;
        std::string error;
    };
    std::map<uint256, InvalidBlock> invalid_blocks;  // by digest; guarded by invalid_mutex
    std::deque<uint256> invalid_order;                // digests, oldest first; guarded by invalid_mutex
    std::map<uint256, uint32_t> invalid_hashes;       // header hash -> digests listed; guarded by invalid_mutex
    mutable std::mutex invalid_mutex;                 // taken alone, or innermost
    // The error a block with these bytes failed with, when it is remembered.
    std::optional<std::string> remembered_invalid(const Block& block) const;
    void remember_invalid(const Block& block, const std::string& error);
    // After a failed reorganisation: the failing block and every indexed block built on it leave the index,
    // the store (at the next save), their block files and the block cache.
    void remove_failed_blocks(const uint256& failing, bool erase_files);

    // Set while a replay or a snapshot load rebuilds `derived`: the state before it, which the queries read
    // meanwhile. Guarded by view_lock; changed with chain_mutex held too.
    const ReadState* frozen_view = nullptr;
    mutable platform::RwLock view_lock;
    // Set by add_block_locked when a snapshot is due; add_block hands it to the worker once chain_mutex is
    // released.
    bool snapshot_due = false;
    // The worker that writes snapshots off the block path, and frees what a reorganisation left behind,
    // started by the first request. Requests made while it writes are folded into one more write of the
    // state as it then is. Guarded by worker_mutex.
    std::thread snapshot_worker;
    std::mutex worker_mutex;
    std::condition_variable worker_cv;
    bool snapshot_requested = false;
    bool worker_busy = false;
    bool worker_stop = false;
    void request_snapshot();
    void worker_loop();
    // Frees what free_in_background handed over; worker_mutex is held by `lock`, and released meanwhile.
    void free_handed_over(std::unique_lock<std::mutex>& lock);
    // On the worker, after a snapshot gave way to a block: returns true once no block has come for
    // kSnapshotRetryPause, false when the chain is closing. Frees what is handed over meanwhile.
    bool wait_for_blocks_to_pause();
    static constexpr std::chrono::milliseconds kSnapshotRetryPause{1000};
    // Free space a snapshot write must leave beside its own size; below it the write is skipped, so
    // that the snapshot never takes the room blocks and the store need.
    static constexpr uint64_t kSnapshotSpaceMargin = 64ULL * 1024 * 1024;
    // Removes a temporary snapshot file left by a write that was interrupted.
    void remove_snapshot_leftover();

    // What a replay left behind (the state before it, or a partly built one), freed by release_retired once
    // chain_mutex is released: freeing a large state takes long, and its memory goes back to the system
    // after it. Guarded by chain_mutex.
    struct Retired {
        std::unique_ptr<ReadState> state;
        std::unique_ptr<UTXOSet> utxos;
    };
    std::vector<Retired> retired;
    // Frees what was retired, on this thread (start-up) or on the worker (a block's path); takes chain_mutex
    // for the hand-over only. Called without chain_mutex.
    void release_retired(bool in_background);
    // Hands a state to the worker, which frees it and returns the memory to the system.
    void free_in_background(std::vector<Retired>&& leaving);
    std::vector<Retired> to_free;  // guarded by worker_mutex
    // How a start went: a new chain made, a stored one loaded from its snapshot, or its state rebuilt from the
    // blocks (then written as a snapshot with the chain lock free, before the start is finished).
    enum class Start { failed, created, loaded, replayed };
    Start initialize_locked(const std::string& genesis_message);
    // The end of a start on a stored chain: its genesis block read back.
    bool finish_loaded_locked();
    // One snapshot file write at a time (they share the temporary file); a snapshot asked for before the one
    // last written is not written.
    std::mutex snapshot_write_mutex;
    uint64_t snapshot_images = 0;    // snapshots asked for; guarded by chain_mutex
    uint64_t snapshot_written = 0;   // number of the snapshot last written; guarded by snapshot_write_mutex
    enum class SnapshotStream { written, abandoned, failed };
    // Appends the snapshot file's bytes of the current state, checksum included, to `file` as they are made,
    // through a buffer of about a megabyte: no image of the whole state is held. chain_mutex held. Abandoned
    // as soon as a block waits for chain_mutex (yield_to_blocks), so that a snapshot never holds up a block
    // for longer than a few entries and one buffer take; failed (the reason in err) when the file refuses a
    // write. `bytes` is what was appended.
    // Only the worker gives way (yield_to_blocks): another caller may hold chain_mutex already.
    // `writeback` is told of every byte appended, to write them out in the background; it outlives the call.
    SnapshotStream stream_snapshot(leveldb::WritableFile& file, platform::Writeback& writeback, bool yield_to_blocks,
                                   uint64_t& bytes, std::string& err) const;
    // A size the snapshot of the current state does not exceed in the usual case (outputs without messages);
    // chain_mutex held.
    uint64_t snapshot_size_estimate() const;
    // Writes the snapshot through its temporary file, which is synced and renamed over the file; whatever a
    // failure leaves of the temporary file is removed. snapshot_write_mutex is taken before chain_mutex, so
    // a caller that holds chain_mutex (start-up) must be the only writer.
    bool make_snapshot(bool yield_to_blocks);
    // Blocks waiting for chain_mutex (add_block); a snapshot being streamed gives way to them.
    mutable std::atomic<int> blocks_waiting{0};
    // Blocks that have asked for chain_mutex, ever: a snapshot that gave way waits for it to stand still.
    mutable std::atomic<uint64_t> blocks_arrived{0};
    // chain_mutex for a block: counted in blocks_waiting while it waits.
    std::unique_lock<std::recursive_mutex> lock_for_block() const;

    // The unspent set the chain's own steps read and write: utxo_set, except while a replay (or a snapshot
    // load) builds the next set aside. Read and changed only with chain_mutex held.
    UTXOSet* chain_utxos = &utxo_set;
    bool snapshot_loaded = false;

    // Where each stored block's record starts in its file, so a read seeks instead of scanning. Filled when a
    // block is written and when a file is scanned once. Guarded by offsets_mutex (readers scan files too).
    mutable std::map<uint256, uint64_t> block_offsets;
    mutable std::set<std::string> scanned_files;
    mutable std::mutex offsets_mutex;
    // Parsed blocks recently read by the queries; has its own lock.
    mutable BlockCache block_cache{kBlockCacheBytes};
    // Memory the cached blocks hold as parsed (Block::memory_usage), which is several times their serialised
    // size: a block of many small outputs takes about six times its bytes.
    static constexpr size_t kBlockCacheBytes = 32 * 1024 * 1024;
    // End of the last whole record of each block file written since start-up; a torn tail beyond it is
    // overwritten by the next append.
    std::map<std::string, uint64_t> file_ends;
    // Index entries added since the last successful save; only they are written again.
    std::set<uint256> unsaved_index;
    // The chain-state store, opened once and kept open. Empty until load_state or save_state opens it.
    std::unique_ptr<leveldb::DB> store;
    // Set when a chain-state store exists but cannot be opened or read; start-up then stops.
    std::string store_error;
    // Set while the store cannot be written: why. Blocks are refused until it is reopened and written.
    std::string store_failure;
    // The tip the store holds: set by every successful save and by load_state.
    uint256 stored_tip;
    // Index entries erased since the last successful save (a rejected branch); their records are deleted.
    std::set<uint256> unsaved_removals;
    // As given at construction, files set. The test seams in it are read with the lock that guards what
    // they steer: script_runner with script_pool_mutex, snapshot_space_checked with snapshot_write_mutex,
    // files and replay_hook with chain_mutex.
    ChainEnv env;
    // The pool given at construction, or null; not owned.
    Mempool* const mempool;
    // Raised by every connected block and every rebuild of the derived state: a verdict or plan made at
    // some tip holds while tip and version are unchanged.
    uint64_t state_version = 0;
    mutable std::mutex script_pool_mutex;
    // Made on first use; shared with the checks running on it, so that a new worker count never pulls a
    // pool from under them. Guarded by script_pool_mutex, as is script_workers.
    mutable std::shared_ptr<ScriptCheckPool> script_pool;
    unsigned script_workers = 0;
};

}  // namespace zelmor
