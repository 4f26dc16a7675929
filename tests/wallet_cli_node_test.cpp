// The console wallet against a scripted node: connecting, importing the node's list of the
// wallet's transactions, synchronising, the balance and node screens.

#include "core/crypto.h"
#include "support/loopback.h"
#include "support/wallet_console.h"
#include "wallet/wallet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace zelmor;
using namespace zelmor::test;
using rpc::JsonValue;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A payment from kFriend to this wallet, its first output carrying `text` for this wallet.
Transaction payment_with_message(int64_t amount, const std::string& text) {
    // create_standard_tx reports failure only through `error`; the funding coin holds amount plus
    // 100000 against a fee of 20000, and the message is passed only when `text` is non-empty,
    // together with this wallet's public key.
    std::string error;
    Transaction tx = Transaction::create_standard_tx(private_key(kFriend), public_key(kFriend), address(kMe), amount,
                                                     {coin(0x51, 0, amount + 100000, kFriend)}, 20000,
                                                     text.empty() ? std::nullopt : std::optional<std::string>(text),
                                                     public_key(kMe), error);
    // An empty input list is read as the builder's failure, so a test stops here with its error
    // text instead of handing the scripted node a transaction that cannot be used.
    if (tx.inputs.empty()) throw std::runtime_error("test payment: " + error);
    return tx;
}

// Builds one entry of the node's transaction list, with the amount in coins as a double;
// has_message is written only when it is not null, so passing JsonValue() gives an entry without
// that field.
JsonValue list_item(const std::string& hex, double amount, double confirmations, double height, double time,
                    const JsonValue& has_message) {
    JsonValue item;
    item.set("hex", JsonValue(hex));
    item.set("amount", JsonValue(amount));
    item.set("confirmations", JsonValue(confirmations));
    item.set("blockheight", JsonValue(height));
    item.set("time", JsonValue(time));
    if (!has_message.is_null()) item.set("has_message", has_message);
    return item;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so comparing
// before and after also notices a file that appears or vanishes.
std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// Two entries: a received payment with 3 confirmations and a message, and a payment out with 0
// confirmations and no has_message field. The import must load both, mark only the first
// confirmed, and save the chat it builds from the decrypted message.
TEST(WalletNode, StartUpConnectsAndImportsTheNodesList) {
    WalletSession s(kMe);
    const Transaction received = payment_with_message(29000000, "hola");
    Transaction paid = payment_with_message(150000000, "");
    s.node.set_transactions(array_of({
        list_item(crypto::bytes_to_hex(received.serialize()), 0.29, 3, 7, 1600000000, JsonValue(true)),
        list_item(crypto::bytes_to_hex(paid.serialize()), -1.5, 0, 0, 1600000100, JsonValue()),
    }));
    WalletApp& app = s.start("");
    EXPECT_TRUE(app.connected);
    const std::string port = std::to_string(s.node.port());
    EXPECT_THAT(s.screen(), HasSubstr("[System] Connected to 127.0.0.1:" + port +
                                      "\n[System] Sincronizando automáticamente...\n\x1b[1;36m  Auto-sync: 2 "
                                      "loaded transactions\n\x1b[0m"));

    const auto first = app.wallet.get_transaction(received.get_txid());
    ASSERT_TRUE(first);
    // The node wrote 0.29 coins; only an import that lands on exactly 29000000 units passes.
    EXPECT_EQ(first->amount, 29000000);  // 0.29 coins as the node wrote them, not one unit less
    EXPECT_TRUE(first->confirmed);
    EXPECT_EQ(first->confirmations, 3);
    EXPECT_EQ(first->block_height, 7u);
    EXPECT_EQ(first->timestamp, 1600000000u);
    EXPECT_EQ(first->fee, 0);
    EXPECT_EQ(first->messages, std::vector<std::string>{"hola"});
    const auto second = app.wallet.get_transaction(paid.get_txid());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->amount, -150000000);
    EXPECT_FALSE(second->confirmed);
    EXPECT_TRUE(second->messages.empty());

    // The chat the import made is in the saved file.
    Wallet reloaded;
    ASSERT_TRUE(reloaded.load_from_file(kTestWalletFile, kTestPassword));
    const auto chat = reloaded.get_chat_with_address(address(kFriend));
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0].text, "hola");
}

