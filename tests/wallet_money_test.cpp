// The wallet's money and what it says about it: exact amounts typed and shown, payments whose
// answer never came, payments and HTLC spends the network dropped, history brought up to date,
// one program per wallet folder, failed saves and damaged wallet files. Against a scripted
// node; the same faults against a real node are in tests/e2e/wallet_money.py.

#include "core/amount.h"
#include "core/crypto.h"
#include "support/refusal_texts.h"
#include "support/wallet_console.h"
#include "wallet/wallet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace zelmor;
using namespace zelmor::test;
using rpc::JsonValue;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// sendrawtransaction that takes the transaction (into the pool when `keep`) and hangs up
// without an answer, as a node that stalls past the client's time-out or dies does.
void hang_up_on_send(WalletNode& node, bool keep, std::vector<Transaction>& taken) {
    node.on("sendrawtransaction", [&node, keep, &taken](const JsonValue& params) -> JsonValue {
        Transaction tx = Transaction::deserialize(crypto::hex_to_bytes(params.get("hex").string_value));
        if (keep) node.put(tx.get_txid(), WalletNode::Place::pool);
        taken.push_back(std::move(tx));
        throw FakeNode::HangUp{};
    });
}

}  // namespace

// ---- Amounts -------------------------------------------------------------------------

