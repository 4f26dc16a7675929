// The console follows the chain both ways: a refusal for a missing input is no verdict, sends an
// older wallet file recorded with an unknown outcome are carried over and asked about, History holds
// everything the node lists and revises what left the chain, a claim is money received, a sent
// amount is what the recipient got, and giving up names the children it cancels. Against a
// scripted node; the same against two real nodes is in tests/e2e/wallet_chain.py.

#include "core/crypto.h"
#include "support/refusal_texts.h"
#include "support/wallet_console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace zelmor;
using namespace zelmor::test;
using rpc::JsonValue;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A confirmed transaction paying this wallet `value`, as the chain's parent of a coin.
Transaction parent_paying_me(int64_t value) {
    Transaction tx;
    tx.outputs.emplace_back(value, crypto::hash160(public_key(kMe)));
    tx.timestamp = 1'600'000'000;
    return tx;
}

JsonValue history_item(const Transaction& tx, int64_t units, int64_t confirmations, int64_t height) {
    JsonValue item;
    item.set("hex", JsonValue(crypto::bytes_to_hex(tx.serialize())));
    item.set("amount_satoshis", JsonValue(static_cast<double>(units)));
    item.set("amount", JsonValue(static_cast<double>(units) / 1e8));
    item.set("confirmations", JsonValue(static_cast<double>(confirmations)));
    item.set("blockheight", JsonValue(static_cast<double>(height)));
    item.set("time", JsonValue(1'600'000'000.0));
    return item;
}

}  // namespace

// ---- A missing input ---------------------------------------------------------------------

// The node asked lacks an input whose parent is on the chain (it lost an unconfirmed parent, or
// the input is one this node never saw): only the chain's own word that another transaction spends
// it fails the payment. Otherwise it is unresolved, and paying again asks first.
TEST(WalletChain, AMissingInputFailsAPaymentOnlyWhenTheChainSpendsItElsewhere) {
    struct Case {
        const char* name;
        bool spent_elsewhere;
        uint32_t vout = 0;  // of the coin the node lists
    };
    // A node may list a coin its parent does not have (output 1 of a one-output parent): nothing spends it.
    for (const Case& c : {Case{"unspent on the chain", false}, Case{"spent on the chain by another", true},
                          Case{"an output past its parent's last", false, 1}}) {
        SCOPED_TRACE(c.name);
        WalletSession s(kMe);
        const Transaction parent = parent_paying_me(200'000'000);
        s.node.set_utxos({{parent.get_txid(), c.vout, 200'000'000}});
        s.node.track_places(WalletNode::Place::pool);
        s.node.know(parent);
        s.node.put(parent.get_txid(), WalletNode::Place::chain);
        std::vector<JsonValue> history{history_item(parent, 200'000'000, 5, 10)};
        if (c.spent_elsewhere) {
            Transaction other;
            other.inputs.resize(1);
            other.inputs[0].prevout = OutPoint(parent.get_txid(), 0);
            other.inputs[0].pubkey = public_key(kMe);
            other.outputs.emplace_back(199'000'000, crypto::hash160(public_key(kFriend)));
            history.insert(history.begin(), history_item(other, -200'000'000, 2, 13));
        }
        s.node.set_transactions(array_of(history));
        s.node.on("sendrawtransaction", [](const JsonValue&) -> JsonValue {
            throw std::runtime_error(test::refused_by_chain(refusal::kMissingInput));
        });
        const std::string screen = s.run(pay_keys("1") + pay_again_declined() + "0\n");
        if (c.spent_elsewhere) {
            EXPECT_THAT(screen, HasSubstr("[Error] The node rejected the transaction"));
            EXPECT_THAT(screen, HasSubstr("was spent on the chain by"));
            EXPECT_THAT(screen, Not(HasSubstr("An earlier payment to this address")));
        } else {
            EXPECT_THAT(screen, Not(HasSubstr("[Error] The node rejected")));
            EXPECT_THAT(screen, HasSubstr("[Warning] The node does not hold one of the transaction's inputs"));
            EXPECT_THAT(screen, HasSubstr("An earlier payment to this address is not confirmed yet"));
            // Every screen that names it says what the node said.
            EXPECT_THAT(screen, HasSubstr(": not confirmed yet (the node does not hold one of the inputs; it is sent "
                                          "again as the same bytes)"));
            EXPECT_THAT(screen, Not(HasSubstr("definite answer")));
            EXPECT_THAT(screen, HasSubstr("Nothing new was sent."));
        }
    }
}

// Any other error the node answers a look-up of the input's parent with says nothing of the chain: a payment
// failed because the chain spends its input elsewhere stays failed, and is not sent again, while the node
// cannot tell. (Read as "not found", the spend would vanish and the payment go out again.)
TEST(WalletChain, AnotherNodeErrorForAParentIsNoAnswer) {
    WalletSession s(kMe);
    const Transaction parent = parent_paying_me(200'000'000);
    s.node.set_utxos({{parent.get_txid(), 0, 200'000'000}});
    s.node.track_places(WalletNode::Place::pool);
    s.node.know(parent);
    s.node.put(parent.get_txid(), WalletNode::Place::chain);
    Transaction other;
    other.inputs.resize(1);
    other.inputs[0].prevout = OutPoint(parent.get_txid(), 0);
    other.inputs[0].pubkey = public_key(kMe);
    other.outputs.emplace_back(199'000'000, crypto::hash160(public_key(kFriend)));
    s.node.set_transactions(array_of({history_item(other, -200'000'000, 2, 13), history_item(parent, 200'000'000, 5, 10)}));
    auto sends = std::make_shared<std::atomic<int>>(0);
    s.node.on("sendrawtransaction", [sends](const JsonValue&) -> JsonValue {
        ++*sends;
        throw std::runtime_error(test::refused_by_chain(refusal::kMissingInput));
    });
    s.run(pay_keys("1") + "0\n");
    const std::vector<JournalEntry> journal = s.app->wallet.get_journal();
    ASSERT_EQ(journal.size(), 1u);
    const uint256 id = journal[0].txid;
    ASSERT_EQ(journal[0].state, JournalState::failed) << journal[0].refusal;
    ASSERT_EQ(*sends, 1);

    const std::string parent_hex = parent.get_txid().to_hex();
    s.node.on("gettransaction", [parent_hex](const JsonValue& params) -> JsonValue {
        if (params.array_items.at(0).string_value == parent_hex) throw std::runtime_error("Database read failed");
        throw std::runtime_error("Transaction not found");
    });
    s.run("0\n");  // the start-up looks at the journal
    const std::optional<JournalEntry> after = s.app->wallet.get_journal_entry(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, JournalState::failed) << after->refusal;
    EXPECT_EQ(*sends, 1) << "sent again on a node error";
}

// A refusal for the pool's policy or a lock time is no verdict, but it is an answer: the screens say
// the node does not take it for now, never that no answer came.
TEST(WalletChain, ARefusalForNowIsToldAsTheNodesAnswer) {
    for (const std::string& refusal : {test::refused_by_pool(refusal::kPoolFull),
                                       test::refused_by_chain(refusal::kLocktimeNotReached) + " (need block 9)"}) {
        SCOPED_TRACE(refusal);
        WalletSession s(kMe);
        s.node.set_utxos({{txid_of(1), 0, 200'000'000}});
        s.node.track_places(WalletNode::Place::pool);
        s.node.on("sendrawtransaction", [refusal](const JsonValue&) -> JsonValue { throw std::runtime_error(refusal); });
        const std::string screen = s.run(pay_keys("1") + pay_again_declined() + "0\n");
        EXPECT_THAT(screen, HasSubstr("[Warning] The node does not take the transaction for now (sendrawtransaction "
                                      "error: " + refusal + ").\n"));
        EXPECT_THAT(screen, HasSubstr(": not confirmed yet (the node does not take it for now; it is sent again as "
                                      "the same bytes)"));
        EXPECT_THAT(screen, Not(HasSubstr("definite answer")));
    }
}

// ---- Sends of unknown outcome an older wallet file recorded ---------------------------------

namespace {

// A wallet file of the previous version holding the id of one payment of unknown outcome (its
// address not recorded): the current file with the older list appended after the chats.
void write_older_file(const std::vector<uint8_t>& key, const uint256& unknown) {
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(key, "Test wallet"));
    // The older version kept these ids in its own section; this version reads them into the journal
    // and writes them back as entries, so the older section is made here as that version did.
    JournalEntry e;
    ASSERT_TRUE(w.journal_add_byteless(unknown, e, 1'600'000'000));
    ASSERT_TRUE(w.save_to_file(kTestWalletFile, kTestPassword));
}

// That file for the session's key, and a node with a coin of 2 ZMR that takes payments and tells where it
// holds each transaction.
void start_from_older_file(WalletSession& s, const uint256& unknown) {
    write_older_file(s.key, unknown);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
}

}  // namespace

TEST(WalletChain, AnOlderFilesPaymentOfUnknownOutcomeIsNamedAskedAboutAndDismissable) {
    WalletSession s(kMe);
    const uint256 unknown(uint64_t{0x0DD});
    start_from_older_file(s, unknown);

    // Named at start-up; a payment asks first (its address is not known: any payment may repeat it);
    // History lists it and the user dismisses it; then a payment goes out without a question.
    s.run(pay_again_declined() + "5\n1\n\n" + pay_keys("1") + "0\n");
    const std::string screen = strip_ansi(s.screen());
    const size_t named = screen.find("[Warning] Transaction " + unknown.to_hex());
    ASSERT_NE(named, std::string::npos);
    EXPECT_THAT(screen.substr(named), HasSubstr("Its address was not recorded: every payment asks first"));
    EXPECT_THAT(screen, HasSubstr("[Warning] An earlier payment (to an address this wallet did not record) has an "
                                  "unknown outcome:\n          TXID " + unknown.to_hex()));
    EXPECT_THAT(screen, HasSubstr("Payments of unknown outcome recorded by an earlier version of this wallet:\n  1. " +
                                  unknown.to_hex() + "  address not recorded\n"));
    EXPECT_THAT(screen, HasSubstr("Dismissed: it is no longer asked about."));
    ASSERT_EQ(s.node.sent_transactions().size(), 1u);  // the one paid after the dismissal
    EXPECT_FALSE(s.app->wallet.get_journal_entry(unknown));
}

TEST(WalletChain, AnOlderFilesPaymentIsSettledOnceTheChainShowsIt) {
    WalletSession s(kMe);
    const uint256 unknown(uint64_t{0x0DE});
    start_from_older_file(s, unknown);
    s.node.put(unknown, WalletNode::Place::chain);
    const std::string screen = s.run(pay_keys("1") + "0\n");
    EXPECT_THAT(screen, Not(HasSubstr("An earlier payment")));
    EXPECT_EQ(s.node.sent_transactions().size(), 1u);
    EXPECT_EQ(s.app->wallet.get_journal_entry(unknown)->state, JournalState::confirmed);
}

// ---- History -------------------------------------------------------------------------------

// Everything the node holds for the address is imported, not the newest 100, and a record that
// left the chain is revised without a restart.
TEST(WalletChain, HistoryHoldsEverythingTheNodeListsAndFollowsItBack) {
    WalletSession s(kMe);
    std::vector<JsonValue> items;
    std::vector<Transaction> txs;
    for (int i = 0; i < 150; ++i) {
        Transaction tx = parent_paying_me(1000 + i);
        txs.push_back(tx);
        items.push_back(history_item(tx, 1000 + i, 151 - i, i + 1));
    }
    std::reverse(items.begin(), items.end());  // newest first, as the node lists
    const JsonValue all = array_of(items);
    auto counts = std::make_shared<std::vector<uint32_t>>();
    s.node.on("listtransactions", [all, counts](const JsonValue& params) {
        const uint32_t count = params.is_array() && params.array_items.size() > 1
                                   ? static_cast<uint32_t>(params.array_items[1].number_value)
                                   : 10;
        counts->push_back(count);
        if (count == 0 || count >= all.array_items.size()) return all;
        JsonValue some;
        some.type = JsonValue::kArray;
        for (uint32_t i = 0; i < count; ++i) some.push_back(all.array_items[i]);
        return some;
    });
    s.node.track_places(WalletNode::Place::pool);
    WalletApp& app = s.start("");
    EXPECT_EQ(app.wallet.transactions.size(), 150u);
    ASSERT_FALSE(counts->empty());
    EXPECT_EQ(counts->front(), 0u);

    // The newest block leaves the chain: its transaction is gone from the node's list, from its
    // pool and chain; History no longer shows it.
    const uint256 newest = txs.back().get_txid();
    JsonValue rest = all;
    rest.array_items.erase(rest.array_items.begin());
    s.node.on("listtransactions", [rest](const JsonValue&) { return rest; });
    s.script->in.clear();
    s.script->in.str("5\n\n0\n");
    app.run();
    EXPECT_FALSE(app.wallet.get_transaction(newest));
    EXPECT_EQ(app.wallet.transactions.size(), 149u);
}

// A claim or refund is money received: the amount that arrived, not "SENT" with the fee added.
TEST(WalletChain, AClaimInTheJournalShowsAsReceived) {
    WalletSession s(kMe);
    s.node.track_places(WalletNode::Place::pool);
    WalletApp& app = s.start("");
    Transaction claim;
    claim.inputs.resize(1);
    claim.inputs[0].prevout = OutPoint(txid_of(0x7A), 0);  // an HTLC output, no coin of this wallet
    claim.outputs.emplace_back(199'960'000, crypto::hash160(public_key(kMe)));
    JournalEntry e;
    e.purpose = JournalPurpose::htlc_claim;
    e.counterparty = address(kMe);
    e.amount = 199'960'000;
    e.fee = 40'000;
    e.input_values = {200'000'000};
    ASSERT_TRUE(app.wallet.journal_add(claim, e, 1'700'000'000));
    app.wallet.journal_set_state(claim.get_txid(), JournalState::accepted, 1'700'000'000);
    s.node.put(claim.get_txid(), WalletNode::Place::pool);
    s.script->in.clear();
    s.script->in.str("5\n\n0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen());
    EXPECT_THAT(screen, HasSubstr("TXID:     " + claim.get_txid().to_hex() +
                                  "\nType:     RECIBED\nAmount: 1.99960000 ZMR\nFee:      0.00040000 ZMR\n"));
    EXPECT_EQ(app.wallet.get_transaction(claim.get_txid())->amount, 199'960'000);
}

// ---- Giving up -----------------------------------------------------------------------------

TEST(WalletChain, GivingUpNamesItsChildrenCancelledOnlyOnceTheNodeTookTheReplacement) {
    for (const bool conflict_in_pool : {true, false}) {
        SCOPED_TRACE(conflict_in_pool ? "the node's pool holds the parent" : "the node takes the replacement");
        WalletSession s(kMe);
        s.node.track_places(WalletNode::Place::pool);
        s.node.set_utxos({s.node.coin_on_chain(address(kMe), 300'000'000)});
        std::vector<Transaction> sent;
        bool conflict = false;
        s.node.on("sendrawtransaction", [&](const JsonValue& params) -> JsonValue {
            Transaction tx = Transaction::deserialize(crypto::hex_to_bytes(params.get("hex").string_value));
            sent.push_back(tx);
            // The first two (parent and child) reach the pool; the replacement may meet the parent there.
            if (conflict) throw std::runtime_error(test::refused_by_pool(refusal::kSpentInPool));
            s.node.put(tx.get_txid(), WalletNode::Place::pool);
            JsonValue r;
            r.set("accepted", JsonValue(true));
            return r;
        });
        WalletApp& app = s.start(pay_keys("1"));
        app.run();
        ASSERT_EQ(sent.size(), 1u);
        const Transaction parent = sent[0];
        // The change of the parent pays the child.
        s.node.set_utxos({{parent.get_txid(), 1, parent.outputs[1].value}});
        s.script->in.clear();
        s.script->in.str("3\n" + address(kFriend) + "\ns\n0.5\nn\ns\n\n");
        app.run();
        ASSERT_EQ(sent.size(), 2u);
        const Transaction child = sent[1];

        // History offers the parent (and the child); giving the parent up names the child, and the
        // user agrees. While the node's pool holds the parent, the replacement is told as a conflict
        // there and the child is not cancelled: the next block may well take the parent and the child.
        conflict = conflict_in_pool;
        if (!conflict_in_pool) s.node.empty_pool();
        const size_t begin = s.screen().size();
        s.script->in.clear();
        s.script->in.str("5\n1\ns\n\n0\n");
        app.run();
        const std::string screen = strip_ansi(s.screen().substr(begin));
        const std::string child_line = "\n  - " + child.get_txid().to_hex();
        EXPECT_THAT(screen, HasSubstr("These unconfirmed transactions spend its change and can only confirm with it:" +
                                      child_line));
        if (conflict_in_pool) {
            EXPECT_THAT(screen, HasSubstr(": the node holds a conflicting transaction; waiting for the chain."));
            EXPECT_THAT(screen,
                        HasSubstr("until a block decides between the two, these wait\non the same verdict:" + child_line));
            EXPECT_THAT(screen, Not(HasSubstr("cancelled")));
            EXPECT_THAT(screen, Not(HasSubstr("the node gave no definite answer")));
        } else {
            EXPECT_THAT(screen, HasSubstr("These are cancelled with it:" + child_line));
        }
    }
}

// A replacement the chain took ("Confirmed (1 conf)") is undone when a reorganisation puts the payment
// it replaced back on the chain instead: the next start says so, and History keeps it, failed. The
// payment is looked at first and its confirmation fails the replacement in passing; that change, too,
// is one the user did not cause.
TEST(WalletChain, AConfirmedReplacementUndoneByAReorganisationIsSaidAtStartAndStaysInHistory) {
    WalletSession s(kMe);
    s.node.track_places(WalletNode::Place::pool);
    const UtxoEntry coin = s.node.coin_on_chain(address(kMe), 300'000'000);
    s.node.set_utxos({coin});
    std::vector<Transaction> sent;
    bool refuse = false;
    s.node.on("sendrawtransaction", [&](const JsonValue& params) -> JsonValue {
        Transaction tx = Transaction::deserialize(crypto::hex_to_bytes(params.get("hex").string_value));
        s.node.know(tx);
        sent.push_back(tx);
        if (refuse) throw std::runtime_error(test::refused_by_chain(refusal::kMissingInput));
        s.node.put(tx.get_txid(), WalletNode::Place::pool);
        JsonValue r;
        r.set("accepted", JsonValue(true));
        return r;
    });
    s.run(pay_keys("1") + "5\n1\n\n0\n");
    ASSERT_EQ(sent.size(), 2u);
    const Transaction payment = sent[0];
    const Transaction replacement = sent[1];
    ASSERT_EQ(replacement.inputs[0].prevout, payment.inputs[0].prevout);

    // A block takes the replacement.
    refuse = true;
    s.node.empty_pool();
    s.node.put(replacement.get_txid(), WalletNode::Place::chain);
    s.node.set_transactions(array_of({history_item(replacement, replacement.outputs[0].value - coin.value, 1, 43)}));
    std::string screen = s.run("5\n\n0\n");
    const std::string replacement_id = replacement.get_txid().to_hex();
    EXPECT_THAT(screen, HasSubstr("TXID:     " + replacement_id + "\nType:     SENT"));
    EXPECT_THAT(screen, HasSubstr("Status:   Confirmed (1 conf)"));

    // A reorganisation: the payment's branch wins.
    s.node.drop(replacement.get_txid());
    s.node.put(payment.get_txid(), WalletNode::Place::chain);
    s.node.set_transactions(array_of({history_item(payment, payment.outputs[1].value - coin.value, 1, 43)}));
    s.run("5\n\n0\n");
    screen = strip_ansi(s.screen());  // from the start: the password and the start-up's look
    const size_t said = screen.find("[Info] Transaction " + replacement_id + ": failed");
    ASSERT_NE(said, std::string::npos) << screen;
    EXPECT_NE(screen.find("its block left the chain", said), std::string::npos);
    const size_t listed = screen.find("TXID:     " + replacement_id);
    ASSERT_NE(listed, std::string::npos) << screen;
    EXPECT_THAT(screen.substr(listed), HasSubstr("Status:   Unresolved: failed"));
    EXPECT_EQ(s.app->wallet.get_journal_entry(payment.get_txid())->state, JournalState::confirmed);
    EXPECT_EQ(s.app->wallet.get_journal_entry(replacement.get_txid())->state, JournalState::failed);
}

// A payment spends a coin whose parent (a payment to this wallet) only another node's pool held; on a node
// that never saw the parent the user gives it up. Nothing can be sent back, but nothing on the chain says it
// can never confirm: the screen says it may still confirm, and paying the same address again asks first.
TEST(WalletChain, GivingUpAPaymentWhoseParentTheNodeLacksNeverSaysNeverAndPayingAgainAsks) {
    WalletSession s(kMe);
    const Transaction parent = parent_paying_me(200'000'000);
    s.node.track_places(WalletNode::Place::pool);
    s.node.set_accept_transactions(true);
    s.node.set_transactions(array_of({}));
    s.node.set_utxos({{parent.get_txid(), 0, 200'000'000}});
    WalletApp& app = s.start(pay_keys("1"));
    app.run();
    ASSERT_EQ(s.node.sent_transactions().size(), 1u);
    const Transaction payment = s.node.sent_transactions()[0];

    // The wallet now talks to a node that holds neither the parent nor the payment.
    s.node.empty_pool();
    s.node.set_utxos({});
    s.node.on("sendrawtransaction", [](const JsonValue&) -> JsonValue {
        throw std::runtime_error(test::refused_by_chain(refusal::kMissingInput));
    });
    const size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("5\n1\n\n" + pay_again_declined() + "0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, Not(HasSubstr("never confirm")));
    EXPECT_THAT(screen, HasSubstr("nothing can be sent back and it may still confirm"));
    EXPECT_THAT(screen, HasSubstr("[Warning] An earlier payment to this address is not confirmed yet:\n"
                                  "          TXID " + payment.get_txid().to_hex()));
    EXPECT_THAT(screen, HasSubstr("It was given up and is no longer sent, but it may still confirm"));
    EXPECT_THAT(screen, HasSubstr("Nothing new was sent."));
    const std::optional<JournalEntry> entry = app.wallet.get_journal_entry(payment.get_txid());
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->unresolved());
}
