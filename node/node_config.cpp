#include "node/node_config.h"

#include "platform/atomic_file.h"
#include "platform/socket.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace zelmor {
namespace config_parse {

std::optional<uint64_t> parse_whole(const std::string& text, uint64_t max) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint16_t> parse_port(const std::string& text) {
    const std::optional<uint64_t> n = parse_whole(text, 65535);
    if (!n || *n == 0) return std::nullopt;
    return static_cast<uint16_t>(*n);
}

bool is_loopback_address(const std::string& address) {
    // Read as the address it is, not by its text: a name that begins with "127." may resolve anywhere.
    if (address == "localhost") return true;
    const std::optional<uint32_t> ip = platform::parse_ipv4(address);
    return ip && (*ip >> 24) == 127;
}

bool parse_seed(const std::string& entry, std::string& host, uint16_t& port) {
    const size_t colon = entry.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string name = entry.substr(0, colon);
    if (name.find_first_of(" \t\r\n") != std::string::npos) return false;
    const std::optional<uint16_t> p = parse_port(entry.substr(colon + 1));
    if (!p) return false;
    host = name;
    port = *p;
    return true;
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

constexpr const char* kExpectFlag = "1, true, 0 or false";
constexpr const char* kExpectPort = "a port from 1 to 65535";
constexpr const char* kExpectCount = "a whole number from 0 to 4294967295";
constexpr const char* kExpectSeed = "host:port with a port from 1 to 65535, e.g. 127.0.0.1:8333";

// A value the reader cannot use: `expected` says what it should have been.
struct BadValue {
    std::string expected;
};

// A word such as "yes" or "on" would otherwise read as false and turn the setting off without a word.
bool flag_value(const std::string& v) {
    if (v == "1" || v == "true") return true;
    if (v == "0" || v == "false") return false;
    throw BadValue{kExpectFlag};
}

uint32_t count_value(const std::string& v) {
    const std::optional<uint64_t> n = config_parse::parse_whole(v, 0xFFFFFFFFull);
    if (!n) throw BadValue{kExpectCount};
    return static_cast<uint32_t>(*n);
}

uint16_t port_value(const std::string& v) {
    const std::optional<uint16_t> p = config_parse::parse_port(v);
    if (!p) throw BadValue{kExpectPort};
    return *p;
}

// A path as the file gives it: "~" is the home directory, and a relative path is taken from the
// file's own folder rather than from wherever the node happens to be started.
std::string file_path(const std::string& value, const std::filesystem::path& folder) {
    const std::string expanded = NodeConfig::expand_home(value);
    const std::filesystem::path p(expanded);
    if (p.is_absolute() || folder.empty()) return expanded;
    return (folder / p).lexically_normal().string();
}

// Applies one key=value pair; unknown keys are ignored. Throws BadValue.
void apply_key(NodeConfig& c, const std::string& key, const std::string& value, const std::filesystem::path& folder) {
    if (key == "datadir") c.datadir = file_path(value, folder);
    else if (key == "p2p_bind") c.p2p_bind = value;
    else if (key == "port" || key == "p2p_port") c.p2p_port = port_value(value);
    else if (key == "rpc_bind") c.rpc_bind = value;
    else if (key == "rpcport" || key == "rpc_port") c.rpc_port = port_value(value);
    else if (key == "rpcuser") c.rpc_user = value;
    else if (key == "rpcpassword") c.rpc_password = value;
    else if (key == "rpctlscert" || key == "rpc_tls_cert") c.rpc_tls_cert = file_path(value, folder);
    else if (key == "rpctlskey" || key == "rpc_tls_key") c.rpc_tls_key = file_path(value, folder);
    else if (key == "listen") c.listen = flag_value(value);
    else if (key == "discover") c.discover = flag_value(value);
    else if (key == "maxconnections" || key == "max_peers") c.max_connections = count_value(value);
    else if (key == "addnode") {
        std::string host;
        uint16_t port = 0;
        if (!config_parse::parse_seed(value, host, port)) throw BadValue{kExpectSeed};
        c.add_nodes.push_back(value);
    }
    else if (key == "mining") c.mining = flag_value(value);
    else if (key == "miningaddress") c.mining_address = value;
    else if (key == "mempoolsize") c.mempool_size = static_cast<uint64_t>(count_value(value)) * 1048576ull;
    else if (key == "dbcache") c.db_cache = static_cast<uint64_t>(count_value(value)) * 1048576ull;
    else if (key == "bantime") c.ban_time = count_value(value);
    else if (key == "network") c.testnet = value == "testnet";
    else if (key == "testnet") c.testnet = flag_value(value);
    else if (key == "loglevel") c.log_level = value;
    else if (key == "logfile") c.log_file = file_path(value, folder);
}

// What the setting holds now, for the warning that keeps it.
std::string current_value(const NodeConfig& c, const std::string& key) {
    if (key == "maxconnections" || key == "max_peers") return std::to_string(c.max_connections);
    if (key == "mempoolsize") return std::to_string(c.mempool_size / 1048576ull);
    if (key == "dbcache") return std::to_string(c.db_cache / 1048576ull);
    if (key == "bantime") return std::to_string(c.ban_time);
    if (key == "listen") return c.listen ? "1" : "0";
    if (key == "discover") return c.discover ? "1" : "0";
    if (key == "mining") return c.mining ? "1" : "0";
    if (key == "testnet") return c.testnet ? "1" : "0";
    return "";
}

bool is_port_key(const std::string& key) {
    return key == "port" || key == "p2p_port" || key == "rpcport" || key == "rpc_port";
}

// Why the address a listener is given cannot be bound, saying what to write instead; empty when it
// can. Both listeners take a dotted IPv4 address only (the P2P one also "0.0.0.0" or nothing, for
// every interface), so a port inside it or an IPv6 address is refused here, before anything starts,
// rather than after the other listener and the chain have.
std::string bind_problem(const char* what, const std::string& address, bool empty_means_all, const char* option,
                         const char* key, const char* port_option, const char* port_key) {
    if (address.empty() ? empty_means_all : platform::parse_ipv4(address).has_value()) return "";
    const std::string named = std::string("the ") + what + " bind address '" + address + "' (" + option + " or " + key +
                              "=)";
    if (address.empty()) return named + " is empty: give an IPv4 address such as 127.0.0.1";
    const size_t colon = address.rfind(':');
    if (colon != std::string::npos && address.find(':') == colon && platform::parse_ipv4(address.substr(0, colon)) &&
        config_parse::parse_port(address.substr(colon + 1))) {
        return named + " holds a port: give the address alone, " + option + " " + address.substr(0, colon) +
               ", and the port with " + port_option + " " + address.substr(colon + 1) + " (or " + port_key + "=)";
    }
    if (address.find(':') != std::string::npos)
        return named + " is not an IPv4 address: this node listens on IPv4 only (127.0.0.1 for this machine)";
    return named + " is not an IPv4 address: give four numbers from 0 to 255 such as 127.0.0.1";
}

}  // namespace

bool NodeConfig::load_from_file(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) return false;
    std::error_code ignored;
    const std::filesystem::path folder = std::filesystem::absolute(path, ignored).parent_path();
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
            apply_key(*this, key, value, folder);
        } catch (const BadValue& bad) {
            // A port the node cannot use would put it somewhere nobody looks for it: it does not start.
            if (is_port_key(key)) {
                file_errors.push_back(key + "=" + value + " in " + path + ": expected " + bad.expected);
            } else if (key == "addnode") {
                std::cerr << "[Config] Warning: addnode=" << value << " in " << path << " ignored: expected "
                          << bad.expected << std::endl;
            } else {
                std::cerr << "[Config] Warning: cannot parse value for key '" << key << "': expected "
                          << bad.expected << ", got '" << value << "'; keeping " << current_value(*this, key)
                          << std::endl;
            }
        }
    }
    datadir = expand_home(datadir);
    if (!log_file.empty()) log_file = expand_home(log_file);
    return true;
}

