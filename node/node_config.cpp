#include "node/node_config.h"

#include "platform/atomic_file.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace zelmor {
namespace config_parse {
namespace {

// Shared scanner for both parsers: whitespace, sign, decimal magnitude (saturated above
// 2^33 so that no arithmetic overflows), and whether any digit was seen.
struct Scanned {
    bool negative = false;
    bool digits = false;
    uint64_t magnitude = 0;
};

Scanned scan_decimal(const std::string& text) {
    Scanned s;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        s.negative = text[i] == '-';
        ++i;
    }
    constexpr uint64_t kCap = 1ull << 33;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        s.digits = true;
        if (s.magnitude < kCap) s.magnitude = s.magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return s;
}

}  // namespace

int32_t parse_int32(const std::string& text) {
    Scanned s = scan_decimal(text);
    if (!s.digits) throw std::invalid_argument("stoi");
    if (s.negative ? s.magnitude > 2147483648ull : s.magnitude > 2147483647ull)
        throw std::out_of_range("stoi");
    int64_t v = s.negative ? -static_cast<int64_t>(s.magnitude) : static_cast<int64_t>(s.magnitude);
    return static_cast<int32_t>(v);
}

uint32_t parse_uint32(const std::string& text) {
    Scanned s = scan_decimal(text);
    if (!s.digits) throw std::invalid_argument("stoul");
    if (s.magnitude > 0xFFFFFFFFull) throw std::out_of_range("stoul");
    uint32_t v = static_cast<uint32_t>(s.magnitude);
    return s.negative ? static_cast<uint32_t>(0u - v) : v;
}

uint32_t parse_count(const std::string& text) {
    if (scan_decimal(text).negative) throw std::out_of_range("a count cannot be negative");
    return parse_uint32(text);
}

}  // namespace config_parse

namespace {

std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

bool parse_flag(const std::string& v) { return v == "1" || v == "true"; }

uint16_t parse_port(const std::string& v) {
    return static_cast<uint16_t>(static_cast<uint32_t>(config_parse::parse_int32(v)) & 0xFFFFu);
}

uint64_t parse_mib(const std::string& v) {
    return static_cast<uint64_t>(config_parse::parse_count(v)) * 1048576ull;
}

// Applies one key=value pair; unknown keys are ignored. Throws the parser's exception.
void apply_key(NodeConfig& c, const std::string& key, const std::string& value) {
    if (key == "datadir") c.datadir = value;
    else if (key == "p2p_bind") c.p2p_bind = value;
    else if (key == "port" || key == "p2p_port") c.p2p_port = parse_port(value);
    else if (key == "rpc_bind") c.rpc_bind = value;
    else if (key == "rpcport" || key == "rpc_port") c.rpc_port = parse_port(value);
    else if (key == "rpcuser") c.rpc_user = value;
    else if (key == "rpcpassword") c.rpc_password = value;
    else if (key == "rpctlscert" || key == "rpc_tls_cert") c.rpc_tls_cert = value;
    else if (key == "rpctlskey" || key == "rpc_tls_key") c.rpc_tls_key = value;
    else if (key == "listen") c.listen = parse_flag(value);
    else if (key == "discover") c.discover = parse_flag(value);
    else if (key == "maxconnections" || key == "max_peers") c.max_connections = config_parse::parse_count(value);
    else if (key == "addnode") c.add_nodes.push_back(value);
    else if (key == "mining") c.mining = parse_flag(value);
    else if (key == "miningaddress") c.mining_address = value;
    else if (key == "mempoolsize") c.mempool_size = parse_mib(value);
    else if (key == "dbcache") c.db_cache = parse_mib(value);
    else if (key == "bantime") c.ban_time = config_parse::parse_count(value);
    else if (key == "network") c.testnet = value == "testnet";
    else if (key == "testnet") c.testnet = parse_flag(value);
    else if (key == "loglevel") c.log_level = value;
    else if (key == "logfile") c.log_file = value;
}

}  // namespace

bool NodeConfig::load_from_file(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key.empty() || value.empty()) continue;
        try {
            apply_key(*this, key, value);
        } catch (const std::exception& e) {
            std::cerr << "[Config] Warning: cannot parse value for key '" << key << "': " << e.what()
                      << std::endl;
        }
    }
    datadir = expand_home(datadir);
    if (!log_file.empty()) log_file = expand_home(log_file);
    return true;
}

bool NodeConfig::save_to_file(const std::string& path) const {
    std::ostringstream out;
    auto flag = [](bool b) { return b ? "1" : "0"; };
    out << "# Zelmor Network Configuration (auto-generated)\n\n";
    out << "# Storage\n" << "datadir=" << datadir << "\n\n";
    out << "# P2P Network\n" << "p2p_bind=" << p2p_bind << "\n" << "p2p_port=" << p2p_port << "\n\n";
    out << "# RPC bind address \xE2\x80\x94 mirrors p2p_bind if not explicitly set\n";
    out << "rpc_bind=" << rpc_bind << "\n" << "rpcport=" << rpc_port << "\n";
    out << "# SEC-5: RPC authentication (strongly recommended)\n"
        << "# rpcuser=<username>\n"
        << "# rpcpassword=<strong-password>\n";
    if (!rpc_user.empty()) out << "rpcuser=" << rpc_user << "\n";
    if (!rpc_password.empty()) out << "rpcpassword=" << rpc_password << "\n";
    out << "# SEC-7: TLS paths (optional \xE2\x80\x94 requires cert+key PEM files)\n"
        << "# rpctlscert=/path/to/rpc.crt\n"
        << "# rpctlskey=/path/to/rpc.key\n";
    if (!rpc_tls_cert.empty()) out << "rpctlscert=" << rpc_tls_cert << "\n";
    if (!rpc_tls_key.empty()) out << "rpctlskey=" << rpc_tls_key << "\n";
    out << "\n" << "# Connections\n" << "listen=" << flag(listen) << "\n" << "discover=" << flag(discover)
        << "\n" << "maxconnections=" << max_connections << "\n\n";
    out << "# Mining\n" << "mining=" << flag(mining) << "\n";
    if (!mining_address.empty()) out << "miningaddress=" << mining_address << "\n";
    out << "\n";
    out << "# Network mode\n" << "network=" << (testnet ? "testnet" : "mainnet") << "\n\n";
    out << "# Security\n" << "bantime=" << ban_time << "\n\n";
    out << "# Logging\n" << "loglevel=" << log_level << "\n";
    if (!log_file.empty()) out << "logfile=" << log_file << "\n";
    out << "\n";
    for (const auto& node : add_nodes) out << "addnode=" << node << "\n";
    // Never rewritten in place nor put in the place of a device, and readable
    // by its owner only: it can hold the RPC password.
    return platform::replaceable_path(path) && platform::write_file_atomically(path, out.str(), 0600);
}

std::string NodeConfig::expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    if (!home) return path;
    return std::string(home) + path.substr(1);
}

void NodeConfig::apply_network_defaults() {
    if (!testnet) return;
    if (p2p_port == 8333) p2p_port = 18333;
    if (rpc_port == 8332) rpc_port = 18332;
    if (datadir == "~/.zelmor") datadir = "~/.zelmor/testnet";
}

}  // namespace zelmor
