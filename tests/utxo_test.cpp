#include "core/utxo.h"

#include "core/crypto.h"
#include "core/serialize.h"
#include "support/tx_support.h"
#include "support/utxo_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

namespace zelmor {
namespace {

using test::address_queries_match_walk;
using test::key_hash;

uint256 id(uint8_t low) {
    uint256 v;
    v.data[0] = low;  // numeric order follows `low`
    return v;
}

TxOut htlc_output(int64_t value) {
    TxOut out;
    out.value = value;
    out.script_pubkey = Script::create_htlc_output(key_hash(1), key_hash(2), std::vector<uint8_t>(32, 9),
                                                   100)
                            .bytes;
    return out;
}

class TempFile {
public:
    TempFile() {
        path_ = (std::filesystem::temp_directory_path() /
                 ("zelmor_utxo_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++)))
                    .string();
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::string path_;
};

TEST(UTXOSet, AddressQueriesFollowOutpointOrder) {
    UTXOSet set;
    set.add_utxo(OutPoint(id(2), 0), TxOut(20, key_hash(1)));
    set.add_utxo(OutPoint(id(1), 5), TxOut(15, key_hash(1)));
    set.add_utxo(OutPoint(id(1), 1), TxOut(11, key_hash(1)));
    set.add_utxo(OutPoint(id(1), 2), TxOut(99, key_hash(2)));

    const auto mine = set.get_utxos_for_address(key_hash(1));
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].first, OutPoint(id(1), 1));
    EXPECT_EQ(mine[1].first, OutPoint(id(1), 5));
    EXPECT_EQ(mine[2].first, OutPoint(id(2), 0));
    EXPECT_EQ(set.get_balance(key_hash(1)), 46);
    EXPECT_EQ(set.get_balance(key_hash(2)), 99);
    EXPECT_EQ(set.get_balance(key_hash(3)), 0);

    const auto all = set.get_all();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].first, OutPoint(id(1), 2));
    EXPECT_EQ(set.size(), 4u);
}

TEST(UTXOSet, HashTimeLockedOutputsMatchOnlyTheEmptyKeyHash) {
    UTXOSet set;
    const OutPoint locked(id(3), 0);
    set.add_utxo(locked, htlc_output(700));
    set.add_utxo(OutPoint(id(4), 0), TxOut(5, key_hash(1)));

    EXPECT_TRUE(set.get_utxo(locked).has_value());
    EXPECT_TRUE(set.get_utxos_for_address(key_hash(1)).size() == 1);  // recipient: not the lock
    EXPECT_TRUE(set.get_utxos_for_address(key_hash(2)).empty());      // refund key: neither
    const auto unkeyed = set.get_utxos_for_address({});
    ASSERT_EQ(unkeyed.size(), 1u);
    EXPECT_EQ(unkeyed[0].first, locked);
    EXPECT_EQ(set.get_balance({}), 700);

    // An output without a script matches by its stored hash.
    TxOut bare;
    bare.value = 3;
    bare.pubkey_hash = key_hash(5);
    set.add_utxo(OutPoint(id(5), 0), bare);
    EXPECT_EQ(set.get_balance(key_hash(5)), 3);
}

TEST(UTXOSet, ApplyAndUnapply) {
    UTXOSet set;
    const Transaction coinbase = Transaction::create_coinbase_tx(test::address(1), 5'000, 40'000, 1, "");
    set.apply_transaction(coinbase);  // spends nothing, adds two outputs
    ASSERT_TRUE(coinbase.cached_txid.has_value());
    EXPECT_EQ(set.size(), 2u);
    set.apply_transaction(coinbase);  // the same outputs overwrite themselves
    EXPECT_EQ(set.size(), 2u);

    Transaction spend;
    TxIn a, missing;
    a.prevout = OutPoint(coinbase.get_txid(), 0);
    missing.prevout = OutPoint(id(9), 9);
    spend.inputs = {a, missing};
    spend.outputs = {TxOut(4'000, key_hash(2)), TxOut(900, key_hash(1))};
    set.apply_transaction(spend);
    EXPECT_FALSE(set.has_utxo(a.prevout));
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.get_balance(key_hash(2)), 4'000);

    set.unapply_transaction(spend);  // its outputs go; what it spent stays spent
    EXPECT_EQ(set.size(), 1u);
    EXPECT_FALSE(set.has_utxo(a.prevout));

    set.remove_utxo(OutPoint(coinbase.get_txid(), 1));
    set.remove_utxo(OutPoint(coinbase.get_txid(), 1));
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.get_utxo(OutPoint(coinbase.get_txid(), 1)).has_value());
}

// A block applied from entries prepared ahead ends where applying its transactions one by one ends, and the
// entries it took out (spent, or replaced by a newer output under the same outpoint) come back to the caller.
TEST(UTXOSet, PreparedBlockAppliesAsTransactionByTransaction) {
    const Transaction coinbase = Transaction::create_coinbase_tx(test::address(1), 5'000, 40'000, 1, "");
    Transaction first;  // spends an entry of the set and one nobody has
    TxIn held, missing;
    held.prevout = OutPoint(id(1), 0);
    missing.prevout = OutPoint(id(9), 9);
    first.inputs = {held, missing};
    first.outputs = {TxOut(700, key_hash(2)), TxOut(300, key_hash(1))};
    Transaction second;  // spends an output of `first`, in the same block
    TxIn chained;
    chained.prevout = OutPoint(first.get_txid(), 0);
    second.inputs = {chained};
    second.outputs = {TxOut(650, key_hash(3))};
    // The coinbase's first output replaces what the set held under its outpoint; `first` appears twice, its
    // second copy spending nothing that is left and rewriting its own outputs.
    const std::vector<Transaction> block = {coinbase, first, second, first};

    auto fill = [&](UTXOSet& set) {
        set.add_utxo(OutPoint(id(1), 0), TxOut(1'000, key_hash(1)));
        set.add_utxo(OutPoint(id(2), 0), TxOut(2'000, key_hash(1)));
        set.add_utxo(OutPoint(coinbase.get_txid(), 0), TxOut(1, key_hash(4)));
    };
    auto contents = [](const UTXOSet& set) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [op, txout] : set.get_all()) {
            out.push_back(op.serialize());
            out.push_back(txout.serialize());
        }
        return out;
    };
    UTXOSet one_by_one, prepared;
    fill(one_by_one);
    fill(prepared);
    for (const Transaction& tx : block) one_by_one.apply_transaction(tx);
    std::vector<UTXOSet::Entry> released;
    prepared.apply_block(block, UTXOSet::prepare_outputs(block), released);

    EXPECT_EQ(contents(prepared), contents(one_by_one));
    EXPECT_EQ(prepared.get_balance(key_hash(4)), 0);
    EXPECT_EQ(prepared.get_balance(key_hash(3)), 650);
    EXPECT_EQ(prepared.get_balance(key_hash(2)), 700);  // re-added by the second copy of `first`
    // Spent: id(1):0 and first:0; replaced: the coinbase's output 0 and, by the second copy of `first`, its
    // output 1 (its output 0 had been spent and comes back as new).
    std::vector<std::pair<OutPoint, int64_t>> out;
    for (auto& entry : released) out.emplace_back(entry.outpoint(), entry.output().value);
    EXPECT_EQ(out, (std::vector<std::pair<OutPoint, int64_t>>{{OutPoint(coinbase.get_txid(), 0), 1},
                                                              {OutPoint(id(1), 0), 1'000},
                                                              {OutPoint(first.get_txid(), 0), 700},
                                                              {OutPoint(first.get_txid(), 1), 300}}));
}

// Outputs of every shape the key-hash rule tells apart: pay-to-key-hash to a few keys, the same key stored
// without a script, hash-time-locked scripts, a script one byte off pay-to-key-hash, stored hashes of other
// lengths, and now and then a value that makes a balance saturate.
TxOut random_output(std::mt19937_64& rng) {
    TxOut out(static_cast<int64_t>(rng() % 1'000'000),
              key_hash(static_cast<uint8_t>(1 + rng() % 6)));
    switch (rng() % 8) {
        case 0: out.script_pubkey.clear(); break;  // matched by the stored hash
        case 1: out = htlc_output(static_cast<int64_t>(rng() % 1000)); break;
        case 2: out.script_pubkey[24] ^= 0xFF; out.pubkey_hash.clear(); break;
        case 3: out.script_pubkey.clear(); out.pubkey_hash.assign(1 + rng() % 30, 0x42); break;
        case 4: out.value = std::numeric_limits<int64_t>::max() - static_cast<int64_t>(rng() % 3); break;
        default: break;
    }
    return out;
}

// Every way the set changes, at random, against a walk over the whole set: inserts and overwrites that change
// the key hash under an outpoint, removals, transactions applied one at a time and as prepared blocks (with
// spends inside the block and a repeated transaction), unapplied transactions, loads (also one cut short by a
// record that does not parse), swaps and clears.
TEST(UTXOSet, AddressQueriesMatchAWalkThroughEveryChange) {
    const std::vector<std::vector<uint8_t>> absent = {key_hash(9), std::vector<uint8_t>(19, 0x42)};
    for (uint64_t seed : {1u, 2u, 3u}) {
        std::mt19937_64 rng(seed);
        UTXOSet set, other;
        std::vector<Transaction> applied;
        auto random_outpoint = [&] { return OutPoint(uint256(1 + rng() % 400), static_cast<uint32_t>(rng() % 3)); };
        std::vector<std::pair<OutPoint, TxOut>> entries;  // the set's entries as the step began
        auto some_entry = [&]() -> std::optional<OutPoint> {
            if (entries.empty()) return std::nullopt;
            return entries[rng() % entries.size()].first;
        };
        auto random_tx = [&] {
            Transaction tx;
            tx.timestamp = rng();
            for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) {
                TxIn in;
                in.prevout = rng() % 4 ? some_entry().value_or(random_outpoint()) : random_outpoint();
                tx.inputs.push_back(in);
            }
            for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) tx.outputs.push_back(random_output(rng));
            return tx;
        };
        size_t widest = 0;
        for (int step = 0; step < 1'500; ++step) {
            entries = set.get_all();
            switch (rng() % 10) {
                case 0:
                case 1: set.add_utxo(random_outpoint(), random_output(rng)); break;
                case 2:
                    if (auto out = some_entry()) set.add_utxo(*out, random_output(rng));  // overwrite
                    break;
                case 3: set.remove_utxo(rng() % 2 ? some_entry().value_or(random_outpoint()) : random_outpoint()); break;
                case 4: {
                    applied.push_back(random_tx());
                    set.apply_transaction(applied.back());
                    if (rng() % 4 == 0) set.apply_transaction(applied.back());  // its outputs overwrite themselves
                    break;
                }
                case 5:
                case 6: {
                    std::vector<Transaction> block;
                    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
                        block.push_back(random_tx());
                        if (i > 0 && rng() % 2) {  // spends an output of the block's previous transaction
                            TxIn in;
                            in.prevout = OutPoint(block[block.size() - 2].get_txid(), 0);
                            block.back().inputs.push_back(in);
                        }
                    }
                    if (rng() % 4 == 0) block.push_back(block.front());  // replaces its own outputs
                    std::vector<UTXOSet::Entry> released;
                    set.apply_block(block, UTXOSet::prepare_outputs(block), released);
                    applied.insert(applied.end(), block.begin(), block.end());
                    break;
                }
                case 7:
                    if (!applied.empty()) set.unapply_transaction(applied[rng() % applied.size()]);
                    break;
                case 8: {
                    if (rng() % 4 != 0) break;  // each save is synced to disk: kept to a few dozen
                    TempFile file;
                    ASSERT_TRUE(set.save_to_file(file.path()));
                    if (rng() % 2) {
                        ASSERT_TRUE(other.load_from_file(file.path()));
                        ASSERT_TRUE(address_queries_match_walk(other, absent));
                    } else {
                        // Cut short: one more record announced, and it does not parse. The entries read so far
                        // stay, indexed.
                        std::ifstream in(file.path(), std::ios::binary);
                        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                        ASSERT_GE(bytes.size(), 4u);
                        std::vector<uint8_t> count;
                        write_u32_le(count, read_u32_le(reinterpret_cast<const uint8_t*>(bytes.data())) + 1);
                        bytes.replace(0, 4, std::string(count.begin(), count.end()));
                        bytes += std::string("\x02\x00\x00\x00\x01\x02", 6);
                        std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << bytes;
                        EXPECT_THROW(other.load_from_file(file.path()), std::runtime_error);
                        ASSERT_EQ(other.size(), set.size());
                        ASSERT_TRUE(address_queries_match_walk(other, absent));
                    }
                    break;
                }
                case 9:
                    if (rng() % 8 == 0) {
                        set.clear();
                    } else {
                        const auto mine = set.get_all(), theirs = other.get_all();
                        set.swap(other);
                        ASSERT_EQ(set.size(), theirs.size());
                        ASSERT_EQ(other.size(), mine.size());
                        ASSERT_TRUE(address_queries_match_walk(other, absent));
                    }
                    break;
            }
            if (step % 25 == 0 || step == 1'499) {
                size_t checked = 0;
                ASSERT_TRUE(address_queries_match_walk(set, absent, &checked)) << "seed " << seed << " step " << step;
                widest = std::max(widest, checked);
            }
        }
        EXPECT_GT(widest, 10u) << "the walk compared too few key hashes to mean much";
    }
}

// Every field of an output as the set gives it back, the key hash it stores included.
std::vector<uint8_t> all_fields(const TxOut& out) {
    std::vector<uint8_t> bytes = out.serialize();
    bytes.insert(bytes.end(), out.pubkey_hash.begin(), out.pubkey_hash.end());
    bytes.push_back(static_cast<uint8_t>(out.pubkey_hash.size()));
    return bytes;
}

// Outputs at every edge of what an entry holds itself and what it keeps out of line: each comes back exactly
// as it went in, from every reader and from the entries a block hands back.
TEST(UTXOSet, EveryShapeOfOutputComesBackExactly) {
    std::vector<std::pair<OutPoint, TxOut>> cases;
    auto add = [&](uint32_t index, TxOut out) { cases.emplace_back(OutPoint(id(static_cast<uint8_t>(cases.size() + 1)), index), std::move(out)); };
    add(0, TxOut(0, key_hash(1)));
    add(65535, TxOut((int64_t{1} << 48) - 1, key_hash(1)));    // the largest held in the entry
    add(65536, TxOut(5, key_hash(1)));                          // an index too large for it
    add(7, TxOut(int64_t{1} << 48, key_hash(1)));               // a value too large for it
    add(8, TxOut(std::numeric_limits<int64_t>::max(), key_hash(2)));
    TxOut negative(0, key_hash(2));
    negative.value = -5;
    add(9, negative);
    TxOut with_message(42, key_hash(1));
    with_message.message = crypto::encrypt_message("kept", test::public_key(1));
    add(1, with_message);
    for (size_t length : {0, 1, 21, 22, 23, 24, 26, 60}) {
        TxOut out;
        out.value = 100 + static_cast<int64_t>(length);
        out.script_pubkey.assign(length, static_cast<uint8_t>(0x51 + length));
        add(static_cast<uint32_t>(length), out);
    }
    TxOut stored_only;  // a key hash without a script
    stored_only.value = 3;
    stored_only.pubkey_hash = key_hash(3);
    add(2, stored_only);
    TxOut script_without_hash(4, key_hash(3));  // pay-to-key-hash script, stored hash dropped
    script_without_hash.pubkey_hash.clear();
    add(3, script_without_hash);
    TxOut other_hash(5, key_hash(3));  // stored hash that is not the script's
    other_hash.pubkey_hash = key_hash(4);
    add(4, other_hash);
    TxOut odd_length;
    odd_length.value = 6;
    odd_length.pubkey_hash.assign(7, 0x42);
    add(5, odd_length);
    add(6, htlc_output(77));

    UTXOSet set;
    for (const auto& [outpoint, output] : cases) set.add_utxo(outpoint, output);
    ASSERT_EQ(set.size(), cases.size());
    const auto all = set.get_all();
    ASSERT_EQ(all.size(), cases.size());  // ids were given in increasing order
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto got = set.get_utxo(cases[i].first);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(all_fields(*got), all_fields(cases[i].second));
        EXPECT_EQ(got->message.has_value(), cases[i].second.message.has_value());
        EXPECT_EQ(all[i].first, cases[i].first);
        EXPECT_EQ(all_fields(all[i].second), all_fields(cases[i].second));
    }
    EXPECT_TRUE(address_queries_match_walk(set, {std::vector<uint8_t>(7, 0x42), key_hash(4)}));

    // The same outputs through a block: spent ones come back whole.
    Transaction tx;
    for (const auto& c : cases) {
        TxIn in;
        in.prevout = c.first;
        tx.inputs.push_back(in);
    }
    tx.outputs.push_back(TxOut(1, key_hash(5)));
    std::vector<UTXOSet::Entry> released;
    set.apply_block({tx}, UTXOSet::prepare_outputs({tx}), released);
    ASSERT_EQ(released.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(released[i].outpoint(), cases[i].first);
        EXPECT_EQ(all_fields(released[i].output()), all_fields(cases[i].second));
    }
    EXPECT_EQ(set.size(), 1u);
}

// Whatever order entries arrive in, every reader of the whole set gives outpoint order (txid numerically,
// then index), and the file is byte for byte the one an ordered map gives: txids that share their high bytes,
// one txid with many indices, and entries removed and added again along the way. Below 4,096 entries the
// order comes from one sort, from there up from buckets of the txids' leading bits: a size of each.
class WholeSetOrder : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(UTXOSet, WholeSetOrder, ::testing::Values(2'000, 5'000));

TEST_P(WholeSetOrder, WholeSetReadersFollowOutpointOrder) {
    std::mt19937_64 rng(17);
    std::map<OutPoint, TxOut> model;
    std::vector<OutPoint> added;
    UTXOSet set;
    for (int i = 0; i < GetParam(); ++i) {
        uint256 txid;
        for (auto& b : txid.data) b = static_cast<uint8_t>(rng());
        if (i % 3 == 0) std::fill(txid.data.begin() + 8, txid.data.end(), 0xAB);  // same top bytes
        if (i % 4 == 1) std::fill(txid.data.begin() + 24, txid.data.end(), 0xCD);  // only the top 8 bytes shared
        if (i % 5 == 0) txid = id(200);                                           // one txid, many indices
        const OutPoint outpoint(txid, static_cast<uint32_t>(rng() % 70000));
        const TxOut output(static_cast<int64_t>(rng() % 1000), key_hash(static_cast<uint8_t>(1 + rng() % 4)));
        set.add_utxo(outpoint, output);
        model[outpoint] = output;
        added.push_back(outpoint);
        if (i % 7 == 0) {
            const size_t at = static_cast<size_t>(rng() % added.size());
            const OutPoint gone = added[at];
            added[at] = added.back();
            added.pop_back();
            set.remove_utxo(gone);
            model.erase(gone);
        }
    }
    ASSERT_EQ(set.size(), model.size());
    std::vector<std::pair<OutPoint, TxOut>> expected(model.begin(), model.end());
    const auto all = set.get_all();
    ASSERT_EQ(all.size(), expected.size());
    // A walk given up by its poll (a snapshot giving way to a block) stops in its sort, before its first
    // entry, and leaves the set as it was: the walk below reads all of it.
    struct GaveWay {};
    size_t visited = 0;
    EXPECT_THROW(set.for_each_while_writers_wait([&](const OutPoint&, const TxOut&) { ++visited; }, [] { throw GaveWay{}; }),
                 GaveWay);
    EXPECT_EQ(visited, 0u);
    std::vector<std::pair<OutPoint, TxOut>> walked;
    set.for_each_while_writers_wait([&](const OutPoint& o, const TxOut& t) { walked.emplace_back(o, t); });
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(all[i].first, expected[i].first) << i;
        ASSERT_EQ(walked[i].first, expected[i].first) << i;
        ASSERT_EQ(all_fields(walked[i].second), all_fields(expected[i].second)) << i;
    }
    std::vector<uint8_t> file;
    write_u32_le(file, static_cast<uint32_t>(model.size()));
    for (const auto& [outpoint, output] : model) {
        const std::vector<uint8_t> o = outpoint.serialize(), t = output.serialize();
        write_u32_le(file, static_cast<uint32_t>(o.size()));
        file.insert(file.end(), o.begin(), o.end());
        write_u32_le(file, static_cast<uint32_t>(t.size()));
        file.insert(file.end(), t.begin(), t.end());
    }
    TempFile saved;
    ASSERT_TRUE(set.save_to_file(saved.path()));
    std::ifstream in(saved.path(), std::ios::binary);
    const std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == file);
    EXPECT_TRUE(address_queries_match_walk(set));
}

