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

#include "core/amount.h"
#include "core/crypto.h"

namespace zelmor {
namespace {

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

// Failed for a rule of the transaction itself: no later block can change that.
bool failed_by_rule(const JournalEntry& e) {
    return e.state == JournalState::failed && classify_refusal(e.refusal) == RefusalKind::rule;
}

// Whether the chain may still change what the journal says of an entry.
bool still_open(const JournalEntry& e) {
    if (e.unresolved()) return true;
    if (failed_by_rule(e)) return false;
    return e.confirmations <= kJournalSettledDepth;
}

}  // namespace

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

bool Wallet::journal_add_byteless(const uint256& txid, JournalEntry entry, int64_t now) {
    entry.wire.clear();
    entry.inputs.clear();
    entry.txid = txid;
    entry.state = JournalState::unknown;
    if (entry.created_at == 0) entry.created_at = now;
    entry.changed_at = now;
    std::lock_guard<std::mutex> lock(mutex);
    for (const JournalEntry& e : journal) {
        if (e.txid == txid) return false;
    }
    journal.push_back(std::move(entry));
    return true;
}

bool Wallet::journal_dismiss(const uint256& txid) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::erase_if(journal, [&](const JournalEntry& e) { return e.txid == txid && e.byteless() && e.unresolved(); }) >
           0;
}