TEST(Amounts, TypedTextToExactUnits) {
    using T = AmountText;
    struct Case {
        const char* text;
        AmountText result;
        int64_t units;
    } cases[] = {
        {"0.29", T::ok, 29'000'000},  // double arithmetic made it 28,999,999
        {"0.1", T::ok, 10'000'000},
        {"1.23456789", T::ok, 123'456'789},
        {"21000000", T::ok, 2'100'000'000'000'000},
        {"0.00000001", T::ok, 1},
        {"3000000000.00215", T::ok, 300'000'000'000'215'000},
        {"3141592653", T::ok, MAX_MONEY},
        {".5", T::ok, 50'000'000},  // a leading point is a plain decimal
        {"5.", T::ok, 500'000'000},  // and so is a trailing one
        {"-2", T::ok, -200'000'000},  // the sign is read; callers refuse what is not above zero
        {"+1", T::ok, 100'000'000},
        {"1.000000001", T::too_many_decimals, 0},  // never rounded
        {"0.000000005", T::too_many_decimals, 0},
        {"1.000000000", T::too_many_decimals, 0},
        {"1,5", T::not_a_number, 0},  // no decimal comma: "1,5" might mean 15 or 1.5
        {"1e3", T::not_a_number, 0},
        {"1 000", T::not_a_number, 0},
        {"1.2.3", T::not_a_number, 0},
        {".", T::not_a_number, 0},
        {"", T::not_a_number, 0},
        {"-", T::not_a_number, 0},
        {"inf", T::not_a_number, 0},
        {"0x10", T::not_a_number, 0},
        {"3141592653.00000001", T::out_of_range, 0},
        {"99999999999999999999999999999999", T::out_of_range, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t units = -7;
        EXPECT_EQ(parse_amount(c.text, units), c.result);
        EXPECT_EQ(units, c.result == T::ok ? c.units : -7);  // untouched on a refusal
    }
}

TEST(Amounts, ShownFromIntegerUnits) {
    struct Case {
        int64_t units;
        const char* shown;
    } cases[] = {
        {0, "0.00000000"},
        {1, "0.00000001"},
        {29'000'000, "0.29000000"},
        {1'250'000'000, "12.50000000"},
        {-100'035'000, "-1.00035000"},
        {-1, "-0.00000001"},
        // Through a double this printed 3000000000.00214958.
        {300'000'000'000'215'000, "3000000000.00215000"},
        {MAX_MONEY, "3141592653.00000000"},
        {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
        {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_amount(c.units), c.shown) << c.units;
    EXPECT_EQ(WalletApp::format_zmr(300'000'000'000'215'000), "3000000000.00215000");
}

TEST(Amounts, EveryCentUpToAHundredCoinsIsExactBothWays) {
    int64_t wrong = 0;
    for (int64_t cents = 1; cents <= 10'000; ++cents) {
        const std::string text = std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") +
                                 std::to_string(cents % 100);
        int64_t units = 0;
        if (parse_amount(text, units) != AmountText::ok || units != cents * 1'000'000 ||
            format_amount(units) != text + "000000") {
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);  // 698 of them lost a unit through double arithmetic
}

TEST(Amounts, NodeCoinsRoundToTheNearestUnit) {
    EXPECT_EQ(coins_to_units_rounded(0.29), 29'000'000);
    EXPECT_EQ(coins_to_units_rounded(-1.00035), -100'035'000);
    EXPECT_EQ(coins_to_units_rounded(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(coins_to_units_rounded(-1e300), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(coins_to_units_rounded(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(WalletAmounts, TypedPaymentPaysExactlyWhatWasTyped) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 100'000'000}});
    s.node.set_accept_transactions(true);
    const std::string screen = s.run(pay_keys("0.29") + "0\n");
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].outputs[0].value, 29'000'000);
    EXPECT_THAT(screen, HasSubstr("  Amount:   0.29000000 ZMR\n"));
    EXPECT_THAT(screen, HasSubstr("  TOTAL:      0.29035000 ZMR\n"));
}

// ---- Payments whose answer never came: the journal -----------------------------------

TEST(WalletUnknownOutcome, PaymentTheNodeTookIsNotPaidAgain) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}, {txid_of(2), 0, 200'000'000}});
    s.node.set_balance(400'000'000);
    s.node.track_places(WalletNode::Place::pool);
    std::vector<Transaction> taken;
    hang_up_on_send(s.node, true, taken);
    // The user, told the answer never came, starts the same payment again.
    const std::string screen = s.run(pay_keys("1") + pay_again_declined() + "0\n");
    ASSERT_EQ(taken.size(), 1u) << screen;
    const std::string id = taken[0].get_txid().to_hex();
    EXPECT_THAT(screen, Not(HasSubstr("rejected")));
    EXPECT_THAT(screen, Not(HasSubstr("SUCCESSFUL TRANSACTION")));
    EXPECT_THAT(screen, HasSubstr("[Warning] The node gave no definite answer ("));
    EXPECT_THAT(screen, HasSubstr("TXID: " + id + "\n"));
    EXPECT_THAT(screen, HasSubstr("[Info] Transaction " + id + ": sent, waiting for a block.\n"));
    EXPECT_THAT(screen, HasSubstr("[Warning] An earlier payment to this address is not confirmed yet:\n"));
    EXPECT_THAT(screen, HasSubstr("Nothing new was sent."));
    const auto entry = s.app->wallet.get_journal_entry(taken[0].get_txid());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, JournalState::accepted);
}

TEST(WalletUnknownOutcome, QuittingOrAKillDoesNotForgetIt) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}, {txid_of(2), 0, 200'000'000}});
    s.node.track_places(WalletNode::Place::pool);
    std::vector<Transaction> taken;
    hang_up_on_send(s.node, false, taken);
    WalletApp& first = s.start(pay_keys("1"));
    first.run();  // no option 0: the program ends as a kill would leave it, without a last save
    ASSERT_EQ(taken.size(), 1u);
    {
        // Written down before it was sent: the file already holds it.
        Wallet reread;
        ASSERT_TRUE(reread.load_from_file(kTestWalletFile, kTestPassword));
        ASSERT_EQ(reread.journal.size(), 1u);
        EXPECT_EQ(reread.journal[0].wire, taken[0].serialize());
    }

    // A new program on the same wallet file sends the same bytes again and shows it in History.
    s.node.set_accept_transactions(true);
    const std::string screen = s.run("5\n0\n\n" + pay_again_declined() + "0\n");
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].serialize(), taken[0].serialize());
    EXPECT_THAT(screen, HasSubstr("TXID:     " + taken[0].get_txid().to_hex() +
                                  "\nType:     SENT\nAmount: 1.00000000 ZMR\nFee:      0.00035000 ZMR\n"
                                  "Status:   Unresolved: sent, waiting for a block\n"));
    EXPECT_THAT(screen, HasSubstr("Nothing new was sent."));
}

