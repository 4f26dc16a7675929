/*
 * Checks the chain's transaction and block validation messages, then the treasury's period cycle,
 * on a fixture whose three synthetic blocks pay their coinbases to test key 1. SetUp connects
 * those blocks unchecked; the helpers build spends of their coinbases and blocks over the tip.
 * tx_error and block_error turn each verdict into its message text, empty on acceptance, so every
 * case table compares strings. TreasuryCycle moves the tip height to just before a period's end
 * and then connects blocks at 259,199 and 259,200, reading the treasury state through the test
 * access. Each test gets a fresh fixture, so edits to the tip or the treasury do not leak into
 * other tests.
 */
#include "chain/blockchain.h"
#include "core/amount.h"
#include "core/script.h"
#include "core/treasury.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;

// Each synthetic coinbase is worth this much: spending it all as a zero-fee payment passes, and
// one unit more is refused.
constexpr int64_t kReward = 800'000'000;

// A chain whose blocks 1..3 are synthetic (not mined): each pays its coinbase to test key 1.
class ChainValidation : public ::testing::Test {
protected:
    // Each block is built over the previous block's hash, so the tip ends at height 3 and blocks[h
    // - 1] holds the block at height h.
    void SetUp() override {
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        uint256 prev = chain.get_chain_state().best_hash;
        for (uint32_t h = 1; h <= 3; ++h) {
            Block b = build_block(prev, h, key1().address, {}, 0, 0, false);
            Access::connect_unchecked(chain, b);
            blocks.push_back(b);
            prev = b.get_hash();
        }
    }

    // Key 1 owns every synthetic coin; key 2 is the usual payee.
    static const TestKey& key1() { return test_key(1); }
    static const TestKey& key2() { return test_key(2); }

    // Coinbase output of synthetic block h (1..3), owned by key 1.
    OutPoint coin(uint32_t h) const { return OutPoint(blocks[h - 1].transactions[0].get_txid(), 0); }
    // Valid only for h from 1 to 3, the heights SetUp built.
    const TxOut& coin_out(uint32_t h) const { return blocks[h - 1].transactions[0].outputs[0]; }

    // Spends coin h, paying `amount` to key 2; the rest is the fee.
    Transaction pay(uint32_t h, int64_t amount) const { return spend(key1(), coin(h), coin_out(h), key2(), amount); }

    // A block at `height` whose coinbase pays key 1 (plus the treasury share of `fees`, by default the fees
    // the chain measures for txs) over the tip.
    Block block_at(uint32_t height, std::vector<Transaction> txs, int64_t fees = -1) const {
        // A negative fees value asks for the chain's own measure. The probe's empty first
        // transaction fills the coinbase slot, so txs sit at the indices a block's other
        // transactions take.
        if (fees < 0) {
            Block probe;
            probe.transactions.emplace_back();
            probe.transactions.insert(probe.transactions.end(), txs.begin(), txs.end());
            fees = chain.compute_block_fees(probe);
        }
        // The block is built over the current tip whatever height the caller passes; tests give 4,
        // one above SetUp's tip.
        return build_block(chain.get_chain_state().best_hash, height, key1().address, std::move(txs), fees, 0, false);
    }

    // extra supplies outputs that are not in the unspent set but that inputs may still reference.
    std::string tx_error(const Transaction& tx, const std::map<OutPoint, TxOut>& extra = {}) const {
        Refusal why;
        return chain.validate_transaction(tx, extra, why) ? "" : refusal::text(why);
    }
    std::string block_error(const Block& b) const {
        std::string err;
        return chain.validate_block_transactions(b, err) ? "" : err;
    }

    // Declared before chain so that, by member order, the directory exists when chain{dir.path()}
    // is built and outlives the chain.
    TempDir dir;
    Blockchain chain{dir.path()};
    std::vector<Block> blocks;
};

