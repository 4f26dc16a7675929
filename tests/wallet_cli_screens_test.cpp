// The console wallet's local screens: history, chats, address book and wallet information.

#include "core/crypto.h"
#include "support/wallet_console.h"
#include "wallet/wallet.h"
#include "wallet_cli/console.h"
#include "znft/znft_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

using namespace zelmor;
using namespace zelmor::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The record's tx carries only type and timestamp. record(t, ...) with the same t and type
// therefore rebuilds the same txid, which is how the tests below find an entry on screen, whatever
// amount they pass.
WalletTx record(uint64_t timestamp, int64_t amount, int64_t fee = 0, bool confirmed = false, int32_t confirmations = 0,
                uint8_t type = TRANSFER) {
    WalletTx r;
    r.tx.type = type;
    r.tx.timestamp = timestamp;  // makes each id different
    r.timestamp = timestamp;
    r.amount = amount;
    r.fee = fee;
    r.confirmed = confirmed;
    r.confirmations = confirmations;
    return r;
}

// Each message gets its own txid from id. amount is the coin that travelled with it, shown beside
// the text in a conversation.
ChatMessage chat(const std::string& from, const std::string& to, const std::string& text, uint64_t when,
                 bool outgoing, int64_t amount, uint8_t id) {
    ChatMessage m;
    m.from_address = from;
    m.to_address = to;
    m.text = text;
    m.timestamp = when;
    m.is_outgoing = outgoing;
    m.amount = amount;
    m.txid = txid_of(id);
    return m;
}

