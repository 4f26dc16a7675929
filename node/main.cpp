// zelmord: the full node's program entry.
#include <chrono>
#include <filesystem>
#include <optional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "node/logger.h"
#include "node/node.h"
#include "node/node_config.h"
#include "node/status_display.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace {

std::unique_ptr<zelmor::Node> g_node;

const char* const kRule =
    "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";

// Thrown for an option value that is not a number; main ends with exit code 1.
struct BadOptionValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void bad_value(const std::string& option, const std::string& value, const char* expected) {
    throw BadOptionValue("invalid value for " + option + ": '" + value + "' (expected " + expected + ")");
}

// A port the node can bind and announce: 1 to 65535, never a wrapped or ephemeral one.
uint16_t option_port(const std::string& option, const std::string& value) {
    const std::optional<uint16_t> port = zelmor::config_parse::parse_port(value);
    if (!port) bad_value(option, value, "a port from 1 to 65535");
    return *port;
}

// A count is never negative: -5 must not become 18446744073709551611 connections.
uint64_t option_count(const std::string& option, const std::string& value) {
    const std::optional<uint64_t> n = zelmor::config_parse::parse_whole(value, 0xFFFFFFFFull);
    if (!n) bad_value(option, value, "a whole number from 0 to 4294967295");
    return *n;
}

// A seed node the network can dial; anything else would be dropped without a word.
std::string option_seed(const std::string& option, const std::string& value) {
    std::string host;
    uint16_t port = 0;
    if (!zelmor::config_parse::parse_seed(value, host, port))
        bad_value(option, value, "host:port with a port from 1 to 65535, e.g. 127.0.0.1:8333");
    return value;
}

// Sleeps up to `seconds`, returning early once a shutdown was requested. A SIGHUP meanwhile
// reopens the log file here, on the main thread: the handler itself only sets a flag.
void wait_unless_stopping(int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!zelmor::platform::stop_requested() && std::chrono::steady_clock::now() < until) {
        if (zelmor::platform::take_reopen_request()) zelmor::Logger::get().reopen();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool is_loopback(const std::string& address) { return zelmor::config_parse::is_loopback_address(address); }

enum class ParseOutcome { run, exit_ok, exit_error };

ParseOutcome parse_arguments(int argc, char* argv[], zelmor::NodeConfig& config, bool& rpcbind_given) {
    // First pass: only the first --config/--conf that has a value is read.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--config" || arg == "--conf") && i + 1 < argc) {
            std::string path = argv[i + 1];
            if (!config.load_from_file(path)) {
                std::cerr << "❌ Failed to open config file: " << path << std::endl;
                return ParseOutcome::exit_error;
            }
            std::cout << "✓ Loaded config: " << path << std::endl;
            break;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto has_value = [&] { return i + 1 < argc; };
        auto unknown = [&] {
            std::cerr << "Unknown option: " << arg << std::endl;
            std::cerr << "Use --help for usage information" << std::endl;
            return ParseOutcome::exit_error;
        };
        if (arg == "--help" || arg == "-h") {
            print_help();
            return ParseOutcome::exit_ok;
        } else if (arg == "--testnet") {
            config.testnet = true;
            config.apply_network_defaults();
        } else if (arg == "--nolisten") {
            config.listen = false;
        } else if (arg == "--config" || arg == "--conf" || arg == "--datadir" || arg == "--bind" ||
                   arg == "--port" || arg == "--p2pport" || arg == "--rpcbind" || arg == "--rpcport" ||
                   arg == "--addnode" || arg == "--maxconnections" || arg == "--loglevel" || arg == "--logfile") {
            if (!has_value()) {
                if (arg == "--config" || arg == "--conf") continue;  // a trailing --config is ignored
                std::cerr << "Missing value for " << arg << std::endl;
                std::cerr << "Use --help for usage information" << std::endl;
                return ParseOutcome::exit_error;
            }
            std::string value = argv[++i];
            if (arg == "--config" || arg == "--conf") continue;  // read by the first pass
            if (arg == "--datadir") config.datadir = value;
            else if (arg == "--bind") config.p2p_bind = value;
            else if (arg == "--port" || arg == "--p2pport") config.p2p_port = option_port(arg, value);
            else if (arg == "--rpcbind") {
                config.rpc_bind = value;
                rpcbind_given = true;
            } else if (arg == "--rpcport") config.rpc_port = option_port(arg, value);
            else if (arg == "--addnode") config.add_nodes.push_back(option_seed(arg, value));
            else if (arg == "--maxconnections") config.max_connections = option_count(arg, value);
            else if (arg == "--loglevel") {
                if (!zelmor::Logger::is_level_name(value))
                    throw BadOptionValue("invalid value for --loglevel: '" + value +
                                         "' (expected debug, info, warning or error)");
                config.log_level = value;
            }
            else if (arg == "--logfile") config.log_file = value;
        } else {
            return unknown();
        }
    }
    return ParseOutcome::run;
}

// RPC follows a specific P2P bind address only when RPC credentials are set; an
// unauthenticated server never moves off its own address by implication.
void apply_rpc_bind_rule(zelmor::NodeConfig& config, bool rpcbind_given) {
    bool credentials = !config.rpc_user.empty() || !config.rpc_password.empty();
    if (!rpcbind_given && !config.p2p_bind.empty() && config.p2p_bind != "0.0.0.0" &&
        config.p2p_bind != "127.0.0.1") {
        if (credentials) {
            config.rpc_bind = config.p2p_bind;
        } else {
            std::cerr << "[Node] RPC stays on " << config.rpc_bind << ": set rpcuser and rpcpassword to serve RPC on "
                      << config.p2p_bind << std::endl;
        }
    }
    if (!is_loopback(config.rpc_bind) && !credentials) {
        std::cerr << "[Node] WARNING: RPC bound to " << config.rpc_bind
                  << " without authentication; anyone who can reach it controls this node's RPC" << std::endl;
    }
}

