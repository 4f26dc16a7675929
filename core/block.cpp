/*
 * Handles blocks: the byte layout a block is written in, Merkle roots and branches over
 * transaction ids, the block rules and the builders for genesis and new blocks. Validation runs in
 * two stages. is_valid does the cheap structural checks first and then calls an input-rules
 * callback. By default that callback is resolve_spends, which pairs each input with the output it
 * spends, followed by check_spends, which runs those inputs' scripts through a runner that reports
 * the first failure. create_new_block and calculate_total_fees share the fee walk sum_fees, and
 * create_new_block also holds the coinbase under a height-dependent supply cap.
 */
#include "core/block.h"

#include "core/consensus.h"
#include "core/crypto.h"
#include "core/log_line.h"
#include "core/serialize.h"
#include "core/signature_hasher.h"

#include <chrono>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <map>

namespace zelmor {
namespace {

// The coinbase text of every block create_new_block builds.
const char* const kNewBlockCoinbaseText = "Mined by Zelmor Network";

// Wall-clock seconds since the epoch, used for a new block's timestamp and for the future-time
// limit in is_valid.
uint64_t now_seconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Inputs that name no real output: the coinbase's, and the single input of a treasury distribution.
bool spends_nothing(const Transaction& tx, const TxIn& in) {
    // The distribution marker only counts for a TREASURY_DISTRIBUTION transaction; in any other
    // type, such an input is looked up like an ordinary spend.
    return in.prevout.is_null() || (tx.type == TREASURY_DISTRIBUTION && in.prevout.is_distribution_marker());
}

// The fee walk shared by create_new_block and calculate_total_fees: each transaction's inputs are valued from
// the unspent set, else from outputs of earlier transactions of the walk, else as 0; only positive
// differences count. Sums are exact (128-bit), so no choice of values overflows.
__int128 sum_fees(std::vector<Transaction>::const_iterator begin, std::vector<Transaction>::const_iterator end,
                  const UTXOSet& utxos) {
    // Only outputs of transactions that some input in the range names go into created, so the map
    // holds just what can be spent within the walk.
    const NamedTxids named(begin, end);
    std::map<OutPoint, int64_t> created;
    __int128 fees = 0;
    for (auto it = begin; it != end; ++it) {
        const Transaction& tx = *it;
        __int128 in_total = 0;
        for (const TxIn& in : tx.inputs) {
            // The unspent set is asked first, so an outpoint it holds is valued from there even
            // when the walk has also created it.
            if (std::optional<TxOut> spent = utxos.get_utxo(in.prevout)) {
                in_total += spent->value;
            } else if (auto found = created.find(in.prevout); found != created.end()) {
                in_total += found->second;
            }
        }
        __int128 out_total = 0;
        for (const TxOut& out : tx.outputs) out_total += out.value;
        // A transaction whose inputs are worth less than its outputs (for example, unresolved
        // inputs valued 0) adds nothing rather than lowering the total: in 5, out 7 gives 0.
        if (in_total > out_total) fees += in_total - out_total;

        const uint256 txid = tx.get_txid();
        if (named.contains(txid)) {
            for (size_t j = 0; j < tx.outputs.size(); ++j) {
                created[OutPoint{txid, static_cast<uint32_t>(j)}] = tx.outputs[j].value;
            }
        }
        // Erased after valuing, so a second spender of the same block-created output later in the
        // walk values it at 0 unless the unspent set has it.
        for (const TxIn& in : tx.inputs) created.erase(in.prevout);
    }
    return fees;
}

int64_t clamp_to_int64(__int128 v) {
    if (v > INT64_MAX) return INT64_MAX;
    if (v < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(v);
}

}  // namespace

// Example: at height 2 * kHalvingInterval (not past kLastSubsidisedHeight), the result is
// kInitialSubsidy >> 2, a quarter of the initial subsidy.
int64_t block_subsidy(uint32_t height) {
    if (height > kLastSubsidisedHeight) return 0;
    const uint32_t halvings = height / kHalvingInterval;  // at most 63 here
    return kInitialSubsidy >> halvings;
}

// ---- block wire form -----------------------------------------------------------------------------------

uint256 Block::get_hash() const {
    // The header is hashed on the first call only; later calls return the stored value.
    if (!cached_hash) cached_hash = header.get_hash();
    return *cached_hash;
}

std::vector<uint8_t> Block::serialize() const {
    std::vector<uint8_t> out = header.serialize();
    // One allocation, and each transaction written in place: a full block is a megabyte.
    out.reserve(size());
    // Layout: header, height, transaction count, then each transaction behind its own 4-byte
    // length.
    write_u32_le(out, height);
    write_u32_le(out, static_cast<uint32_t>(transactions.size()));
    for (const Transaction& tx : transactions) {
        const size_t length_at = out.size();
        write_u32_le(out, 0);  // the length, known once the transaction is written
        tx.serialize_to(out);
        // The placeholder is patched with the byte count written after it, which excludes the 4
        // length bytes themselves.
        store_u32_le(&out[length_at], static_cast<uint32_t>(out.size() - length_at - 4));
    }
    return out;
}

Block Block::deserialize(const std::vector<uint8_t>& data) {
    Block block;
    uint64_t offset = 0;
    // The header read advances offset past itself; every later read is preceded by need for its
    // byte count.
    block.header = BlockHeader::deserialize(data, offset);
    need(data, offset, 4);
    block.height = read_u32_le(data.data() + offset);
    offset += 4;
    need(data, offset, 4);
    const uint32_t count = read_u32_le(data.data() + offset);
    offset += 4;
    for (uint32_t i = 0; i < count; ++i) {
        need(data, offset, 4);
        const uint32_t length = read_u32_le(data.data() + offset);
        offset += 4;
        need(data, offset, length);
        const auto first = data.begin() + static_cast<std::ptrdiff_t>(offset);
        // Copied out so that the transaction parser sees exactly its declared bytes and cannot
        // read into the next one.
        const std::vector<uint8_t> bytes(first, first + length);
        block.transactions.push_back(Transaction::deserialize(bytes));
        // The declared length decides where the next transaction starts, whatever the parser consumed.
        offset += length;
    }
    return block;
}

// Mirrors serialize: kEmptyBlockSize plus a 4-byte length prefix and the body for each
// transaction.
uint64_t Block::size() const {
    uint64_t total = kEmptyBlockSize;
    for (const Transaction& tx : transactions) total += 4 + tx.size();
    return total;
}

// ---- Merkle trees --------------------------------------------------------------------------------------

namespace merkle {
namespace {

// One node: double SHA-256 of the two children's 32 stored bytes. `scratch` is a reusable 64-byte buffer.
uint256 hash_pair(const uint256& left, const uint256& right, std::vector<uint8_t>& scratch) {
    // The left child's bytes come first, so swapping the children gives a different parent.
    std::memcpy(scratch.data(), left.data.data(), 32);
    std::memcpy(scratch.data() + 32, right.data.data(), 32);
    return crypto::hash256(scratch);
}

// Replaces the level by its parent level, in place.
void reduce_level(std::vector<uint256>& level, std::vector<uint8_t>& scratch) {
    const size_t n = level.size();
    size_t out = 0;
    for (size_t i = 0; i < n; i += 2) {
        // With an odd count the last node is paired with itself: [a, b, c] becomes [H(a,b),
        // H(c,c)].
        const uint256& right = i + 1 < n ? level[i + 1] : level[i];
        // Writing in place is sound because out never passes i, so no node is overwritten before
        // it has been read.
        level[out++] = hash_pair(level[i], right, scratch);
    }
    level.resize(out);
}

}  // namespace

uint256 compute_merkle_root(const std::vector<uint256>& hashes) {
    // No leaves gives the zero hash; one leaf is its own root, unhashed.
    if (hashes.empty()) return uint256();
    if (hashes.size() == 1) return hashes[0];
    std::vector<uint256> level = hashes;
    std::vector<uint8_t> scratch(64);
    while (level.size() > 1) reduce_level(level, scratch);
    return level[0];
}

// The branch lists siblings from the leaf level up to just below the root; verify_merkle_branch
// consumes them in that order.
std::vector<uint256> compute_merkle_branch(const std::vector<uint256>& hashes, uint64_t index) {
    std::vector<uint256> branch;
    // An index past the last leaf gives an empty branch.
    if (index >= hashes.size()) return branch;
    std::vector<uint256> level = hashes;
    std::vector<uint8_t> scratch(64);
    while (level.size() > 1) {
        uint64_t sibling;
        if (index & 1) {
            sibling = index - 1;
        } else if (index + 1 < level.size()) {
            sibling = index + 1;
        } else {
            // An unpaired last node is its own sibling, matching reduce_level: for 3 leaves and
            // index 2, the first entry is leaf 2 itself.
            sibling = index;
        }
        branch.push_back(level[sibling]);
        reduce_level(level, scratch);
        index >>= 1;
    }
    return branch;
}

bool verify_merkle_branch(const uint256& leaf, const std::vector<uint256>& branch, uint64_t index,
                          const uint256& root) {
    uint256 current = leaf;
    std::vector<uint8_t> scratch(64);
    for (const uint256& sibling : branch) {
        // An odd index means the current node is the right child. An empty branch compares the
        // leaf with the root directly, which matches a one-leaf root.
        current = (index & 1) ? hash_pair(sibling, current, scratch) : hash_pair(current, sibling, scratch);
        index >>= 1;
    }
    return current == root;
}

}  // namespace merkle

uint256 Block::calculate_merkle_root() const {
    std::vector<uint256> ids;
    ids.reserve(transactions.size());
    for (const Transaction& tx : transactions) ids.push_back(tx.get_txid());
    return merkle::compute_merkle_root(ids);
}

// The root is kept both in the header and in cached_merkle_root.
void Block::update_merkle_root() {
    const uint256 root = calculate_merkle_root();
    header.merkle_root = root;
    cached_merkle_root = root;
}

// Always recomputed from the transactions; the cached root is not consulted.
bool Block::check_merkle_root() const { return calculate_merkle_root() == header.merkle_root; }

// ---- block rules ---------------------------------------------------------------------------------------

bool Block::has_valid_coinbase() const {
    // The coinbase must come first, and the loop below rejects any later transaction of type
    // COINBASE.
    if (transactions.empty() || transactions[0].type != COINBASE) return false;
    const Transaction& coinbase = transactions[0];
    if (coinbase.inputs.size() != 1 || !coinbase.inputs[0].prevout.is_null()) return false;
    if (coinbase.outputs.empty()) return false;
    // Summed exactly: outputs whose total wraps a 64-bit sum must not slip under the limit.
    __int128 total = 0;
    for (const TxOut& out : coinbase.outputs) {
        if (out.value < 0) return false;
        total += out.value;
    }
    // Negative outputs were already refused, so no output can lower the total under the limit of
    // the height's subsidy plus kCoinbaseAllowance.
    if (total > static_cast<__int128>(block_subsidy(height)) + kCoinbaseAllowance) return false;
    for (size_t i = 1; i < transactions.size(); ++i) {
        if (transactions[i].type == COINBASE) return false;
    }
    return true;
}

// Sorted copy of the ids, so equal ids end up adjacent.
bool Block::has_duplicate_txids() const {
    std::vector<uint256> ids;
    ids.reserve(transactions.size());
    for (const Transaction& tx : transactions) ids.push_back(tx.get_txid());
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

// The index of the first failing check, or n when all pass; checks after a failure are not run.
size_t run_in_order(size_t n, const std::function<bool(size_t)>& check) {
    for (size_t i = 0; i < n; ++i) {
        if (!check(i)) return i;
    }
    return n;
}

// The distinct prevout txids named by the inputs in the range, sorted so that contains can
// binary-search them.
NamedTxids::NamedTxids(std::vector<Transaction>::const_iterator begin, std::vector<Transaction>::const_iterator end) {
    for (auto tx = begin; tx != end; ++tx) {
        for (const TxIn& in : tx->inputs) ids_.push_back(in.prevout.txid);
    }
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool NamedTxids::contains(const uint256& txid) const { return std::binary_search(ids_.begin(), ids_.end(), txid); }

// Inputs are resolved in block order. unresolved ends as the index of the first transaction with a
// missing output, or the transaction count when every input resolved.
BlockSpends Block::resolve_spends(const UTXOSet& utxos) const {
    // Lookups are hinted ahead of the walk below.
    utxos.prefetch_spends(transactions);
    BlockSpends spends;
    spends.unresolved = transactions.size();
    // Outputs created so far in this block that its inputs name: a transaction may spend those of earlier
    // transactions (the coinbase included) but not of later ones, and each only once.
    std::map<OutPoint, TxOut> block_outputs;
    const NamedTxids named(transactions);
    for (size_t i = 0; i < transactions.size(); ++i) {
        const Transaction& tx = transactions[i];
        if (i > 0) {
            const size_t first = spends.inputs.size();
            for (size_t j = 0; j < tx.inputs.size(); ++j) {
                const TxIn& in = tx.inputs[j];
                if (spends_nothing(tx, in)) continue;
                std::optional<TxOut> out;
                if (auto found = block_outputs.find(in.prevout); found != block_outputs.end()) {
                    out = found->second;
                } else {
                    out = utxos.get_utxo(in.prevout);
                }
                if (!out) {
                    // None of this transaction's inputs is checked: the missing output is its failure.
                    spends.inputs.resize(first);
                    spends.unresolved = i;
                    return spends;
                }
                // Entries are grouped by transaction in block order; check_spends relies on that
                // adjacency.
                spends.inputs.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(j), std::move(*out)});
            }
            for (const TxIn& in : tx.inputs) {
                // Removed once spent: a later input naming the same output no longer finds it
                // among the block's outputs and falls back to the unspent set.
                if (!spends_nothing(tx, in)) block_outputs.erase(in.prevout);
            }
        }
        const uint256 txid = tx.get_txid();
        // Outputs that no input in the block names cannot be spent within it, so they are not
        // recorded.
        if (!named.contains(txid)) continue;
        for (size_t j = 0; j < tx.outputs.size(); ++j) {
            block_outputs[OutPoint{txid, static_cast<uint32_t>(j)}] = tx.outputs[j];
        }
    }
    return spends;
}

InputsVerdict Block::check_spends(const BlockSpends& spends, const FirstFailureRunner& run) const {
    // A transaction with several inputs serialises its preimage once for all of them; the copy is shared
    // by the threads that check its inputs (its const methods may run at once).
    std::vector<std::optional<PrecomputedSignatureHash>> precomputed(transactions.size());
    // A preimage is built only for transactions with two or more entries, found by neighbouring
    // entries sharing tx: entries for transactions [1, 2, 2] build one, for 2.
    for (size_t k = 1; k < spends.inputs.size(); ++k) {
        const uint32_t t = spends.inputs[k].tx;
        if (spends.inputs[k - 1].tx == t && !precomputed[t]) precomputed[t].emplace(transactions[t]);
    }
    const auto check = [&](size_t k) {
        const BlockSpends::Input& in = spends.inputs[k];
        const auto& pre = precomputed[in.tx];
        return transactions[in.tx].check_input_script(in.input, Script(in.spent.script_pubkey),
                                                      pre ? &*pre : nullptr);
    };
    InputsVerdict verdict;
    // run returns the index of the first failing input, or the input count when all pass, as
    // run_in_order does.
    const size_t failed = spends.inputs.empty() ? 0 : run(spends.inputs.size(), check);
    // A script failure is reported ahead of a missing output, since the inputs checked all belong
    // to transactions before the unresolved one.
    if (failed < spends.inputs.size()) {
        verdict.failure = InputsVerdict::Failure::SCRIPT;
        verdict.tx = spends.inputs[failed].tx;
        verdict.input = spends.inputs[failed].input;
    } else if (spends.unresolved < transactions.size()) {
        verdict.failure = InputsVerdict::Failure::MISSING_OUTPUT;
    }
    return verdict;
}

bool Block::is_valid(std::string& error, const UTXOSet& utxos) const {
    // The default input rules: resolve against the unspent set, then check scripts.
    return is_valid(error, [&] { return check_spends(resolve_spends(utxos)); });
}

bool Block::is_valid(std::string& error, const std::function<InputsVerdict()>& input_rules) const {
    auto fail = [&error](const char* message) {
        error = message;
        return false;
    };

    // Checks run in this order and the first failure sets the message, so a block with several
    // faults reports the earliest one.
    if (transactions.empty()) return fail("Block has no transactions");
    if (!header.check_proof_of_work()) return fail("Invalid proof of work");
    if (calculate_merkle_root() != header.merkle_root) return fail("Invalid merkle root");
    if (has_duplicate_txids()) return fail("Duplicate transaction");
    if (!has_valid_coinbase()) return fail("Invalid or missing coinbase transaction");
    if (header.timestamp > now_seconds() + kMaxFutureBlockTime) return fail("Block timestamp too far in the future");
    if (header.timestamp == 0) return fail("Invalid block timestamp");

    // Scripts are run only after every structural check has passed.
    const InputsVerdict inputs = input_rules();
    if (inputs.failure == InputsVerdict::Failure::MISSING_OUTPUT) return fail("UTXO not found for transaction input");
    if (inputs.failure == InputsVerdict::Failure::SCRIPT) {
        // The transaction's signature check names the input twice: once for the input, once for the
        // transaction that stops at it.
        for (int line = 0; line < 2; ++line) {
            log_line(std::cerr, "[Transaction] Signature verification failed for input ", inputs.input);
        }
        return fail("Invalid transaction signature in block");
    }

    // Size, version and the zero root are checked after the inputs, so a block failing both
    // reports the input failure.
    if (size() > kMaxBlockSize) return fail("Block too large");
    if (header.version == 0) return fail("Invalid block version");
    // A zero root is refused only above height 0.
    if (height > 0 && header.merkle_root.is_zero()) return fail("Invalid merkle root (zero)");
    return true;
}

// ---- builders ------------------------------------------------------------------------------------------

Block Block::create_genesis_block(const std::string& message, const std::string& address, uint64_t timestamp) {
    Block block;
    // At height 0 the coinbase carries a fixed timestamp, so the block depends only on the arguments.
    block.transactions.push_back(Transaction::create_coinbase_tx(address, kInitialSubsidy, 0, 0, message));
    block.header.version = 1;
    block.header.prev_block_hash = uint256();
    block.header.merkle_root = block.calculate_merkle_root();
    block.header.timestamp = timestamp;
    block.header.bits = kGenesisBits;
    block.header.nonce = 0;
    return block;
}

Block Block::create_new_block(const std::vector<Transaction>& transactions, const uint256& prev_hash,
                              uint32_t height, const std::string& miner_address, uint32_t bits,
                              const UTXOSet& utxos, int64_t current_supply) {
    // Fees of the candidate transactions, none of which is the coinbase.
    __int128 fees = sum_fees(transactions.begin(), transactions.end(), utxos);
    const int64_t subsidy = block_subsidy(height);

    // The cap starts at half the maximum supply and closes half of the remaining gap every 52,560 blocks.
    const __int128 cap = height > kLastCappedStepHeight
                             ? kMaxSupply
                             : kMaxSupply - ((kMaxSupply / 2) >> (height / kSupplyCapStep));
    __int128 reward = subsidy;
    // Over the cap, the room left goes to fees first and the subsidy takes the rest: with room 10
    // and fees 4 the reward is 6; with room 3 and fees 4, fees become 3 and the reward 0. Supply
    // already above the cap leaves room 0.
    if (static_cast<__int128>(current_supply) + subsidy + fees > cap) {
        const __int128 room = std::max<__int128>(0, cap - current_supply);
        if (room < fees) {
            fees = room;
            reward = 0;
        } else {
            reward = room - fees;
        }
    }

    Block block;
    block.transactions.reserve(transactions.size() + 1);
    // Reward and fees are clamped separately into int64 for the coinbase builder.
    block.transactions.push_back(Transaction::create_coinbase_tx(miner_address, clamp_to_int64(reward),
                                                                 clamp_to_int64(fees), height,
                                                                 kNewBlockCoinbaseText));
    block.transactions.insert(block.transactions.end(), transactions.begin(), transactions.end());
    block.header.version = 1;
    block.header.prev_block_hash = prev_hash;
    // Computed after the coinbase is inserted, so the root covers it.
    block.header.merkle_root = block.calculate_merkle_root();
    // Timestamp now and nonce 0: the block still needs its proof of work.
    block.header.timestamp = now_seconds();
    block.header.bits = bits;
    block.header.nonce = 0;
    block.height = height;
    return block;
}

int64_t Block::calculate_total_fees(const UTXOSet& utxos) const {
    if (transactions.empty()) return 0;
    // Index 0 is the coinbase and is skipped.
    return clamp_to_int64(sum_fees(transactions.begin() + 1, transactions.end(), utxos));
}

namespace {

// What the allocator adds to each block it hands out, about.
constexpr uint64_t kAllocationOverhead = 16;

template <typename T>
uint64_t heap_bytes(const std::vector<T>& v) {
    // An unallocated vector counts 0; otherwise its capacity times the element size plus the
    // allocator's overhead.
    return v.capacity() == 0 ? 0 : v.capacity() * sizeof(T) + kAllocationOverhead;
}

}  // namespace

// An estimate: the block, its transaction array and each byte vector the transactions own, counted
// by capacity.
uint64_t Block::memory_usage() const {
    uint64_t bytes = sizeof(Block) + heap_bytes(transactions);
    for (const Transaction& tx : transactions) {
        bytes += heap_bytes(tx.inputs) + heap_bytes(tx.outputs);
        if (tx.cached_serialization) bytes += heap_bytes(*tx.cached_serialization);
        for (const TxIn& in : tx.inputs) bytes += heap_bytes(in.signature) + heap_bytes(in.pubkey);
        for (const TxOut& out : tx.outputs) {
            bytes += heap_bytes(out.pubkey_hash) + heap_bytes(out.script_pubkey);
            if (out.message) {
                bytes += heap_bytes(out.message->ciphertext) + heap_bytes(out.message->nonce) +
                         heap_bytes(out.message->ephemeral_pubkey);
            }
        }
    }
    return bytes;
}

}  // namespace zelmor
