#include "node/node.h"
#include "node/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "core/node_refusals.h"
#include "core/script.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"
#include "support/fault_env.h"
#include "platform/socket.h"
#include "support/loopback.h"
#include "support/scripted_peer.h"

namespace fs = std::filesystem;
using zelmor::Node;
using zelmor::NodeConfig;

namespace zelmor {
struct NodeTestAccess {
    static Blockchain& chain(Node& node) { return *node.blockchain; }
    static Mempool& pool(Node& node) { return *node.mempool; }
};
}  // namespace zelmor

namespace {

fs::path temp_dir(const std::string& tag) {
    fs::path p = fs::temp_directory_path() / ("zelmor_node_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    return p;
}

NodeConfig local_config(const fs::path& dir) {
    NodeConfig c;
    c.datadir = dir.string();
    c.p2p_bind = "127.0.0.1";
    c.p2p_port = zelmor::test::free_loopback_port();
    c.rpc_port = zelmor::test::free_loopback_port();
    return c;
}

TEST(NodeObject, ConnectionSplit) {
    struct Case {
        uint64_t max_connections, inbound, outbound;
    };
    const Case cases[] = {{125, 117, 8}, {20, 12, 8}, {5, 1, 5}, {0, 1, 0}, {9, 1, 8}};
    fs::path dir = temp_dir("split");
    for (const auto& tc : cases) {
        NodeConfig c = local_config(dir);
        c.max_connections = tc.max_connections;
        Node node(c);
        EXPECT_EQ(node.get_config().max_inbound, tc.inbound) << tc.max_connections;
        EXPECT_EQ(node.get_config().max_outbound, tc.outbound) << tc.max_connections;
    }
    fs::remove_all(dir);
}

// A data directory the node cannot have stops it before it builds or writes anything: no chain files in
// the filesystem root, no peer file in the current folder.
TEST(NodeObject, DataDirectoryItCannotUseStopsTheNodeWritingNothing) {
    const fs::path dir = temp_dir("blocked");
    const fs::path cwd = dir / "cwd";
    fs::create_directories(cwd);
    { std::ofstream(dir / "file") << "x"; }
    struct Case {
        std::string datadir;
        std::string warning;  // empty: none before the refusal
    };
    const Case cases[] = {
        {"", ""},  // an unset variable in a script
        {(dir / "file" / "sub").string(),
         "[Node] Warning: could not create data directory '" + (dir / "file" / "sub").string() + "': Not a directory\n"},
        {(dir / "file").string(),  // a file where the folder should be
         "[Node] Warning: could not create data directory '" + (dir / "file").string() + "': Not a directory\n"},
    };
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd);  // a relative name would land here
    for (const Case& c : cases) {
        SCOPED_TRACE("datadir '" + c.datadir + "'");
        NodeConfig config = local_config(c.datadir);
        testing::internal::CaptureStderr();
        EXPECT_THROW(Node node(config), std::runtime_error);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.warning);
        EXPECT_TRUE(fs::is_empty(cwd));
        EXPECT_EQ(fs::file_size(dir / "file"), 1u);
    }
    fs::current_path(old_cwd);
    fs::remove_all(dir);
}

// The node's threads print while it runs: capture through the logger's tee, which serialises
// every write, rather than by swapping std::cout's buffer under them.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(NodeObject, StartStatsAndStopOnce) {
    fs::path dir = temp_dir("run");
    fs::create_directories(dir);
    const fs::path log = dir / "captured.log";
    zelmor::Logger::get().set_log_file(log.string());
    {
        Node node(local_config(dir));
        ASSERT_TRUE(node.start());
        EXPECT_TRUE(node.is_running());
        zelmor::NodeStats s = node.get_stats();
        EXPECT_EQ(s.height, 0u);
        EXPECT_FALSE(s.best_block_hash.is_zero());
        EXPECT_EQ(s.network_hashrate, 0.0);  // height 0
        EXPECT_NE(s.best_block_bits, 0u);
        EXPECT_FALSE(s.syncing);
        EXPECT_EQ(s.sync_progress, 100u);
        node.stop();
        EXPECT_FALSE(node.is_running());
    }  // destruction does not stop a second time
    zelmor::Logger::get().set_log_file("");
    const std::string text = read_file(log);
    EXPECT_NE(text.find("ZELMOR CORE NODE\nZelmor Core v10.1.0 - Full Node\n" + std::string(40, '=') +
                        "\n\n[Node] Initializing blockchain...\n"),
              std::string::npos);
    EXPECT_NE(text.find("[Node] Blockchain initialized at height 0\n"), std::string::npos);
    // On loopback, running without credentials is what the bundled miner and wallet need: no advice to set
    // them, only what to do before RPC listens beyond this machine.
    EXPECT_NE(text.find("[Node] RPC without authentication on 127.0.0.1 (this machine only), as the miner and the "
                        "wallet need it. Before RPC listens beyond loopback (--rpcbind), set rpcuser= and "
                        "rpcpassword= in the config file, and give the miner and the wallet a node of their own "
                        "without them.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("RPC authentication not configured"), std::string::npos);
    size_t first = text.find("[Node] Shutting down Zelmor Core...");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("[Node] Shutting down Zelmor Core...", first + 1), std::string::npos);
    EXPECT_LT(text.find("[Node] Saving blockchain state..."), text.find("[Node] Zelmor Core stopped."));

    // A restart on the same directory finds the stored chain at the same tip.
    {
        Node again(local_config(dir));
        ASSERT_TRUE(again.start());
        EXPECT_EQ(again.get_stats().height, 0u);
        again.stop();
    }
    fs::remove_all(dir);
}

