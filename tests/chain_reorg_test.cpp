// Reorganisations seen from other threads: readers of the unspent set never see a chain half switched, and
// competing branches submitted at once through JSON-RPC and peers end in the state a fresh node reaches
// from the winning branch alone.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/crypto.h"
#include "net/network.h"
#include "rpc/rpc_server.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"
#include "support/chain_node.h"
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";
constexpr int64_t kReward = 800'000'000;

// A branch of `count` blocks on (parent, parent_height), paying `miner`; `first_txs` go into its first block.
std::vector<Block> make_branch(const uint256& parent, uint32_t parent_height, uint32_t count, int miner,
                               uint64_t offset, const std::vector<Transaction>& first_txs = {}, int64_t fees = 0) {
    std::vector<Block> blocks;
    uint256 prev = parent;
    for (uint32_t i = 0; i < count; ++i) {
        blocks.push_back(build_block(prev, parent_height + 1 + i, test_key(miner).address,
                                     i == 0 ? first_txs : std::vector<Transaction>{}, i == 0 ? fees : 0, offset));
        prev = blocks.back().get_hash();
    }
    return blocks;
}

std::pair<OutPoint, TxOut> coinbase_of(const Block& b) {
    return {OutPoint(b.transactions[0].get_txid(), 0), b.transactions[0].outputs[0]};
}

// What the unspent set says about one key: its balance and its outputs (two reads, each whole on its own).
struct KeyView {
    int64_t balance = 0;
    std::set<OutPoint> outputs;
    bool operator==(const KeyView&) const = default;
};

// The whole set as bytes, for comparisons.
std::vector<std::vector<uint8_t>> serialized(const UTXOSet& set) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& [op, txo] : set.get_all()) {
        out.push_back(op.serialize());
        out.push_back(txo.serialize());
    }
    return out;
}

KeyView view_of(const UTXOSet& set, const std::vector<uint8_t>& pkh) {
    KeyView v;
    v.balance = set.get_balance(pkh);
    for (const auto& [out, txo] : set.get_utxos_for_address(pkh)) v.outputs.insert(out);
    return v;
}

// Several keys read continuously while a branch of 44 blocks replaces one of 43: every balance and every
// list of outputs read is the one before the switch or the one after it.
TEST(ReorgReaders, EveryReadIsTheStateBeforeOrAfter) {
    TempDir dir;
    Blockchain chain(dir.path());
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    const std::vector<Block> main = cached_main_chain(kCache, 45);  // heights 1..45, paying key 1
    // The new branch forks at height 2; its first block pays key 2 from block 1's coinbase, and its
    // coinbases pay keys 3, 4 and 5 in turn.
    const auto [coin, coin_out] = coinbase_of(main[0]);
    const Transaction pay = spend(test_key(1), coin, coin_out, test_key(2), kReward / 2, kReward / 2 - 1000);
    std::vector<Block> branch;
    uint256 prev = main[1].get_hash();
    for (uint32_t h = 3; h <= 46; ++h) {
        branch.push_back(build_block(prev, h, test_key(3 + h % 3).address, h == 3 ? std::vector<Transaction>{pay}
                                                                                     : std::vector<Transaction>{},
                                     h == 3 ? 1000 : 0, 31));
        prev = branch.back().get_hash();
    }
    std::string err;
    ::testing::internal::CaptureStdout();
    for (const Block& b : main) ASSERT_TRUE(chain.add_block(b, err)) << err;

    // The state after the switch, from a chain fed the new branch alone.
    TempDir fresh_dir;
    Blockchain fresh(fresh_dir.path());
    ASSERT_TRUE(fresh.initialize(kGenesisMessage));
    for (const Block& b : {main[0], main[1]}) ASSERT_TRUE(fresh.add_block(b, err)) << err;
    for (const Block& b : branch) ASSERT_TRUE(fresh.add_block(b, err)) << err;

    std::vector<std::vector<uint8_t>> keys;
    for (int k = 1; k <= 5; ++k) keys.push_back(test_key(k).pubkey_hash);
    std::vector<KeyView> before, after;
    for (const auto& pkh : keys) {
        before.push_back(view_of(chain.utxo_set, pkh));
        after.push_back(view_of(fresh.utxo_set, pkh));
        ASSERT_NE(before.back(), after.back());
    }

    std::atomic<bool> stop{false};
    std::vector<uint64_t> reads(keys.size(), 0), odd(keys.size(), 0), new_state(keys.size(), 0);
    std::vector<std::thread> readers;
    for (size_t k = 0; k < keys.size(); ++k) {
        readers.emplace_back([&, k] {
            // One more round after the switch, so that every reader has surely read the new state too.
            for (bool last = false; !last;) {
                last = stop.load();
                // Each read on its own is a state of one chain; the two may fall on either side of the switch.
                const KeyView v = view_of(chain.utxo_set, keys[k]);
                ++reads[k];
                if (v == after[k]) ++new_state[k];
                if (v.balance != before[k].balance && v.balance != after[k].balance) ++odd[k];
                if (v.outputs != before[k].outputs && v.outputs != after[k].outputs) ++odd[k];
            }
        });
    }
    for (const Block& b : branch) ASSERT_TRUE(chain.add_block(b, err)) << err;
    stop = true;
    for (std::thread& t : readers) t.join();
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_NE(out.find("REORG: fork at height 2, disconnecting 43 block(s), connecting 44 block(s)"), std::string::npos)
        << out;
    ASSERT_EQ(chain.get_chain_state().best_hash, branch.back().get_hash());
    for (size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE("key " + std::to_string(k + 1));
        EXPECT_EQ(odd[k], 0u) << "of " << reads[k] << " reads";
        EXPECT_GE(new_state[k], 1u);
        EXPECT_EQ(view_of(chain.utxo_set, keys[k]), after[k]);
    }
}

