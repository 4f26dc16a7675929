// The node's refusals as the wallet reads them: each one drawn from a real chain and pool through
// sendrawtransaction over loopback, as the wallet's client receives it, and the kind the wallet's
// classifier gives it.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/amount.h"
#include "core/crypto.h"
#include "core/script.h"
#include "net/network.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_server.h"
#include "support/chain_fixture.h"
#include "support/loopback.h"
#include "wallet/node_refusal.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmor {
namespace {

using testsupport::test_key;
using testsupport::TestKey;

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";

struct Coins {
    std::vector<Block> blocks;  // heights 1..4 pay test_key(1); 5 spends coinbase 1
    Transaction mined;          // the spend of coinbase 1 in block 5

    static const Coins& get() {
        static const Coins c;
        return c;
    }
    OutPoint coin(int h) const { return OutPoint(blocks[h - 1].transactions[0].get_txid(), 0); }
    const TxOut& coin_out(int h) const { return blocks[h - 1].transactions[0].outputs[0]; }

private:
    Coins() {
        blocks = testsupport::cached_main_chain(kCache, 4);
        mined = testsupport::spend(test_key(1), coin(1), coin_out(1), test_key(2), 100'000'000);
        blocks.push_back(testsupport::build_block(blocks[3].get_hash(), 5, test_key(3).address, {mined},
                                                  coin_out(1).value - 100'000'000));
    }
};

// A node's chain, pool and RPC server on loopback, with the wallet's client in front of it.
class Node {
public:
    explicit Node(uint64_t pool_bytes) : pool(pool_bytes), port(test::free_loopback_port()) {
        EXPECT_TRUE(chain.initialize(testsupport::kGenesisMessage));
        for (const Block& b : Coins::get().blocks) {
            std::string err;
            EXPECT_TRUE(chain.add_block(b, err)) << err;
        }
        server.blockchain = &chain;
        server.mempool = &pool;
        server.network = &net;
        EXPECT_TRUE(server.start());
    }
    ~Node() { server.stop(); }

    // What the wallet's client hands the journal: accepted (empty), or the refusal's text.
    std::string send(const std::vector<uint8_t>& wire) {
        rpc::RpcClient client("127.0.0.1", port);
        std::string error;
        const rpc::SendOutcome outcome = client.submit_raw_transaction(wire, error);
        EXPECT_TRUE(outcome == rpc::SendOutcome::accepted || outcome == rpc::SendOutcome::refused) << error;
        return outcome == rpc::SendOutcome::accepted ? std::string() : error;
    }
    std::string send(const Transaction& tx) { return send(tx.serialize()); }

