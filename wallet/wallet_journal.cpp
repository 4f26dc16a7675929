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
#include "core/node_refusals.h"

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

}  // namespace

JournalStep decide_journal_step(const JournalFacts& f) {
    using Action = JournalStep::Action;
    using Why = JournalStep::Why;
    using Place = JournalFacts::Place;
    using Spends = JournalFacts::Spends;
    using Sent = JournalFacts::Sent;
    auto move = [](JournalState to, Why why = Why::evidence) { return JournalStep{Action::move, to, why}; };
    const JournalStep keep{};

    // The chain now spends an input of this one in another entry: it can never confirm while that holds
    // (a given-up payment and its replacement, most often; also one seen confirmed before a
    // reorganisation swapped the two). A refusal for its own rule says more, and stays.
    if (f.conflict_confirmed) return f.failed_by_rule ? keep : move(JournalState::failed, Why::conflict_confirmed);

    // Not yet handed over: the bytes go first. Otherwise where the node holds it decides, whatever the
    // journal said before (a failed entry found on the chain is confirmed; a confirmed one that left it
    // is looked at as any other).
    Place place = f.place;
    if (place == Place::not_asked) {
        if (f.state != JournalState::saved) return {Action::ask_place};
        place = Place::nowhere;
    }
    if (place == Place::no_answer) return keep;  // no answer: nothing is known
    if (place == Place::chain) return move(JournalState::confirmed);
    if (place == Place::pool) return move(JournalState::accepted);

    // Failed by a spend on the active chain: failed again, at that spend's depth, read afresh at every
    // look; settled once no reorganisation can undo it.
    auto spent_elsewhere = [&] {
        if (f.spend_depth > kJournalSettledDepth) return JournalStep{Action::let_go, JournalState::failed,
                                                                     Why::spent_elsewhere};
        return move(JournalState::failed, Why::spent_elsewhere);
    };

    // Nowhere the node can see.
    if (f.byteless) return move(JournalState::unknown);  // nothing to send: it waits for the chain or the user
    // A parent of ours that failed: this one cannot be valid while that holds, and goes with it.
    if (f.parent_failed) return move(JournalState::failed, Why::parent_failed);
    if (f.abandoned) {
        // Given up with nothing to replace it: never sent again; only the chain decides. It can never
        // confirm while the chain spends one of its inputs elsewhere; otherwise it may still.
        if (f.spends == Spends::not_asked) return {Action::ask_spends};
        if (f.spends == Spends::elsewhere) return spent_elsewhere();
        if (f.spends == Spends::none) return move(JournalState::unknown);
        return keep;
    }
    if (f.state == JournalState::failed) {
        // Failed by a spend on the chain: still so, or free again (that spend left the chain).
        if (f.spends == Spends::not_asked) return {Action::ask_spends};
        if (f.spends == Spends::elsewhere) return spent_elsewhere();
        if (f.spends != Spends::none) return keep;
    }

    switch (f.sent) {
        case Sent::not_yet: return {Action::send};
        case Sent::accepted: return move(JournalState::accepted);
        case Sent::not_delivered:
            // Certainly not handed over: a send that never left says nothing, except that an entry
            // the node held (in its pool or on its chain) and holds no more is unresolved again.
            if (f.state == JournalState::failed || f.state == JournalState::confirmed ||
                f.state == JournalState::accepted) {
                return move(JournalState::unknown);
            }
            return keep;
        case Sent::no_answer: return move(JournalState::unknown, Why::no_answer);
        case Sent::refused: break;
    }
    switch (f.refusal) {
        case RefusalKind::already_known: return move(JournalState::accepted);
        case RefusalKind::rule: return move(JournalState::failed, Why::rule);
        case RefusalKind::pool_conflict:
        case RefusalKind::not_a_verdict: return move(JournalState::unknown, Why::node_refusal);
        case RefusalKind::missing_input: break;
    }
    // An input the node does not have: spent on the chain by another transaction (the entry's own
    // input or one of its recorded ancestors'), or a parent this node has not seen (other pools may
    // hold it). Only the chain's own answer tells; what the wallet knows of the parents decides
    // nothing. The entry itself may have been mined in between: asked first.
    if (f.place_after_refusal == Place::not_asked) return {Action::ask_place_again};
    if (f.place_after_refusal == Place::chain) return move(JournalState::confirmed);
    if (f.spends == Spends::not_asked) return {Action::ask_spends};
    if (f.spends == Spends::elsewhere) return spent_elsewhere();
    return move(JournalState::unknown, Why::node_refusal);
}

