// The wallet against a real chain: what it builds passes the chain's validation and is
// mined, and the console's import of what the node lists (a real RPC server over that chain)
// rebuilds both wallets' history and chats.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/crypto.h"
#include "rpc/rpc_server.h"
#include "support/chain_fixture.h"
#include "support/loopback.h"
#include "support/wallet_console.h"
#include "wallet/wallet.h"

namespace zelmor {
namespace {

using namespace zelmor::testsupport;

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";
constexpr uint32_t kFundingBlocks = 4;  // coinbase-only blocks paying test_key(1)

// Fee actually left by a transaction whose inputs all come from `spent`.
int64_t fee_of(const Transaction& tx, const UTXOSet& spent) {
    int64_t in = 0;
    for (const TxIn& input : tx.inputs) in += spent.get_utxo(input.prevout)->value;
    return in - tx.total_output_value();
}

class WalletOnChain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        funding = cached_main_chain(kCache, kFundingBlocks);
        for (const Block& b : funding) {
            std::string err;
            ASSERT_TRUE(chain.add_block(b, err)) << err;
        }
        ASSERT_TRUE(me.import_from_private_key(test_key(1).private_key, "Main wallet"));
        ASSERT_TRUE(peer.import_from_private_key(test_key(2).private_key, "Peer"));
        // What the console does: a local set of the node's outputs for the wallet's address.
        for (const auto& [outpoint, out] : chain.utxo_set.get_utxos_for_address(test_key(1).pubkey_hash)) {
            mine_set.add_utxo(outpoint, out);
        }
    }

    // History and chats of the wallet of `key` as the console holds them after start-up (connected,
    // it imports what the node lists) and, when asked, after option 7 as well.
    void console_history(const TestKey& key, Wallet& after_start, Wallet* after_sync = nullptr) {
        test::ScratchDir folder;
        test::write_wallet_file(test::kTestWalletFile, key.private_key, test::kTestPassword);
        test::ConsoleScript script(test::kTestPassword + "\n" + (after_sync ? "7\n\n" : "") + "0\n");
        WalletApp app(test::kTestWalletFile, "127.0.0.1", port, true, script.io());
        EXPECT_NE(script.text().find("Auto-sync:"), std::string::npos) << script.text();
        copy_history(app.wallet, after_start);
        if (after_sync) {
            app.run();
            EXPECT_NE(script.text().find("SYNCHRONIZATION COMPLETED"), std::string::npos) << script.text();
            copy_history(app.wallet, *after_sync);
        }
    }

    static void copy_history(const Wallet& from, Wallet& to) {
        std::lock_guard<std::mutex> lock(from.mutex);
        to.transactions = from.transactions;
        to.chats = from.chats;
    }

    // The node the console talks to: this chain behind a real RPC server.
    void serve() {
        port = test::free_loopback_port();
        server = std::make_unique<rpc::RpcServer>(port, "127.0.0.1");
        server->blockchain = &chain;
        server->mempool = &pool;
        ASSERT_TRUE(server->start());
    }

    void TearDown() override {
        if (server) server->stop();
    }

    TempDir dir;
    Blockchain chain{dir.path()};
    Mempool pool{64'000'000};
    std::unique_ptr<rpc::RpcServer> server;
    uint16_t port = 0;
    std::vector<Block> funding;
    Wallet me;
    Wallet peer;
    UTXOSet mine_set;
};