    testsupport::TempDir dir;
    Mempool pool;
    Blockchain chain{dir.path(), &pool};
    network::NetworkManager net{0, "127.0.0.1", dir.path(), 8, 8, 600};
    const uint16_t port;
    rpc::RpcServer server{port, "127.0.0.1"};
};

Transaction signed_spend(const TestKey& key, const OutPoint& from, const TxOut& from_out,
                         std::vector<TxOut> outputs, uint32_t locktime = 0) {
    Transaction tx = testsupport::spend(key, from, from_out, test_key(2), 1'000);
    tx.outputs = std::move(outputs);
    tx.locktime = locktime;
    if (locktime != 0) tx.inputs[0].sequence = 0;
    tx.sign_input(0, key.private_key, Script(from_out.script_pubkey));
    return tx;
}

TEST(NodeRefusals, EachRefusalOfARealChainAndPoolReachesTheWalletAsItsKind) {
    const Coins& c = Coins::get();
    const TestKey& k1 = test_key(1);
    const TestKey& k2 = test_key(2);
    const std::vector<uint8_t> pkh2 = k2.pubkey_hash;

    const Transaction pooled = testsupport::spend(k1, c.coin(2), c.coin_out(2), k2, 100'000'000);
    const Transaction pooled_child =
        testsupport::spend(k2, OutPoint(pooled.get_txid(), 0), pooled.outputs[0], k2, 99'000'000);
    // The pool holds `pooled` and nothing more: its child would push out its own parent.
    Node node(Mempool::entry_usage(pooled) + Mempool::entry_usage(pooled_child) / 2);
    ASSERT_EQ(node.send(pooled), "");

    Transaction twice = testsupport::spend(k1, c.coin(3), c.coin_out(3), k2, 1'000);
    twice.inputs.push_back(twice.inputs[0]);
    twice.sign_input(0, k1.private_key, Script(c.coin_out(3).script_pubkey));
    twice.sign_input(1, k1.private_key, Script(c.coin_out(3).script_pubkey));
    Transaction coinbase;
    coinbase.type = COINBASE;
    coinbase.outputs.emplace_back(1'000, pkh2);
    const std::vector<uint8_t> wire = pooled.serialize();

    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        const char* rule;  // the one the node names
        RefusalKind kind;
    };
    const std::vector<Case> cases = {
        {"the same bytes again", wire, refusal::kAlreadyInPool, RefusalKind::already_known},
        {"an input that exists nowhere",
         testsupport::spend(k1, OutPoint(crypto::hash256(std::vector<uint8_t>{1}), 0), c.coin_out(3), k2, 1'000)
             .serialize(),
         refusal::kMissingInput, RefusalKind::missing_input},
        {"an input spent on the chain", testsupport::spend(k1, c.coin(1), c.coin_out(1), k2, 1'000).serialize(),
         refusal::kMissingInput, RefusalKind::missing_input},
        {"an input a pooled transaction spends",
         testsupport::spend(k1, c.coin(2), c.coin_out(2), k1, 1'000).serialize(), refusal::kSpentInPool,
         RefusalKind::pool_conflict},
        {"signed by another key", testsupport::spend(k2, c.coin(3), c.coin_out(3), k2, 1'000).serialize(),
         refusal::kInvalidSignature, RefusalKind::rule},
        {"outputs above its inputs",
         testsupport::spend(k1, c.coin(3), c.coin_out(3), k2, c.coin_out(3).value + 1).serialize(),
         refusal::kOutputsExceedInputs, RefusalKind::rule},
        {"a negative output", signed_spend(k1, c.coin(3), c.coin_out(3), {TxOut(-1, pkh2)}).serialize(),
         refusal::kOutputOutOfRange, RefusalKind::rule},
        {"outputs whose sum overflows",
         signed_spend(k1, c.coin(3), c.coin_out(3), std::vector<TxOut>(30, TxOut(MAX_MONEY, pkh2))).serialize(),
         refusal::kValueOverflow, RefusalKind::rule},
        {"one input twice", twice.serialize(), refusal::kDuplicateInput, RefusalKind::rule},
        {"a coinbase", coinbase.serialize(), refusal::kCoinbaseInPool, RefusalKind::rule},
        {"bytes cut short", std::vector<uint8_t>(wire.begin(), wire.begin() + wire.size() / 2), refusal::kBadHex,
         RefusalKind::rule},
        {"one byte", std::vector<uint8_t>{1}, refusal::kBadHex, RefusalKind::rule},
        {"a lock time ahead of the chain",
         signed_spend(k1, c.coin(3), c.coin_out(3), {TxOut(1'000, pkh2)}, 1'000).serialize(),
         refusal::kLocktimeNotReached, RefusalKind::not_a_verdict},
        {"a pool too full for it", pooled_child.serialize(), refusal::kPoolFull, RefusalKind::not_a_verdict},
        {"larger than the pool takes",
         signed_spend(k1, c.coin(4), c.coin_out(4), std::vector<TxOut>(4'000, TxOut(1'000, pkh2))).serialize(),
         refusal::kTooLarge, RefusalKind::not_a_verdict},
    };
    for (const Case& one : cases) {
        const std::string refusal = node.send(one.wire);
        ASSERT_NE(refusal, "") << one.what << ": accepted";
        EXPECT_NE(refusal.find(one.rule), std::string::npos) << one.what << ": " << refusal;
        EXPECT_EQ(classify_refusal(refusal), one.kind) << one.what << ": " << refusal;
        EXPECT_TRUE(names_node_refusal(refusal)) << one.what << ": " << refusal;
    }
    // Every refusal above left the pool as it was.
    EXPECT_EQ(node.pool.size(), 1u);
}

// Each refusal the checks return, as the node writes it (with a detail after it, wrapped as a client
// may wrap it), names exactly its own row of the table and is read back as that row's kind.
TEST(NodeRefusals, EachKindIsWrittenOnceAndReadBackAsItself) {
    for (const refusal::Meaning& row : refusal::kMeanings) {
        const std::string written = refusal::text(Refusal{row.refusal, " (need block 9, current 3)"});
        SCOPED_TRACE(written);
        EXPECT_EQ(written.rfind(row.text, 0), 0u);
        EXPECT_EQ(&refusal::meaning_of(row.refusal), &row);
        const std::string received = std::string("rpc error: ") + refusal::kByPool + written;
        int rows_named = 0;
        for (const refusal::Meaning& other : refusal::kMeanings)
            rows_named += received.find(other.text) != std::string::npos;
        EXPECT_EQ(rows_named, 1);
        EXPECT_EQ(classify_refusal(received), row.kind);
    }
}

// Bytes the node cannot decode are a verdict: the entry fails once and is not handed over again at
// every pass.
TEST(NodeRefusals, UndecodableBytesFailTheJournalEntryOnce) {
    const Coins& c = Coins::get();
    Node node(64'000'000);
    Wallet wallet;
    ASSERT_TRUE(wallet.import_from_private_key(test_key(1).private_key, "w"));
    const Transaction tx = testsupport::spend(test_key(1), c.coin(3), c.coin_out(3), test_key(2), 1'000);
    ASSERT_TRUE(wallet.journal_add(tx, JournalEntry{}, 100));
    {
        std::lock_guard<std::mutex> lock(wallet.mutex);
        wallet.journal[0].wire.resize(wallet.journal[0].wire.size() - 3);
    }
    int sends = 0;
    JournalNode journal_node;
    journal_node.find = [](const uint256&) { return std::optional<JournalPlace>(JournalPlace{}); };
    journal_node.spender = [](const OutPoint&) { return std::optional<JournalSpend>(JournalSpend{}); };
    journal_node.send = [&](const std::vector<uint8_t>& wire, std::string& refusal) {
        ++sends;
        refusal = node.send(wire);
        return refusal.empty() ? JournalNode::Answer::accepted : JournalNode::Answer::refused;
    };
    for (int pass = 0; pass < 3; ++pass) wallet.resolve_journal(journal_node, 200 + pass);
    EXPECT_EQ(sends, 1);
    const std::optional<JournalEntry> e = wallet.get_journal_entry(tx.get_txid());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state, JournalState::failed) << e->refusal;
    // Its input is the wallet's again.
    EXPECT_TRUE(wallet.journal_reserved_inputs().empty());
}

// A refusal the table does not hold (a later version's rule, another program's words, an empty error) is no
// verdict and names no refusal of the node: the entry stays unresolved and is sent again as it is, never
// failed as if a rule had refused it.
TEST(NodeRefusals, ATextOutsideTheTableIsNoVerdict) {
    const std::vector<std::string> texts = {
        std::string(refusal::kByChain) + "Script too long for this version",
        std::string(refusal::kByPool) + "Fee rate below the minimum",
        "sendrawtransaction error: Work queue depth exceeded",
        "",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(classify_refusal(text), RefusalKind::not_a_verdict) << text;
        EXPECT_FALSE(names_node_refusal(text)) << text;
    }
}

}  // namespace
}  // namespace zelmor
