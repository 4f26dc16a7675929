// The pool of unconfirmed transactions: admission within a byte budget, eviction of the cheapest entry with
// the entries that spend it, look-ups for relay and wallets, and selection for a block by fee rate with
// parents ahead of children.
#pragma once

#include "core/block.h"
#include "core/transaction.h"
#include "core/uint256.h"
#include "platform/clock.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

namespace zelmor {

// Transactions handed out by the pool: each a fresh object of its own, id and size already known, so it can
// be shared between threads without further care.
using SharedTransaction = std::shared_ptr<const Transaction>;

// Relay policy: a transaction whose serialised size exceeds this is refused by the pool (block rules differ).
inline constexpr uint64_t kMaxPoolTransactionSize = 100'000;

struct MempoolStats {
    uint64_t count = 0;
    uint64_t total_bytes = 0;
    uint64_t usage = 0;  // memory the entries take, as the size limit counts it
    int64_t total_fees = 0;
    double avg_fee_rate = 0;  // total_fees / total_bytes; 0 when the pool is empty
};

// Thread-safe: every operation takes the pool's own mutex (not recursive) and takes no other lock while it
// holds it, except the unspent-output look-ups of a chain the pool follows (that set's lock is always the
// innermost). A chain that calls into the pool holds its own lock first; the pool never calls the chain
// while holding its lock.
//
// Memory: an entry keeps its transaction as the wire form (one allocation with its id, fee, time and the
// offsets of its inputs). Indexes point at entries: by txid, by spent outpoint (the outpoint is read from
// the spender's own bytes), by the key hash each pay-to-key-hash output pays, and two sorted orders kept as
// entries come and go (selection: fee rate down, older first, then txid; eviction: fee rate up, then txid).
// Selection walks the first order instead of copying and sorting the pool.
//
// The size limit counts memory, not wire bytes: each entry is charged entry_usage (its allocation and its
// share of every index), so the limit bounds what the pool makes the process hold. Fee rates and block
// budgets stay in wire bytes.
//
// Invariants: total_bytes is the sum of the entries' sizes, usage the sum of their charges and total_fees the
// sum of their fees (kept as entries come and go, so that get_stats costs the same for any pool); an outpoint
// is spent by at most one entry; no
// entry is a coinbase; an entry's count of pooled parent links equals the number of its inputs that spend
// an existing output of another entry.
class Mempool {
public:
    // max_bytes bounds the memory the entries take (usage), not their wire bytes. An entry's admission time
    // (the older of two equal fee rates is chosen first) is read from clock, which must outlive the pool.
    explicit Mempool(uint64_t max_bytes, platform::Clock& clock = platform::system_clock());
    ~Mempool();
    Mempool(const Mempool&) = delete;
    Mempool& operator=(const Mempool&) = delete;

    // Admits tx with the caller's fee. The caller has validated tx against the chain. On refusal returns false
    // with the reason in why; on success leaves why untouched. scripts_checked, when the caller's validation
    // checked the scripts, is the digest of the outputs they passed against (Blockchain::validate_transaction
    // gives it); the entry's candidates carry it, so a template checks the scripts again only when the
    // outputs the transaction spends have changed since.
    bool add_transaction(const Transaction& tx, int64_t fee, Refusal& why,
                         const std::optional<uint256>& scripts_checked = std::nullopt);
    // Takes the entry alone: entries spending its outputs stay until the next reconcile. Unknown txids
    // change nothing.
    void remove_transaction(const uint256& txid);

