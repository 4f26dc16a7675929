// Block headers, blocks, Merkle trees, the context-free block rules and the block builders.
//
// Wire form of a block (integers little-endian): the 84-byte header (block_header.h), height u32, transaction
// count u32, then per transaction its length u32 and its bytes. Reader and writer sit side by side in
// block.cpp.
#pragma once

#include "core/block_header.h"
#include "core/transaction.h"
#include "core/utxo.h"
#include "core/uint256.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelmor {

// Header + height + transaction count: the size of a block without transactions.
inline constexpr size_t kEmptyBlockSize = kBlockHeaderSize + 4 + 4;
inline constexpr uint64_t kMaxBlockSize = 1'000'000;           // of Block::serialize
inline constexpr uint64_t kMaxFutureBlockTime = 7'200;         // seconds ahead of the local clock
inline constexpr uint32_t kGenesisBits = 0x207FFFFF;
inline constexpr int64_t kInitialSubsidy = 800'000'000;        // 8 coins, heights 0 to 209,999
inline constexpr uint32_t kHalvingInterval = 210'000;
inline constexpr uint32_t kLastSubsidisedHeight = 13'439'999;
inline constexpr int64_t kCoinbaseAllowance = 10'000'000'000;  // what coinbase outputs may add to the subsidy
inline constexpr int64_t kMaxSupply = 314'159'265'300'000'000;
inline constexpr uint32_t kSupplyCapStep = 52'560;
inline constexpr uint32_t kLastCappedStepHeight = 3'363'839;

// The block reward at a height: 8 coins halved every 210,000 blocks, 0 above height 13,439,999.
int64_t block_subsidy(uint32_t height);

namespace merkle {

// Double SHA-256 tree over the ids, two children to a node, the last node of an odd level paired with
// itself. Empty list: zero; one id: that id.
uint256 compute_merkle_root(const std::vector<uint256>& hashes);
// Sibling hashes from the leaf upwards; empty when index is out of range or the list has one element.
std::vector<uint256> compute_merkle_branch(const std::vector<uint256>& hashes, uint64_t index);
bool verify_merkle_branch(const uint256& leaf, const std::vector<uint256>& branch, uint64_t index,
                          const uint256& root);

}  // namespace merkle

// Runs check(i) for every i in [0, n) and returns the smallest i whose check failed, or n when every check
// passed. The checks may run on several threads at once and in any order; checks above a failed one may be
// skipped. The default runs them in order on the calling thread.
using FirstFailureRunner = std::function<size_t(size_t n, const std::function<bool(size_t)>& check)>;
size_t run_in_order(size_t n, const std::function<bool(size_t)>& check);

// The transaction ids the inputs of a run of transactions name. A walk over a block that keeps each
// transaction's outputs for the later inputs that spend them need keep only the outputs of these, since no
// input can ask for any other: a block of payments to many keys keeps none, instead of a copy of every output.
class NamedTxids {
public:
    NamedTxids(std::vector<Transaction>::const_iterator begin, std::vector<Transaction>::const_iterator end);
    explicit NamedTxids(const std::vector<Transaction>& txs) : NamedTxids(txs.begin(), txs.end()) {}
    bool contains(const uint256& txid) const;

private:
    std::vector<uint256> ids_;  // sorted, each once
};

// The outputs a block's inputs spend, looked up once (outputs of earlier transactions of the block first,
// then the unspent set) so that the scripts can be checked afterwards without the unspent set, on any
// thread. Holds copies: it stays valid while the set changes, and describes the set as it was.
struct BlockSpends {
    struct Input {
        uint32_t tx;     // position of the transaction in the block
        uint32_t input;  // position of the input in the transaction
        TxOut spent;
    };
    // Every input that spends an output, in block order, of the transactions before `unresolved`.
    std::vector<Input> inputs;
    // The first transaction with an input whose output was found nowhere; the transaction count when none.
    size_t unresolved = 0;
};

// What the input rules of Block::is_valid decided.
struct InputsVerdict {
    enum class Failure { NONE, MISSING_OUTPUT, SCRIPT };
    Failure failure = Failure::NONE;
    uint32_t tx = 0;     // the failing transaction's position (SCRIPT)
    uint32_t input = 0;  // the failing input's position in it (SCRIPT)
};

// Copyable value type. `cached_hash` is filled by get_hash and never cleared: changing the header after
// get_hash leaves the old id in the cache. deserialize and the builders return blocks with empty caches.
// A block shared between threads must have its id computed before it is shared (get_hash writes the cache
// from a const member without a lock).
struct Block {
    mutable std::optional<uint256> cached_hash;
    std::optional<uint256> cached_merkle_root;  // the root last stored by update_merkle_root
    BlockHeader header;
    std::vector<Transaction> transactions;  // coinbase first
    uint32_t height = 0;

    uint256 get_hash() const;

    std::vector<uint8_t> serialize() const;
    // Parses from offset 0; bytes after the last transaction are ignored. Throws std::runtime_error
    // "Not enough data" on truncation, before allocating anything for the cut item; a transaction's own parse
    // errors pass through.
    static Block deserialize(const std::vector<uint8_t>& data);
    // Length of serialize(), computed from the transactions' cached sizes rather than by building the bytes.
    uint64_t size() const;
    // The memory the parsed block holds: the object, every buffer it owns (by capacity) and a small
    // allocator overhead per buffer. A parsed block takes several times its serialised size.
    uint64_t memory_usage() const;

    // Merkle root of the transaction ids, in block order; reads no cache.
    uint256 calculate_merkle_root() const;
    // Stores calculate_merkle_root() in the header and in cached_merkle_root. Does not clear cached_hash.
    void update_merkle_root();
    bool check_merkle_root() const;

    bool has_valid_coinbase() const;
    // True when a transaction id appears twice. Such a block is never valid (the second copy spends what
    // the first spent), and a list whose tail repeats has the Merkle root of the list without the repeat:
    // [cb, A, B, B] hashes like the honest [cb, A, B], so it must be refused before its hash means anything.
    bool has_duplicate_txids() const;
    // The rules a block must meet on its own; spent outputs are looked up in utxos (read only) and in the
    // block's earlier transactions. On failure sets error to one message and returns false; on success
    // leaves error untouched.
    bool is_valid(std::string& error, const UTXOSet& utxos) const;
    // The same rules in the same order, with the input rules (every spent output found, every input script
    // passing) decided by `input_rules`, which is called at their place in the order, at most once.
    bool is_valid(std::string& error, const std::function<InputsVerdict()>& input_rules) const;

    // The two halves of the input rules. The verdict names the first failure in block order, whatever order
    // `run` checks the scripts in; it is the same for the same spends.
    BlockSpends resolve_spends(const UTXOSet& utxos) const;
    InputsVerdict check_spends(const BlockSpends& spends, const FirstFailureRunner& run = run_in_order) const;

    // Deterministic in its three arguments: the genesis coinbase carries a fixed timestamp. Nonce 0: the
    // caller searches the nonce.
    static Block create_genesis_block(const std::string& message, const std::string& address, uint64_t timestamp);
    // A block on prev_hash paying the subsidy (and the fees of the given transactions) to miner_address,
    // held under the supply cap of its height. Timestamp from the clock, nonce 0.
    static Block create_new_block(const std::vector<Transaction>& transactions, const uint256& prev_hash,
                                  uint32_t height, const std::string& miner_address, uint32_t bits,
                                  const UTXOSet& utxos, int64_t current_supply);
    // The fees of the block's own transactions after the coinbase, by the walk of create_new_block.
    int64_t calculate_total_fees(const UTXOSet& utxos) const;
};

}  // namespace zelmor