namespace {

// Failed for a rule of the transaction itself: no later block can change that.
bool failed_by_rule(const JournalEntry& e) {
    return e.state == JournalState::failed && classify_refusal(e.refusal) == RefusalKind::rule;
}

// Whether two entries spend an output in common.
bool shares_input(const JournalEntry& a, const JournalEntry& b) {
    for (const OutPoint& in : a.inputs) {
        if (std::find(b.inputs.begin(), b.inputs.end(), in) != b.inputs.end()) return true;
    }
    return false;
}

// Whether the chain may still change what the journal says of an entry.
bool still_open(const JournalEntry& e) {
    if (e.unresolved()) return true;
    if (failed_by_rule(e)) return false;
    return e.confirmations <= kJournalSettledDepth;
}

JournalFacts::Place place_of(const std::optional<JournalPlace>& p) {
    if (!p) return JournalFacts::Place::no_answer;
    switch (p->where) {
        case JournalPlace::chain: return JournalFacts::Place::chain;
        case JournalPlace::pool: return JournalFacts::Place::pool;
        case JournalPlace::nowhere: break;
    }
    return JournalFacts::Place::nowhere;
}

std::string outpoint_text(const OutPoint& o) { return o.txid.to_hex() + ":" + std::to_string(o.index); }

// Bounds the walk over unconfirmed ancestors: a chain of unconfirmed parents longer than any pool
// keeps is not followed further (what is not recorded only decides nothing).
constexpr size_t kMaxAncestors = 1000;

}  // namespace

