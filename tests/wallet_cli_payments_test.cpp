// Payments, message-only transactions and destination resolution of the console wallet,
// against a scripted node that keeps what it is sent.

#include "core/crypto.h"
#include "support/refusal_texts.h"
#include "support/wallet_console.h"
#include "wallet/wallet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace zelmor;
using namespace zelmor::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// One coin is 100000000 units, the scale behind the eight decimals on screen: 2 * kCoin shows as
// 2.00000000 ZMR.
constexpr int64_t kCoin = 100000000;

// A transaction stores no fee of its own, so the fee is read as inputs minus outputs. The caller
// must pass the total of the outputs the node handed out, since the test knows which ones were
// spent. Example: 200000000 in, 100000000 paid plus 99965000 change, gives 35000.
int64_t paid_fee(const Transaction& tx, int64_t inputs_value) {
    return inputs_value - tx.total_output_value();
}

}  // namespace

// Script: menu 3, the destination, amount 1, n for no message, s to confirm, Enter to go back, 0
// to leave. The 35000 estimate plus 100000000 gives the 1.00035000 total.
TEST(WalletPayment, OneCoinFromOneOutput) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 2 * kCoin}});
    s.node.set_accept_transactions(true);
    const std::string screen = s.run("3\n" + address(kFriend) + "\n1\nn\ns\n\n0\n");
    EXPECT_THAT(screen, HasSubstr("║          TRANSACTION SUMMARY           ║\n╚════════════════════════════════════════╝\n"
                                  "  Destination:    " +
                                  address(kFriend) +
                                  "\n  Amount:   1.00000000 ZMR\n  Fees (est): 0.00035000 ZMR\n"
                                  "  ─────────────────────────────────────\n  TOTAL:      1.00035000 ZMR\n\n"
                                  "¿Confirm transaction? (s/n): \n[3/4] Building and signing transaction...\n"
                                  "[4/4] Propagating to the node...\n"));
    // s.run returns the screen without colours, while s.screen() keeps them, so only here the
    // total is seen in bold yellow.
    EXPECT_THAT(s.screen(), HasSubstr("  TOTAL:      \x1b[1;33m1.00035000 ZMR\x1b[0m"));

    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);
    const Transaction& tx = sent[0];
    // The payment is the first output and the change the second, sent back to the sender's own key
    // hash.
    ASSERT_EQ(tx.outputs.size(), 2u);
    EXPECT_EQ(tx.outputs[0].value, kCoin);
    EXPECT_EQ(tx.outputs[0].get_pubkey_hash(), key_hash(kFriend));
    EXPECT_FALSE(tx.outputs[0].message);
    EXPECT_EQ(tx.outputs[1].get_pubkey_hash(), key_hash(kMe));
    // The fee actually paid equals the estimate shown in the summary. The change is therefore
    // 200000000 - 100000000 - 35000 = 99965000.
    EXPECT_EQ(paid_fee(tx, 2 * kCoin), 35000);
    EXPECT_THAT(screen, HasSubstr("SUCCESSFUL TRANSACTION         ║\n╚════════════════════════════════════════╝\nTXID: " +
                                  tx.get_txid().to_hex() + "\n"));
    EXPECT_THAT(screen, Not(HasSubstr("Encrypted message included")));

    // The record stores the amount that left as a negative sum of payment and fee (-100035000). It
    // stays unconfirmed until the node says otherwise, and it is stamped with the script's clock.
    const auto record = s.app->wallet.get_transaction(tx.get_txid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->amount, -100035000);
    EXPECT_EQ(record->fee, 35000);
    EXPECT_FALSE(record->confirmed);
    EXPECT_EQ(record->timestamp, static_cast<uint64_t>(s.script->now));
}

