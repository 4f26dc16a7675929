// The wallet's journal of outgoing transactions: which evidence moves an entry to which state,
// that it is only ever sent again as the same bytes and parents first, that its inputs stay
// reserved while it may still confirm, and that giving up conflicts with the original.

#include "core/crypto.h"
#include "support/refusal_texts.h"
#include "support/wallet_console.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zelmor {
namespace {

using test::address;
using test::kFriend;
using test::kMe;
using test::private_key;

constexpr int64_t kNow = 1'700'000'000;
// The deepest reorganisation a node accepts.
constexpr int32_t kReorgLimit = 720;

const OutPoint kCoinA(uint256(uint64_t{0xA1}), 0);
const OutPoint kCoinB(uint256(uint64_t{0xB2}), 1);

// A node as the journal sees it: where it holds each id, and a scripted answer to sends.
struct ScriptedNode {
    std::map<uint256, JournalPlace> places;  // ids not here are nowhere
    bool reachable = true;
    JournalNode::Answer answer = JournalNode::Answer::accepted;
    std::string refusal;
    std::vector<std::vector<uint8_t>> sent;
    // Outputs the active chain spends, by which transaction; others are unspent.
    std::map<OutPoint, JournalSpend> spends;
    bool tells_spends = true;
    // Transactions the node shows (its chain's and its pool's), for the ancestry of a new entry.
    std::map<uint256, JournalNode::Found> shown;
    int questions = 0;  // find, spender and lookup calls so far

    JournalNode view() {
        JournalNode node;
        node.find = [this](const uint256& id) -> std::optional<JournalPlace> {
            ++questions;
            if (!reachable) return std::nullopt;
            auto it = places.find(id);
            return it == places.end() ? JournalPlace{} : it->second;
        };
        node.send = [this](const std::vector<uint8_t>& wire, std::string& why) {
            sent.push_back(wire);
            if (answer == JournalNode::Answer::accepted) {
                places[Transaction::deserialize(wire).get_txid()] = JournalPlace{JournalPlace::pool, 0};
            }
            if (answer == JournalNode::Answer::refused) why = refusal;
            return answer;
        };
        if (tells_spends) {
            node.spender = [this](const OutPoint& op) -> std::optional<JournalSpend> {
                ++questions;
                if (!reachable) return std::nullopt;
                auto it = spends.find(op);
                return it == spends.end() ? JournalSpend{} : it->second;
            };
        }
        node.lookup = [this](const uint256& id) -> std::optional<JournalNode::Found> {
            ++questions;
            if (!reachable) return std::nullopt;
            auto it = shown.find(id);
            return it == shown.end() ? JournalNode::Found{} : it->second;
        };
        return node;
    }
};

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wallet.import_from_private_key(private_key(kMe), "Main wallet"));
        // The coins the payments spend are unspent outputs of transactions on the chain.
        node.places[kCoinA.txid] = JournalPlace{JournalPlace::chain, 3};
        node.places[kCoinB.txid] = JournalPlace{JournalPlace::chain, 3};
    }

    // A signed payment to the friend spending the given outputs of this wallet.
    Transaction pay(const std::vector<std::pair<OutPoint, int64_t>>& coins, int64_t amount) {
        std::vector<std::pair<OutPoint, TxOut>> inputs;
        for (const auto& [op, value] : coins) inputs.emplace_back(op, TxOut(value, crypto::hash160(wallet.public_key)));
        std::string error;
        Transaction tx = Transaction::create_standard_tx(wallet.private_key, wallet.public_key, address(kFriend), amount,
                                                         inputs, 10'000, std::nullopt, std::nullopt, error);
        EXPECT_FALSE(tx.inputs.empty()) << error;
        return tx;
    }

    uint256 journal(const Transaction& tx, const std::vector<int64_t>& values = {}) {
        JournalEntry e;
        e.counterparty = address(kFriend);
        e.input_values = values;
        EXPECT_TRUE(wallet.journal_add(tx, e, kNow));
        return tx.get_txid();
    }

    JournalState state(const uint256& id) { return wallet.get_journal_entry(id)->state; }

    std::optional<Transaction> give_up_of(const uint256& id, std::string& error,
                                          Wallet::GiveUp* outcome_out = nullptr) {
        Wallet::GiveUp outcome = Wallet::GiveUp::refused;
        std::optional<Transaction> tx = wallet.create_give_up(id, 20'000, node.view(), kNow, outcome, error);
        if (outcome_out) *outcome_out = outcome;
        return tx;
    }

    Wallet wallet;
    ScriptedNode node;
};


TEST_F(JournalTest, EachAnswerOfTheNodeMovesAFirstSendToItsState) {
    struct Case {
        const char* name;
        JournalNode::Answer answer;
        std::string refusal;
        bool spent_on_chain;  // the chain spends the input in another transaction
        JournalState expected;
    };
    using A = JournalNode::Answer;
    const Case cases[] = {
        {"accepted", A::accepted, "", false, JournalState::accepted},
        {"no answer (time-out, closed connection)", A::no_answer, "", false, JournalState::unknown},
        {"already known", A::refused, test::refused_by_pool(refusal::kAlreadyInPool), false, JournalState::accepted},
        {"bad signature", A::refused, test::refused_by_chain(refusal::kInvalidSignature), false, JournalState::failed},
        {"outputs exceed inputs", A::refused, test::refused_by_chain(refusal::kOutputsExceedInputs), false,
         JournalState::failed},
        {"duplicate input", A::refused, test::refused_by_pool(refusal::kDuplicateInput), false, JournalState::failed},
        {"pool full", A::refused, test::refused_by_pool(refusal::kPoolFull), false, JournalState::unknown},
        {"too large for the pool", A::refused, test::refused_by_pool(refusal::kTooLarge), false, JournalState::unknown},
        {"conflict in the pool", A::refused, test::refused_by_pool(refusal::kSpentInPool), false,
         JournalState::unknown},
        {"conflict in the pool, the input spent on the chain as well", A::refused,
         test::refused_by_pool(refusal::kSpentInPool), true, JournalState::unknown},
        {"lock time ahead", A::refused, test::refused_by_chain(refusal::kLocktimeNotReached) + " (need timestamp 9)",
         false, JournalState::unknown},
        {"missing input, unspent on the chain", A::refused, test::refused_by_chain(refusal::kMissingInput),
         false, JournalState::unknown},
        {"input spent on the chain", A::refused, test::refused_by_chain(refusal::kMissingInput), true,
         JournalState::failed},
        {"a text never seen", A::refused, "Something new", false, JournalState::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wallet w;
        ASSERT_TRUE(w.import_from_private_key(private_key(kMe), "Main wallet"));
        ScriptedNode n;
        n.answer = c.answer;
        n.refusal = c.refusal;
        n.places[kCoinA.txid] = JournalPlace{JournalPlace::chain, 3};  // the input's parent is on the chain
        if (c.spent_on_chain) n.spends[kCoinA] = JournalSpend{true, uint256(uint64_t{0xEE}), 2};
        const Transaction tx = pay({{kCoinA, 100'000'000}}, 50'000'000);
        ASSERT_TRUE(w.journal_add(tx, JournalEntry{}, kNow));
        EXPECT_EQ(w.journal_send(n.view(), tx.get_txid(), kNow + 1), c.expected);
        ASSERT_EQ(n.sent.size(), 1u);
        EXPECT_EQ(n.sent[0], tx.serialize());
        if (c.answer == A::refused && c.expected != JournalState::accepted && !c.spent_on_chain) {
            EXPECT_NE(w.get_journal_entry(tx.get_txid())->refusal.find(c.refusal), std::string::npos);
        }
    }
}

TEST_F(JournalTest, WhatTheNodeHoldsDecidesBeforeAnythingIsSent) {
    const uint256 mined = journal(pay({{kCoinA, 100'000'000}}, 1));
    const uint256 pooled = journal(pay({{kCoinB, 100'000'000}}, 2));
    wallet.journal_set_state(mined, JournalState::unknown, kNow);
    wallet.journal_set_state(pooled, JournalState::accepted, kNow);
    node.places[mined] = JournalPlace{JournalPlace::chain, 4};
    node.places[pooled] = JournalPlace{JournalPlace::pool, 0};
    const std::vector<JournalChange> changes = wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(mined), JournalState::confirmed);
    EXPECT_EQ(wallet.get_journal_entry(mined)->confirmations, 4);
    EXPECT_EQ(state(pooled), JournalState::accepted);
    EXPECT_TRUE(node.sent.empty());
    EXPECT_EQ(changes.size(), 1u);  // the pooled one was accepted already

    // A node restarted without its pool: the entry is sent again, never taken as gone.
    node.places.erase(pooled);
    node.answer = JournalNode::Answer::no_answer;
    wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(pooled), JournalState::unknown);
    ASSERT_EQ(node.sent.size(), 1u);
}

