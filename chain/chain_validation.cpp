// Transactions and blocks judged against the active chain, the block checks that need no chain, and the
// difficulty a new block must carry.
#include "chain/blockchain.h"
#include "chain/chain_internal.h"
#include "core/amount.h"
#include "core/consensus.h"
#include "core/node_refusals.h"
#include "core/treasury.h"

#include <chrono>
#include <set>

namespace zelmor {

using chain_detail::clamped_add;
using chain_detail::kDistributionPeriod;
using chain_detail::block_time_in_future;
using chain_detail::kFutureBlockError;
using chain_detail::kTreasuryOutputThreshold;

namespace {

constexpr uint32_t kLocktimeThreshold = 500'000'000;  // a lock time at or above it is a Unix time
constexpr uint32_t kFinalSequence = 0xFFFFFFFF;       // an input with it does not activate the lock time
constexpr uint64_t kMaxFutureBlockSeconds = 7'200;

// Output 0 of a coinbase pays the miner at most the subsidy of its height, and never the treasury.
bool check_coinbase_miner_output(const Transaction& coinbase, uint32_t height, std::string& err) {
    const int64_t subsidy = block_subsidy(height);
    if (coinbase.outputs.empty()) {
        err = "Coinbase has no outputs";
        return false;
    }
    if (coinbase.outputs[0].value > subsidy) {
        err = "Coinbase miner output exceeds block reward (" + std::to_string(coinbase.outputs[0].value) + " > " +
              std::to_string(subsidy) + ")";
        return false;
    }
    if (coinbase.outputs[0].get_pubkey_hash() == treasury::get_pubkey_hash()) {
        err = "Coinbase output[0] must be the miner address, not the treasury";
        return false;
    }
    return true;
}

}  // namespace

bool chain_detail::block_time_in_future(const Block& block, int64_t now) {
    return block.header.timestamp > static_cast<uint64_t>(now) + kMaxFutureBlockSeconds;
}

bool Blockchain::validate_transaction(const Transaction& tx, const std::map<OutPoint, TxOut>& extra,
                                      Refusal& why) const {
    int64_t input_total = 0;
    return validate_transaction(tx, extra, input_total, why);
}

bool Blockchain::validate_transaction(const Transaction& tx, const std::map<OutPoint, TxOut>& extra,
                                      int64_t& input_total, Refusal& why, uint256* scripts_checked) const {
    std::map<OutPoint, TxOut> spent;
    int64_t total = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(chain_mutex);
        if (!validate_transaction_locked(tx, extra, &total, why, &spent)) return false;
    }
    // The scripts depend only on the transaction and the outputs it spends, taken above in one state of the
    // chain: the verdict is the one that state gives, and a transaction with thousands of inputs does not
    // hold up every reader of the chain while its signatures are checked.
    if (tx.type != TxType::COINBASE && !tx.verify_all_signatures(spent)) {
        why = {TxRefusal::invalid_signature, {}};
        return false;
    }
    input_total = total;
    if (scripts_checked) *scripts_checked = tx.spent_outputs_digest(spent);
    return true;
}

bool Blockchain::validate_transaction(const Transaction& tx, Refusal& why) const {
    static const std::map<OutPoint, TxOut> none;
    return validate_transaction(tx, none, why);
}

bool Blockchain::validate_transaction_published(const Transaction& tx, const std::map<OutPoint, TxOut>& extra,
                                                uint32_t tip_height, uint64_t tip_time, int64_t& input_total,
                                                Refusal& why, const uint256* scripts_checked) const {
    TxContext context;
    context.height = tip_height;
    context.tip_time = tip_time;
    context.utxos = &utxo_set;
    int64_t total = 0;
    if (!scripts_checked) {
        if (!check_transaction(context, tx, extra, true, &total, why)) return false;
        input_total = total;
        return true;
    }
    // The script verdict depends on the transaction and the outputs it spends alone: the same outputs give
    // the verdict already reached.
    std::map<OutPoint, TxOut> spent;
    if (!check_transaction(context, tx, extra, false, &total, why, &spent)) return false;
    if (tx.type != TxType::COINBASE && tx.spent_outputs_digest(spent) != *scripts_checked &&
        !tx.verify_all_signatures(spent)) {
        why = {TxRefusal::invalid_signature, {}};
        return false;
    }
    input_total = total;
    return true;
}

Blockchain::TxContext Blockchain::tx_context(uint32_t block_height) const {
    TxContext context;
    context.height = derived.chain_state.height;
    context.utxos = chain_utxos;
    // The index holds the tip's header time: reading the tip block for it would cost a block read per
    // transaction with a time lock.
    auto tip = block_index.find(derived.chain_state.best_hash);
    context.tip_time = tip != block_index.end() ? tip->second.timestamp : static_cast<uint64_t>(env.clock.now());
    if (block_height != 0 && block_height % kDistributionPeriod == 0) {
        context.distribution_pending = derived.treasury_state.distribution_pending;
        context.pending_amount = derived.treasury_state.pending_amount;
        context.distribution_miners = derived.treasury_state.distribution_miners;
    }
    return context;
}