    bool is_spent(const OutPoint& out) const;
    // Outputs of pooled transactions that pay pubkey_hash and that no pooled transaction spends, in txid
    // order and then output order.
    std::vector<std::pair<OutPoint, TxOut>> get_unconfirmed_outputs_for_address(
        const std::vector<uint8_t>& pubkey_hash) const;
    std::optional<Transaction> get_transaction(const uint256& txid) const;
    // Pooled transactions chosen for a block within max_bytes: highest fee rate first (older first at equal
    // rates), every transaction after its pooled parents. An entry that does not fit is skipped together with
    // its descendants; smaller ones after it are still taken. The lock is held while the entries are chosen;
    // the transactions are built from their bytes after it is released, and each carries those bytes in
    // cached_serialization.
    std::vector<SharedTransaction> get_transactions_for_block(uint64_t max_bytes) const;
    // The ids of the same choice, in the same order, without building any transaction.
    std::vector<uint256> get_txids_for_block(uint64_t max_bytes) const;
    // A transaction of get_transactions_for_block with the fee it was admitted with.
    struct BlockCandidate {
        SharedTransaction tx;
        int64_t fee = 0;
        std::optional<uint256> scripts_checked;  // as given at admission
    };
    // A choice for a block kept by its caller between calls (the block template) and brought up to date with
    // the pool's changes by follow_choice instead of being made again. Filled by choose_for_block; the caller
    // keeps it as given.
    struct KeptChoice {
        uint64_t version = 0;  // contents_version the choice is exact for
        uint64_t budget = 0;
        uint64_t used = 0;  // bytes chosen
        std::unordered_set<uint256> chosen;
        uint256 last;  // the entry chosen last (block order)
        // The chosen entry that comes last in selection order (fee rate down, older first, then txid).
        bool any = false;
        double last_rate = 0;
        int64_t last_time = 0;
        uint256 last_txid;
    };
    // get_candidates_for_block(budget) with the choice recorded in kept. reuse, when given, is asked for each
    // chosen txid first and may give that transaction as the caller already holds it (decoded from the same
    // bytes), so it is not decoded again; it is called without the pool's lock.
    std::vector<BlockCandidate> choose_for_block(
        uint64_t budget, KeptChoice& kept,
        const std::function<SharedTransaction(const uint256&)>& reuse = nullptr) const;
    // Brings kept up to the pool as it is now. Returns false when the changes since kept.version may move
    // entries inside the choice (a chosen entry left, one arrived that a block would take ahead of chosen
    // ones, an entry whose outputs other entries spend came or went, or the changes are older than the pool
    // remembers): the choice must then be made again with choose_for_block. Otherwise returns true with the
    // entries that a choice made now would take after the kept ones, in block order, appended to `added`
    // (often none: a change can leave the choice as it was); kept then describes the choice made now.
    bool follow_choice(KeptChoice& kept, std::vector<BlockCandidate>& added) const;
    // The same choice with each fee; version, when given, receives contents_version of the pool it was
    // made from.
    std::vector<BlockCandidate> get_candidates_for_block(uint64_t max_bytes, uint64_t* version = nullptr) const;
    // Changes whenever an entry comes or goes. With id() it names the pool's contents: equal pairs mean the
    // same entries.
    uint64_t contents_version() const;
    // Unique among the pools the process has made, so that a pool made where another was is told apart.
    uint64_t id() const { return pool_id; }
    // The spendable outputs of a key hash, given its confirmed unspent outputs: those a pooled transaction
    // spends leave the list, and get_unconfirmed_outputs_for_address follows (an outpoint already listed is
    // not listed twice), all from one state of the pool.
    void merge_spendable_outputs(const std::vector<uint8_t>& pubkey_hash,
                                 std::vector<std::pair<OutPoint, TxOut>>& confirmed) const;
    MempoolStats get_stats() const;
    uint64_t size() const;
    uint64_t size_bytes() const;
    void clear();

    // The memory a pooled tx takes, as the limit counts it.
    static uint64_t entry_usage(const Transaction& tx);

