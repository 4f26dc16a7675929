// The worker pool that checks block input scripts, and the block's input rules run on it: whatever the
// number of threads and the order they finish in, the verdict names the first failure in block order.
#include "chain/script_check_pool.h"
#include "core/block.h"
#include "core/script.h"
#include "core/utxo.h"
#include "support/tx_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelmor {
namespace {

TEST(ScriptCheckPool, FirstFailureIsTheSmallestFailingIndexAndEverythingBelowIsChecked) {
    // The fixed seed draws the same sizes and failing sets on every run, so a failing round can be
    // reproduced from the worker count and round number.
    std::mt19937 rng(3);
    for (unsigned workers : {1u, 2u, 8u}) {
        ScriptCheckPool pool(workers);
        EXPECT_EQ(pool.workers(), workers);
        for (int round = 0; round < 40; ++round) {
            // n runs from 1 to 600, never zero, so rng() % n below is defined; the empty range is
            // tested on its own at the end.
            const size_t n = 1 + rng() % 600;
            std::set<size_t> failing;
            // Zero to three draws; repeated draws collapse in the set, so some rounds have no
            // failure at all and expect n back.
            for (size_t k = rng() % 4; k > 0; --k) failing.insert(rng() % n);
            // Atomic counters because checks run on worker threads at once; each starts at zero.
            std::vector<std::atomic<int>> calls(n);
            const size_t got = pool.first_failure(n, [&](size_t i) {
                calls[i].fetch_add(1);
                return failing.count(i) == 0;
            });
            // For example, failing = {17, 402} expects 17, and an empty set expects n.
            const size_t expected = failing.empty() ? n : *failing.begin();
            ASSERT_EQ(got, expected) << "workers " << workers << " round " << round;
            for (size_t i = 0; i < n; ++i) {
                // Every index up to and including the first failure must run exactly once, or an
                // earlier failure could go unseen; past it a check may be skipped but must never
                // repeat.
                if (i <= expected) ASSERT_EQ(calls[i].load(), 1) << i;  // checked once, none skipped
                else ASSERT_LE(calls[i].load(), 1) << i;               // later ones may be skipped
            }
        }
        // An empty range answers 0, which is n itself: the same "nothing failed" answer as a full
        // pass.
        EXPECT_EQ(pool.first_failure(0, [](size_t) { return false; }), 0u);
    }
}

TEST(ScriptCheckPool, ExceptionOfACheckReachesTheCaller) {
    ScriptCheckPool pool(4);
    // Only index 321 throws, and the exception must surface through first_failure rather than stay
    // on a worker thread.
    EXPECT_THROW(pool.first_failure(500,
                                    [](size_t i) {
                                        if (i == 321) throw std::runtime_error("boom");
                                        return true;
                                    }),
                 std::runtime_error);
    // The pool stays usable.
    EXPECT_EQ(pool.first_failure(100, [](size_t i) { return i != 42; }), 42u);
}

// Six threads call first_failure on one three-worker pool at the same time, and each must get the
// answer for its own range.
TEST(ScriptCheckPool, ConcurrentCallersShareThePool) {
    ScriptCheckPool pool(3);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (size_t c = 0; c < 6; ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < 30; ++round) {
                // fail_at stays below 300 and varies by caller and round; for example, c = 2 and
                // round = 5 give (194 + 65) % 300 = 259.
                const size_t fail_at = (c * 97 + static_cast<size_t>(round) * 13) % 300;
                // Mismatches go into an atomic counter that is read once, after every caller has
                // joined.
                if (pool.first_failure(300, [&](size_t i) { return i != fail_at; }) != fail_at) ++wrong;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- A block's input rules -----------------------------------------------------------------------------

using test::coin;
using test::private_key;

// A block of one coinbase and `count` transactions; transaction t spends `inputs` coins of its own, each
// signed by key 1 + t % 5, and pays one output.
struct BlockFixture {
    UTXOSet utxos;
    Block block;

    BlockFixture(size_t count, size_t inputs) {
        Transaction coinbase;
        coinbase.type = COINBASE;
        coinbase.inputs.emplace_back();
        coinbase.inputs[0].prevout = OutPoint();
        coinbase.outputs.emplace_back(1, test::key_hash(9));
        block.transactions.push_back(coinbase);
        for (size_t t = 1; t <= count; ++t) {
            Transaction tx;
            tx.timestamp = t;
            const uint8_t owner = static_cast<uint8_t>(1 + t % 5);
            std::vector<TxOut> spent;
            for (size_t j = 0; j < inputs; ++j) {
                auto [op, out] = coin(static_cast<uint8_t>(1 + t % 200), static_cast<uint32_t>(t * 64 + j), 1000, owner);
                utxos.add_utxo(op, out);
                TxIn in;
                in.prevout = op;
                tx.inputs.push_back(in);
                spent.push_back(out);
            }
            tx.outputs.emplace_back(900, test::key_hash(8));
            for (size_t j = 0; j < inputs; ++j) tx.sign_input(j, private_key(owner), Script(spent[j].script_pubkey));
            block.transactions.push_back(tx);
        }
    }
    void damage_signature(size_t t, size_t j) {
        // Flips one bit of byte 8, so the signature needs at least nine bytes. The cached txid is
        // cleared so it is computed again from the changed transaction.
        block.transactions[t].inputs[j].signature[8] ^= 0x01;
        block.transactions[t].cached_txid.reset();
    }
    void spend_missing(size_t t, size_t j) {
        // This outpoint was never added to utxos, so resolving the spend finds nothing.
        block.transactions[t].inputs[j].prevout = OutPoint(test::txid_of(0xEE), 7);
        block.transactions[t].cached_txid.reset();
    }
};

struct Expected {
    InputsVerdict::Failure failure;
    uint32_t tx = 0, input = 0;
};

TEST(BlockInputRules, SameFirstFailureOnAnyNumberOfThreads) {
    using F = InputsVerdict::Failure;
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, size_t>> bad, missing;
        Expected expected;
    };
    // In this table a bad signature in an earlier transaction wins over a later missing output,
    // while a missing output in the same transaction as a bad signature is reported as
    // MISSING_OUTPUT even when it is the later input.
    const std::vector<Case> cases = {
        {"all valid", {}, {}, {F::NONE}},
        {"two bad signatures: the earlier one", {{23, 2}, {7, 1}, {7, 2}}, {}, {F::SCRIPT, 7, 1}},
        {"bad signature before a missing output", {{9, 0}}, {{12, 1}}, {F::SCRIPT, 9, 0}},
        {"missing output before a bad signature", {{20, 0}}, {{5, 1}}, {F::MISSING_OUTPUT}},
        {"missing output after an earlier input of the same transaction fails", {{5, 0}}, {{5, 2}}, {F::MISSING_OUTPUT}},
        {"last input of the last transaction", {{30, 2}}, {}, {F::SCRIPT, 30, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 30 transactions after the coinbase sit at indices 1 to 30, so {30, 2} is the last input
        // of the last one.
        BlockFixture f(30, 3);
        for (auto [t, j] : c.bad) f.damage_signature(t, j);
        for (auto [t, j] : c.missing) f.spend_missing(t, j);
        // Spends are resolved once and shared by every verdict, so all runs judge the same data.
        const BlockSpends spends = f.block.resolve_spends(f.utxos);
        // The first verdict comes without a runner; the 1-, 2- and 8-worker runs that follow must
        // all agree with it.
        std::vector<InputsVerdict> verdicts = {f.block.check_spends(spends)};
        for (unsigned workers : {1u, 2u, 8u}) {
            ScriptCheckPool pool(workers);
            verdicts.push_back(f.block.check_spends(
                spends, [&](size_t n, const std::function<bool(size_t)>& check) { return pool.first_failure(n, check); }));
        }
        for (const InputsVerdict& v : verdicts) {
            EXPECT_EQ(v.failure, c.expected.failure);
            // Transaction and input are compared only for script failures; Expected leaves them
            // zero otherwise.
            if (c.expected.failure == F::SCRIPT) {
                EXPECT_EQ(v.tx, c.expected.tx);
                EXPECT_EQ(v.input, c.expected.input);
            }
        }
    }
}

TEST(BlockInputRules, OutputsOfEarlierTransactionsOnlyAndOnce) {
    BlockFixture f(3, 1);
    // Transaction 4 spends the output of transaction 2, signed against it.
    Transaction child;
    child.timestamp = 99;
    TxIn in;
    // This output is created inside the block and was never added to utxos.
    in.prevout = OutPoint(f.block.transactions[2].get_txid(), 0);
    child.inputs.push_back(in);
    child.outputs.emplace_back(800, test::key_hash(7));
    // Transaction 2 paid key 8's hash, whose key signs here.
    child.sign_input(0, private_key(8), Script::create_p2pkh_output(test::key_hash(8)));
    f.block.transactions.push_back(child);
    EXPECT_EQ(f.block.check_spends(f.block.resolve_spends(f.utxos)).failure, InputsVerdict::Failure::NONE);

    // The same spend placed before its parent finds nothing.
    std::swap(f.block.transactions[1], f.block.transactions[4]);
    std::swap(f.block.transactions[2], f.block.transactions[4]);
    // The parent's txid is unchanged because only positions moved, yet the spend fails because the
    // output appears only later in the block.
    EXPECT_EQ(f.block.check_spends(f.block.resolve_spends(f.utxos)).failure, InputsVerdict::Failure::MISSING_OUTPUT);
}

}  // namespace
}  // namespace zelmor