TEST_F(WalletOnChain, PaymentsAndMessagesPassValidationAndTheImportRebuildsHistoryAndChats) {
    const int64_t reward = funding[0].transactions[0].outputs[0].value;
    ASSERT_EQ(me.get_balance(mine_set), reward * kFundingBlocks);

    // A payment with a message, then a message-only transaction and a payment to self, each
    // kept off the inputs of the ones before it.
    std::string error;
    const int64_t amount = reward / 3;
    const int64_t pay_fee = me.estimate_transaction_fee(1, 2, true, 11);
    const auto pay = me.create_transaction(peer.address, amount, pay_fee, mine_set, std::string("for the tea"),
                                           peer.public_key, error);
    ASSERT_TRUE(pay) << error;
    Refusal why;
    ASSERT_TRUE(chain.validate_transaction(*pay, why)) << refusal::text(why);
    for (const TxIn& in : pay->inputs) me.add_pending_input(in.prevout);

    const auto note = me.create_message_transaction(peer.address, "see you at noon", 0, mine_set, peer.public_key, error);
    ASSERT_TRUE(note) << error;
    ASSERT_TRUE(chain.validate_transaction(*note, why)) << refusal::text(why);
    for (const TxIn& in : note->inputs) me.add_pending_input(in.prevout);

    const int64_t self_fee = 35000;
    const auto self = me.create_transaction(me.address, reward / 2, self_fee, mine_set, std::nullopt, std::nullopt, error);
    ASSERT_TRUE(self) << error;
    ASSERT_TRUE(chain.validate_transaction(*self, why)) << refusal::text(why);
    ASSERT_EQ(self->inputs.size(), 1u);

    const int64_t fees = fee_of(*pay, mine_set) + fee_of(*note, mine_set) + fee_of(*self, mine_set);
    EXPECT_EQ(fee_of(*pay, mine_set), pay_fee);
    EXPECT_EQ(fee_of(*note, mine_set), 100 * 15 + 10000);
    const Block block = build_block(funding.back().get_hash(), kFundingBlocks + 1, test_key(3).address,
                                    {*pay, *note, *self}, fees);
    ASSERT_TRUE(chain.add_block(block, error)) << error;

    ASSERT_NO_FATAL_FAILURE(serve());
    Wallet sender;
    Wallet receiver;
    Wallet receiver_again;
    console_history(test_key(1), sender);
    console_history(test_key(2), receiver, &receiver_again);

    // Sender: four rewards, the payment, the message and the self-payment.
    ASSERT_EQ(sender.transactions.size(), kFundingBlocks + 3);
    const auto reward_record = sender.get_transaction(funding[0].transactions[0].get_txid());
    ASSERT_TRUE(reward_record);
    EXPECT_EQ(reward_record->amount, reward);
    // The node's list names the block by its height; that is what History keeps.
    EXPECT_EQ(reward_record->block_height, 1u);
    EXPECT_EQ(reward_record->timestamp, funding[0].header.timestamp);
    EXPECT_EQ(reward_record->confirmations, static_cast<int32_t>(kFundingBlocks + 1));
    EXPECT_TRUE(reward_record->confirmed);
    EXPECT_EQ(sender.get_transaction(pay->get_txid())->amount, -(amount + pay_fee));
    EXPECT_EQ(sender.get_transaction(note->get_txid())->amount, -(100 * 15 + 10000));
    EXPECT_EQ(sender.get_transaction(self->get_txid())->amount, -self_fee);
    EXPECT_EQ(sender.get_transaction(self->get_txid())->confirmations, 1);

    // Messages to the peer are sealed for the peer, and the node lists them to the sender without a
    // message (it names the messages of outputs paying the address): the import files no chat for
    // them. The sender's chat of a message is filed when it sends it.
    EXPECT_TRUE(sender.get_all_chats().empty());

    // Recipient: the payment and the message, readable, filed under the sender.
    ASSERT_EQ(receiver.transactions.size(), 2u);
    EXPECT_EQ(receiver.get_transaction(pay->get_txid())->amount, amount);
    EXPECT_EQ(receiver.get_transaction(note->get_txid())->amount, 0);
    // In the chain's order (the node lists the newest first), as they would have come one by one: the
    // chat's last message is the latest.
    const auto received = receiver.get_chat_with_address(me.address);
    ASSERT_EQ(received.size(), 2u);
    const ChatMessage& paid = received[0];
    const ChatMessage& written = received[1];
    EXPECT_EQ(paid.txid, pay->get_txid());
    EXPECT_EQ(paid.text, "for the tea");
    EXPECT_EQ(paid.amount, amount);
    EXPECT_FALSE(paid.is_outgoing);
    EXPECT_EQ(paid.from_address, me.address);
    EXPECT_EQ(written.txid, note->get_txid());
    EXPECT_EQ(written.text, "see you at noon");
    EXPECT_EQ(written.amount, 0);

    // A second import (option 7 after start-up's) replaces records and adds no duplicate chat entries.
    EXPECT_EQ(receiver_again.transactions.size(), 2u);
    EXPECT_EQ(receiver_again.get_chat_with_address(me.address).size(), 2u);
}

}  // namespace
}  // namespace zelmor
