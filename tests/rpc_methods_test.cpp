// The JSON-RPC methods driven through the dispatcher against a real chain, pool and network manager,
// comparing the exact reply text.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/block.h"
#include "core/consensus.h"
#include "core/crypto.h"
#include "core/script.h"
#include "core/treasury.h"
#include "net/network.h"
#include "rpc/rpc_server.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"
#include "support/scripted_peer.h"

#include <limits>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zelmor {
namespace {

using rpc::JsonValue;
using rpc::RpcRequest;
using rpc::RpcServer;
using testsupport::TestKey;
using testsupport::test_key;
using Access = BlockchainTestAccess;

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";
constexpr uint64_t kPoolBytes = 300'000'000;

// ---- reply text ------------------------------------------------------------------------------------

std::string ok(const std::string& result) { return R"({"id":"1","jsonrpc":"2.0","result":)" + result + "}"; }
std::string fails(const std::string& message) {
    return R"({"error":{"code":-1,"message":")" + message + R"("},"id":"1","jsonrpc":"2.0"})";
}

// Replaces every $NAME$ of the text by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        const std::string token = "$" + name + "$";
        for (size_t pos; (pos = text.find(token)) != std::string::npos;) text.replace(pos, token.size(), value);
    }
    EXPECT_EQ(text.find('$'), std::string::npos) << "unfilled placeholder in " << text;
    return text;
}

std::string call(RpcServer& server, const std::string& method, const std::string& params = "",
                 const std::string& ip = "127.0.0.1") {
    RpcRequest request{.method = method,
                       .params = params.empty() ? JsonValue() : JsonValue::parse(params),
                       .id = "1"};
    return server.handle_rpc_request(request, ip).to_json();
}

JsonValue result_of(const std::string& reply) { return JsonValue::parse(reply).get("result"); }

std::string hex_of(const Transaction& tx) { return crypto::bytes_to_hex(tx.serialize()); }
std::string q(const std::string& s) { return "\"" + s + "\""; }

const std::string kNotAnAddress =
    "Invalid parameter 'address': expected an address (Base58 text such as 1N7AxmWXS6mHDaMUvoX9AcJdUVK592vZmW)";

// A placeholder name with a number in it, e.g. numbered("CB", 3, "HEX") is "CB3HEX".
std::string numbered(const char* prefix, size_t n, const char* suffix = "") {
    std::string name = prefix;
    name += std::to_string(n);
    name += suffix;
    return name;
}

// ---- the fixture chain -------------------------------------------------------------------------------
//
// Height  coinbase to  other transactions
// 1..4    key 1
// 5       key 3        pay:    key 1 spends coinbase 1: 3 coins to key 2, 4.9999 back to key 1 (fee 0.0001)
// 6       key 3        self:   key 1 spends coinbase 2 paying itself all 8 coins (fee 0)
//                      spend2: key 2 spends its 3 coins: 1 to key 4, 1.99995 back to key 2 (fee 0.00005)
// pool                 pooled: key 1 spends coinbase 3: 1 coin to key 2, 6.9999 back (fee 0.0001)

struct FixtureBlocks {
    std::vector<Block> blocks;  // heights 1..6
    Transaction pay, self, spend2, pooled;

    static const FixtureBlocks& get() {
        static const FixtureBlocks f;
        return f;
    }

private:
    FixtureBlocks() {
        const TestKey& k1 = test_key(1);
        const TestKey& k2 = test_key(2);
        const TestKey& k3 = test_key(3);
        blocks = testsupport::cached_main_chain(kCache, 4);
        auto coin = [&](int h) { return OutPoint(blocks[h - 1].transactions[0].get_txid(), 0); };
        auto coin_out = [&](int h) { return blocks[h - 1].transactions[0].outputs[0]; };
        pay = testsupport::spend(k1, coin(1), coin_out(1), k2, 300'000'000, 499'990'000);
        pay.get_txid();
        blocks.push_back(testsupport::build_block(blocks[3].get_hash(), 5, k3.address, {pay}, 10'000));
        self = testsupport::spend(k1, coin(2), coin_out(2), k1, 800'000'000);
        spend2 = testsupport::spend(k2, OutPoint(pay.get_txid(), 0), pay.outputs[0], test_key(4), 100'000'000,
                                    199'995'000);
        self.get_txid();
        spend2.get_txid();
        blocks.push_back(testsupport::build_block(blocks[4].get_hash(), 6, k3.address, {self, spend2}, 5'000));
        pooled = testsupport::spend(k1, coin(3), coin_out(3), k2, 100'000'000, 699'990'000);
        pooled.get_txid();
        for (const Block& b : blocks) b.get_hash();
    }
};

// A node's components, unstarted: chain, pool (followed by the chain), network manager, RPC server.
class Node {
public:
    explicit Node(uint32_t height) {
        EXPECT_TRUE(chain.initialize(testsupport::kGenesisMessage));
        const auto& f = FixtureBlocks::get();
        for (uint32_t h = 1; h <= height; ++h) {
            std::string err;
            EXPECT_TRUE(chain.add_block(f.blocks[h - 1], err)) << err;
        }
        server.blockchain = &chain;
        server.mempool = &pool;
        server.network = &net;
    }

    testsupport::TempDir dir;
    Mempool pool{kPoolBytes};
    Blockchain chain{dir.path(), &pool};
    network::NetworkManager net{0, "127.0.0.1", dir.path(), 8, 8, 600};
    RpcServer server{0, "127.0.0.1"};
};

class RpcMethods : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FixtureBlocks::get(); }

    std::string call(const std::string& method, const std::string& params = "") {
        return zelmor::call(node.server, method, params);
    }
    // Sends the pooled payment through the method wallets use.
    void send_pooled() {
        ASSERT_EQ(call("sendrawtransaction", "[" + q(hex_of(f.pooled)) + "]"),
                  ok(R"({"accepted":true,"txid":")" + f.pooled.get_txid().to_hex() + "\"}"));
    }

    // Names every fixture value the expected texts use.
    std::map<std::string, std::string> names() const {
        std::map<std::string, std::string> v;
        v["G"] = genesis_hash.to_hex();
        for (size_t h = 1; h <= f.blocks.size(); ++h) {
            const Block& b = f.blocks[h - 1];
            v[numbered("B", h)] = b.get_hash().to_hex();
            v[numbered("CB", h)] = b.transactions[0].get_txid().to_hex();
            v[numbered("CB", h, "HEX")] = hex_of(b.transactions[0]);
        }
        for (int k = 1; k <= 4; ++k) v[numbered("A", k)] = test_key(k).address;
        v["PAY"] = f.pay.get_txid().to_hex();
        v["PAYHEX"] = hex_of(f.pay);
        v["SELF"] = f.self.get_txid().to_hex();
        v["SELFHEX"] = hex_of(f.self);
        v["SPEND2"] = f.spend2.get_txid().to_hex();
        v["SPEND2HEX"] = hex_of(f.spend2);
        v["POOL"] = f.pooled.get_txid().to_hex();
        v["TA"] = treasury::get_address();
        return v;
    }

    const FixtureBlocks& f = FixtureBlocks::get();
    Node node{6};
    const uint256 genesis_hash = node.chain.get_block_by_height(0)->get_hash();
};

// ---- chain queries -----------------------------------------------------------------------------------

TEST_F(RpcMethods, ChainQueries) {
    const Block& b5 = f.blocks[4];
    auto v = names();
    v["M5"] = b5.header.merkle_root.to_hex();
    v["N5"] = std::to_string(static_cast<int32_t>(b5.header.nonce));
    v["S5"] = std::to_string(b5.serialize().size());
    const std::string block5 = fill(
        R"({"bits":504365055,"difficulty":1,"hash":"$B5$","height":5,"merkleroot":"$M5$","nonce":$N5$,)"
        R"("previousblockhash":"$B4$","size":$S5$,"time":1704067500,"tx":["$CB5$","$PAY$"],"tx_count":2,)"
        R"("version":1})",
        v);
    const std::string b5hash = q(v["B5"]);

    struct Case {
        std::string method, params, reply;
    };
    const std::vector<Case> cases = {
        {"getblockcount", "", ok("6")},
        {"getblockcount", "[1,2]", ok("6")},
        {"getbestblockhash", "", ok(q(v["B6"]))},
        {"getblockhash", "[0]", ok(q(v["G"]))},
        {"getblockhash", "[5]", ok(b5hash)},
        {"getblockhash", "1", ok(q(v["B1"]))},
        {"getblockhash", "[7]", fails("Error: Block not found at height 7")},
        {"getblockhash", "[4294967295]", fails("Error: Block not found at height 4294967295")},
        {"getblockhash", R"({"height":5})", fails("Error: Block height required")},
        {"getblockhash", "\"5\"", fails("Error: Block height required")},
        {"getblockhash", "", fails("Error: Block height required")},
        {"getblock", b5hash, ok(block5)},
        {"getblock", "[" + b5hash + "]", ok(block5)},
        {"getblock", "[" + b5hash + ",true]", ok(block5)},
        {"getblockheader", b5hash, ok(block5)},
        {"getblock", R"({"hash":)" + b5hash + "}", fails("Error: Block hash required")},
        {"getblock", q(std::string(64, '0')), fails("Error: Block not found")},
        {"getblock", q(std::string(64, 'F')), fails("Error: Block not found")},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.method, c.params), c.reply) << c.method << " " << c.params;