// The table through many doublings and back down by removals, against a map: every entry is found after each
// growth, no removed or never-added outpoint is found (a miss ends at an empty slot however full the table
// was), and removals shift the entries behind them without losing one, also across the table's end.
TEST(UTXOSet, TableGrowsAndShrinksWithoutLosingAnEntry) {
    std::mt19937_64 rng(23);
    std::map<OutPoint, TxOut> model;
    UTXOSet set;  // its index kept in step through every move below
    auto check_all = [&] {
        ASSERT_EQ(set.size(), model.size());
        for (const auto& [outpoint, output] : model) {
            const auto got = set.get_utxo(outpoint);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->value, output.value);
        }
        for (int i = 0; i < 200; ++i) ASSERT_FALSE(set.has_utxo(OutPoint(id(static_cast<uint8_t>(i)), 1u << 20)));
    };
    auto random_outpoint = [&] {
        uint256 txid;
        for (auto& b : txid.data) b = static_cast<uint8_t>(rng());
        return OutPoint(txid, static_cast<uint32_t>(rng() % 3));
    };
    size_t checked_at = 1;
    while (model.size() < 40000) {
        const OutPoint o = random_outpoint();
        const TxOut t(static_cast<int64_t>(model.size()), key_hash(static_cast<uint8_t>(1 + rng() % 8)));
        set.add_utxo(o, t);
        model[o] = t;
        if (model.size() == checked_at * 2) {  // just past each doubling of the table
            check_all();
            checked_at *= 2;
        }
    }
    check_all();
    EXPECT_TRUE(address_queries_match_walk(set));
    // Down to a few, in random order, checking as it goes.
    std::vector<OutPoint> order;
    for (const auto& entry : model) order.push_back(entry.first);
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i + 10 < order.size(); ++i) {
        set.remove_utxo(order[i]);
        model.erase(order[i]);
        if (i % 4000 == 0) check_all();
    }
    check_all();
    EXPECT_TRUE(address_queries_match_walk(set));
}