TEST(WalletUnknownOutcome, PaymentTheNodeNeverGotIsSentAgainAsTheSameBytes) {
    // Once: a payment the node dropped was taken as gone and paid again from the same coins; a
    // resend in the same second was the same bytes, one in the next second was not (flaky).
    // Now it is only ever the same bytes, whatever the clock.
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}});
    s.node.track_places(WalletNode::Place::pool);
    std::vector<Transaction> lost;
    hang_up_on_send(s.node, false, lost);
    WalletApp& app = s.start("");
    s.script->in.str(pay_keys("1"));
    app.run();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(app.wallet.get_journal_entry(lost[0].get_txid())->state, JournalState::unknown);

    s.node.set_accept_transactions(true);
    s.script->now += 61;  // a later second changes nothing
    const size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("5\n0\n\n" + pay_again_declined() + "0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("[Info] Transaction " + lost[0].get_txid().to_hex() + ": sent, waiting for a block.\n"));
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].serialize(), lost[0].serialize());
    EXPECT_THAT(screen, HasSubstr("Status:   Unresolved: sent, waiting for a block\n"));
    EXPECT_THAT(screen, Not(HasSubstr("SUCCESSFUL TRANSACTION")));
}

TEST(WalletUnknownOutcome, ItsCoinsAreNeverSpentAgainWhileItMayConfirm) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}, {txid_of(2), 0, 200'000'000}});
    std::vector<Transaction> taken;
    hang_up_on_send(s.node, false, taken);
    s.node.on("getrawmempool", [](const JsonValue&) -> JsonValue { throw FakeNode::HangUp{}; });
    // The user insists on paying again while the first cannot even be looked up.
    const std::string screen =
        s.run(pay_keys("1") + "3\n" + address(kFriend) + "\ns\n1\nn\ns\n\n" + "3\n" + address(kFriend) + "\ns\n1\nn\ns\n\n0\n");
    ASSERT_EQ(taken.size(), 2u) << screen;
    for (const Transaction& other : {taken[1]}) {
        for (const TxIn& a : taken[0].inputs) {
            for (const TxIn& b : other.inputs) EXPECT_FALSE(a.prevout == b.prevout);
        }
    }
    // With both coins reserved the third is refused before any summary asks to confirm it.
    EXPECT_THAT(screen, HasSubstr("[Error] Insufficient funds: "));
    EXPECT_THAT(screen, HasSubstr(" ZMR can be spent.\n        4.00000000 ZMR are held by transactions not confirmed yet"));
    EXPECT_THAT(screen, Not(HasSubstr("No spendable UTXOs")));
}

// Every coin held by a payment that may still confirm: Balance shows nothing available (the confirmed
// balance beside it), and a payment is refused, with the reason, before its summary asks to confirm.
TEST(WalletUnknownOutcome, CoinsHeldByAnUnresolvedPaymentAreNotAvailableAndRefusedBeforeTheConfirmation) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 500'000'000}});
    s.node.set_balance(500'000'000);
    std::vector<Transaction> taken;
    hang_up_on_send(s.node, false, taken);
    const std::string screen =
        s.run(pay_keys("1") + "1\n\n" + "3\n" + address(kFriend) + "\ns\n4.99\nn\ns\n\n0\n");
    ASSERT_EQ(taken.size(), 1u) << screen;
    EXPECT_THAT(screen, HasSubstr("  Available: 0.00000000 ZMR  (confirmed balance: 5.00000000 ZMR)\n"));
    const size_t second = screen.rfind("SEND ZMR FUNDS");
    ASSERT_NE(second, screen.find("SEND ZMR FUNDS"));
    const std::string after = screen.substr(second);
    EXPECT_THAT(after, HasSubstr("[Error] Insufficient funds: 4.99035000 ZMR are needed (amount and fee), 0.00000000 ZMR "
                                 "can be spent.\n        5.00000000 ZMR are held by transactions not confirmed yet"));
    EXPECT_THAT(after, Not(HasSubstr("Confirm transaction?")));
    EXPECT_THAT(after, Not(HasSubstr("No spendable UTXOs")));
}

TEST(WalletUnknownOutcome, AFailedSaveSendsNothing) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}});
    s.node.set_accept_transactions(true);
    WalletApp& app = s.start("");
    app.wallet_file = "no-such-folder/zelmor_wallet.dat";  // a full disk, as far as the save can tell
    s.script->in.str(pay_keys("1") + "4\n" + address(kFriend) + "\nhello\ns\n\n");
    s.node.set_public_key(address(kFriend), public_key(kFriend));
    app.run();
    const std::string screen = s.script->text();
    EXPECT_TRUE(s.node.sent_transactions().empty());
    EXPECT_EQ(count_of(screen, "[Error] Nothing was sent: the transaction could not be written down first.\n"), 2u);
    EXPECT_THAT(screen, Not(HasSubstr("SUCCESSFUL TRANSACTION")));
    EXPECT_THAT(screen, Not(HasSubstr("MESSAGE SENT")));
    EXPECT_TRUE(app.wallet.get_journal().empty());
}

