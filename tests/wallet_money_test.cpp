// The wallet's money and what it says about it: exact amounts typed and shown, payments whose
// answer never came, payments and HTLC spends the network dropped, history brought up to date,
// one program per wallet folder, failed saves and damaged wallet files. Against a scripted
// node; the same faults against a real node are in tests/e2e/wallet_money.py.

#include "core/amount.h"
#include "core/crypto.h"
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

constexpr uint8_t kMe = 0x33;
constexpr uint8_t kFriend = 0x44;

// Keystrokes of one payment of `coins` to the friend, without a message, confirmed.
std::string pay_keys(const std::string& coins) { return "3\n" + address(kFriend) + "\n" + coins + "\nn\ns\n\n"; }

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

// ---- Payments whose answer never came ------------------------------------------------

TEST(WalletUnknownOutcome, PaymentTheNodeTookIsNotPaidAgain) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}, {txid_of(2), 0, 200'000'000}});
    s.node.set_balance(400'000'000);
    s.node.track_places(WalletNode::Place::pool);
    std::vector<Transaction> taken;
    hang_up_on_send(s.node, true, taken);
    // The user, told nothing useful, pays again.
    const std::string screen = s.run(pay_keys("1") + pay_keys("1") + "0\n");
    ASSERT_EQ(taken.size(), 1u) << screen;
    const std::string id = taken[0].get_txid().to_hex();
    EXPECT_THAT(screen, Not(HasSubstr("rejected")));
    EXPECT_THAT(screen, Not(HasSubstr("SUCCESSFUL TRANSACTION")));
    EXPECT_THAT(screen, HasSubstr("[Warning] The node's answer never came ("));
    EXPECT_THAT(screen, HasSubstr("TXID: " + id + "\n"));
    EXPECT_THAT(screen, HasSubstr("[Info] Transaction " + id +
                                  " did reach the node after all: it is pending in the node's pool.\n"));
    EXPECT_THAT(screen, HasSubstr("Nothing new was sent."));
    const auto record = s.app->wallet.get_transaction(taken[0].get_txid());
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->outcome_unknown);
    EXPECT_FALSE(record->dropped);
    EXPECT_TRUE(s.app->unknown_outcomes().empty());
}

TEST(WalletUnknownOutcome, QuittingDoesNotForgetIt) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}, {txid_of(2), 0, 200'000'000}});
    s.node.track_places(WalletNode::Place::pool);
    std::vector<Transaction> taken;
    hang_up_on_send(s.node, true, taken);
    s.run(pay_keys("1") + "0\n");
    ASSERT_EQ(taken.size(), 1u);

    // A new program on the same wallet file still looks the payment up before paying.
    const std::string screen = s.run(pay_keys("1") + "0\n");
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_THAT(screen, HasSubstr("[Info] Transaction " + taken[0].get_txid().to_hex() + " did reach the node after all"));
    Wallet reread;
    ASSERT_TRUE(reread.load_from_file(kTestWalletFile, kTestPassword));
    EXPECT_TRUE(reread.unknown_outcomes.empty());  // told once, then forgotten
}

TEST(WalletUnknownOutcome, PaymentTheNodeNeverGotIsDroppedAndSentAgain) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}});
    s.node.track_places(WalletNode::Place::pool);
    std::vector<Transaction> lost;
    hang_up_on_send(s.node, false, lost);
    WalletApp& app = s.start("");
    s.script->in.str(pay_keys("1"));
    app.run();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(app.unknown_outcomes(), std::vector<uint256>{lost[0].get_txid()});

    s.node.set_accept_transactions(true);
    const size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str(pay_keys("1") + "5\n\n0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("[Info] Transaction " + lost[0].get_txid().to_hex() +
                                  " never reached the node (or was dropped): nothing was paid, and its coins are "
                                  "spendable again.\n"));
    EXPECT_THAT(screen, HasSubstr("SUCCESSFUL TRANSACTION"));
    ASSERT_EQ(s.node.sent_transactions().size(), 1u);
    EXPECT_THAT(screen, HasSubstr("Status:   Dropped ("));
    EXPECT_THAT(screen, HasSubstr("Status:   Pending"));  // the payment sent again
}

TEST(WalletUnknownOutcome, NothingIsSentWhileTheOutcomeCannotBeLookedUp) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}});
    std::vector<Transaction> taken;
    hang_up_on_send(s.node, false, taken);
    s.node.on("getrawmempool", [](const JsonValue&) -> JsonValue { throw FakeNode::HangUp{}; });
    const std::string screen = s.run(pay_keys("1") + "4\n" + address(kFriend) + "\nhello\ns\n\n0\n");
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_THAT(screen, HasSubstr("cannot be asked now whether it holds it.\n"));
    EXPECT_THAT(screen, Not(HasSubstr("SEND ENCRYPTED MESSAGE")));
}

// ---- Dropped payments and history brought up to date ---------------------------------

TEST(WalletHistoryRefresh, PaymentGoneFromARestartedNodeIsShownDropped) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200'000'000}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    s.node.set_transactions(JsonValue::parse("[]"));
    WalletApp& app = s.start("");
    s.script->in.str(pay_keys("1") + "5\n\n");
    app.run();
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("Status:   Pending"));

    s.node.empty_pool();  // the node restarted before a block took the payment
    const size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("5\n\n" + pay_keys("1") + "0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("Status:   Dropped (in neither the node's pool nor its chain: nothing was paid, "
                                  "the coins are spendable again)\n"));
    EXPECT_THAT(screen, Not(HasSubstr("Pending\n")));
    // ... and it can be sent again.
    EXPECT_EQ(s.node.sent_transactions().size(), 2u);
    EXPECT_THAT(screen, HasSubstr("SUCCESSFUL TRANSACTION"));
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

// ---- HTLC spends count once on the chain ----------------------------------------------

TEST(WalletHtlcSpends, DroppedClaimCanBeClaimedAgainAndOnlyAMinedOneCounts) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 1'000'000}});
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    WalletApp& app = s.start("");
    // Lock 0.001 behind a secret, claim it with the secret the record keeps, list.
    s.script->in.str("15\n1\n0.001\n" + address(kFriend) + "\n2\nswap\ns\n2\n1\n\ns\n4\n0\n\n");
    app.run();
    ASSERT_EQ(s.node.sent_transactions().size(), 2u);
    std::string screen = strip_ansi(s.screen());
    EXPECT_THAT(screen, HasSubstr("      Status: claim pending (sent, not yet in a block)\n"));

    s.node.empty_pool();  // restarted before a block: the claim is gone from the network
    size_t begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("15\n4\n2\n1\n\ns\n0\n\n");
    app.run();
    screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("      Status: claim dropped by the network, can be sent again; active (expires in "));
    EXPECT_THAT(screen, HasSubstr("HTLC CLAIMED SUCCESSFULLY"));
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].inputs[0].prevout, sent[1].inputs[0].prevout);  // the same output claimed again

    s.node.put(sent[2].get_txid(), WalletNode::Place::chain);
    begin = s.screen().size();
    s.script->in.clear();
    s.script->in.str("15\n4\n2\n0\n\n");
    app.run();
    screen = strip_ansi(s.screen().substr(begin));
    EXPECT_THAT(screen, HasSubstr("      Status: claimed\n"));
    EXPECT_THAT(screen, HasSubstr("  No claimable HTLC records found.\n"));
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