// Every answer against a map of outpoints to outputs while the set grows through many resizes, declines and
// grows again: additions, overwrites that move an outpoint to another key hash, removals and prepared blocks
// that spend and pay, many of them while a resize is under way (the old table half swept). Each change is
// checked where it lands; the address queries, and every entry, as each resize starts and ends.
TEST(UTXOSet, EveryAnswerMatchesAMapThroughIncrementalResizes) {
    std::mt19937_64 rng(59);
    UTXOSet set;
    std::map<OutPoint, TxOut> model;
    std::vector<OutPoint> held;  // the model's keys, for drawing one at random
    std::vector<std::vector<uint8_t>> keys;
    for (uint8_t k = 1; k <= 6; ++k) keys.push_back(key_hash(k));
    auto random_output = [&] {
        if (rng() % 20 == 0) return htlc_output(static_cast<int64_t>(rng() % 1000));
        return TxOut(static_cast<int64_t>(rng() % 100000), keys[rng() % keys.size()]);
    };
    auto random_id = [&] {
        uint256 txid;
        for (auto& b : txid.data) b = static_cast<uint8_t>(rng());
        return txid;
    };
    auto take_held = [&] {
        const size_t pick = rng() % held.size();
        const OutPoint o = held[pick];
        held[pick] = held.back();
        held.pop_back();
        return o;
    };
    auto same_answer = [&](const OutPoint& o) -> ::testing::AssertionResult {
        const auto got = set.get_utxo(o);
        const auto want = model.find(o);
        if (got.has_value() != (want != model.end())) return ::testing::AssertionFailure() << "presence differs";
        if (got && (got->serialize() != want->second.serialize() || got->pubkey_hash != want->second.pubkey_hash))
            return ::testing::AssertionFailure() << "the output differs";
        return ::testing::AssertionSuccess();
    };
    auto same_addresses = [&]() -> ::testing::AssertionResult {
        std::map<std::vector<uint8_t>, std::vector<std::pair<OutPoint, TxOut>>> want;  // in outpoint order
        for (const auto& key : keys) want[key];
        want[{}];
        for (const auto& [o, out] : model) want[out.get_pubkey_hash()].emplace_back(o, out);
        for (const auto& [key, entries] : want) {
            SaturatingSum balance;
            for (const auto& entry : entries) balance.add(entry.second.value);
            const auto got = set.get_utxos_for_address(key);
            if (got.size() != entries.size() || set.count_for_address(key) != entries.size())
                return ::testing::AssertionFailure() << "counts differ: " << got.size() << " vs " << entries.size();
            for (size_t i = 0; i < got.size(); ++i)
                if (!(got[i].first == entries[i].first) || got[i].second.serialize() != entries[i].second.serialize())
                    return ::testing::AssertionFailure() << "output " << i << " differs";
            if (set.get_balance(key) != balance.value()) return ::testing::AssertionFailure() << "balance differs";
        }
        return ::testing::AssertionSuccess();
    };
    auto same_everything = [&]() -> ::testing::AssertionResult {
        const auto all = set.get_all();
        if (all.size() != model.size()) return ::testing::AssertionFailure() << "sizes differ";
        auto it = model.begin();
        for (const auto& [o, out] : all) {
            if (!(o == it->first) || out.serialize() != it->second.serialize())
                return ::testing::AssertionFailure() << "get_all differs";
            ++it;
        }
        return same_addresses();
    };

    size_t while_resizing = 0, resizes_checked = 0, changes = 0;
    bool was_resizing = false;
    uint64_t stamp = 0;
    auto change = [&](int spend_percent) {
        ++changes;
        const bool resizing = set.resizing();
        while_resizing += resizing;
        std::vector<OutPoint> touched;
        const int kind = static_cast<int>(rng() % 100);
        if (kind < 10) {
            // A block of a few payments, each spending one held output (or none) and paying two.
            std::vector<Transaction> block;
            for (int t = 0; t < 1 + static_cast<int>(rng() % 4); ++t) {
                Transaction tx;
                tx.timestamp = ++stamp;
                if (!held.empty() && static_cast<int>(rng() % 100) < spend_percent + 30) {
                    TxIn in;
                    in.prevout = take_held();
                    model.erase(in.prevout);
                    touched.push_back(in.prevout);
                    tx.inputs.push_back(in);
                }
                tx.outputs.push_back(random_output());
                tx.outputs.push_back(random_output());
                for (uint32_t i = 0; i < 2; ++i) {
                    const OutPoint o(tx.get_txid(), i);
                    model[o] = tx.outputs[i];
                    held.push_back(o);
                    touched.push_back(o);
                }
                block.push_back(std::move(tx));
            }
            // As a block's checks do first: the spent outputs asked for ahead, in both tables mid-resize.
            set.prefetch_spends(block);
            std::vector<UTXOSet::Entry> released;
            set.apply_block(block, UTXOSet::prepare_outputs(block), released);
        } else if (kind < 15 && !held.empty()) {
            const OutPoint o = held[rng() % held.size()];
            model[o] = random_output();
            set.add_utxo(o, model[o]);
            touched.push_back(o);
        } else if (kind < 15 + spend_percent && !held.empty()) {
            const OutPoint o = take_held();
            model.erase(o);
            set.remove_utxo(o);
            touched.push_back(o);
        } else {
            const OutPoint o(random_id(), static_cast<uint32_t>(rng() % 3));
            model[o] = random_output();
            held.push_back(o);
            set.add_utxo(o, model[o]);
            touched.push_back(o);
        }
        for (const OutPoint& o : touched) ASSERT_TRUE(same_answer(o));
        ASSERT_TRUE(same_answer(OutPoint(random_id(), 0)));
        if (!held.empty()) {
            ASSERT_TRUE(same_answer(held[rng() % held.size()]));
        }
        ASSERT_EQ(set.size(), model.size());
        if (set.resizing() != was_resizing) {
            ASSERT_TRUE(same_everything());
            ++resizes_checked;
            was_resizing = set.resizing();
        } else if (changes % 4999 == 0) {
            ASSERT_TRUE(same_addresses());
        }
    };
    while (model.size() < 16000) {
        change(20);
        if (HasFatalFailure()) return;
    }
    while (model.size() > 500) {
        change(85);
        if (HasFatalFailure()) return;
    }
    while (model.size() < 8000) {
        change(10);
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(same_everything());
    EXPECT_GE(resizes_checked, 10u);
    EXPECT_GT(while_resizing, 1000u) << "too few changes met a resize under way";
}

// The outpoint table's load stays under 3/4, and over 3/16 but while it shrinks, through growth and a long decline, so a set that held
// many entries and now holds few gives its memory back; insertions and erasures alternating just past a
// resize do not resize it back and forth.
TEST(UTXOSet, TableKeepsItsLoadBoundsBothWays) {
    std::mt19937_64 rng(41);
    UTXOSet set;
    std::vector<OutPoint> held;
    auto within_bounds = [&]() -> ::testing::AssertionResult {
        const uint64_t cap = set.capacity(), used = set.size();
        if (used * 4 > cap * 3) return ::testing::AssertionFailure() << used << " in " << cap << " slots: over 3/4";
        if (cap > 16 && !set.resizing() && used * 16 < cap * 3)
            return ::testing::AssertionFailure() << used << " in " << cap << " slots: under 3/16";
        return ::testing::AssertionSuccess();
    };
    auto add_one = [&] {
        uint256 txid;
        for (auto& b : txid.data) b = static_cast<uint8_t>(rng());
        held.emplace_back(txid, static_cast<uint32_t>(rng() % 4));
        set.add_utxo(held.back(), TxOut(7, key_hash(static_cast<uint8_t>(1 + rng() % 5))));
    };
    auto remove_one = [&] {
        const size_t pick = rng() % held.size();
        set.remove_utxo(held[pick]);
        held[pick] = held.back();
        held.pop_back();
    };
    while (held.size() < 30000) {
        add_one();
        ASSERT_TRUE(within_bounds());
    }
    const uint64_t full = set.capacity();
    while (held.size() > 300) {
        remove_one();
        ASSERT_TRUE(within_bounds());
    }
    // One in, one out: the shrinking still under way (a few slots per change) ends, and then a long run of
    // the same keeps the same table.
    for (int i = 0; i < 5000; ++i) {
        add_one();
        remove_one();
        ASSERT_TRUE(within_bounds());
    }
    EXPECT_LT(set.capacity() * 50, full) << "a set down to 1% of its entries keeps its largest table";
    const uint64_t settled = set.capacity();
    for (int i = 0; i < 5000; ++i) {
        add_one();
        remove_one();
    }
    EXPECT_EQ(set.capacity(), settled);
    for (const OutPoint& o : held) ASSERT_TRUE(set.has_utxo(o));
    EXPECT_EQ(set.size(), held.size());
    EXPECT_TRUE(address_queries_match_walk(set));
    while (!held.empty()) remove_one();
    EXPECT_LE(set.capacity(), 16u);
}

// A set told its count up front is sized once: filling it to that count moves nothing. A file is read the
// same way, sized for the count it declares as far as its bytes can hold that many entries.
TEST(UTXOSet, SizedOnceForADeclaredCount) {
    UTXOSet set;
    set.reserve(10000);
    const uint64_t sized = set.capacity();
    EXPECT_GE(sized * 3, 10000u * 4);
    for (uint32_t i = 0; i < 10000; ++i) set.add_utxo(OutPoint(id(static_cast<uint8_t>(i)), i), TxOut(1, key_hash(1)));
    EXPECT_EQ(set.capacity(), sized);
    set.reserve(10);  // room already: nothing changes
    EXPECT_EQ(set.capacity(), sized);
    EXPECT_TRUE(address_queries_match_walk(set));
    EXPECT_EQ(set.count_for_address(key_hash(1)), 10000u);

    TempFile file;
    ASSERT_TRUE(set.save_to_file(file.path()));
    UTXOSet loaded;
    ASSERT_TRUE(loaded.load_from_file(file.path()));
    EXPECT_EQ(loaded.capacity(), sized);
    const auto want = set.get_all(), got = loaded.get_all();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first);
        EXPECT_EQ(got[i].second.serialize(), want[i].second.serialize());
    }

    // A count of four billion before a single entry is not believed.
    UTXOSet one;
    one.add_utxo(OutPoint(id(1), 0), TxOut(1, key_hash(1)));
    ASSERT_TRUE(one.save_to_file(file.path()));
    std::fstream(file.path(), std::ios::binary | std::ios::in | std::ios::out) << std::string("\xff\xff\xff\xff", 4);
    UTXOSet lying;
    EXPECT_FALSE(lying.load_from_file(file.path()));
    EXPECT_LE(lying.capacity(), 16u);
}