TEST(WalletUnknownOutcome, ChatsMarkAMessageUntilABlockHoldsItAndOneThatNeverWentOut) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}});
    s.node.set_public_key(address(kFriend), public_key(kFriend));
    s.node.track_places(WalletNode::Place::pool);
    std::vector<Transaction> taken;
    hang_up_on_send(s.node, false, taken);
    WalletApp& app = s.start("");
    s.script->in.str("4\n" + address(kFriend) + "\nhello there\ns\n\n12\n1\n\n");
    app.run();
    ASSERT_EQ(taken.size(), 2u);  // sent, then sent again (same bytes) by the chats' synchronisation
    EXPECT_EQ(taken[1].serialize(), taken[0].serialize());
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("\"hello there\"\n" + std::string(36, ' ') +
                                                  "(not confirmed yet (the node gave no definite answer"));

    // The node refuses it for a rule no block can change: failed, and the chat says it never went out.
    s.node.on("sendrawtransaction", [](const JsonValue&) -> JsonValue {
        throw std::runtime_error(test::refused_by_chain(refusal::kInvalidSignature));
    });
    const size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("12\n1\n\n0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("\"hello there\"\n" + std::string(36, ' ') + "(not sent: failed: nothing was paid"));
    EXPECT_EQ(app.wallet.get_journal_entry(taken[0].get_txid())->state, JournalState::failed);
}

// ---- History brought up to date -------------------------------------------------------

TEST(WalletHistoryRefresh, PaymentGoneFromARestartedNodeIsSentAgainNotPaidAgain) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    s.node.set_transactions(JsonValue::parse("[]"));
    WalletApp& app = s.start("");
    s.script->in.str(pay_keys("1") + "5\n0\n\n");
    app.run();
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("Status:   Unresolved: sent, waiting for a block\n"));

    s.node.empty_pool();  // the node restarted before a block took the payment
    const size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("5\n0\n\n" + pay_again_declined() + "0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].serialize(), sent[0].serialize());
    EXPECT_THAT(screen, HasSubstr("Status:   Unresolved: sent, waiting for a block\n"));
    EXPECT_THAT(screen, HasSubstr("Nothing new was sent."));
}