    // Makes the pool follow a chain. From then on an admission runs under chain_lock (taken before the pool's
    // own) and refuses a transaction whose inputs are neither unspent on the chain nor outputs of pooled
    // transactions, so that no block is connected between a caller's validation and the admission.
    // is_unspent is called with the pool's lock held and may take only the unspent set's lock.
    // chain_lock must outlive the pool, or the pool must be detached with follow_chain(nullptr, {}).
    void follow_chain(std::recursive_mutex* chain_lock, std::function<bool(const OutPoint&)> is_unspent);
    // After the chain has moved: entries whose txid the chain now holds (confirmed(txid) is true) leave; then
    // every entry that spends an output which is neither unspent on the chain nor an output of another pooled
    // entry leaves with its descendants. Returns how many entries left. Does nothing unless the pool follows
    // a chain; confirmed is called with the pool's lock held.
    uint64_t reconcile(const std::function<bool(const uint256&)>& confirmed);
    // The same after one block was connected on top of the chain the pool follows, given the ids of the
    // block's transactions and the outpoints its inputs spent: those transactions leave, and every entry
    // spending one of those outpoints leaves with its descendants. Costs the block, not the pool: no other
    // entry can have lost an input, since every entry was checked against the chain as it was before the
    // block. When that is not known (entries admitted while the pool followed no chain), it is reconcile.
    uint64_t reconcile_block(const std::vector<uint256>& txids, const std::vector<OutPoint>& spent,
                             const std::function<bool(const uint256&)>& confirmed);

    // One pooled transaction; laid out in mempool_entry.h with the indexes built on it.
    struct Entry;

private:
    struct Indexes;

    // Entries are freed when the pool lets go and no selection still holds them.
    static void release(Entry* entry);

    // The entries a block takes within budget, in block order.
    std::vector<Entry*> choose_locked(uint64_t budget) const;
    // True when other entries spent its outputs.
    bool remove_locked(Entry* entry);
    // The entry and every pooled transaction that spends its outputs, directly or further down.
    void remove_with_descendants_locked(Entry* root, uint64_t& removed);
    // The same set without removing it: root first, each entry before the entries that spend it.
    std::vector<Entry*> with_descendants_locked(Entry* root) const;
    uint64_t reconcile_locked(const std::function<bool(const uint256&)>& confirmed);
    bool spends_available_output_locked(const Entry& entry) const;
    Entry* find_locked(const uint256& txid) const;
    std::vector<std::pair<OutPoint, TxOut>> unconfirmed_outputs_locked(const std::vector<uint8_t>& pubkey_hash) const;
    // The entry spending out, or null.
    Entry* spender_locked(const OutPoint& out) const;

    // Appends an entry's arrival or departure to the change log (follow_choice).
    void log_change_locked(const uint256& txid, bool added, bool had_spenders);
    // Hands out copies of chosen entries' transactions; drops the holds taken on them.
    static std::vector<BlockCandidate> candidates_of(
        const std::vector<Entry*>& chosen, const std::function<SharedTransaction(const uint256&)>& reuse = nullptr);

    // The latest arrivals and departures, oldest first: the version each made, the txid, which of the two
    // and, for a departure, whether other entries spent its outputs then.
    struct Change {
        uint64_t version;
        uint256 txid;
        bool added;
        bool had_spenders;
    };
    static constexpr size_t kChangeLog = 4096;

    mutable std::mutex mutex;
    std::deque<Change> changes;  // guarded by mutex
    std::unique_ptr<Indexes> indexes;  // every entry, guarded by mutex
    uint64_t max_bytes;
    platform::Clock& clock;
    uint64_t total_bytes = 0;
    uint64_t usage = 0;
    __int128 total_fees = 0;  // exact; get_stats holds it within the int64 range
    uint64_t version = 0;  // raised by every entry that comes or goes; guarded by mutex
    const uint64_t pool_id;

    std::recursive_mutex* chain_lock = nullptr;
    std::function<bool(const OutPoint&)> chain_is_unspent;
    // Every entry was admitted or reconciled while the pool followed the chain it follows now.
    bool entries_checked = true;
};

}  // namespace zelmor
