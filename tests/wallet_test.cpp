// The wallet object: keys, history, chats, contacts, fees, input selection and the
// payments and messages it builds.

#include "wallet/wallet.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/transaction.h"

namespace zelmor {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kCoin = 100000000;
const char* const kNeedKey =
    "Recipient public key required for encrypted messages. The recipient must send at least one "
    "transaction first to reveal their public key.";

// Builds a 32-byte private key from one byte: the first byte is fixed at 0x11 and the last is b,
// so key_of(1) is 0x11, thirty zeros, 0x01. Different b values give different wallets, and no key
// built here is all zeros.
Bytes key_of(uint8_t b) {
    Bytes k(32, 0);
    k[31] = b;
    k[0] = 0x11;
    return k;
}

// Wraps a small integer as the txid, so tests can name outpoints like (2, 0) and compare prevouts
// directly.
OutPoint outpoint(uint64_t txid, uint32_t index) {
    OutPoint op;
    op.txid = uint256(txid);
    op.index = index;
    return op;
}

// The hash160 of the wallet's public key is the pubkey hash that outputs carry. Paying this hash
// pays the wallet.
Bytes key_hash(const Wallet& w) { return crypto::hash160(w.public_key); }

// Adds an unspent output locked to w's key hash. The wallet only counts outputs whose hash matches
// its own key, so outputs funded for another wallet in the same set stay out of its balance and
// selection.
void fund(UTXOSet& set, const Wallet& w, uint64_t txid, uint32_t index, int64_t value) {
    set.add_utxo(outpoint(txid, index), TxOut(value, key_hash(w)));
}

// Value spent by the transaction's inputs, looked up in the set it was built from.
int64_t input_value(const Transaction& tx, const UTXOSet& set) {
    // Every input must be present in set, because the lookup result is dereferenced without a
    // check. Subtracting total_output_value from this sum gives the fee the transaction actually
    // leaves.
    int64_t sum = 0;
    for (const TxIn& in : tx.inputs) sum += set.get_utxo(in.prevout)->value;
    return sum;
}

// verify_all_signatures takes the spent outputs keyed by outpoint. The map is filled from the set
// the transaction was built from, one entry per input.
bool signatures_verify(const Transaction& tx, const UTXOSet& set) {
    std::map<OutPoint, TxOut> spent;
    for (const TxIn& in : tx.inputs) spent[in.prevout] = *set.get_utxo(in.prevout);
    return tx.verify_all_signatures(spent);
}

// Three wallets built from the fixed keys 1, 2 and 3, so their addresses are the same on every
// run. me sends, friend_ receives, and stranger holds an unrelated key.
class WalletTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT inside SetUp stops the test before its body runs if any import fails.
        ASSERT_TRUE(me.import_from_private_key(key_of(1), "Main wallet"));
        ASSERT_TRUE(friend_.import_from_private_key(key_of(2), "Friend"));
        ASSERT_TRUE(stranger.import_from_private_key(key_of(3), "Stranger"));
    }
    Wallet me;
    Wallet friend_;
    Wallet stranger;
};

// ---- Keys ------------------------------------------------------------------------------------

TEST(WalletKeys, FreshWalletIsEmpty) {
    // Default construction leaves every field empty or zero, including the key-derivation
    // parameters and the salt.
    Wallet w;
    EXPECT_TRUE(w.private_key.empty());
    EXPECT_TRUE(w.public_key.empty());
    EXPECT_TRUE(w.address.empty());
    EXPECT_TRUE(w.label.empty());
    EXPECT_TRUE(w.transactions.empty());
    EXPECT_TRUE(w.address_book.empty());
    EXPECT_TRUE(w.chats.empty());
    EXPECT_TRUE(w.pending_inputs.empty());
    EXPECT_TRUE(w.kdf_salt.empty());
    EXPECT_TRUE(w.wallet_path.empty());
    EXPECT_EQ(w.pbkdf2_iterations, 0u);
    EXPECT_EQ(w.scrypt_n, 0u);
    EXPECT_EQ(w.scrypt_r, 0u);
    EXPECT_EQ(w.scrypt_p, 0u);
}

TEST(WalletKeys, ImportSetsKeyPublicKeyAddressAndLabel) {
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(key_of(9), "Imported Wallet"));
    EXPECT_EQ(w.private_key, key_of(9));
    EXPECT_EQ(w.public_key, crypto::derive_public_key(key_of(9)));
    // Version byte 0 gives an address beginning with '1', which the next line checks.
    EXPECT_EQ(w.address, crypto::pubkey_to_address(w.public_key, 0));
    EXPECT_EQ(w.address[0], '1');
    EXPECT_EQ(w.label, "Imported Wallet");

    const std::string address = w.address;
    // Importing the same key again yields the same address and only replaces the label.
    ASSERT_TRUE(w.import_from_private_key(key_of(9), "Restored Wallet"));
    EXPECT_EQ(w.address, address);
    EXPECT_EQ(w.label, "Restored Wallet");
}