std::vector<JournalEntry> Wallet::journal_children(const uint256& txid) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<JournalEntry> children;
    std::set<uint256> parents{txid};
    for (bool grew = true; grew;) {
        grew = false;
        for (const JournalEntry& e : journal) {
            if (!e.unresolved() || parents.count(e.txid) != 0) continue;
            for (const OutPoint& in : e.inputs) {
                if (parents.count(in.txid) == 0) continue;
                parents.insert(e.txid);
                children.push_back(e);
                grew = true;
                break;
            }
        }
    }
    return children;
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
        e.confirmations = state == JournalState::confirmed || state == JournalState::failed ? confirmations : 0;
        if (state == JournalState::confirmed) {
            e.refusal.clear();
        } else if (!refusal.empty()) {
            e.refusal = refusal;
        }
        if (state != JournalState::confirmed) return;
        // The chain now spends these inputs: every other entry that spends one of them can never
        // confirm while it stays so (a given-up payment and its replacement, most often; also one
        // seen confirmed before a reorganisation swapped the two).
        for (JournalEntry& other : journal) {
            if (other.txid == txid || failed_by_rule(other)) continue;
            for (const OutPoint& in : other.inputs) {
                if (std::find(e.inputs.begin(), e.inputs.end(), in) != e.inputs.end()) {
                    if (other.state != JournalState::failed) other.changed_at = now;
                    other.state = JournalState::failed;
                    other.confirmations = confirmations;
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
        if (e.unresolved()) reserved.insert(e.inputs.begin(), e.inputs.end());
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

    auto current_of = [&](const uint256& id) { return get_journal_entry(id); };
    auto move = [&](const JournalEntry& e, JournalState to, int32_t confirmations, const std::string& refusal) {
        const std::optional<JournalEntry> before = current_of(e.txid);
        if (!before) return;
        journal_set_state(e.txid, to, now, confirmations, refusal);
        if (before->state != to) changes.push_back({e.txid, before->state, to});
    };
    // Whether the active chain spends one of the entry's inputs in another transaction (then the
    // entry is moved to failed, naming that spend); empty when the node could not tell for an input
    // and none of the others is spent.
    auto spent_elsewhere = [&](const JournalEntry& e) -> std::optional<bool> {
        bool all_told = static_cast<bool>(node.spender);
        if (node.spender) {
            for (const OutPoint& in : e.inputs) {
                const std::optional<JournalSpend> s = node.spender(in);
                if (!s) {
                    all_told = false;
                    continue;
                }
                if (s->spent && s->by != e.txid) {
                    move(e, JournalState::failed, s->confirmations,
                         "its input " + in.txid.to_hex() + ":" + std::to_string(in.index) +
                             " was spent on the chain by " + s->by.to_hex());
                    return true;
                }
            }
        }
        if (!all_told) return std::nullopt;
        return false;
    };

    // Recursion over parents; a cycle cannot exist (a child's id commits to its parent's).
    std::function<void(const JournalEntry&)> resolve_one = [&](const JournalEntry& e) {
        if (!visited.insert(e.txid).second) return;
        for (const uint256& parent : parents_of(snapshot, e)) {
            for (const JournalEntry& p : snapshot) {
                if (p.txid == parent) resolve_one(p);
            }
        }
        const std::optional<JournalEntry> now_entry = current_of(e.txid);
        if (!now_entry || !still_open(*now_entry)) return;
        const JournalState current = now_entry->state;

        // Not yet handed over: the bytes go first. Otherwise where the node holds it decides, whatever
        // the journal said before (a failed entry found on the chain is confirmed; a confirmed one that
        // left it is looked at as any other).
        const std::optional<JournalPlace> place =
            current == JournalState::saved ? std::optional<JournalPlace>(JournalPlace{}) : node.find(e.txid);
        if (!place) return;  // no answer: nothing is known
        if (place->where == JournalPlace::chain) {
            move(e, JournalState::confirmed, place->confirmations, "");
            return;
        }
        if (place->where == JournalPlace::pool) {
            move(e, JournalState::accepted, 0, "");
            return;
        }
        if (e.byteless()) {  // nothing to send: it waits for the chain or the user
            if (current != JournalState::unknown) move(e, JournalState::unknown, 0, "");
            return;
        }

        // A parent of ours that failed: this one cannot be valid while that holds, and goes with it.
        for (const uint256& parent : parents_of(snapshot, e)) {
            const std::optional<JournalEntry> p = current_of(parent);
            if (p && p->state == JournalState::failed) {
                move(e, JournalState::failed, p->confirmations,
                     "cancelled with " + parent.to_hex() + ", whose output it spends");
                return;
            }
        }
        // Failed by a spend on the chain: still so, or free again (that spend left the chain).
        if (current == JournalState::failed) {
            const std::optional<bool> spent = spent_elsewhere(e);
            if (!spent || *spent) return;
        }

        // Nowhere the node can see: hand the same bytes over again.
        std::string refusal;
        const JournalNode::Answer answer = node.send(e.wire, refusal);
        if (answer == JournalNode::Answer::accepted) {
            move(e, JournalState::accepted, 0, "");
            return;
        }
        if (answer == JournalNode::Answer::not_delivered) {
            if (current == JournalState::failed || current == JournalState::confirmed) {
                move(e, JournalState::unknown, 0, "");
            }
            return;
        }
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
            case RefusalKind::pool_conflict:
            case RefusalKind::not_a_verdict:
                move(e, JournalState::unknown, 0, refusal);
                return;
            case RefusalKind::missing_input:
                break;
        }
        // An input the node does not have: spent on the chain by another transaction, or a parent
        // this node has not seen (other pools may hold it). Only the chain's own answer about each
        // input tells; what the wallet knows of the parents decides nothing. The entry itself may
        // have been mined in between: asked first.
        const std::optional<JournalPlace> again = node.find(e.txid);
        if (again && again->where == JournalPlace::chain) {
            move(e, JournalState::confirmed, again->confirmations, "");
            return;
        }
        const std::optional<bool> spent = spent_elsewhere(e);
        if (spent && *spent) return;
        move(e, JournalState::unknown, 0, refusal);
    };

    for (const JournalEntry& e : snapshot) {
        if (only && e.txid != *only) continue;
        if (!still_open(e)) continue;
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
    if (entry->byteless()) {
        error = "Its inputs are not known (an older wallet file named it by id only)";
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
        if (failed_by_rule(e)) return e.changed_at < failed_before;
        return (e.state == JournalState::failed || e.state == JournalState::confirmed) && e.confirmations > depth;
    });
}

}  // namespace zelmor
