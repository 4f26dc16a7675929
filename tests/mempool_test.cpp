#include "chain/mempool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace zelmor {
namespace {

uint256 id(uint64_t n) { return uint256(n); }

// An unsigned transfer spending `inputs`, with `outputs` outputs to `pkh`. `pad` bytes of signature in every
// input make it bigger; `tag` changes its id without changing anything else.
Transaction make_tx(const std::vector<OutPoint>& inputs, size_t outputs = 1, size_t pad = 0, uint64_t tag = 0,
                    std::vector<uint8_t> pkh = std::vector<uint8_t>(20, 0xAB)) {
    Transaction tx;
    tx.timestamp = tag;
    for (const OutPoint& out : inputs) {
        TxIn in;
        in.prevout = out;
        in.signature.assign(pad, 0x11);
        tx.inputs.push_back(in);
    }
    for (size_t i = 0; i < outputs; ++i) tx.outputs.emplace_back(1000, pkh);
    return tx;
}

uint64_t size_of(const Transaction& tx) { return tx.serialize().size(); }

// Fee that gives the transaction a fee rate of `rate` units per byte.
int64_t fee_for(const Transaction& tx, double rate) { return static_cast<int64_t>(rate * size_of(tx)); }

std::vector<uint256> ids(const std::vector<SharedTransaction>& txs) {
    std::vector<uint256> out;
    for (const auto& tx : txs) out.push_back(tx->get_txid());
    return out;
}

TEST(Mempool, EmptyPool) {
    Mempool pool(1'000'000);
    EXPECT_TRUE(pool.get_transactions_for_block(1'000'000).empty());
    EXPECT_TRUE(pool.get_unconfirmed_outputs_for_address(std::vector<uint8_t>(20, 0xAB)).empty());
    MempoolStats stats = pool.get_stats();
    EXPECT_EQ(stats.count, 0u);
    EXPECT_EQ(stats.total_bytes, 0u);
    EXPECT_EQ(stats.total_fees, 0);
    EXPECT_EQ(stats.avg_fee_rate, 0.0);
}

TEST(Mempool, AdmissionRefusalsInOrder) {
    Mempool pool(1'000'000);
    std::string err = "untouched";
    const Transaction first = make_tx({OutPoint(id(1), 0)});
    ASSERT_TRUE(pool.add_transaction(first, 100, err));
    EXPECT_EQ(err, "untouched");

    Transaction coinbase = make_tx({OutPoint(uint256(), 0xFFFFFFFF), OutPoint(uint256(), 0xFFFFFFFF)});
    coinbase.type = COINBASE;
    Transaction big_conflict = make_tx({OutPoint(id(1), 0), OutPoint(id(8), 0)}, 1, 60'000, 7);

    struct Case {
        const char* what;
        Transaction tx;
        const char* err;
    } cases[] = {
        {"same txid", first, "Transaction already in mempool"},
        {"coinbase before duplicate input", coinbase, "Coinbase transactions not allowed in mempool"},
        {"duplicate input before pooled spend", make_tx({OutPoint(id(1), 0), OutPoint(id(1), 0)}),
         "Duplicate input"},
        {"pooled spend before size", big_conflict, "Input already spent in mempool"},
        {"over 100,000 bytes", make_tx({OutPoint(id(2), 0), OutPoint(id(4), 0)}, 1, 50'001),
         "Transaction too large"},
        {"beyond the wire format", make_tx({OutPoint(id(6), 0)}, 1, 70'000), "Transaction too large"},
    };
    for (const Case& c : cases) {
        std::string e;
        EXPECT_FALSE(pool.add_transaction(c.tx, 1000, e)) << c.what;
        EXPECT_EQ(e, c.err) << c.what;
    }
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.is_spent(OutPoint(id(1), 0)));

    // Just at the relay limit is admitted.
    Transaction at_limit = make_tx({OutPoint(id(3), 0), OutPoint(id(5), 0)}, 1, 50'000);
    at_limit.inputs[1].signature.resize(50'000 + kMaxPoolTransactionSize - size_of(at_limit), 0x22);
    ASSERT_EQ(size_of(at_limit), kMaxPoolTransactionSize);
    EXPECT_TRUE(pool.add_transaction(at_limit, 1, err)) << err;
}

TEST(Mempool, ConflictAdmittedAfterFirstLeaves) {
    Mempool pool(1'000'000);
    std::string err;
    const Transaction a = make_tx({OutPoint(id(1), 0)}, 1, 0, 1);
    const Transaction b = make_tx({OutPoint(id(1), 0)}, 1, 0, 2);
    ASSERT_TRUE(pool.add_transaction(a, 10, err));
    EXPECT_FALSE(pool.add_transaction(b, 10'000, err));
    EXPECT_TRUE(pool.get_transaction(a.get_txid()).has_value());
    pool.remove_transaction(a.get_txid());
    EXPECT_FALSE(pool.is_spent(OutPoint(id(1), 0)));
    EXPECT_TRUE(pool.add_transaction(b, 10'000, err)) << err;
    EXPECT_EQ(pool.size_bytes(), size_of(b));
}

TEST(Mempool, EvictsLowestRateEvenForCheaperNewcomer) {
    const Transaction low = make_tx({OutPoint(id(1), 0)});
    const Transaction high = make_tx({OutPoint(id(2), 0)});
    const Transaction child_of_low = make_tx({OutPoint(low.get_txid(), 0)});
    const uint64_t s = size_of(low);
    ASSERT_EQ(size_of(high), s);
    Mempool pool(3 * s);
    std::string err;
    ASSERT_TRUE(pool.add_transaction(low, fee_for(low, 1), err));
    ASSERT_TRUE(pool.add_transaction(high, fee_for(high, 50), err));
    ASSERT_TRUE(pool.add_transaction(child_of_low, fee_for(child_of_low, 5), err));

    // Pays less than anything pooled and still gets in: the victim is the cheapest entry.
    const Transaction newcomer = make_tx({OutPoint(id(3), 0)});
    ASSERT_TRUE(pool.add_transaction(newcomer, 0, err)) << err;
    EXPECT_FALSE(pool.get_transaction(low.get_txid()));
    EXPECT_TRUE(pool.get_transaction(child_of_low.get_txid())) << "descendants of the victim stay";
    EXPECT_FALSE(pool.is_spent(OutPoint(id(1), 0)));
    EXPECT_EQ(pool.size_bytes(), 3 * s);

    // A newcomer that does not fit even after one eviction is refused, and the eviction stands.
    const Transaction huge = make_tx({OutPoint(id(4), 0)}, 1, 2 * s);
    EXPECT_FALSE(pool.add_transaction(huge, 1'000'000, err));
    EXPECT_EQ(err, "Mempool full");
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_FALSE(pool.get_transaction(newcomer.get_txid())) << "the zero-rate entry was the victim";
}

TEST(Mempool, EvictionTieGoesToFirstInTxidOrder) {
    std::vector<Transaction> txs;
    for (uint64_t i = 1; i <= 3; ++i) txs.push_back(make_tx({OutPoint(id(i), 0)}));
    const uint64_t s = size_of(txs[0]);
    Mempool pool(3 * s);
    std::string err;
    for (const auto& tx : txs) ASSERT_TRUE(pool.add_transaction(tx, 500, err));
    std::set<uint256> order;
    for (const auto& tx : txs) order.insert(tx.get_txid());

    ASSERT_TRUE(pool.add_transaction(make_tx({OutPoint(id(9), 0)}), 500, err));
    EXPECT_FALSE(pool.get_transaction(*order.begin())) << "lowest txid among equal rates goes";
    EXPECT_TRUE(pool.get_transaction(*std::next(order.begin())));
    EXPECT_TRUE(pool.get_transaction(*std::prev(order.end())));
}

TEST(Mempool, SelectionByFeeRateParentFirst) {
    Mempool pool(1'000'000);
    std::string err;
    const Transaction parent = make_tx({OutPoint(id(1), 0)}, 2);
    // Spends both outputs of the parent, so it waits on it twice.
    const Transaction child = make_tx({OutPoint(parent.get_txid(), 0), OutPoint(parent.get_txid(), 1)});
    const Transaction mid = make_tx({OutPoint(id(2), 0)});
    ASSERT_TRUE(pool.add_transaction(parent, fee_for(parent, 1), err));
    ASSERT_TRUE(pool.add_transaction(child, fee_for(child, 100), err));
    ASSERT_TRUE(pool.add_transaction(mid, fee_for(mid, 10), err));

    EXPECT_EQ(ids(pool.get_transactions_for_block(1'000'000)),
              (std::vector<uint256>{mid.get_txid(), parent.get_txid(), child.get_txid()}));
}

TEST(Mempool, OverBudgetEntrySkippedWithDescendants) {
    Mempool pool(1'000'000);
    std::string err;
    const Transaction big = make_tx({OutPoint(id(1), 0)}, 1, 5000);
    const Transaction big_child = make_tx({OutPoint(big.get_txid(), 0)});
    const Transaction small_a = make_tx({OutPoint(id(2), 0)});
    const Transaction small_b = make_tx({OutPoint(id(3), 0)});
    ASSERT_TRUE(pool.add_transaction(big, fee_for(big, 100), err));
    ASSERT_TRUE(pool.add_transaction(big_child, fee_for(big_child, 200), err));
    ASSERT_TRUE(pool.add_transaction(small_a, fee_for(small_a, 5), err));
    ASSERT_TRUE(pool.add_transaction(small_b, fee_for(small_b, 2), err));

    const uint64_t budget = size_of(small_a) + size_of(small_b) + 10;
    EXPECT_EQ(ids(pool.get_transactions_for_block(budget)),
              (std::vector<uint256>{small_a.get_txid(), small_b.get_txid()}));
    // With room for everything the big one and its child come first.
    EXPECT_EQ(ids(pool.get_transactions_for_block(1'000'000)),
              (std::vector<uint256>{big.get_txid(), big_child.get_txid(), small_a.get_txid(), small_b.get_txid()}));
}

TEST(Mempool, EqualRatesOlderFirst) {
    Mempool pool(1'000'000);
    std::string err;
    // The older entry is given the larger txid, so txid order cannot explain the result.
    Transaction a = make_tx({OutPoint(id(1), 0)}, 1, 0, 1);
    Transaction b = make_tx({OutPoint(id(1), 1)}, 1, 0, 2);
    if (a.get_txid() < b.get_txid()) std::swap(a, b);
    ASSERT_TRUE(pool.add_transaction(a, 1000, err));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(pool.add_transaction(b, 1000, err));
    EXPECT_EQ(ids(pool.get_transactions_for_block(1'000'000)), (std::vector<uint256>{a.get_txid(), b.get_txid()}));
}

TEST(Mempool, SelectionSharesPooledTransactions) {
    Mempool pool(1'000'000);
    std::string err;
    ASSERT_TRUE(pool.add_transaction(make_tx({OutPoint(id(1), 0)}), 10, err));
    auto first = pool.get_transactions_for_block(1'000'000);
    auto second = pool.get_transactions_for_block(1'000'000);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].get(), second[0].get());
}

TEST(Mempool, UnconfirmedOutputsSkipPooledSpends) {
    Mempool pool(1'000'000);
    std::string err;
    const std::vector<uint8_t> mine(20, 0x01), other(20, 0x02);
    const Transaction parent = make_tx({OutPoint(id(1), 0)}, 3, 0, 0, mine);
    const Transaction spends_1 = make_tx({OutPoint(parent.get_txid(), 1)}, 1, 0, 0, other);
    ASSERT_TRUE(pool.add_transaction(parent, 10, err));
    ASSERT_TRUE(pool.add_transaction(spends_1, 10, err));

    auto outs = pool.get_unconfirmed_outputs_for_address(mine);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].first, OutPoint(parent.get_txid(), 0));
    EXPECT_EQ(outs[1].first, OutPoint(parent.get_txid(), 2));
    EXPECT_EQ(outs[1].second.value, 1000);
    EXPECT_EQ(pool.get_unconfirmed_outputs_for_address(other).size(), 1u);
    EXPECT_TRUE(pool.get_unconfirmed_outputs_for_address(std::vector<uint8_t>(19, 0x01)).empty());
}

TEST(Mempool, BlockRemovalAndStats) {
    Mempool pool(1'000'000);
    std::string err;
    const Transaction a = make_tx({OutPoint(id(1), 0)});
    const Transaction b = make_tx({OutPoint(id(2), 0)}, 2);
    ASSERT_TRUE(pool.add_transaction(a, 300, err));
    ASSERT_TRUE(pool.add_transaction(b, 700, err));
    MempoolStats stats = pool.get_stats();
    EXPECT_EQ(stats.count, 2u);
    EXPECT_EQ(stats.total_bytes, size_of(a) + size_of(b));
    EXPECT_EQ(stats.total_fees, 1000);
    EXPECT_DOUBLE_EQ(stats.avg_fee_rate, 1000.0 / static_cast<double>(size_of(a) + size_of(b)));

    Block unrelated;
    unrelated.transactions.push_back(make_tx({OutPoint(id(5), 0)}));
    pool.remove_block_transactions(unrelated);
    EXPECT_EQ(pool.size(), 2u);

    Block confirming;
    confirming.transactions.push_back(b);
    pool.remove_block_transactions(confirming);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.size_bytes(), size_of(a));
    EXPECT_FALSE(pool.is_spent(OutPoint(id(2), 0)));

    pool.clear();
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.size_bytes(), 0u);
    EXPECT_FALSE(pool.is_spent(OutPoint(id(1), 0)));
}

}  // namespace
}  // namespace zelmor