// Sets TZ to UTC for its lifetime so printed times do not depend on the machine, e.g. 1700000000
// prints as 2023-11-14 22:13. On destruction it restores the previous value, or unsets it if there
// was none. tzset is called each time so the C library rereads TZ.
class UtcClock {
public:
    UtcClock() {
        const char* tz = std::getenv("TZ");
        if (tz) saved_ = tz;
        // had_ tells an unset TZ apart from one set to an empty string, so the destructor puts
        // back exactly what it found.
        had_ = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~UtcClock() {
        if (had_) ::setenv("TZ", saved_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

}  // namespace

TEST(WalletHistory, EmptyHistoryPointsToSynchronisation) {
    WalletSession s(kMe);
    EXPECT_THAT(s.run("5\n\n0\n", false), HasSubstr("TRANSACTION HISTORY          ║\n╚════════════════════════════════════════╝\n"
                                                    "\nThere are no locally saved transactions.\n"
                                                    "\nTry to use option 7 to synchronize with the node.\n"));
}

// Eleven records are made, so the first page of ten leaves out exactly the oldest one.
TEST(WalletHistory, TenNewestWithTheirKinds) {
    WalletSession s(kMe);
    // Enter at the question for older ones goes back to the menu.
    WalletApp& app = s.start("5\n\n\n0\n", false);
    WalletTx oldest = record(100, 5, 0, true, 20);  // the oldest: not shown
    oldest.block_height = 1;
    app.wallet.add_transaction(oldest);
    for (uint64_t t = 101; t <= 107; ++t) app.wallet.add_transaction(record(t, 1));
    WalletTx sent = record(108, 0, 35000, true, 3);
    sent.block_height = 18;
    sent.messages = {"one", "two"};
    app.wallet.add_transaction(sent);
    app.wallet.add_transaction(record(109, 5000000000, 0, false, 0, COINBASE));
    // -100035000 with a 35000 fee is shown below as a 1.00000000 ZMR payment, with the fee on its
    // own line.
    WalletTx paid = record(110, -100035000, 35000, true, 12);
    paid.block_height = 9;  // an older block than `sent`'s, with a later clock
    app.wallet.add_transaction(paid);
    const size_t begin = s.screen().size();
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    // Each entry starts after a rule of 38 box-drawing dashes. The payment's TXID directly after
    // one shows where its entry begins.
    const std::string rule = "\n" + wallet_cli::repeat("─", 38) + "\n";
    EXPECT_THAT(screen, HasSubstr("\nLast 10 transactions:\n\n"));
    EXPECT_THAT(screen, HasSubstr("\n1 older transactions. m and Enter shows the next 1; Enter goes back: "));
    EXPECT_EQ(count_of(screen, "TXID:     "), 10u);
    // The oldest record's txid is rebuilt from its timestamp alone, since the amount is not part
    // of the tx.
    EXPECT_THAT(screen, Not(HasSubstr(record(100, 5).tx.get_txid().to_hex())));
    EXPECT_THAT(screen, HasSubstr(rule + "TXID:     " + record(110, 0).tx.get_txid().to_hex() +
                                  "\nType:     SENT\nAmount: 1.00000000 ZMR\nFee:      0.00035000 ZMR\n"
                                  "Status:   Confirmed (12 conf)\n"));
    EXPECT_THAT(screen, HasSubstr("\nType:     MINED (Coinbase)\nAmount: 50.00000000 ZMR\nStatus:   Pending\n"));
    EXPECT_THAT(screen, HasSubstr("\nType:     SENT\nAmount: 0.00000000 ZMR\nFee:      0.00035000 ZMR\n"
                                  "Status:   Confirmed (3 conf)\nMessage: \"one\"\"two\"\n"));
    EXPECT_THAT(screen, HasSubstr("\nType:     RECIBED\nAmount: 0.00000001 ZMR\nStatus:   Pending\n"));
    // Pending records first, then the newest block first.
    EXPECT_LT(screen.find(record(109, 0, 0, false, 0, COINBASE).tx.get_txid().to_hex()),
              screen.find(record(101, 0).tx.get_txid().to_hex()));
    EXPECT_LT(screen.find(record(101, 0).tx.get_txid().to_hex()), screen.find(sent.tx.get_txid().to_hex()));
    EXPECT_LT(screen.find(sent.tx.get_txid().to_hex()), screen.find(paid.tx.get_txid().to_hex()));
}

// Older records are a page away: m shows the next ten, and the list ends where the records do.
TEST(WalletHistory, OlderTransactionsTenAtATime) {
    // Twenty-three records fill pages of 10, 10 and 3. m and M are both accepted as "more".
    WalletSession s(kMe);
    WalletApp& app = s.start("5\nm\nM\n\n0\n", false);
    for (uint64_t t = 1; t <= 23; ++t) app.wallet.add_transaction(record(t, static_cast<int64_t>(t)));
    const size_t begin = s.screen().size();
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));
    EXPECT_EQ(count_of(screen, "TXID:     "), 23u);
    EXPECT_THAT(screen, HasSubstr("\n13 older transactions. m and Enter shows the next 10; Enter goes back: "
                                  "\nTransactions 11 to 20 of 23:\n\n"));
    EXPECT_THAT(screen, HasSubstr("\n3 older transactions. m and Enter shows the next 3; Enter goes back: "
                                  "\nTransactions 21 to 23 of 23:\n\n"));
    // Newest first: record 13 opens the second page and precedes 12.
    EXPECT_LT(screen.find(record(13, 0).tx.get_txid().to_hex()), screen.find(record(12, 0).tx.get_txid().to_hex()));
    // No question follows the last page, so only two prompts appear for three pages.
    EXPECT_EQ(count_of(screen, "Enter goes back: "), 2u);
    EXPECT_THAT(screen, HasSubstr("Amount: 0.00000001 ZMR"));  // the oldest, on the last page
}

// A file offer travels as a message whose bytes are the signed announcement: History and Chats
// show the file it offers, never its bytes, and never "SENT" on the receiving side.
TEST(WalletHistory, FileOfferIsShownAsTheFileItOffers) {
    // The script shows History, goes back, opens Chats, declines to connect, opens conversation 1,
    // then leaves.
    WalletSession s(kMe);
    WalletApp& app = s.start("5\n\n12\nn\n1\n\n0\n", false);
    const std::string sender = address(0x44);
    znft::ZnftControlPayload payload;
    payload.transfer_id = znft::TransferId::generate();
    // 300 * 1024 bytes are shown as 300 KB.
    payload.file_size = 300 * 1024;
    payload.total_chunks = 5;
    const std::string name = "big\xE2\x80\xAE" "nib.exe";  // a right-to-left override in the name
    payload.name_len = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), payload.file_name.begin());
    for (size_t i = 0; i < payload.enc_file_key.size(); ++i) payload.enc_file_key[i] = static_cast<uint8_t>(i);
    // The signature is 70 bytes of 0x30. The encoded offer contains a zero byte, checked just
    // below.
    const std::string offer = znft::ZnftManager::encode_control_payload_message(payload, std::vector<uint8_t>(70, 0x30));
    ASSERT_NE(offer.find('\0'), std::string::npos);  // binary, as on the chain

    WalletTx r;
    TxIn in;
    in.prevout = OutPoint(txid_of(9), 0);
    // The sender is known only from the input's public key, here 0x44's, and is expected on screen
    // as 0x44's address.
    in.pubkey = public_key(0x44);
    r.tx.inputs.push_back(in);
    // The single output pays this wallet's own key hash, which makes the record a received one.
    r.tx.outputs.push_back(TxOut(0, crypto::hash160(public_key(kMe))));
    r.amount = 0;  // an offer moves no coin to the recipient
    r.confirmed = true;
    r.confirmations = 1;
    r.timestamp = 1700000000;
    r.messages = {offer};
    app.wallet.add_transaction(r);
    const size_t begin = s.screen().size();
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));

    // The override character is absent from the expected name, so the name is shown without it.
    const std::string line = "File offer: bignib.exe (300 KB)";
    EXPECT_THAT(screen, HasSubstr("Type:     RECIBED\nAmount: 0.00000000 ZMR\nStatus:   Confirmed (1 conf)\n" + line +
                                  " from " + sender + "\n"));
    // The Chats list previews the offer by the same description as History, not by its raw bytes.
    EXPECT_THAT(screen, HasSubstr("   Message: 1 | Last: " + line + "\n"));
    EXPECT_THAT(screen, HasSubstr("📥 " + line + " from " + sender + "\n"));
    EXPECT_THAT(screen, Not(HasSubstr("SENT")));
    EXPECT_THAT(screen, Not(HasSubstr("ZNFT\xEF\xBF\xBD")));  // the magic, then its version byte
    EXPECT_THAT(screen, Not(HasSubstr("Message: \"")));
}