    // The genesis block: no parent, height 0, its one coinbase.
    const JsonValue genesis = result_of(call("getblock", q(v["G"])));
    EXPECT_EQ(genesis.get("previousblockhash").string_value, std::string(64, '0'));
    EXPECT_EQ(genesis.get("height").number_value, 0);
    EXPECT_EQ(genesis.get("tx").array_items.size(), 1u);
}

TEST_F(RpcMethods, BlockOnASideBranchAndLargeNonces) {
    // A competing block at height 6 is stored beside the tip and reported with its own height.
    Block side = testsupport::build_block(f.blocks[4].get_hash(), 6, test_key(9).address, {}, 0, 1);
    std::string err;
    ASSERT_TRUE(node.chain.add_block(side, err)) << err;
    EXPECT_EQ(call("getbestblockhash"), ok(q(f.blocks[5].get_hash().to_hex())));
    const JsonValue reply = result_of(call("getblock", q(side.get_hash().to_hex())));
    EXPECT_EQ(reply.get("height").number_value, 6);
    EXPECT_EQ(reply.get("hash").string_value, side.get_hash().to_hex());

    // Unsigned 32-bit fields come out as signed numbers.
    uint256 prev = f.blocks[5].get_hash();
    for (const auto& [height, nonce, shown] : {std::tuple<uint32_t, uint32_t, int>{7, 0xFFFFFFFFu, -1},
                                               std::tuple<uint32_t, uint32_t, int>{8, 0x80000000u, -2147483648}}) {
        Block b = testsupport::build_block(prev, height, test_key(1).address, {}, 0, 0, false);
        b.header.nonce = nonce;
        b.cached_hash.reset();
        Access::connect_unchecked(node.chain, b);
        EXPECT_EQ(result_of(call("getblock", q(b.get_hash().to_hex()))).get("nonce").number_value, shown);
        prev = b.get_hash();
    }
}

// ---- transactions ------------------------------------------------------------------------------------

TEST_F(RpcMethods, GetTransaction) {
    const auto v = names();
    const std::string pay = fill(
        R"({"blockhash":"$B5$","blockheight":5,"confirmations":2,"fee":0.0001,"fee_satoshis":10000,)"
        R"("from":["$A1$"],"from_address":"$A1$","hex":"$PAYHEX$","time":1704067500,"to":["$A2$","$A1$"],)"
        R"("to_address":"$A2$","txid":"$PAY$","type":"transfer","value":7.9999,"value_satoshis":799990000})",
        v);
    const std::string coinbase = fill(
        R"({"blockhash":"$B5$","blockheight":5,"confirmations":2,"fee":0,"fee_satoshis":0,"from":[],)"
        R"("from_address":"","hex":"$CB5HEX$","time":1704067500,"to":["$A3$"],"to_address":"$A3$",)"
        R"("txid":"$CB5$","type":"coinbase","value":8,"value_satoshis":800000000})",
        v);
    // Paying oneself: one address on each side, no fee.
    const std::string self = fill(
        R"({"blockhash":"$B6$","blockheight":6,"confirmations":1,"fee":0,"fee_satoshis":0,"from":["$A1$"],)"
        R"("from_address":"$A1$","hex":"$SELFHEX$","time":1704067560,"to":["$A1$"],"to_address":"$A1$",)"
        R"("txid":"$SELF$","type":"transfer","value":8,"value_satoshis":800000000})",
        v);
    const std::string pay_id = q(v.at("PAY"));
    struct Case {
        std::string method, params, reply;
    };
    const std::vector<Case> cases = {
        {"gettransaction", pay_id, ok(pay)},
        {"gettransaction", "[" + pay_id + "]", ok(pay)},
        {"gettransaction", q(v.at("CB5")), ok(coinbase)},
        {"gettransaction", q(v.at("SELF")), ok(self)},
        {"gettransaction", R"({"txid":)" + pay_id + "}", fails("Error: Transaction ID required")},
        {"gettransaction", q(v.at("POOL")), fails("Error: Transaction not found")},
        {"getrawtransaction", pay_id, ok(pay)},
        {"getrawtransaction", "[" + pay_id + "]", ok(pay)},
        {"getrawtransaction", "[" + pay_id + ",1]", ok(pay)},
        {"getrawtransaction", "[" + pay_id + ",true]", ok(pay)},
        {"getrawtransaction", "[" + pay_id + ",0]", ok(q(v.at("PAYHEX")))},
        {"getrawtransaction", "[" + pay_id + ",false]", ok(q(v.at("PAYHEX")))},
        {"getrawtransaction", "[" + q(v.at("POOL")) + ",0]", fails("Error: Transaction not found")},
        {"getrawtransaction", R"({"txid":)" + pay_id + "}", fails("Error: TXID required")},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.method, c.params), c.reply) << c.method << " " << c.params;

    // Confirmed after its block: one confirmation, read from the pool no longer.
    send_pooled();
    EXPECT_EQ(call("gettransaction", q(v.at("POOL"))), fails("Error: Transaction not found"));
    Block b7 = testsupport::build_block(f.blocks[5].get_hash(), 7, test_key(3).address, {f.pooled}, 10'000);
    EXPECT_EQ(call("submitblock", "[" + q(crypto::bytes_to_hex(b7.serialize())) + "]"),
              ok(R"({"accepted":true,"hash":")" + b7.get_hash().to_hex() + R"(","height":7,"stale":false})"));
    EXPECT_EQ(result_of(call("gettransaction", q(v.at("POOL")))).get("confirmations").number_value, 1);
    EXPECT_EQ(call("getrawmempool"), ok("[]"));
}

TEST_F(RpcMethods, PaymentWithChangeSeenFromBothAddresses) {
    auto v = names();
    const std::string key2 = fill(
        R"([{"amount":-1.00005,"amount_satoshis":-100005000,"blockhash":"$B6$","blockheight":6,"confirmations":1,"has_message":false,)"
        R"("hex":"$SPEND2HEX$","time":1704067200,"txid":"$SPEND2$","type":"send"},)"
        R"({"amount":3,"amount_satoshis":300000000,"blockhash":"$B5$","blockheight":5,"confirmations":2,"has_message":false,)"
        R"("hex":"$PAYHEX$","time":1704067200,"txid":"$PAY$","type":"receive"}])",
        v);
    EXPECT_EQ(call("listtransactions", "[" + q(v["A2"]) + "]"), ok(key2));
    EXPECT_EQ(call("listtransactions", R"({"address":")" + v["A2"] + "\"}"), ok(key2));

    std::string key1 = fill(
        R"([{"amount":0,"amount_satoshis":0,"blockhash":"$B6$","blockheight":6,"confirmations":1,"has_message":false,)"
        R"("hex":"$SELFHEX$","time":1704067200,"txid":"$SELF$","type":"self"},)"
        R"({"amount":-3.0001,"amount_satoshis":-300010000,"blockhash":"$B5$","blockheight":5,"confirmations":2,"has_message":false,)"
        R"("hex":"$PAYHEX$","time":1704067200,"txid":"$PAY$","type":"send"})",
        v);
    for (int h = 4; h >= 1; --h) {
        const std::string n = std::to_string(h);
        key1 += fill(R"(,{"amount":8,"amount_satoshis":800000000,"blockhash":"$B)" + n + R"($","blockheight":)" + n + R"(,"confirmations":)" +
                         std::to_string(7 - h) + R"(,"has_message":false,"hex":"$CB)" + n + R"(HEX$","time":)" +
                         std::to_string(1704067200 + 60 * h) + R"(,"txid":"$CB)" + n + R"($","type":"coinbase"})",
                     v);
    }
    key1 += "]";
    EXPECT_EQ(call("listtransactions", "[" + q(v["A1"]) + ",0]"), ok(key1));

    // How many entries each parameter shape asks for (key 1 has six).
    struct Count {
        std::string params;
        size_t entries;
    };
    const std::string a1 = q(v["A1"]);
    const std::vector<Count> counts = {
        {"[" + a1 + ",2]", 2}, {"[" + a1 + ",0]", 6}, {"[" + a1 + ",4294967295]", 6}, {"[" + a1 + "]", 6},
        {R"({"address":)" + a1 + R"(,"count":2})", 6},
    };
    for (const Count& c : counts) {
        EXPECT_EQ(result_of(call("listtransactions", c.params)).array_items.size(), c.entries) << c.params;
    }
    EXPECT_EQ(call("listtransactions", "[" + q(test_key(7).address) + "]"), ok("[]"));
    EXPECT_EQ(call("listtransactions", q(v["A1"])), fails("Error: Address required"));
    EXPECT_EQ(call("listtransactions", R"({"addr":")" + v["A1"] + "\"}"), fails("Error: Address required"));
    EXPECT_EQ(call("listtransactions", "[\"1BadAddress\"]"), fails("Error: " + kNotAnAddress));
}