// Keys of the wrong length are refused with false. Out-of-range 32-byte scalars are refused by
// throwing from the key derivation instead. Both leave key, address and label as they were.
TEST(WalletKeys, ImportOfWrongSizeOrInvalidScalarKeepsThePreviousKey) {
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(key_of(9), "kept"));
    const Bytes key = w.private_key;
    const std::string address = w.address;
    EXPECT_FALSE(w.import_from_private_key(Bytes(31, 1), "x"));
    EXPECT_FALSE(w.import_from_private_key(Bytes(33, 1), "x"));
    EXPECT_FALSE(w.import_from_private_key({}, "x"));
    EXPECT_EQ(w.label, "kept");

    // The group order n and zero are not scalars: the derivation refuses them, and the
    // wallet keeps its previous key with the matching address.
    const Bytes order = crypto::hex_to_bytes("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    // Covers the all-zero key and the group order. The exception must carry the derivation's exact
    // text. It must also leave the wallet's mutex unlocked: try_lock succeeds only if the failed
    // import released it.
    for (const Bytes& bad : {Bytes(32, 0), order}) {
        try {
            w.import_from_private_key(bad, "x");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "derive_public_key: private key out of range");
        }
        EXPECT_EQ(w.private_key, key);
        EXPECT_EQ(w.address, address);
        EXPECT_EQ(w.label, "kept");
        ASSERT_TRUE(w.mutex.try_lock());
        w.mutex.unlock();
    }
}

// Two fresh wallets must get different 32-byte keys. Each key must derive its own public key and
// version-0 address.
TEST(WalletKeys, CreateNewWalletMakesAConsistentRandomKey) {
    Wallet a;
    Wallet b;
    ASSERT_TRUE(a.create_new_wallet("A"));
    ASSERT_TRUE(b.create_new_wallet("B"));
    EXPECT_EQ(a.private_key.size(), 32u);
    EXPECT_EQ(a.public_key, crypto::derive_public_key(a.private_key));
    EXPECT_EQ(a.address, crypto::pubkey_to_address(a.public_key, 0));
    EXPECT_EQ(a.label, "A");
    EXPECT_NE(a.private_key, b.private_key);
}

TEST(WalletKeys, IsValidAddressChecksBase58AndChecksumButNotVersion) {
    Wallet w;
    ASSERT_TRUE(w.import_from_private_key(key_of(5), ""));
    EXPECT_TRUE(Wallet::is_valid_address(w.address));
    std::string changed = w.address;
    // Changing one character in the middle breaks the checksum.
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    std::string outside = w.address;
    // '0' is outside the base58 alphabet, so this address fails decoding rather than the checksum.
    // The empty string, a string with an extra character and "1" alone are refused as well.
    outside[5] = '0';
    for (const std::string& bad : {std::string(), outside, changed, w.address + "1", std::string("1")}) {
        EXPECT_FALSE(Wallet::is_valid_address(bad)) << bad;
    }
    // Version byte 5 with a correct checksum is accepted.
    Bytes payload = {0x05};
    // The payload is version 5 followed by the 20-byte key hash. The first four bytes of hash256
    // of that payload are appended as the checksum, so only the version differs from a normal
    // address.
    const Bytes h = key_hash(w);
    payload.insert(payload.end(), h.begin(), h.end());
    const Bytes check = crypto::hash256(payload).to_bytes();
    payload.insert(payload.end(), check.begin(), check.begin() + 4);
    EXPECT_TRUE(Wallet::is_valid_address(crypto::base58_encode(payload)));
}

// ---- History and chats ---------------------------------------------------------------------

// A transaction paying `value` to each key hash, whose first input carries `spender`.
Transaction tx_paying(const std::vector<std::pair<Bytes, int64_t>>& outputs, const Bytes& spender,
                      uint32_t nonce = 0) {
    // The single input's prevout is (1000 + nonce, nonce), so each nonce gives a different txid.
    // An empty spender key gives an input with no sender key, as the coinbase test uses.
    Transaction tx;
    TxIn in;
    in.prevout = outpoint(1000 + nonce, nonce);
    in.pubkey = spender;
    tx.inputs.push_back(in);
    for (const auto& [hash, value] : outputs) tx.outputs.push_back(TxOut(value, hash));
    tx.timestamp = nonce;
    return tx;
}

