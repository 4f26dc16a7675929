// The wallet against a real chain: what it builds passes the chain's validation and is
// mined, and a rescan of the chain rebuilds both wallets' history and chats.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "core/crypto.h"
#include "support/chain_fixture.h"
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

    TempDir dir;
    Blockchain chain{dir.path()};
    std::vector<Block> funding;
    Wallet me;
    Wallet peer;
    UTXOSet mine_set;
};

TEST_F(WalletOnChain, PaymentsAndMessagesPassValidationAndARescanRebuildsHistoryAndChats) {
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

    me.scan_blockchain(chain);
    peer.scan_blockchain(chain);

    // Sender: four rewards, the payment, the message and the self-payment.
    ASSERT_EQ(me.transactions.size(), kFundingBlocks + 3);
    const auto reward_record = me.get_transaction(funding[0].transactions[0].get_txid());
    ASSERT_TRUE(reward_record);
    EXPECT_EQ(reward_record->amount, reward);
    EXPECT_EQ(reward_record->block_height, 1u);
    EXPECT_EQ(reward_record->block_hash, funding[0].get_hash());
    EXPECT_EQ(reward_record->timestamp, funding[0].header.timestamp);
    EXPECT_EQ(reward_record->confirmations, static_cast<int32_t>(kFundingBlocks + 1));
    EXPECT_TRUE(reward_record->confirmed);
    EXPECT_EQ(me.get_transaction(pay->get_txid())->amount, -(amount + pay_fee));
    EXPECT_EQ(me.get_transaction(note->get_txid())->amount, -(100 * 15 + 10000));
    EXPECT_EQ(me.get_transaction(self->get_txid())->amount, -self_fee);
    EXPECT_EQ(me.get_transaction(self->get_txid())->confirmations, 1);

    // Messages to the peer are sealed for the peer: the sender reads them as empty texts.
    const auto sent = me.get_chat_with_address(peer.address);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].is_outgoing);
    EXPECT_EQ(sent[0].text, "");
    EXPECT_EQ(sent[0].amount, amount + pay_fee);
    EXPECT_EQ(sent[1].txid, note->get_txid());
    EXPECT_EQ(me.get_all_chats().size(), 1u);

    // Recipient: the payment and the message, readable, filed under the sender.
    ASSERT_EQ(peer.transactions.size(), 2u);
    EXPECT_EQ(peer.get_transaction(pay->get_txid())->amount, amount);
    EXPECT_EQ(peer.get_transaction(note->get_txid())->amount, 0);
    const auto received = peer.get_chat_with_address(me.address);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].text, "for the tea");
    EXPECT_EQ(received[0].amount, amount);
    EXPECT_FALSE(received[0].is_outgoing);
    EXPECT_EQ(received[0].from_address, me.address);
    EXPECT_EQ(received[1].text, "see you at noon");
    EXPECT_EQ(received[1].amount, 0);

    // A second scan replaces records and adds no duplicate chat entries.
    peer.scan_blockchain(chain);
    EXPECT_EQ(peer.transactions.size(), 2u);
    EXPECT_EQ(peer.get_chat_with_address(me.address).size(), 2u);
}

}  // namespace
}  // namespace zelmor
