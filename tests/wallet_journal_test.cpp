// The wallet's journal of outgoing transactions: which evidence moves an entry to which state,
// that it is only ever sent again as the same bytes and parents first, that its inputs stay
// reserved while it may still confirm, and that giving up conflicts with the original.

#include "core/crypto.h"
#include "support/wallet_console.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>

#include <map>

namespace zelmor {
namespace {

using test::address;
using test::private_key;

constexpr uint8_t kMe = 0x33;
constexpr uint8_t kFriend = 0x44;
constexpr int64_t kNow = 1'700'000'000;

// A node as the journal sees it: where it holds each id, and a scripted answer to sends.
struct ScriptedNode {
    std::map<uint256, JournalPlace> places;  // ids not here are nowhere
    bool reachable = true;
    JournalNode::Answer answer = JournalNode::Answer::accepted;
    std::string refusal;
    std::vector<std::vector<uint8_t>> sent;

    JournalNode view() {
        JournalNode node;
        node.find = [this](const uint256& id) -> std::optional<JournalPlace> {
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
        return node;
    }
};

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(wallet.import_from_private_key(private_key(kMe), "Main wallet")); }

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

    Wallet wallet;
    ScriptedNode node;
};

const OutPoint kCoinA(uint256(uint64_t{0xA1}), 0);
const OutPoint kCoinB(uint256(uint64_t{0xB2}), 1);

TEST_F(JournalTest, EachAnswerOfTheNodeMovesAFirstSendToItsState) {
    struct Case {
        const char* name;
        JournalNode::Answer answer;
        std::string refusal;
        bool parent_on_chain;
        JournalState expected;
    };
    using A = JournalNode::Answer;
    const Case cases[] = {
        {"accepted", A::accepted, "", false, JournalState::accepted},
        {"no answer (time-out, closed connection)", A::no_answer, "", false, JournalState::unknown},
        {"already known", A::refused, "Mempool rejected: Transaction already in mempool", false, JournalState::accepted},
        {"bad signature", A::refused, "Transaction rejected: Invalid signature", false, JournalState::failed},
        {"outputs exceed inputs", A::refused, "Invalid transaction: outputs exceed inputs", false, JournalState::failed},
        {"duplicate input", A::refused, "Mempool rejected: Duplicate input", false, JournalState::failed},
        {"pool full", A::refused, "Mempool rejected: Mempool full", false, JournalState::unknown},
        {"too large for the pool", A::refused, "Mempool rejected: Transaction too large", false, JournalState::unknown},
        {"conflict in the pool", A::refused, "Mempool rejected: Input already spent in mempool", false,
         JournalState::unknown},
        {"lock time ahead", A::refused, "Transaction rejected: Transaction locktime not yet reached (need timestamp 9)",
         false, JournalState::unknown},
        {"missing parent", A::refused, "Transaction rejected: Input references non-existent UTXO", false,
         JournalState::unknown},
        {"input spent on the chain", A::refused, "Transaction rejected: Input references non-existent UTXO", true,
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
        if (c.parent_on_chain) n.places[kCoinA.txid] = JournalPlace{JournalPlace::chain, 3};
        const Transaction tx = pay({{kCoinA, 100'000'000}}, 50'000'000);
        ASSERT_TRUE(w.journal_add(tx, JournalEntry{}, kNow));
        EXPECT_EQ(w.journal_send(n.view(), tx.get_txid(), kNow + 1), c.expected);
        ASSERT_EQ(n.sent.size(), 1u);
        EXPECT_EQ(n.sent[0], tx.serialize());
        if (c.answer == A::refused && c.expected != JournalState::accepted) {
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
    node.refusal = "Transaction rejected: Input references non-existent UTXO";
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
    node.refusal = "Transaction rejected: Invalid signature";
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
    const std::optional<Transaction> give_up = wallet.create_give_up(id, 20'000, error);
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
    EXPECT_FALSE(wallet.create_give_up(id, 20'000, error));
}

TEST_F(JournalTest, OnlyUnresolvedPaymentsWithKnownInputsCanBeGivenUp) {
    std::string error;
    EXPECT_FALSE(wallet.create_give_up(uint256(uint64_t{1}), 20'000, error));
    const uint256 no_values = journal(pay({{kCoinA, 100'000'000}}, 1));
    EXPECT_FALSE(wallet.create_give_up(no_values, 20'000, error));
    EXPECT_EQ(error, "The values of its inputs are not known");
    const uint256 cheap = journal(pay({{kCoinB, 15'000}}, 1), {15'000});
    EXPECT_FALSE(wallet.create_give_up(cheap, 20'000, error));
    EXPECT_EQ(error, "Insufficient funds");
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