TEST(WalletChats, ListPreviewAndOneConversation) {
    UtcClock utc;
    WalletSession s(kMe);
    // Offline: decline to connect, then open conversation 1.
    WalletApp& app = s.start("12\nn\n1\n\n12\nn\n5\n\n12\nn\n-1\n\n0\n", false);
    const std::string me = address(kMe);
    const std::string alice = address(0x44);
    const std::string other = address(0x45);
    app.wallet.add_address_book_entry(alice, "Alice", "");
    // Only the 40-byte text fits the preview whole. The 41-byte one is cut to 37 bytes plus "...".
    app.wallet.add_chat_message(chat(alice, me, "hi there", 1700000000, false, 250000000, 1));
    app.wallet.add_chat_message(chat(me, alice, std::string(40, 'x'), 1700000060, true, 0, 2));
    app.wallet.add_chat_message(chat(me, other, std::string(41, 'y'), 1700000120, true, 100000000, 3));
    const size_t begin = s.screen().size();
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));

    EXPECT_THAT(screen, HasSubstr("\n  The wallet is not connected to any node.\n  ¿Do you want to connect to one now? (s/n): "));
    std::vector<std::string> order = {alice, other};
    std::sort(order.begin(), order.end());
    const std::string alice_entry = "Alice (" + alice + ")\n   Message: 2 | Last: \"" + std::string(40, 'x') + "\"\n\n";
    // Conversations are listed in address order, so the expected list is built from the sorted
    // pair.
    const std::string other_entry = other + "\n   Message: 1 | Last: \"" + std::string(37, 'y') + "...\"\n\n";
    EXPECT_THAT(screen, HasSubstr("\nChats (2):\n\n1. " + (order[0] == alice ? alice_entry : other_entry) + "2. " +
                                  (order[0] == alice ? other_entry : alice_entry) +
                                  "Select a conversation (0 to return): "));
    // Only the first answer (1) opens a conversation; 5 and -1 return.
    EXPECT_EQ(count_of(screen, "║   Chat with: "), 1u);
    if (order[0] == alice) {
        // Outgoing lines are pushed right by leading spaces, and incoming ones show the coin as "←
        // 2.50000000 ZMR". The minutes 22:13 and 22:14 come from timestamps 60 seconds apart.
        EXPECT_THAT(screen, HasSubstr("║   Chat with: Alice" + std::string(19, ' ') + "║\n╚════════════════════════════════════════╝\n"
                                      "Address: " + alice + "\n\n"
                                      "[2023-11-14 22:13]\n ← 2.50000000 ZMR\n📥 \"hi there\"\n\n" +
                                      std::string(37, ' ') + "[2023-11-14 22:14]\n" + std::string(36, ' ') + "📤 \"" +
                                      std::string(40, 'x') + "\"\n\n"));
    } else {
        // The conversation with the other address shows its time of 1700000120 as 22:15, and its
        // coin as "1.00000000 ZMR →" on the right.
        EXPECT_THAT(screen, HasSubstr("║   Chat with: " + other + "║\n"));
        EXPECT_THAT(screen, HasSubstr(std::string(37, ' ') + "[2023-11-14 22:15]\n" + std::string(27, ' ') +
                                      "1.00000000 ZMR →\n" + std::string(36, ' ') + "📤 \""));
    }
}