// Whether and where peers can reach this node: a node bound to a loopback address listens, but
// only for peers on this machine.
std::string listen_text(const zelmor::NodeConfig& config) {
    if (!config.listen) return "No (local node)";
    if (config.p2p_bind.empty() || config.p2p_bind == "0.0.0.0") return "Yes (public node)";
    if (is_loopback(config.p2p_bind)) return "Yes (this machine only: " + config.p2p_bind + ")";
    return "Yes (on " + config.p2p_bind + ")";
}

void print_summary(const zelmor::NodeConfig& config) {
    std::cout << "Network:          " << (config.testnet ? "TESTNET" : "MAINNET") << std::endl;
    std::cout << "Data Directory:   " << config.datadir << std::endl;
    std::cout << "P2P Bind:         " << config.p2p_bind << ":" << config.p2p_port << std::endl;
    std::cout << "RPC Bind:         " << config.rpc_bind << ":" << config.rpc_port
              << (is_loopback(config.rpc_bind) ? " (local only)" : " (reachable from the network)") << std::endl;
    std::cout << "Listen:           " << listen_text(config) << std::endl;
    std::cout << "Max Connections:  " << config.max_connections << std::endl;
    std::cout << "Log Level:        " << config.log_level << std::endl;
    if (!config.add_nodes.empty()) {
        std::cout << "Seed Nodes:       ";
        for (size_t i = 0; i < config.add_nodes.size(); ++i) std::cout << (i ? ", " : "") << config.add_nodes[i];
        std::cout << std::endl;
    }
    std::cout << kRule << std::endl << std::endl;
}

int run(int argc, char* argv[]) {
    zelmor::platform::set_console_utf8();
    zelmor::platform::install_stop_signals();
    zelmor::platform::install_reopen_signal();  // log rotation: SIGHUP reopens the log file
    zelmor::platform::ignore_sigpipe();
    zelmor::platform::use_node_allocator_settings();

    zelmor::NodeConfig config;
    bool rpcbind_given = false;
    try {
        switch (parse_arguments(argc, argv, config, rpcbind_given)) {
            case ParseOutcome::exit_ok: return 0;
            case ParseOutcome::exit_error: return 1;
            case ParseOutcome::run: break;
        }
    } catch (const BadOptionValue& e) {
        std::cerr << "❌ Error: " << e.what() << std::endl;
        return 1;
    }

    config.datadir = zelmor::NodeConfig::expand_home(config.datadir);
    if (!config.log_file.empty()) config.log_file = zelmor::NodeConfig::expand_home(config.log_file);
    zelmor::Logger::get().set_level(config.log_level);
    // An unknown name from the file was reported just now; from here on the node and its
    // summary use the level in force, and nothing reports it a second time.
    if (!zelmor::Logger::is_level_name(config.log_level)) config.log_level = "info";

    // Settings the node must not run with end the program here, before anything listens and
    // before anything is written: not even the log file or its folder.
    const std::vector<std::string> problems = config.start_problems();
    for (const std::string& problem : problems) std::cerr << "❌ Error: " << problem << std::endl;
    if (!problems.empty()) return 1;

    if (!config.log_file.empty()) {
        // The log's folder may be inside a data directory that this start creates: made now, the
        // file holds the whole start, summary included.
        const std::filesystem::path parent = std::filesystem::path(config.log_file).parent_path();
        std::error_code ignored;
        if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
        zelmor::Logger::get().set_log_file(config.log_file);
    }

    print_banner();
    std::cout << "Starting Zelmor Core Node..." << std::endl;
    std::cout << kRule << std::endl;
    apply_rpc_bind_rule(config, rpcbind_given);
    print_summary(config);

    try {
        g_node = std::make_unique<zelmor::Node>(config);
        if (!g_node->start()) {
            std::cerr << "❌ Failed to start node!" << std::endl;
            return 1;
        }
        std::cout << "✓ Zelmor Core node started successfully!" << std::endl;
        std::cout << "✓ RPC server listening on port " << config.rpc_port << std::endl;
        if (config.listen)
            std::cout << "✓ P2P server listening on port " << config.p2p_port << std::endl;
        else
            std::cout << "✓ P2P server not listening (outbound connections only)" << std::endl;
        if (!config.add_nodes.empty()) std::cout << "✓ Connecting to seed nodes..." << std::endl;
        std::cout << "\nInitializing dashboard display..." << std::endl;

        wait_unless_stopping(2);
        if (!zelmor::platform::stop_requested()) {
            zelmor::platform::clear_screen();
            print_stats(*g_node);
        }
        while (g_node->is_running() && !zelmor::platform::stop_requested()) {
            wait_unless_stopping(5);
            if (zelmor::platform::stop_requested()) break;
            print_stats(*g_node);
        }
        if (zelmor::platform::stop_requested() && g_node->is_running()) {
            std::cout << "\n\nShutting down Zelmor Core gracefully..." << std::endl;
            if (!g_node->stop()) {
                std::cerr << "❌ Error: the chain state could not be saved at shutdown" << std::endl;
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "❌ Error: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "\n✓ Zelmor Core shut down successfully" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    int code = run(argc, argv);
    // The node goes before the logger, so that its last lines still reach the log file.
    g_node.reset();
    return code;
}