std::optional<std::vector<JournalAncestorInput>> Wallet::journal_ancestry(const Transaction& tx,
                                                                          const JournalNode& node) const {
    if (!node.lookup) return std::nullopt;
    std::vector<JournalAncestorInput> ancestry;
    std::vector<uint256> queue;
    std::set<uint256> seen;
    auto enqueue = [&](const Transaction& t) {
        for (const TxIn& in : t.inputs) {
            if (in.prevout.is_null()) continue;
            if (seen.insert(in.prevout.txid).second) queue.push_back(in.prevout.txid);
        }
    };
    enqueue(tx);
    for (size_t i = 0; i < queue.size() && i < kMaxAncestors; ++i) {
        const uint256 id = queue[i];
        std::optional<JournalNode::Found> found = node.lookup(id);
        if (!found) return std::nullopt;
        if (!found->tx) {
            // A transaction of ours the node does not hold (yet, or any more): its bytes are in the journal.
            const std::optional<JournalEntry> own = get_journal_entry(id);
            if (!own || own->byteless()) continue;
            try {
                found = JournalNode::Found{Transaction::deserialize(own->wire), own->state == JournalState::confirmed};
            } catch (const std::exception&) {
                continue;
            }
        }
        for (const TxIn& in : found->tx->inputs) {
            if (!in.prevout.is_null()) ancestry.push_back({in.prevout, id});
        }
        if (!found->confirmed) enqueue(*found->tx);
    }
    return ancestry;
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

void Wallet::journal_set_ancestry(const uint256& txid, std::vector<JournalAncestorInput> ancestry) {
    std::lock_guard<std::mutex> lock(mutex);
    for (JournalEntry& e : journal) {
        if (e.txid != txid) continue;
        e.ancestry = std::move(ancestry);
        e.ancestry_recorded = true;
        return;
    }
}

bool Wallet::journal_forget_unsent(const uint256& txid) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::erase_if(journal, [&](const JournalEntry& e) {
               return e.txid == txid && e.state == JournalState::saved;
           }) > 0;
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
        if (state == JournalState::accepted || state == JournalState::confirmed) e.held = true;
        if (state == JournalState::confirmed) {
            e.refusal.clear();
            e.abandoned = false;  // it confirmed after all: from now on it is followed as any other
        } else if (!refusal.empty()) {
            e.refusal = refusal;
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
    // The caller's answer is the state the entry ends in, read below.
    resolve_journal(node, now, txid);
    const std::optional<JournalEntry> entry = get_journal_entry(txid);
    return entry ? entry->state : JournalState::failed;
}

std::vector<JournalChange> Wallet::resolve_journal(const JournalNode& node, int64_t now,
                                                   const std::optional<uint256>& only) {
    std::vector<JournalChange> changes;
    std::set<uint256> visited;
    const std::vector<JournalEntry> snapshot = get_journal();

    // A change is said once, from the state the look found to the one it leaves (an entry failed in
    // passing by another's confirmation is said too).
    auto note = [&](const JournalChange& c) {
        for (JournalChange& earlier : changes) {
            if (earlier.txid != c.txid) continue;
            earlier.to = c.to;
            return;
        }
        changes.push_back(c);
    };
    auto move = [&](const JournalEntry& e, JournalState to, int32_t confirmations, const std::string& refusal) {
        const std::optional<JournalEntry> before = get_journal_entry(e.txid);
        if (!before) return;
        journal_set_state(e.txid, to, now, confirmations, refusal);
        if (before->state != to) note({e.txid, before->state, to});
        if (to != JournalState::confirmed) return;
        // Every other entry spending one of its inputs is decided at once on that, at its depth.
        std::vector<JournalEntry> conflicting;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const JournalEntry& other : journal) {
                if (other.txid != e.txid && shares_input(other, e)) conflicting.push_back(other);
            }
        }
        for (const JournalEntry& other : conflicting) {
            JournalFacts facts;
            facts.state = other.state;
            facts.conflict_confirmed = true;
            facts.failed_by_rule = failed_by_rule(other);
            const JournalStep step = decide_journal_step(facts);
            if (step.action != JournalStep::Action::move) continue;
            journal_set_state(other.txid, step.to, now, confirmations,
                              "its input was spent on the chain by " + e.txid.to_hex());
            if (other.state != step.to) note({other.txid, other.state, step.to});
        }
    };

    // Whether the active chain spends one of the entry's inputs, or one of its recorded ancestors'
    // inputs, in another transaction; `found` names that spend.
    struct Spend {
        JournalFacts::Spends verdict = JournalFacts::Spends::none;
        std::string text;
        int32_t confirmations = 0;
    };
    auto spends_of = [&](const JournalEntry& e) {
        Spend result;
        if (!node.spender) {
            result.verdict = JournalFacts::Spends::unknown;
            return result;
        }
        bool all_told = true;
        // Outputs and the transaction that is meant to spend each: one spend by anything else decides.
        auto look = [&](const OutPoint& o, const uint256& meant, const std::string& whose) {
            const std::optional<JournalSpend> s = node.spender(o);
            if (!s) {
                all_told = false;
                return false;
            }
            if (!s->spent || s->by == meant) return false;
            result.verdict = JournalFacts::Spends::elsewhere;
            result.confirmations = s->confirmations;
            result.text = whose + outpoint_text(o) + " was spent on the chain by " + s->by.to_hex();
            return true;
        };
        for (const OutPoint& in : e.inputs) {
            if (look(in, e.txid, "its input ")) return result;
        }
        // An ancestor on the active chain spends its own inputs: only the others are asked about.
        std::map<uint256, bool> ancestor_on_chain;
        for (const JournalAncestorInput& a : e.ancestry) {
            auto it = ancestor_on_chain.find(a.spender);
            if (it == ancestor_on_chain.end()) {
                const std::optional<JournalPlace> p = node.find(a.spender);
                if (!p) all_told = false;
                it = ancestor_on_chain.emplace(a.spender, p && p->where == JournalPlace::chain).first;
            }
            if (it->second) continue;
            if (look(a.outpoint, a.spender, "an input of its ancestor " + a.spender.to_hex() + ", ")) return result;
        }
        if (!all_told) result.verdict = JournalFacts::Spends::unknown;
        return result;
    };

    // One entry's resolution from the facts known before anything is asked: the decision's questions
    // answered one by one until it settles.
    auto decide = [&](const JournalEntry& current, JournalFacts facts, const std::string& failed_parent) {
        const JournalEntry& e = current;
        int32_t confirmations = 0;
        Spend spend;
        std::string said;  // the node's refusal, or what the transport said
        // The loop ends: the decision asks only about a fact still `not_asked` (the send: `not_yet`),
        // and every answer below moves that fact off it (place_of never gives `not_asked`, a look at
        // the spends never gives it either), so each of the four questions is asked at most once.
        for (;;) {
            const JournalStep step = decide_journal_step(facts);
            switch (step.action) {
                case JournalStep::Action::keep: return;
                case JournalStep::Action::ask_place:
                case JournalStep::Action::ask_place_again: {
                    const std::optional<JournalPlace> p = node.find(e.txid);
                    if (p) confirmations = p->confirmations;
                    (step.action == JournalStep::Action::ask_place ? facts.place : facts.place_after_refusal) =
                        place_of(p);
                    continue;
                }
                case JournalStep::Action::ask_spends:
                    spend = spends_of(current);
                    facts.spends = spend.verdict;
                    facts.spend_depth = spend.confirmations;
                    continue;
                case JournalStep::Action::send: {
                    const JournalNode::Answer answer = node.send(current.wire, said);
                    switch (answer) {
                        case JournalNode::Answer::accepted: facts.sent = JournalFacts::Sent::accepted; break;
                        case JournalNode::Answer::refused:
                            facts.sent = JournalFacts::Sent::refused;
                            facts.refusal = classify_refusal(said);
                            break;
                        case JournalNode::Answer::no_answer: facts.sent = JournalFacts::Sent::no_answer; break;
                        case JournalNode::Answer::not_delivered: facts.sent = JournalFacts::Sent::not_delivered; break;
                    }
                    continue;
                }
                case JournalStep::Action::move:
                case JournalStep::Action::let_go: break;
            }
            std::string text;
            int32_t depth = 0;
            switch (step.why) {
                case JournalStep::Why::evidence:
                    if (step.to == JournalState::confirmed) depth = confirmations;
                    break;
                case JournalStep::Why::parent_failed:
                    text = "cancelled with " + failed_parent + ", whose output it spends";
                    if (const std::optional<JournalEntry> p = get_journal_entry(uint256::from_hex(failed_parent))) {
                        depth = p->confirmations;
                    }
                    break;
                case JournalStep::Why::spent_elsewhere:
                    text = spend.text;
                    depth = spend.confirmations;
                    break;
                case JournalStep::Why::conflict_confirmed: break;  // decided in `move`, where the other confirms
                case JournalStep::Why::rule:
                case JournalStep::Why::node_refusal:
                case JournalStep::Why::no_answer: text = said; break;
            }
            move(e, step.to, depth, text);
            return;
        }
    };

    // Recursion over parents; a cycle cannot exist (a child's id commits to its parent's).
    std::function<void(const JournalEntry&)> resolve_one = [&](const JournalEntry& e) {
        if (!visited.insert(e.txid).second) return;
        const std::vector<uint256> parents = parents_of(snapshot, e);
        for (const uint256& parent : parents) {
            for (const JournalEntry& p : snapshot) {
                if (p.txid == parent) resolve_one(p);
            }
        }
        const std::optional<JournalEntry> current = get_journal_entry(e.txid);
        if (!current || !still_open(*current)) return;

        JournalFacts facts;
        facts.state = current->state;
        facts.byteless = current->byteless();
        facts.abandoned = current->abandoned;
        std::string failed_parent;
        for (const uint256& parent : parents) {
            const std::optional<JournalEntry> p = get_journal_entry(parent);
            if (p && p->state == JournalState::failed) {
                facts.parent_failed = true;
                failed_parent = parent.to_hex();
                break;
            }
        }
        decide(*current, facts, failed_parent);
        // Handed over at least once: what it stands on is recorded as the node shows it now, if that
        // was not done yet. Not before the first hand-over, which no extra question may delay.
        const std::optional<JournalEntry> after = get_journal_entry(e.txid);
        if (after && after->unresolved() && after->state != JournalState::saved && !after->byteless() &&
            !after->ancestry_recorded) {
            try {
                if (std::optional<std::vector<JournalAncestorInput>> found =
                        journal_ancestry(Transaction::deserialize(after->wire), node)) {
                    journal_set_ancestry(e.txid, std::move(*found));
                }
            } catch (const std::exception&) {
            }
        }
    };
    for (const JournalEntry& e : snapshot) {
        if (only && e.txid != *only) continue;
        if (!still_open(e)) continue;
        resolve_one(e);
    }
    return changes;
}

