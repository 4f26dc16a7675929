// The block template a server keeps between calls (brought up to date with the pool's changes, made again
// for a new tip) is, after every change, byte for byte the template a server without one makes afresh; and
// an unchanged tip and pool are answered from the kept one.
#include "chain/admission.h"
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "rpc/json.h"
#include "rpc/rpc_server.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace zelmor {
namespace {

using namespace testsupport;
using rpc::JsonValue;

constexpr int kCoinsPerBlock = 60;

// Equal texts; else where they first differ, with a little of each around it (templates run to megabytes).
::testing::AssertionResult same_text(const std::string& kept, const std::string& fresh) {
    if (kept == fresh) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < kept.size() && at < fresh.size() && kept[at] == fresh[at]) ++at;
    const size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure() << "kept (" << kept.size() << " bytes) and fresh (" << fresh.size()
                                         << " bytes) differ at byte " << at << ":\n  kept:  "
                                         << kept.substr(from, 200) << "\n  fresh: " << fresh.substr(from, 200);
}

struct Coin {
    OutPoint out;
    TxOut output;
};

class KeptTemplate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        kept.blockchain = &chain;
        kept.mempool = &pool;
        // Coinbases of key 1, each split into coins of key 2 by the block after it.
        Block tip = genesis();
        for (int n = 0; n < 4; ++n) {
            const Block reward = build_block(tip.get_hash(), tip.height + 1, test_key(1).address);
            add(reward);
            tip = fan_out_block(reward, kCoinsPerBlock);
            add(tip);
            const Transaction& split = tip.transactions[1];
            for (uint32_t i = 0; i < split.outputs.size(); ++i)
                coins.push_back({OutPoint(split.get_txid(), i), split.outputs[i]});
        }
        tips.push_back(tip);
    }

    void add(const Block& b) {
        std::string err;
        ASSERT_TRUE(chain.add_block(b, err)) << err;
    }

    // The reply's text with the clock ("curtime") blanked: the one member that may differ between two calls.
    static std::string template_text(rpc::RpcServer& server) {
        const rpc::RpcRequest request{
            .method = "getblocktemplate", .params = JsonValue::parse("[\"" + test_key(4).address + "\"]"), .id = "1"};
        std::string text = server.handle_rpc_request(request, "127.0.0.1").to_json();
        const size_t at = text.find("\"curtime\":");
        if (at != std::string::npos) {
            const size_t start = at + 10;
            text.replace(start, text.find(',', start) - start, "0");
        }
        return text;
    }
    // The template of a server that has never made one.
    std::string fresh_text() {
        rpc::RpcServer fresh(0, "127.0.0.1");
        fresh.blockchain = &chain;
        fresh.mempool = &pool;
        return template_text(fresh);
    }

    // Spends `from` (key 2's) into `outputs` outputs of key 2, paying `fee`; pooled when the pool takes it.
    bool pool_spend(const Coin& from, uint32_t outputs, int64_t fee) {
        Transaction tx;
        tx.type = TRANSFER;
        tx.timestamp = kGenesisTime + pooled_made++;
        TxIn in;
        in.prevout = from.out;
        tx.inputs.push_back(in);
        const int64_t each = (from.output.value - fee) / outputs;
        if (each <= 0) return false;
        tx.outputs.assign(outputs, TxOut(each, test_key(2).pubkey_hash));
        tx.sign_input(0, test_key(2).private_key, Script(from.output.script_pubkey));
        return admit(tx);
    }
    bool admit(const Transaction& tx) {
        return admit_transaction(chain, pool, tx).verdict == AdmissionVerdict::accepted;
    }

    // A coin to spend: one of the chain's still unspent by the pool, or an output of a pooled transaction.
    std::optional<Coin> pick_coin(bool pooled) {
        if (pooled) {
            const std::vector<uint256> ids = pool.get_txids_for_block(1ull << 30);
            if (ids.empty()) return std::nullopt;
            const uint256 id = ids[random() % ids.size()];
            const std::optional<Transaction> tx = pool.get_transaction(id);
            if (!tx) return std::nullopt;
            const uint32_t i = static_cast<uint32_t>(random() % tx->outputs.size());
            if (pool.is_spent(OutPoint(id, i))) return std::nullopt;
            return Coin{OutPoint(id, i), tx->outputs[i]};
        }
        for (int tries = 0; tries < 20; ++tries) {
            const Coin& c = coins[random() % coins.size()];
            if (chain.utxo_set.has_utxo(c.out) && !pool.is_spent(c.out)) return c;
        }
        return std::nullopt;
    }

    // The block a miner makes of the fresh template: its coinbase, then every listed transaction.
    Block block_from_template(const uint256& parent, uint32_t height) {
        rpc::RpcServer fresh(0, "127.0.0.1");
        fresh.blockchain = &chain;
        fresh.mempool = &pool;
        const rpc::RpcRequest request{
            .method = "getblocktemplate", .params = JsonValue::parse("[\"" + test_key(4).address + "\"]"), .id = "1"};
        const JsonValue t = JsonValue::parse(fresh.handle_rpc_request(request, "127.0.0.1").to_json()).get("result");
        std::vector<Transaction> txs;
        for (const JsonValue& e : t.get("tx_data").array_items)
            txs.push_back(Transaction::deserialize(crypto::hex_to_bytes(e.get("data").string_value)));
        return build_block(parent, height, test_key(3).address, txs,
                           static_cast<int64_t>(t.get("total_fees").number_value));
    }

    TempDir dir;
    Mempool pool{8'000'000};
    Blockchain chain{dir.path(), &pool};
    rpc::RpcServer kept{0, "127.0.0.1"};
    std::vector<Coin> coins;
    std::vector<Block> tips;  // the blocks this test connected on the active chain, the newest last
    std::mt19937_64 random{57};
    uint64_t pooled_made = 0;
};