// The node's coins have six significant digits; its units are exact, and what the wallet wrote
// down when it sent (amount and fee) stays whatever the node says.
TEST(WalletNode, ImportReadsExactUnitsAndKeepsTheWalletsOwnRecord) {
    WalletSession s(kMe);
    const Transaction received = payment_with_message(12345678912, "");
    const Transaction older = payment_with_message(100060600, "");
    const Transaction own = payment_with_message(100000000, "");  // stands for one this wallet sent
    JsonValue exact = list_item(crypto::bytes_to_hex(received.serialize()), 123.457, 2, 9, 1600000000, JsonValue());
    exact.set("amount_satoshis", JsonValue(12345678912.0));
    JsonValue coins_only =
        list_item(crypto::bytes_to_hex(older.serialize()), -1.00061, 3, 8, 1600000000, JsonValue());
    JsonValue sent = list_item(crypto::bytes_to_hex(own.serialize()), -1.00061, 2, 9, 1600000000, JsonValue());
    sent.set("amount_satoshis", JsonValue(-100060600.0));
    s.node.set_transactions(array_of({exact, sent, coins_only}));

    // The menu input is option 5, whose listing the checks below read; it runs only after the
    // local record is added and the connection below is made.
    WalletApp& app = s.start("5\n\n0\n", false);
    WalletTx local;
    local.tx = own;
    local.amount = -100060600;
    local.fee = 60600;
    local.timestamp = 1600000000;
    local.messages = {"what I wrote"};
    // Adding the local record before test_connection means the import meets an entry the wallet
    // already holds for `own`.
    app.wallet.add_transaction(local);
    app.rpc_host = "127.0.0.1";
    // The connection is made here, after the local record exists, so the import sees it.
    ASSERT_TRUE(app.test_connection());
    // Only output written from here on is checked, which leaves out the start-up screens.
    const size_t begin = s.screen().size();
    app.run();
    const std::string screen = strip_ansi(s.screen().substr(begin));

    EXPECT_EQ(app.wallet.get_transaction(received.get_txid())->amount, 12345678912);
    EXPECT_EQ(app.wallet.get_transaction(older.get_txid())->amount, -100061000);  // an older node: coins only
    const auto mine = app.wallet.get_transaction(own.get_txid());
    ASSERT_TRUE(mine);
    // The local figures win over the node's -100060600 units, although they are equal here; the
    // fee 60600 comes only from the local record.
    EXPECT_EQ(mine->amount, -100060600);
    EXPECT_EQ(mine->fee, 60600);
    EXPECT_TRUE(mine->confirmed);
    EXPECT_EQ(mine->messages, std::vector<std::string>{"what I wrote"});
    EXPECT_THAT(screen, HasSubstr("Type:     RECIBED\nAmount: 123.45678912 ZMR\nStatus:   Confirmed (2 conf)\n"));
    // What the recipient got, the fee beside it: not the two added up.
    EXPECT_THAT(screen, HasSubstr("Type:     SENT\nAmount: 1.00000000 ZMR\nFee:      0.00060600 ZMR\n"
                                  "Status:   Confirmed (2 conf)\nMessage: \"what I wrote\"\n"));
    // In the node's order (newest first) within block 9: the received payment is the later one.
    EXPECT_LT(screen.find(received.get_txid().to_hex()), screen.find(own.get_txid().to_hex()));
    // The node's list order is kept: received, then own, then older.
    EXPECT_LT(screen.find(own.get_txid().to_hex()), screen.find(older.get_txid().to_hex()));
}

