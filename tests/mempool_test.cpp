#include "chain/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <queue>
#include <random>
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
    Refusal err{TxRefusal::hex_required, "untouched"};
    const Transaction first = make_tx({OutPoint(id(1), 0)});
    ASSERT_TRUE(pool.add_transaction(first, 100, err));
    EXPECT_EQ(err.detail, "untouched");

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
        Refusal e;
        EXPECT_FALSE(pool.add_transaction(c.tx, 1000, e)) << c.what;
        EXPECT_EQ(refusal::text(e), c.err) << c.what;
    }
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.is_spent(OutPoint(id(1), 0)));

    // Just at the relay limit is admitted.
    Transaction at_limit = make_tx({OutPoint(id(3), 0), OutPoint(id(5), 0)}, 1, 50'000);
    at_limit.inputs[1].signature.resize(50'000 + kMaxPoolTransactionSize - size_of(at_limit), 0x22);
    ASSERT_EQ(size_of(at_limit), kMaxPoolTransactionSize);
    EXPECT_TRUE(pool.add_transaction(at_limit, 1, err)) << refusal::text(err);
}

TEST(Mempool, ConflictAdmittedAfterFirstLeaves) {
    Mempool pool(1'000'000);
    Refusal err;
    const Transaction a = make_tx({OutPoint(id(1), 0)}, 1, 0, 1);
    const Transaction b = make_tx({OutPoint(id(1), 0)}, 1, 0, 2);
    ASSERT_TRUE(pool.add_transaction(a, 10, err));
    EXPECT_FALSE(pool.add_transaction(b, 10'000, err));
    EXPECT_TRUE(pool.get_transaction(a.get_txid()).has_value());
    pool.remove_transaction(a.get_txid());
    EXPECT_FALSE(pool.is_spent(OutPoint(id(1), 0)));
    EXPECT_TRUE(pool.add_transaction(b, 10'000, err)) << refusal::text(err);
    EXPECT_EQ(pool.size_bytes(), size_of(b));
}

TEST(Mempool, EvictsLowestRateEvenForCheaperNewcomer) {
    const Transaction low = make_tx({OutPoint(id(1), 0)});
    const Transaction high = make_tx({OutPoint(id(2), 0)});
    const Transaction child_of_low = make_tx({OutPoint(low.get_txid(), 0)});
    const uint64_t s = size_of(low);
    const uint64_t u = Mempool::entry_usage(low);
    ASSERT_EQ(size_of(high), s);
    ASSERT_EQ(Mempool::entry_usage(child_of_low), u);
    Mempool pool(3 * u);
    Refusal err;
    ASSERT_TRUE(pool.add_transaction(low, fee_for(low, 1), err));
    ASSERT_TRUE(pool.add_transaction(high, fee_for(high, 50), err));
    ASSERT_TRUE(pool.add_transaction(child_of_low, fee_for(child_of_low, 5), err));

    // Pays less than anything pooled and still gets in: the victim is the cheapest entry, and the entry
    // spending it leaves with it.
    const Transaction newcomer = make_tx({OutPoint(id(3), 0)});
    ASSERT_TRUE(pool.add_transaction(newcomer, 0, err)) << refusal::text(err);
    EXPECT_FALSE(pool.get_transaction(low.get_txid()));
    EXPECT_FALSE(pool.get_transaction(child_of_low.get_txid())) << "descendants of the victim leave with it";
    EXPECT_FALSE(pool.is_spent(OutPoint(id(1), 0)));
    EXPECT_FALSE(pool.is_spent(OutPoint(low.get_txid(), 0)));
    EXPECT_EQ(pool.size_bytes(), 2 * s);
    EXPECT_EQ(pool.get_stats().usage, 2 * u);

    // A newcomer that does not fit even after one eviction is refused, and the eviction stands.
    const Transaction huge = make_tx({OutPoint(id(4), 0)}, 1, 3 * u);
    EXPECT_FALSE(pool.add_transaction(huge, 1'000'000, err));
    EXPECT_EQ(refusal::text(err), "Mempool full");
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_FALSE(pool.get_transaction(newcomer.get_txid())) << "the zero-rate entry was the victim";
}

// The pool never keeps an entry whose parent is gone: evicting the cheapest entry takes every entry that
// spends it, directly or further down, and a newcomer whose room would cost one of its own ancestors (not
// only its parent) is refused, the pool left as it was. With the pool following a chain, a grandchild of
// the evicted entry then finds no input to spend.
TEST(Mempool, EvictionTakesTheEntriesThatSpendTheVictim) {
    const Transaction parent = make_tx({OutPoint(id(1), 0)}, 2);
    const Transaction child = make_tx({OutPoint(parent.get_txid(), 0)}, 2);
    const Transaction grandchild = make_tx({OutPoint(child.get_txid(), 0)}, 2);
    const Transaction filler = make_tx({OutPoint(id(2), 0)}, 2);
    const uint64_t u = Mempool::entry_usage(parent);
    for (const Transaction* t : {&child, &grandchild, &filler}) ASSERT_EQ(Mempool::entry_usage(*t), u);
    std::recursive_mutex chain_lock;
    const std::vector<uint8_t> pkh(20, 0xAB);
    Refusal err;

    // The newcomer's grandparent would be the victim.
    {
        Mempool pool(2 * u);
        ASSERT_TRUE(pool.add_transaction(parent, fee_for(parent, 1), err));
        ASSERT_TRUE(pool.add_transaction(child, fee_for(child, 40), err));
        EXPECT_FALSE(pool.add_transaction(grandchild, fee_for(grandchild, 90), err));
        EXPECT_EQ(refusal::text(err), "Mempool full");
        EXPECT_EQ(pool.size(), 2u);
        EXPECT_TRUE(pool.get_transaction(parent.get_txid()));
        EXPECT_TRUE(pool.get_transaction(child.get_txid()));
    }

    // An unrelated newcomer evicts the parent: its child and grandchild leave with it.
    Mempool pool(3 * u);
    pool.follow_chain(&chain_lock, [](const OutPoint& out) { return out.txid == id(1) || out.txid == id(2); });
    ASSERT_TRUE(pool.add_transaction(parent, fee_for(parent, 1), err));
    ASSERT_TRUE(pool.add_transaction(child, fee_for(child, 30), err));
    ASSERT_TRUE(pool.add_transaction(grandchild, fee_for(grandchild, 40), err));
    ASSERT_TRUE(pool.add_transaction(filler, fee_for(filler, 5), err)) << refusal::text(err);
    EXPECT_EQ(pool.size(), 1u);
    for (const Transaction* gone : {&parent, &child, &grandchild}) EXPECT_FALSE(pool.get_transaction(gone->get_txid()));
    EXPECT_EQ(pool.get_stats().usage, u);
    EXPECT_FALSE(pool.is_spent(OutPoint(id(1), 0)));
    const auto outputs = pool.get_unconfirmed_outputs_for_address(pkh);
    ASSERT_EQ(outputs.size(), 2u) << "only the filler's outputs are offered";
    for (const auto& [out, txo] : outputs) EXPECT_EQ(out.txid, filler.get_txid());
    const Transaction great_grandchild = make_tx({OutPoint(grandchild.get_txid(), 1)}, 1);
    EXPECT_FALSE(pool.add_transaction(great_grandchild, fee_for(great_grandchild, 50), err));
    EXPECT_EQ(refusal::text(err), "Input references non-existent UTXO");
    pool.follow_chain(nullptr, {});
}

// Making room must not take away what the newcomer spends: a child whose parent would be the victim is
// refused and the pool is left as it was; an unrelated newcomer still evicts that parent.
TEST(Mempool, MakingRoomNeverEvictsTheNewcomersParent) {
    const Transaction parent = make_tx({OutPoint(id(1), 0)}, 2);
    const Transaction other = make_tx({OutPoint(id(2), 0)}, 2);
    const Transaction child = make_tx({OutPoint(parent.get_txid(), 1)}, 2);
    const uint64_t s = Mempool::entry_usage(parent);
    ASSERT_EQ(Mempool::entry_usage(child), s);
    Mempool pool(2 * s);
    Refusal err;
    ASSERT_TRUE(pool.add_transaction(parent, fee_for(parent, 1), err));
    ASSERT_TRUE(pool.add_transaction(other, fee_for(other, 50), err));

    EXPECT_FALSE(pool.add_transaction(child, fee_for(child, 100), err));
    EXPECT_EQ(refusal::text(err), "Mempool full");
    EXPECT_TRUE(pool.get_transaction(parent.get_txid()));
    EXPECT_TRUE(pool.get_transaction(other.get_txid()));
    EXPECT_FALSE(pool.get_transaction(child.get_txid()));

    const Transaction stranger = make_tx({OutPoint(id(3), 0)}, 2);
    EXPECT_TRUE(pool.add_transaction(stranger, fee_for(stranger, 100), err)) << refusal::text(err);
    EXPECT_FALSE(pool.get_transaction(parent.get_txid()));
}

TEST(Mempool, EvictionTieGoesToFirstInTxidOrder) {
    std::vector<Transaction> txs;
    for (uint64_t i = 1; i <= 3; ++i) txs.push_back(make_tx({OutPoint(id(i), 0)}));
    Mempool pool(3 * Mempool::entry_usage(txs[0]));
    Refusal err;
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
    Refusal err;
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
    Refusal err;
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
    platform::ManualClock clock;
    Mempool pool(1'000'000, clock);
    Refusal err;
    // The older entry is given the larger txid, so txid order cannot explain the result.
    Transaction a = make_tx({OutPoint(id(1), 0)}, 1, 0, 1);
    Transaction b = make_tx({OutPoint(id(1), 1)}, 1, 0, 2);
    if (a.get_txid() < b.get_txid()) std::swap(a, b);
    ASSERT_TRUE(pool.add_transaction(a, 1000, err));
    clock.advance_seconds(1);
    ASSERT_TRUE(pool.add_transaction(b, 1000, err));
    EXPECT_EQ(ids(pool.get_transactions_for_block(1'000'000)), (std::vector<uint256>{a.get_txid(), b.get_txid()}));
}

// The pool keeps wire forms: what it hands out must be the admitted transaction byte for byte, with its id
// and size known, and an object of the caller's own that changes nothing in the pool.
TEST(Mempool, HandedOutTransactionsAreTheAdmittedOnes) {
    Mempool pool(1'000'000);
    Refusal err;
    Transaction tx = make_tx({OutPoint(id(1), 0), OutPoint(id(2), 3)}, 2, 71, 5);
    tx.outputs[1].script_pubkey = {0x51, 0x52};
    ASSERT_TRUE(pool.add_transaction(tx, 10, err));
    const auto selected = pool.get_transactions_for_block(1'000'000);
    ASSERT_EQ(selected.size(), 1u);
    const std::optional<Transaction> looked_up = pool.get_transaction(tx.get_txid());
    ASSERT_TRUE(looked_up);
    // A selected transaction brings the bytes it was built from, for callers that send them on.
    ASSERT_TRUE(selected[0]->cached_serialization);
    EXPECT_EQ(*selected[0]->cached_serialization, tx.serialize());
    for (const Transaction* out : {selected[0].get(), &*looked_up}) {
        EXPECT_EQ(out->serialize(), tx.serialize());
        ASSERT_TRUE(out->cached_txid);
        EXPECT_EQ(*out->cached_txid, tx.get_txid());
        EXPECT_EQ(out->size(), size_of(tx));
    }
    Transaction changed = *looked_up;
    changed.outputs[0].value = 1;
    EXPECT_EQ(pool.get_transaction(tx.get_txid())->outputs[0].value, 1000);
}

// The selection as it was first written: copy the pool in txid order, count parent links per input, and
// run one heap of ready entries. The pool's indexed walk must choose exactly the same list.
struct Modelled {
    Transaction tx;
    int64_t fee;
    uint64_t size;
    double rate;
    uint64_t usage;  // what the pool's limit counts
};

std::vector<uint256> reference_selection(const std::map<uint256, Modelled>& pool, uint64_t budget) {
    std::vector<const Modelled*> items;
    std::map<uint256, size_t> position;
    for (const auto& [txid, m] : pool) {
        position[txid] = items.size();
        items.push_back(&m);
    }
    const size_t n = items.size();
    std::vector<uint32_t> waiting(n, 0);
    std::vector<std::vector<size_t>> children(n);
    for (size_t i = 0; i < n; ++i) {
        for (const TxIn& in : items[i]->tx.inputs) {
            auto p = position.find(in.prevout.txid);
            if (p == position.end()) continue;
            ++waiting[i];
            children[p->second].push_back(i);
        }
    }
    // All entries were admitted within one second, so time never breaks a tie here.
    auto lower = [&](size_t a, size_t b) {
        if (items[a]->rate != items[b]->rate) return items[a]->rate < items[b]->rate;
        return a > b;
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(lower)> ready(lower);
    for (size_t i = 0; i < n; ++i)
        if (waiting[i] == 0) ready.push(i);
    std::vector<uint256> out;
    uint64_t used = 0;
    while (!ready.empty()) {
        const size_t i = ready.top();
        ready.pop();
        if (used + items[i]->size > budget) continue;
        used += items[i]->size;
        out.push_back(items[i]->tx.get_txid());
        for (size_t c : children[i])
            if (--waiting[c] == 0) ready.push(c);
    }
    return out;
}

// Random pools with chains of parents (some spending two outputs of one parent), parents that leave and
// come back after their children, evictions from a full pool and rates that tie: admission, eviction and
// selection all agree with a model that follows the rules literally.
TEST(Mempool, SelectionAndEvictionMatchTheLiteralRulesOnRandomPools) {
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 60; ++trial) {
        const uint64_t limit = 2 * (20'000 + rng() % 60'000);
        {
            // Every entry is admitted in the same second, so time never breaks a tie.
            platform::ManualClock clock;
            Mempool pool(limit, clock);
            std::map<uint256, Modelled> model;
            std::vector<Modelled> left;  // removed entries, some offered again later
            uint64_t total = 0, used = 0;
            Refusal err;
            auto offer = [&](const Modelled& m) {
                const uint256 txid = m.tx.get_txid();
                bool refused = model.count(txid) != 0;
                for (const TxIn& in : m.tx.inputs)
                    for (const auto& [other_id, other] : model)
                        for (const TxIn& o : other.tx.inputs) refused = refused || o.prevout == in.prevout;
                if (!refused && used + m.usage > limit && !model.empty()) {
                    auto victim = model.begin();
                    for (auto it = model.begin(); it != model.end(); ++it)
                        if (it->second.rate < victim->second.rate) victim = it;
                    // The victim leaves with every entry that spends it, directly or further down.
                    std::set<uint256> doomed{victim->first};
                    for (bool grew = true; grew;) {
                        grew = false;
                        for (const auto& [other_id, other] : model)
                            for (const TxIn& in : other.tx.inputs)
                                if (doomed.count(in.prevout.txid) && doomed.insert(other_id).second) grew = true;
                    }
                    // None of them may be the newcomer's ancestor: the newcomer is refused instead.
                    bool ancestor = false;
                    for (const TxIn& in : m.tx.inputs) ancestor = ancestor || doomed.count(in.prevout.txid) != 0;
                    if (ancestor) {
                        ASSERT_FALSE(pool.add_transaction(m.tx, m.fee, err));
                        ASSERT_EQ(refusal::text(err), "Mempool full");
                        return;
                    }
                    for (const uint256& gone : doomed) {
                        auto it = model.find(gone);
                        total -= it->second.size;
                        used -= it->second.usage;
                        left.push_back(it->second);
                        model.erase(it);
                    }
                }
                const bool fits = !refused && used + m.usage <= limit;
                ASSERT_EQ(pool.add_transaction(m.tx, m.fee, err), fits) << refusal::text(err);
                if (fits) {
                    total += m.size;
                    used += m.usage;
                    model.emplace(txid, m);
                }
            };
            for (int i = 0; i < 150; ++i) {
                std::vector<OutPoint> inputs;
                const int count = 1 + static_cast<int>(rng() % 3);
                for (int k = 0; k < count; ++k) {
                    if (!model.empty() && rng() % 2) {
                        auto it = model.begin();
                        std::advance(it, static_cast<long>(rng() % model.size()));
                        inputs.emplace_back(it->first, static_cast<uint32_t>(rng() % it->second.tx.outputs.size()));
                    } else {
                        inputs.emplace_back(id(1 + rng() % 1'000'000'000), static_cast<uint32_t>(rng() % 4));
                    }
                }
                std::sort(inputs.begin(), inputs.end());
                inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
                Modelled m;
                m.tx = make_tx(inputs, 1 + rng() % 3, rng() % 300, rng());
                m.size = size_of(m.tx);
                m.fee = static_cast<int64_t>(m.size * (rng() % 4)) + (rng() % 3 == 0 ? static_cast<int64_t>(rng() % 50) : 0);
                m.rate = static_cast<double>(m.fee) / static_cast<double>(m.size);
                m.usage = Mempool::entry_usage(m.tx);
                offer(m);
                if (!model.empty() && rng() % 8 == 0) {
                    auto it = model.begin();
                    std::advance(it, static_cast<long>(rng() % model.size()));
                    pool.remove_transaction(it->first);
                    total -= it->second.size;
                    used -= it->second.usage;
                    left.push_back(it->second);
                    model.erase(it);
                }
                if (!left.empty() && rng() % 6 == 0) {
                    const Modelled back = left[rng() % left.size()];
                    if (!model.count(back.tx.get_txid())) offer(back);
                }
            }
            ASSERT_EQ(pool.size(), model.size());
            ASSERT_EQ(pool.size_bytes(), total);
            ASSERT_EQ(pool.get_stats().usage, used);
            std::vector<std::vector<uint256>> got, want;
            for (uint64_t budget : {uint64_t{0}, uint64_t{300}, uint64_t{5'000}, total / 2, total, UINT64_MAX}) {
                got.push_back(ids(pool.get_transactions_for_block(budget)));
                want.push_back(reference_selection(model, budget));
            }
            for (size_t b = 0; b < got.size(); ++b) ASSERT_EQ(got[b], want[b]) << "trial " << trial << " budget " << b;
            // The id-only choice is the same choice.
            size_t b = 0;
            for (uint64_t budget : {uint64_t{0}, uint64_t{300}, uint64_t{5'000}, total / 2, total, UINT64_MAX})
                ASSERT_EQ(pool.get_txids_for_block(budget), want[b++]) << "trial " << trial;
        }
    }
}

TEST(Mempool, UnconfirmedOutputsSkipPooledSpends) {
    Mempool pool(1'000'000);
    Refusal err;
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

// The outputs listed for an address are read from the pool's wire forms without building transactions; they
// must be what the literal rule gives on the decoded transactions: for each entry in txid order and each
// output in index order, the key hash of TxOut::get_pubkey_hash equal to the one asked for and the outpoint
// not spent in the pool. Outputs of every shape the wire form has: pay-to-key-hash to several keys, other
// scripts (their key hash is empty), empty scripts, scripts long enough for a 3-byte length, a script that
// looks like pay-to-key-hash but for one byte, and encrypted messages.
TEST(Mempool, UnconfirmedOutputsMatchTheLiteralRuleOnEveryOutputShape) {
    std::mt19937_64 rng(77);
    const std::vector<std::vector<uint8_t>> keys = {std::vector<uint8_t>(20, 0x01), std::vector<uint8_t>(20, 0x02),
                                                    std::vector<uint8_t>(20, 0x03)};
    auto random_output = [&](uint32_t shape) {
        TxOut out(static_cast<int64_t>(rng() % 1'000'000), keys[rng() % keys.size()]);
        switch (shape % 6) {
            case 0: break;
            case 1: out.script_pubkey.assign(60 + rng() % 40, 0x63); out.pubkey_hash.clear(); break;
            case 2: out.script_pubkey.clear(); out.pubkey_hash.clear(); break;
            case 3: out.script_pubkey.assign(253 + rng() % 300, 0x51); out.pubkey_hash.clear(); break;
            case 4: out.script_pubkey[24] ^= 0xFF; out.pubkey_hash.clear(); break;
            case 5: break;
        }
        if (shape % 3 == 0) {
            crypto::EncryptedMessage m;
            m.ciphertext.assign(16 + rng() % 200, 0x5A);
            m.nonce.assign(12, 0x01);
            m.ephemeral_pubkey.assign(33, 0x02);
            out.message = m;
        }
        return out;
    };

    Mempool pool(10'000'000);
    std::vector<Transaction> pooled;
    Refusal err;
    for (uint64_t i = 0; i < 300; ++i) {
        std::vector<OutPoint> inputs{OutPoint(id(1'000'000 + i), 0)};
        // Some spend outputs of earlier pooled transactions, which then no longer count as unconfirmed.
        if (!pooled.empty() && rng() % 3 == 0) {
            const Transaction& parent = pooled[rng() % pooled.size()];
            inputs.emplace_back(parent.get_txid(), static_cast<uint32_t>(rng() % parent.outputs.size()));
        }
        Transaction tx = make_tx(inputs, 0, rng() % 80, i);
        const size_t outputs = 1 + rng() % 5;
        for (size_t j = 0; j < outputs; ++j) tx.outputs.push_back(random_output(static_cast<uint32_t>(rng())));
        if (pool.add_transaction(tx, 100, err)) pooled.push_back(tx);
    }
    ASSERT_GT(pooled.size(), 200u);

    std::vector<std::vector<uint8_t>> queries = keys;
    queries.push_back({});                            // outputs without a key hash
    queries.push_back(std::vector<uint8_t>(19, 0x01));  // a length no output has
    queries.push_back(std::vector<uint8_t>(20, 0x04));  // a key nothing pays
    std::map<uint256, const Transaction*> by_txid;
    for (const Transaction& tx : pooled) by_txid[tx.get_txid()] = &tx;
    auto check = [&] {
        for (const auto& key : queries) {
            std::vector<std::pair<OutPoint, TxOut>> want;
            for (const auto& [txid, tx] : by_txid) {
                for (uint32_t j = 0; j < tx->outputs.size(); ++j) {
                    const TxOut decoded = Transaction::deserialize(tx->serialize()).outputs[j];
                    if (decoded.get_pubkey_hash() == key && !pool.is_spent(OutPoint(txid, j)))
                        want.emplace_back(OutPoint(txid, j), decoded);
                }
            }
            const auto got = pool.get_unconfirmed_outputs_for_address(key);
            ASSERT_EQ(got.size(), want.size()) << key.size();
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].first, want[i].first) << i;
                EXPECT_EQ(got[i].second.serialize(), want[i].second.serialize()) << i;
                EXPECT_EQ(got[i].second.pubkey_hash, want[i].second.pubkey_hash) << i;
            }
            if (key.size() != 19 && key != queries.back()) {
                EXPECT_FALSE(got.empty());
            }
        }
    };
    check();
    // Entries leaving take their outputs out of the address index, and the outputs they spent come back.
    for (auto it = by_txid.begin(); it != by_txid.end();) {
        if (rng() % 3 == 0) {
            pool.remove_transaction(it->first);
            it = by_txid.erase(it);
        } else {
            ++it;
        }
    }
    ASSERT_EQ(pool.size(), by_txid.size());
    check();
    pool.clear();
    by_txid.clear();
    for (const auto& key : queries) EXPECT_TRUE(pool.get_unconfirmed_outputs_for_address(key).empty());
}

TEST(Mempool, RemovalAndStats) {
    Mempool pool(1'000'000);
    Refusal err;
    const Transaction a = make_tx({OutPoint(id(1), 0)});
    const Transaction b = make_tx({OutPoint(id(2), 0)}, 2);
    ASSERT_TRUE(pool.add_transaction(a, 300, err));
    ASSERT_TRUE(pool.add_transaction(b, 700, err));
    MempoolStats stats = pool.get_stats();
    EXPECT_EQ(stats.count, 2u);
    EXPECT_EQ(stats.total_bytes, size_of(a) + size_of(b));
    EXPECT_EQ(stats.total_fees, 1000);
    EXPECT_DOUBLE_EQ(stats.avg_fee_rate, 1000.0 / static_cast<double>(size_of(a) + size_of(b)));

    pool.remove_transaction(make_tx({OutPoint(id(5), 0)}).get_txid());
    EXPECT_EQ(pool.size(), 2u);

    pool.remove_transaction(b.get_txid());
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.size_bytes(), size_of(a));
    EXPECT_FALSE(pool.is_spent(OutPoint(id(2), 0)));

    pool.clear();
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.size_bytes(), 0u);
    EXPECT_FALSE(pool.is_spent(OutPoint(id(1), 0)));
}

// Two pools fed the same random admissions, removals, evictions (a small limit), clears and blocks on a
// chain they follow: one reconciles each block by walking the whole pool, the other from the block alone.
// After every step both hold the same entries, and each one's totals (count, bytes, fees, usage) equal a
// fresh sum over what it holds. Blocks confirm pooled transactions (parents with children, children alone)
// and carry transactions that conflict with pooled ones, whose descendants must leave too.
TEST(Mempool, RunningTotalsAndBlockReconcileMatchTheWholePool) {
    std::mt19937_64 rng(41);
    std::recursive_mutex chain_lock;
    std::set<OutPoint> chain;     // unspent on the chain
    std::set<uint256> confirmed;  // the chain's transactions
    for (uint64_t i = 0; i < 300; ++i) chain.insert(OutPoint(id(1000 + i), static_cast<uint32_t>(i % 3)));
    auto unspent = [&](const OutPoint& out) { return chain.count(out) != 0; };
    const uint64_t limit = 40 * Mempool::entry_usage(make_tx({OutPoint(id(1), 0)}, 2, 40));
    Mempool whole(limit), by_block(limit);
    whole.follow_chain(&chain_lock, unspent);
    by_block.follow_chain(&chain_lock, unspent);
    std::map<uint256, std::pair<Transaction, int64_t>> made;  // every transaction offered, with its fee
    std::vector<uint256> order;                               // admitted, in admission order
    uint64_t tag = 1;

    auto held = [&](const Mempool& pool) {
        const std::vector<uint256> ids = pool.get_txids_for_block(UINT64_MAX);
        return std::set<uint256>(ids.begin(), ids.end());
    };
    auto totals_match = [&](const Mempool& pool, const std::set<uint256>& ids) -> ::testing::AssertionResult {
        MempoolStats fresh;
        uint64_t usage = 0;
        for (const uint256& txid : ids) {
            const auto& [tx, fee] = made.at(txid);
            ++fresh.count;
            fresh.total_bytes += size_of(tx);
            fresh.total_fees += fee;
            usage += Mempool::entry_usage(tx);
        }
        const MempoolStats got = pool.get_stats();
        if (got.count != fresh.count || got.total_bytes != fresh.total_bytes || got.total_fees != fresh.total_fees ||
            got.usage != usage)
            return ::testing::AssertionFailure() << "stats " << got.count << "/" << got.total_bytes << "/"
                                                 << got.total_fees << "/" << got.usage << ", fresh sums "
                                                 << fresh.count << "/" << fresh.total_bytes << "/"
                                                 << fresh.total_fees << "/" << usage;
        return ::testing::AssertionSuccess();
    };
    // An outpoint some entry of `ids` could spend: on the chain, or an output of a held entry.
    auto pick_input = [&](const std::set<uint256>& ids) {
        if (!ids.empty() && rng() % 2 == 0) {
            auto it = ids.begin();
            std::advance(it, static_cast<long>(rng() % ids.size()));
            return OutPoint(*it, static_cast<uint32_t>(rng() % made.at(*it).first.outputs.size()));
        }
        auto it = chain.begin();
        std::advance(it, static_cast<long>(rng() % chain.size()));
        return *it;
    };

    size_t blocks = 0, conflicts = 0, evicted_or_left = 0;
    for (int step = 0; step < 1500; ++step) {
        const std::set<uint256> before = held(whole);
        const uint64_t roll = rng() % 100;
        if (roll < 62) {
            std::vector<OutPoint> inputs{pick_input(before)};
            if (rng() % 3 == 0) inputs.push_back(pick_input(before));
            const Transaction tx = make_tx(inputs, 1 + rng() % 3, rng() % 80, tag++);
            const int64_t fee = static_cast<int64_t>(rng() % 20'000);
            made.emplace(tx.get_txid(), std::make_pair(tx, fee));
            Refusal a, b;
            const bool in_whole = whole.add_transaction(tx, fee, a);
            ASSERT_EQ(by_block.add_transaction(tx, fee, b), in_whole) << "step " << step;
            if (in_whole) order.push_back(tx.get_txid());
        } else if (roll < 72) {
            if (before.empty()) continue;
            auto it = before.begin();
            std::advance(it, static_cast<long>(rng() % before.size()));
            whole.remove_transaction(*it);
            by_block.remove_transaction(*it);
        } else if (roll < 99) {
            // A block: pooled transactions whose inputs are on the chain or earlier in the block, in admission
            // order; then a transaction spending what a pooled one spends.
            std::vector<uint256> txids;
            std::vector<OutPoint> spent;
            std::set<OutPoint> spent_here, made_here;
            auto take = [&](const Transaction& tx) {
                txids.push_back(tx.get_txid());
                for (const TxIn& in : tx.inputs) {
                    spent.push_back(in.prevout);
                    spent_here.insert(in.prevout);
                }
                for (uint32_t j = 0; j < tx.outputs.size(); ++j) made_here.insert(OutPoint(tx.get_txid(), j));
            };
            for (const uint256& txid : order) {
                if (!before.count(txid) || rng() % 3 != 0) continue;
                const Transaction& tx = made.at(txid).first;
                bool fits = true;
                for (const TxIn& in : tx.inputs)
                    fits = fits && !spent_here.count(in.prevout) && (chain.count(in.prevout) || made_here.count(in.prevout));
                if (fits) take(tx);
            }
            for (const uint256& txid : before) {
                if (rng() % 4 != 0 || std::find(txids.begin(), txids.end(), txid) != txids.end()) continue;
                const OutPoint out = made.at(txid).first.inputs[0].prevout;
                if (!chain.count(out) || spent_here.count(out)) continue;
                const Transaction rival = make_tx({out}, 1, 0, tag++);
                made.emplace(rival.get_txid(), std::make_pair(rival, 0));
                take(rival);
                ++conflicts;
                break;
            }
            for (const OutPoint& out : spent) chain.erase(out);
            for (const OutPoint& out : made_here)
                if (!spent_here.count(out)) chain.insert(out);
            confirmed.insert(txids.begin(), txids.end());
            std::unique_lock<std::recursive_mutex> lock(chain_lock);
            const auto is_confirmed = [&](const uint256& txid) { return confirmed.count(txid) != 0; };
            const uint64_t left = whole.reconcile(is_confirmed);
            ASSERT_EQ(by_block.reconcile_block(txids, spent, is_confirmed), left) << "step " << step;
            evicted_or_left += left;
            ++blocks;
        } else {
            whole.clear();
            by_block.clear();
        }
        const std::set<uint256> now = held(whole);
        ASSERT_EQ(held(by_block), now) << "step " << step;
        ASSERT_TRUE(totals_match(whole, now)) << "step " << step;
        ASSERT_TRUE(totals_match(by_block, now)) << "step " << step;
    }
    EXPECT_GT(blocks, 300u);
    EXPECT_GT(conflicts, 50u);
    EXPECT_GT(evicted_or_left, 300u);
    whole.follow_chain(nullptr, {});
    by_block.follow_chain(nullptr, {});

    // Entries admitted while the pool followed no chain were never checked against it: a block then
    // reconciles the whole pool, and one spending nothing the chain has leaves.
    Mempool unchecked(limit);
    const Transaction orphan = make_tx({OutPoint(id(7), 0)}, 1, 0, tag++);
    Refusal why;
    ASSERT_TRUE(unchecked.add_transaction(orphan, 100, why));
    unchecked.follow_chain(&chain_lock, unspent);
    EXPECT_EQ(unchecked.reconcile_block({}, {}, [](const uint256&) { return false; }), 1u);
    EXPECT_EQ(unchecked.size(), 0u);
    EXPECT_EQ(unchecked.get_stats().total_fees, 0);
    unchecked.follow_chain(nullptr, {});
}

}  // namespace
}  // namespace zelmor