// Blocks already read are kept parsed; after a reorganisation the replies follow the new active chain.
TEST_F(RpcMethods, HeavyReadsFollowAReorganisation) {
    auto v = names();
    const std::string key4 = "[" + q(v["A4"]) + ",0]";
    ASSERT_EQ(result_of(call("listtransactions", key4)).array_items.size(), 1u);
    ASSERT_EQ(result_of(call("gettransaction", q(v["SPEND2"]))).get("blockhash").string_value, v["B6"]);
    const size_t key2_before = result_of(call("listtransactions", "[" + q(v["A2"]) + ",0]")).array_items.size();

    // A longer branch from block 5 without block 6's payments.
    std::string err;
    Block side6 = testsupport::build_block(f.blocks[4].get_hash(), 6, test_key(9).address, {}, 0, 1);
    Block side7 = testsupport::build_block(side6.get_hash(), 7, test_key(9).address, {}, 0, 1);
    ASSERT_TRUE(node.chain.add_block(side6, err)) << err;
    ASSERT_TRUE(node.chain.add_block(side7, err)) << err;
    ASSERT_EQ(call("getbestblockhash"), ok(q(side7.get_hash().to_hex())));

    EXPECT_EQ(call("listtransactions", key4), ok("[]"));
    EXPECT_EQ(result_of(call("listtransactions", "[" + q(v["A2"]) + ",0]")).array_items.size(), key2_before - 1);
    EXPECT_EQ(call("gettransaction", q(v["SPEND2"])), fails("Error: Transaction not found"));
    EXPECT_EQ(call("getblockhash", "[6]"), ok(q(side6.get_hash().to_hex())));
    // The abandoned block is still served by its id.
    EXPECT_EQ(result_of(call("getblock", q(v["B6"]))).get("tx").array_items.size(), 3u);
    // A payment of block 5 now counts the confirmations of the new tip.
    EXPECT_EQ(result_of(call("gettransaction", q(v["PAY"]))).get("confirmations").number_value, 3);
}

// Pool membership and bytes by id, in the order asked: a confirmed payment and an id nobody knows are null
// alike (the chain has its own method), and one malformed id refuses the whole request.
TEST_F(RpcMethods, PoolTransactionsByTheirIds) {
    const auto v = names();
    const std::string unknown(64, '0');
    const std::string ids = "[[" + q(v.at("POOL")) + "," + q(v.at("PAY")) + "," + q(unknown) + "]]";
    EXPECT_EQ(call("getmempooltransactions", ids), ok("[null,null,null]"));
    send_pooled();
    EXPECT_EQ(call("getmempooltransactions", ids), ok("[" + q(hex_of(f.pooled)) + ",null,null]"));
    EXPECT_EQ(call("getmempooltransactions", R"({"txids":[)" + q(v.at("POOL")) + "]}"),
              ok("[" + q(hex_of(f.pooled)) + "]"));
    EXPECT_EQ(call("getmempooltransactions", "[[]]"), ok("[]"));
    EXPECT_EQ(call("getmempooltransactions", "[]"), fails("Error: Transaction IDs required"));
    EXPECT_EQ(call("getmempooltransactions", "[" + q(v.at("POOL")) + "]"),
              fails("Error: Invalid parameter 'txids': expected an array of transaction ids (64 hex digits each)"));
    EXPECT_EQ(call("getmempooltransactions", "[[" + q(v.at("POOL")) + ",\"xyz\"]]"),
              fails("Error: Invalid parameter 'txids': expected 64 hex digits"));
}

TEST_F(RpcMethods, TransactionOnlyInThePool) {
    const auto v = names();
    EXPECT_EQ(call("getrawmempool"), ok("[]"));
    EXPECT_EQ(call("getmempoolinfo"), ok(R"({"bytes":0,"size":0,"usage":0})"));
    send_pooled();
    // "usage" is the memory the entry takes, which the pool's limit counts; "bytes" its wire size.
    const std::string size = std::to_string(f.pooled.serialize().size());
    const std::string usage = std::to_string(Mempool::entry_usage(f.pooled));
    EXPECT_GT(Mempool::entry_usage(f.pooled), f.pooled.serialize().size());
    EXPECT_EQ(call("getmempoolinfo"), ok(R"({"bytes":)" + size + R"(,"size":1,"usage":)" + usage + "}"));
    EXPECT_EQ(call("getrawmempool"), ok("[" + q(v.at("POOL")) + "]"));
    EXPECT_EQ(call("gettransaction", q(v.at("POOL"))), fails("Error: Transaction not found"));

    // Sending it again, or from another host.
    const std::string params = "[" + q(hex_of(f.pooled)) + "]";
    EXPECT_EQ(call("sendrawtransaction", params), fails("Error: Mempool rejected: Transaction already in mempool"));
    EXPECT_EQ(zelmor::call(node.server, "sendrawtransaction", params, "127.0.0.2"),
              fails("Method 'sendrawtransaction' is not permitted from 127.0.0.2"));
    EXPECT_EQ(call("sendrawtransaction", q(hex_of(f.pooled))), fails("Error: Transaction hex required"));

    // Balance and outputs: confirmed only for the balance; the pool hides what it spends and offers
    // its own unspent outputs after the confirmed ones.
    EXPECT_EQ(call("getbalance", "[" + q(v.at("A2")) + "]"),
              ok(R"({"address":")" + v.at("A2") + R"(","balance":1.99995,"balance_satoshis":199995000})"));
    EXPECT_EQ(call("getutxos", R"({"address":")" + v.at("A2") + "\"}"),
              ok(fill(R"([{"txid":"$SPEND2$","value":199995000,"value_zmr":1.99995,"vout":1},)"
                      R"({"txid":"$POOL$","value":100000000,"value_zmr":1,"vout":0}])",
                      v)));
    // Key 1: coinbase 3 is spent in the pool and gone; its change comes last.
    std::vector<std::pair<OutPoint, int64_t>> confirmed = {
        {OutPoint(f.blocks[3].transactions[0].get_txid(), 0), 800'000'000},
        {OutPoint(f.pay.get_txid(), 1), 499'990'000},
        {OutPoint(f.self.get_txid(), 0), 800'000'000},
    };
    std::sort(confirmed.begin(), confirmed.end());
    confirmed.push_back({OutPoint(f.pooled.get_txid(), 1), 699'990'000});
    const JsonValue utxos = result_of(call("getutxos", "[" + q(v.at("A1")) + "]"));
    ASSERT_EQ(utxos.array_items.size(), confirmed.size());
    for (size_t i = 0; i < confirmed.size(); ++i) {
        EXPECT_EQ(utxos[i].get("txid").string_value, confirmed[i].first.txid.to_hex()) << i;
        EXPECT_EQ(utxos[i].get("vout").number_value, confirmed[i].first.index) << i;
        EXPECT_EQ(utxos[i].get("value").number_value, confirmed[i].second) << i;
    }
    EXPECT_EQ(call("getbalance", R"({"address":")" + v.at("A1") + "\"}"),
              ok(R"({"address":")" + v.at("A1") + R"(","balance":28.9999,"balance_satoshis":2899990000})"));
}