// Builds the wallet's record of tx. The amount is signed: positive for money received, negative
// for money spent including the fee.
WalletTx record_of(const Transaction& tx, int64_t amount, uint64_t timestamp, std::vector<std::string> messages) {
    WalletTx r;
    r.tx = tx;
    r.amount = amount;
    r.timestamp = timestamp;
    r.messages = std::move(messages);
    return r;
}

// Adding a record whose txid already exists replaces the stored record's fields (timestamp 20,
// confirmed, 3 confirmations) without adding a second record. The chat keeps the message from the
// first add ("first", time 10), because a chat entry for a known txid is not added again.
TEST_F(WalletTest, SameTransactionTwiceKeepsOneRecordAndOneChatMessage) {
    const Transaction tx = tx_paying({{key_hash(me), 500}}, friend_.public_key);
    me.add_transaction(record_of(tx, 500, 10, {"first"}));
    WalletTx second = record_of(tx, 500, 20, {"second"});
    second.confirmed = true;
    second.confirmations = 3;
    me.add_transaction(second);

    ASSERT_EQ(me.transactions.size(), 1u);
    const auto stored = me.get_transaction(tx.get_txid());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->timestamp, 20u);
    EXPECT_TRUE(stored->confirmed);
    EXPECT_EQ(stored->confirmations, 3);
    // Looking up a txid that was never added returns an empty result.
    EXPECT_FALSE(me.get_transaction(uint256(uint64_t{77})));

    const auto chat = me.get_chat_with_address(friend_.address);
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0].text, "first");
    EXPECT_FALSE(chat[0].is_outgoing);
    EXPECT_EQ(chat[0].from_address, friend_.address);
    EXPECT_EQ(chat[0].to_address, me.address);
    EXPECT_EQ(chat[0].amount, 500);
    EXPECT_EQ(chat[0].txid, tx.get_txid());
    EXPECT_EQ(chat[0].timestamp, 10u);
}

TEST_F(WalletTest, OutgoingRecordFilesItsMessageUnderTheFirstForeignOutput) {
    // Change to self first, then the payment: the recipient is the first output that is not ours.
    const Transaction pay = tx_paying({{key_hash(me), 40000}, {key_hash(friend_), 7000}}, me.public_key, 1);
    // The chat amount is the absolute value of the record's amount: -(7000 + 1500) becomes 8500.
    // Only the first message text is used; "ignored" is not stored.
    me.add_transaction(record_of(pay, -(7000 + 1500), 30, {"for you", "ignored"}));
    const auto chat = me.get_chat_with_address(friend_.address);
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_TRUE(chat[0].is_outgoing);
    EXPECT_EQ(chat[0].from_address, me.address);
    EXPECT_EQ(chat[0].to_address, friend_.address);
    EXPECT_EQ(chat[0].amount, 8500);
    EXPECT_EQ(chat[0].text, "for you");

    // Every output pays the wallet, or the record has no message: no chat message.
    const Transaction self = tx_paying({{key_hash(me), 1}, {key_hash(me), 2}}, me.public_key, 2);
    // Every output pays me, so no foreign output exists to file the message under. The next record
    // has no messages at all. Both are stored as transactions (3 in total), but neither adds a
    // chat.
    me.add_transaction(record_of(self, -100, 31, {"to myself"}));
    const Transaction silent = tx_paying({{key_hash(stranger), 1}}, me.public_key, 3);
    me.add_transaction(record_of(silent, -100, 32, {}));
    EXPECT_EQ(me.get_all_chats().size(), 1u);
    EXPECT_EQ(me.transactions.size(), 3u);
}

TEST_F(WalletTest, IncomingWithoutSenderKeyAddsNoChatButAnEmptyTextDoes) {
    // Without a sender public key on the first input there is no address to file under, so no chat
    // is created. The record itself is still stored.
    const Transaction coinbase = tx_paying({{key_hash(me), 5000}}, {}, 4);
    me.add_transaction(record_of(coinbase, 5000, 40, {"reward"}));
    EXPECT_TRUE(me.get_all_chats().empty());
    EXPECT_EQ(me.transactions.size(), 1u);

    // A message encrypted for another key reads as an empty text; it is still a chat entry.
    const Transaction other = tx_paying({{key_hash(me), 1}}, stranger.public_key, 5);
    me.add_transaction(record_of(other, 1, 41, {""}));
    const auto chat = me.get_chat_with_address(stranger.address);
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0].text, "");
}

