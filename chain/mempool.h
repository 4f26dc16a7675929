// The pool of unconfirmed transactions: admission within a byte budget, eviction of the cheapest entry,
// look-ups for relay and wallets, and selection for a block by fee rate with parents ahead of children.
#pragma once

#include "core/block.h"
#include "core/transaction.h"
#include "core/uint256.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelmor {

// Pooled transactions are immutable once admitted (their id is computed before they are shared), so the pool
// hands the same object to templates, relay answers and its own index instead of copying it.
using SharedTransaction = std::shared_ptr<const Transaction>;

// Relay policy: a transaction whose serialised size exceeds this is refused by the pool (block rules differ).
inline constexpr uint64_t kMaxPoolTransactionSize = 100'000;

struct MempoolEntry {
    SharedTransaction tx;
    int64_t fee = 0;       // base units, as given by the caller
    uint64_t size = 0;     // serialised bytes
    int64_t time = 0;      // seconds since 1970 when admitted
    double fee_rate = 0;   // fee / size; 0 when size is 0
};

struct MempoolStats {
    uint64_t count = 0;
    uint64_t total_bytes = 0;
    int64_t total_fees = 0;
    double avg_fee_rate = 0;  // total_fees / total_bytes; 0 when the pool is empty
};

// Thread-safe: every operation takes the pool's own mutex (not recursive) and takes no other lock while it
// holds it, except the unspent-output look-ups of a chain the pool follows (that set's lock is always the
// innermost). A chain that calls into the pool holds its own lock first; the pool never calls the chain
// while holding its lock.
//
// Invariants: total_bytes is the sum of the entries' sizes; an outpoint is spent by at most one entry; no
// entry is a coinbase.
class Mempool {
public:
    explicit Mempool(uint64_t max_bytes);
    Mempool(const Mempool&) = delete;
    Mempool& operator=(const Mempool&) = delete;

    // Admits tx with the caller's fee. The caller has validated tx against the chain. On refusal returns false
    // with the reason in err; on success leaves err untouched.
    bool add_transaction(const Transaction& tx, int64_t fee, std::string& err);
    // Unknown txids change nothing.
    void remove_transaction(const uint256& txid);
    // Removes the pooled entries whose txids the block confirms.
    void remove_block_transactions(const Block& block);

    bool is_spent(const OutPoint& out) const;
    // Outputs of pooled transactions that pay pubkey_hash and that no pooled transaction spends, in txid
    // order and then output order.
    std::vector<std::pair<OutPoint, TxOut>> get_unconfirmed_outputs_for_address(
        const std::vector<uint8_t>& pubkey_hash) const;
    std::optional<Transaction> get_transaction(const uint256& txid) const;
    // Pooled transactions chosen for a block within max_bytes: highest fee rate first (older first at equal
    // rates), every transaction after its pooled parents. An entry that does not fit is skipped together with
    // its descendants; smaller ones after it are still taken. The lock is held only while the entries are
    // copied.
    std::vector<SharedTransaction> get_transactions_for_block(uint64_t max_bytes) const;
    MempoolStats get_stats() const;
    uint64_t size() const;
    uint64_t size_bytes() const;
    void clear();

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

private:
    struct ByRate {
        bool operator()(const std::pair<double, uint256>& a, const std::pair<double, uint256>& b) const {
            if (a.first != b.first) return a.first < b.first;
            return a.second < b.second;
        }
    };

    void remove_locked(const uint256& txid);
    // txid and every pooled transaction that spends its outputs, directly or further down.
    void remove_with_descendants_locked(const uint256& txid, uint64_t& removed);
    bool spends_available_output_locked(const Transaction& tx) const;

    mutable std::mutex mutex;
    std::map<uint256, MempoolEntry> entries;
    // Outpoint -> the pooled transaction that spends it. Answers is_spent and finds descendants.
    std::map<OutPoint, uint256> spent;
    // Entries ordered by (fee rate, txid): the eviction victim is the first, which is the lowest rate and,
    // among equal rates, the first in txid order.
    std::set<std::pair<double, uint256>, ByRate> by_rate;
    uint64_t max_bytes;
    uint64_t total_bytes = 0;

    std::recursive_mutex* chain_lock = nullptr;
    std::function<bool(const OutPoint&)> chain_is_unspent;
};

}  // namespace zelmor