// Each output holds 0.5 coin, so 1.2 coins plus the fee need all three. Three inputs cost 65000
// against 35000 for one, which fits 15000 for each further input.
TEST(WalletPayment, FeeCountsTheOutputsThatCoverTheAmountInTheNodesOrder) {
    WalletSession s(kMe);
    // In the node's order three outputs are needed; the builder spends in outpoint order.
    s.node.set_utxos({{txid_of(9), 0, kCoin / 2}, {txid_of(8), 0, kCoin / 2}, {txid_of(7), 0, kCoin / 2}});
    s.node.set_accept_transactions(true);
    const std::string screen = s.run("3\n" + address(kFriend) + "\n1.2\nn\ns\n\n0\n");
    EXPECT_THAT(screen, HasSubstr("  Fees (est): 0.00065000 ZMR\n"));
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].inputs.size(), 3u);
    // The three spent outputs total 3 * kCoin / 2 = 150000000 units.
    EXPECT_EQ(paid_fee(sent[0], 3 * kCoin / 2), 65000);
}

// With a message the fee rises from 35000 to 75000. That matches, like the 157400 for 512 bytes in
// LongMessageIsCut, 20000 plus 200 per byte on top of the plain payment.
TEST(WalletPayment, MessageEncryptedForTheRecipient) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 2 * kCoin}});
    s.node.set_public_key(address(kFriend), public_key(kFriend));
    s.node.set_accept_transactions(true);
    const std::string message(100, 'm');
    const std::string screen = s.run("3\n" + address(kFriend) + "\n1\ns\n" + message + "\ns\n\n0\n");
    // The summary previews only the first 30 bytes followed by "...", and gives the full length.
    EXPECT_THAT(screen, HasSubstr("  Fees (est): 0.00075000 ZMR\n  Message:    \"" + std::string(30, 'm') +
                                  "...\" (100 bytes)\n"));
    EXPECT_THAT(screen, HasSubstr("[Info] Obtaining the recipient's public key...\n"));
    EXPECT_THAT(screen, HasSubstr("Encrypted message included\nView in: Option 12 'Chats'\n"));
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].outputs[0].message);
    // Only the friend's private key opens the message, so it was encrypted to the key the node
    // reported for that address.
    EXPECT_EQ(crypto::decrypt_message(*sent[0].outputs[0].message, private_key(kFriend)), message);

    // One chat entry for the transaction, filed under the recipient.
    const auto chat = s.app->wallet.get_chat_with_address(address(kFriend));
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0].text, message);
    EXPECT_EQ(chat[0].txid, sent[0].get_txid());
    EXPECT_TRUE(chat[0].is_outgoing);
    // A fresh Wallet loaded with the test password sees the chat entry, so it was written to the
    // file and not only kept in memory.
    Wallet reloaded;
    ASSERT_TRUE(reloaded.load_from_file(kTestWalletFile, kTestPassword));
    EXPECT_EQ(reloaded.get_chat_with_address(address(kFriend)).size(), 1u);
}

// The node knows a key only for 0x55, so the lookup for the friend fails. The extra s in the
// script answers "Continue without the message?".
TEST(WalletPayment, MessageDroppedWhenTheRecipientHasNoKey) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 2 * kCoin}});
    s.node.set_public_key(address(0x55), public_key(0x55));  // none for the friend
    s.node.set_accept_transactions(true);
    const std::string screen = s.run("3\n" + address(kFriend) + "\n1\ns\n" + std::string(100, 'm') + "\ns\ns\n\n0\n");
    EXPECT_THAT(screen, HasSubstr("\nNo public key was found for the recipient.\n   The recipient must have sent at "
                                  "least one transaction\n   to reveal its public key.\n¿Continue without the message? "
                                  "(s/n): "));
    EXPECT_THAT(screen, Not(HasSubstr("Encrypted message included")));
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].outputs[0].message);
    // The fee stays at the 75000 estimated for a 100-byte message even though the message is
    // dropped.
    EXPECT_EQ(paid_fee(sent[0], 2 * kCoin), 75000);  // the fee of the message stays
    const auto record = s.app->wallet.get_transaction(sent[0].get_txid());
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->messages.empty());
}