TEST_F(JournalTest, AnEntryWrittenDownBeforeAKillIsSentAgainAndFoundMined) {
    // Killed between the save and the state update: the bytes may have reached the node and a
    // block. Sent again, the node misses its inputs (spent by itself): mined, not failed.
    const Transaction tx = pay({{kCoinA, 100'000'000}}, 1);
    const uint256 id = journal(tx);
    node.places[id] = JournalPlace{JournalPlace::chain, 2};
    node.places[kCoinA.txid] = JournalPlace{JournalPlace::chain, 3};
    node.answer = JournalNode::Answer::refused;
    node.refusal = test::refused_by_chain(refusal::kMissingInput);
    wallet.resolve_journal(node.view(), kNow);
    ASSERT_EQ(node.sent.size(), 1u);
    EXPECT_EQ(node.sent[0], tx.serialize());
    EXPECT_EQ(state(id), JournalState::confirmed);
}

TEST_F(JournalTest, ANodeThatCannotBeAskedChangesNothingAndGetsNothing) {
    const uint256 id = journal(pay({{kCoinA, 100'000'000}}, 1));
    wallet.journal_set_state(id, JournalState::unknown, kNow);
    node.reachable = false;
    EXPECT_TRUE(wallet.resolve_journal(node.view(), kNow).empty());
    EXPECT_EQ(state(id), JournalState::unknown);
    EXPECT_TRUE(node.sent.empty());
}

TEST_F(JournalTest, SentAgainAsTheSameBytesParentsFirst) {
    const Transaction parent = pay({{kCoinA, 100'000'000}}, 10'000'000);
    ASSERT_EQ(parent.outputs.size(), 2u);  // the change comes back to this wallet
    const Transaction child = pay({{OutPoint(parent.get_txid(), 1), parent.outputs[1].value}}, 20'000'000);
    // Written down child first, as a journal read back in another order could be.
    const uint256 child_id = journal(child);
    const uint256 parent_id = journal(parent);
    wallet.journal_set_state(child_id, JournalState::unknown, kNow);
    wallet.journal_set_state(parent_id, JournalState::unknown, kNow);

    for (int round = 0; round < 2; ++round) {
        node.sent.clear();
        node.places.clear();
        node.answer = round == 0 ? JournalNode::Answer::no_answer : JournalNode::Answer::accepted;
        wallet.resolve_journal(node.view(), kNow);
        ASSERT_EQ(node.sent.size(), 2u);
        EXPECT_EQ(node.sent[0], parent.serialize());
        EXPECT_EQ(node.sent[1], child.serialize());
    }
    EXPECT_EQ(state(parent_id), JournalState::accepted);
    EXPECT_EQ(state(child_id), JournalState::accepted);
}

TEST_F(JournalTest, AChildOfAFailedParentFailsWithoutBeingSent) {
    const Transaction parent = pay({{kCoinA, 100'000'000}}, 10'000'000);
    const Transaction child = pay({{OutPoint(parent.get_txid(), 1), parent.outputs[1].value}}, 20'000'000);
    const uint256 parent_id = journal(parent);
    const uint256 child_id = journal(child);
    node.answer = JournalNode::Answer::refused;
    node.refusal = test::refused_by_chain(refusal::kInvalidSignature);
    wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(parent_id), JournalState::failed);
    EXPECT_EQ(state(child_id), JournalState::failed);
    EXPECT_EQ(node.sent.size(), 1u);
}

TEST_F(JournalTest, InputsStayReservedUntilTheEntryFails) {
    UTXOSet coins;
    const std::vector<uint8_t> me = crypto::hash160(wallet.public_key);
    coins.add_utxo(kCoinA, TxOut(100'000'000, me));
    coins.add_utxo(kCoinB, TxOut(100'000'000, me));
    const uint256 id = journal(pay({{kCoinA, 100'000'000}}, 1));
    for (JournalState s : {JournalState::saved, JournalState::unknown, JournalState::accepted}) {
        wallet.journal_set_state(id, s, kNow);
        const auto spendable = wallet.get_spendable_utxos(coins);
        ASSERT_EQ(spendable.size(), 1u);
        EXPECT_EQ(spendable[0].first, kCoinB);
    }
    // A payment built now never takes the reserved coin, even when it is short without it.
    std::string error;
    EXPECT_FALSE(wallet.create_transaction(address(kFriend), 150'000'000, 10'000, coins, std::nullopt, std::nullopt,
                                           error));
    EXPECT_EQ(error, "Insufficient funds");
    // The sync's clearing of reserved inputs does not release the journal's.
    wallet.clear_pending_inputs();
    EXPECT_EQ(wallet.get_spendable_utxos(coins).size(), 1u);

    wallet.journal_set_state(id, JournalState::failed, kNow);
    EXPECT_EQ(wallet.get_spendable_utxos(coins).size(), 2u);
}

TEST_F(JournalTest, GivingUpSpendsTheSameInputsBackAndTheFirstToConfirmFailsTheOther) {
    const Transaction original = pay({{kCoinA, 60'000'000}, {kCoinB, 70'000'000}}, 100'000'000);
    const uint256 id = journal(original, {60'000'000, 70'000'000});
    wallet.journal_set_state(id, JournalState::unknown, kNow);

    std::string error;
    const std::optional<Transaction> give_up = give_up_of(id, error);
    ASSERT_TRUE(give_up) << error;
    ASSERT_EQ(give_up->inputs.size(), 2u);
    EXPECT_EQ(give_up->inputs[0].prevout, kCoinA);
    EXPECT_EQ(give_up->inputs[1].prevout, kCoinB);
    ASSERT_EQ(give_up->outputs.size(), 1u);
    EXPECT_EQ(give_up->outputs[0].value, 130'000'000 - 20'000);
    EXPECT_EQ(give_up->outputs[0].get_pubkey_hash(), crypto::hash160(wallet.public_key));

    JournalEntry e;
    e.purpose = JournalPurpose::give_up;
    e.gives_up = id;
    ASSERT_TRUE(wallet.journal_add(*give_up, e, kNow));
    wallet.journal_set_state(give_up->get_txid(), JournalState::unknown, kNow);
    // Both may still confirm: neither is failed, and both keep the inputs reserved.
    EXPECT_EQ(state(id), JournalState::unknown);

    // The replacement is mined: the original can never be, whatever a node still says.
    node.places[give_up->get_txid()] = JournalPlace{JournalPlace::chain, 1};
    node.answer = JournalNode::Answer::no_answer;
    wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(give_up->get_txid()), JournalState::confirmed);
    EXPECT_EQ(state(id), JournalState::failed);

    // Nothing left to give up.
    EXPECT_FALSE(give_up_of(id, error));
}