std::optional<Transaction> Wallet::create_give_up(const uint256& txid, int64_t fee, const JournalNode& node,
                                                  int64_t now, GiveUp& outcome, std::string& error,
                                                  size_t* unknown_inputs) {
    outcome = GiveUp::refused;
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
    if (entry->input_values.size() != entry->inputs.size()) {
        error = "The values of its inputs are not known";
        return std::nullopt;
    }
    // Every input that still exists, so that the two conflict whichever of them a node sees. One the
    // active chain spends in another transaction is gone; one whose parent the node holds neither in
    // its pool nor on its chain is unknown (other pools may hold the parent): left out, and it may
    // still confirm.
    const std::vector<uint8_t> own = crypto::hash160(public_key);
    std::vector<std::pair<OutPoint, TxOut>> selection;
    int64_t total = 0;
    size_t unknown = 0;
    for (size_t i = 0; i < entry->inputs.size(); ++i) {
        const OutPoint& in = entry->inputs[i];
        const std::optional<JournalPlace> parent = node.find(in.txid);
        if (!parent) {
            error = "The node could not be asked whether its inputs still exist";
            return std::nullopt;
        }
        if (parent->where == JournalPlace::nowhere) {
            ++unknown;
            continue;
        }
        if (parent->where == JournalPlace::chain) {
            const std::optional<JournalSpend> spent = node.spender ? node.spender(in) : std::nullopt;
            if (!spent) {
                error = "The node could not be asked whether its inputs still exist";
                return std::nullopt;
            }
            if (spent->spent && spent->by == txid) {
                error = "It is on the chain already";
                return std::nullopt;
            }
            if (spent->spent) continue;
        }
        selection.emplace_back(in, TxOut(entry->input_values[i], own));
        if (!checked_add(total, entry->input_values[i], total)) {
            error = refusal::text({TxRefusal::value_overflow, {}});
            return std::nullopt;
        }
    }
    if (unknown_inputs) *unknown_inputs = unknown;
    if (selection.empty()) {
        // Nothing to send back, and holds no coin of ours that exists now: it is never sent again, only
        // looked up, and shown should it ever confirm. It can never confirm only when the chain spends
        // every input elsewhere; with an input unknown it stays unresolved until the chain decides.
        std::lock_guard<std::mutex> lock(mutex);
        for (JournalEntry& e : journal) {
            if (e.txid != txid) continue;
            e.abandoned = true;
            if (unknown == 0) {
                if (e.state != JournalState::failed) e.changed_at = now;
                e.state = JournalState::failed;
                e.confirmations = 0;
                e.refusal = "given up: the chain spends every one of its inputs in other transactions";
            } else if (e.state == JournalState::saved) {
                e.state = JournalState::unknown;
                e.changed_at = now;
            }
        }
        outcome = unknown == 0 ? GiveUp::none_left : GiveUp::unknown_left;
        return std::nullopt;
    }
    if (total <= fee) {
        error = "Insufficient funds";
        return std::nullopt;
    }
    Transaction tx = Transaction::create_standard_tx(private_key, public_key, address, total - fee, selection, fee,
                                                     std::nullopt, std::nullopt, error);
    if (tx.inputs.empty() && tx.outputs.empty()) return std::nullopt;
    outcome = GiveUp::replacement;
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