// 600 bytes are cut to 512 before the fee is estimated. n at the confirmation aborts, so the node
// is never asked to accept.
TEST(WalletPayment, LongMessageIsCut) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 2 * kCoin}});
    const std::string screen = s.run("3\n" + address(kFriend) + "\n1\ns\n" + std::string(600, 'x') + "\nn\n\n0\n");
    // The cut is reported right after the prompt, on the same line where the input was read.
    EXPECT_THAT(screen, HasSubstr("Write your message (máx. 512 bytes): Message turned into 512 bytes.\n"));
    EXPECT_THAT(screen, HasSubstr("  Fees (est): 0.00157400 ZMR\n"));
    EXPECT_THAT(screen, HasSubstr("...\" (512 bytes)\n"));
    EXPECT_THAT(screen, HasSubstr("Transacton aborted.\n"));
}

// Each case runs in a fresh session, so neither funds nor records carry from one refusal to the
// next. The script is menu 3, the destination, the case's input, then 0 to leave.
TEST(WalletPayment, RefusalsLeaveTheWalletAsItWas) {
    struct Case {
        const char* name;
        std::string typed;  // after the menu choice and the destination
        std::vector<UtxoEntry> utxos;
        bool accept;
        std::string shown;
    };
    const std::vector<UtxoEntry> two_coins = {{txid_of(1), 0, 2 * kCoin}};
    const Case cases[] = {
        {"zero", "0\n\n", two_coins, true, "[Error] Amount must be grater than 0.\n"},
        {"not a number", "abc\n\n", two_coins, true, "[Error] Not an amount: \"abc\""},
        // A comma is not read as "1" with ",5" left over to answer the next question.
        {"decimal comma", "1,5\n\n", two_coins, true, "[Error] Not an amount: \"1,5\""},
        {"exponent", "1e3\n\n", two_coins, true, "[Error] Not an amount: \"1e3\""},
        {"negative", "-1\n\n", two_coins, true, "[Error] Amount must be grater than 0.\n"},
        {"too large", "99999999999999999999\n\n", two_coins, true, "[Error] Amount out of range.\n"},
        // Never rounded (to 0 units it would send nothing and pay the fee all the same).
        {"below one unit", "0.000000005\n\n", two_coins, true,
         "[Error] Too many decimals: \"0.000000005\" (at most 8; the smallest amount is 0.00000001 ZMR).\n"},
        {"y is no", "1\nn\ny\n\n", two_coins, true, "¿Confirm transaction? (s/n): Transacton aborted.\n"},
        {"no outputs", "1\nn\n\n\n", {}, true, "[Error] You don't have funds available to spend.\n"},
        // Said before the summary: nothing asks to confirm a payment that cannot be made.
        {"short of funds", "1\nn\n\n", {{txid_of(1), 0, kCoin / 2}}, true,
         "[2/4] Calculating fees...\n[Error] Insufficient funds: 1.00035000 ZMR are needed (amount and fee), "
         "0.50000000 ZMR can be spent.\n"},
        {"empty message", "1\ns\n\ns\n\n", two_coins, true,
         "[Error] Recipient public key required for encrypted messages\n"},
        // A rule no block can change; a refusal that gives no such rule is not a verdict.
        {"node refuses", "1\nn\ns\n\n", two_coins, false,
         "[Error] The node rejected the transaction: sendrawtransaction error: Transaction rejected: Invalid "
         "signature\n"},
    };
    // Every case must end back at the menu with no history, whatever step refused it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletSession s(kMe);
        s.node.set_utxos(c.utxos);
        s.node.set_accept_transactions(c.accept);
        if (!c.accept) {
            // sendrawtransaction is replaced by a handler that throws the chain's
            // invalid-signature refusal. The wallet is expected to relay that text after "The node
            // rejected the transaction: ".
            s.node.on("sendrawtransaction", [](const rpc::JsonValue&) -> rpc::JsonValue {
                throw std::runtime_error(test::refused_by_chain(refusal::kInvalidSignature));
            });
        }
        const std::string screen = s.run("3\n" + address(kFriend) + "\n" + c.typed + "0\n");
        EXPECT_THAT(screen, HasSubstr(c.shown));
        EXPECT_THAT(screen, Not(HasSubstr("SUCCESSFUL TRANSACTION")));
        // Only the short-of-funds case is required to stop before the summary. The other cases
        // refuse earlier or at the confirmation itself.
        if (std::string(c.name) == "short of funds") {
            EXPECT_THAT(screen, Not(HasSubstr("TRANSACTION SUMMARY")));
        }
        // An empty history shows that no record was written for a payment that did not go out.
        EXPECT_TRUE(s.app->wallet.get_transaction_history(10).empty());
        EXPECT_THAT(screen, HasSubstr("Wallet saved successfully"));  // the menu came back
    }
}

