// What the console wallet does with input it cannot use: bad hex, bad addresses, numbers that
// do not parse, the end of input at every kind of prompt. Each ends the action with an error
// (or quietly, at the end of input), sends nothing and changes no file. Also: an action that
// throws returns to the menu, and a node that stops answering costs one time-out.

#include "core/crypto.h"
#include "core/printable.h"
#include "platform/socket.h"
#include "support/wallet_console.h"
#include "wallet_cli/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace zelmor;
using namespace zelmor::test;
using Record = WalletApp::HtlcRecord;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kRecords = "zelmor_htlc_records.txt";
const std::string kSecret(64, '7');

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> directory_names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An HTLC output of 0.005 ZMR from `payer` to `payee` behind kSecret, on the node's chain.
Transaction funding_on_chain(WalletNode& node, uint8_t payer, uint8_t payee, uint32_t expiry) {
    std::string error;
    const Transaction tx = Transaction::create_htlc_tx(
        private_key(payer), public_key(payer), 500000, crypto::hash160(public_key(payee)),
        crypto::sha256(crypto::hex_to_bytes(kSecret)).to_bytes(), expiry, {coin(0x70 + payee, 0, 1'000'000, payer)},
        50000, error);
    EXPECT_TRUE(error.empty()) << error;
    node.know(tx);
    node.put(tx.get_txid(), WalletNode::Place::chain);
    return tx;
}

// An incoming record whose secret is kSecret, and an expired one this wallet made; both
// outputs are on the node's chain.
void write_claimable_and_refundable(WalletApp& app, WalletNode& node, int64_t now) {
    Record in;
    in.expiry = static_cast<uint32_t>(now + 3600);
    const Transaction incoming = funding_on_chain(node, kFriend, kMe, in.expiry);
    in.txid = incoming.get_txid().to_hex();
    in.amount = 500000;
    in.payment_hash = crypto::bytes_to_hex(crypto::sha256(crypto::hex_to_bytes(kSecret)).to_bytes());
    in.script_hex = crypto::bytes_to_hex(incoming.outputs[0].script_pubkey);
    in.role = "receiver";
    ASSERT_TRUE(app.save_htlc_record(in));
    Record out = in;
    out.expiry = static_cast<uint32_t>(now - 10);
    const Transaction outgoing = funding_on_chain(node, kMe, kFriend, out.expiry);
    out.txid = outgoing.get_txid().to_hex();
    out.script_hex = crypto::bytes_to_hex(outgoing.outputs[0].script_pubkey);
    out.preimage = kSecret;
    out.role = "sender";
    ASSERT_TRUE(app.save_htlc_record(out));
}

struct Case {
    const char* name;
    std::string typed;  // from the main menu on; no further input after it
    std::string shown;  // empty: nothing in particular (the end of input)
};

// Runs each case on one connected wallet holding the two records above (written afresh for
// each case); checks that nothing was sent, the records file is as it was, no other file
// appeared, and the wallet holds no new history or contact.
void expect_refused(const std::vector<Case>& cases) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200000000}});
    s.node.set_public_key(address(kFriend), public_key(kFriend));
    s.node.set_accept_transactions(true);
    s.node.track_places(WalletNode::Place::pool);
    WalletApp& app = s.start("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(kRecords);
        write_claimable_and_refundable(app, s.node, s.script->now);
        const std::string records = file_bytes(kRecords);
        const std::vector<std::string> names = directory_names();
        const size_t begin = s.screen().size();
        s.script->in.clear();
        s.script->in.str(c.typed);
        app.run();  // returns at the end of input
        const std::string screen = strip_ansi(s.screen().substr(begin));
        if (!c.shown.empty()) {
            EXPECT_THAT(screen, HasSubstr(c.shown));
        }
        EXPECT_THAT(screen, Not(HasSubstr("SUCCESSFUL")));
        EXPECT_THAT(screen, Not(HasSubstr("Record saved")));
        EXPECT_TRUE(s.node.sent_transactions().empty());
        EXPECT_EQ(file_bytes(kRecords), records);
        EXPECT_EQ(directory_names(), names);
        EXPECT_TRUE(app.wallet.get_transaction_history(10).empty());
        EXPECT_TRUE(app.wallet.get_address_book().empty());
        EXPECT_TRUE(app.connected);
    }
}