TEST_F(RpcMethods, SendRawTransactionRules) {
    const auto& k1 = test_key(1);
    const auto& k2 = test_key(2);
    send_pooled();
    // A child of the pooled payment: its parent's output is found in the pool.
    const Transaction child = testsupport::spend(k2, OutPoint(f.pooled.get_txid(), 0), f.pooled.outputs[0],
                                                 test_key(4), 99'990'000);
    EXPECT_EQ(call("sendrawtransaction", R"({"hex":")" + hex_of(child) + "\"}"),
              ok(R"({"accepted":true,"txid":")" + child.get_txid().to_hex() + "\"}"));

    const OutPoint coin4(f.blocks[3].transactions[0].get_txid(), 0);
    const TxOut& coin4_out = f.blocks[3].transactions[0].outputs[0];
    Transaction twice = testsupport::spend(k1, coin4, coin4_out, k2, 1'000'000'000);
    twice.inputs.push_back(twice.inputs[0]);
    twice.sign_input(0, k1.private_key, Script(coin4_out.script_pubkey));
    twice.sign_input(1, k1.private_key, Script(coin4_out.script_pubkey));
    const Transaction too_much = testsupport::spend(k1, coin4, coin4_out, k2, 800'000'001);
    const Transaction wrong_key = testsupport::spend(k2, coin4, coin4_out, k2, 1'000);
    const Transaction spent_in_pool = testsupport::spend(k1, OutPoint(f.blocks[2].transactions[0].get_txid(), 0),
                                                         f.blocks[2].transactions[0].outputs[0], k2, 1'000);
    // Coinbases: one whose output the fee arithmetic cannot take, one with no outputs, and one of the chain's.
    Transaction coinbase_min;
    coinbase_min.type = COINBASE;
    coinbase_min.outputs.emplace_back();
    coinbase_min.outputs.back().value = std::numeric_limits<int64_t>::min();
    Transaction coinbase_empty;
    coinbase_empty.type = COINBASE;
    const std::string coinbase_refused = fails("Error: Mempool rejected: Coinbase transactions not allowed in mempool");
    struct Case {
        std::string params, reply;
    };
    const std::vector<Case> cases = {
        {"[" + q(hex_of(coinbase_min)) + "]", coinbase_refused},
        {"[" + q(hex_of(coinbase_empty)) + "]", coinbase_refused},
        {"[" + q(hex_of(f.blocks[1].transactions[0])) + "]", coinbase_refused},
        {"[" + q(hex_of(twice)) + "]", fails("Error: Mempool rejected: Duplicate input")},
        {"[" + q(hex_of(too_much)) + "]", fails("Error: Transaction rejected: Outputs exceed inputs")},
        {"[" + q(hex_of(wrong_key)) + "]", fails("Error: Transaction rejected: Invalid signature")},
        {"[" + q(hex_of(spent_in_pool)) + "]",
         fails("Error: Mempool rejected: Input already spent in mempool")},
    };
    for (const Case& c : cases) EXPECT_EQ(call("sendrawtransaction", c.params), c.reply) << c.params;
    EXPECT_EQ(node.pool.size(), 2u);
}

// ---- parameters --------------------------------------------------------------------------------------

// Every parameter of every method is checked for its type and form and refused with a text that names it;
// none of the library's own texts (a hex reader's "stoul", a parser's "Not enough data") reaches a caller.
// Before these checks a string height read as 0, any text made a block template, and bad hex answered with
// the parser's words.
TEST_F(RpcMethods, EveryParameterIsCheckedForTypeAndForm) {
    const auto v = names();
    const std::string a1 = q(v.at("A1"));
    const std::string pay = q(v.at("PAY"));
    const std::string hex6 = crypto::bytes_to_hex(f.blocks[5].serialize());
    const std::string height = "Invalid parameter 'height': expected a whole number from 0 to 4294967295";
    const std::string count = "Invalid parameter 'count': expected a whole number from 0 to 4294967295";
    const std::string block_hash = "Invalid parameter 'hash': expected 64 hex digits";
    const std::string txid = "Invalid parameter 'txid': expected 64 hex digits";
    const std::string verbose = "Invalid parameter 'verbose': expected true, false or a number (0 for false)";
    const std::string tx_hex = "Invalid parameter 'hex': expected hex text (pairs of the digits 0-9 and a-f, nothing else)";
    const std::string not_tx = "Invalid parameter 'hex': expected the hex of a transaction";
    const std::string block_data =
        "Invalid parameter 'data': expected hex text (pairs of the digits 0-9 and a-f, nothing else)";
    const std::string not_block = "Invalid parameter 'data': expected the hex of a block";
    struct Case {
        std::string method, params, message;
    };
    const std::vector<Case> cases = {
        // Heights: a JSON number, whole, within 32 bits.
        {"getblockhash", "[\"5\"]", height},
        {"getblockhash", "[-1]", height},
        {"getblockhash", "[1.7]", height},
        {"getblockhash", "1.7", height},
        {"getblockhash", "[4294967296]", height},
        {"getblockhash", "[1e300]", height},
        {"getblockhash", "[true]", height},
        {"getblockhash", "[null]", height},
        // Hashes and ids: exactly 64 hex digits.
        {"getblock", "[5]", block_hash},
        {"getblock", "[\"\"]", block_hash},
        {"getblock", q("zz" + std::string(62, '0')), block_hash},
        {"getblock", q(std::string(63, '0')), block_hash},
        {"getblock", q(std::string(65, '0')), block_hash},
        {"getblock", q(" " + std::string(63, '0')), block_hash},
        {"getblock", q("0x" + std::string(62, '0')), block_hash},
        {"getblockheader", "[{}]", block_hash},
        {"gettransaction", "[\"xyz\"]", txid},
        {"gettransaction", "[" + q(std::string(63, 'a')) + "]", txid},
        {"getrawtransaction", "[\"xyz\",0]", txid},
        {"getrawtransaction", "[" + pay + ",\"0\"]", verbose},
        {"getrawtransaction", "[" + pay + ",null]", verbose},
        // Addresses: valid Base58 with its checksum, whichever method takes them.
        {"getblocktemplate", "[\"1abc\"]", kNotAnAddress},
        {"getblocktemplate", R"({"address":""})", kNotAnAddress},
        {"getblocktemplate", "[5]", kNotAnAddress},
        {"getbalance", "[\"1abc\"]", kNotAnAddress},
        {"getutxos", R"({"address":"1abc"})", kNotAnAddress},
        {"getaddressinfo", "\"1abc\"", kNotAnAddress},
        {"listtransactions", R"({"address":"1abc"})", kNotAnAddress},
        {"getpubkeyforaddress", "[\"1abc\"]", kNotAnAddress},
        // Counts.
        {"listtransactions", "[" + a1 + ",\"2\"]", count},
        {"listtransactions", "[" + a1 + ",-1]", count},
        {"listtransactions", "[" + a1 + ",2.5]", count},
        {"listtransactions", "[" + a1 + ",4294967296]", count},
        // Hex: pairs of hex digits, then bytes that decode as exactly one transaction or block.
        {"sendrawtransaction", "[\"zz\"]", tx_hex},
        {"sendrawtransaction", "[\"0\"]", tx_hex},
        {"sendrawtransaction", "[\"00 11 22\"]", tx_hex},
        {"sendrawtransaction", "[\"\"]", tx_hex},
        {"sendrawtransaction", "[5]", tx_hex},
        {"sendrawtransaction", R"({"hex":null})", tx_hex},
        // Bytes that end early: the refusal says where.
        {"sendrawtransaction", "[\"00\"]", not_tx + " (the bytes end inside a transaction's version)"},
        {"sendrawtransaction", "[" + q(v.at("PAYHEX").substr(0, 100)) + "]",
         not_tx + " (the bytes end inside an input's output index)"},
        {"sendrawtransaction", "[" + q(v.at("PAYHEX").substr(0, v.at("PAYHEX").size() - 2)) + "]",
         not_tx + " (the bytes end inside a transaction's lock time)"},
        {"submitblock", "[\"zz\"]", block_data},
        {"submitblock", R"({"data":"0x00"})", block_data},
        {"submitblock", "[\"00\"]", not_block + " (the bytes end before it is whole)"},
        {"submitblock", "[" + q(hex6.substr(0, 100)) + "]", not_block + " (the bytes end inside a 32-byte hash)"},
    };
    for (const Case& c : cases) {
        const std::string reply = call(c.method, c.params);
        EXPECT_EQ(reply, fails("Error: " + c.message)) << c.method << " " << c.params.substr(0, 80);
        for (const char* leak : {"stoul", "stoi", "deserialize", "Not enough"})
            EXPECT_EQ(reply.find(leak), std::string::npos) << c.method << " " << c.params.substr(0, 80);
    }
    // Nothing refused changed anything.
    EXPECT_EQ(call("getblockcount"), ok("6"));
    EXPECT_EQ(node.pool.size(), 0u);
}

// Hex from a caller is decoded exactly as a peer's bytes are: a length written in a longer form than it needs
// is read, bytes after a transaction's lock time or after a block's last transaction are ignored, and the
// ids are those of the bytes written afresh. Before, both were refused ("2 more bytes follow it", although
// nothing followed the longer form), while the same bytes from a peer were taken.
TEST_F(RpcMethods, HexIsDecodedAsPeersAreDecoded) {
    // The pooled payment with its first output's script length as FD 19 00, and two bytes after its lock time.
    const std::string script = crypto::bytes_to_hex(f.pooled.outputs[0].script_pubkey);
    std::string longer = hex_of(f.pooled);
    const size_t at = longer.find("19" + script);
    ASSERT_NE(at, std::string::npos);
    longer.replace(at, 2, "fd1900");
    longer += "0000";
    const Transaction from_peer = Transaction::deserialize(crypto::hex_to_bytes(longer));
    ASSERT_EQ(from_peer.get_txid(), f.pooled.get_txid());
    EXPECT_EQ(call("sendrawtransaction", "[" + q(longer) + "]"),
              ok(R"({"accepted":true,"txid":")" + f.pooled.get_txid().to_hex() + "\"}"));
    // The pool holds the transaction as written afresh.
    EXPECT_EQ(call("getrawmempool"), ok("[" + q(f.pooled.get_txid().to_hex()) + "]"));
    EXPECT_EQ(result_of(call("getmempoolinfo")).get("bytes").number_value, f.pooled.serialize().size());

    // Block 6 for a node at 5: its second payment's script length in the longer form inside the transaction's
    // bytes, some bytes after that payment inside its length, and a byte after the last transaction.
    Node five{5};
    const Block& b6 = f.blocks[5];
    std::vector<uint8_t> wire = b6.header.serialize();
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) wire.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(b6.height);
    u32(static_cast<uint32_t>(b6.transactions.size()));
    for (const Transaction& tx : b6.transactions) {
        std::string tx_hex = hex_of(tx);
        if (tx.get_txid() == f.spend2.get_txid()) {
            const size_t where = tx_hex.find("19" + crypto::bytes_to_hex(tx.outputs[0].script_pubkey));
            ASSERT_NE(where, std::string::npos);
            tx_hex.replace(where, 2, "fd1900");
            tx_hex += "abcd";
        }
        const std::vector<uint8_t> bytes = crypto::hex_to_bytes(tx_hex);
        u32(static_cast<uint32_t>(bytes.size()));
        wire.insert(wire.end(), bytes.begin(), bytes.end());
    }
    wire.push_back(0xFF);
    EXPECT_EQ(Block::deserialize(wire).get_hash(), b6.get_hash());
    EXPECT_EQ(zelmor::call(five.server, "submitblock", "[" + q(crypto::bytes_to_hex(wire)) + "]"),
              ok(R"({"accepted":true,"hash":")" + b6.get_hash().to_hex() + R"(","height":6,"stale":false})"));
    const JsonValue stored = result_of(zelmor::call(five.server, "getblock", q(b6.get_hash().to_hex())));
    ASSERT_EQ(stored.get("tx").array_items.size(), 3u);
    EXPECT_EQ(stored.get("tx")[2].string_value, f.spend2.get_txid().to_hex());
    EXPECT_EQ(stored.get("size").number_value, b6.serialize().size());
}