// A message-only transaction pays 11000 for 10 bytes, and the 10500 quoted below for 5 bytes fits
// 10000 plus 100 per byte. Its output carries no coin.
TEST(WalletMessage, TenBytesPayExactlyTheirPrice) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, kCoin}});
    s.node.set_public_key(address(kFriend), public_key(kFriend));
    s.node.set_accept_transactions(true);
    const std::string screen = s.run("4\n" + address(kFriend) + "\n0123456789\ns\n\n0\n");
    // The console order is summary, confirmation, then the key lookup and signing, numbered from
    // step 2.
    EXPECT_THAT(screen, HasSubstr("║             MESSAGE SUMMARY            ║\n╚════════════════════════════════════════╝\n"
                                  "  Destination:     " +
                                  address(kFriend) +
                                  "\n  Message:     \"0123456789\"\n  Length:    10 bytes\n  Fee:         0.00011000 "
                                  "ZMR\n\n¿Confirm message sending? (s/n): \n[2/4] Building message transaction...\n"
                                  "[Info] Obtaining the recipient's public key...\n[3/4] Signing message...\n"
                                  "[4/4] Propagating to the node...\n"));
    EXPECT_THAT(screen, HasSubstr("Your message has been encrypted and sent\nView in: Option 12 'Chats'\n"));
    const auto sent = s.node.sent_transactions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].outputs[0].value, 0);
    ASSERT_TRUE(sent[0].outputs[0].message);
    EXPECT_EQ(crypto::decrypt_message(*sent[0].outputs[0].message, private_key(kFriend)), "0123456789");
    EXPECT_EQ(paid_fee(sent[0], kCoin), 11000);
    const auto record = s.app->wallet.get_transaction(sent[0].get_txid());
    ASSERT_TRUE(record);
    // The record's amount is the fee alone, as a negative sum, because the output moves 0 units.
    EXPECT_EQ(record->amount, -11000);
    EXPECT_EQ(record->fee, 11000);
    EXPECT_EQ(record->messages, std::vector<std::string>{"0123456789"});
}