// A replay made slow on purpose (a pause after each block it connects): JSON-RPC reads issued while it runs
// are answered before it ends, and each answer is the state before the switch or the one after it, all of
// its values from the same one (getaddressinfo's balance, output count and transaction count together).
TEST(ReorgReaders, ReadsDuringASlowReplayAnswerAtOnceFromTheStateBeforeOrAfter) {
    TempDir dir;
    Blockchain chain(dir.path());
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    const std::vector<Block> main = cached_main_chain(kCache, 12);  // heights 1..12, paying key 1
    // The new branch forks at height 2: its first block pays key 2 from block 1's coinbase, and its
    // coinbases pay key 3.
    const auto [coin, coin_out] = coinbase_of(main[0]);
    const Transaction pay = spend(test_key(1), coin, coin_out, test_key(2), kReward / 2, kReward / 2 - 1000);
    const std::vector<Block> branch = make_branch(main[1].get_hash(), 2, 11, 3, 37, {pay}, 1000);
    std::string err;
    ::testing::internal::CaptureStdout();
    for (const Block& b : main) ASSERT_TRUE(chain.add_block(b, err)) << err;
    for (size_t i = 0; i + 1 < branch.size(); ++i) ASSERT_TRUE(chain.add_block(branch[i], err)) << err;

    rpc::RpcServer server(0, "127.0.0.1");
    server.blockchain = &chain;
    auto call = [&](const std::string& method, const rpc::JsonValue& params) {
        rpc::RpcRequest request{method, params, ""};
        return server.handle_rpc_request(request, "127.0.0.1").to_json();
    };
    // What each read answers at rest, before the switch and (from a chain fed the new branch alone) after it.
    struct Read {
        std::string method;
        rpc::JsonValue params;
    };
    std::vector<Read> reads{{"getblockcount", rpc::JsonValue()},
                            {"getbestblockhash", rpc::JsonValue()},
                            {"getblockhash", rpc::JsonValue(5.0)}};
    for (int k = 1; k <= 3; ++k) {
        reads.push_back({"getaddressinfo", rpc::JsonValue(test_key(k).address)});
        reads.push_back({"getbalance", rpc::JsonValue::parse(R"({"address":")" + test_key(k).address + R"("})")});
    }
    std::vector<std::string> before, after;
    for (const Read& r : reads) before.push_back(call(r.method, r.params));
    {
        TempDir fresh_dir;
        Blockchain fresh(fresh_dir.path());
        ASSERT_TRUE(fresh.initialize(kGenesisMessage));
        for (const Block& b : {main[0], main[1]}) ASSERT_TRUE(fresh.add_block(b, err)) << err;
        for (const Block& b : branch) ASSERT_TRUE(fresh.add_block(b, err)) << err;
        rpc::RpcServer fresh_server(0, "127.0.0.1");
        fresh_server.blockchain = &fresh;
        for (const Read& r : reads) {
            rpc::RpcRequest request{r.method, r.params, ""};
            after.push_back(fresh_server.handle_rpc_request(request, "127.0.0.1").to_json());
        }
    }
    for (size_t i = 0; i < reads.size(); ++i) {
        if (reads[i].method != "getblockhash") {
            ASSERT_NE(before[i], after[i]) << reads[i].method;
        }
    }

    // 40 ms after each of the 14 blocks the replay connects.
    std::atomic<int> replay_phase{0};  // 0 not started, 1 running, 2 its last block connected
    Access::set_replay_hook(chain, [&](size_t position) {
        replay_phase = position + 1 == branch.size() + 3 ? 2 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    });
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> during{0}, total{0}, odd{0};
    std::vector<std::string> odd_answers;
    std::mutex odd_mutex;
    std::vector<std::thread> readers;
    // Four readers, three of them starting with getaddressinfo (whose values once came from two states).
    for (size_t first : {0, 3, 5, 7}) {
        readers.emplace_back([&, first] {
            for (size_t i = first; !stop.load(); i = (i + 1) % reads.size()) {
                const bool issued_during = replay_phase.load() == 1;
                const std::string answer = call(reads[i].method, reads[i].params);
                // Issued and answered while the replay still had blocks to connect.
                if (issued_during && replay_phase.load() == 1) ++during;
                ++total;
                if (answer != before[i] && answer != after[i]) {
                    ++odd;
                    std::lock_guard<std::mutex> lock(odd_mutex);
                    if (odd_answers.size() < 5) odd_answers.push_back(reads[i].method + " " + answer);
                }
            }
        });
    }
    ASSERT_TRUE(chain.add_block(branch.back(), err)) << err;
    stop = true;
    for (std::thread& t : readers) t.join();
    Access::set_replay_hook(chain, nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_NE(out.find("REORG: fork at height 2, disconnecting 10 block(s), connecting 11 block(s)"), std::string::npos)
        << out;
    EXPECT_EQ(replay_phase.load(), 2);
    EXPECT_GE(during.load(), 10u) << "of " << total.load() << " reads";
    EXPECT_EQ(odd.load(), 0u) << "of " << total.load() << " reads, e.g. "
                              << (odd_answers.empty() ? std::string() : odd_answers.front());
    for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(call(reads[i].method, reads[i].params), after[i]);
}

// ---- competing branches from several clients --------------------------------------------------------------

// Two branches on a common prefix, submitted at once by JSON-RPC clients and by peers, while other clients
// submit transactions and read balances. Afterwards the chain, the balances and the unspent outputs are
// those of a fresh node fed the winning branch in order, and every valid transaction was pooled with its
// true fee. ZELMOR_LONG_TESTS makes the branches longer.
TEST(ReorgConcurrency, CompetingBranchesFromRpcAndPeersEndAsTheWinningBranchAlone) {
    const bool long_mode = std::getenv("ZELMOR_LONG_TESTS") != nullptr;
    const uint32_t length = long_mode ? 40 : 6;
    const std::vector<Block> prefix = cached_main_chain(kCache, 12);  // pays key 1

    // Both branches spend block 1's coinbase, to different keys; the heavier one (b) wins.
    const auto [coin, coin_out] = coinbase_of(prefix[0]);
    const Transaction to_a = spend(test_key(1), coin, coin_out, test_key(2), kReward - 1000);
    const Transaction to_b = spend(test_key(1), coin, coin_out, test_key(3), kReward - 1000);
    const std::vector<Block> a = make_branch(prefix.back().get_hash(), 12, length, 6, 41, {to_a}, 1000);
    const std::vector<Block> b = make_branch(prefix.back().get_hash(), 12, length + 1, 7, 42, {to_b}, 1000);

    // Transactions valid on either branch: each spends one more coinbase of the prefix, and has a child.
    std::vector<Transaction> payments;
    for (size_t i = 1; i < prefix.size(); ++i) {
        const auto [c, c_out] = coinbase_of(prefix[i]);
        const Transaction parent = spend(test_key(1), c, c_out, test_key(4), kReward - 1000);
        payments.push_back(parent);
        payments.push_back(spend(test_key(4), OutPoint(parent.get_txid(), 0), parent.outputs[0], test_key(5),
                                 kReward - 2000));
    }

    testing::ChainNode n("127.0.3.10");
    for (const Block& block : prefix) {
        std::string err;
        ASSERT_TRUE(n.chain.add_block(block, err)) << err;
    }
    ASSERT_TRUE(n.node.start());
    rpc::RpcServer server{0, "127.0.0.1"};
    server.blockchain = &n.chain;
    server.mempool = &n.pool;
    server.network = &n.node.net;
    auto call = [&](const std::string& method, const std::string& params) {
        rpc::RpcRequest request;
        request.method = method;
        request.params = rpc::JsonValue::parse(params);
        request.id = "1";
        return server.handle_rpc_request(request, "127.0.0.1").to_json();
    };
    auto hex = [](const std::vector<uint8_t>& bytes) { return "[\"" + crypto::bytes_to_hex(bytes) + "\"]"; };

    const std::vector<std::string> peer_ips = {"127.0.3.11", "127.0.3.12"};
    std::vector<testing::ScriptedPeer> peers;
    for (const std::string& ip : peer_ips) {
        peers.push_back(n.node.connect_from(ip));
        ASSERT_TRUE(peers.back().send_version(7600, 0));
        ASSERT_TRUE(peers.back().expect(network::MessageType::VERSION));
        peers.back().send(network::MessageType::VERACK);
    }

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::atomic<bool> stop{false};
    std::atomic<int> odd_balances{0};
    std::vector<std::string> refused_payments;
    std::mutex refused_mutex;
    std::vector<std::thread> clients;
    // Blocks through JSON-RPC (a, then b) and through the peers (b, then a), all at once.
    clients.emplace_back([&] {
        for (const Block& block : a) call("submitblock", hex(block.serialize()));
    });
    clients.emplace_back([&] {
        for (const Block& block : b) call("submitblock", hex(block.serialize()));
    });
    clients.emplace_back([&] {
        for (const Block& block : b) peers[0].send(network::MessageType::BLOCK, block.serialize());
    });
    clients.emplace_back([&] {
        for (const Block& block : a) peers[1].send(network::MessageType::BLOCK, block.serialize());
    });
    // Transactions, each parent before its child, each offered twice.
    clients.emplace_back([&] {
        for (int round = 0; round < 2; ++round) {
            for (const Transaction& tx : payments) {
                const std::string reply = call("sendrawtransaction", hex(tx.serialize()));
                if (reply.find("\"accepted\":true") == std::string::npos &&
                    reply.find("Transaction already in mempool") == std::string::npos) {
                    std::lock_guard<std::mutex> lock(refused_mutex);
                    refused_payments.push_back(reply);
                }
            }
        }
    });
    // Readers: key 1 holds the eleven coinbases of the prefix before either branch spends block 1's, and
    // ten of them after; nothing in between is a state of any chain.
    const std::vector<uint8_t> key1 = test_key(1).pubkey_hash;
    for (int r = 0; r < 2; ++r) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                const int64_t balance = n.chain.utxo_set.get_balance(key1);
                if (balance != 12 * kReward && balance != 11 * kReward) ++odd_balances;
                call("getblockchaininfo", "[]");
            }
        });
    }
    for (size_t i = 0; i < 5; ++i) clients[i].join();
    const bool settled = testing::wait_for(
        [&] { return n.chain.get_chain_state().best_hash == b.back().get_hash(); }, std::chrono::seconds(120));
    stop = true;
    for (size_t i = 5; i < clients.size(); ++i) clients[i].join();
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settled) << "tip at height " << n.chain.get_chain_state().height;
    EXPECT_EQ(odd_balances.load(), 0);
    EXPECT_TRUE(refused_payments.empty()) << (refused_payments.empty() ? "" : refused_payments.front());

    // No peer was charged for an honest block.
    const std::vector<network::PeerInfo> table = n.node.net.get_peer_info();
    for (const std::string& ip : peer_ips) {
        auto info = std::find_if(table.begin(), table.end(), [&](const network::PeerInfo& p) { return p.address == ip; });
        ASSERT_NE(info, table.end()) << ip << " is still connected";
        EXPECT_EQ(info->misbehavior, 0u) << ip;
        EXPECT_FALSE(info->banned) << ip;
    }

    TempDir fresh_dir;
    Blockchain fresh(fresh_dir.path());
    ASSERT_TRUE(fresh.initialize(kGenesisMessage));
    std::string err;
    for (const auto* blocks : {&prefix, &b}) {
        for (const Block& block : *blocks) ASSERT_TRUE(fresh.add_block(block, err)) << err;
    }
    const ChainState got = n.chain.get_chain_state();
    const ChainState want = fresh.get_chain_state();
    EXPECT_EQ(got.best_hash, want.best_hash);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.total_supply, want.total_supply);
    EXPECT_EQ(serialized(n.chain.utxo_set), serialized(fresh.utxo_set));
    for (int k = 1; k <= 7; ++k) {
        EXPECT_EQ(n.chain.utxo_set.get_balance(test_key(k).pubkey_hash), fresh.utxo_set.get_balance(test_key(k).pubkey_hash))
            << "key " << k;
    }
    EXPECT_EQ(Access::tx_index(n.chain), Access::tx_index(fresh));
    EXPECT_EQ(Access::address_index(n.chain), Access::address_index(fresh));
    EXPECT_EQ(Access::pubkey_index(n.chain), Access::pubkey_index(fresh));
    for (const Block& block : a) EXPECT_TRUE(n.chain.has_block(block.get_hash())) << "a stays as a side branch";

    // Every payment is pooled with its true fee: 1,000 units each.
    for (const Transaction& tx : payments) EXPECT_TRUE(n.pool.get_transaction(tx.get_txid()));
    EXPECT_EQ(n.pool.get_stats().total_fees, static_cast<int64_t>(payments.size()) * 1000);
}

}  // namespace
}  // namespace zelmor