TEST(WalletHistoryRefresh, GivingUpSpendsTheSameCoinsBackSoOnlyOneCanConfirm) {
    WalletSession s(kMe);
    s.node.track_places(WalletNode::Place::pool);
    s.node.set_utxos({s.node.coin_on_chain(address(kMe), 200'000'000)});
    std::vector<Transaction> taken;
    hang_up_on_send(s.node, false, taken);
    WalletApp& app = s.start("");
    s.script->in.str(pay_keys("1"));
    app.run();
    ASSERT_EQ(taken.size(), 1u);

    // The node refuses the original from now on for its pool's policy: still not a verdict.
    s.node.on("sendrawtransaction", [&s](const JsonValue& params) -> JsonValue {
        Transaction tx = Transaction::deserialize(crypto::hex_to_bytes(params.get("hex").string_value));
        if (tx.outputs.size() == 1) {  // the replacement: everything back to this wallet
            s.node.put(tx.get_txid(), WalletNode::Place::pool);
            JsonValue r;
            r.set("accepted", JsonValue(true));
            return r;
        }
        throw std::runtime_error(test::refused_by_pool(refusal::kPoolFull));
    });
    const size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("5\n1\n\n0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("Unconfirmed payments that can be given up:\n  1. " + taken[0].get_txid().to_hex()));
    const std::vector<JournalEntry> journal = app.wallet.get_journal();
    ASSERT_EQ(journal.size(), 2u);
    const JournalEntry& give_up = journal[1];
    EXPECT_EQ(give_up.purpose, JournalPurpose::give_up);
    EXPECT_EQ(give_up.inputs, journal[0].inputs);
    EXPECT_EQ(give_up.state, JournalState::accepted);
    EXPECT_EQ(journal[0].state, JournalState::unknown);  // may still confirm until the chain decides

    // A block takes the replacement: the original can never confirm.
    s.node.put(give_up.txid, WalletNode::Place::chain);
    s.script->in.clear();
    s.script->in.str("5\n\n0\n");
    app.run();
    EXPECT_EQ(app.wallet.get_journal_entry(journal[0].txid)->state, JournalState::failed);
}

TEST(WalletHistoryRefresh, HistoryShowsWhatTheNodeHoldsNow) {
    // The quick start: alice pays bob and keeps her wallet open; blocks come, bob pays her;
    // her history must show her payment confirmed and his payment, not a stale "Pending".
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 1'600'000'000}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    s.node.set_transactions(JsonValue::parse("[]"));
    WalletApp& app = s.start("");
    s.script->in.str(pay_keys("5"));
    app.run();
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);

    std::string error;
    const Transaction from_bob = Transaction::create_standard_tx(
        private_key(kFriend), public_key(kFriend), address(kMe), 100'000'000, {coin(0x61, 0, 200'000'000, kFriend)},
        20'000, std::nullopt, std::nullopt, error);
    ASSERT_FALSE(from_bob.inputs.empty()) << error;
    s.node.put(sent[0].get_txid(), WalletNode::Place::chain);
    JsonValue list = JsonValue::parse("[]");
    for (const auto& [tx, coins, confirmations, time] :
         {std::tuple{sent[0], -5.00035, 20, 1'700'000'010}, std::tuple{from_bob, 1.0, 1, 1'700'000'020}}) {
        JsonValue item;
        item.set("hex", JsonValue(crypto::bytes_to_hex(tx.serialize())));
        item.set("amount", JsonValue(coins));
        item.set("confirmations", JsonValue(confirmations));
        item.set("time", JsonValue(time));
        list.push_back(std::move(item));
    }
    s.node.set_transactions(list);

    const size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("5\n\n0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("TXID:     " + from_bob.get_txid().to_hex() +
                                  "\nType:     RECIBED\nAmount: 1.00000000 ZMR\nStatus:   Confirmed (1 conf)\n"));
    EXPECT_THAT(screen, HasSubstr("TXID:     " + sent[0].get_txid().to_hex() + "\nType:     SENT\n"));
    EXPECT_THAT(screen, HasSubstr("Status:   Confirmed (20 conf)\n"));
    EXPECT_THAT(screen, Not(HasSubstr("Pending")));
}

// ---- HTLC: values and spends from the chain, records written down before the funding --

TEST(WalletHtlcSpends, ClaimDroppedByARestartIsSentAgainAndOnlyAMinedOneCounts) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 1'000'000}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    WalletApp& app = s.start("");
    // Lock 0.001 behind a secret.
    s.script->in.str("15\n1\n0.001\n" + address(kFriend) + "\n2\nswap\ns\n0\n\n");
    app.run();
    ASSERT_EQ(s.node.sent_transactions().size(), 1u);
    const Transaction funding = s.node.sent_transactions()[0];
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("Sent, waiting for a block: the coins are locked once a block holds the funding.\n"));
    s.node.put(funding.get_txid(), WalletNode::Place::chain);

    // Claim it with the secret the record keeps, then list.
    size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("15\n2\n1\n\ns\n4\n0\n\n");
    app.run();
    std::string screen = strip_ansi(s.screen().substr(begin));
    ASSERT_EQ(s.node.sent_transactions().size(), 2u);
    EXPECT_THAT(screen, HasSubstr("      Status: claim pending (sent, not yet in a block)\n"));

    s.node.empty_pool();  // restarted before a block: the claim is gone from the node
    begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("15\n4\n2\n0\n\n");
    app.run();
    screen = strip_ansi(s.screen().substr(begin));
    auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].serialize(), sent[1].serialize());  // the same claim, never a second one
    EXPECT_THAT(screen, HasSubstr("      Status: claim pending (sent, not yet in a block)\n"));
    EXPECT_THAT(screen, HasSubstr("  No claimable HTLC records found.\n"));

    s.node.put(sent[2].get_txid(), WalletNode::Place::chain);
    begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("15\n4\n0\n\n");
    app.run();
    screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("      Status: claimed\n"));
    EXPECT_EQ(s.node.sent_transactions().size(), 3u);
}