// funds_value defaults to one coin. Only the fee case lowers it, to 10000 units, which is below
// the 10500 that five bytes cost.
TEST(WalletMessage, Refusals) {
    struct Case {
        const char* name;
        std::string typed;
        bool key_known;
        bool funds;
        std::string shown;
        int64_t funds_value = kCoin;
    };
    const Case cases[] = {
        {"empty", "\n\n\n", true, true, "[Error] The message cannot be empty..\n"},
        // The fee of five bytes is 0.00010500: refused before the summary asks to confirm.
        {"fee above what can be spent", "hello\n\n", true, true,
         "[1/4] Consulting UTXOs to pay fees...\n[Error] Insufficient funds: 0.00010500 ZMR are needed (amount and "
         "fee), 0.00010000 ZMR can be spent.\n",
         10000},
        {"no funds", "hello\n\n\n", true, false, "[Error] You need funds to pay the message fees.\n"},
        {"no key", "hello\ns\n\n", false, true,
         "\nNo public key was found for the recipient.\n   The recipient must have sent at least one transaction\n  "
         "to reveal its public key.\n"},
        {"declined", "hello\nn\n\n", true, true, "Transaction aborted.\n"},
        {"cut", std::string(600, 'z') + "\nn\n\n", true, true, "Message turned into 512 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletSession s(kMe);
        // Without funds the node reports no outputs at all, not an empty-valued one.
        if (c.funds) s.node.set_utxos({{txid_of(1), 0, c.funds_value}});
        if (c.key_known) s.node.set_public_key(address(kFriend), public_key(kFriend));
        s.node.set_accept_transactions(true);
        const std::string screen = s.run("4\n" + address(kFriend) + "\n" + c.typed + "0\n");
        EXPECT_THAT(screen, HasSubstr(c.shown));
        // The lowered funds_value marks the fee case, which must refuse before the summary.
        if (c.funds_value != kCoin) {
            EXPECT_THAT(screen, Not(HasSubstr("MESSAGE SUMMARY")));
        }
        // No case may reach the node: the list of sent transactions stays empty as well as the
        // history.
        EXPECT_TRUE(s.node.sent_transactions().empty());
        EXPECT_TRUE(s.app->wallet.get_transaction_history(10).empty());
    }
}

// The script's two answers, 2 and then 0, are used up by the two label lookups that match two
// contacts.
TEST(WalletDestination, AddressesAndLabels) {
    WalletSession s(kMe);
    // Answers to the two "Select (number): " prompts below.
    WalletApp& app = s.start("2\n0\n", false);
    app.wallet.add_address_book_entry(address(0x44), "Alice", "");
    app.wallet.add_address_book_entry(address(0x45), "bob", "");
    app.wallet.add_address_book_entry(address(0x46), "Bob", "");
    app.wallet.add_address_book_entry(address(0x47), address(0x48), "");  // a label that is an address

    // A string that parses as an address is returned as it stands, even though it is also the
    // label of 0x47.
    EXPECT_EQ(app.resolve_address_or_label(address(0x48)), address(0x48));
    // Labels match regardless of case: "alice" finds "Alice", and the match is announced with its
    // address.
    EXPECT_EQ(app.resolve_address_or_label("alice"), address(0x44));
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("  Contact found: Alice → " + address(0x44) + "\n"));

    // Candidates are listed in address order, so the expected numbering is found by sorting.
    // Answer 2 picks the second.
    std::vector<std::string> bobs = {address(0x45), address(0x46)};
    std::sort(bobs.begin(), bobs.end());
    EXPECT_EQ(app.resolve_address_or_label("BOB"), bobs[1]);
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("\nThere are 2 contacts with the label \"BOB\":\n  1. " + bobs[0] +
                                                  "\n  2. " + bobs[1] + "\nSelect (number): "));
    // Answer 0 to the same question yields an empty result, which callers take as no destination.
    EXPECT_EQ(app.resolve_address_or_label("bob"), "");  // answered 0

    // An unknown label also yields empty, and the screen then lists the available contacts.
    EXPECT_EQ(app.resolve_address_or_label("carol"), "");
    EXPECT_THAT(strip_ansi(s.screen()),
                HasSubstr("\n \"carol\" not a valid address it does not match with any contact in the address book.\n"
                          "   Available contacts:\n"));
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("\n     • Alice (" + address(0x44) + ")\n"));
}

// With no contacts at all the refusal changes wording and points to the address book option
// instead of listing contacts.
TEST(WalletDestination, EmptyBook) {
    WalletSession s(kMe);
    WalletApp& app = s.start("", false);
    EXPECT_EQ(app.resolve_address_or_label("carol"), "");
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("\n \"carol\" not a valid address your book address is empty.\n   Use "
                                                  "a Zelmor address or add a label to the addressin the option 6.\n"));
}