TEST_F(JournalTest, OnlyUnresolvedPaymentsWithKnownInputsCanBeGivenUp) {
    std::string error;
    EXPECT_FALSE(give_up_of(uint256(uint64_t{1}), error));
    const uint256 no_values = journal(pay({{kCoinA, 100'000'000}}, 1));
    EXPECT_FALSE(give_up_of(no_values, error));
    EXPECT_EQ(error, "The values of its inputs are not known");
    const uint256 cheap = journal(pay({{kCoinB, 15'000}}, 1), {15'000});
    EXPECT_FALSE(give_up_of(cheap, error));
    EXPECT_EQ(error, "Insufficient funds");
}

// ---- The decision ---------------------------------------------------------------------------

// What one look knows of an entry, in the order the decision's tests name the facts.
JournalFacts facts_of(JournalState state, JournalFacts::Place place, JournalFacts::Sent sent = JournalFacts::Sent::not_yet,
                      RefusalKind refusal = RefusalKind::not_a_verdict,
                      JournalFacts::Spends spends = JournalFacts::Spends::not_asked,
                      JournalFacts::Place again = JournalFacts::Place::not_asked) {
    JournalFacts x;
    x.state = state;
    x.place = place;
    x.sent = sent;
    x.refusal = refusal;
    x.spends = spends;
    x.place_after_refusal = again;
    return x;
}

// The rows of the journal's states table, as facts and the step each gives.
TEST(JournalDecision, EachStateAndEachPieceOfEvidenceGiveOneStep) {
    using S = JournalState;
    using P = JournalFacts::Place;
    using Sp = JournalFacts::Spends;
    using Se = JournalFacts::Sent;
    using K = RefusalKind;
    using Act = JournalStep::Action;
    using W = JournalStep::Why;
    struct Row {
        const char* name;
        JournalFacts facts;
        JournalStep step;
    };
    auto f = [](auto... facts) { return facts_of(facts...); };
    auto with = [](JournalFacts x, auto change) {
        change(x);
        return x;
    };
    // The look at another entry found it on the chain, and it spends one of this one's inputs.
    auto conflict = [](S state, bool failed_by_rule = false) {
        JournalFacts x;
        x.state = state;
        x.conflict_confirmed = true;
        x.failed_by_rule = failed_by_rule;
        return x;
    };
    const JournalStep ask_place{Act::ask_place};
    const JournalStep ask_again{Act::ask_place_again};
    const JournalStep ask_spends{Act::ask_spends};
    const JournalStep send{Act::send};
    const JournalStep keep{};
    const JournalStep let_go{Act::let_go, S::failed, W::spent_elsewhere};
    auto to = [](S state, W why = W::evidence) { return JournalStep{Act::move, state, why}; };
    const Row rows[] = {
        // saved: handed over first, without asking where it is.
        {"saved: sent", f(S::saved, P::not_asked), send},
        {"saved, accepted", f(S::saved, P::not_asked, Se::accepted), to(S::accepted)},
        {"saved, no answer", f(S::saved, P::not_asked, Se::no_answer), to(S::unknown, W::no_answer)},
        {"saved, not delivered", f(S::saved, P::not_asked, Se::not_delivered), keep},
        // Where the node holds it decides first, whatever the state.
        {"unknown: asked where", f(S::unknown, P::not_asked), ask_place},
        {"unknown, no answer to the question", f(S::unknown, P::no_answer), keep},
        {"unknown, in the pool", f(S::unknown, P::pool), to(S::accepted)},
        {"unknown, on the chain", f(S::unknown, P::chain), to(S::confirmed)},
        {"accepted, on the chain", f(S::accepted, P::chain), to(S::confirmed)},
        {"failed, on the chain after all", f(S::failed, P::chain), to(S::confirmed)},
        {"confirmed, in the pool again", f(S::confirmed, P::pool), to(S::accepted)},
        {"accepted, dropped by a restarted node: sent again", f(S::accepted, P::nowhere), send},
        {"confirmed, its block left the chain: sent again", f(S::confirmed, P::nowhere), send},
        // The node's answer to the same bytes.
        {"unknown, accepted", f(S::unknown, P::nowhere, Se::accepted), to(S::accepted)},
        {"unknown, no answer", f(S::unknown, P::nowhere, Se::no_answer), to(S::unknown, W::no_answer)},
        {"unknown, not delivered", f(S::unknown, P::nowhere, Se::not_delivered), keep},
        {"confirmed, not delivered", f(S::confirmed, P::nowhere, Se::not_delivered), to(S::unknown)},
        {"accepted, not delivered: no longer held, unknown again", f(S::accepted, P::nowhere, Se::not_delivered),
         to(S::unknown)},
        {"accepted, sent again and accepted", f(S::accepted, P::nowhere, Se::accepted), to(S::accepted)},
        {"accepted, sent again, no answer", f(S::accepted, P::nowhere, Se::no_answer), to(S::unknown, W::no_answer)},
        {"already known", f(S::unknown, P::nowhere, Se::refused, K::already_known), to(S::accepted)},
        {"a broken rule", f(S::unknown, P::nowhere, Se::refused, K::rule), to(S::failed, W::rule)},
        {"a conflict in the pool", f(S::unknown, P::nowhere, Se::refused, K::pool_conflict),
         to(S::unknown, W::node_refusal)},
        {"the pool's policy", f(S::unknown, P::nowhere, Se::refused, K::not_a_verdict),
         to(S::unknown, W::node_refusal)},
        // A missing input: mined meanwhile, or the chain's spends decide; nothing else does.
        {"missing input: asked where again", f(S::unknown, P::nowhere, Se::refused, K::missing_input), ask_again},
        {"missing input, mined meanwhile",
         f(S::unknown, P::nowhere, Se::refused, K::missing_input, Sp::not_asked, P::chain), to(S::confirmed)},
        {"missing input: spends asked",
         f(S::unknown, P::nowhere, Se::refused, K::missing_input, Sp::not_asked, P::nowhere), ask_spends},
        {"missing input, spent elsewhere (its own or an ancestor's)",
         f(S::unknown, P::nowhere, Se::refused, K::missing_input, Sp::elsewhere, P::nowhere),
         to(S::failed, W::spent_elsewhere)},
        {"missing input, nothing spent elsewhere",
         f(S::unknown, P::nowhere, Se::refused, K::missing_input, Sp::none, P::nowhere),
         to(S::unknown, W::node_refusal)},
        {"missing input, the chain could not tell",
         f(S::unknown, P::nowhere, Se::refused, K::missing_input, Sp::unknown, P::nowhere),
         to(S::unknown, W::node_refusal)},
        // Failed: still so while the spend that decided it holds; free again once it left the chain.
        {"failed: spends asked before anything is sent", f(S::failed, P::nowhere), ask_spends},
        {"failed, still spent elsewhere: failed again at the spend's depth",
         f(S::failed, P::nowhere, Se::not_yet, K::not_a_verdict, Sp::elsewhere), to(S::failed, W::spent_elsewhere)},
        {"failed, still spent elsewhere, deeper than the limit: let go",
         with(f(S::failed, P::nowhere, Se::not_yet, K::not_a_verdict, Sp::elsewhere),
              [](JournalFacts& x) { x.spend_depth = kReorgLimit + 1; }),
         let_go},
        {"failed, still spent elsewhere, exactly at the limit",
         with(f(S::failed, P::nowhere, Se::not_yet, K::not_a_verdict, Sp::elsewhere),
              [](JournalFacts& x) { x.spend_depth = kReorgLimit; }),
         to(S::failed, W::spent_elsewhere)},
        {"missing input, spent elsewhere deeper than the limit: let go",
         with(f(S::unknown, P::nowhere, Se::refused, K::missing_input, Sp::elsewhere, P::nowhere),
              [](JournalFacts& x) { x.spend_depth = kReorgLimit + 1; }),
         let_go},
        {"failed, the chain could not tell", f(S::failed, P::nowhere, Se::not_yet, K::not_a_verdict, Sp::unknown),
         keep},
        {"failed, that spend left the chain: sent again",
         f(S::failed, P::nowhere, Se::not_yet, K::not_a_verdict, Sp::none), send},
        {"failed, sent again and not delivered",
         f(S::failed, P::nowhere, Se::not_delivered, K::not_a_verdict, Sp::none), to(S::unknown)},
        {"failed, sent again, refused for a missing input, nothing spent elsewhere",
         f(S::failed, P::nowhere, Se::refused, K::missing_input, Sp::none, P::nowhere),
         to(S::unknown, W::node_refusal)},
        // A parent in the journal that failed takes its children with it.
        {"a failed parent", with(f(S::unknown, P::nowhere), [](JournalFacts& x) { x.parent_failed = true; }),
         to(S::failed, W::parent_failed)},
        {"a failed parent, the child on the chain anyway",
         with(f(S::unknown, P::chain), [](JournalFacts& x) { x.parent_failed = true; }), to(S::confirmed)},
        // Named by an older file by id only: looked up, never sent.
        {"without bytes, nowhere", with(f(S::unknown, P::nowhere), [](JournalFacts& x) { x.byteless = true; }),
         to(S::unknown)},
        {"without bytes, on the chain", with(f(S::unknown, P::chain), [](JournalFacts& x) { x.byteless = true; }),
         to(S::confirmed)},
        // Given up with nothing to send back: never sent again; only the chain decides.
        {"given up without a replacement: spends asked, nothing sent",
         with(f(S::unknown, P::nowhere), [](JournalFacts& x) { x.abandoned = true; }), ask_spends},
        {"given up without a replacement, an input spent elsewhere",
         with(f(S::unknown, P::nowhere, Se::not_yet, K::not_a_verdict, Sp::elsewhere),
              [](JournalFacts& x) { x.abandoned = true; }),
         to(S::failed, W::spent_elsewhere)},
        {"given up without a replacement, spent elsewhere deeper than the limit",
         with(f(S::failed, P::nowhere, Se::not_yet, K::not_a_verdict, Sp::elsewhere),
              [](JournalFacts& x) {
                  x.abandoned = true;
                  x.spend_depth = kReorgLimit + 1;
              }),
         let_go},
        {"given up without a replacement, nothing spent elsewhere: unresolved, not sent",
         with(f(S::failed, P::nowhere, Se::not_yet, K::not_a_verdict, Sp::none),
              [](JournalFacts& x) { x.abandoned = true; }),
         to(S::unknown)},
        {"given up without a replacement, the chain could not tell",
         with(f(S::unknown, P::nowhere, Se::not_yet, K::not_a_verdict, Sp::unknown),
              [](JournalFacts& x) { x.abandoned = true; }),
         keep},
        {"given up without a replacement, confirmed after all",
         with(f(S::failed, P::chain), [](JournalFacts& x) { x.abandoned = true; }), to(S::confirmed)},
        // Another entry spending one of its inputs is on the chain: failed at once, whatever its state,
        // unless a rule of its own failed it.
        {"a conflicting entry confirmed: saved", conflict(S::saved), to(S::failed, W::conflict_confirmed)},
        {"a conflicting entry confirmed: unknown", conflict(S::unknown), to(S::failed, W::conflict_confirmed)},
        {"a conflicting entry confirmed: accepted", conflict(S::accepted), to(S::failed, W::conflict_confirmed)},
        {"a conflicting entry confirmed: confirmed before a reorganisation swapped the two", conflict(S::confirmed),
         to(S::failed, W::conflict_confirmed)},
        {"a conflicting entry confirmed: failed by a spend, failed again at the new depth", conflict(S::failed),
         to(S::failed, W::conflict_confirmed)},
        {"a conflicting entry confirmed: failed for a rule of its own, kept", conflict(S::failed, true), keep},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JournalStep got = decide_journal_step(row.facts);
        EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(row.step.action));
        if (row.step.action == Act::move || row.step.action == Act::let_go) {
            EXPECT_EQ(got.to, row.step.to);
            EXPECT_EQ(static_cast<int>(got.why), static_cast<int>(row.step.why));
        }
    }
}

// A resolution asks the node what the decision asks, until it moves or keeps the entry: that ends
// because every question is about a fact not known yet, which the answer then sets. Over every
// combination of facts, a question whose fact is known already would ask forever.
TEST(JournalDecision, AsksOnlyAboutFactsNotKnownYet) {
    using P = JournalFacts::Place;
    using Sp = JournalFacts::Spends;
    using Se = JournalFacts::Sent;
    const JournalState states[] = {JournalState::saved, JournalState::unknown, JournalState::accepted,
                                   JournalState::confirmed, JournalState::failed};
    const P places[] = {P::not_asked, P::no_answer, P::nowhere, P::pool, P::chain};
    const Sp spends[] = {Sp::not_asked, Sp::unknown, Sp::none, Sp::elsewhere};
    const Se sents[] = {Se::not_yet, Se::accepted, Se::refused, Se::no_answer, Se::not_delivered};
    const RefusalKind refusals[] = {RefusalKind::already_known, RefusalKind::rule, RefusalKind::missing_input,
                                    RefusalKind::pool_conflict, RefusalKind::not_a_verdict};
    uint64_t decided = 0;
    int wrong = 0;
    for (JournalState state : states)
        for (P place : places)
            for (Sp spend : spends)
                for (Se sent : sents)
                    for (RefusalKind refusal : refusals)
                        for (P again : places)
                            for (int flags = 0; flags < 32; ++flags) {
                                JournalFacts x = facts_of(state, place, sent, refusal, spend, again);
                                x.byteless = flags & 1;
                                x.abandoned = flags & 2;
                                x.parent_failed = flags & 4;
                                x.conflict_confirmed = flags & 8;
                                x.failed_by_rule = flags & 16;
                                x.spend_depth = (flags & 1) ? kReorgLimit + 1 : 1;
                                bool known = false;
                                switch (decide_journal_step(x).action) {
                                    case JournalStep::Action::ask_place: known = place != P::not_asked; break;
                                    case JournalStep::Action::ask_place_again: known = again != P::not_asked; break;
                                    case JournalStep::Action::ask_spends: known = spend != Sp::not_asked; break;
                                    case JournalStep::Action::send: known = sent != Se::not_yet; break;
                                    case JournalStep::Action::keep:
                                    case JournalStep::Action::move:
                                    case JournalStep::Action::let_go: break;
                                }
                                ++decided;
                                if (known && ++wrong <= 5) {
                                    ADD_FAILURE() << "asks again: state " << static_cast<int>(state) << " place "
                                                  << static_cast<int>(place) << " spends " << static_cast<int>(spend)
                                                  << " sent " << static_cast<int>(sent) << " again "
                                                  << static_cast<int>(again) << " flags " << flags;
                                }
                            }
    EXPECT_GT(decided, 0u);
    EXPECT_EQ(wrong, 0);
}

// ---- Replaced ancestors ----------------------------------------------------------------------

// A payment another wallet made to this one (a parent in the node's pool, spending that wallet's
// coin), and this wallet's payment from it: the ancestry records the coin the parent spends.
class AncestryTest : public JournalTest {
protected:
    const OutPoint kTheirCoin{uint256(uint64_t{0x7C}), 0};

    void SetUp() override {
        JournalTest::SetUp();
        incoming.inputs.resize(1);
        incoming.inputs[0].prevout = kTheirCoin;
        incoming.outputs.push_back(TxOut(300'000'000, crypto::hash160(wallet.public_key)));
        node.shown[incoming.get_txid()] = JournalNode::Found{incoming, false};
        node.places[incoming.get_txid()] = JournalPlace{JournalPlace::pool, 0};
    }

    // This wallet's payment spending the incoming output and its own coin A, built and written down
    // as the console does: with its ancestry as the node shows it.
    uint256 pay_from_incoming() {
        const Transaction tx =
            pay({{OutPoint(incoming.get_txid(), 0), 300'000'000}, {kCoinA, 500'000'000}}, 750'000'000);
        JournalEntry e;
        e.counterparty = address(kFriend);
        e.input_values = {300'000'000, 500'000'000};
        EXPECT_TRUE(wallet.journal_add(tx, e, kNow));
        EXPECT_EQ(wallet.journal_send(node.view(), tx.get_txid(), kNow), JournalState::accepted);
        EXPECT_TRUE(wallet.get_journal_entry(tx.get_txid())->ancestry_recorded);
        return tx.get_txid();
    }

    // The other wallet's coin is spent on the chain by another transaction: the incoming payment is
    // gone from every pool, and so is ours.
    void replace_incoming() {
        node.places.clear();
        node.places[kCoinA.txid] = JournalPlace{JournalPlace::chain, 3};
        node.spends[kTheirCoin] = JournalSpend{true, uint256(uint64_t{0x7D}), 1};
        node.answer = JournalNode::Answer::refused;
        node.refusal = test::refused_by_chain(refusal::kMissingInput);
    }

    Transaction incoming;
};

TEST_F(AncestryTest, TheInputsOfParentsAndUnconfirmedAncestorsAreRecordedAsTheNodeShowsThem) {
    // The incoming payment's own parent is unconfirmed too (in the pool): its input is recorded. The
    // coin A's parent is confirmed: its inputs are recorded, and nothing before it.
    Transaction grandparent;
    grandparent.inputs.resize(1);
    grandparent.inputs[0].prevout = OutPoint(uint256(uint64_t{0x6B}), 2);
    grandparent.outputs.push_back(TxOut(400'000'000, std::vector<uint8_t>(20, 0x44)));
    Transaction parent;
    parent.inputs.resize(2);
    parent.inputs[0].prevout = OutPoint(grandparent.get_txid(), 0);
    parent.inputs[1].prevout = kTheirCoin;
    parent.outputs.push_back(TxOut(300'000'000, crypto::hash160(wallet.public_key)));
    Transaction coin_parent;  // confirmed, spending an output of a transaction the node also shows
    coin_parent.inputs.resize(1);
    coin_parent.inputs[0].prevout = OutPoint(uint256(uint64_t{0x5A}), 0);
    coin_parent.outputs.push_back(TxOut(500'000'000, crypto::hash160(wallet.public_key)));
    Transaction older;
    older.inputs.resize(1);
    older.inputs[0].prevout = OutPoint(uint256(uint64_t{0x49}), 0);
    node.shown.clear();
    node.shown[grandparent.get_txid()] = JournalNode::Found{grandparent, false};
    node.shown[parent.get_txid()] = JournalNode::Found{parent, false};
    node.shown[coin_parent.get_txid()] = JournalNode::Found{coin_parent, true};
    node.shown[uint256(uint64_t{0x5A})] = JournalNode::Found{older, true};

    const Transaction tx = pay({{OutPoint(parent.get_txid(), 0), 300'000'000}, {OutPoint(coin_parent.get_txid(), 0),
                                                                                500'000'000}},
                               700'000'000);
    const std::optional<std::vector<JournalAncestorInput>> got = wallet.journal_ancestry(tx, node.view());
    const std::vector<JournalAncestorInput> expected = {
        {OutPoint(grandparent.get_txid(), 0), parent.get_txid()},
        {kTheirCoin, parent.get_txid()},
        {coin_parent.inputs[0].prevout, coin_parent.get_txid()},
        {grandparent.inputs[0].prevout, grandparent.get_txid()},
    };
    EXPECT_EQ(got, expected);

    // A node that cannot be asked gives no ancestry (asked again at the next look), one that holds
    // none of the parents an empty one.
    node.reachable = false;
    EXPECT_FALSE(wallet.journal_ancestry(tx, node.view()));
    node.reachable = true;
    node.shown.clear();
    EXPECT_EQ(wallet.journal_ancestry(tx, node.view()), std::vector<JournalAncestorInput>{});
}

TEST_F(AncestryTest, RecordedAfterTheFirstHandOverOrAtTheFirstLookThatCanAskForIt) {
    // The node takes the bytes but cannot be asked about their parents (it stalled right after):
    // nothing delays the send, and the next look records what the node then shows.
    const Transaction tx =
        pay({{OutPoint(incoming.get_txid(), 0), 300'000'000}, {kCoinA, 500'000'000}}, 750'000'000);
    ASSERT_TRUE(wallet.journal_add(tx, JournalEntry{}, kNow));
    const std::map<uint256, JournalNode::Found> shown = node.shown;
    node.shown.clear();
    JournalNode stalled = node.view();
    stalled.lookup = [](const uint256&) { return std::optional<JournalNode::Found>(); };
    EXPECT_EQ(wallet.journal_send(stalled, tx.get_txid(), kNow), JournalState::accepted);
    ASSERT_EQ(node.sent.size(), 1u);
    EXPECT_FALSE(wallet.get_journal_entry(tx.get_txid())->ancestry_recorded);

    node.shown = shown;
    wallet.resolve_journal(node.view(), kNow + 1);
    const JournalEntry e = *wallet.get_journal_entry(tx.get_txid());
    EXPECT_TRUE(e.ancestry_recorded);
    EXPECT_EQ(e.ancestry, (std::vector<JournalAncestorInput>{{kTheirCoin, incoming.get_txid()}}));
}

TEST_F(AncestryTest, AReplacedParentFailsThePaymentAndFreesItsOtherCoinUntilTheParentComesBack) {
    const uint256 id = pay_from_incoming();
    replace_incoming();
    wallet.resolve_journal(node.view(), kNow + 1);
    EXPECT_EQ(state(id), JournalState::failed);
    EXPECT_NE(wallet.get_journal_entry(id)->refusal.find(uint256(uint64_t{0x7D}).to_hex()), std::string::npos);
    // The wallet's own coin is spendable again: a new payment may take it.
    UTXOSet coins;
    coins.add_utxo(kCoinA, TxOut(500'000'000, crypto::hash160(wallet.public_key)));
    EXPECT_EQ(wallet.get_spendable_utxos(coins).size(), 1u);

    // The replacing transaction leaves the chain and the parent is back in the pool: so is ours, sent
    // again as the same bytes.
    node.spends.clear();
    node.places[incoming.get_txid()] = JournalPlace{JournalPlace::pool, 0};
    node.answer = JournalNode::Answer::accepted;
    node.sent.clear();
    wallet.resolve_journal(node.view(), kNow + 2);
    EXPECT_EQ(state(id), JournalState::accepted);
    ASSERT_EQ(node.sent.size(), 1u);
    EXPECT_TRUE(wallet.get_spendable_utxos(coins).empty());
}

TEST_F(AncestryTest, AParentReplacedAfterItWasConfirmedFailsThePaymentToo) {
    // One key in two folders: the parent (the other folder's payment) was on the chain when this
    // payment was built from its change; a reorganisation puts the first folder's own payment of
    // the same coin there instead.
    node.shown[incoming.get_txid()] = JournalNode::Found{incoming, true};
    node.places[incoming.get_txid()] = JournalPlace{JournalPlace::chain, 1};
    const uint256 id = pay_from_incoming();
    replace_incoming();
    wallet.resolve_journal(node.view(), kNow + 1);
    EXPECT_EQ(state(id), JournalState::failed);
    EXPECT_TRUE(wallet.journal_reserved_inputs().empty());
}

TEST_F(AncestryTest, SpendsByTheEntryOrTheAncestorItselfDecideNothing) {
    const uint256 id = pay_from_incoming();
    const Transaction tx = Transaction::deserialize(wallet.get_journal_entry(id)->wire);
    // The node reports each input spent, by the very transaction that is meant to spend it (a node
    // whose chain holds both, asked between two blocks): no verdict.
    node.places.clear();
    node.places[kCoinA.txid] = JournalPlace{JournalPlace::chain, 3};
    node.spends[kCoinA] = JournalSpend{true, id, 1};
    node.spends[OutPoint(incoming.get_txid(), 0)] = JournalSpend{true, id, 1};
    node.spends[kTheirCoin] = JournalSpend{true, incoming.get_txid(), 1};
    node.answer = JournalNode::Answer::refused;
    node.refusal = test::refused_by_chain(refusal::kMissingInput);
    wallet.resolve_journal(node.view(), kNow + 1);
    EXPECT_EQ(state(id), JournalState::unknown);
    EXPECT_EQ(wallet.journal_reserved_inputs().size(), tx.inputs.size());
}

// A give-up takes back every input that exists; one whose parent the node does not hold is unknown,
// not gone, and only the chain spending every input elsewhere means "it can never confirm".
TEST_F(AncestryTest, AGiveUpSpendsTheInputsThatExistAndCallsNoUnknownOneGone) {
    const uint256 id = pay_from_incoming();
    const OutPoint incoming_coin(incoming.get_txid(), 0);
    // The parent vanished from this node's pool (other pools may hold it): the coin it pays is unknown.
    node.places.erase(incoming.get_txid());
    std::string error;
    Wallet::GiveUp outcome = Wallet::GiveUp::refused;
    size_t unknown = 0;
    std::optional<Transaction> give_up =
        wallet.create_give_up(id, 20'000, node.view(), kNow, outcome, error, &unknown);
    ASSERT_TRUE(give_up) << error;
    EXPECT_EQ(outcome, Wallet::GiveUp::replacement);
    EXPECT_EQ(unknown, 1u);
    ASSERT_EQ(give_up->inputs.size(), 1u);
    EXPECT_EQ(give_up->inputs[0].prevout, kCoinA);
    EXPECT_EQ(give_up->outputs[0].value, 500'000'000 - 20'000);

    // Coin A spent elsewhere on the chain, the other input still unknown: nothing to send back, and
    // no verdict either. The entry is no longer sent, stays unresolved, and keeps its inputs.
    node.spends[kCoinA] = JournalSpend{true, uint256(uint64_t{0x99}), 1};
    EXPECT_FALSE(give_up_of(id, error, &outcome));
    EXPECT_EQ(outcome, Wallet::GiveUp::unknown_left);
    EXPECT_TRUE(wallet.get_journal_entry(id)->unresolved());
    EXPECT_TRUE(wallet.get_journal_entry(id)->abandoned);
    EXPECT_EQ(wallet.journal_reserved_inputs().count(incoming_coin), 1u);

    // Both inputs spent elsewhere on the active chain: now it can never confirm.
    node.places[incoming.get_txid()] = JournalPlace{JournalPlace::chain, 2};
    node.spends[incoming_coin] = JournalSpend{true, uint256(uint64_t{0x98}), 2};
    EXPECT_FALSE(give_up_of(id, error, &outcome));
    EXPECT_EQ(outcome, Wallet::GiveUp::none_left);
    EXPECT_EQ(state(id), JournalState::failed);
    EXPECT_TRUE(wallet.journal_reserved_inputs().empty());
}

TEST_F(AncestryTest, GivenUpWithAnInputUnknownItIsOnlyLookedUpUntilTheChainDecides) {
    const uint256 id = pay_from_incoming();
    node.places.clear();  // neither the parent nor the coin's parent is anywhere this node sees
    std::string error;
    Wallet::GiveUp outcome = Wallet::GiveUp::refused;
    EXPECT_FALSE(give_up_of(id, error, &outcome));
    EXPECT_EQ(outcome, Wallet::GiveUp::unknown_left);
    EXPECT_TRUE(wallet.get_journal_entry(id)->unresolved());
    EXPECT_TRUE(wallet.get_journal_entry(id)->abandoned);

    // Never sent again, only looked up; unresolved while nothing on the chain decides.
    node.sent.clear();
    node.answer = JournalNode::Answer::accepted;
    wallet.resolve_journal(node.view(), kNow + 1);
    EXPECT_TRUE(node.sent.empty());
    EXPECT_TRUE(wallet.get_journal_entry(id)->unresolved());
    // The chain spends one of its inputs elsewhere: it can never confirm, and is failed.
    node.spends[kCoinA] = JournalSpend{true, uint256(uint64_t{0x99}), 1};
    wallet.resolve_journal(node.view(), kNow + 2);
    EXPECT_EQ(state(id), JournalState::failed);
    EXPECT_TRUE(node.sent.empty());
    // That spend left the chain: unresolved again, still not sent.
    node.spends.clear();
    wallet.resolve_journal(node.view(), kNow + 3);
    EXPECT_TRUE(wallet.get_journal_entry(id)->unresolved());
    EXPECT_TRUE(node.sent.empty());
    // Should it confirm after all, it is confirmed.
    node.places[id] = JournalPlace{JournalPlace::chain, 1};
    wallet.resolve_journal(node.view(), kNow + 4);
    EXPECT_EQ(state(id), JournalState::confirmed);
}

TEST_F(JournalTest, AnUnresolvedEntryWithBytesCannotBeDismissed) {
    // Only an older file's send named by id may be dismissed: one with bytes may still confirm and
    // keeps its inputs reserved until the chain decides.
    const uint256 id = journal(pay({{kCoinA, 100'000'000}}, 1), {100'000'000});
    for (JournalState s : {JournalState::saved, JournalState::unknown, JournalState::accepted}) {
        wallet.journal_set_state(id, s, kNow);
        EXPECT_FALSE(wallet.journal_dismiss(id));
        ASSERT_TRUE(wallet.get_journal_entry(id));
        EXPECT_EQ(wallet.journal_reserved_inputs().size(), 1u);
    }
}

// ---- The chain decides both ways -------------------------------------------------------------

TEST_F(JournalTest, AMissingInputIsNoVerdictWhateverIsKnownOfItsParent) {
    // The node asked lacks the input (its pool lost an unconfirmed parent, or another input is
    // one this node never saw), though the input's parent is on the chain: without the chain's own
    // word that the input is spent elsewhere, the payment is unresolved, not failed.
    const Transaction tx = pay({{kCoinA, 100'000'000}}, 50'000'000);
    const uint256 id = journal(tx, {100'000'000});
    node.places[kCoinA.txid] = JournalPlace{JournalPlace::chain, 3};
    node.answer = JournalNode::Answer::refused;
    node.refusal = test::refused_by_chain(refusal::kMissingInput);
    wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(id), JournalState::unknown);
    // Its coin stays reserved: paying again cannot take it.
    UTXOSet coins;
    coins.add_utxo(kCoinA, TxOut(100'000'000, crypto::hash160(wallet.public_key)));
    EXPECT_TRUE(wallet.get_spendable_utxos(coins).empty());
}

TEST_F(JournalTest, AFailedEntryFoundOnTheChainIsConfirmedAndItsChangeSpendable) {
    // Left failed by an earlier resolution: the chain shows it after all.
    const Transaction parent = pay({{kCoinA, 100'000'000}}, 10'000'000);
    const uint256 parent_id = journal(parent, {100'000'000});
    wallet.journal_set_state(parent_id, JournalState::failed, kNow, 0,
                             test::refused_by_chain(refusal::kMissingInput));
    node.places[parent_id] = JournalPlace{JournalPlace::chain, 2};
    wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(parent_id), JournalState::confirmed);
    EXPECT_TRUE(node.sent.empty());

    // A payment from its change goes to the node, which takes it: the wallet refuses nothing itself.
    const Transaction child = pay({{OutPoint(parent_id, 1), parent.outputs[1].value}}, 20'000'000);
    const uint256 child_id = journal(child, {parent.outputs[1].value});
    EXPECT_EQ(wallet.journal_send(node.view(), child_id, kNow), JournalState::accepted);
    ASSERT_EQ(node.sent.size(), 1u);
    EXPECT_EQ(node.sent[0], child.serialize());
}

TEST_F(JournalTest, AConfirmedEntryFollowsEachLaterAnswerOfTheChain) {
    // A confirmed entry is looked at again until its block is deeper than any reorganisation:
    // confirmed at 6, 30 or 700 blocks, the chain can still take it out.
    struct Case {
        const char* name;
        int32_t confirmed_at;
        std::optional<JournalPlace> later;  // empty: the node cannot be asked
        JournalState expected;
        int32_t confirmations;
        size_t sent;
    };
    const Case cases[] = {
        {"in the pool again (its block left the chain)", 6, JournalPlace{JournalPlace::pool, 0}, JournalState::accepted,
         0, 0},
        {"nowhere (left the chain, the pool lost it): sent again", 30, JournalPlace{}, JournalState::accepted, 0, 1},
        {"deeper on the chain", 11, JournalPlace{JournalPlace::chain, 40}, JournalState::confirmed, 40, 0},
        {"left the chain at 700 confirmations", 700, JournalPlace{}, JournalState::accepted, 0, 1},
        {"the node cannot be asked", 6, std::nullopt, JournalState::confirmed, 6, 0},
        {"deeper than any reorganisation: settled", kReorgLimit + 1, JournalPlace{}, JournalState::confirmed,
         kReorgLimit + 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wallet w;
        ASSERT_TRUE(w.import_from_private_key(private_key(kMe), "Main wallet"));
        const Transaction tx = pay({{kCoinA, 100'000'000}}, 1);
        ASSERT_TRUE(w.journal_add(tx, JournalEntry{}, kNow));
        w.journal_set_state(tx.get_txid(), JournalState::confirmed, kNow, c.confirmed_at);
        ScriptedNode n;
        if (c.later) {
            if (c.later->where != JournalPlace::nowhere) n.places[tx.get_txid()] = *c.later;
        } else {
            n.reachable = false;
        }
        w.resolve_journal(n.view(), kNow + 1);
        const JournalEntry e = *w.get_journal_entry(tx.get_txid());
        EXPECT_EQ(e.state, c.expected);
        EXPECT_EQ(e.confirmations, c.confirmations);
        ASSERT_EQ(n.sent.size(), c.sent);
        if (c.sent) {
            EXPECT_EQ(n.sent[0], tx.serialize());
        }
    }
}

// One entry found on the chain fails, in the same look, every other entry spending one of its
// inputs, at its depth and naming it; one failed for a rule of its own keeps that reason.
TEST_F(JournalTest, AnEntryOnTheChainFailsTheOthersSpendingItsInputsButNotOneFailedByItsOwnRule) {
    const OutPoint coin_c(uint256(uint64_t{0xC3}), 0);
    node.places[coin_c.txid] = JournalPlace{JournalPlace::chain, 3};
    const uint256 mined = journal(pay({{kCoinA, 60'000'000}, {kCoinB, 70'000'000}}, 100'000'000));
    const uint256 rival = journal(pay({{kCoinA, 60'000'000}, {coin_c, 10'000'000}}, 50'000'000));
    const uint256 broken = journal(pay({{kCoinB, 70'000'000}}, 60'000'000));
    wallet.journal_set_state(mined, JournalState::unknown, kNow);
    wallet.journal_set_state(rival, JournalState::accepted, kNow);
    const std::string own_reason = test::refused_by_chain(refusal::kInvalidSignature);
    wallet.journal_set_state(broken, JournalState::failed, kNow, 0, own_reason);

    node.places[mined] = JournalPlace{JournalPlace::chain, 4};
    node.tells_spends = false;  // nothing else to go by: what the failed ones say comes from the mined one
    const std::vector<JournalChange> changes = wallet.resolve_journal(node.view(), kNow + 5);

    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].txid, mined);
    EXPECT_EQ(changes[0].to, JournalState::confirmed);
    EXPECT_EQ(changes[1].txid, rival);
    EXPECT_EQ(changes[1].from, JournalState::accepted);
    EXPECT_EQ(changes[1].to, JournalState::failed);
    const JournalEntry r = *wallet.get_journal_entry(rival);
    EXPECT_EQ(r.state, JournalState::failed);
    EXPECT_EQ(r.refusal, "its input was spent on the chain by " + mined.to_hex());
    EXPECT_EQ(r.confirmations, 4);
    EXPECT_EQ(r.changed_at, kNow + 5);
    EXPECT_TRUE(r.held);  // accepted once: History keeps it
    const JournalEntry b = *wallet.get_journal_entry(broken);
    EXPECT_EQ(b.state, JournalState::failed);
    EXPECT_EQ(b.refusal, own_reason);
    EXPECT_EQ(b.changed_at, kNow);
    // The rival's other coin is free again; the mined one's are spent.
    EXPECT_EQ(wallet.journal_reserved_inputs(), std::set<OutPoint>{});
}