// A replay fills a set reserved for the chain it replaces block by block, each block spending outputs of
// the ones before: the reservation holds from the first spend on (nearly empty, the set is far below any
// load it would otherwise shrink at) to the end, so the set is never resized or shrunk along the way.
TEST(UTXOSet, ABulkFillKeepsItsReserve) {
    constexpr uint32_t kBlocks = 400;
    UTXOSet set;
    set.defer_address_index();
    set.reserve(kBlocks * 30);
    const uint64_t sized = set.capacity();
    std::vector<OutPoint> unspent;
    std::mt19937_64 rng(77);
    for (uint32_t b = 0; b < kBlocks; ++b) {
        std::vector<Transaction> block;
        for (uint32_t t = 0; t < 10; ++t) {
            Transaction tx;
            tx.timestamp = b * 100 + t;
            if (!unspent.empty()) {
                const size_t pick = rng() % unspent.size();
                TxIn in;
                in.prevout = unspent[pick];
                tx.inputs.push_back(in);
                unspent[pick] = unspent.back();
                unspent.pop_back();
            }
            for (int o = 0; o < 4; ++o) tx.outputs.emplace_back(1 + o, key_hash(static_cast<uint8_t>(1 + (t + o) % 6)));
            for (uint32_t o = 0; o < 4; ++o) unspent.emplace_back(tx.get_txid(), o);
            block.push_back(std::move(tx));
        }
        std::vector<UTXOSet::Entry> released;
        set.apply_block(block, UTXOSet::prepare_outputs(block), released);
        ASSERT_EQ(set.capacity(), sized) << "block " << b;
        ASSERT_FALSE(set.resizing()) << "block " << b;
    }
    EXPECT_EQ(set.size(), unspent.size());
    for (const OutPoint& o : unspent) ASSERT_TRUE(set.has_utxo(o));
    EXPECT_TRUE(address_queries_match_walk(set));
}

