// Connecting a validated block to the derived state of the active chain, and the treasury accounting cycle.
#include "chain/blockchain.h"
#include "chain/chain_internal.h"
#include "core/amount.h"
#include "core/crypto.h"
#include "core/treasury.h"

#include <algorithm>
#include <cassert>
#include <set>

namespace zelmor {

using chain_detail::clamped_add;
using chain_detail::kDistributionPeriod;

Blockchain::ConnectPlan Blockchain::plan_connection(const Block& block, const UTXOSet& utxos) const {
    ConnectPlan plan;
    const auto& txs = block.transactions;
    utxos.prefetch_spends(txs);
    // Outputs of the block's earlier transactions that its inputs name, for inputs the unspent set does not
    // hold; each is looked up in the set first, as the set stands before the block.
    std::map<OutPoint, const TxOut*> earlier;
    const NamedTxids named(txs);
    // The coinbase and a distribution pay no fee, and compute_block_fees does not count what spends them.
    const size_t first_paying = txs.size() >= 2 && txs[1].type == TxType::TREASURY_DISTRIBUTION ? 2 : 1;
    std::vector<uint256> unpaid;
    for (size_t i = 0; i < first_paying && i < txs.size(); ++i) unpaid.push_back(txs[i].get_txid());
    plan.entries.height = block.height;
    plan.entries.txids.reserve(txs.size());
    for (size_t i = 0; i < txs.size(); ++i) {
        const Transaction& tx = txs[i];
        const uint256 txid = tx.get_txid();
        plan.entries.txids.push_back(txid);
        // The key hashes it touches, each listed once.
        std::vector<std::vector<uint8_t>> touched;
        int64_t outputs = 0;
        for (const TxOut& out : tx.outputs) {
            outputs = clamped_add(outputs, out.value);
            std::vector<uint8_t> pkh = out.get_pubkey_hash();
            if (!pkh.empty()) touched.push_back(std::move(pkh));
        }
        int64_t inputs = 0;
        for (const TxIn& in : tx.inputs) {
            if (in.prevout.is_null()) continue;
            std::optional<TxOut> held = utxos.get_utxo(in.prevout);
            const TxOut* prev = held ? &*held : nullptr;
            bool counted = true;
            if (!prev) {
                auto it = earlier.find(in.prevout);
                if (it != earlier.end()) prev = it->second;
                counted = std::find(unpaid.begin(), unpaid.end(), in.prevout.txid) == unpaid.end();
            }
            if (!prev) continue;
            if (counted) inputs = clamped_add(inputs, prev->value);
            std::vector<uint8_t> pkh = prev->get_pubkey_hash();
            if (!pkh.empty()) touched.push_back(std::move(pkh));
        }
        std::sort(touched.begin(), touched.end(), ByteStringLess());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (std::vector<uint8_t>& pkh : touched) plan.entries.touches.emplace_back(std::move(pkh), static_cast<uint32_t>(i));
        int64_t fee = 0;
        if (i >= first_paying && checked_sub(inputs, outputs, fee) && fee > 0) plan.fees = clamped_add(plan.fees, fee);

        if (named.contains(txid)) {
            for (uint32_t j = 0; j < tx.outputs.size(); ++j) earlier[OutPoint{txid, j}] = &tx.outputs[j];
        }
        for (const TxIn& in : tx.inputs) earlier.erase(in.prevout);
    }
    // An input key's address costs two hashes and a Base58 encoding: derived on the script-check threads.
    std::vector<const std::vector<uint8_t>*> keys;
    for (const Transaction& tx : txs) {
        for (const TxIn& in : tx.inputs) {
            if (!in.prevout.is_null() && !in.pubkey.empty()) keys.push_back(&in.pubkey);
        }
    }
    std::vector<std::string> addresses(keys.size());
    script_runner()(keys.size(), [&](size_t k) {
        addresses[k] = crypto::pubkey_to_address(*keys[k], 0);
        return true;
    });
    // In block order, so a later key under the same address stands.
    for (size_t k = 0; k < keys.size(); ++k) plan.pubkeys[std::move(addresses[k])] = *keys[k];
    plan.outputs = UTXOSet::prepare_outputs(txs);
    if (block.height != 0 && !txs.empty() && !txs[0].outputs.empty()) {
        const std::vector<uint8_t> miner = txs[0].outputs[0].get_pubkey_hash();
        if (!miner.empty()) plan.miner_address = crypto::hash160_to_address(miner, 0);
    }
    return plan;
}

namespace {

// Moves the entries of `from` into `into`, allocating nothing for keys `into` lacks; for a key both hold,
// `both` combines the two values.
template <typename Map, typename Combine>
void merge_into(Map& into, Map& from, Combine both) {
    into.merge(from);
    for (auto& [key, value] : from) both(into.find(key)->second, value);
}

}  // namespace

void Blockchain::connect_block_state(const Block& block, const uint256& hash, ConnectPlan* plan) {
    // Readers see the block whole or not at all. While a replay or a snapshot load rebuilds the members,
    // readers read the frozen state instead, and nothing here needs to keep them out.
    std::unique_lock<platform::RwLock> readers(view_lock, std::defer_lock);
    if (!frozen_view) readers.lock();
    connect_unseen(block, hash, plan);
}

void Blockchain::connect_block_state(const Block& block, const uint256& hash, ConnectPlan* plan,
                                     const std::unique_lock<platform::RwLock>& readers) {
    assert(readers.owns_lock() && readers.mutex() == &view_lock);
    (void)readers;
    connect_unseen(block, hash, plan);
}

void Blockchain::connect_unseen(const Block& block, const uint256& hash, ConnectPlan* given) {
    std::optional<ConnectPlan> made;
    if (!given) made.emplace(plan_connection(block, *chain_utxos));
    ConnectPlan& plan = given ? *given : *made;
    const uint32_t h = block.height;
    const auto& txs = block.transactions;
    TreasuryState& t = derived.treasury_state;

    // Settle the pending distribution. With an empty distribution no transaction pays anything out and the
    // balance rolls over into the next period.
    if (h != 0 && h % kDistributionPeriod == 0 && t.distribution_pending) {
        if (txs.size() >= 2 && txs[1].type == TxType::TREASURY_DISTRIBUTION) {
            int64_t paid = 0;
            for (const TxOut& out : txs[1].outputs) paid = clamped_add(paid, out.value);
            int64_t rest = 0;
            t.balance = checked_sub(t.balance, paid, rest) && rest > 0 ? rest : 0;
        }
        t.distribution_miners.clear();
        t.pending_amount = 0;
        t.distribution_pending = false;
        t.miner_blocks.clear();
        t.last_distribution_height = h;
    }

    // Where an index already holds a key, the later block wins (transaction and public-key indexes) or is
    // listed after the earlier ones (address index).
    derived.tx_index.connect(plan.entries);
    merge_into(derived.pubkey_index, plan.pubkeys,
               [](std::vector<uint8_t>& held, std::vector<uint8_t>& later) { held.swap(later); });
    chain_utxos->apply_block(txs, std::move(plan.outputs), plan.released);

    t.balance = clamped_add(t.balance, plan.fees / 2);

    if (h != 0) {
        if (!plan.miner_address.empty()) ++t.miner_blocks[plan.miner_address];
        // The last block of a period freezes the payout due one block later.
        if ((static_cast<uint64_t>(h) + 1) % kDistributionPeriod == 0 && !t.distribution_pending) {
            t.pending_amount = t.balance;
            t.distribution_miners = t.miner_blocks;
            t.distribution_pending = t.pending_amount > 0 && !t.distribution_miners.empty();
        }
    }

    if (!txs.empty()) {
        for (const TxOut& out : txs[0].outputs) derived.chain_state.total_supply = clamped_add(derived.chain_state.total_supply, out.value);
    }
    derived.chain_state.best_hash = hash;
    derived.chain_state.height = h;
    derived.active_chain[h] = hash;
    ++state_version;
}

void Blockchain::set_script_check_workers(unsigned workers) {
    std::lock_guard<std::mutex> lock(script_pool_mutex);
    if (workers == script_workers) return;
    script_workers = workers;
    script_pool.reset();
}

FirstFailureRunner Blockchain::script_runner() const {
    {
        std::lock_guard<std::mutex> lock(script_pool_mutex);
        if (env.script_runner) return env.script_runner;
    }
    return [this](size_t n, const std::function<bool(size_t)>& check) {
        // A block with one input to check starts no threads; the pool is made for the first that has more.
        if (n < 2) return run_in_order(n, check);
        std::shared_ptr<ScriptCheckPool> pool;
        {
            std::lock_guard<std::mutex> lock(script_pool_mutex);
            if (!script_pool) script_pool = std::make_shared<ScriptCheckPool>(script_workers);
            pool = script_pool;
        }
        return pool->first_failure(n, check);
    };
}

std::optional<Blockchain::BlockPrecheck> Blockchain::precheck_block(const Block& block) const {
    BlockPrecheck precheck;
    TxContext context;
    {
        const std::unique_lock<std::recursive_mutex> lock = lock_for_block();
        // Only a block that add_block would connect on the tip; every other fate is decided without
        // scripts, or (a reorganisation) under the lock as before.
        if (block.height == 0 || block.header.prev_block_hash != derived.chain_state.best_hash ||
            block.height != static_cast<uint64_t>(derived.chain_state.height) + 1 || block_index.count(block.get_hash()) ||
            block.header.bits != expected_bits_for_child_of(derived.chain_state.best_hash)) {
            return std::nullopt;
        }
        precheck.tip = derived.chain_state.best_hash;
        precheck.state_version = state_version;
        context = tx_context(block.height);
    }
    // Cheap refusals first: a block without its proof of work costs no signature check.
    std::string ignored;
    if (!validate_block_context_free(block, ignored)) return std::nullopt;
    // The unspent set locks itself per look-up. A block connected meanwhile raises state_version, and
    // nothing decided here is then used.
    precheck.verdict = block.check_spends(block.resolve_spends(utxo_set), script_runner());
    // A refused input is reported by the locked check, which also prints the failing input.
    if (precheck.verdict.failure != InputsVerdict::Failure::NONE) return precheck;
    precheck.decided = true;
    if (!block.is_valid(precheck.error, [&] { return precheck.verdict; }) ||
        !check_block_transactions(context, block, true, precheck.error)) {
        return precheck;
    }
    precheck.plan.emplace(plan_connection(block, utxo_set));
    precheck.plan->bytes = block.serialize();
    return precheck;
}

bool Blockchain::precheck_current(const BlockPrecheck* precheck) const {
    return precheck && precheck->tip == derived.chain_state.best_hash && precheck->state_version == state_version;
}

bool Blockchain::check_block_rules(const Block& block, const BlockPrecheck* precheck, std::string& err) const {
    return block.is_valid(err, [&] {
        if (precheck_current(precheck)) return precheck->verdict;
        return block.check_spends(block.resolve_spends(*chain_utxos), script_runner());
    });
}

int64_t Blockchain::get_treasury_balance() const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    return published().treasury_state.balance;
}

bool Blockchain::requires_distribution(uint32_t height) const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    return height != 0 && height % kDistributionPeriod == 0 && published().treasury_state.distribution_pending;
}

namespace {

std::optional<Transaction> distribution_of(const TreasuryState& t, uint32_t height) {
    if (height == 0 || height % kDistributionPeriod != 0 || !t.distribution_pending || t.pending_amount <= 0 ||
        t.distribution_miners.empty()) {
        return std::nullopt;
    }
    Transaction tx = treasury::create_distribution_tx(t.pending_amount, t.distribution_miners, height);
    if (tx.outputs.empty()) return std::nullopt;
    return tx;
}

}  // namespace

std::optional<Transaction> Blockchain::build_distribution_tx(uint32_t height) const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    return distribution_of(published().treasury_state, height);
}

std::optional<Transaction> Blockchain::View::distribution_tx(uint32_t height) const {
    return distribution_of(refs_.treasury_state, height);
}

}  // namespace zelmor