TEST(WalletHtlcSpends, TheSenderSeesTheOtherSidesClaimFromTheChainAndIsOfferedNoRefund) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 1'000'000}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    WalletApp& app = s.start("");
    s.script->in.str("15\n1\n0.001\n" + address(kFriend) + "\n1\nswap\ns\n4\n0\n\n");
    app.run();
    ASSERT_EQ(s.node.sent_transactions().size(), 1u);
    const Transaction funding = s.node.sent_transactions()[0];
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("      Status: funding sent, waiting for a block\n"));
    s.node.put(funding.get_txid(), WalletNode::Place::chain);

    // The friend claims on the chain with the secret this wallet gave out.
    std::string error;
    const Transaction claim = Transaction::create_htlc_claim_tx(
        private_key(kFriend), public_key(kFriend), address(kFriend), 100'000, 40'000, OutPoint(funding.get_txid(), 0),
        funding.outputs[0].script_pubkey, std::vector<uint8_t>(32, 0x11), error);
    ASSERT_TRUE(error.empty()) << error;
    s.node.know(claim);
    s.node.put(claim.get_txid(), WalletNode::Place::chain);
    s.node.set_block_count(3);
    s.node.on("getblockhash", [](const JsonValue&) { return JsonValue(std::string(64, 'b')); });
    s.node.on("getblock", [&](const JsonValue&) {
        JsonValue block;
        JsonValue ids;
        ids.type = JsonValue::kArray;
        ids.push_back(JsonValue(funding.get_txid().to_hex()));
        ids.push_back(JsonValue(claim.get_txid().to_hex()));
        block.set("tx", ids);
        return block;
    });

    s.script->now += 7200;  // expired: only an unspent output could be refunded now
    const size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("15\n4\n3\n0\n\n");
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("      Status: claimed\n"));
    EXPECT_THAT(screen, HasSubstr("  No expired HTLC records found.\n"));
    EXPECT_EQ(s.node.sent_transactions().size(), 1u);
}

TEST(WalletHtlcValue, ClaimSpendsTheValueOnTheChainNeverATypedOne) {
    WalletSession s(kMe);
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    const std::vector<uint8_t> secret(32, 0x5a);
    const std::vector<uint8_t> hash = crypto::sha256(secret).to_bytes();
    const uint32_t expiry = 1'700'086'400;
    std::string error;
    const Transaction funding = Transaction::create_htlc_tx(private_key(kFriend), public_key(kFriend), 100'000'000,
                                                            crypto::hash160(public_key(kMe)), hash, expiry,
                                                            {coin(0x61, 0, 200'000'000, kFriend)}, 50'000, error);
    ASSERT_TRUE(error.empty()) << error;
    s.node.know(funding);
    s.node.put(funding.get_txid(), WalletNode::Place::chain);
    // Noted down by hand with 0.1 typed for a 1 ZMR output.
    const std::string screen =
        s.run("15\n5\n" + funding.get_txid().to_hex() + "\n0\n0.1\n" + crypto::bytes_to_hex(hash) + "\n" +
              std::to_string(expiry) + "\n" + crypto::bytes_to_hex(funding.outputs[0].script_pubkey) + "\nswap\n" +
              "2\n1\n" + crypto::bytes_to_hex(secret) + "\n\ns\n0\n\n0\n");
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u) << screen;
    ASSERT_EQ(sent[0].outputs.size(), 1u);
    EXPECT_EQ(sent[0].outputs[0].value, 100'000'000 - 40'000);  // the real value less the normal fee
    EXPECT_THAT(screen, HasSubstr("  Claiming 1.00000000 ZMR\n  Fee est.: 0.00040000 ZMR\n  Net:      0.99960000 ZMR\n"));
}

TEST(WalletHtlcValue, ClaimOfAFundingNotOnTheChainIsRefused) {
    WalletSession s(kMe);
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    const std::string txid(64, 'a');
    const std::string screen = s.run("15\n5\n" + txid + "\n0\n1\n" + std::string(64, 'b') + "\n1700086400\n" +
                                     std::string(80, 'c') + "\nswap\n2\n1\n" + std::string(64, 'd') + "\n0\n\n0\n");
    EXPECT_TRUE(s.node.sent_transactions().empty());
    EXPECT_THAT(screen, Not(HasSubstr("Claiming")));
}

TEST(WalletHtlcRecords, FundingWhoseRecordCannotBeWrittenCanStillBeRefunded) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 1'000'000}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    WalletApp& app = s.start("");
    app.htlc_records_file = "no/such/dir/records.txt";  // as a full disk would leave it
    s.script->in.str("15\n1\n0.001\n" + address(kFriend) + "\n1\nswap\ns\n0\n\n0\n");
    app.run();
    std::string screen = strip_ansi(s.screen());
    ASSERT_EQ(s.node.sent_transactions().size(), 1u);
    const Transaction funding = s.node.sent_transactions()[0];
    EXPECT_THAT(screen, HasSubstr("[Warning] The HTLC record could not be written to no/such/dir/records.txt; the "
                                  "wallet file keeps it (refund from option 3 after expiry).\n"));
    s.node.put(funding.get_txid(), WalletNode::Place::chain);

    // A new program, two hours on: the expired funding is offered for a refund from the menus.
    WalletApp& later = s.start("");
    s.script->now += 7200;
    const size_t begin = s.screen().size();
    s.script->in.str("15\n3\n1\n\ns\n0\n\n0\n");
    later.run();
    screen = strip_ansi(s.screen().substr(begin));
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 2u) << screen;
    EXPECT_EQ(sent[1].inputs[0].prevout, OutPoint(funding.get_txid(), 0));
    EXPECT_EQ(sent[1].outputs[0].value, 100'000 - 40'000);
    EXPECT_EQ(sent[1].outputs[0].get_pubkey_hash(), crypto::hash160(public_key(kMe)));
    EXPECT_THAT(screen, HasSubstr("HTLC REFUNDED SUCCESSFULLY"));
    // The records file of this program (writable, never written before) now holds the funding's record
    // and its refund: a success that could be noted is not reported as one that could not.
    EXPECT_THAT(screen, Not(HasSubstr("Could not note the refund"))) << screen;
    std::ifstream records(later.htlc_records_file);
    const std::string text((std::istreambuf_iterator<char>(records)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr(funding.get_txid().to_hex() + "\t0\t100000\t"));
    EXPECT_THAT(text, HasSubstr("\trefunded\t" + sent[1].get_txid().to_hex() + "\n"));
}