// Walking the set in outpoint order and spending each entry as it is reached (as a block spending everything
// would): the entries not reached yet stay findable while those spent move the others about.
TEST(UTXOSet, RemovingEntriesWhileWalkingTheSet) {
    UTXOSet set;
    std::mt19937_64 rng(31);
    for (int i = 0; i < 3000; ++i) {
        uint256 txid;
        for (auto& b : txid.data) b = static_cast<uint8_t>(rng());
        set.add_utxo(OutPoint(txid, static_cast<uint32_t>(i % 4)), TxOut(1 + i, key_hash(static_cast<uint8_t>(1 + i % 3))));
    }
    const auto walk = set.get_all();
    int64_t left = 0;
    for (const auto& entry : walk) left += entry.second.value;
    for (size_t i = 0; i < walk.size(); ++i) {
        set.remove_utxo(walk[i].first);
        left -= walk[i].second.value;
        for (size_t j = i + 1; j < std::min(walk.size(), i + 40); ++j) ASSERT_TRUE(set.has_utxo(walk[j].first)) << i << " " << j;
        if (i % 500 == 0) {
            int64_t balance = 0;
            for (uint8_t k = 1; k <= 3; ++k) balance += set.get_balance(key_hash(k));
            ASSERT_EQ(balance, left);
        }
    }
    EXPECT_EQ(set.size(), 0u);
    EXPECT_TRUE(set.get_all().empty());
}