TEST_F(JournalTest, AReorganisationSwappingAPaymentAndItsReplacementSwapsTheirStates) {
    const Transaction original = pay({{kCoinA, 60'000'000}}, 50'000'000);
    const uint256 id = journal(original, {60'000'000});
    std::string error;
    const std::optional<Transaction> give_up = give_up_of(id, error);
    ASSERT_TRUE(give_up) << error;
    JournalEntry e;
    e.purpose = JournalPurpose::give_up;
    e.gives_up = id;
    ASSERT_TRUE(wallet.journal_add(*give_up, e, kNow));
    const uint256 replacement = give_up->get_txid();

    // First the original is mined, 11 deep.
    wallet.journal_set_state(id, JournalState::confirmed, kNow, 11);
    wallet.journal_set_state(replacement, JournalState::failed, kNow, 11, "its input was spent on the chain");
    // A deeper branch takes over: the replacement is on the chain, the original nowhere.
    node.places[replacement] = JournalPlace{JournalPlace::chain, 12};
    node.answer = JournalNode::Answer::refused;
    node.refusal = test::refused_by_chain(refusal::kMissingInput);
    wallet.resolve_journal(node.view(), kNow + 1);
    EXPECT_EQ(state(replacement), JournalState::confirmed);
    EXPECT_EQ(state(id), JournalState::failed);
    // Never both confirmed: the one on the chain is, the other is failed.
}