// ---- addresses ---------------------------------------------------------------------------------------

TEST_F(RpcMethods, AddressMethods) {
    const auto v = names();
    const std::string a2 = q(v.at("A2"));
    const std::string a4 = q(v.at("A4"));
    const std::string never = q(test_key(8).address);
    const std::string info2 = R"({"address":)" + a2 +
                              R"(,"balance":1.99995,"balance_satoshis":199995000,"tx_count":2,"utxo_count":1})";
    struct Case {
        std::string method, params, reply;
    };
    const std::vector<Case> cases = {
        {"getbalance", "[" + never + "]", ok(R"({"address":)" + never + R"(,"balance":0,"balance_satoshis":0})")},
        {"getaddressinfo", never,
         ok(R"({"address":)" + never + R"(,"balance":0,"balance_satoshis":0,"tx_count":0,"utxo_count":0})")},
        {"getutxos", "[" + never + "]", ok("[]")},
        {"getaddressinfo", a2, ok(info2)},
        {"getaddressinfo", "[" + a2 + "]", ok(info2)},
        {"getaddressinfo", R"({"address":)" + a2 + "}", ok(info2)},
        {"getbalance", a2, fails("Error: Address required")},
        {"getutxos", a2, fails("Error: Address required")},
        {"getbalance", R"({"address":5})", fails("Error: " + kNotAnAddress)},
        {"getutxos", R"({"address":null})", fails("Error: " + kNotAnAddress)},
        {"getaddressinfo", "[]", fails("Error: Address required")},
        {"getbalance", "[\"" + v.at("A2").substr(1) + "\"]", fails("Error: " + kNotAnAddress)},
        {"getpubkeyforaddress", "[" + a2 + "]", ok(q(crypto::bytes_to_hex(test_key(2).public_key)))},
        {"getpubkeyforaddress", R"({"address":)" + a2 + "}", ok(q(crypto::bytes_to_hex(test_key(2).public_key)))},
        {"getpubkeyforaddress", "[" + a4 + "]",
         fails("Error: No public key available for this address. The address must send at least one transaction "
               "first to reveal its public key.")},
        {"getpubkeyforaddress", R"({"address":5})", fails("Error: Missing or invalid 'address' parameter")},
        {"getpubkeyforaddress", R"({"addr":"x"})", fails("Error: Missing or invalid 'address' parameter")},
        {"getpubkeyforaddress", "[5]", fails("Error: Invalid address parameter")},
        {"getpubkeyforaddress", a2, fails("Error: Missing address parameter")},
        {"getpubkeyforaddress", "[\"\"]", fails("Error: " + kNotAnAddress)},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.method, c.params), c.reply) << c.method << " " << c.params;

    // A coinbase reward alone: 8 coins, output 0.
    const std::string a3 = q(v.at("A3"));
    const JsonValue coins = result_of(call("getutxos", "[" + a3 + "]"));
    ASSERT_EQ(coins.array_items.size(), 2u);
    EXPECT_EQ(coins[0].to_string().substr(coins[0].to_string().find("\"value\"")),
              R"("value":800000000,"value_zmr":8,"vout":0})");
}

// ---- mining ------------------------------------------------------------------------------------------

// The block a miner builds from a template: its coinbase, then every transaction of "tx_data" in order.
Block block_from_template(const JsonValue& t, const std::string& address) {
    Block block;
    block.height = static_cast<uint32_t>(t.get("height").number_value);
    block.transactions.push_back(Transaction::create_coinbase_tx(
        address, static_cast<int64_t>(t.get("miner_reward").number_value),
        static_cast<int64_t>(t.get("total_fees").number_value), block.height, "Zelmor Miner v10.1.0"));
    for (const JsonValue& entry : t.get("tx_data").array_items) {
        block.transactions.push_back(Transaction::deserialize(crypto::hex_to_bytes(entry.get("data").string_value)));
    }
    block.header.version = 1;
    block.header.prev_block_hash = uint256::from_hex(t.get("previousblockhash").string_value);
    block.header.bits = static_cast<uint32_t>(static_cast<int64_t>(t.get("bits").number_value));
    block.header.timestamp = static_cast<uint64_t>(t.get("prevblocktime").number_value) + testsupport::kBlockSpacing;
    block.update_merkle_root();
    testsupport::mine(block);
    return block;
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Calls getblocktemplate and puts NOW in place of the node's clock, after checking it.
std::string template_reply(RpcServer& server, const std::string& params) {
    const int64_t before = unix_now();
    std::string reply = call(server, "getblocktemplate", params);
    const int64_t after = unix_now();
    const JsonValue curtime = result_of(reply).get("curtime");
    EXPECT_GE(curtime.number_value, before);
    EXPECT_LE(curtime.number_value, after);
    const std::string text = "\"curtime\":" + curtime.to_string();
    if (size_t pos = reply.find(text); pos != std::string::npos) reply.replace(pos, text.size(), "\"curtime\":NOW");
    return reply;
}

TEST(RpcMining, GenesisOnlyTemplateWithAnEmptyPool) {
    Node node(0);
    const Block genesis = *node.chain.get_block_by_height(0);
    const std::map<std::string, std::string> v = {
        {"A1", test_key(1).address}, {"G", genesis.get_hash().to_hex()}, {"TA", treasury::get_address()}};
    const std::string expected = fill(
        R"({"bits":504365055,"coinbasevalue":800000000,"curtime":NOW,"height":1,"miner_reward":800000000,)"
        R"("miningaddress":"$A1$","prevblocktime":1704067200,"previousblockhash":"$G$","total_fees":0,)"
        R"("transactions":0,"treasury_address":"$TA$","treasury_value":0,"tx_data":[],"version":1})",
        v);
    EXPECT_EQ(template_reply(node.server, R"({"address":")" + v.at("A1") + "\"}"), ok(expected));
    EXPECT_EQ(template_reply(node.server, "[\"" + v.at("A1") + "\"]"), ok(expected));
    // Without an address the call fails; a text that is no address is refused (the table test).
    EXPECT_EQ(call(node.server, "getblocktemplate", R"({"addr":"x"})"), fails("Error: Mining address required"));
    EXPECT_EQ(call(node.server, "getblocktemplate", "\"x\""), fails("Error: Mining address required"));

    EXPECT_EQ(call(node.server, "getmininginfo"),
              ok(R"({"blocks":0,"difficulty":)" + JsonValue(difficulty::get_difficulty(0x207FFFFF)).to_string() +
                 R"(,"networkhashps":0})"));
    EXPECT_EQ(call(node.server, "getrawmempool"), ok("[]"));
    EXPECT_EQ(call(node.server, "getmempoolinfo"), ok(R"({"bytes":0,"size":0,"usage":0})"));
}