// One key hash paid by thousands of entries (far more than one run of the index holds) beside a few others:
// its outputs come in outpoint order as they are added, spent in part and added again; a set filled in bulk
// and indexed once answers the same.
TEST(UTXOSet, ManyEntriesPayingOneKeyHash) {
    std::mt19937_64 rng(37);
    UTXOSet live, bulk;
    bulk.defer_address_index();  // sorted once, at its first query
    std::map<OutPoint, int64_t> mine;
    int64_t total = 0;
    for (int i = 0; i < 6000; ++i) {
        uint256 txid;
        for (auto& b : txid.data) b = static_cast<uint8_t>(rng());
        const OutPoint o(txid, static_cast<uint32_t>(i % 5));
        const bool to_me = i % 10 != 0;
        const TxOut t(i, key_hash(to_me ? 1 : static_cast<uint8_t>(2 + i % 3)));
        live.add_utxo(o, t);
        bulk.add_utxo(o, t);
        if (to_me) {
            mine[o] = i;
            total += i;
        }
    }
    auto check = [&](const UTXOSet& set) {
        const auto got = set.get_utxos_for_address(key_hash(1));
        ASSERT_EQ(got.size(), mine.size());
        auto it = mine.begin();
        for (const auto& [outpoint, output] : got) {
            ASSERT_EQ(outpoint, it->first);
            ASSERT_EQ(output.value, it->second);
            ++it;
        }
        EXPECT_EQ(set.get_balance(key_hash(1)), total);
        EXPECT_EQ(set.count_for_address(key_hash(1)), mine.size());
    };
    check(live);
    check(bulk);
    // Every third of mine spent, then some of them paid again under new outpoints.
    int n = 0;
    for (auto it = mine.begin(); it != mine.end();) {
        if (n++ % 3 == 0) {
            live.remove_utxo(it->first);
            total -= it->second;
            it = mine.erase(it);
        } else {
            ++it;
        }
    }
    for (int i = 0; i < 1000; ++i) {
        const OutPoint o(id(static_cast<uint8_t>(i % 250)), static_cast<uint32_t>(100 + i));
        live.add_utxo(o, TxOut(7, key_hash(1)));
        mine[o] = 7;
        total += 7;
    }
    check(live);
    EXPECT_TRUE(address_queries_match_walk(live));
}