bool Blockchain::validate_transaction_locked(const Transaction& tx, const std::map<OutPoint, TxOut>& extra,
                                             int64_t* input_total_out, Refusal& why,
                                             std::map<OutPoint, TxOut>* spent_out) const {
    return check_transaction(tx_context(0), tx, extra, false, input_total_out, why, spent_out);
}

bool Blockchain::check_transaction(const TxContext& context, const Transaction& tx,
                                   const std::map<OutPoint, TxOut>& extra, bool check_signatures,
                                   int64_t* input_total_out, Refusal& why,
                                   std::map<OutPoint, TxOut>* spent_out) const {
    if (tx.type == TxType::COINBASE) return true;

    // Negative values and sums that wrap have historically let transactions create money.
    if (!tx.check_amounts(why)) return false;
    const int64_t output_total = tx.total_output_value();

    if (tx.locktime != 0) {
        bool lock_active = false;
        for (const TxIn& in : tx.inputs) lock_active = lock_active || in.sequence != kFinalSequence;
        if (lock_active) {
            if (tx.locktime >= kLocktimeThreshold) {
                if (context.tip_time < tx.locktime) {
                    why = {TxRefusal::locktime_not_reached, " (need timestamp " + std::to_string(tx.locktime) + ")"};
                    return false;
                }
            } else if (context.height < tx.locktime) {
                why = {TxRefusal::locktime_not_reached, " (need block " + std::to_string(tx.locktime) +
                                                            ", current " + std::to_string(context.height) + ")"};
                return false;
            }
        }
    }

    // The spent outputs are kept only when someone reads them.
    const bool keep_spent = check_signatures || spent_out;
    std::map<OutPoint, TxOut> spent;
    int64_t input_total = 0;
    for (const TxIn& in : tx.inputs) {
        std::optional<TxOut> prev = context.utxos->get_utxo(in.prevout);
        if (!prev) {
            auto it = extra.find(in.prevout);
            if (it != extra.end()) prev = it->second;
        }
        if (!prev) {
            why = {TxRefusal::missing_input, {}};
            return false;
        }
        if (!checked_add(input_total, prev->value, input_total)) {
            why = {TxRefusal::value_overflow, {}};
            return false;
        }
        if (keep_spent) spent[in.prevout] = std::move(*prev);
    }

    if (output_total > input_total) {
        why = {TxRefusal::outputs_exceed_inputs, {}};
        return false;
    }
    if (check_signatures && !tx.verify_all_signatures(spent)) {
        why = {TxRefusal::invalid_signature, {}};
        return false;
    }
    if (input_total_out) *input_total_out = input_total;
    if (spent_out) *spent_out = std::move(spent);
    return true;
}

bool Blockchain::validate_block_transactions(const Block& block, std::string& err) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    return validate_block_transactions_locked(block, false, err);
}

bool Blockchain::validate_block_transactions_locked(const Block& block, bool signatures_checked,
                                                    std::string& err) const {
    return check_block_transactions(tx_context(block.height), block, signatures_checked, err);
}