std::string hex_with_a_g(size_t digits) { return std::string(digits / 2, 'a') + "g" + std::string(digits / 2 - 1, 'a'); }

}  // namespace

TEST(WalletInput, HtlcAnswersThatCannotBeUsed) {
    const std::string txid = txid_of(9).to_hex();
    const std::string hash(64, 'e');
    // Add incoming: 5, then the answers up to the bad one.
    const auto add = [&](const std::string& answers) { return "15\n5\n" + answers + "0\n\n0\n"; };
    expect_refused({
        {"claim: preimage with a g", "15\n2\n1\n" + hex_with_a_g(64) + "\n0\n\n0\n",
         "Enter preimage (64-char hex): [Error] Preimage must be 64 hex chars.\n"},
        {"claim: bad destination", "15\n2\n1\n" + kSecret + "\nnot-an-address\n0\n\n0\n",
         "Destination address (leave blank = my address): [Error] Invalid address.\n"},
        {"refund: bad destination", "15\n3\n1\n1BadAddress\n0\n\n0\n",
         "Destination address (leave blank = my address): [Error] Invalid address.\n"},
        {"claim: a number that is not one", "15\n2\n1x\n0\n\n0\n", "Select record (0=cancel): \n╔"},
        {"add: short txid", add("1234\n"), "[Error] The TXID must be 64 hex digits: \"1234\"\n"},
        {"add: txid with a g", add(hex_with_a_g(64) + "\n"), "[Error] The TXID must be 64 hex digits"},
        {"add: index not a number", add(txid + "\nx1\n"), "[Error] Not an output index: \"x1\"\n"},
        {"add: index beyond 32 bits", add(txid + "\n4294967296\n"), "[Error] Not an output index"},
        {"add: amount with a comma", add(txid + "\n0\n0,5\n"), "[Error] Not an amount: \"0,5\""},
        {"add: amount below a unit", add(txid + "\n0\n0.000000001\n"), "[Error] Too many decimals: \"0.000000001\" (at most 8"},
        {"add: amount zero", add(txid + "\n0\n0\n"), "[Error] Amount must be > 0\n"},
        {"add: hash too short", add(txid + "\n0\n0.5\nabc\n"), "[Error] The payment hash must be 64 hex digits"},
        {"add: expiry not a number", add(txid + "\n0\n0.5\n" + hash + "\nsoon\n"), "[Error] Not a Unix time: \"soon\""},
        {"add: script of odd length", add(txid + "\n0\n0.5\n" + hash + "\n1700000000\nabc\n"),
         "[Error] The script must be hex, two digits a byte: \"abc\""},
        {"add: script not hex", add(txid + "\n0\n0.5\n" + hash + "\n1700000000\nzz\n"), "[Error] The script must be hex"},
        {"create: amount below a unit", "15\n1\n0.000000001\n0\n\n0\n", "[Error] Too many decimals: \"0.000000001\" (at most 8"},
    });
}