// A random walk of pool and tip changes: small and large payments at random fee rates (the large ones make
// the block's room run out, so later arrivals are left out or fill the end), children of pooled payments,
// removals (which leave children without their parent) and returns of removed payments, evictions from a full pool, blocks mined from the
// template, a block that spends a pooled payment's coin elsewhere, and reorganisations that hand a block's
// payments back to the pool. After each, the kept template must equal a fresh one.
TEST_F(KeptTemplate, EqualsAFreshTemplateAfterEveryChange) {
    enum Step { small, large, child, remove, remove_parent, readmit, block, conflict, reorganise };
    const std::vector<std::pair<Step, int>> weights = {{small, 30}, {large, 24}, {child, 20},   {remove, 6},
                                                       {remove_parent, 6}, {readmit, 8}, {block, 3},
                                                       {conflict, 2}, {reorganise, 2}};
    std::vector<Transaction> removed;
    // A block on the newest one, as the node takes it: connected, and its payments leave the pool with it.
    auto connect = [&](const Block& b) {
        add(b);
        tips.push_back(b);
    };
    int total_weight = 0;
    for (const auto& [step, w] : weights) total_weight += w;
    std::map<Step, int> done;
    constexpr int kSteps = 220;
    int kept_as_it_was = 0;
    int kept_and_grown = 0;
    // The walk starts from a pool that holds more than a block takes.
    while (pool.size_bytes() < 1'400'000) {
        ASSERT_TRUE(pool_spend(*pick_coin(false), 1'000 + random() % 1'000, (1 + random() % 40) * 36'000));
    }
    std::string last = template_text(kept);
    ASSERT_TRUE(same_text(last, fresh_text()));
    for (int n = 0; n < kSteps; ++n) {
        int r = static_cast<int>(random() % total_weight);
        Step step = small;
        for (const auto& [s, w] : weights) {
            if (r < w) {
                step = s;
                break;
            }
            r -= w;
        }
        // Fee rates from about 1 to 40 units a byte.
        const int64_t rate = 1 + static_cast<int64_t>(random() % 40);
        bool changed = false;
        switch (step) {
        case small:
            if (auto c = pick_coin(false)) changed = pool_spend(*c, 1 + random() % 3, rate * 226);
            break;
        case large:
            if (auto c = pick_coin(false)) {
                const uint32_t outputs = 300 + static_cast<uint32_t>(random() % 2'000);
                changed = pool_spend(*c, outputs, rate * 36 * outputs);
            }
            break;
        case child:
            if (auto c = pick_coin(true)) changed = pool_spend(*c, 1 + random() % 2, rate * 226);
            break;
        case remove:
        case remove_parent: {
            // Any pooled payment, or one whose outputs other pooled payments spend (they stay, parentless).
            std::vector<uint256> ids = pool.get_txids_for_block(1ull << 30);
            if (step == remove_parent) {
                std::erase_if(ids, [&](const uint256& id) {
                    const std::optional<Transaction> tx = pool.get_transaction(id);
                    for (uint32_t i = 0; i < tx->outputs.size(); ++i)
                        if (pool.is_spent(OutPoint(id, i))) return false;
                    return true;
                });
            }
            if (ids.empty()) break;
            const uint256 id = ids[random() % ids.size()];
            removed.push_back(*pool.get_transaction(id));
            pool.remove_transaction(id);
            changed = true;
            break;
        }
        case readmit:
            // A removed payment back (when its coin is still there): it may find its children waiting.
            if (!removed.empty()) {
                const size_t i = random() % removed.size();
                changed = admit(removed[i]);
                removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(i));
            }
            break;
        case block:
            connect(block_from_template(tips.back().get_hash(), tips.back().height + 1));
            changed = true;
            break;
        case conflict: {
            // A pooled payment of a chain coin, its coin spent by a block instead.
            std::optional<Coin> taken;
            for (const uint256& id : pool.get_txids_for_block(1ull << 30)) {
                const std::optional<Transaction> tx = pool.get_transaction(id);
                const OutPoint& out = tx->inputs[0].prevout;
                if (chain.utxo_set.has_utxo(out)) {
                    taken = Coin{out, *chain.utxo_set.get_utxo(out)};
                    break;
                }
            }
            if (!taken) break;
            const Transaction other =
                spend(test_key(2), taken->out, taken->output, test_key(3), taken->output.value - 1'000);
            connect(build_block(tips.back().get_hash(), tips.back().height + 1, test_key(3).address, {other}, 1'000));
            changed = true;
            break;
        }
        case reorganise: {
            // Two empty blocks beside the newest one: it is left behind and its payments return to the pool.
            if (tips.size() < 2) break;
            const Block& parent = tips[tips.size() - 2];
            const Block a = build_block(parent.get_hash(), parent.height + 1, test_key(5).address, {}, 0, 7 + n);
            const Block b = build_block(a.get_hash(), a.height + 1, test_key(5).address, {}, 0, 7 + n);
            add(a);
            add(b);
            ASSERT_EQ(chain.get_chain_state().best_hash, b.get_hash());
            tips.pop_back();
            tips.push_back(a);
            tips.push_back(b);
            changed = true;
            break;
        }
        }
        if (!changed) continue;
        ++done[step];
        const uint64_t chosen = kept.templates_chosen();
        std::string now = template_text(kept);
        ASSERT_TRUE(same_text(now, fresh_text())) << "after step " << n << " (kind " << step << ")";
        if (kept.templates_chosen() == chosen) ++(now == last ? kept_as_it_was : kept_and_grown);
        last = std::move(now);
    }
    // The walk met every kind of change, and both ways of keeping the template up to date without choosing
    // again: a change that leaves it as it was, and one that adds to its end.
    for (const auto& [step, w] : weights) EXPECT_GT(done[step], 0) << "kind " << step << " never happened";
    EXPECT_GT(kept_as_it_was, 0);
    EXPECT_GT(kept_and_grown, 0);
}

// A payment whose pooled parent leaves stays in the pool without it: the pool's choice then takes it as one
// without parents (the chain's re-check leaves it out), and takes it after its parent again once the parent
// returns. Both change what the choice holds without any chosen payment leaving or any payment arriving ahead
// of the chosen ones, so the kept template must be made again for each.
TEST_F(KeptTemplate, FollowsAChildThroughItsParentsLeavingAndReturning) {
    auto output_of = [&](const uint256& txid, uint32_t i) {
        const Transaction tx = *pool.get_transaction(txid);
        return Coin{OutPoint(txid, i), tx.outputs[i]};
    };
    // A parent at 1 unit a byte and its child at 10: the child comes in again behind the returning parent.
    ASSERT_TRUE(pool_spend(*pick_coin(false), 1, 226));
    const Transaction parent = *pool.get_transaction(pool.get_txids_for_block(1ull << 30).back());
    ASSERT_TRUE(pool_spend(output_of(parent.get_txid(), 0), 1, 2'260));
    pool.remove_transaction(parent.get_txid());
    ASSERT_TRUE(same_text(template_text(kept), fresh_text()));
    ASSERT_TRUE(admit(parent));
    EXPECT_TRUE(same_text(template_text(kept), fresh_text())) << "a returning parent's child was not judged again";

    // Fourteen payments at 30 units a byte leave some 17 kB of the block. A large parent that does not fit
    // and its 14 kB child are left out together. The parent leaves; the child, now without a pooled parent,
    // takes the room left in the pool's choice, so a 7 kB payment that comes after it no longer fits.
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(pool_spend(*pick_coin(false), 2'000, 30 * 36 * 2'000));
    ASSERT_TRUE(pool_spend(*pick_coin(false), 2'000, 36 * 2'000));
    const uint256 large = pool.get_txids_for_block(1ull << 30).back();
    ASSERT_TRUE(pool_spend(output_of(large, 0), 400, 2'000));
    ASSERT_TRUE(same_text(template_text(kept), fresh_text()));
    pool.remove_transaction(large);
    ASSERT_TRUE(pool_spend(*pick_coin(false), 200, 350));
    EXPECT_TRUE(same_text(template_text(kept), fresh_text())) << "a removed parent's child was left out of the choice";
}

// An unchanged tip and pool are always answered from the kept template, however often they are asked for; a
// change that leaves the pool's choice as it was (a payment the full block leaves out, come and gone) does not
// make the template again either.
TEST_F(KeptTemplate, AnUnchangedTipAndPoolAreNeverChosenAgain) {
    // Fourteen payments of 2,000 outputs (about 70 kB each) at 30 units a byte fill the block but for
    // some 18 kB; another at 1 unit a byte does not fit.
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(pool_spend(*pick_coin(false), 2'000, 30 * 36 * 2'000));
    const std::string first = template_text(kept);
    const uint64_t chosen = kept.templates_chosen();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(same_text(template_text(kept), first));
    EXPECT_EQ(kept.templates_chosen(), chosen) << "an unchanged template was made again";

    ASSERT_TRUE(pool_spend(*pick_coin(false), 2'000, 36 * 2'000));
    EXPECT_TRUE(same_text(template_text(kept), first));
    const std::vector<uint256> ids = pool.get_txids_for_block(1ull << 30);
    ASSERT_EQ(ids.size(), 15u);
    pool.remove_transaction(ids.back());
    EXPECT_TRUE(same_text(template_text(kept), first));
    EXPECT_EQ(kept.templates_chosen(), chosen) << "a change outside the block's choice made the template again";
    EXPECT_TRUE(same_text(fresh_text(), first));
}

// A new tip is a new template even when it leaves the pool and its choice as they were: the parent, the
// height and the coinbase's value are the tip's. First an empty block; then the tip's record moved to
// another height under the same hash, which only the kept template's own look at the tip can tell (the
// check after making a template compares hashes).
TEST_F(KeptTemplate, ANewTipThatLeavesThePoolAsItWasMakesTheTemplateAgain) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool_spend(*pick_coin(false), 2, 226));
    const std::string before = template_text(kept);
    const uint64_t version = pool.contents_version();
    const uint64_t chosen = kept.templates_chosen();
    const Block empty = build_block(tips.back().get_hash(), tips.back().height + 1, test_key(5).address, {}, 0);
    add(empty);
    ASSERT_EQ(pool.contents_version(), version);
    const std::string after = template_text(kept);
    EXPECT_TRUE(same_text(after, fresh_text()));
    EXPECT_NE(after, before);
    EXPECT_NE(after.find(empty.get_hash().to_hex()), std::string::npos) << "the template is not on the new tip";
    EXPECT_EQ(kept.templates_chosen(), chosen + 1);

    BlockchainTestAccess::set_tip(chain, empty.height + 1, empty.get_hash());
    ASSERT_EQ(pool.contents_version(), version);
    const std::string moved = template_text(kept);
    EXPECT_TRUE(same_text(moved, fresh_text()));
    EXPECT_NE(moved.find("\"height\":" + std::to_string(empty.height + 2)), std::string::npos)
        << "the template kept the height of a tip that is gone";
}

}  // namespace
}  // namespace zelmor