// 101 messages with distinct txids are added. Once the chat holds 100, adding one more drops the
// oldest, so m0 goes and the chat runs from m1 to m100.
TEST_F(WalletTest, ChatKeepsTheNewestHundredMessages) {
    for (uint64_t i = 0; i < 101; ++i) {
        ChatMessage m;
        m.from_address = friend_.address;
        m.to_address = me.address;
        m.text = std::to_string(i);
        m.text.insert(m.text.begin(), 'm');
        m.txid = uint256(i + 1);
        me.add_chat_message(m);
        if (i == 99) {
            ASSERT_EQ(me.get_chat_with_address(friend_.address).size(), 100u);
        }
    }
    const auto chat = me.get_chat_with_address(friend_.address);
    ASSERT_EQ(chat.size(), 100u);
    EXPECT_EQ(chat.front().text, "m1");
    EXPECT_EQ(chat.back().text, "m100");

    // A repeated transaction id is skipped, not appended.
    ChatMessage dup = chat.back();
    dup.text = "again";
    me.add_chat_message(dup);
    EXPECT_EQ(me.get_chat_with_address(friend_.address).back().text, "m100");
}

// An outgoing message is filed under its to_address, and the from_address is ignored even when it
// is a stored contact. An incoming message with no sender is filed under the empty string, so
// get_all_chats has two keys.
TEST_F(WalletTest, ChatMessagesAreFiledByDirection) {
    me.add_address_book_entry(friend_.address, "Friend", "");
    ChatMessage out;
    out.from_address = friend_.address;  // even a stored contact as sender does not matter
    out.to_address = stranger.address;
    out.is_outgoing = true;
    out.txid = uint256(uint64_t{1});
    me.add_chat_message(out);
    ChatMessage anonymous;
    anonymous.txid = uint256(uint64_t{2});
    me.add_chat_message(anonymous);  // no sender: filed under the empty address
    const auto chats = me.get_all_chats();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats.at(stranger.address).size(), 1u);
    EXPECT_EQ(chats.at("").size(), 1u);
    EXPECT_TRUE(me.get_chat_with_address(friend_.address).empty());
}

// All three records are pending and ordered by timestamp, newest first. Timestamps 100, 150 and
// 102 come back as 150, 102, 100. A limit of 0 returns nothing, and a limit of 2 keeps the two
// newest.
TEST_F(WalletTest, HistoryIsNewestFirstAndLimited) {
    for (uint32_t i = 0; i < 3; ++i) {
        const Transaction tx = tx_paying({{key_hash(me), 1}}, {}, 10 + i);
        me.add_transaction(record_of(tx, 1, 100 + (i == 1 ? 50 : i), {}));
    }
    EXPECT_TRUE(me.get_transaction_history(0).empty());
    const auto all = me.get_transaction_history(10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].timestamp, 150u);
    EXPECT_EQ(all[1].timestamp, 102u);
    EXPECT_EQ(all[2].timestamp, 100u);
    const auto two = me.get_transaction_history(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].timestamp, 102u);
}

// Blocks come many to a second: the order is pending first, then block height and the order
// inside the block, the latest first, whatever the timestamps say; and it is the same every time.
TEST_F(WalletTest, HistoryOrdersPendingThenHeightThenPlaceInTheBlock) {
    // Each row sets the confirmation flag, block height, order inside the block and timestamp. All
    // confirmed rows share time 500 except height 6 at 900. This shows that height and block order
    // decide the sequence, not the timestamp.
    struct Row {
        const char* name;
        bool confirmed;
        uint32_t height;
        uint32_t order;
        uint64_t time;
    };
    const Row rows[] = {
        {"coinbase of 7", true, 7, 1, 500},  {"payment in 7", true, 7, 2, 500},  {"coinbase of 9", true, 9, 1, 500},
        {"coinbase of 8", true, 8, 1, 500},  {"pending, older", false, 0, 0, 400}, {"pending, newer", false, 0, 0, 450},
        {"coinbase of 6", true, 6, 1, 900},  // a clock that ran ahead does not move a block
    };
    for (uint32_t i = 0; i < std::size(rows); ++i) {
        WalletTx r = record_of(tx_paying({{key_hash(me), 1}}, {}, 10 + i), 1, rows[i].time, {rows[i].name});
        r.confirmed = rows[i].confirmed;
        r.block_height = rows[i].height;
        r.block_order = rows[i].order;
        me.add_transaction(r);
    }
    const std::vector<std::string> expected = {"pending, newer", "pending, older", "coinbase of 9", "coinbase of 8",
                                               "payment in 7",   "coinbase of 7",  "coinbase of 6"};
    // Three identical results show that equal timestamps never make the order vary between calls.
    for (int round = 0; round < 3; ++round) {
        const auto history = me.get_transaction_history(100);
        ASSERT_EQ(history.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(history[i].messages.at(0), expected[i]) << i;
    }
    // The limit applies after sorting: the two pending records come first, then the highest block.
    const auto three = me.get_transaction_history(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[2].messages.at(0), "coinbase of 9");
}

TEST_F(WalletTest, AddressBookReplacesInPlaceAndListsInByteOrder) {
    // "1abc" and "1Abc" differ only in case and are kept as separate entries.
    me.add_address_book_entry("1abc", "lower", "n1");
    me.add_address_book_entry("1Abc", "upper", "n2");
    me.add_address_book_entry("1Abd", "next", "");
    // Setting created_at to 5 first shows that replacing an entry resets created_at to the current
    // clock, rather than keeping the old value.
    me.address_book["1abc"].created_at = 5;  // an old entry
    me.add_address_book_entry("1abc", "renamed", "n3");
    const auto entry = me.get_address_book_entry("1abc");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->label, "renamed");
    EXPECT_EQ(entry->notes, "n3");
    EXPECT_GT(entry->created_at, 1600000000);

    const auto book = me.get_address_book();
    ASSERT_EQ(book.size(), 3u);
    // Byte order puts 'A' (0x41) before 'a' (0x61), so both upper-case addresses come before
    // "1abc".
    EXPECT_EQ(book[0].address, "1Abc");
    EXPECT_EQ(book[1].address, "1Abd");
    EXPECT_EQ(book[2].address, "1abc");

    me.remove_address_book_entry("1Abd");
    // Removing an address that is not in the book changes nothing.
    me.remove_address_book_entry("1missing");
    EXPECT_FALSE(me.get_address_book_entry("1Abd"));
    EXPECT_EQ(me.get_address_book().size(), 2u);
}

