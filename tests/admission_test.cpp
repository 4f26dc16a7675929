// The one way into the pool: every verdict of admit_transaction, and what each caller's rules change, on a
// chain of five blocks and a pool holding one payment.
#include "chain/admission.h"
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/amount.h"
#include "core/node_refusals.h"
#include "core/script.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zelmor {
namespace {

using testsupport::spend;
using testsupport::test_key;
using Known = AdmissionRules::Known;
using Parents = AdmissionRules::Parents;

// Passed to cached_main_chain as the place for its fixtures, so every World here starts from the
// same four blocks.
const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";
// Room for far more than the two entries any case can leave behind; only the "pool full" case
// replaces it, with a smaller size.
constexpr uint64_t kPoolBytes = 16'000'000;

// Heights 1..4 pay their coinbases to key 1; block 5 confirms `mined` (coinbase 1 to key 2). The pool holds
// `pooled` (coinbase 2: 1 coin to key 2, the rest back to key 1 less a fee).
struct Coins {
    // blocks[h - 1] is height h, so after the constructor this holds heights 1 to 5.
    std::vector<Block> blocks;
    Transaction mined, pooled;

    // The coins are built once, on the first call, and shared by every World and case; each World
    // adds these same blocks to a chain of its own.
    static const Coins& get() {
        static const Coins c;
        return c;
    }
    // Output 0 of the coinbase at height h, counted from 1: coin(3) reads blocks[2].
    OutPoint coin(int h) const { return OutPoint(blocks[h - 1].transactions[0].get_txid(), 0); }
    const TxOut& coin_out(int h) const { return blocks[h - 1].transactions[0].outputs[0]; }
    int64_t value(int h) const { return coin_out(h).value; }

private:
    // The order matters: `mined` must exist before block 5 can confirm it, and block 5 is built on
    // height 4's hash. `pooled` pays 100,000,000 to key 2 and value(2) - 100,010,000 back to key
    // 1, so its fee is 10,000.
    Coins() {
        blocks = testsupport::cached_main_chain(kCache, 4);
        mined = spend(test_key(1), coin(1), coin_out(1), test_key(2), 100'000'000);
        blocks.push_back(testsupport::build_block(blocks[3].get_hash(), 5, test_key(3).address, {mined},
                                                  value(1) - 100'000'000));
        pooled = spend(test_key(1), coin(2), coin_out(2), test_key(2), 100'000'000, value(2) - 100'010'000);
    }
};

// Each case gets its own directory, pool and chain. dir and pool are declared before chain, so
// both exist when chain takes dir.path() and &pool.
struct World {
    explicit World(uint64_t pool_bytes) : pool(pool_bytes) {
        EXPECT_TRUE(chain.initialize(testsupport::kGenesisMessage));
        for (const Block& b : Coins::get().blocks) {
            std::string err;
            EXPECT_TRUE(chain.add_block(b, err)) << err;
        }
        // The pool starts every case with exactly one entry; the size check after each verdict
        // relies on this.
        const Admission a = admit_transaction(chain, pool, Coins::get().pooled);
        EXPECT_EQ(a.verdict, AdmissionVerdict::accepted) << a.error();
    }
    testsupport::TempDir dir;
    Mempool pool;
    Blockchain chain{dir.path(), &pool};
};

// A payment of coinbase 3 (key 1) to key 2, signed after `shape` has changed it.
Transaction shaped_spend(int64_t amount, const std::function<void(Transaction&)>& shape) {
    const Coins& c = Coins::get();
    Transaction tx = spend(test_key(1), c.coin(3), c.coin_out(3), test_key(2), amount);
    // The shape is applied before signing, so the signature covers the changed transaction and a
    // case fails only for the flaw it sets up.
    shape(tx);
    // Every input is signed, the duplicated one too, against coin 3's script, so a signature is
    // never the cause of a refusal.
    for (size_t i = 0; i < tx.inputs.size(); ++i)
        tx.sign_input(i, test_key(1).private_key, Script(c.coin_out(3).script_pubkey));
    return tx;
}

// The child always carries output 0's data, whatever index it names, so indices 2 and 7 differ
// from index 0 only in the outpoint.
Transaction child_of_pooled(uint32_t index) {
    const Transaction& parent = Coins::get().pooled;
    TxOut out = parent.outputs[0];
    // Spending 99,000,000 of the 100,000,000 paid to key 2 leaves a fee of 1,000,000, the fee the
    // accepting cases expect.
    return spend(test_key(2), OutPoint(parent.get_txid(), index), out, test_key(4), 99'000'000);
}

TEST(Admission, VerdictTable) {
    const Coins& c = Coins::get();
    // The cases switch between these three ways of counting a transaction as already known.
    const Known kUnchecked = Known::unchecked, kPooled = Known::pooled, kEither = Known::pooled_or_confirmed;
    // No block and no pooled transaction has this txid. The expected error names the first 16 of
    // its 64 hex digits.
    const Transaction unknown_parent = spend(test_key(1), OutPoint(uint256::from_hex(std::string(64, 'a')), 0),
                                             c.coin_out(3), test_key(2), 1'000);
    const std::string missing_unknown = "missing parent " + std::string(16, 'a');
    struct Case {
        const char* name;
        Transaction tx;
        AdmissionRules rules;
        AdmissionVerdict verdict;
        // For every other verdict the whole error must match, and it is empty for accepted and
        // already_known.
        std::string error;  // for not_final, how it begins
        int64_t fee = 0;
        // Only the "pool full" case changes this, to the exact usage of `pooled`.
        uint64_t pool_bytes = kPoolBytes;
    };
    const std::vector<Case> cases = {
        {"coinbase of the chain", c.blocks[2].transactions[0], {kEither, Parents::required},
         AdmissionVerdict::coinbase, refusal::kCoinbaseInPool},
        {"coinbase, pooled rules", c.blocks[2].transactions[0], {kUnchecked, Parents::none},
         AdmissionVerdict::coinbase, refusal::kCoinbaseInPool},
        {"pooled, counted as known", c.pooled, {kPooled, Parents::pooled}, AdmissionVerdict::already_known, ""},
        {"pooled, judged again", c.pooled, {kUnchecked, Parents::pooled}, AdmissionVerdict::refused,
         refusal::kAlreadyInPool},
        {"confirmed, counted as known", c.mined, {kEither, Parents::required}, AdmissionVerdict::already_known, ""},
        {"confirmed, judged again", c.mined, {kPooled, Parents::pooled}, AdmissionVerdict::invalid,
         refusal::kMissingInput},
        {"unknown parent, required", unknown_parent, {kEither, Parents::required}, AdmissionVerdict::missing_parent,
         missing_unknown},
        {"unknown parent, left to validation", unknown_parent, {kUnchecked, Parents::pooled},
         AdmissionVerdict::invalid, refusal::kMissingInput},
        {"pooled parent lacks the output", child_of_pooled(7), {kEither, Parents::required},
         AdmissionVerdict::missing_parent, "missing parent " + c.pooled.get_txid().to_hex().substr(0, 16)},
        // `pooled` has two outputs: index 2 is the first past its end.
        {"pooled parent's output just past its last", child_of_pooled(2), {kEither, Parents::required},
         AdmissionVerdict::missing_parent, "missing parent " + c.pooled.get_txid().to_hex().substr(0, 16)},
        {"child of a pooled parent", child_of_pooled(0), {kEither, Parents::required}, AdmissionVerdict::accepted,
         "", 1'000'000},
        {"child, pooled parents looked up", child_of_pooled(0), {kUnchecked, Parents::pooled},
         AdmissionVerdict::accepted, "", 1'000'000},
        {"child, chain only", child_of_pooled(0), {kUnchecked, Parents::none}, AdmissionVerdict::invalid,
         refusal::kMissingInput},
        {"signed by another key", spend(test_key(2), c.coin(3), c.coin_out(3), test_key(2), 1'000),
         {kEither, Parents::required}, AdmissionVerdict::invalid, refusal::kInvalidSignature},
        {"pays more than it spends", shaped_spend(c.value(3) + 1, [](Transaction&) {}), {},
         AdmissionVerdict::invalid, refusal::kOutputsExceedInputs},
        {"negative output", shaped_spend(1'000, [](Transaction& tx) { tx.outputs[0].value = -1; }), {},
         AdmissionVerdict::invalid, refusal::kOutputOutOfRange},
        {"outputs overflow",
         shaped_spend(MAX_MONEY, [](Transaction& tx) { tx.outputs.resize(30, tx.outputs[0]); }), {},
         AdmissionVerdict::invalid, refusal::kValueOverflow},
        {"lock time ahead",
         shaped_spend(1'000,
                      [](Transaction& tx) {
                          // A lock time of 100 lies far past the chain's height of 5.
                          tx.locktime = 100;
                          // With the sequence at 0 rather than its default, the lock time is
                          // expected to hold, giving not_final.
                          tx.inputs[0].sequence = 0;
                      }),
         {kEither, Parents::required}, AdmissionVerdict::not_final, refusal::kLocktimeNotReached},
        {"spends what the pool spends", spend(test_key(1), c.coin(2), c.coin_out(2), test_key(3), 1'000),
         {kEither, Parents::required}, AdmissionVerdict::refused, refusal::kSpentInPool},
        {"one input twice",
         shaped_spend(1'000, [](Transaction& tx) { tx.inputs.push_back(tx.inputs[0]); }), {},
         AdmissionVerdict::refused, refusal::kDuplicateInput},
        {"too large for relay",
         shaped_spend(1'000, [](Transaction& tx) { tx.outputs.resize(3'000, tx.outputs[0]); }), {},
         AdmissionVerdict::refused, refusal::kTooLarge},
        // The only room there is would be made by evicting the newcomer's own parent.
        {"pool full", child_of_pooled(0), {kEither, Parents::required}, AdmissionVerdict::refused,
         refusal::kPoolFull, 0, Mempool::entry_usage(c.pooled)},
        {"accepted with its fee", shaped_spend(c.value(3) - 12'345, [](Transaction&) {}), {},
         AdmissionVerdict::accepted, "", 12'345},
        {"accepted without a fee", shaped_spend(c.value(3), [](Transaction&) {}), {}, AdmissionVerdict::accepted,
         "", 0},
    };
    // A fresh World per case keeps an accepted transaction from one case out of the next case's
    // pool.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        World w(k.pool_bytes);
        int judged = 0;
        // The callback counts how often the transaction is handed on to be judged; the expected
        // count is 0 or 1.
        const Admission a = admit_transaction(w.chain, w.pool, k.tx, k.rules, [&] { ++judged; });
        EXPECT_EQ(a.verdict, k.verdict) << a.error();
        // Whoever names what it judges hears of everything past the coinbase and the known check, once.
        const bool passed_over = k.verdict == AdmissionVerdict::coinbase || k.verdict == AdmissionVerdict::already_known;
        EXPECT_EQ(judged, passed_over ? 0 : 1);
        if (k.verdict == AdmissionVerdict::not_final) {
            // An rfind from position 0 that returns 0 means the error begins with the expected
            // text.
            EXPECT_EQ(a.error().rfind(k.error, 0), 0u) << a.error();
        } else {
            EXPECT_EQ(a.error(), k.error);
        }
        EXPECT_EQ(a.fee, k.fee);
        // Only an accepted transaction changes the pool, and it enters with the fee the check gave.
        const bool accepted = k.verdict == AdmissionVerdict::accepted;
        // One entry is `pooled`; an accepted transaction makes two.
        EXPECT_EQ(w.pool.size(), accepted ? 2u : 1u);
        if (!accepted) continue;
        bool found = false;
        // The accepted entry is looked up among the block candidates to read back the fee the pool
        // recorded for it.
        for (const Mempool::BlockCandidate& e : w.pool.get_candidates_for_block(1'000'000)) {
            if (e.tx->get_txid() != k.tx.get_txid()) continue;
            found = true;
            EXPECT_EQ(e.fee, k.fee);
            // The entry must record that its scripts were checked on the way in.
            EXPECT_TRUE(e.scripts_checked.has_value());
        }
        // An accepted transaction that is missing from the candidates fails here, even though the
        // size check passed.
        EXPECT_TRUE(found);
    }
}

}  // namespace
}  // namespace zelmor
