// The journal of outgoing transactions: entries, reserved inputs, the one resolution rule and the
// give-up replacement.
//
// A send involves the wallet, the node it talks to and the rest of the network, and the wallet only
// ever sees part of the truth: "no answer" and "not in the pool right now" say nothing about whether
// a transaction is gone. So the only retries are the same bytes (a node that already has them does
// not pay twice) or a conflicting spend of the same inputs (at most one of the two can confirm).

#include "wallet/wallet.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "core/amount.h"
#include "core/crypto.h"

namespace zelmor {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Entries that must reach the node before `entry`: unresolved journal entries whose outputs it
// spends.
std::vector<uint256> parents_of(const std::vector<JournalEntry>& journal, const JournalEntry& entry) {
    std::vector<uint256> parents;
    for (const OutPoint& in : entry.inputs) {
        for (const JournalEntry& other : journal) {
            if (other.txid == in.txid && other.txid != entry.txid &&
                std::find(parents.begin(), parents.end(), other.txid) == parents.end()) {
                parents.push_back(other.txid);
            }
        }
    }
    return parents;
}

}  // namespace

RefusalKind classify_refusal(const std::string& text) {
    if (contains(text, "already in mempool")) return RefusalKind::already_known;
    if (contains(text, "non-existent UTXO")) return RefusalKind::missing_input;
    // Rules of the transaction itself: no block, pool or parent can change them.
    static const char* const kRules[] = {
        "Invalid signature",  "Outputs exceed inputs", "outputs exceed inputs", "Duplicate input",
        "Value overflow",     "Output value out of range", "Coinbase transactions not allowed",
        "Not enough data",    "Transaction hex",
    };
    for (const char* rule : kRules) {
        if (contains(text, rule)) return RefusalKind::rule;
    }
    // "Mempool full", "Transaction too large" (the pool's policy), "Input already spent in mempool"
    // (a conflict that may itself be dropped), a lock time not yet reached, and anything unknown.
    return RefusalKind::not_a_verdict;
}

bool Wallet::journal_add(const Transaction& tx, JournalEntry entry, int64_t now) {
    entry.wire = tx.serialize();
    entry.txid = tx.get_txid();
    entry.inputs.clear();
    for (const TxIn& in : tx.inputs) entry.inputs.push_back(in.prevout);
    entry.state = JournalState::saved;
    entry.created_at = now;
    entry.changed_at = now;
    std::lock_guard<std::mutex> lock(mutex);
    for (const JournalEntry& e : journal) {
        if (e.txid == entry.txid) return false;
    }
    journal.push_back(std::move(entry));
    return true;
}

std::vector<JournalEntry> Wallet::get_journal() const {
    std::lock_guard<std::mutex> lock(mutex);
    return journal;
}

std::optional<JournalEntry> Wallet::get_journal_entry(const uint256& txid) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const JournalEntry& e : journal) {
        if (e.txid == txid) return e;
    }
    return std::nullopt;
}

void Wallet::journal_set_state(const uint256& txid, JournalState state, int64_t now, int32_t confirmations,
                               const std::string& refusal) {
    std::lock_guard<std::mutex> lock(mutex);
    for (JournalEntry& e : journal) {
        if (e.txid != txid) continue;
        if (e.state != state) e.changed_at = now;
        e.state = state;
        e.confirmations = state == JournalState::confirmed ? confirmations : 0;
        if (!refusal.empty()) e.refusal = refusal;
        if (state != JournalState::confirmed) return;
        // The chain now spends these inputs: every other entry that spends one of them can never
        // confirm (a given-up payment and its replacement, most often).
        for (JournalEntry& other : journal) {
            if (other.txid == txid || other.state == JournalState::failed || other.state == JournalState::confirmed) {
                continue;
            }
            for (const OutPoint& in : other.inputs) {
                if (std::find(e.inputs.begin(), e.inputs.end(), in) != e.inputs.end()) {
                    other.state = JournalState::failed;
                    other.changed_at = now;
                    other.refusal = "its input was spent on the chain by " + txid.to_hex();
                    break;
                }
            }
        }
        return;
    }
}

std::set<OutPoint> Wallet::journal_reserved_inputs() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::set<OutPoint> reserved;
    for (const JournalEntry& e : journal) {
        if (e.state != JournalState::failed) reserved.insert(e.inputs.begin(), e.inputs.end());
    }
    return reserved;
}

JournalState Wallet::journal_send(const JournalNode& node, const uint256& txid, int64_t now) {
    std::vector<JournalChange> changes = resolve_journal(node, now, txid);
    (void)changes;
    const std::optional<JournalEntry> entry = get_journal_entry(txid);
    return entry ? entry->state : JournalState::failed;
}