TEST_F(JournalTest, FailedOnlyWhileTheChainSpendsAnInputElsewhere) {
    const Transaction tx = pay({{kCoinA, 100'000'000}, {kCoinB, 50'000'000}}, 120'000'000);
    const uint256 id = journal(tx, {100'000'000, 50'000'000});
    const uint256 other(uint64_t{0xEE});
    node.answer = JournalNode::Answer::refused;
    node.refusal = test::refused_by_chain(refusal::kMissingInput);

    // The node cannot tell about one input and the other is unspent: nothing is decided.
    node.tells_spends = false;
    wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(id), JournalState::unknown);
    node.tells_spends = true;

    // The chain spends its second input in another transaction: failed, naming that one, and the
    // first input is free again.
    node.spends[kCoinB] = JournalSpend{true, other, 3};
    wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(id), JournalState::failed);
    EXPECT_NE(wallet.get_journal_entry(id)->refusal.find(other.to_hex()), std::string::npos);
    EXPECT_EQ(wallet.get_journal_entry(id)->confirmations, 3);
    EXPECT_TRUE(wallet.journal_reserved_inputs().empty());

    // That spend leaves the chain (a reorganisation): unknown again, sent again as the same bytes.
    node.spends.clear();
    node.sent.clear();
    node.answer = JournalNode::Answer::no_answer;
    wallet.resolve_journal(node.view(), kNow + 1);
    EXPECT_EQ(state(id), JournalState::unknown);
    ASSERT_EQ(node.sent.size(), 1u);
    EXPECT_EQ(node.sent[0], tx.serialize());
    EXPECT_EQ(wallet.journal_reserved_inputs().size(), 2u);

    // Once the spend that decided it is deeper than any reorganisation it is no longer looked at.
    node.spends[kCoinB] = JournalSpend{true, other, kReorgLimit + 1};
    node.answer = JournalNode::Answer::refused;
    wallet.resolve_journal(node.view(), kNow + 2);
    EXPECT_EQ(state(id), JournalState::failed);
    node.sent.clear();
    node.spends.clear();
    wallet.resolve_journal(node.view(), kNow + 3);
    EXPECT_EQ(state(id), JournalState::failed);
    EXPECT_TRUE(node.sent.empty());
    wallet.journal_prune(kReorgLimit, kNow - 86400);
    EXPECT_FALSE(wallet.get_journal_entry(id));
}