// Four ways the start-up list can fail: no answer, a non-array, undecodable hex, and bytes too
// short for a transaction. In every case the wallet stays connected, prints neither Auto-sync nor
// an error, and leaves the wallet file byte for byte as it was.
TEST(WalletNode, StartUpImportFailuresAreSilent) {
    struct Case {
        const char* name;
        bool answer;
        JsonValue list;
    };
    const Case cases[] = {
        {"no listtransactions", false, JsonValue()},
        {"not an array", true, JsonValue("nope")},
        {"bad hex", true, array_of({list_item("zz", 1, 1, 1, 1, JsonValue(false))})},
        {"short transaction", true, array_of({list_item("0102", 1, 1, 1, 1, JsonValue(false))})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WalletSession s(kMe);
        // When `answer` is false the node is given no list, so listtransactions goes unanswered.
        if (c.answer) s.node.set_transactions(c.list);
        const std::string before = file_bytes(kTestWalletFile);
        WalletApp& app = s.start("");
        EXPECT_TRUE(app.connected);
        EXPECT_THAT(s.screen(), Not(HasSubstr("Auto-sync")));
        EXPECT_THAT(s.screen(), Not(HasSubstr("[Error]")));
        EXPECT_EQ(file_bytes(kTestWalletFile), before);  // nothing saved
    }
}

// Nothing listens on the port, so the constructor reports the failure and leaves the wallet
// offline. It still keeps an RPC client, whereas a failed connect from the menu drops it (see
// ConnectionScreenRefusals).
TEST(WalletNode, NodeDownAtStartLeavesTheWalletOffline) {
    ScratchDir dir;
    write_wallet_file(kTestWalletFile, private_key(kMe), kTestPassword);
    const uint16_t port = free_loopback_port();  // nobody listens there
    // The password is the only line of input the script supplies.
    ConsoleScript script(kTestPassword + "\n");
    WalletApp app(kTestWalletFile, "127.0.0.1", port, true, script.io());
    EXPECT_FALSE(app.connected);
    EXPECT_TRUE(app.rpc);
    EXPECT_THAT(script.out.str(), HasSubstr("\x1b[1;33m[System] Could not connect to the node in 127.0.0.1:" +
                                            std::to_string(port) + ".\n         Failed to connect to RPC server at "
                                            "127.0.0.1:" + std::to_string(port) + "\n         Make sure zelmord is "
                                            "running!\n"));
}

// Three UTXOs of 50000000 units each give "Available UTXOs: 3", and the balance of 150000000 is
// shown as 1.50000000 ZMR; the height 42 is the scripted node's own.
TEST(WalletNode, SynchronisationSteps) {
    WalletSession s(kMe);
    s.node.set_balance(150000000);
    s.node.set_utxos({{txid_of(1), 0, 50000000}, {txid_of(2), 1, 50000000}, {txid_of(3), 0, 50000000}});
    s.node.set_transactions(array_of({}));
    const std::string screen = s.run("7\n\n0\n");
    EXPECT_THAT(screen, HasSubstr("║      Synchronizing with the node       ║\n╚════════════════════════════════════════╝\n"
                                  "\n[1/4] Consulting height of the blockchain...\n"
                                  "      Blocks on the network: 42\n"
                                  "[2/4] Updating balance and UTXOs...\n"
                                  "      Balance synchronized: 1.50000000 ZMR\n"
                                  "      Available UTXOs:    3\n"
                                  "[3/4] Scanning transactions...\n"
                                  "      Transactions processed: 0\n"
                                  "      Decrypted messages:  0\n"
                                  "[4/4] Cleaning temporary data...\n"
                                  "\n✓ SYNCHRONIZATION COMPLETED\n"));
}

// With only the height answered, steps 2 and 3 print no detail lines, yet the synchronisation
// still reaches the completion banner.
TEST(WalletNode, SynchronisationWithoutBalanceOrListStillCompletes) {
    WalletSession s(kMe);  // the node answers only the height
    const std::string screen = s.run("7\n\n0\n");
    EXPECT_THAT(screen, HasSubstr("      Blocks on the network: 42\n"
                                  "[2/4] Updating balance and UTXOs...\n"
                                  "[3/4] Scanning transactions...\n"
                                  "[4/4] Cleaning temporary data...\n"
                                  "\n✓ SYNCHRONIZATION COMPLETED\n"));
}

// `two` carries messages on outputs 0 and 1, and `plain` claims has_message but carries none. The
// count is per transaction with a message, so it is 1, not 2 or 3, while the history shows both
// texts of `two` side by side.
TEST(WalletNode, SynchronisationCountsMessagesOncePerTransaction) {
    WalletSession s(kMe);
    Transaction two = payment_with_message(10000000, "first");
    two.outputs[1].message = crypto::encrypt_message("second", public_key(kMe));
    // Changing an output invalidates the cached txid; resetting it makes the serialised bytes and
    // the txid agree again.
    two.cached_txid.reset();
    const Transaction plain = payment_with_message(20000000, "");
    s.node.set_transactions(array_of({
        list_item(crypto::bytes_to_hex(two.serialize()), 0.1, 1, 5, 1600000000, JsonValue(true)),
        list_item(crypto::bytes_to_hex(plain.serialize()), 0.2, 1, 5, 1600000001, JsonValue(true)),
    }));
    const std::string screen = s.run("7\n\n5\n\n0\n");
    EXPECT_THAT(screen, HasSubstr("      Transactions processed: 2\n      Decrypted messages:  1\n"));
    EXPECT_THAT(screen, HasSubstr("Message: \"first\"\"second\"\n"));
}

// "00" decodes to one byte, too short to parse. Unlike the silent start-up import, synchronising
// reports the failure and never prints the completion banner.
TEST(WalletNode, SynchronisationStopsAtATransactionThatDoesNotParse) {
    WalletSession s(kMe);
    s.node.set_transactions(array_of({list_item("00", 1, 1, 1, 1, JsonValue(false))}));
    const std::string screen = s.run("7\n\n0\n");
    EXPECT_THAT(screen, HasSubstr("[3/4] Scanning transactions...\n[Error] Synchronization failure: Not enough data"));
    EXPECT_THAT(screen, Not(HasSubstr("SYNCHRONIZATION COMPLETED")));
}

// The throwing handler is installed after start, so the start-up connection succeeds and only the
// synchronisation run by option 7 meets it.
TEST(WalletNode, HeightUnansweredStopsTheSynchronisation) {
    WalletSession s(kMe);
    WalletApp& app = s.start("7\n\n0\n");
    s.node.on("getblockcount", [](const JsonValue&) -> JsonValue { throw std::runtime_error("busy"); });
    app.run();
    EXPECT_THAT(strip_ansi(s.screen()), HasSubstr("[Error] The blockchain height could not be obtained.\n"));
    // A node that answers with an error does not take the wallet offline, unlike one that stops
    // answering.
    EXPECT_TRUE(app.connected);
}

// Option 1 shows the balance sheet and option 10 the node screen; the header's status line is
// checked too.
TEST(WalletNode, BalanceAndNodeScreens) {
    WalletSession s(kMe);
    s.node.set_balance(150000000);
    s.node.set_utxos({{txid_of(1), 0, 150000000}});
    const std::string screen = s.run("1\n\n10\n\n0\n");
    EXPECT_THAT(screen, HasSubstr("║         DETAILED BALANCE SHEET         ║\n╚════════════════════════════════════════╝\n"
                                  "  Available: 1.50000000 ZMR\n  UTXOs:      1 confirmed outputs\n"));
    EXPECT_THAT(screen, HasSubstr("Height:  42 blocks\nNode:    127.0.0.1:" + std::to_string(s.node.port()) +
                                  "\nStatus:  Connected\n"));
    EXPECT_THAT(screen, HasSubstr(" Status: CONNECTED (Node: 127.0.0.1:" + std::to_string(s.node.port()) + ")"));
}

// The node is given no balance, so the balance request goes unanswered and the screen reports it.
TEST(WalletNode, BalanceUnanswered) {
    WalletSession s(kMe);
    EXPECT_THAT(s.run("1\n\n0\n"), HasSubstr("[Error] The node balance could not be obtained.\n"));
}

TEST(WalletNode, ConnectingFromTheMenu) {
    WalletSession s(kMe);
    s.node.set_transactions(array_of({}));
    // The port typed 65536 above the node's: its low 16 bits reach the node.
    const std::string typed_port = std::to_string(s.node.port() + 65536);
    const std::string screen = s.run("7\ns\n\n" + typed_port + "\n\n\n0\n", false);
    const std::string at = "127.0.0.1:" + std::to_string(s.node.port());
    EXPECT_THAT(screen, HasSubstr("  ¿Do you want to connect to one now? (s/n): "));
    // The wallet was started for the node's port: that is the port offered.
    EXPECT_THAT(screen, HasSubstr("Host RPC [127.0.0.1]: Port RPC [" + std::to_string(s.node.port()) +
                                  "]: \n  Trying to connect to " + at +
                                  "...\n  Connected to " + at + "\n"));
    EXPECT_THAT(screen, HasSubstr("SYNCHRONIZATION COMPLETED"));
    EXPECT_TRUE(s.app->connected);
    EXPECT_EQ(s.app->rpc_port, s.node.port());
}

// Three attempts from option 7: a host name that is refused, "abc" refused as a port, and a port
// where nothing listens. After the last one the client is dropped and rpc_host is cleared, but
// rpc_port keeps the dead port, so option 10 says "Not connected." and option 1 refuses.
TEST(WalletNode, ConnectionScreenRefusals) {
    WalletSession s(kMe);
    const uint16_t dead = free_loopback_port();
    // A host name, as the command line refuses it. abc: no port. Then a port nobody listens on: the client
    // is dropped and screens refuse.
    const std::string screen = s.run("7\ns\nlocalhost\n\n\n7\ns\n\nabc\n\n\n7\ns\n127.0.0.1\n" + std::to_string(dead) +
                                     "\n\n\n10\n\n1\n\n0\n",
                                     false);
    EXPECT_THAT(screen, HasSubstr("Host RPC [127.0.0.1]: Invalid host: 'localhost' (expected an IPv4 address such as "
                                  "127.0.0.1)\n"));
    EXPECT_THAT(screen, HasSubstr("Port RPC [" + std::to_string(s.node.port()) + "]: Invalid port\n"));
    // Nothing listens there: the wallet says so and what to check, not a guess.
    EXPECT_THAT(screen, HasSubstr("  Could not connect to 127.0.0.1:" + std::to_string(dead) +
                                  ".\n     Failed to connect to RPC server at 127.0.0.1:" + std::to_string(dead) +
                                  "\n     Make sure zelmord is running!\n     A node started with --rpcport or "
                                  "--testnet serves RPC on another port: give this program the same --rpcport.\n"));
    EXPECT_THAT(screen, HasSubstr("Not connected.\n"));
    EXPECT_THAT(screen, HasSubstr("[Error] This function requires a connection to the node: connect with option 7 (Synchronize with the Node).\n"));
    EXPECT_FALSE(s.app->rpc);
    EXPECT_EQ(s.app->rpc_host, "");
    EXPECT_EQ(s.app->rpc_port, dead);
}