bool Blockchain::check_block_transactions(const TxContext& context, const Block& block, bool signatures_checked,
                                          std::string& err) const {
    const auto& txs = block.transactions;
    if (txs.empty()) {
        err = "Block has no transactions";
        return false;
    }
    if (txs[0].type != TxType::COINBASE) {
        err = "First transaction is not coinbase";
        return false;
    }
    const bool has_distribution = txs.size() >= 2 && txs[1].type == TxType::TREASURY_DISTRIBUTION;
    const size_t start = has_distribution ? 2 : 1;

    std::map<OutPoint, TxOut> extra;
    const NamedTxids named(txs);
    int64_t fees = 0;
    for (size_t i = start; i < txs.size(); ++i) {
        const Transaction& tx = txs[i];
        if (tx.type == TxType::COINBASE) {
            err = "Non-first transaction is coinbase";
            return false;
        }
        if (tx.type == TxType::TREASURY_DISTRIBUTION) {
            err = "TREASURY_DISTRIBUTION tx may only appear at index 1";
            return false;
        }
        Refusal why;
        int64_t input_total = 0;
        // Block::is_valid has verified every signature against the same spent outputs just before.
        if (!check_transaction(context, tx, extra, !signatures_checked, &input_total, why)) {
            err = "Invalid transaction in block [" + std::to_string(i) + "]: " + refusal::text(why);
            return false;
        }
        const int64_t fee = input_total - tx.total_output_value();
        if (fee >= 1 && !checked_add(fees, fee, fees)) {
            err = refusal::text({TxRefusal::value_overflow, {}});
            return false;
        }
        const uint256 txid = tx.get_txid();
        if (named.contains(txid)) {
            for (uint32_t j = 0; j < tx.outputs.size(); ++j) extra[OutPoint{txid, j}] = tx.outputs[j];
        }
        for (const TxIn& in : tx.inputs) extra.erase(in.prevout);
    }

    const Transaction& coinbase = txs[0];
    if (!check_coinbase_miner_output(coinbase, block.height, err)) return false;
    const std::vector<uint8_t>& treasury_hash = treasury::get_pubkey_hash();
    if (fees >= kTreasuryOutputThreshold) {
        if (coinbase.outputs.size() < 2) {
            err = "Coinbase missing treasury output";
            return false;
        }
        if (coinbase.outputs[1].get_pubkey_hash() != treasury_hash) {
            err = "Coinbase output[1] does not go to the treasury address";
            return false;
        }
        const int64_t expected = fees / 2;
        const int64_t got = coinbase.outputs[1].value;
        if (got < expected - 1 || got > expected + 1) {
            err = "Coinbase treasury output value mismatch (expected " + std::to_string(expected) + ", got " +
                  std::to_string(got) + ")";
            return false;
        }
    }
    // The coinbase pays the subsidy and, with enough fees, the treasury's half; nothing else. Any further
    // output would mint coins up to the context-free allowance of the coinbase rule.
    const size_t allowed_outputs = fees >= kTreasuryOutputThreshold ? 2 : 1;
    if (coinbase.outputs.size() > allowed_outputs) {
        err = "Coinbase has unexpected outputs";
        return false;
    }

    const uint32_t h = block.height;
    const bool distribution_height = h != 0 && h % kDistributionPeriod == 0;
    if (distribution_height && context.distribution_pending) {
        // A distribution that pays nobody (every share below the minimum) settles without a transaction.
        const bool payout_due =
            !treasury::calculate_distribution(context.pending_amount, context.distribution_miners).empty();
        if (payout_due && !has_distribution) {
            err = "Block at distribution height " + std::to_string(h) + " must include a TREASURY_DISTRIBUTION transaction";
            return false;
        }
        std::string e;
        if (has_distribution && !treasury::validate_distribution_tx(txs[1], context.pending_amount,
                                                                    context.distribution_miners, h, e)) {
            err = "Invalid TREASURY_DISTRIBUTION tx: " + e;
            return false;
        }
    } else if (distribution_height && has_distribution) {
        err = "Block contains unexpected TREASURY_DISTRIBUTION tx (no pending distribution)";
        return false;
    } else if (!distribution_height && has_distribution) {
        err = "TREASURY_DISTRIBUTION tx found at non-distribution height " + std::to_string(h);
        return false;
    }

    std::set<OutPoint> seen;
    for (size_t i = start; i < txs.size(); ++i) {
        for (const TxIn& in : txs[i].inputs) {
            if (!seen.insert(in.prevout).second) {
                err = "Double-spend within block";
                return false;
            }
        }
    }
    return true;
}

int64_t Blockchain::compute_block_fees(const Block& block) const {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    const auto& txs = block.transactions;
    if (txs.empty()) return 0;
    const size_t start = txs.size() >= 2 && txs[1].type == TxType::TREASURY_DISTRIBUTION ? 2 : 1;
    std::map<OutPoint, TxOut> earlier;
    const NamedTxids named(txs);
    int64_t fees = 0;
    for (size_t i = start; i < txs.size(); ++i) {
        const Transaction& tx = txs[i];
        int64_t inputs = 0;
        for (const TxIn& in : tx.inputs) {
            if (auto prev = chain_utxos->get_utxo(in.prevout)) {
                inputs = clamped_add(inputs, prev->value);
            } else if (auto it = earlier.find(in.prevout); it != earlier.end()) {
                inputs = clamped_add(inputs, it->second.value);
            }
        }
        int64_t outputs = 0;
        for (const TxOut& out : tx.outputs) outputs = clamped_add(outputs, out.value);
        int64_t fee = 0;
        if (checked_sub(inputs, outputs, fee) && fee > 0) fees = clamped_add(fees, fee);
        const uint256 txid = tx.get_txid();
        if (named.contains(txid)) {
            for (uint32_t j = 0; j < tx.outputs.size(); ++j) earlier[OutPoint{txid, j}] = tx.outputs[j];
        }
        for (const TxIn& in : tx.inputs) earlier.erase(in.prevout);
    }
    return fees;
}