// A failed entry's depth is that of the spend that failed it, read again at every look, and the entry
// is let go once that spend is deeper than any reorganisation reaches: no look asks about it again.
TEST_F(JournalTest, AFailedEntryFollowsTheDepthOfItsSpendAndIsLetGoBeyondTheLimit) {
    const uint256 id = journal(pay({{kCoinA, 100'000'000}}, 1));
    node.answer = JournalNode::Answer::refused;
    node.refusal = test::refused_by_chain(refusal::kMissingInput);
    const uint256 other(uint64_t{0xEE});
    struct Look {
        int32_t depth;
        bool kept;
    };
    for (const Look& look : {Look{10, true}, Look{300, true}, Look{kReorgLimit, true}, Look{kReorgLimit + 1, false}}) {
        SCOPED_TRACE(look.depth);
        node.spends[kCoinA] = JournalSpend{true, other, look.depth};
        node.sent.clear();
        wallet.resolve_journal(node.view(), kNow);
        wallet.journal_prune(kReorgLimit, kNow - 7 * 86400);
        ASSERT_EQ(wallet.get_journal_entry(id).has_value(), look.kept);
        if (look.kept) {
            EXPECT_EQ(state(id), JournalState::failed);
            EXPECT_EQ(wallet.get_journal_entry(id)->confirmations, look.depth);
        }
    }
    // Let go: later looks ask the node nothing.
    node.questions = 0;
    for (int i = 0; i < 3; ++i) wallet.resolve_journal(node.view(), kNow + i);
    EXPECT_EQ(node.questions, 0);
}