// The balance counts only my two outputs (300 + 200), not friend_'s 999. Records with i = 0, 2 and
// 4 are confirmed, giving 3 confirmed and 2 pending.
TEST_F(WalletTest, StatsCountRecordsTotalsAndContacts) {
    UTXOSet set;
    fund(set, me, 1, 0, 300);
    fund(set, me, 2, 0, 200);
    fund(set, friend_, 3, 0, 999);
    me.add_address_book_entry("1x", "x", "");
    const int64_t amounts[] = {500, -120, 0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    for (uint32_t i = 0; i < 5; ++i) {
        WalletTx r = record_of(tx_paying({{key_hash(me), 1}}, {}, 20 + i), amounts[i], i, {});
        r.confirmed = i % 2 == 0;
        me.add_transaction(r);
    }
    EXPECT_EQ(me.get_balance(set), 500);
    const WalletStats s = me.get_stats(set);
    EXPECT_EQ(s.balance, 500);
    EXPECT_EQ(s.transaction_count, 5u);
    EXPECT_EQ(s.confirmed_count, 3u);
    EXPECT_EQ(s.pending_count, 2u);
    EXPECT_EQ(s.contact_count, 1u);
    // Totals saturate instead of wrapping.
    EXPECT_EQ(s.total_received, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(s.total_sent, std::numeric_limits<int64_t>::max());
}

// ---- Fees and payments ---------------------------------------------------------------------

TEST(WalletFees, EstimateFollowsTheFeeTable) {
    // The cases trace this table: 10,000 base, 15,000 per input and 5,000 per output. A message
    // adds 20,000 plus 200 per byte. For example, 2 inputs, 1 output and a 512-byte message cost
    // 10,000 + 30,000 + 5,000 + 20,000 + 102,400 = 167,400. The length is ignored when there is no
    // message.
    Wallet w;
    struct Case {
        uint64_t inputs, outputs;
        bool message;
        uint64_t len;
        int64_t fee;
    };
    const Case cases[] = {
        {1, 2, false, 0, 35000},   {1, 2, true, 100, 75000}, {0, 0, false, 0, 10000},
        {0, 0, true, 0, 30000},    {3, 2, false, 0, 65000},  {0, 1, false, 0, 15000},
        {2, 1, true, 512, 167400}, {0, 0, false, 999, 10000},
        // Absurd counts saturate instead of wrapping to a small or negative fee.
        {std::numeric_limits<uint64_t>::max(), 1, false, 0, std::numeric_limits<int64_t>::max()},
        {1, 1, true, std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(w.estimate_transaction_fee(c.inputs, c.outputs, c.message, c.len), c.fee)
            << c.inputs << " " << c.outputs << " " << c.message << " " << c.len;
    }
}

// Inputs are taken in outpoint order, txid first, until they cover amount plus fee. (1, 7) holds 1
// unit and is not enough alone, so (2, 0) is added. Change is 10 coins + 1 − 5 coins − 20,000. The
// fee passed in is used as given.
TEST_F(WalletTest, PaymentSelectsInputsInOutpointOrder) {
    UTXOSet set;
    fund(set, me, 2, 0, 10 * kCoin);  // added first, sorts second
    fund(set, me, 1, 7, 1);           // one unit, sorts first
    fund(set, friend_, 0, 0, 50 * kCoin);
    std::string error = "untouched";
    const auto tx = me.create_transaction(friend_.address, 5 * kCoin, 20000, set, std::nullopt, std::nullopt, error);
    ASSERT_TRUE(tx) << error;
    // On success the error string is left untouched.
    EXPECT_EQ(error, "untouched");
    ASSERT_EQ(tx->inputs.size(), 2u);
    EXPECT_EQ(tx->inputs[0].prevout, outpoint(1, 7));
    EXPECT_EQ(tx->inputs[1].prevout, outpoint(2, 0));
    EXPECT_EQ(tx->type, 1);
    ASSERT_EQ(tx->outputs.size(), 2u);
    EXPECT_EQ(tx->outputs[0].value, 5 * kCoin);
    EXPECT_EQ(tx->outputs[0].get_pubkey_hash(), key_hash(friend_));
    EXPECT_FALSE(tx->outputs[0].message);
    // The change output comes second and pays the sender's own key hash.
    EXPECT_EQ(tx->outputs[1].value, 10 * kCoin + 1 - 5 * kCoin - 20000);
    EXPECT_EQ(tx->outputs[1].get_pubkey_hash(), key_hash(me));
    EXPECT_TRUE(signatures_verify(*tx, set));
}

// Leftover after amount and fee is returned as change only when it exceeds 10,000. Exactly 10,000
// left over is added to the fee, giving 45,000 paid. 10,001 left over makes a second output.
TEST_F(WalletTest, ChangeIsReturnedOnlyAboveTenThousandUnits) {
    struct Case {
        int64_t funds;
        size_t outputs;
        int64_t fee_paid;
    };
    const int64_t amount = 1000000;
    const int64_t fee = 35000;
    const Case cases[] = {
        {amount + fee, 1, fee},                  // exact: all spent, no change
        {amount + fee + 10000, 1, fee + 10000},  // 10,000 goes to the miner
        {amount + fee + 10001, 2, fee},          // 10,001 comes back
    };
    for (const Case& c : cases) {
        UTXOSet set;
        fund(set, me, 1, 0, c.funds);
        // The 5-coin output at txid 2 sorts after txid 1, which already covers the payment, so
        // every case uses one input.
        fund(set, me, 2, 0, 5 * kCoin);  // never needed
        std::string error;
        const auto tx = me.create_transaction(friend_.address, amount, fee, set, std::nullopt, std::nullopt, error);
        ASSERT_TRUE(tx) << error;
        ASSERT_EQ(tx->inputs.size(), 1u) << c.funds;
        EXPECT_EQ(tx->outputs.size(), c.outputs) << c.funds;
        EXPECT_EQ(input_value(*tx, set) - tx->total_output_value(), c.fee_paid) << c.funds;
    }
}

// Each call overwrites error. The order of checks is: no owned outputs, then a message without a
// recipient key, then funds. The poor set holds 1,000 owned units, too few for 5,000 + 1.
TEST_F(WalletTest, PaymentRefusalsComeInOrder) {
    UTXOSet empty;
    UTXOSet poor;
    fund(poor, me, 1, 0, 1000);
    fund(poor, friend_, 2, 0, 100 * kCoin);  // not ours
    std::string error = "earlier text that must be replaced";
    const std::optional<std::string> hello = std::string("hello");

    EXPECT_FALSE(me.create_transaction(friend_.address, 1, 1, empty, hello, std::nullopt, error));
    EXPECT_EQ(error, "No spendable UTXOs");
    EXPECT_FALSE(me.create_transaction(friend_.address, 5000, 1, poor, hello, std::nullopt, error));
    EXPECT_EQ(error, kNeedKey);
    EXPECT_FALSE(me.create_transaction(friend_.address, 5000, 1, poor, hello, friend_.public_key, error));
    EXPECT_EQ(error, "Insufficient funds");
    // An empty message passes the wallet's own check and is refused by the builder.
    EXPECT_FALSE(me.create_transaction(friend_.address, 1, 1, poor, std::string(), std::nullopt, error));
    EXPECT_EQ(error, "Recipient public key required for encrypted messages");
    // Without a message no key is needed.
    error.clear();
    // Paying 1 with fee 1 from 1,000 units needs no key when there is no message.
    EXPECT_TRUE(me.create_transaction(friend_.address, 1, 1, poor, std::nullopt, std::nullopt, error));
    EXPECT_TRUE(error.empty());
}

// amount + fee at INT64_MAX + 1, and an input sum of two outputs each just over half of INT64_MAX,
// are both reported as insufficient funds instead of wrapping. The second call shows that a sum
// past the range is refused even though the true total would cover max − 1. An extra fee of
// INT64_MAX also overflows the message price.
TEST_F(WalletTest, PaymentSumsThatWouldOverflowAreInsufficientFunds) {
    UTXOSet set;
    const int64_t max = std::numeric_limits<int64_t>::max();
    fund(set, me, 1, 0, max / 2 + 1);
    fund(set, me, 2, 0, max / 2 + 1);
    std::string error;
    EXPECT_FALSE(me.create_transaction(friend_.address, max, 1, set, std::nullopt, std::nullopt, error));
    EXPECT_EQ(error, "Insufficient funds");
    error.clear();
    EXPECT_FALSE(me.create_transaction(friend_.address, max - 1, 0, set, std::nullopt, std::nullopt, error));
    EXPECT_EQ(error, "Insufficient funds");
    error.clear();
    EXPECT_FALSE(me.create_message_transaction(friend_.address, "hi", max, set, friend_.public_key, error));
    EXPECT_EQ(error, "Insufficient funds for fees");
}

TEST_F(WalletTest, EncryptedPaymentMessageIsReadOnlyByTheRecipient) {
    UTXOSet set;
    fund(set, me, 1, 0, kCoin);
    // The length of 13 is given explicitly, so the embedded NUL and the multi-byte character stay
    // in the text.
    const std::string text("pay\0ment \xE2\x9C\x93", 13);  // binary-safe
    std::string error;
    const auto tx = me.create_transaction(friend_.address, 1000, 75000, set, text, friend_.public_key, error);
    ASSERT_TRUE(tx) << error;
    // Only the payment output carries the encrypted message; the change output has none.
    ASSERT_TRUE(tx->outputs[0].message);
    EXPECT_FALSE(tx->outputs[1].message);
    EXPECT_TRUE(signatures_verify(*tx, set));

    EXPECT_EQ(friend_.decrypt_transaction_messages(*tx), std::vector<std::string>{text});
    // A reader with the wrong key gets one empty string per message rather than an error. A
    // transaction with no outputs gives an empty list.
    EXPECT_EQ(stranger.decrypt_transaction_messages(*tx), std::vector<std::string>{""});
    EXPECT_TRUE(me.decrypt_transaction_messages(Transaction()).empty());

    // The recipient records it and finds it in the chat with the sender.
    WalletTx record = record_of(*tx, 1000, 55, friend_.decrypt_transaction_messages(*tx));
    friend_.add_transaction(record);
    const auto chat = friend_.get_chat_with_address(me.address);
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0].text, text);
    EXPECT_EQ(chat[0].amount, 1000);
    EXPECT_FALSE(chat[0].is_outgoing);

    // The sender's own record files the same transaction under the recipient.
    me.add_transaction(record_of(*tx, -(1000 + 75000), 55, {text}));
    ASSERT_EQ(me.get_chat_with_address(friend_.address).size(), 1u);
    EXPECT_EQ(me.get_chat_with_address(friend_.address)[0].amount, 76000);
}

// The order of checks is: empty text, more than 512 bytes, missing key, no owned outputs, then
// funds. For ten bytes the price is 10,000 + 10 × 100 = 11,000, one more than the 10,999 funded.
TEST_F(WalletTest, MessageTransactionRefusalsComeInOrder) {
    UTXOSet empty;
    UTXOSet poor;
    fund(poor, me, 1, 0, 10999);
    std::string error = "old";
    struct Case {
        std::string text;
        const UTXOSet* set;
        bool key;
        const char* expected;
    };
    const Case cases[] = {
        {"", &empty, false, "Message cannot be empty"},
        {std::string(513, 'x'), &empty, false, "Message too long (max 512 characters)"},
        {"hi", &empty, false, kNeedKey},
        {"hi", &empty, true, "No spendable UTXOs"},
        {"0123456789", &poor, true, "Insufficient funds for fees"},  // needs 11,000
    };
    for (const Case& c : cases) {
        const auto key = c.key ? std::optional<Bytes>(friend_.public_key) : std::nullopt;
        EXPECT_FALSE(me.create_message_transaction(friend_.address, c.text, 0, *c.set, key, error));
        EXPECT_EQ(error, c.expected) << c.text.size();
    }
}

// The price is 10,000 plus 100 per byte of text plus extra_fee. The 200 two-byte characters are
// 400 bytes, which stays within the 512 limit and costs 40,000 + 10,000. Change follows the same
// 10,000 threshold as payments. The first output always carries value 0 to the recipient.
TEST_F(WalletTest, MessageTransactionPaysItsPriceAndCarriesTheText) {
    struct Case {
        std::string text;
        int64_t extra_fee;
        int64_t funds;
        size_t outputs;
        int64_t fee_paid;
    };
    std::string two_byte;
    for (int i = 0; i < 200; ++i) two_byte += "\xC3\xA9";  // 200 characters, 400 bytes
    const Case cases[] = {
        {"0123456789", 0, 11000, 1, 11000},             // exactly the price
        {"0123456789", 0, 21000, 1, 21000},             // 10,000 left: to the miner
        {"0123456789", 0, 21001, 2, 11000},             // 10,001 left: change
        {std::string(512, 'm'), 2500, kCoin, 2, 2500 + 51200 + 10000},
        {two_byte, 0, kCoin, 2, 40000 + 10000},
        {std::string("\0\x01", 2), 0, kCoin, 2, 10200},
    };
    for (const Case& c : cases) {
        UTXOSet set;
        fund(set, me, 1, 0, c.funds);
        std::string error;
        const auto tx = me.create_message_transaction(friend_.address, c.text, c.extra_fee, set, friend_.public_key, error);
        ASSERT_TRUE(tx) << error;
        ASSERT_EQ(tx->outputs.size(), c.outputs);
        EXPECT_EQ(tx->outputs[0].value, 0);
        EXPECT_EQ(tx->outputs[0].get_pubkey_hash(), key_hash(friend_));
        EXPECT_EQ(input_value(*tx, set) - tx->total_output_value(), c.fee_paid);
        EXPECT_EQ(friend_.decrypt_transaction_messages(*tx), std::vector<std::string>{c.text});
        EXPECT_TRUE(signatures_verify(*tx, set));
    }
}

// Of the four outputs, three belong to me; friend_'s is not counted.
TEST_F(WalletTest, PendingInputsAreNotOffered) {
    UTXOSet set;
    fund(set, me, 1, 0, 100);
    fund(set, me, 2, 0, 200);
    fund(set, me, 3, 1, 300);
    fund(set, friend_, 4, 0, 400);
    ASSERT_EQ(me.get_spendable_utxos(set).size(), 3u);

    me.add_pending_input(outpoint(2, 0));
    // Adding the same outpoint twice keeps one entry. An outpoint absent from the set is still
    // stored, so two pending inputs remain.
    me.add_pending_input(outpoint(2, 0));
    me.add_pending_input(outpoint(9, 9));  // not in the set: harmless
    EXPECT_EQ(me.get_pending_inputs().size(), 2u);
    auto spendable = me.get_spendable_utxos(set);
    ASSERT_EQ(spendable.size(), 2u);
    EXPECT_EQ(spendable[0].first, outpoint(1, 0));
    EXPECT_EQ(spendable[1].first, outpoint(3, 1));

    std::string error;
    // With (2, 0) held back, 350 at fee 0 needs (1, 0) and (3, 1): 100 + 300 = 400.
    const auto tx = me.create_transaction(friend_.address, 350, 0, set, std::nullopt, std::nullopt, error);
    ASSERT_TRUE(tx) << error;
    EXPECT_EQ(tx->inputs.size(), 2u);
    EXPECT_EQ(tx->inputs[1].prevout, outpoint(3, 1));

    // Removing the pending mark makes (2, 0) spendable again. Clearing empties the list, including
    // the newly added (1, 0).
    me.remove_pending_input(outpoint(2, 0));
    EXPECT_EQ(me.get_spendable_utxos(set).size(), 3u);
    me.add_pending_input(outpoint(1, 0));
    me.clear_pending_inputs();
    EXPECT_TRUE(me.get_pending_inputs().empty());
    EXPECT_EQ(me.get_spendable_utxos(set).size(), 3u);
}

TEST_F(WalletTest, BadDestinationThrowsOutOfTheBuilder) {
    UTXOSet set;
    fund(set, me, 1, 0, kCoin);
    std::string error;
    std::string bad = friend_.address;
    // Changing one character breaks the address checksum. The builder throws runtime_error instead
    // of returning an empty result with error text. The 33-byte key of repeated 0x07 bytes is also
    // refused by throwing.
    bad[4] = bad[4] == 'z' ? 'y' : 'z';
    EXPECT_THROW(me.create_transaction(bad, 1000, 1000, set, std::nullopt, std::nullopt, error), std::runtime_error);
    EXPECT_THROW(me.create_message_transaction(friend_.address, "hi", 0, set, Bytes(33, 0x07), error),
                 std::runtime_error);
}

}  // namespace
}  // namespace zelmor