TEST(RpcMining, SubsidyByHeight) {
    Node node(0);
    const uint256 genesis = node.chain.get_chain_state().best_hash;
    const std::pair<uint32_t, int64_t> cases[] = {
        {1, 800'000'000}, {209'999, 800'000'000}, {210'000, 400'000'000}, {420'000, 200'000'000},
        {13'439'999, 0},  {13'440'000, 0},
    };
    for (const auto& [height, reward] : cases) {
        Access::set_tip(node.chain, height - 1, genesis);
        const JsonValue t = result_of(call(node.server, "getblocktemplate", "[" + q(test_key(1).address) + "]"));
        EXPECT_EQ(t.get("height").number_value, height);
        EXPECT_EQ(t.get("coinbasevalue").number_value, reward) << height;
        EXPECT_EQ(t.get("miner_reward").number_value, reward) << height;
    }
}

TEST(RpcMining, TreasuryDistributionLeadsTheTemplate) {
    Node node(0);
    TreasuryState& t = Access::treasury(node.chain);
    t.balance = 1'000'000;
    t.pending_amount = 1'000'000;
    t.distribution_miners = {{test_key(1).address, 3}, {test_key(2).address, 1}};
    t.distribution_pending = true;
    Access::set_tip(node.chain, 259'199, node.chain.get_chain_state().best_hash);
    std::optional<Transaction> distribution = node.chain.build_distribution_tx(259'200);
    ASSERT_TRUE(distribution);
    const JsonValue reply = result_of(call(node.server, "getblocktemplate", "[" + q(test_key(1).address) + "]"));
    EXPECT_EQ(reply.get("height").number_value, 259'200);
    EXPECT_EQ(reply.get("transactions").number_value, 0);
    // The template builds its own copy, stamped in seconds: a second may have passed since the one above.
    const JsonValue& tx_data = reply.get("tx_data");
    ASSERT_EQ(tx_data.array_items.size(), 1u);
    const Transaction got = Transaction::deserialize(crypto::hex_to_bytes(tx_data.array_items[0].get("data").string_value));
    EXPECT_GE(got.timestamp, distribution->timestamp);
    EXPECT_LE(got.timestamp, distribution->timestamp + 5);
    distribution->timestamp = got.timestamp;
    distribution->cached_txid.reset();
    distribution->cached_serialization.reset();
    EXPECT_EQ(tx_data.to_string(), R"([{"data":")" + hex_of(*distribution) + R"(","txid":")" +
                                       distribution->get_txid().to_hex() + R"(","type":"treasury_distribution"}])");
}

TEST_F(RpcMethods, TemplateOffersOnlyWhatTheChainAccepts) {
    const auto& k1 = test_key(1);
    const auto& k2 = test_key(2);
    send_pooled();
    // A child of the pooled payment: its fee is counted from the pooled output it spends.
    const Transaction child = testsupport::spend(k2, OutPoint(f.pooled.get_txid(), 0), f.pooled.outputs[0],
                                                 test_key(4), 99'990'000);
    ASSERT_EQ(result_of(call("sendrawtransaction", "[" + q(hex_of(child)) + "]")).get("accepted").to_string(), "true");

    // Pooled entries that the chain refuses, admitted behind its back: a forged signature (with the
    // highest fee rate of all), the forged transaction's child, and a lock time not reached yet.
    Refusal why;
    const OutPoint coin4(f.blocks[3].transactions[0].get_txid(), 0);
    const TxOut& coin4_out = f.blocks[3].transactions[0].outputs[0];
    const Transaction forged = testsupport::spend(k2, coin4, coin4_out, k2, 1'000'000);
    ASSERT_TRUE(node.pool.add_transaction(forged, 799'000'000, why)) << refusal::text(why);
    const Transaction forged_child = testsupport::spend(k2, OutPoint(forged.get_txid(), 0), forged.outputs[0],
                                                        test_key(4), 900'000);
    ASSERT_TRUE(node.pool.add_transaction(forged_child, 100'000, why)) << refusal::text(why);
    Transaction locked = testsupport::spend(k1, OutPoint(f.pay.get_txid(), 1), f.pay.outputs[1], test_key(4),
                                            499'000'000);
    locked.locktime = 100;
    locked.inputs[0].sequence = 0;
    locked.sign_input(0, k1.private_key, Script(f.pay.outputs[1].script_pubkey));
    ASSERT_TRUE(node.pool.add_transaction(locked, 990'000, why)) << refusal::text(why);
    ASSERT_EQ(node.pool.size(), 5u);

    auto v = names();
    v["CHILD"] = child.get_txid().to_hex();
    v["CHILDHEX"] = hex_of(child);
    v["POOLHEX"] = hex_of(f.pooled);
    const std::string expected = fill(
        R"({"bits":504365055,"coinbasevalue":800000000,"curtime":NOW,"height":7,"miner_reward":800000000,)"
        R"("miningaddress":"$A3$","prevblocktime":1704067560,"previousblockhash":"$B6$","total_fees":20000,)"
        R"("transactions":2,"treasury_address":"$TA$","treasury_value":10000,)"
        R"("tx_data":[{"data":"$POOLHEX$","txid":"$POOL$"},{"data":"$CHILDHEX$","txid":"$CHILD$"}],"version":1})",
        v);
    const std::string reply = template_reply(node.server, "[\"" + v["A3"] + "\"]");
    EXPECT_EQ(reply, ok(expected));

    // The miner's block is accepted, and the pool keeps only what it could not include.
    const Block block = block_from_template(result_of(call("getblocktemplate", "[\"" + v["A3"] + "\"]")), v["A3"]);
    EXPECT_EQ(call("submitblock", R"({"data":")" + crypto::bytes_to_hex(block.serialize()) + "\"}"),
              ok(R"({"accepted":true,"hash":")" + block.get_hash().to_hex() + R"(","height":7,"stale":false})"));
    EXPECT_EQ(node.pool.size(), 3u);
}

// The pool remembers the outputs an admission checked a transaction's scripts against; a template skips the
// scripts only while the transaction spends exactly those outputs. Here the admission saw a different output at
// the same outpoint (as a chain state a reorganisation replaced would have had it), one the signature matches;
// against the chain's own output the signature is wrong, so the template checks it and leaves it out, with
// its child, while the honestly admitted payment stays.
TEST_F(RpcMethods, TemplateChecksScriptsAgainWhenTheSpentOutputsChanged) {
    const auto& k2 = test_key(2);
    send_pooled();
    const OutPoint coin4(f.blocks[3].transactions[0].get_txid(), 0);
    const TxOut& coin4_out = f.blocks[3].transactions[0].outputs[0];
    TxOut replaced = coin4_out;
    replaced.script_pubkey = TxOut(coin4_out.value, k2.pubkey_hash).script_pubkey;
    replaced.pubkey_hash = k2.pubkey_hash;
    ASSERT_NE(replaced.serialize(), coin4_out.serialize());
    const Transaction forged = testsupport::spend(k2, coin4, replaced, k2, 1'000'000);
    const uint256 seen_then = forged.spent_outputs_digest({{coin4, replaced}});
    const uint256 seen_now = forged.spent_outputs_digest({{coin4, coin4_out}});
    ASSERT_NE(seen_then, seen_now);
    Refusal why;
    ASSERT_TRUE(node.pool.add_transaction(forged, 799'000'000, why, seen_then)) << refusal::text(why);
    const Transaction child = testsupport::spend(k2, OutPoint(forged.get_txid(), 0), forged.outputs[0],
                                                 test_key(4), 900'000);
    ASSERT_TRUE(node.pool.add_transaction(child, 100'000, why,
                                          child.spent_outputs_digest({{OutPoint(forged.get_txid(), 0),
                                                                       forged.outputs[0]}})))
        << refusal::text(why);

    auto v = names();
    v["POOLHEX"] = hex_of(f.pooled);
    const std::string reply = template_reply(node.server, "[\"" + v["A3"] + "\"]");
    EXPECT_EQ(reply, ok(fill(R"({"bits":504365055,"coinbasevalue":800000000,"curtime":NOW,"height":7,)"
                             R"("miner_reward":800000000,"miningaddress":"$A3$","prevblocktime":1704067560,)"
                             R"("previousblockhash":"$B6$","total_fees":10000,"transactions":1,)"
                             R"("treasury_address":"$TA$","treasury_value":5000,)"
                             R"("tx_data":[{"data":"$POOLHEX$","txid":"$POOL$"}],"version":1})",
                             v)));

    // The rule itself, on the chain's published state: the scripts are skipped only for the very outputs the
    // record names (so the forged signature passes there, which shows the skip), and checked otherwise.
    const auto [height, time] =
        node.chain.read([](const Blockchain::View& view) { return std::make_pair(view.tip().height, *view.tip_time()); });
    struct Case {
        const char* what;
        std::optional<uint256> record;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"no record", std::nullopt, false},
        {"outputs changed since the record", seen_then, false},
        {"outputs as recorded", seen_now, true},
    };
    for (const Case& c : cases) {
        int64_t input_total = 0;
        Refusal why;
        const bool accepted = node.chain.validate_transaction_published(forged, {}, height, time, input_total, why,
                                                                        c.record ? &*c.record : nullptr);
        EXPECT_EQ(accepted, c.accepted) << c.what;
        if (!accepted) {
            EXPECT_EQ(refusal::text(why), "Invalid signature") << c.what;
        }
        if (c.accepted) {
            EXPECT_EQ(input_total, coin4_out.value) << c.what;
        }
    }
}

TEST_F(RpcMethods, SubmitBlockRefusals) {
    const Block& b6 = f.blocks[5];
    const std::string hex6 = crypto::bytes_to_hex(b6.serialize());
    Block orphan = testsupport::build_block(uint256(12345), 9, test_key(1).address, {}, 0, 0, false);
    // The inflation found under attack: the subsidy, plus 100 coins to a second address with no fees at all.
    Block overpaying = testsupport::build_block(b6.get_hash(), 7, test_key(1).address, {}, 0, 0, false);
    overpaying.transactions[0].outputs.emplace_back(10'000'000'000, test_key(3).pubkey_hash);
    overpaying.transactions[0].cached_txid.reset();
    overpaying.update_merkle_root();
    testsupport::mine(overpaying);
    struct Case {
        std::string params, reply;
    };
    const std::vector<Case> cases = {
        {"[" + q(hex6) + "]", fails("Error: Block rejected: Block already exists")},
        {R"({"data":")" + hex6 + "\"}", fails("Error: Block rejected: Block already exists")},
        {"[" + q(crypto::bytes_to_hex(orphan.serialize())) + "]",
         fails("Error: Block rejected: orphan: parent block not known yet (height 9)")},
        {"[" + q(crypto::bytes_to_hex(overpaying.serialize())) + "]",
         fails("Error: Block rejected: Coinbase has unexpected outputs")},
        {q(hex6), fails("Error: Block data required")},
        {R"({"hex":")" + hex6 + "\"}", fails("Error: Block data required")},
    };
    for (const Case& c : cases) EXPECT_EQ(call("submitblock", c.params), c.reply) << c.params.substr(0, 40);
    EXPECT_EQ(call("getblockcount"), ok("6"));
}

// A block beside the tip is stored and accepted, and the reply says it is stale, so that its miner does not
// count it as found; once its branch overtakes, a block on it is on the active chain again.
TEST_F(RpcMethods, SubmitBlockSaysWhenTheBlockIsStale) {
    const Block& b5 = f.blocks[4];
    const Block sibling = testsupport::build_block(b5.get_hash(), 6, test_key(3).address, {}, 0, 7);
    EXPECT_EQ(call("submitblock", "[" + q(crypto::bytes_to_hex(sibling.serialize())) + "]"),
              ok(R"({"accepted":true,"hash":")" + sibling.get_hash().to_hex() + R"(","height":6,"stale":true})"));
    EXPECT_EQ(call("getbestblockhash"), ok(q(f.blocks[5].get_hash().to_hex())));

    const Block overtaking = testsupport::build_block(sibling.get_hash(), 7, test_key(3).address, {}, 0, 7);
    EXPECT_EQ(call("submitblock", "[" + q(crypto::bytes_to_hex(overtaking.serialize())) + "]"),
              ok(R"({"accepted":true,"hash":")" + overtaking.get_hash().to_hex() + R"(","height":7,"stale":false})"));
    EXPECT_EQ(call("getbestblockhash"), ok(q(overtaking.get_hash().to_hex())));
}

TEST_F(RpcMethods, MiningInfo) {
    // Six blocks at the easiest bits, 60 seconds apart: 2^40/1048575 hashes each, over 360 seconds.
    EXPECT_EQ(call("getmininginfo"), ok(R"({"blocks":6,"difficulty":1,"networkhashps":17476.3})"));
}

// A pool of several megabytes of small transactions, some of them children of others: the template
// fills one block without passing the size limit, and the miner's block is accepted.
TEST(RpcMining, TemplateBudgetFromSeveralMegabytesOfSmallTransactions) {
    Node node(4);
    const auto& f = FixtureBlocks::get();
    const TestKey& k1 = test_key(1);
    const TestKey& k5 = test_key(5);
    const TestKey& k6 = test_key(6);

    // Two funding blocks turn coinbases 1..4 into 16,000 coins of 200,000 units for key 5.
    constexpr int kFanOut = 4'000;
    constexpr int64_t kCoin = 200'000;
    std::vector<std::pair<OutPoint, TxOut>> coins;
    uint256 prev = f.blocks[3].get_hash();
    for (uint32_t height = 5; height <= 6; ++height) {
        std::vector<Transaction> fans;
        for (int j = 0; j < 2; ++j) {
            const Transaction& source = f.blocks[(height - 5) * 2 + j].transactions[0];
            Transaction fan;
            fan.type = TRANSFER;
            fan.timestamp = testsupport::kGenesisTime;
            TxIn in;
            in.prevout = OutPoint(source.get_txid(), 0);
            fan.inputs.push_back(in);
            fan.outputs.assign(kFanOut, TxOut(kCoin, k5.pubkey_hash));
            fan.sign_input(0, k1.private_key, Script(source.outputs[0].script_pubkey));
            for (uint32_t i = 0; i < kFanOut; ++i) coins.emplace_back(OutPoint(fan.get_txid(), i), fan.outputs[i]);
            fans.push_back(std::move(fan));
        }
        Block b = testsupport::build_block(prev, height, k1.address, std::move(fans));
        std::string err;
        ASSERT_TRUE(node.chain.add_block(b, err)) << err;
        prev = b.get_hash();
    }

    // One small payment per coin with fees of varied rates; every tenth has a child that pays more
    // per byte than any parent, so it would come first if the order did not keep parents ahead.
    // Signing is what takes time here, so it is spread over several threads.
    std::vector<std::pair<Transaction, int64_t>> payments(coins.size());
    std::vector<std::pair<Transaction, int64_t>> children(coins.size());
    std::atomic<size_t> next{0};
    auto sign_some = [&] {
        for (size_t i; (i = next.fetch_add(1)) < coins.size();) {
            const int64_t fee = 1'000 + static_cast<int64_t>(i * 37 % 4'000);
            Transaction tx = testsupport::spend(k5, coins[i].first, coins[i].second, k6, kCoin - fee);
            tx.get_txid();
            if (i % 10 == 0) {
                Transaction child = testsupport::spend(k6, OutPoint(tx.get_txid(), 0), tx.outputs[0], test_key(7),
                                                       kCoin - fee - 9'000);
                child.get_txid();
                children[i] = {std::move(child), 9'000};
            }
            payments[i] = {std::move(tx), fee};
        }
    };
    std::vector<std::thread> signers;
    for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 1u, 8u); ++i) signers.emplace_back(sign_some);
    for (std::thread& t : signers) t.join();
    // The last coins are spent by transactions the chain refuses, admitted behind its back at the highest
    // fee rates of the pool: forged signatures, each with a child that is sound on its own, and lock times
    // not reached yet. They and their descendants must stay out of the template.
    constexpr size_t kRefused = 24;
    for (size_t i = coins.size() - kRefused; i < coins.size(); ++i) {
        Transaction bad = testsupport::spend(k6, coins[i].first, coins[i].second, k6, kCoin - 60'000);
        if (i % 2) {
            bad = testsupport::spend(k5, coins[i].first, coins[i].second, k6, kCoin - 60'000);
            bad.locktime = 1'000;
            bad.inputs[0].sequence = 0;
            bad.sign_input(0, k5.private_key, Script(coins[i].second.script_pubkey));
        }
        Transaction child = testsupport::spend(k6, OutPoint(bad.get_txid(), 0), bad.outputs[0], test_key(7),
                                               bad.outputs[0].value - 50'000);
        payments[i] = {std::move(bad), 60'000};
        children[i] = {std::move(child), 50'000};
    }
    Refusal why;
    for (size_t i = 0; i < coins.size(); ++i) {
        ASSERT_TRUE(node.pool.add_transaction(payments[i].first, payments[i].second, why)) << refusal::text(why);
        if (i % 10 == 0 || i >= coins.size() - kRefused) {
            ASSERT_TRUE(node.pool.add_transaction(children[i].first, children[i].second, why)) << refusal::text(why);
        }
    }
    const uint64_t pooled = node.pool.size();
    ASSERT_GT(node.pool.size_bytes(), 3'000'000u);

    const JsonValue t = result_of(call(node.server, "getblocktemplate", "[\"" + k1.address + "\"]"));
    // The same transactions, in the same order and with the same fees, as the re-check written out step by
    // step: every candidate judged by the chain against all outputs of the transactions chosen before it,
    // and its fee summed from the unspent set or those outputs.
    {
        const uint64_t room = kMaxBlockSize - kEmptyBlockSize - 1'000;
        std::map<OutPoint, TxOut> created;
        std::set<OutPoint> spent;
        std::set<uint256> left_out;
        int64_t fees = 0;
        uint64_t used = 0;
        JsonValue want;
        want.type = JsonValue::kArray;
        for (const SharedTransaction& tx : node.pool.get_transactions_for_block(room)) {
            const uint64_t cost = tx->serialize().size() + 4;
            bool take = cost <= room - used;
            std::set<OutPoint> inputs;
            for (const TxIn& in : tx->inputs)
                take = take && !left_out.count(in.prevout.txid) && !spent.count(in.prevout) &&
                       inputs.insert(in.prevout).second;
            Refusal why;
            if (take) take = node.chain.validate_transaction(*tx, created, why);
            if (!take) {
                left_out.insert(tx->get_txid());
                continue;
            }
            int64_t in_total = 0;
            for (const TxIn& in : tx->inputs) {
                if (auto out = node.chain.utxo_set.get_utxo(in.prevout)) in_total += out->value;
                else if (auto it = created.find(in.prevout); it != created.end()) in_total += it->second.value;
            }
            if (in_total - tx->total_output_value() > 0) fees += in_total - tx->total_output_value();
            for (uint32_t j = 0; j < tx->outputs.size(); ++j) created[OutPoint(tx->get_txid(), j)] = tx->outputs[j];
            for (const OutPoint& prev : inputs) {
                created.erase(prev);
                spent.insert(prev);
            }
            used += cost;
            JsonValue entry;
            entry.set("data", JsonValue(hex_of(*tx)));
            entry.set("txid", JsonValue(tx->get_txid().to_hex()));
            want.push_back(std::move(entry));
        }
        EXPECT_GE(left_out.size(), 2 * kRefused);
        EXPECT_EQ(t.get("tx_data").to_string(), want.to_string());
        EXPECT_EQ(t.get("total_fees").number_value, fees);
        EXPECT_EQ(t.get("treasury_value").number_value, fees / 2);
    }
    const size_t count = t.get("tx_data").array_items.size();
    ASSERT_EQ(t.get("transactions").number_value, count);
    const Block block = block_from_template(t, k1.address);
    const uint64_t size = block.serialize().size();
    EXPECT_LE(size, kMaxBlockSize);
    EXPECT_GT(size, kMaxBlockSize - 2'000);  // the room is used, not wasted

    std::set<uint256> in_block;
    for (size_t i = 1; i < block.transactions.size(); ++i) in_block.insert(block.transactions[i].get_txid());
    std::set<uint256> seen;
    for (size_t i = 1; i < block.transactions.size(); ++i) {
        for (const TxIn& in : block.transactions[i].inputs) {
            if (in_block.count(in.prevout.txid)) {
                EXPECT_TRUE(seen.count(in.prevout.txid)) << "child before parent";
            }
        }
        seen.insert(block.transactions[i].get_txid());
    }
    EXPECT_EQ(t.get("total_fees").number_value, node.chain.compute_block_fees(block));

    EXPECT_EQ(call(node.server, "submitblock", "[" + q(crypto::bytes_to_hex(block.serialize())) + "]"),
              ok(R"({"accepted":true,"hash":")" + block.get_hash().to_hex() + R"(","height":7,"stale":false})"));
    EXPECT_EQ(node.pool.size(), pooled - count);
}

// ---- peers -------------------------------------------------------------------------------------------

TEST(RpcPeers, PeersAndNetworkInfo) {
    RpcServer server(0, "127.0.0.1");
    testing::TestNode node("127.0.0.71");
    server.network = &node.net;
    EXPECT_EQ(call(server, "getpeerinfo"), ok("[]"));
    EXPECT_EQ(call(server, "getnetworkinfo", "[1]"), ok(R"({"connections":0,"version":70015})"));

    ASSERT_TRUE(node.start());
    testing::ScriptedPeer done = node.connect_from("127.0.0.72");
    ASSERT_TRUE(done.connected());
    ASSERT_TRUE(testing::complete_inbound_handshake(done, 18444));
    testing::ScriptedPeer fresh = node.connect_from("127.0.0.73");  // no handshake: listed all the same
    ASSERT_TRUE(fresh.connected());
    ASSERT_TRUE(testing::wait_for([&] { return node.net.get_peer_count() == 2; }));

    EXPECT_EQ(call(server, "getpeerinfo"),
              ok(R"([{"addr":"127.0.0.72:18444","height":0,"outbound":false,"version":70015},)"
                 R"({"addr":"127.0.0.73:)" + std::to_string(fresh.local_port()) +
                 R"(","height":0,"outbound":false,"version":0}])"));
    EXPECT_EQ(call(server, "getnetworkinfo"), ok(R"({"connections":2,"version":70015})"));
}

// ---- components and access ---------------------------------------------------------------------------

TEST(RpcMethodsComponents, MissingComponentsAreNamedBeforeParameters) {
    RpcServer server(0, "127.0.0.1");
    struct Case {
        std::string method, message;
    };
    const std::vector<Case> none = {
        {"getblocktemplate", "Blockchain not initialized"}, {"submitblock", "Blockchain not initialized"},
        {"getbalance", "Blockchain not initialized"},       {"sendrawtransaction", "Blockchain not initialized"},
        {"getblockcount", "Blockchain not initialized"},    {"getbestblockhash", "Blockchain not initialized"},
        {"getblock", "Blockchain not initialized"},         {"getblockheader", "Blockchain not initialized"},
        {"gettransaction", "Blockchain not initialized"},   {"getpeerinfo", "Network not initialized"},
        {"getnetworkinfo", "Network not initialized"},      {"getmininginfo", "Blockchain not initialized"},
        {"getmempoolinfo", "Mempool not initialized"},      {"getutxos", "Blockchain not initialized"},
        {"getpubkeyforaddress", "Blockchain not initialized"}, {"listtransactions", "Blockchain not initialized"},
        {"getaddressinfo", "Blockchain not initialized"},   {"getblockhash", "Blockchain not initialized"},
        {"getrawmempool", "Mempool not initialized"},       {"getrawtransaction", "Blockchain not initialized"},
        {"getmempooltransactions", "Mempool not initialized"},
    };
    ASSERT_EQ(none.size(), 21u);
    for (const Case& c : none) EXPECT_EQ(call(server, c.method), fails("Error: " + c.message)) << c.method;

    // With a chain only: the pool and the network are checked in the order each method needs them.
    Node node(0);
    RpcServer& s = node.server;
    s.mempool = nullptr;
    s.network = nullptr;
    EXPECT_EQ(call(s, "getblocktemplate"), fails("Error: Mempool not initialized"));
    EXPECT_EQ(call(s, "submitblock"), fails("Error: Network not initialized"));
    EXPECT_EQ(call(s, "sendrawtransaction"), fails("Error: Mempool not initialized"));
    EXPECT_EQ(call(s, "getutxos", "[" + q(test_key(1).address) + "]"), ok("[]"));
    s.mempool = &node.pool;
    EXPECT_EQ(call(s, "sendrawtransaction"), fails("Error: Network not initialized"));
    EXPECT_EQ(call(s, "submitblock"), fails("Error: Network not initialized"));
    s.network = &node.net;
    EXPECT_EQ(call(s, "submitblock"), fails("Error: Block data required"));
    EXPECT_EQ(call(s, "submitblock", "[\"00\"]", "192.0.2.1"), fails("Method 'submitblock' is not permitted from 192.0.2.1"));
}

}  // namespace
}  // namespace zelmor