// Every change the user did not cause is reported by the look that made it, including an entry failed
// in passing because another entry spending the same coin was found confirmed.
TEST_F(JournalTest, AnEntryFailedByAnothersConfirmationIsReportedAsAChange) {
    const uint256 replacement = journal(pay({{kCoinA, 100'000'000}}, 1));
    const uint256 payment = journal(pay({{kCoinA, 100'000'000}}, 2));
    wallet.journal_set_state(replacement, JournalState::unknown, kNow);
    wallet.journal_set_state(payment, JournalState::unknown, kNow);
    // The payment is mined; the replacement can never confirm.
    node.places[payment] = JournalPlace{JournalPlace::chain, 1};
    node.answer = JournalNode::Answer::refused;
    node.refusal = test::refused_by_pool(refusal::kSpentInPool);
    wallet.resolve_journal(node.view(), kNow);
    ASSERT_EQ(state(payment), JournalState::confirmed);
    ASSERT_EQ(state(replacement), JournalState::failed);

    // A reorganisation puts the replacement on the chain instead: it is looked at first (older), and
    // its confirmation fails the payment in passing.
    node.places.erase(payment);
    node.places[replacement] = JournalPlace{JournalPlace::chain, 1};
    node.spends[kCoinA] = JournalSpend{true, replacement, 1};
    const std::vector<JournalChange> changes = wallet.resolve_journal(node.view(), kNow + 1);
    EXPECT_EQ(state(replacement), JournalState::confirmed);
    EXPECT_EQ(state(payment), JournalState::failed);
    std::map<uint256, std::pair<JournalState, JournalState>> said;
    for (const JournalChange& c : changes) said[c.txid] = {c.from, c.to};
    ASSERT_EQ(said.count(payment), 1u);
    EXPECT_EQ(said[payment], std::make_pair(JournalState::confirmed, JournalState::failed));
    EXPECT_EQ(said[replacement], std::make_pair(JournalState::failed, JournalState::confirmed));
    EXPECT_EQ(changes.size(), 2u);
    // Both were held by the node once: History keeps them whatever became of them.
    EXPECT_TRUE(wallet.get_journal_entry(payment)->held);
}