bool Blockchain::validate_block_context_free(const Block& block, std::string& err) const {
    if (block.transactions.empty()) {
        err = "Block has no transactions";
        return false;
    }
    if (!block.header.check_proof_of_work()) {
        err = "Invalid proof of work";
        return false;
    }
    if (!block.check_merkle_root()) {
        err = "Invalid merkle root";
        return false;
    }
    if (block.has_duplicate_txids()) {
        err = "Duplicate transaction";
        return false;
    }
    if (!block.has_valid_coinbase()) {
        err = "Invalid or missing coinbase transaction";
        return false;
    }
    if (!difficulty::verify_bits(block.header.bits)) {
        err = "Difficulty bits out of valid range";
        return false;
    }
    if (block.header.timestamp == 0) {
        err = "Invalid block timestamp";
        return false;
    }
    if (block_time_in_future(block, env.clock.now())) {
        err = kFutureBlockError;
        return false;
    }
    return true;
}

// Everything a block must meet that its own bytes decide, for blocks that cannot yet be judged against their
// branch's state: a side-branch block is stored only after these, so that a branch of junk costs the sender
// proof of work on every block and costs the node nothing it keeps. Messages are those of the full checks.
bool Blockchain::validate_block_own_rules(const Block& block, std::string& err) const {
    if (block.size() > kMaxBlockSize) {
        err = "Block too large";
        return false;
    }
    if (block.header.version == 0) {
        err = "Invalid block version";
        return false;
    }
    if (block.height > 0 && block.header.merkle_root.is_zero()) {
        err = "Invalid merkle root (zero)";
        return false;
    }

    const auto& txs = block.transactions;
    const Transaction& coinbase = txs[0];  // present: the context-free checks ran first
    if (!check_coinbase_miner_output(coinbase, block.height, err)) return false;
    const std::vector<uint8_t>& treasury_hash = treasury::get_pubkey_hash();
    // Whatever the fees, a second output can only be the treasury's and a third is never allowed.
    if (coinbase.outputs.size() > 2 ||
        (coinbase.outputs.size() == 2 && coinbase.outputs[1].get_pubkey_hash() != treasury_hash)) {
        err = "Coinbase has unexpected outputs";
        return false;
    }

    const bool has_distribution = txs.size() >= 2 && txs[1].type == TxType::TREASURY_DISTRIBUTION;
    const size_t start = has_distribution ? 2 : 1;
    if (has_distribution && (block.height == 0 || block.height % kDistributionPeriod != 0)) {
        err = "TREASURY_DISTRIBUTION tx found at non-distribution height " + std::to_string(block.height);
        return false;
    }
    std::set<OutPoint> seen;
    for (size_t i = start; i < txs.size(); ++i) {
        const Transaction& tx = txs[i];
        if (tx.type == TxType::TREASURY_DISTRIBUTION) {
            err = "TREASURY_DISTRIBUTION tx may only appear at index 1";
            return false;
        }
        Refusal why;
        if (!tx.check_amounts(why)) {
            err = "Invalid transaction in block [" + std::to_string(i) + "]: " + refusal::text(why);
            return false;
        }
        for (const TxIn& in : tx.inputs) {
            if (!seen.insert(in.prevout).second) {
                err = "Double-spend within block";
                return false;
            }
        }
    }
    return true;
}

bool Blockchain::validate_block_rules(const Block& block, std::string& err) const {
    return block.is_valid(err, utxo_set);
}

bool Blockchain::check_duplicate_transaction(const Transaction&) const { return false; }

uint32_t Blockchain::expected_bits_for_child_of(const uint256& parent_hash) const {
    // The block index only: readers ask it too (the block template), so it waits for no replay.
    std::shared_lock<platform::RwLock> lock(view_lock);
    return expected_bits_held(parent_hash);
}

uint32_t Blockchain::expected_bits_held(const uint256& parent_hash) const {
    auto parent = block_index.find(parent_hash);
    if (parent == block_index.end()) return difficulty::kEasiestBits;
    // Headers of the parent's own branch, so a side chain is measured against its own ancestors.
    auto get_header = [this, &parent_hash](uint32_t height) -> std::optional<BlockHeader> {
        uint256 hash = parent_hash;
        while (true) {
            auto it = block_index.find(hash);
            if (it == block_index.end() || it->second.height < height) return std::nullopt;
            const BlockIndex& entry = it->second;
            if (entry.height == height) {
                BlockHeader header;
                header.version = 1;
                header.prev_block_hash = entry.prev_hash;
                header.timestamp = entry.timestamp;
                header.bits = entry.bits;
                return header;
            }
            auto prev = block_index.find(entry.prev_hash);
            // Heights fall strictly along a sound branch; anything else is a damaged index.
            if (prev == block_index.end() || prev->second.height >= entry.height) return std::nullopt;
            hash = entry.prev_hash;
        }
    };
    return consensus::calculate_next_difficulty_for_chain(get_header, parent->second.height, parent->second.bits);
}

uint32_t Blockchain::get_next_difficulty() const {
    return expected_bits_for_child_of(get_chain_state().best_hash);
}

}  // namespace zelmor
