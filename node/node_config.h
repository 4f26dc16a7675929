// Settings of the full node: defaults, the key=value configuration file and its writer.
#pragma once

#include <cstdint>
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

    // False only when the file cannot be opened (nothing changes then). Bad values print a
    // "[Config] Warning" line on stderr and keep the field's previous value.
    bool load_from_file(const std::string& path);

    // Writes the commented reference layout; false when the file cannot be created.
    bool save_to_file(const std::string& path) const;

    // A leading "~" becomes $HOME (or %USERPROFILE%); anything else is returned unchanged.
    static std::string expand_home(const std::string& path);

    // Test-network ports and data directory, applied only to values still at their defaults.
    void apply_network_defaults();
};

namespace config_parse {

// Decimal integer by strtol rules on a 32-bit long: optional sign, digits, trailing text
// ignored. Throws std::invalid_argument("stoi") without digits, std::out_of_range("stoi")
// outside the signed 32-bit range.
int32_t parse_int32(const std::string& text);

// Decimal integer by strtoul rules on a 32-bit unsigned long: a leading minus wraps modulo
// 2^32. Throws std::invalid_argument("stoul") without digits, std::out_of_range("stoul")
// when the magnitude exceeds 4,294,967,295.
uint32_t parse_uint32(const std::string& text);

// A count from the file: parse_uint32, except that a minus sign is refused with
// std::out_of_range("a count cannot be negative") instead of wrapping.
uint32_t parse_count(const std::string& text);

}  // namespace config_parse
}  // namespace zelmor