TEST_F(JournalTest, ARefusalForABrokenRuleStaysFailed) {
    const uint256 id = journal(pay({{kCoinA, 100'000'000}}, 1));
    node.answer = JournalNode::Answer::refused;
    node.refusal = test::refused_by_chain(refusal::kInvalidSignature);
    wallet.resolve_journal(node.view(), kNow);
    ASSERT_EQ(state(id), JournalState::failed);
    node.sent.clear();
    wallet.resolve_journal(node.view(), kNow);
    EXPECT_TRUE(node.sent.empty());
    EXPECT_EQ(state(id), JournalState::failed);
}

TEST_F(JournalTest, AChildIsCancelledWithItsParentAndComesBackWithIt) {
    const Transaction parent = pay({{kCoinA, 100'000'000}}, 10'000'000);
    const Transaction child = pay({{OutPoint(parent.get_txid(), 1), parent.outputs[1].value}}, 20'000'000);
    const Transaction grandchild = pay({{OutPoint(child.get_txid(), 1), child.outputs[1].value}}, 1'000'000);
    const uint256 parent_id = journal(parent, {100'000'000});
    const uint256 child_id = journal(child, {parent.outputs[1].value});
    const uint256 grandchild_id = journal(grandchild, {child.outputs[1].value});
    const uint256 other = journal(pay({{kCoinB, 100'000'000}}, 5));
    for (const uint256& id : {parent_id, child_id, grandchild_id, other}) {
        wallet.journal_set_state(id, JournalState::unknown, kNow);
    }
    // Giving the parent up cancels both children; the unrelated payment is not among them.
    const std::vector<JournalEntry> children = wallet.journal_children(parent_id);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].txid, child_id);
    EXPECT_EQ(children[1].txid, grandchild_id);

    // The parent's input is spent on the chain by its replacement: the children fail with it,
    // without being sent.
    node.spends[kCoinA] = JournalSpend{true, uint256(uint64_t{0xEE}), 1};
    node.answer = JournalNode::Answer::refused;
    node.refusal = test::refused_by_chain(refusal::kMissingInput);
    wallet.resolve_journal(node.view(), kNow, parent_id);
    wallet.resolve_journal(node.view(), kNow, grandchild_id);
    EXPECT_EQ(state(parent_id), JournalState::failed);
    EXPECT_EQ(state(child_id), JournalState::failed);
    EXPECT_EQ(state(grandchild_id), JournalState::failed);
    EXPECT_EQ(node.sent.size(), 1u);
    EXPECT_TRUE(wallet.journal_children(parent_id).empty());

    // The replacement leaves the chain: all three are sent again, parents first.
    node.spends.clear();
    node.sent.clear();
    node.answer = JournalNode::Answer::accepted;
    wallet.resolve_journal(node.view(), kNow + 1, grandchild_id);
    ASSERT_EQ(node.sent.size(), 3u);
    EXPECT_EQ(node.sent[0], parent.serialize());
    EXPECT_EQ(node.sent[2], grandchild.serialize());
    EXPECT_EQ(state(grandchild_id), JournalState::accepted);
}

TEST_F(JournalTest, AnEntryWithoutBytesIsOnlyLookedUpAndCanBeDismissed) {
    const uint256 id(uint64_t{0x5151});
    JournalEntry e;
    e.counterparty = address(kFriend);
    ASSERT_TRUE(wallet.journal_add_byteless(id, e, kNow));
    EXPECT_FALSE(wallet.journal_add_byteless(id, e, kNow));
    EXPECT_EQ(state(id), JournalState::unknown);
    std::string error;
    EXPECT_FALSE(give_up_of(id, error));

    wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(id), JournalState::unknown);
    EXPECT_TRUE(node.sent.empty());
    node.places[id] = JournalPlace{JournalPlace::pool, 0};
    wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(id), JournalState::accepted);
    node.places[id] = JournalPlace{JournalPlace::chain, 1};
    wallet.resolve_journal(node.view(), kNow);
    EXPECT_EQ(state(id), JournalState::confirmed);
    EXPECT_FALSE(wallet.journal_dismiss(id));  // resolved: the chain settled it

    const uint256 lost(uint64_t{0x5252});
    ASSERT_TRUE(wallet.journal_add_byteless(lost, e, kNow));
    EXPECT_TRUE(wallet.journal_dismiss(lost));
    EXPECT_FALSE(wallet.get_journal_entry(lost));
    EXPECT_TRUE(node.sent.empty());
}

TEST_F(JournalTest, PruningKeepsWhatMayStillMatter) {
    const uint256 deep = journal(pay({{kCoinA, 100'000'000}}, 1));
    const uint256 shallow = journal(pay({{kCoinB, 100'000'000}}, 2));
    const Transaction htlc = pay({{OutPoint(uint256(uint64_t{0xC3}), 0), 100'000'000}}, 3);
    JournalEntry funding;
    funding.purpose = JournalPurpose::htlc_funding;
    ASSERT_TRUE(wallet.journal_add(htlc, funding, kNow));
    wallet.journal_set_state(deep, JournalState::confirmed, kNow, 200);
    wallet.journal_set_state(shallow, JournalState::confirmed, kNow, 3);
    wallet.journal_set_state(htlc.get_txid(), JournalState::confirmed, kNow, 500);
    wallet.journal_prune(100, kNow - 86400);
    EXPECT_FALSE(wallet.get_journal_entry(deep));
    EXPECT_TRUE(wallet.get_journal_entry(shallow));
    EXPECT_TRUE(wallet.get_journal_entry(htlc.get_txid()));
}

}  // namespace
}  // namespace zelmor
