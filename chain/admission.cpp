#include "chain/admission.h"

#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/amount.h"
#include "core/node_refusals.h"

#include <map>
#include <optional>

namespace zelmor {
namespace {

Admission refusal_of(AdmissionVerdict verdict, Refusal why) {
    Admission a(verdict);
    a.why = std::move(why);
    return a;
}

}  // namespace

Admission admit_transaction(const Blockchain& chain, Mempool& pool, const Transaction& tx,
                            const AdmissionRules& rules, const std::function<void()>& judging) {
    using Known = AdmissionRules::Known;
    using Parents = AdmissionRules::Parents;
    // The chain's validation passes a coinbase without looking at its values (a block's own rules judge it),
    // so one from outside stops here, before any sum of its amounts is taken.
    if (tx.type == TxType::COINBASE) return refusal_of(AdmissionVerdict::coinbase, {TxRefusal::coinbase_in_pool, {}});

    const uint256 txid = tx.get_txid();
    if (rules.known != Known::unchecked) {
        const bool known = pool.get_transaction(txid).has_value() ||
                           (rules.known == Known::pooled_or_confirmed && chain.get_tx_height(txid).has_value());
        if (known) return Admission(AdmissionVerdict::already_known);
    }

    if (judging) judging();

    // Outputs of pooled parents, for the inputs the unspent set lacks; each parent copied once.
    std::map<OutPoint, TxOut> pooled_outputs;
    if (rules.parents != Parents::none) {
        std::map<uint256, std::optional<Transaction>> parents;
        for (const TxIn& in : tx.inputs) {
            const OutPoint& prev = in.prevout;
            if (chain.utxo_set.has_utxo(prev)) continue;
            auto it = parents.find(prev.txid);
            if (it == parents.end()) it = parents.emplace(prev.txid, pool.get_transaction(prev.txid)).first;
            const std::optional<Transaction>& parent = it->second;
            if (parent && prev.index < parent->outputs.size()) {
                pooled_outputs[prev] = parent->outputs[prev.index];
            } else if (rules.parents == Parents::required) {
                return refusal_of(AdmissionVerdict::missing_parent,
                                  {TxRefusal::missing_parent, prev.txid.to_hex().substr(0, 16)});
            }
        }
    }

    // The input total is the one the check summed in one state of the chain: looking the inputs up again
    // could meet a block (or a reorganisation) connected in between.
    int64_t input_total = 0;
    uint256 scripts_checked;
    Refusal why;
    if (!chain.validate_transaction(tx, pooled_outputs, input_total, why, &scripts_checked)) {
        const bool not_final = why.kind == TxRefusal::locktime_not_reached;
        return refusal_of(not_final ? AdmissionVerdict::not_final : AdmissionVerdict::invalid, std::move(why));
    }
    // Validation has bounded every output and refused outputs above the inputs, so this cannot wrap or go
    // below zero; checked all the same, as every sum of amounts is.
    int64_t fee = 0;
    if (!checked_sub(input_total, tx.total_output_value(), fee) || fee < 0)
        return refusal_of(AdmissionVerdict::invalid, {TxRefusal::outputs_exceed_inputs, {}});
    if (!pool.add_transaction(tx, fee, why, scripts_checked))
        return refusal_of(AdmissionVerdict::refused, std::move(why));
    Admission a(AdmissionVerdict::accepted);
    a.fee = fee;
    return a;
}

}  // namespace zelmor