// Every case is judged against the unspent set at height 3, where coins 1 to 3 are unspent.
TEST_F(ChainValidation, TransactionMessages) {
    // wrong_key signs key 1's coin with key 2; missing points at an outpoint that no block
    // created.
    Transaction wrong_key = spend(key2(), coin(1), coin_out(1), key2(), 1000);
    Transaction missing = spend(key1(), OutPoint(uint256(77), 0), coin_out(1), key2(), 1000);
    Transaction negative = pay(1, 1000);
    negative.outputs.emplace_back(-1, key2().pubkey_hash);
    Transaction too_big = pay(1, 1000);
    too_big.outputs[0].value = MAX_MONEY + 1;
    Transaction sum_overflows = pay(1, 1000);
    // Each output is in range on its own, so the case gets past the per-output check to the
    // summing step.
    sum_overflows.outputs.assign(30, TxOut(MAX_MONEY, key2().pubkey_hash));
    Transaction coinbase = blocks[0].transactions[0];
    coinbase.outputs[0].value = -5;  // a coinbase is judged by the block rules, not here

    struct Case {
        const char* what;
        Transaction tx;
        std::string err;
    } cases[] = {
        {"coinbase passes without look-up", coinbase, ""},
        {"zero fee", pay(1, kReward), ""},
        {"one unit too many", pay(1, kReward + 1), "Outputs exceed inputs"},
        {"unknown input", missing, "Input references non-existent UTXO"},
        {"signed by another key", wrong_key, "Invalid signature"},
        {"negative output", negative, "Output value out of range"},
        {"output above the money range", too_big, "Output value out of range"},
        {"outputs overflow", sum_overflows, "Value overflow"},
    };
    // Streaming c.what names the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(tx_error(c.tx), c.err) << c.what;
}

TEST_F(ChainValidation, InputsFromExtraAndTheirOverflow) {
    // Outputs not (yet) in the unspent set count when the caller supplies them.
    const Transaction parent = pay(1, 5000);
    // Spends the parent's output 0, which pays key 2, so key 2 signs.
    const Transaction child = spend(key2(), OutPoint(parent.get_txid(), 0), parent.outputs[0], key1(), 4000);
    // The parent was never connected, so its output is unknown without extra.
    EXPECT_EQ(tx_error(child), "Input references non-existent UTXO");
    std::map<OutPoint, TxOut> extra{{OutPoint(parent.get_txid(), 0), parent.outputs[0]}};
    EXPECT_EQ(tx_error(child, extra), "");

    // Inputs whose values sum past the 64-bit range are refused before any fee is computed.
    Transaction greedy;
    std::map<OutPoint, TxOut> rich;
    // Thirty made-up outpoints, each worth MAX_MONEY in rich; the inputs are unsigned, so the
    // expected message also depends on the input sum being checked before signatures.
    for (uint32_t i = 0; i < 30; ++i) {
        TxIn in;
        in.prevout = OutPoint(uint256(1000 + i), 0);
        greedy.inputs.push_back(in);
        rich[in.prevout] = TxOut(MAX_MONEY, key1().pubkey_hash);
    }
    // A single output of 1 keeps the outputs in range, so only the input sum can overflow.
    greedy.outputs.emplace_back(1, key2().pubkey_hash);
    EXPECT_EQ(tx_error(greedy, rich), "Value overflow");
}