TEST(WalletInput, EndOfInputAtEveryKindOfPrompt) {
    const std::string txid = txid_of(9).to_hex();
    const std::string hash(64, 'e');
    const std::string to = address(kFriend);
    expect_refused({
        {"menu choice", "", "Select an option: \nSaving wallet...\n"},
        {"payment: destination", "3\n", ""},
        {"payment: amount", "3\n" + to + "\n", ""},
        {"payment: yes/no", "3\n" + to + "\n1\n", ""},
        {"payment: message", "3\n" + to + "\n1\ns\n", ""},
        {"payment: confirmation", "3\n" + to + "\n1\nn\n", "¿Confirm transaction? (s/n): Transacton aborted.\n"},
        {"message: text", "4\n" + to + "\n", ""},
        {"message: confirmation", "4\n" + to + "\nhello\n", "Transaction aborted.\n"},
        {"contact: label", "6\n2\n" + to + "\n", ""},
        {"contact: notes", "6\n2\n" + to + "\nfriend\n", ""},
        {"htlc: amount", "15\n1\n", ""},
        {"htlc: recipient", "15\n1\n0.5\n", ""},
        {"htlc: hours", "15\n1\n0.5\n" + to + "\n", ""},
        {"htlc: note", "15\n1\n0.5\n" + to + "\n2\n", ""},
        {"htlc: confirmation", "15\n1\n0.5\n" + to + "\n2\nnote\n", "Cancelled.\n"},
        {"claim: selection", "15\n2\n", ""},
        {"claim: preimage", "15\n2\n1\n", ""},
        {"claim: destination", "15\n2\n1\n" + kSecret + "\n", ""},
        {"claim: confirmation", "15\n2\n1\n" + kSecret + "\n\n", "Cancelled.\n"},
        {"add: txid", "15\n5\n", ""},
        {"add: index", "15\n5\n" + txid + "\n", ""},
        {"add: amount", "15\n5\n" + txid + "\n0\n", ""},
        {"add: hash", "15\n5\n" + txid + "\n0\n0.5\n", ""},
        {"add: expiry", "15\n5\n" + txid + "\n0\n0.5\n" + hash + "\n", ""},
        {"add: script", "15\n5\n" + txid + "\n0\n0.5\n" + hash + "\n1700000000\n", ""},
        {"add: note", "15\n5\n" + txid + "\n0\n0.5\n" + hash + "\n1700000000\n" + std::string(80, 'b') + "\n", ""},
        {"file: recipient", "13\n", ""},
        {"file: path", "13\n" + to + "\n", ""},
    });
}