std::vector<std::string> NodeConfig::start_problems() const {
    std::vector<std::string> problems = file_errors;
    // An empty folder name (an unset variable in a script) would put the chain in the filesystem
    // root and the peer file in the current folder.
    if (datadir.empty())
        problems.push_back("the data directory is empty: name the folder for the chain with --datadir (or datadir= "
                           "in the configuration file), e.g. --datadir ~/.zelmor");
    // Zero is what a wrapped or missing port comes to; the system would pick a random one.
    if (p2p_port == 0) problems.push_back("the P2P port is 0: set port= in the file or --port to a port from 1 to 65535");
    if (rpc_port == 0)
        problems.push_back("the RPC port is 0: set rpcport= in the file or --rpcport to a port from 1 to 65535");
    if (std::string why = bind_problem("P2P", p2p_bind, true, "--bind", "p2p_bind", "--port", "port"); !why.empty())
        problems.push_back(why);
    if (std::string why = bind_problem("RPC", rpc_bind, false, "--rpcbind", "rpc_bind", "--rpcport", "rpcport");
        !why.empty())
        problems.push_back(why);
    if (!rpc_user.empty() && rpc_password.empty())
        problems.push_back("rpcuser=" + rpc_user +
                           " is set without rpcpassword, so any password would do: add rpcpassword=<a long random "
                           "password> to the configuration file, or remove rpcuser to run without authentication");
    if (rpc_tls_cert.empty() != rpc_tls_key.empty())
        problems.push_back(std::string(rpc_tls_cert.empty() ? "rpctlskey" : "rpctlscert") + " is set without " +
                           (rpc_tls_cert.empty() ? "rpctlscert" : "rpctlskey") +
                           ", and RPC over TLS needs both: name the PEM certificate (rpctlscert=) and its private key "
                           "(rpctlskey=), or remove both to serve plain HTTP");
    return problems;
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
