// Settings of the full node: defaults, the key=value configuration file and its writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelmor {

// A plain copyable record. The program entry fills it (defaults, then at most one file,
// then the command line) and the node keeps its own copy.
struct NodeConfig {
    std::string datadir = "~/.zelmor";
    std::string p2p_bind = "0.0.0.0";
    uint16_t p2p_port = 8333;
    std::string rpc_bind = "127.0.0.1";
    uint16_t rpc_port = 8332;
    std::string rpc_user;
    std::string rpc_password;
    std::string rpc_tls_cert;
    std::string rpc_tls_key;
    bool listen = true;
    bool discover = true;  // kept and written; nothing reads it
    uint64_t max_connections = 125;
    uint64_t max_inbound = 117;  // derived by the node from max_connections
    uint64_t max_outbound = 8;   // derived by the node from max_connections
    std::vector<std::string> add_nodes;
    bool mining = false;            // kept and written; nothing reads it
    std::string mining_address;     // kept and written; nothing reads it
    uint64_t mempool_size = 300ull * 1024 * 1024;
    uint64_t db_cache = 450ull * 1024 * 1024;  // kept; nothing reads it
    uint32_t ban_time = 86400;
    bool testnet = false;
    std::string log_level = "info";
    std::string log_file;

    // Settings of the configuration file that the node refuses to run with (a port that is not a
    // whole number from 1 to 65535, or a list entry it cannot use), each a sentence that names the
    // file, the key and what to write instead. Filled by load_from_file.
    std::vector<std::string> file_errors;

    // False only when the file cannot be opened (nothing changes then). A number that cannot be
    // read prints a "[Config] Warning" line on stderr and keeps the field's previous value; a port
    // that cannot be read goes into file_errors. Relative paths (datadir, logfile, rpctlscert,
    // rpctlskey) are taken from the file's own folder, so the node reads the same files from
    // wherever it is started.
    bool load_from_file(const std::string& path);

    // Why the node must not start with these settings, one sentence each, saying what to do:
    // the file's errors, an empty data directory, a port of 0, rpcuser without rpcpassword, and
    // only one of the two TLS files. A node never runs less safely or elsewhere than it was
    // configured. Empty when it may start.
    std::vector<std::string> start_problems() const;

    // Writes the commented reference layout; false when the file cannot be created.
    bool save_to_file(const std::string& path) const;

    // A leading "~" becomes $HOME (or %USERPROFILE%); anything else is returned unchanged.
    static std::string expand_home(const std::string& path);

    // Test-network ports and data directory, applied only to values still at their defaults.
    void apply_network_defaults();
};

namespace config_parse {

// A whole decimal number from 0 to `max`: digits only, no sign, blank or trailing text.
std::optional<uint64_t> parse_whole(const std::string& text, uint64_t max);

// A port the node can bind and announce: a whole number from 1 to 65535.
std::optional<uint16_t> parse_port(const std::string& text);

// An address that only this machine reaches: an IPv4 address in 127.0.0.0/8, or "localhost".
bool is_loopback_address(const std::string& address);

// A seed node "host:port": a host without blanks, a colon, a port from 1 to 65535. The host is
// what comes before the last colon.
bool parse_seed(const std::string& entry, std::string& host, uint16_t& port);

}  // namespace config_parse
}  // namespace zelmor