TEST(WalletChats, NoChats) {
    WalletSession s(kMe);
    EXPECT_THAT(s.run("12\nn\n\n0\n", false), HasSubstr("CHATS                  ║\n╚════════════════════════════════════════╝\n"
                                                       "\nThere are not chats\n"));
}

TEST(WalletAddressBook, AddReplaceViewDelete) {
    WalletSession s(kMe);
    const std::string a = address(0x44);
    // The script enters an invalid address, an empty label, Alice with notes, then Alice B with no
    // notes, lists the book, deletes 0x55's address, types x and 7, and leaves.
    const std::string script = "6\n"
                               "2\nnot an address\n"
                               "2\n" + a + "\n\n"
                               "2\n" + a + "\nAlice\nmet at the fair\n"
                               "2\n" + a + "\nAlice B\n\n"
                               "1\n"
                               "3\n" + address(0x55) + "\n"
                               "x\n7\n0\n\n\n0\n";
    const std::string screen = s.run(script, false);
    EXPECT_THAT(screen, HasSubstr("\nAddress: Invalid address\n"));
    EXPECT_THAT(screen, HasSubstr("Label: The label cannot be empty\n"));
    EXPECT_THAT(screen, HasSubstr("Notes (optional): Contact \"Alice\" added\n"));
    EXPECT_THAT(screen, HasSubstr("\nContacts (1):\n\n" + wallet_cli::repeat("─", 37) + "\nAlice B\n  " + a + "\n\n╔"));
    EXPECT_THAT(screen, HasSubstr("\nAddress to delete: Contact deleted\n"));
    // The title appears once for each of the nine times the book menu is drawn.
    EXPECT_EQ(count_of(screen, "ADDRESS BOOK"), 9u);  // the letter and 7 show the menu again

    Wallet reloaded;
    ASSERT_TRUE(reloaded.load_from_file(kTestWalletFile, kTestPassword));
    const auto entry = reloaded.get_address_book_entry(a);
    ASSERT_TRUE(entry);
    // Entering the same address again replaces the whole entry: the new label and also the empty
    // notes.
    EXPECT_EQ(entry->label, "Alice B");
    EXPECT_EQ(entry->notes, "");
}

TEST(WalletAddressBook, NotesAndDeletion) {
    WalletSession s(kMe);
    const std::string a = address(0x44);
    // The contact is added with notes, listed, deleted, and listed again, which shows the empty
    // book.
    const std::string screen = s.run("6\n2\n" + a + "\nAlice\nmet at the fair\n1\n3\n" + a + "\n1\n0\n\n\n0\n", false);
    EXPECT_THAT(screen, HasSubstr("\nAlice\n  " + a + "\n  Notas: met at the fair\n"));
    EXPECT_THAT(screen, HasSubstr("\nEmpty book.\n"));
    Wallet reloaded;
    ASSERT_TRUE(reloaded.load_from_file(kTestWalletFile, kTestPassword));
    // The deletion reached the saved file, not only the open wallet.
    EXPECT_TRUE(reloaded.get_address_book().empty());
}

TEST(WalletInformation, IdentityUri) {
    WalletSession s(kMe);
    const std::string screen = s.run("9\n\n0\n", false);
    // The identity URI joins the address with the hex public key, so others get both from one
    // string.
    EXPECT_THAT(screen, HasSubstr("WALLET INFORMATION           ║\n╚════════════════════════════════════════╝\n"
                                  "File:   zelmor_wallet.dat\nAddress: " + address(kMe) + "\nLabel:  Test wallet\n"
                                  "\nIdentity URI (share this so others can message you):\n  zelmor:" +
                                  address(kMe) + "?pk=" + crypto::bytes_to_hex(public_key(kMe)) + "\n"));
}