TEST(WalletInput, RemoteTextHelper) {
    const struct {
        std::string in;
        std::string shown;
    } cases[] = {
        {"plain text, áé 📥", "plain text, áé 📥"},
        {"a\x1b[2Jb", "a\xEF\xBF\xBD[2Jb"},       // ESC
        {"a\nb\tc\r", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD"},  // C0, newline and tab included
        {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
        {"\x7f", "\xEF\xBF\xBD"},                  // DEL
        {"\xc2\x9b" "31m", "\xEF\xBF\xBD" "31m"},      // C1 CSI, UTF-8 encoded
        {"\x9b" "31m", "\xEF\xBF\xBD" "31m"},          // 8-bit CSI, not UTF-8
        {"\xc2\xa0", "\xc2\xa0"},                  // U+00A0 is printable
        {"\xe0\x80\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xf0\x9f\x93", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
        // Characters that reorder or hide text: each becomes one U+FFFD where it stood.
        {"report\xE2\x80\xAE" "fdp.exe", "report\xEF\xBF\xBD" "fdp.exe"},  // U+202E right-to-left override
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+202A..D
        {"a\xE2\x81\xA6" "b\xE2\x81\xA7" "c\xE2\x81\xA8" "d\xE2\x81\xA9", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xEF\xBF\xBD"},  // isolates
        {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // LRM, RLM, ALM
        {"pay\xE2\x80\x8B" "pal\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF", "pay\xEF\xBF\xBD" "pal\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // zero-width
        // Their neighbours stay: U+202F narrow no-break space, U+FEFE, Arabic; U+2065, unassigned but
        // default-ignorable, is replaced.
        {"\xE2\x80\xAF\xE2\x81\xA5\xEF\xBB\xBE\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "\xE2\x80\xAF\xEF\xBF\xBD\xEF\xBB\xBE\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.shown) << c.in;
    // As a name, the same characters are dropped.
    EXPECT_EQ(zelmor::without_hidden_characters("report\xE2\x80\xAE" "fdp.exe\x1b\xE2\x80\x8B\xff"), "reportfdp.exe");
    EXPECT_EQ(zelmor::without_hidden_characters("informe ñ 📥.pdf"), "informe ñ 📥.pdf");
}

TEST(WalletInput, CutsKeepWholeCharacters) {
    const std::string euro = "\xE2\x82\xAC";     // 3 bytes
    const std::string mail = "\xF0\x9F\x93\xA5";  // 4 bytes
    const struct {
        std::string text;
        size_t limit;
        std::string kept;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abc", 0, ""},
        {"ab" + euro, 4, "ab"},           // inside the euro sign
        {"ab" + euro, 5, "ab" + euro},    // right after it
        {"a" + mail + "b", 2, "a"},
        {"a" + mail + "b", 4, "a"},
        {"a" + mail + "b", 5, "a" + mail},
        {"ñ", 1, ""},
        {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},  // not UTF-8: cut where asked
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelmor::utf8_prefix(c.text, c.limit), c.kept) << c.text << " / " << c.limit;
        EXPECT_EQ(wallet_cli::prefix(c.text, c.limit), c.kept);
    }
}

// 513 bytes whose byte 512 is the middle of a two-byte character: both flows cut before
// it, so the recipient reads whole characters, and the summary's preview does too.
TEST(WalletInput, LongMessageIsCutBetweenCharacters) {
    std::string message = "a";
    for (int i = 0; i < 256; ++i) message += "ñ";
    ASSERT_EQ(message.size(), 513u);
    const std::string kept = message.substr(0, 511);
    struct Case {
        const char* name;
        std::string typed;
        std::string summary;
    };
    for (const Case& c : {Case{"payment", "3\n" + address(kFriend) + "\n1\ns\n" + message + "\ns\n\n0\n",
                               "  Message:    \"" + message.substr(0, 29) + "...\" (511 bytes)\n"},
                          Case{"message", "4\n" + address(kFriend) + "\n" + message + "\ns\n\n0\n",
                               "  Message:     \"" + message.substr(0, 29) + "...\"\n  Length:    511 bytes\n"}}) {
        SCOPED_TRACE(c.name);
        WalletSession s(kMe);
        s.node.set_utxos({{txid_of(1), 0, 200000000}});
        s.node.set_public_key(address(kFriend), public_key(kFriend));
        s.node.set_accept_transactions(true);
        const std::string screen = s.run(c.typed);
        EXPECT_THAT(screen, HasSubstr(c.summary));
        EXPECT_THAT(screen, Not(HasSubstr("\xEF\xBF\xBD")));
        const auto sent = s.node.sent_transactions();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent[0].outputs[0].message);
        EXPECT_EQ(crypto::decrypt_message(*sent[0].outputs[0].message, private_key(kFriend)), kept);
    }
}

TEST(WalletInput, AnswersAreWholeLines) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200000000}});
    s.node.set_accept_transactions(true);
    // "yes" is not yes (only s is), and none of it is left to confirm the payment; after a
    // screen that read its own line the pause takes one line, so " 2 " is option 2.
    const std::string screen = s.run("3\n" + address(kFriend) + "\n1\nyes\nn\n\n11\nnew label\n\n 2 \n\n0\n");
    EXPECT_THAT(screen, HasSubstr("add an encrypted message? (s/n): \n[1/4]"));
    EXPECT_THAT(screen, HasSubstr("¿Confirm transaction? (s/n): Transacton aborted.\n"));
    EXPECT_TRUE(s.node.sent_transactions().empty());
    EXPECT_THAT(screen, HasSubstr("Label updated\n"));
    EXPECT_EQ(s.app->wallet.label, "new label");
    EXPECT_THAT(screen, HasSubstr("YOUR RECEPTION ADDRESS"));
}

TEST(WalletInput, ActionThatThrowsReturnsToTheMenu) {
    WalletSession s(kMe);
    s.node.set_utxos({{txid_of(1), 0, 200000000}});
    s.node.set_accept_transactions(true);
    WalletApp& app = s.start("");
    // A contact whose address does not decode: building the payment throws.
    app.wallet.add_address_book_entry("1NotAnAddress", "broken", "");
    s.script->in.clear();
    s.script->in.str("3\nbroken\n1\nn\ns\n\n2\n\n0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen());
    EXPECT_THAT(screen, HasSubstr("[3/4] Building and signing transaction...\n[Error] "));
    EXPECT_THAT(screen, HasSubstr("YOUR RECEPTION ADDRESS"));  // the menu went on
    EXPECT_THAT(screen, HasSubstr("Wallet saved successfully"));
    EXPECT_TRUE(s.node.sent_transactions().empty());
}

TEST(WalletInput, RemoteTextIsShownWithoutControlCharacters) {
    WalletSession s(kMe);
    WalletApp& app = s.start("", false);
    const std::string evil = "Bob\x1b[2J\r\nPassword: \x07\x7f\xc2\x9b" "1m";
    app.wallet.add_address_book_entry(address(kFriend), evil, "notes\x1b]0;title\x07");
    ChatMessage m;
    m.from_address = address(kFriend);
    m.to_address = app.wallet.address;
    m.text = evil;
    m.timestamp = 1700000000;
    m.txid = txid_of(3);
    app.wallet.add_chat_message(m);
    s.script->in.str("6\n1\n0\n\n12\nn\n1\n\n0\n");
    app.run();
    const std::string screen = s.screen();
    for (const char* control : {"\x1b[2J", "\r", "\x07", "\x7f", "\xc2\x9b", "\x1b]0"}) {
        EXPECT_THAT(screen, Not(HasSubstr(control))) << "control " << static_cast<int>(control[0] & 0xff);
    }
    const std::string shown = "Bob\xEF\xBF\xBD[2J\xEF\xBF\xBD\xEF\xBF\xBDPassword: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "1m";
    EXPECT_GE(count_of(screen, shown), 3u);  // contact list, chat list, conversation
}

namespace {

// A node that takes connections and never answers: every call waits for the client's time-out.
class SilentNode {
public:
    SilentNode() {
        listener_ = platform::listen_tcp("127.0.0.1", 0, 16);
        port_ = platform::local_endpoint(listener_)->port;
        thread_ = std::thread([this] {
            for (;;) {
                platform::Socket c = platform::accept_connection(listener_);
                if (!c) return;
                std::lock_guard lock(mutex_);
                held_.push_back(std::move(c));
            }
        });
    }
    ~SilentNode() {
        platform::shutdown_socket(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    size_t connections() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    platform::Socket listener_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<platform::Socket> held_;
    std::thread thread_;
};

}  // namespace

TEST(WalletInput, SilentNodeCostsOneTimeOutThenTheWalletIsOffline) {
    WalletSession s(kMe);
    WalletApp& app = s.start("");
    ASSERT_TRUE(app.connected);
    SilentNode silent;  // the node hangs mid-session
    app.rpc = std::make_shared<rpc::RpcClient>("127.0.0.1", silent.port());
    app.rpc_port = silent.port();
    s.script->in.str("3\n" + address(kFriend) + "\n1\nn\n\n1\n\n0\n");
    app.run();
    const std::string screen = strip_ansi(s.screen());
    EXPECT_THAT(screen, HasSubstr("[1/4] Checking available outputs (UTXOs)...\n[Error] The node 127.0.0.1:" +
                                  std::to_string(silent.port()) + " is not answering; the wallet is now offline."));
    EXPECT_THAT(screen, Not(HasSubstr("You don't have funds")));
    // One call waited out its time-out; no second exchange to find out why, nothing after it.
    EXPECT_EQ(silent.connections(), 1u);
    EXPECT_THAT(screen, HasSubstr("[Error] This function requires a connection to the node: connect with option 7 (Synchronize with the Node).\n"));
    EXPECT_THAT(screen, HasSubstr("OFFLINE (No node connection)"));
    EXPECT_FALSE(app.connected);
}
