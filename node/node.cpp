#include "node/node.h"

#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "chain/admission.h"
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/log_line.h"
#include "core/node_refusals.h"
#include "core/block.h"
#include "core/transaction.h"
#include "net/network.h"
#include "node/logger.h"
#include "node/status_display.h"
#include "platform/terminal.h"
#include "rpc/rpc_server.h"

namespace zelmor {
namespace {

const char* const kGenesisMessage = "Zelmor Network Genesis Block - Encrypted Messaging for All";

void peer_connected_line(const std::string& peer) {
    log_line(std::cerr, "[Node] Peer connected: ", peer);
}

void peer_disconnected_line(const std::string& peer) {
    log_line(std::cerr, "[Node] Peer disconnected: ", peer);
}

}  // namespace

Node::Node(const NodeConfig& cfg) : config(cfg) {
    config.datadir = NodeConfig::expand_home(config.datadir);
    // Every path of the chain, the snapshot, the lock and the peer file is the data directory plus
    // a name: without a folder they would land in the filesystem root and the current folder.
    if (config.datadir.empty())
        throw std::runtime_error("the data directory is empty: name the folder for the chain with --datadir");
    // The system's reason ("Permission denied"), not the library's wording around it. A node that
    // has no data directory of its own stops here, before it creates or writes anything else.
    std::error_code datadir_error;
    std::filesystem::create_directories(config.datadir, datadir_error);
    if (!datadir_error && !std::filesystem::is_directory(config.datadir, datadir_error) && !datadir_error)
        datadir_error = std::make_error_code(std::errc::not_a_directory);
    if (datadir_error) {
        std::cerr << "[Node] Warning: could not create data directory '" << config.datadir
                  << "': " << datadir_error.message() << std::endl;
        throw std::runtime_error("the node needs a data directory it can create and write: give --datadir a "
                                 "folder this user can use");
    }
    Logger::get().set_level(config.log_level);
    if (!config.log_file.empty()) {
        std::string log_path = NodeConfig::expand_home(config.log_file);
        std::filesystem::path parent = std::filesystem::path(log_path).parent_path();
        if (!parent.empty()) {
            std::error_code ignored;
            std::filesystem::create_directories(parent, ignored);
        }
        Logger::get().set_log_file(log_path);
    }
    if (config.max_inbound == 117 && config.max_outbound == 8) {
        uint64_t n = config.max_connections;
        config.max_inbound = std::max<uint64_t>(n, 9) - 8;
        config.max_outbound = std::min<uint64_t>(n, 8);
    }
    // Members are released in reverse order if a later constructor throws.
    mempool = std::make_unique<Mempool>(config.mempool_size);
    blockchain = std::make_unique<Blockchain>(config.datadir, mempool.get());
    network = std::make_unique<network::NetworkManager>(config.p2p_port, config.p2p_bind, config.datadir,
                                                        config.max_inbound, config.max_outbound, config.ban_time);
    rpc_server = std::make_unique<rpc::RpcServer>(config.rpc_port, config.rpc_bind);
}

Node::~Node() {
    if (running.load()) stop();
    rpc_server.reset();
    network.reset();
    blockchain.reset();
    mempool.reset();
}

bool Node::start() {
    // The program entry has refused these already; a node built some other way refuses them too.
    const std::vector<std::string> problems = config.start_problems();
    for (const std::string& problem : problems) std::cerr << "[Node] " << problem << std::endl;
    if (!problems.empty()) return false;

    std::cout << "ZELMOR CORE NODE\n";
    std::cout << "Zelmor Core v10.1.0 - Full Node\n";
    std::cout << std::string(40, '=') << "\n\n";
    std::cout << "[Node] Initializing blockchain..." << std::endl;
    // A second node on the same data directory would only meet the chain store's own lock, in the
    // store's words; this says what it means.
    std::string lock_error;
    switch (datadir_lock.acquire(config.datadir + "/.lock", lock_error)) {
        case platform::FileLock::Result::locked:
            break;
        case platform::FileLock::Result::busy:
            std::cerr << "[Node] The data directory " << config.datadir
                      << " is in use by another zelmord: stop that node, or give this one its own --datadir"
                      << std::endl;
            return false;
        case platform::FileLock::Result::failed:
            std::cerr << "[Node] Cannot lock the data directory " << config.datadir << ": " << lock_error
                      << " (is it writable by this user?)" << std::endl;
            return false;
    }
    if (!blockchain->initialize(kGenesisMessage)) {
        std::cerr << "[Node] Failed to initialize blockchain!" << std::endl;
        return false;
    }
    std::cout << "[Node] Blockchain initialized at height " << blockchain->get_chain_state().height << std::endl;

    network::NetworkCallbacks callbacks;
    callbacks.on_block = [this](const Block& block) { on_block_received(block); };
    callbacks.on_transaction = [this](const Transaction& tx) { on_transaction_received(tx); };
    callbacks.on_peer_connected = peer_connected_line;
    callbacks.on_peer_disconnected = [this](const std::string& peer) {
        // Bounded per period: a flood of connections must not flood the log.
        if (network->may_log_disconnection()) peer_disconnected_line(peer);
    };
    network->set_blockchain(blockchain.get());
    network->set_mempool(mempool.get());
    network->set_rpc_port(config.rpc_port);

    std::cout << "[Node] Starting network services (listen=" << (config.listen ? "yes" : "no") << ")..." << std::endl;
    // The network drops the callbacks, and with them their hold on this node, when its stop() returns.
    if (!network->start(config.listen, std::move(callbacks))) {
        std::cerr << "[Node] Failed to start network!" << std::endl;
        return false;
    }
    if (!config.add_nodes.empty()) {
        std::cout << "[Node] Adding seed nodes..." << std::endl;
        for (const auto& entry : config.add_nodes) {
            std::string host;
            uint16_t port = 0;
            if (config_parse::parse_seed(entry, host, port)) {
                network->add_seed_node(host, port);
            } else {
                std::cerr << "[Node] Seed node '" << entry
                          << "' skipped: expected host:port with a port from 1 to 65535" << std::endl;
            }
        }
    }

    std::cout << "[Node] Starting RPC server on port " << config.rpc_port << "..." << std::endl;
    rpc_server->blockchain = blockchain.get();
    rpc_server->mempool = mempool.get();
    rpc_server->network = network.get();
    if (!config.rpc_user.empty() || !config.rpc_password.empty()) {
        rpc_server->rpc_user = config.rpc_user;
        rpc_server->rpc_password = config.rpc_password;
        std::cout << "[Node] RPC authentication enabled (user: " << config.rpc_user << ")\n";
    } else if (config_parse::is_loopback_address(config.rpc_bind)) {
        // The bundled miner and wallet send no credentials: on loopback, running without them is the
        // intended set-up, and advice to set them would lock those programs out.
        std::cout << "[Node] RPC without authentication on " << config.rpc_bind
                  << " (this machine only), as the miner and the wallet need it. Before RPC listens beyond "
                     "loopback (--rpcbind), set rpcuser= and rpcpassword= in the config file, and give the miner "
                     "and the wallet a node of their own without them."
                  << std::endl;
    } else {
        // Standard error, so that a service manager that drops the dashboard still keeps it.
        std::cerr << "[Node] WARNING: RPC authentication not configured. Set rpcuser= and rpcpassword= in your "
                     "config file."
                  << std::endl;
    }
    // TLS that was asked for and cannot be had stops the node: it never serves plain HTTP instead,
    // where a password would travel in clear.
    if (!config.rpc_tls_cert.empty() && !config.rpc_tls_key.empty() &&
        !rpc_server->set_tls(config.rpc_tls_cert, config.rpc_tls_key)) {
        std::cerr << "[Node] RPC over TLS is configured but could not be set up (see above): the node does not "
                     "serve plain HTTP instead. Fix rpctlscert/rpctlskey, or remove both to serve plain HTTP."
                  << std::endl;
        network->stop();
        return false;
    }
    // Without its RPC port the node would leave the miner and the wallets talking to
    // whatever holds that port: it does not run at all.
    if (!rpc_server->start()) {
        std::cerr << "[Node] Failed to start RPC server!" << std::endl;
        network->stop();
        return false;
    }

    running = true;
    std::cout << "[Node] Zelmor Core is running!" << std::endl;
    std::cout << "[Node] Data directory: " << config.datadir << std::endl;
    std::cout << "[Node] P2P Port: " << config.p2p_port << std::endl;
    std::cout << "[Node] Network: " << (config.testnet ? "TESTNET" : "MAINNET") << std::endl;
    std::cout << std::endl;
    return true;
}

bool Node::stop() {
    std::cout << "\n[Node] Shutting down Zelmor Core..." << std::endl;
    running = false;
    // Nothing may call into the chain once it is being saved: the RPC server drains its
    // connections first, then the network joins its threads.
    if (rpc_server) rpc_server->stop();
    if (network) network->stop();
    std::cout << "[Node] Saving blockchain state..." << std::endl;
    const bool state_saved = blockchain->save_state();
    if (!state_saved) std::cerr << "[Node] ERROR: Failed to save blockchain state!" << std::endl;
    const bool snapshot_saved = blockchain->save_snapshot();
    if (!snapshot_saved) std::cerr << "[Node] ERROR: Failed to save the chain-state snapshot!" << std::endl;
    std::cout << "[Node] Zelmor Core stopped." << std::endl;
    return state_saved && snapshot_saved;
}

NodeStats Node::get_stats() const {
    NodeStats stats;
    ChainState state = blockchain->get_chain_state();
    stats.height = state.height;
    stats.best_block_hash = state.best_hash;
    stats.total_supply = state.total_supply;
    stats.peer_count = network->get_peer_count();
    MempoolStats pool = mempool->get_stats();
    stats.mempool_tx_count = pool.count;
    stats.mempool_bytes = pool.total_bytes;
    if (auto header = blockchain->get_block_header(state.best_hash)) {
        stats.best_block_bits = header->bits;
        uint64_t now = static_cast<uint64_t>(std::time(nullptr));
        if (state.height != 0 && header->timestamp + 60 >= now)
            stats.network_hashrate = blockchain->estimate_network_hashrate(10);
    }
    stats.syncing = syncing.load();
    stats.sync_progress = 100;
    return stats;
}

bool Node::submit_transaction(const Transaction& tx, std::string& error) {
    // Only the chain's unspent outputs: a child of a pooled transaction is refused for its missing input.
    const AdmissionRules rules{AdmissionRules::Known::unchecked, AdmissionRules::Parents::none};
    Admission a = admit_transaction(*blockchain, *mempool, tx, rules);
    if (a.verdict != AdmissionVerdict::accepted) {
        error = a.error();
        return false;
    }
    network->broadcast_transaction(tx);
    return true;
}

void Node::on_block_received(const Block& block) {
    log_line(std::cout, "[Node] Block accepted from network: height=", block.height,
             " hash=", block.get_hash().to_hex().substr(0, 16), "...");
    mempool->remove_block_transactions(block);
}

void Node::on_transaction_received(const Transaction& tx) {
    // A coinbase is never pooled and a pooled transaction is not judged again: neither says anything.
    // Anything else is named before it is judged, ahead of what the judging prints.
    const AdmissionRules rules{AdmissionRules::Known::pooled, AdmissionRules::Parents::pooled};
    const Admission a = admit_transaction(*blockchain, *mempool, tx, rules, [&tx] {
        log_line(std::cerr, "[Node] Received new transaction: ", tx.get_txid().to_hex().substr(0, 16), "...");
    });
    if (a.verdict == AdmissionVerdict::accepted) {
        log_line(std::cerr, "[Node] Transaction added to mempool (fee: ", a.fee, ")");
    } else if (a.by_chain()) {
        log_line(std::cerr, "[Node] Transaction rejected (blockchain validation): ", a.error());
    } else if (a.verdict == AdmissionVerdict::refused && a.why->kind != TxRefusal::already_in_pool) {
        log_line(std::cerr, "[Node] Transaction rejected (mempool): ", a.error());
    }
}

void Node::on_peer_connected(const std::string& peer) { peer_connected_line(peer); }
void Node::on_peer_disconnected(const std::string& peer) { peer_disconnected_line(peer); }
void Node::process_new_block(const Block& block) { on_block_received(block); }
void Node::process_new_transaction(const Transaction& tx) { on_transaction_received(tx); }
void Node::start_initial_sync() { syncing = false; }

}  // namespace zelmor

void print_stats(const zelmor::Node& node) {
    zelmor::NodeStats stats = node.get_stats();
    zelmor::platform::clear_screen();
    zelmor::display::write_stats(std::cout, stats);
    std::cout.flush();
}