// A set filled in bulk builds its address index in one pass when first asked: on either side of the size
// below which the pass sorts in one piece, with keys paid by many entries, by a few, by one each, and
// outputs that pay no 20-byte key hash, it answers as a walk of the set does; and the index it built is kept
// in step by every change that follows (spends, overwrites that move an outpoint to another key, new
// entries), which reads the links it made.
TEST(UTXOSet, AnIndexBuiltInOnePassAnswersAsAWalkAndStaysInStep) {
    struct Case {
        int entries;
        uint32_t keys;  // distinct 20-byte key hashes to draw from; 0: one each
    };
    for (const Case c : {Case{300, 6}, Case{3000, 500}, Case{9000, 6}, Case{9000, 0}, Case{20000, 3000}}) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries, " + std::to_string(c.keys) + " keys");
        std::mt19937_64 rng(static_cast<uint64_t>(c.entries) * 7 + c.keys);
        auto key_of = [&](uint32_t k) {
            std::vector<uint8_t> key(20);
            for (size_t b = 0; b < 4; ++b) key[b] = static_cast<uint8_t>(k >> (8 * b));
            key[19] = 0x5A;
            return key;
        };
        uint32_t fresh = 1'000'000;
        auto output = [&] {
            if (rng() % 10 == 0) return random_output(rng);  // every other shape, a few key hashes
            const uint32_t k = c.keys == 0 ? fresh++ : static_cast<uint32_t>(rng() % c.keys);
            return TxOut(static_cast<int64_t>(1 + rng() % 1000), key_of(k));
        };
        UTXOSet bulk;
        bulk.defer_address_index();
        bulk.reserve(static_cast<uint64_t>(c.entries));
        std::vector<OutPoint> held;
        std::vector<UTXOSet::Entry> batch;
        for (int i = 0; i < c.entries; ++i) {
            uint256 txid;
            for (auto& b : txid.data) b = static_cast<uint8_t>(rng());
            held.emplace_back(txid, static_cast<uint32_t>(rng() % 3));
            batch.emplace_back(held.back(), output());
            if (batch.size() == 256) bulk.add_utxos(batch);
        }
        bulk.add_utxos(batch);
        ASSERT_TRUE(address_queries_match_walk(bulk));

        for (int step = 0; step < c.entries / 2; ++step) {
            const size_t pick = rng() % held.size();
            switch (rng() % 3) {
                case 0:
                    bulk.remove_utxo(held[pick]);
                    held[pick] = held.back();
                    held.pop_back();
                    break;
                case 1: bulk.add_utxo(held[pick], output()); break;  // overwritten, perhaps under another key
                default: {
                    uint256 txid;
                    for (auto& b : txid.data) b = static_cast<uint8_t>(rng());
                    held.emplace_back(txid, 0);
                    bulk.add_utxo(held.back(), output());
                }
            }
        }
        EXPECT_TRUE(address_queries_match_walk(bulk));
    }
}

// Among 300,000 key hashes, a few pairs share the 32-bit tag the index files them under (about ten, whatever
// the process's hash key): the pass that builds the index keeps the keys of a shared tag apart.
TEST(UTXOSet, AnIndexBuiltInOnePassKeepsKeysOfOneTagApart) {
    constexpr uint32_t kKeys = 300'000;
    auto key_of = [](uint32_t k) {
        std::vector<uint8_t> key(20, 0x33);
        for (size_t b = 0; b < 4; ++b) key[b] = static_cast<uint8_t>(k >> (8 * b));
        return key;
    };
    UTXOSet bulk;
    bulk.defer_address_index();
    std::vector<UTXOSet::Entry> batch;
    for (uint32_t k = 0; k < kKeys; ++k) {
        uint256 txid;
        for (size_t b = 0; b < 4; ++b) txid.data[b] = static_cast<uint8_t>(k >> (8 * b));
        // Every tenth key is paid twice.
        for (uint32_t o = 0; o < (k % 10 == 0 ? 2u : 1u); ++o) batch.emplace_back(OutPoint(txid, o), TxOut(1 + o, key_of(k)));
        if (batch.size() >= 256) bulk.add_utxos(batch);
    }
    bulk.add_utxos(batch);
    for (uint32_t k = 0; k < kKeys; ++k) {
        const std::vector<uint8_t> key = key_of(k);
        ASSERT_EQ(bulk.count_for_address(key), k % 10 == 0 ? 2u : 1u) << k;
        ASSERT_EQ(bulk.get_balance(key), k % 10 == 0 ? 3 : 1) << k;
    }
}