std::vector<JournalChange> Wallet::resolve_journal(const JournalNode& node, int64_t now,
                                                   const std::optional<uint256>& only) {
    std::vector<JournalChange> changes;
    std::set<uint256> visited;
    std::vector<JournalEntry> snapshot = get_journal();

    auto state_of = [&](const uint256& id) -> std::optional<JournalState> {
        const std::optional<JournalEntry> e = get_journal_entry(id);
        if (!e) return std::nullopt;
        return e->state;
    };
    auto move = [&](const JournalEntry& e, JournalState to, int32_t confirmations, const std::string& refusal) {
        const JournalState from = *state_of(e.txid);
        journal_set_state(e.txid, to, now, confirmations, refusal);
        if (from != to) changes.push_back({e.txid, from, to});
    };

    // Recursion over parents; a cycle cannot exist (a child's id commits to its parent's).
    std::function<void(const JournalEntry&)> resolve_one = [&](const JournalEntry& e) {
        if (!visited.insert(e.txid).second) return;
        for (const uint256& parent : parents_of(snapshot, e)) {
            for (const JournalEntry& p : snapshot) {
                if (p.txid == parent) resolve_one(p);
            }
        }
        const std::optional<JournalState> current = state_of(e.txid);
        if (!current || *current == JournalState::failed) return;
        // A confirmed entry is looked at again only while a reorganisation could still take it out.
        if (*current == JournalState::confirmed && e.confirmations >= 6) return;

        // Not yet handed over, or not known to have been: the bytes go first (sending them again
        // is harmless), and the node's answer says the rest.
        const std::optional<JournalPlace> place =
            *current == JournalState::saved ? std::optional<JournalPlace>(JournalPlace{}) : node.find(e.txid);
        if (!place) return;  // no answer: nothing is known
        if (place->where == JournalPlace::chain) {
            move(e, JournalState::confirmed, place->confirmations, "");
            return;
        }
        if (place->where == JournalPlace::pool) {
            move(e, JournalState::accepted, 0, "");
            return;
        }

        // Nowhere the node can see: hand the same bytes over again. Parents first, and not while
        // one of them is failed (then this one can never be valid either).
        for (const uint256& parent : parents_of(snapshot, e)) {
            const std::optional<JournalState> ps = state_of(parent);
            if (ps == JournalState::failed) {
                move(e, JournalState::failed, 0, "it spends an output of failed transaction " + parent.to_hex());
                return;
            }
        }
        std::string refusal;
        const JournalNode::Answer answer = node.send(e.wire, refusal);
        if (answer == JournalNode::Answer::accepted) {
            move(e, JournalState::accepted, 0, "");
            return;
        }
        if (answer == JournalNode::Answer::not_delivered) return;
        if (answer == JournalNode::Answer::no_answer) {
            move(e, JournalState::unknown, 0, refusal);  // what the transport said, for the screens
            return;
        }
        switch (classify_refusal(refusal)) {
            case RefusalKind::already_known:
                move(e, JournalState::accepted, 0, "");
                return;
            case RefusalKind::rule:
                move(e, JournalState::failed, 0, refusal);
                return;
            case RefusalKind::not_a_verdict:
                move(e, JournalState::unknown, 0, refusal);
                return;
            case RefusalKind::missing_input:
                break;
        }
        // An input the node does not have: spent elsewhere on the chain, or a parent the node has
        // not seen yet. Only a parent on the chain makes it the former. The entry itself may have
        // been mined in between: asked first.
        const std::optional<JournalPlace> again = node.find(e.txid);
        if (again && again->where == JournalPlace::chain) {
            move(e, JournalState::confirmed, again->confirmations, "");
            return;
        }
        for (const OutPoint& in : e.inputs) {
            const std::optional<JournalState> ps = state_of(in.txid);
            if (ps && *ps != JournalState::confirmed) continue;  // a parent of ours still on its way
            const std::optional<JournalPlace> parent = node.find(in.txid);
            if (parent && parent->where == JournalPlace::chain) {
                move(e, JournalState::failed, 0, refusal + " (an input was spent on the chain by another transaction)");
                return;
            }
        }
        move(e, JournalState::unknown, 0, refusal);
    };

    for (const JournalEntry& e : snapshot) {
        if (only && e.txid != *only) continue;
        if (!e.unresolved() && !(e.state == JournalState::confirmed && e.confirmations < 6)) continue;
        resolve_one(e);
    }
    return changes;
}

std::optional<Transaction> Wallet::create_give_up(const uint256& txid, int64_t fee, std::string& error) const {
    const std::optional<JournalEntry> entry = get_journal_entry(txid);
    if (!entry) {
        error = "No such transaction in the journal";
        return std::nullopt;
    }
    if (!entry->unresolved()) {
        error = "The transaction is already resolved";
        return std::nullopt;
    }
    if (entry->purpose != JournalPurpose::payment && entry->purpose != JournalPurpose::message) {
        error = "Only a payment or a message can be given up";
        return std::nullopt;
    }
    // Every input of the original, so that the two conflict whichever of its inputs a node sees.
    if (entry->input_values.size() != entry->inputs.size()) {
        error = "The values of its inputs are not known";
        return std::nullopt;
    }
    const std::vector<uint8_t> own = crypto::hash160(public_key);
    std::vector<std::pair<OutPoint, TxOut>> selection;
    int64_t total = 0;
    for (size_t i = 0; i < entry->inputs.size(); ++i) {
        selection.emplace_back(entry->inputs[i], TxOut(entry->input_values[i], own));
        if (!checked_add(total, entry->input_values[i], total)) {
            error = "Value overflow";
            return std::nullopt;
        }
    }
    if (total <= fee) {
        error = "Insufficient funds";
        return std::nullopt;
    }
    Transaction tx = Transaction::create_standard_tx(private_key, public_key, address, total - fee, selection, fee,
                                                     std::nullopt, std::nullopt, error);
    if (tx.inputs.empty() && tx.outputs.empty()) return std::nullopt;
    return tx;
}

void Wallet::journal_prune(int32_t depth, int64_t failed_before) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(journal, [depth, failed_before](const JournalEntry& e) {
        if (e.purpose == JournalPurpose::htlc_funding) return false;
        return (e.state == JournalState::failed && e.changed_at < failed_before) ||
               (e.state == JournalState::confirmed && e.confirmations > depth);
    });
}

}  // namespace zelmor