TEST_F(ChainValidation, TimeLocks) {
    // Builds a spend of coin 1 with the given locktime and sequence, signed by its owner once
    // every field is set.
    auto locked = [&](uint32_t locktime, uint32_t sequence) {
        Transaction tx;
        tx.timestamp = kGenesisTime;
        tx.locktime = locktime;
        TxIn in;
        in.prevout = coin(1);
        in.sequence = sequence;
        tx.inputs.push_back(in);
        tx.outputs.emplace_back(1000, key2().pubkey_hash);
        tx.sign_input(0, key1().private_key, Script(coin_out(1).script_pubkey));
        return tx;
    };
    const ChainState tip = chain.get_chain_state();
    const Transaction by_height = locked(100, 0xFFFFFFFE);
    // With every input's sequence at 0xFFFFFFFF the locktime is not enforced, as the height-99
    // check below shows; 0xFFFFFFFE keeps it in force.
    const Transaction final_inputs = locked(100, 0xFFFFFFFF);

    // Only the reported height changes; the tip hash, and so the tip block, stays block 3.
    Access::set_tip(chain, 99, tip.best_hash);
    EXPECT_EQ(tx_error(by_height), "Transaction locktime not yet reached (need block 100, current 99)");
    EXPECT_EQ(tx_error(final_inputs), "");
    Access::set_tip(chain, 100, tip.best_hash);
    EXPECT_EQ(tx_error(by_height), "") << "a height lock L admits the transaction once the tip is at L";
    // Puts the real height back so the timestamp checks below run against the unaltered tip.
    Access::set_tip(chain, tip.height, tip.best_hash);

    // A time lock is measured against the tip block's timestamp (January 2024 here), not the clock.
    EXPECT_EQ(tx_error(locked(1'700'000'000, 0)), "");
    // The refusal names only the needed timestamp, not the tip's.
    EXPECT_EQ(tx_error(locked(1'750'000'000, 0)), "Transaction locktime not yet reached (need timestamp 1750000000)");
}

TEST_F(ChainValidation, BlockStructureMessages) {
    // Clearing after the build removes the coinbase too.
    Block empty = block_at(4, {});
    empty.transactions.clear();
    Block no_coinbase = block_at(4, {pay(1, 1000)});
    no_coinbase.transactions.erase(no_coinbase.transactions.begin());
    // Block 1's coinbase placed after this block's own coinbase.
    Block two_coinbases = block_at(4, {blocks[0].transactions[0]});
    Transaction stray_distribution = pay(1, 1000);
    stray_distribution.type = TREASURY_DISTRIBUTION;
    // The type is changed after the transaction was built, so the cached id is dropped to have it
    // computed again from the edited fields.
    stray_distribution.cached_txid.reset();
    Block late_distribution = block_at(4, {pay(2, 1000), stray_distribution});

    const Transaction parent = pay(1, 5000);
    const Transaction child = spend(key2(), OutPoint(parent.get_txid(), 0), parent.outputs[0], key1(), 4000);
    // The child at index 1 spends the parent at index 2, so the refusal names index [1].
    Block child_first = block_at(4, {child, parent});
    Block parent_first = block_at(4, {parent, child});
    // Two spends of coin 1 with different amounts have distinct txids but share one input.
    Block double_spend = block_at(4, {pay(1, 1000), pay(1, 2000)});

    struct Case {
        const char* what;
        Block block;
        std::string err;
    } cases[] = {
        {"empty", empty, "Block has no transactions"},
        {"no coinbase first", no_coinbase, "First transaction is not coinbase"},
        {"second coinbase", two_coinbases, "Non-first transaction is coinbase"},
        {"distribution past index 1", late_distribution, "TREASURY_DISTRIBUTION tx may only appear at index 1"},
        {"spends a later output", child_first, "Invalid transaction in block [1]: Input references non-existent UTXO"},
        {"spends an earlier output", parent_first, ""},
        {"two spends of one output", double_spend, "Double-spend within block"},
    };
    for (const Case& c : cases) EXPECT_EQ(block_error(c.block), c.err) << c.what;
}

// At 20,000 in fees the expected treasury share is 10,000 and values within one unit pass: 9,999
// to 10,001 are accepted, 9,998 and 10,002 refused. At 19,999 or less the coinbase may carry only
// the miner output.
TEST_F(ChainValidation, CoinbaseAndTreasuryOutput) {
    const int64_t subsidy = block_subsidy(4);
    const std::vector<uint8_t>& treasury_hash = treasury::get_pubkey_hash();

    // Coinbases built by hand over a block that carries `fees` in fees.
    auto with_fees = [&](int64_t fees, const std::function<void(Transaction&)>& edit) {
        // Paying kReward - fees from coin 1 leaves exactly fees as the fee, and passing fees
        // explicitly makes the coinbase built for that amount before edit changes it.
        Block b = block_at(4, {pay(1, kReward - fees)}, fees);
        edit(b.transactions[0]);
        // The edited coinbase must hash anew, or the block would keep the id of the unedited one.
        b.transactions[0].cached_txid.reset();
        return b;
    };
    // Writes outputs[1], so it is used only at 20,000 in fees, where the built coinbase has a
    // second output (resizing it to one output gives the missing-treasury message).
    auto treasury_value = [&](int64_t v) { return [v](Transaction& cb) { cb.outputs[1].value = v; }; };

    struct Case {
        const char* what;
        Block block;
        std::string err;
    } cases[] = {
        {"no outputs", with_fees(0, [](Transaction& cb) { cb.outputs.clear(); }), "Coinbase has no outputs"},
        {"miner output above the subsidy",
         with_fees(0, [&](Transaction& cb) { cb.outputs[0].value = subsidy + 1; }),
         "Coinbase miner output exceeds block reward (800000001 > 800000000)"},
        {"miner output to the treasury",
         with_fees(0, [&](Transaction& cb) { cb.outputs[0] = TxOut(subsidy, treasury_hash); }),
         "Coinbase output[0] must be the miner address, not the treasury"},
        // Below the threshold a coinbase pays the subsidy alone: a second output, wherever it goes, would
        // mint up to the allowance of the context-free coinbase rule.
        {"19,999 in fees: a second output",
         with_fees(19'999, [&](Transaction& cb) { cb.outputs.emplace_back(5, key2().pubkey_hash); }),
         "Coinbase has unexpected outputs"},
        {"19,999 in fees: 100 coins to a second address",
         with_fees(19'999, [&](Transaction& cb) { cb.outputs.emplace_back(10'000'000'000, key2().pubkey_hash); }),
         "Coinbase has unexpected outputs"},
        {"19,999 in fees: a treasury output",
         with_fees(19'999, [&](Transaction& cb) { cb.outputs.emplace_back(9'999, treasury_hash); }),
         "Coinbase has unexpected outputs"},
        {"no fees: a zero-value second output",
         with_fees(0, [&](Transaction& cb) { cb.outputs.emplace_back(0, key2().pubkey_hash); }),
         "Coinbase has unexpected outputs"},
        {"20,000 in fees: a third output after the treasury's",
         with_fees(20'000, [&](Transaction& cb) { cb.outputs.emplace_back(1, key2().pubkey_hash); }),
         "Coinbase has unexpected outputs"},
        {"20,000 in fees need the treasury output",
         with_fees(20'000, [](Transaction& cb) { cb.outputs.resize(1); }), "Coinbase missing treasury output"},
        {"treasury output elsewhere",
         with_fees(20'000, [&](Transaction& cb) { cb.outputs[1] = TxOut(10'000, key2().pubkey_hash); }),
         "Coinbase output[1] does not go to the treasury address"},
        {"treasury 9,998", with_fees(20'000, treasury_value(9'998)),
         "Coinbase treasury output value mismatch (expected 10000, got 9998)"},
        {"treasury 9,999", with_fees(20'000, treasury_value(9'999)), ""},
        {"treasury 10,000", with_fees(20'000, treasury_value(10'000)), ""},
        {"treasury 10,001", with_fees(20'000, treasury_value(10'001)), ""},
        {"treasury 10,002", with_fees(20'000, treasury_value(10'002)),
         "Coinbase treasury output value mismatch (expected 10000, got 10002)"},
    };
    for (const Case& c : cases) EXPECT_EQ(block_error(c.block), c.err) << c.what;
    // The first payment leaves a fee of 12,345 and the second, spending coin 2 whole, leaves 0, so
    // the block's fees sum to 12,345.
    EXPECT_EQ(chain.compute_block_fees(block_at(4, {pay(1, kReward - 12'345), pay(2, kReward)})), 12'345);
}

// The treasury across a period's end, on synthetic blocks at heights 259,199 and 259,200.
class TreasuryCycle : public ChainValidation {
protected:
    // kLast closes the period and kDue, one above it, is the distribution height.
    static constexpr uint32_t kLast = 259'199;
    static constexpr uint32_t kDue = 259'200;

    void SetUp() override {
        ChainValidation::SetUp();
        // Only the height moves; the next block built is at kLast, still over block 3's hash.
        Access::set_tip(chain, kLast - 1, chain.get_chain_state().best_hash);
    }
    // Synthetic block at height h paying its coinbase to `miner`, with `txs` after it.
    Block next_block(uint32_t h, const TestKey& miner, std::vector<Transaction> txs = {}) {
        return build_block(chain.get_chain_state().best_hash, h, miner.address, std::move(txs), 0, 0, false);
    }
    // A mutable reference into the chain, so tests seed the balance and block counts directly.
    TreasuryState& treasury() { return Access::treasury(chain); }
};

TEST_F(TreasuryCycle, FreezeDistributeSettle) {
    // Key 2 is credited with two earlier blocks in this period.
    treasury().balance = 1'000'000;
    treasury().miner_blocks = {{key2().address, 2}};
    // Connecting kLast freezes the period: the pending amount takes the balance and the frozen
    // counts include this block's miner, key 1 with one block.
    Access::connect_unchecked(chain, next_block(kLast, key1()));

    EXPECT_TRUE(treasury().distribution_pending);
    EXPECT_EQ(treasury().pending_amount, 1'000'000);
    const std::map<std::string, uint32_t> frozen{{key1().address, 1}, {key2().address, 2}};
    EXPECT_EQ(treasury().distribution_miners, frozen);
    EXPECT_EQ(treasury().miner_blocks, frozen) << "counting goes on after the freeze";
    EXPECT_TRUE(chain.requires_distribution(kDue));
    // Only kDue takes a distribution; one height later none is built.
    EXPECT_FALSE(chain.build_distribution_tx(kDue + 1));

    EXPECT_EQ(block_error(next_block(kDue, key1())),
              "Block at distribution height 259200 must include a TREASURY_DISTRIBUTION transaction");
    std::optional<Transaction> payout = chain.build_distribution_tx(kDue);
    ASSERT_TRUE(payout);
    EXPECT_EQ(payout->total_output_value(), 1'000'000);
    Transaction short_payout = *payout;
    // Taking 2 units from the first payee makes the payout total differ from the pending amount;
    // rfind(prefix, 0) == 0 tests only that the message starts with the prefix.
    short_payout.outputs[0].value -= 2;
    short_payout.cached_txid.reset();
    EXPECT_EQ(block_error(next_block(kDue, key1(), {short_payout})).rfind("Invalid TREASURY_DISTRIBUTION tx: ", 0), 0u);

    // Key 2 mines the due block, so after it key 2 starts the new period's counts.
    const Block due = next_block(kDue, key2(), {*payout});
    EXPECT_EQ(block_error(due), "");
    Access::connect_unchecked(chain, due);
    // Paying out empties the balance and clears every frozen field.
    EXPECT_EQ(treasury().balance, 0);
    EXPECT_FALSE(treasury().distribution_pending);
    EXPECT_EQ(treasury().pending_amount, 0);
    EXPECT_TRUE(treasury().distribution_miners.empty());
    EXPECT_EQ(treasury().miner_blocks, (std::map<std::string, uint32_t>{{key2().address, 1}}))
        << "the distribution block's miner is the first of the new period";
    EXPECT_EQ(treasury().last_distribution_height, kDue);
    EXPECT_EQ(chain.get_treasury_balance(), 0);

    // The height after a distribution height takes no distribution transaction.
    EXPECT_EQ(block_error(next_block(kDue + 1, key1(), {*payout})),
              "TREASURY_DISTRIBUTION tx found at non-distribution height 259201");
}

TEST_F(TreasuryCycle, NothingFrozenWithoutBalance) {
    treasury().miner_blocks = {{key2().address, 4}};
    // With no balance nothing is frozen, yet key 1's block is still counted.
    Access::connect_unchecked(chain, next_block(kLast, key1()));
    EXPECT_FALSE(treasury().distribution_pending);
    EXPECT_EQ(treasury().miner_blocks, (std::map<std::string, uint32_t>{{key1().address, 1}, {key2().address, 4}}));
    EXPECT_FALSE(chain.build_distribution_tx(kDue));

    // A hand-built distribution is refused because none is pending; the same height without one is
    // accepted.
    Transaction unexpected = treasury::create_distribution_tx(100'000, {{key1().address, 1}}, kDue);
    EXPECT_EQ(block_error(next_block(kDue, key1(), {unexpected})),
              "Block contains unexpected TREASURY_DISTRIBUTION tx (no pending distribution)");
    EXPECT_EQ(block_error(next_block(kDue, key1())), "");
}

TEST_F(TreasuryCycle, EmptyDistributionRollsOver) {
    // 15,000 units between two miners with one block each: both shares fall below the 10,000 minimum.
    treasury().balance = 15'000;
    treasury().miner_blocks = {{key2().address, 1}};
    // 15,000 is a balance, so the freeze still happens.
    Access::connect_unchecked(chain, next_block(kLast, key1()));
    ASSERT_TRUE(treasury().distribution_pending);

    EXPECT_FALSE(chain.build_distribution_tx(kDue)) << "the template offers no distribution";
    // The shares from this amount and these miners make a transaction the block rules refuse.
    Transaction empty_payout = treasury::create_distribution_tx(15'000, treasury().distribution_miners, kDue);
    EXPECT_EQ(block_error(next_block(kDue, key1(), {empty_payout})).rfind("Invalid TREASURY_DISTRIBUTION tx: ", 0),
              0u);
    // With no payable share, a due block without a distribution is accepted although one is
    // pending.
    const Block due = next_block(kDue, key1());
    EXPECT_EQ(block_error(due), "");

    Access::connect_unchecked(chain, due);
    // Settling clears the pending flag and records the height, but the undistributed 15,000 stays
    // in the balance and counts restart with key 1.
    EXPECT_EQ(treasury().balance, 15'000) << "the balance rolls over";
    EXPECT_FALSE(treasury().distribution_pending);
    EXPECT_EQ(treasury().last_distribution_height, kDue);
    EXPECT_EQ(treasury().miner_blocks, (std::map<std::string, uint32_t>{{key1().address, 1}}));
}

TEST_F(ChainValidation, ConnectingIndexesTheBlock) {
    // Block 4 carries a payment with a fee of 10,001 and no treasury output.
    const Transaction payment = pay(1, kReward - 10'001);
    const Block b4 = block_at(4, {payment});
    const int64_t before = chain.get_treasury_balance();
    const ChainState state_before = chain.get_chain_state();
    Access::connect_unchecked(chain, b4);

    // Half the 10,001 fee, rounded down, reaches the treasury balance although the coinbase has no
    // treasury output.
    EXPECT_EQ(chain.get_treasury_balance(), before + 5'000);
    const ChainState state = chain.get_chain_state();
    EXPECT_EQ(state.height, 4u);
    EXPECT_EQ(state.best_hash, b4.get_hash());
    // Supply grows by the subsidy alone; the fee moves existing coins.
    EXPECT_EQ(state.total_supply, state_before.total_supply + kReward);
    EXPECT_EQ(chain.get_tx_height(payment.get_txid()), 4u);
    // Coin 1 leaves the unspent set and the payment's output 0 enters it.
    EXPECT_FALSE(chain.utxo_set.get_utxo(coin(1)));
    EXPECT_TRUE(chain.utxo_set.get_utxo(OutPoint(payment.get_txid(), 0)));
    // Key 1's public key is known from the signature it gave in block 4.
    EXPECT_EQ(chain.get_public_key_for_address(key1().address), key1().public_key);
    // Blocks 1 to 3 from SetUp plus block 4, all mined to key 1.
    EXPECT_EQ(Access::treasury(chain).miner_blocks.at(key1().address), 4u);
}

}  // namespace
}  // namespace zelmor