// ---- One program per wallet folder -----------------------------------------------------

TEST(WalletFolderLock, SecondProgramOnTheFolderIsRefused) {
    ScratchDir dir;
    write_wallet_file(kTestWalletFile, private_key(kMe), kTestPassword);
    ConsoleScript first_keys(kTestPassword + "\n6\n2\n" + address(kFriend) + "\nfriend\n\n0\n\n0\n");
    auto first = std::make_unique<WalletApp>(kTestWalletFile, "", 0, false, first_keys.io());

    ConsoleScript second_keys(kTestPassword + "\n0\n");
    EXPECT_THROW(WalletApp(kTestWalletFile, "", 0, false, second_keys.io()), std::runtime_error);
    EXPECT_THAT(second_keys.text(), HasSubstr("[Error] Another zelmor-wallet program is using the wallet folder ."));
    EXPECT_THAT(second_keys.text(), Not(HasSubstr("Password")));  // refused before anything else

    // The first one's change survives, and once it has ended the folder is free again.
    first->run();
    first.reset();
    ConsoleScript third_keys(kTestPassword + "\n0\n");
    WalletApp third(kTestWalletFile, "", 0, false, third_keys.io());
    EXPECT_TRUE(third.wallet.get_address_book_entry(address(kFriend)));
}

TEST(WalletFolderLock, ASecondWalletInTheWorkingFolderCannotTouchItsRecordsOrTransfers) {
    WalletSession s(kMe);
    WalletApp& first = s.start("");
    s.script->in.str("15\n0\n\n14\n0\n\n");
    first.run();  // the records' and transfers' folders are now held by this program
    std::filesystem::create_directory("other");
    write_wallet_file("other/w.dat", private_key(kFriend), kTestPassword);
    ConsoleScript keys(kTestPassword + "\n15\n\n14\n\n0\n");
    WalletApp second("other/w.dat", "127.0.0.1", s.node.port(), true, keys.io());
    second.run();
    EXPECT_THAT(keys.text(), HasSubstr("[Error] Another zelmor-wallet program is using the folder . (HTLC records"));
    EXPECT_THAT(keys.text(), HasSubstr("[Error] Another zelmor-wallet program is using the folder znft_transfers ("));
    EXPECT_THAT(keys.text(), Not(HasSubstr("HTLC / ATOMIC SWAP")));
    EXPECT_THAT(keys.text(), Not(HasSubstr("FILE TRANSFERS (ZNFT)")));
}