TEST(UTXOSet, SwapExchangesEntriesAndIndex) {
    UTXOSet a, b;
    a.add_utxo(OutPoint(id(1), 0), TxOut(5, key_hash(1)));
    b.add_utxo(OutPoint(id(2), 0), TxOut(7, key_hash(2)));
    b.add_utxo(OutPoint(id(3), 1), TxOut(8, key_hash(2)));
    a.swap(b);
    EXPECT_EQ(a.get_balance(key_hash(2)), 15);
    EXPECT_EQ(a.get_balance(key_hash(1)), 0);
    EXPECT_EQ(b.get_balance(key_hash(1)), 5);
    EXPECT_EQ(a.count_for_address(key_hash(2)), 2u);
    a.swap(a);  // with itself: nothing changes, and no lock is taken twice
    EXPECT_EQ(a.size(), 2u);
    // Each set goes on changing its own entries and index.
    a.remove_utxo(OutPoint(id(2), 0));
    b.add_utxo(OutPoint(id(2), 0), TxOut(1, key_hash(1)));
    EXPECT_EQ(a.get_balance(key_hash(2)), 8);
    EXPECT_EQ(b.get_balance(key_hash(1)), 6);
    EXPECT_TRUE(address_queries_match_walk(a));
    EXPECT_TRUE(address_queries_match_walk(b));
}

TEST(UTXOSet, BalanceSaturatesInsteadOfWrapping) {
    UTXOSet set;
    set.add_utxo(OutPoint(id(1), 0), TxOut(std::numeric_limits<int64_t>::max(), key_hash(1)));
    set.add_utxo(OutPoint(id(2), 0), TxOut(std::numeric_limits<int64_t>::max(), key_hash(1)));
    set.add_utxo(OutPoint(id(3), 0), TxOut(2, key_hash(1)));
    EXPECT_EQ(set.get_balance(key_hash(1)), std::numeric_limits<int64_t>::max());
}

TEST(UTXOSet, FileRoundTrip) {
    UTXOSet set;
    TxOut with_message(42, key_hash(1));
    with_message.message = crypto::encrypt_message("kept", test::public_key(1));
    set.add_utxo(OutPoint(id(2), 7), with_message);
    set.add_utxo(OutPoint(id(1), 0), htlc_output(9));
    TempFile file;
    ASSERT_TRUE(set.save_to_file(file.path()));

    UTXOSet loaded;
    loaded.add_utxo(OutPoint(id(9), 9), TxOut(1, key_hash(3)));  // replaced by the file's
    ASSERT_TRUE(loaded.load_from_file(file.path()));
    const auto a = set.get_all(), b = loaded.get_all();
    ASSERT_EQ(b.size(), 2u);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].first, b[i].first);
        EXPECT_EQ(a[i].second.serialize(), b[i].second.serialize());
    }

    TempFile empty;
    ASSERT_TRUE(UTXOSet().save_to_file(empty.path()));
    std::ifstream in(empty.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::string(4, '\0'));
}

TEST(UTXOSet, LoadFailures) {
    UTXOSet set;
    for (uint8_t i = 1; i <= 3; ++i) set.add_utxo(OutPoint(id(i), 0), TxOut(i, key_hash(1)));
    TempFile file;
    ASSERT_TRUE(set.save_to_file(file.path()));
    const auto size = std::filesystem::file_size(file.path());

    // A missing file: false, and the entries stay.
    UTXOSet target;
    target.add_utxo(OutPoint(id(7), 0), TxOut(7, key_hash(1)));
    EXPECT_FALSE(target.load_from_file(file.path() + ".missing"));
    EXPECT_EQ(target.size(), 1u);

    // Ending inside the third record: false, and the set is empty.
    std::filesystem::resize_file(file.path(), size - 3);
    EXPECT_FALSE(target.load_from_file(file.path()));
    EXPECT_EQ(target.size(), 0u);

    // A record length far beyond the file is refused without allocating it.
    {
        std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
        const char bytes[] = {1, 0, 0, 0, char(0xFF), char(0xFF), char(0xFF), char(0xFF)};
        out.write(bytes, sizeof bytes);
    }
    target.add_utxo(OutPoint(id(7), 0), TxOut(7, key_hash(1)));
    EXPECT_FALSE(target.load_from_file(file.path()));
    EXPECT_EQ(target.size(), 0u);

    // A record that does not parse throws the parser's error.
    {
        std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
        const char bytes[] = {1, 0, 0, 0, 2, 0, 0, 0, 1, 2};
        out.write(bytes, sizeof bytes);
    }
    EXPECT_THROW(target.load_from_file(file.path()), std::runtime_error);
}

TEST(UTXOSet, SaveReportsAFullDisk) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    UTXOSet set;
    for (uint8_t i = 1; i <= 200; ++i) set.add_utxo(OutPoint(id(i), 0), TxOut(i, key_hash(1)));
    EXPECT_FALSE(set.save_to_file("/dev/full"));
    EXPECT_FALSE(set.save_to_file("/nonexistent-dir/utxo.dat"));
}

TEST(UTXOSet, ConcurrentUseIsSafe) {
    UTXOSet set;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    const std::vector<uint8_t> owner = key_hash(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                uint256 txid;
                txid.data[0] = static_cast<uint8_t>(t);
                txid.data[1] = static_cast<uint8_t>(i);
                txid.data[2] = static_cast<uint8_t>(i >> 8);
                set.add_utxo(OutPoint(txid, 0), TxOut(1, owner));
                set.add_utxo(OutPoint(txid, 1), TxOut(1, owner));
                set.remove_utxo(OutPoint(txid, 1));
                if (i % 50 == 0) {
                    (void)set.get_balance(owner);
                    (void)set.get_utxos_for_address(owner);
                    (void)set.get_all();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(set.size(), static_cast<uint64_t>(kThreads * kPerThread));
    EXPECT_EQ(set.get_balance(owner), kThreads * kPerThread);
}

}  // namespace
}  // namespace zelmor
