// The full node as one object: owns the chain, the memory pool, the peer-to-peer network
// and the JSON-RPC server, starts them in order and stops them in reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/uint256.h"
#include "node/node_config.h"
#include "platform/file_lock.h"

namespace zelmor {

// Figures the status display prints. Fields from the chain come from one ChainState copy.
struct NodeStats {
    uint32_t height = 0;
    uint256 best_block_hash;
    uint64_t peer_count = 0;
    uint64_t mempool_tx_count = 0;
    uint64_t mempool_bytes = 0;
    int64_t total_supply = 0;
    uint32_t best_block_bits = 0;
    double network_hashrate = 0.0;
    bool syncing = false;
    uint32_t sync_progress = 0;
};

}  // namespace zelmor

namespace zelmor {

class Blockchain;
class Mempool;
struct Transaction;
struct Block;
namespace network {
class NetworkManager;
}
namespace rpc {
class RpcServer;
}

// Owns the four core components exclusively and releases them in reverse order of creation
// (RPC server, network, mempool, chain). Holds no lock of its own: each component guards
// its own data, and the hooks below run on the network's threads.
//
// Calling order: construct, start once, get_stats any number of times, stop, destroy.
class Node {
public:
    explicit Node(const NodeConfig& config);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    bool start();
    // Stops the RPC server (draining its connections), then the network (joining its
    // threads), then saves the chain state and the snapshot. False when either could not be
    // saved (reported on standard error): the program must not claim a clean shutdown then.
    bool stop();

    NodeStats get_stats() const;
    bool submit_transaction(const Transaction& tx, std::string& error);

    void on_block_received(const Block& block);
    void on_transaction_received(const Transaction& tx);
    void on_peer_connected(const std::string& peer);
    void on_peer_disconnected(const std::string& peer);
    void process_new_block(const Block& block);
    void process_new_transaction(const Transaction& tx);
    void start_initial_sync();

    bool is_running() const { return running.load(); }
    const NodeConfig& get_config() const { return config; }

private:
    friend struct NodeTestAccess;

    NodeConfig config;
    // Held from start until the node is destroyed, after the chain: one node per data directory.
    platform::FileLock datadir_lock;
    std::unique_ptr<Mempool> mempool;  // outlives the chain, which follows it
    std::unique_ptr<Blockchain> blockchain;
    std::unique_ptr<network::NetworkManager> network;
    std::unique_ptr<rpc::RpcServer> rpc_server;
    std::atomic<bool> running{false};
    std::atomic<bool> syncing{false};
};

}  // namespace zelmor