// ---- Failed saves ----------------------------------------------------------------------

TEST(WalletFailedSave, NoSuccessLineAfterAFailedSaveAndExitAsksFirst) {
    WalletSession s(kMe);
    WalletApp& app = s.start("", false);
    app.wallet_file = "no-such-folder/zelmor_wallet.dat";  // every save fails from here on
    s.script->in.str("11\nrenamed\n\n6\n2\n" + address(kFriend) + "\nfriend\n\n0\n\n0\nn\n");
    app.run();
    std::string screen = s.script->text();
    EXPECT_THAT(screen, HasSubstr("[Error] The wallet file could not be saved: no-such-folder/zelmor_wallet.dat\n"
                                  "[Warning] The change is kept only while the program runs"));
    EXPECT_THAT(screen, Not(HasSubstr("Label updated")));
    EXPECT_THAT(screen, Not(HasSubstr("Contact \"friend\" added")));
    EXPECT_THAT(screen, HasSubstr("[Warning] Changes made since the last successful save will be lost.\n"
                                  "¿Exit without saving? (s/n): "));
    EXPECT_THAT(screen, Not(HasSubstr("Wallet saved successfully")));

    // Answered no: the menu is back; once the file can be written, exit saves everything.
    app.wallet_file = kTestWalletFile;
    s.script->in.clear();
    s.script->in.str("0\n");
    app.run();
    EXPECT_THAT(s.script->text(), HasSubstr("Wallet saved successfully"));
    Wallet reread;
    ASSERT_TRUE(reread.load_from_file(kTestWalletFile, kTestPassword));
    EXPECT_EQ(reread.label, "renamed");
    EXPECT_EQ(reread.address_book.count(address(kFriend)), 1u);
}

// ---- Damaged wallet files ----------------------------------------------------------------

TEST(WalletDamagedFile, NamedAsDamagedAndNeverCountedAsAWrongPassword) {
    ScratchDir dir;
    {
        Wallet w;  // with a contact, as a wallet in use has: the file is well over 300 bytes
        ASSERT_TRUE(w.import_from_private_key(private_key(kMe), "Main wallet"));
        w.add_address_book_entry(address(kFriend), "friend", std::string(600, 'n'));
        ASSERT_TRUE(w.save_to_file("whole.dat", kTestPassword));
    }
    const std::string whole = file_bytes("whole.dat");
    ASSERT_GT(whole.size(), 300u);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", whole.substr(0, 1)},
        {"300 bytes", whole.substr(0, 300)},
        {"header only", whole.substr(0, 55)},
        {"cut in the header", whole.substr(0, 30)},
        {"unknown version", whole.substr(0, 6) + std::string(1, '\x09') + whole.substr(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(kTestWalletFile, c.bytes);
        ConsoleScript keys(kTestPassword + "\n" + kTestPassword + "\n" + kTestPassword + "\n");
        EXPECT_THROW(WalletApp(kTestWalletFile, "", 0, false, keys.io()), std::runtime_error);
        EXPECT_THAT(keys.text(), HasSubstr("  The wallet file is damaged ("));
        EXPECT_THAT(keys.text(), Not(HasSubstr("The password is wrong")));
        EXPECT_THAT(keys.text(), Not(HasSubstr("WALLET BLOCKED")));
        EXPECT_TRUE(keys.waits.empty());
        EXPECT_EQ(file_bytes(kTestWalletFile), c.bytes);  // left for the user to recover
    }

    // A whole file with a wrong password is still a wrong password.
    write_bytes(kTestWalletFile, whole);
    ConsoleScript wrong("nope1\nnope2\n" + kTestPassword + "\n0\n");
    WalletApp app(kTestWalletFile, "", 0, false, wrong.io());
    EXPECT_EQ(count_of(wrong.text(), "The password is wrong, or the file is damaged"), 2u);
    EXPECT_THAT(wrong.text(), Not(HasSubstr("The wallet file is damaged (")));
}