// A shutdown that cannot save the chain state says so and reports failure, so the program does not claim a
// clean stop. The store is closed under the running node and its disk is full when the stop saves.
TEST(NodeObject, StopReportsAFailedSave) {
    fs::path dir = temp_dir("full");
    fs::create_directories(dir);
    const fs::path log = dir / "captured.log";
    zelmor::testsupport::FaultEnv disk;
    zelmor::Logger::get().set_log_file(log.string());
    {
        Node node(local_config(dir));
        ASSERT_TRUE(node.start());
        zelmor::Blockchain& chain = zelmor::NodeTestAccess::chain(node);
        zelmor::BlockchainTestAccess::close_store(chain);
        zelmor::BlockchainTestAccess::set_env(chain, &disk);
        disk.set_space(0);
        EXPECT_FALSE(node.stop());
        disk.unlimited();
        EXPECT_TRUE(chain.save_state()) << "space is back";
    }
    zelmor::Logger::get().set_log_file("");
    EXPECT_NE(read_file(log).find("[Node] ERROR: Failed to save blockchain state!\n"), std::string::npos);
    fs::remove_all(dir);
}

// A port another program holds ends the start: the node does not run on, and it leaves nothing of
// itself listening (the P2P port is free again after a failed RPC bind).
TEST(NodeObject, PortHeldByAnotherProgramFailsTheStart) {
    fs::path dir = temp_dir("taken");
    fs::create_directories(dir);
    const fs::path log = dir / "captured.log";
    zelmor::platform::Socket held = zelmor::platform::listen_tcp("127.0.0.1", 0, 4);
    ASSERT_TRUE(held);
    const uint16_t taken = zelmor::platform::local_endpoint(held)->port;
    struct Case {
        bool rpc_taken;
        std::string reason;
    };
    const Case cases[] = {
        {true, "[RPC] Failed to bind to 127.0.0.1:" + std::to_string(taken) +
                   ": Address already in use (another program may hold it: choose another port with --rpcport)\n"
                   "[Node] Failed to start RPC server!\n"},
        {false, "[Network] Bind failed on 127.0.0.1:" + std::to_string(taken) +
                    ": Address already in use (another program may hold it: choose another port with --port)\n"
                    "[Node] Failed to start network!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rpc_taken ? "RPC port taken" : "P2P port taken");
        fs::remove(log);
        NodeConfig config = local_config(dir);
        (c.rpc_taken ? config.rpc_port : config.p2p_port) = taken;
        zelmor::Logger::get().set_log_file(log.string());
        {
            Node node(config);
            EXPECT_FALSE(node.start());
            EXPECT_FALSE(node.is_running());
            if (c.rpc_taken) {
                zelmor::platform::Socket again = zelmor::platform::listen_tcp("127.0.0.1", config.p2p_port, 4);
                EXPECT_TRUE(again) << "the network still holds its port";
            }
        }
        zelmor::Logger::get().set_log_file("");
        EXPECT_NE(read_file(log).find(c.reason), std::string::npos) << read_file(log);
    }
    fs::remove_all(dir);
}

// A seed entry the network cannot dial is skipped with a line that says what it should be; it neither
// ends the start with a parser's text nor vanishes without a word.
TEST(NodeObject, SeedEntriesItCannotUseAreSkippedWithAMessage) {
    fs::path dir = temp_dir("seed");
    NodeConfig c = local_config(dir);
    c.add_nodes = {"no-colon-entry", "127.0.0.1:abc", "127.0.0.1:0"};
    {
        Node node(c);
        testing::internal::CaptureStderr();
        const bool started = node.start();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(started);
        for (const std::string& entry : c.add_nodes)
            EXPECT_NE(err.find("[Node] Seed node '" + entry +
                               "' skipped: expected host:port with a port from 1 to 65535\n"),
                      std::string::npos)
                << err;
        EXPECT_EQ(err.find("stoi"), std::string::npos);
        node.stop();
    }
    fs::remove_all(dir);
}

// The node's own submission and its transaction hook go through the one admission path, each keeping what
// it says: submission finds parents on the chain only; the hook is silent for a coinbase and for what the
// pool holds, and otherwise names the transaction and the outcome.
TEST(NodeObject, SubmissionAndTransactionHookSayWhatTheyDid) {
    using zelmor::testsupport::spend;
    using zelmor::testsupport::test_key;
    namespace refusal = zelmor::refusal;
    const std::vector<zelmor::Block> blocks =
        zelmor::testsupport::cached_main_chain(ZELMOR_BINARY_DIR "/test-fixtures", 2);
    auto coin = [&](int h) { return zelmor::OutPoint(blocks[h - 1].transactions[0].get_txid(), 0); };
    auto coin_out = [&](int h) { return blocks[h - 1].transactions[0].outputs[0]; };
    const int64_t value = coin_out(1).value;
    const zelmor::Transaction parent = spend(test_key(1), coin(1), coin_out(1), test_key(2), value - 10'000);
    const zelmor::Transaction child =
        spend(test_key(2), zelmor::OutPoint(parent.get_txid(), 0), parent.outputs[0], test_key(3), value - 30'000);
    const zelmor::Transaction rival = spend(test_key(1), coin(1), coin_out(1), test_key(3), value - 5'000);
    const zelmor::Transaction forged = spend(test_key(7), coin(2), coin_out(2), test_key(7), value - 5'000);
    const zelmor::Transaction& coinbase = blocks[1].transactions[0];

    fs::path dir = temp_dir("admission");
    {
        Node node(local_config(dir));
        ASSERT_TRUE(node.start());
        for (const zelmor::Block& b : blocks) {
            std::string err;
            ASSERT_TRUE(zelmor::NodeTestAccess::chain(node).add_block(b, err)) << err;
        }
        std::string error;
        EXPECT_FALSE(node.submit_transaction(coinbase, error));
        EXPECT_EQ(error, refusal::kCoinbaseInPool);
        error.clear();
        EXPECT_TRUE(node.submit_transaction(parent, error));
        EXPECT_EQ(error, "");
        EXPECT_FALSE(node.submit_transaction(child, error));
        EXPECT_EQ(error, refusal::kMissingInput);
        EXPECT_FALSE(node.submit_transaction(parent, error));
        EXPECT_EQ(error, refusal::kAlreadyInPool);

        auto hook = [&](const zelmor::Transaction& tx) {
            testing::internal::CaptureStderr();
            node.process_new_transaction(tx);
            return testing::internal::GetCapturedStderr();
        };
        auto received = [](const zelmor::Transaction& tx) {
            return "[Node] Received new transaction: " + tx.get_txid().to_hex().substr(0, 16) + "...\n";
        };
        EXPECT_EQ(hook(child), received(child) + "[Node] Transaction added to mempool (fee: 20000)\n");
        EXPECT_EQ(hook(child), "");
        EXPECT_EQ(hook(coinbase), "");
        // Named before it is judged: the lines the judging itself prints come after the name.
        const std::string said = hook(forged);
        const std::string verdict = "[Node] Transaction rejected (blockchain validation): Invalid signature\n";
        EXPECT_EQ(said.rfind(received(forged), 0), 0u) << said;
        EXPECT_NE(said.find("[Transaction] Signature verification failed"), std::string::npos) << said;
        EXPECT_EQ(said.size() - said.rfind(verdict), verdict.size()) << said;
        EXPECT_EQ(hook(rival),
                  received(rival) + "[Node] Transaction rejected (mempool): Input already spent in mempool\n");
        node.stop();
    }
    fs::remove_all(dir);
}

// Two payments are pooled; a peer sends block X (without them), which becomes the tip, then block Y =
// [coinbase, A, B] on the same parent, which is only stored beside the tip. Y confirms nothing: the node
// keeps A and B pooled for its next block. Once Y's branch overtakes, the active chain holds them.
TEST(NodeObject, BlockFromAPeerOnASideBranchLeavesItsPaymentsPooled) {
    using zelmor::testsupport::build_block;
    using zelmor::testsupport::spend;
    using zelmor::testsupport::test_key;
    using zelmor::network::MessageType;
    const std::vector<zelmor::Block> blocks =
        zelmor::testsupport::cached_main_chain(ZELMOR_BINARY_DIR "/test-fixtures", 2);
    auto coin = [&](int h) { return zelmor::OutPoint(blocks[h - 1].transactions[0].get_txid(), 0); };
    auto coin_out = [&](int h) { return blocks[h - 1].transactions[0].outputs[0]; };
    const int64_t value = coin_out(1).value;
    const zelmor::Transaction a = spend(test_key(1), coin(1), coin_out(1), test_key(2), value - 10'000);
    const zelmor::Transaction b = spend(test_key(1), coin(2), coin_out(2), test_key(3), value - 10'000);
    const zelmor::uint256 parent = blocks[1].get_hash();
    const std::string miner = test_key(4).address;
    const zelmor::Block x = build_block(parent, 3, miner, {}, 0, 1);
    const zelmor::Block y = build_block(parent, 3, miner, {a, b}, 20'000, 2);
    const zelmor::Block z = build_block(y.get_hash(), 4, miner, {}, 0, 2);

    fs::path dir = temp_dir("side_branch_pool");
    {
        NodeConfig config = local_config(dir);
        config.p2p_bind = "127.0.4.10";
        config.p2p_port = zelmor::testing::free_port(config.p2p_bind);
        Node node(config);
        ASSERT_TRUE(node.start());
        zelmor::Blockchain& chain = zelmor::NodeTestAccess::chain(node);
        zelmor::Mempool& pool = zelmor::NodeTestAccess::pool(node);
        for (const zelmor::Block& block : blocks) {
            std::string err;
            ASSERT_TRUE(chain.add_block(block, err)) << err;
        }
        for (const zelmor::Transaction& tx : {a, b}) {
            std::string error;
            ASSERT_TRUE(node.submit_transaction(tx, error)) << error;
        }
        auto pooled = [&] {
            const std::vector<zelmor::uint256> next = pool.get_txids_for_block(1'000'000);
            return std::set<zelmor::uint256>(next.begin(), next.end());
        };
        const std::set<zelmor::uint256> payments = {a.get_txid(), b.get_txid()};
        ASSERT_EQ(pooled(), payments);

        zelmor::testing::ScriptedPeer peer("127.0.4.11", config.p2p_bind, config.p2p_port);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(zelmor::testing::complete_inbound_handshake(peer, 7700));
        // The node handles one peer's messages in order: the answer to a PING after the blocks comes once
        // every block before it has been taken and reported.
        auto send_and_settle = [&](const zelmor::Block& block, uint8_t tag) {
            ASSERT_TRUE(peer.send(MessageType::BLOCK, block.serialize()));
            const std::vector<uint8_t> nonce(8, tag);
            ASSERT_TRUE(peer.send(MessageType::PING, nonce));
            for (;;) {
                std::optional<zelmor::network::Message> pong = peer.expect(MessageType::PONG, std::chrono::seconds(30));
                ASSERT_TRUE(pong) << "no answer to the PING";
                if (pong->payload == nonce) break;
            }
            ASSERT_TRUE(chain.has_block(block.get_hash()));
        };
        testing::internal::CaptureStdout();
        send_and_settle(x, 1);
        send_and_settle(y, 2);
        EXPECT_EQ(chain.get_chain_state().best_hash, x.get_hash());
        EXPECT_EQ(pooled(), payments) << "a block beside the tip took the payments out of the pool";

        send_and_settle(z, 3);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("[Node] Block accepted from network: height=3 hash=" + y.get_hash().to_hex().substr(0, 16)),
                  std::string::npos)
            << said;
        EXPECT_EQ(chain.get_chain_state().best_hash, z.get_hash());
        EXPECT_TRUE(pooled().empty()) << "the active chain holds them now";
        node.stop();
    }
    fs::remove_all(dir);
}

}  // namespace
