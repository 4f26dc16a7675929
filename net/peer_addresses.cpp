#include "net/network.h"

#include "net/network_log.h"
#include "platform/atomic_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace zelmor::network {
namespace {

constexpr const char* kPeerFileName = "peers.dat";
constexpr const char* kPeerFileComment = "# Zelmor peer list";

std::string peer_file_in(const std::string& data_dir) {
    return data_dir.empty() ? std::string(kPeerFileName) : data_dir + "/" + kPeerFileName;
}

// The port part of "host:port", converted as std::stoi does (leading blanks
// and a sign allowed, stops at the first non-digit); empty when stoi fails.
std::optional<int> stoi_port(const std::string& text) {
    try {
        return std::stoi(text, nullptr, 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Splits at the last ':' and converts the port as above, kept in 16 bits.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::optional<int> p = stoi_port(text.substr(colon + 1));
    if (!p) return false;
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(*p);
    return true;
}

// What kind of IPv4 space an address belongs to, for deciding which learnt
// addresses are worth keeping.
enum class AddressKind { public_, loopback, private_, unusable };

AddressKind classify(const std::array<uint8_t, 4>& ip) {
    if (ip[0] == 0) return AddressKind::unusable;                          // unspecified
    if (ip[0] >= 224 && ip[0] <= 239) return AddressKind::unusable;        // multicast
    if (ip == std::array<uint8_t, 4>{255, 255, 255, 255}) return AddressKind::unusable;  // broadcast
    if (ip[0] == 169 && ip[1] == 254) return AddressKind::unusable;        // link-local
    if (ip[0] == 127) return AddressKind::loopback;
    if (ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) || (ip[0] == 192 && ip[1] == 168))
        return AddressKind::private_;
    return AddressKind::public_;
}

AddressKind classify_text(const std::string& text) {
    std::optional<uint32_t> ip = platform::parse_ipv4(text);
    if (!ip) return AddressKind::public_;  // a host name: treated as the public network
    return classify({static_cast<uint8_t>(*ip >> 24), static_cast<uint8_t>(*ip >> 16),
                     static_cast<uint8_t>(*ip >> 8), static_cast<uint8_t>(*ip)});
}

// Learnt addresses of loopback or private space are only meaningful to a
// peer on the same kind of network (a test net on 127.x, a LAN).
bool acceptable_learnt_address(const std::array<uint8_t, 4>& ip, AddressKind sender) {
    AddressKind kind = classify(ip);
    switch (kind) {
        case AddressKind::unusable: return false;
        case AddressKind::public_: return true;
        default: return kind == sender;
    }
}

// Writes the book to path through the atomic writer, so a crash never leaves
// a truncated list behind. The list is not secret: readable as before.
bool write_file_atomically(const std::string& path, const std::string& content) {
    return platform::write_file_atomically(path, content, 0644);
}

}  // namespace

// ---- the book -----------------------------------------------------------------

void NetworkManager::book_put(const std::string& key, const PeerAddress& entry) {
    auto it = known_addresses.find(key);
    if (it != known_addresses.end()) {
        if (!it->second.source_group.empty()) --source_counts_[it->second.source_group];
        it->second = entry;
    } else {
        known_addresses.emplace(key, entry);
        book_pos_[key] = book_keys_.size();
        book_keys_.push_back(key);
    }
    if (!entry.source_group.empty()) ++source_counts_[entry.source_group];
}

void NetworkManager::book_erase(const std::string& key) {
    auto it = known_addresses.find(key);
    if (it == known_addresses.end()) return;
    if (!it->second.source_group.empty()) {
        auto count = source_counts_.find(it->second.source_group);
        if (count != source_counts_.end() && --count->second == 0) source_counts_.erase(count);
    }
    known_addresses.erase(it);
    // Swap-remove from the key index.
    const size_t pos = book_pos_[key];
    book_pos_.erase(key);
    if (pos + 1 != book_keys_.size()) {
        book_keys_[pos] = std::move(book_keys_.back());
        book_pos_[book_keys_[pos]] = pos;
    }
    book_keys_.pop_back();
}

bool NetworkManager::book_make_room(const PeerAddress& entry) {
    if (known_addresses.size() < kMaxKnownAddresses) return true;
    // A random entry gives way: nothing a peer sends (an old or a future
    // last-seen time, a favoured key) decides which. An address confirmed by
    // a connection is never pushed out by one merely heard of.
    const bool learnt = !entry.source_group.empty() || entry.services == 0;
    std::uniform_int_distribution<size_t> pick(0, book_keys_.size() - 1);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string key = book_keys_[pick(book_rng_)];
        const PeerAddress& victim = known_addresses.at(key);
        const bool confirmed = victim.source_group.empty() && victim.services != 0;
        if (learnt && confirmed) continue;
        book_erase(key);
        return true;
    }
    return false;
}

void NetworkManager::remember_address(const std::string& key, const PeerAddress& entry) {
    if (!known_addresses.count(key) && !book_make_room(entry)) return;
    book_put(key, entry);
}

// ---- peers.dat ----------------------------------------------------------------

std::string NetworkManager::peer_file_path() const { return peer_file_in(data_dir); }

void NetworkManager::save_peer_list() const {
    std::string content = std::string(kPeerFileComment) + "\n";
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        for (const auto& [key, entry] : known_addresses) {
            if (entry.port == 0) continue;
            content += entry.address + ":" + std::to_string(entry.port) + " " + std::to_string(entry.last_seen) + "\n";
        }
    }
    if (!write_file_atomically(peer_file_in(data_dir), content))
        log_error("[Network] Warning: cannot save peer list\n");
}

void NetworkManager::load_peer_list() {
    platform::remove_stale_temps(peer_file_in(data_dir));  // left by a save that was interrupted
    std::ifstream in(peer_file_in(data_dir), std::ios::binary);
    if (!in) return;
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string token;
            uint64_t last_seen = 0;
            fields >> token;
            if (!(fields >> last_seen)) last_seen = 0;
            std::string host;
            uint16_t p = 0;
            if (!split_host_port(token, host, p) || p == 0) continue;
            // Keyed by the endpoint the token names, not by its spelling:
            // "h:8383" and "h:8383x" are one peer, seen when it was seen last.
            const std::string key = make_peer_key(host, p);
            auto known = known_addresses.find(key);
            if (known != known_addresses.end()) {
                if (known->second.last_seen < last_seen) book_put(key, PeerAddress{host, p, last_seen, 0, {}});
                continue;
            }
            // The file is not trusted to grow the book past its bound.
            if (known_addresses.size() >= kMaxKnownAddresses) continue;
            book_put(key, PeerAddress{host, p, last_seen, 0, {}});
            ++count;
        }
    }
    log_info("[Network] Loaded " + std::to_string(count) + " peers from disk.\n");
}

// ---- GETADDR / ADDR -------------------------------------------------------------

void NetworkManager::handle_getaddr_message(Peer* peer, const Message&) {
    const std::string asker = peer->key();
    std::vector<AddrEntry> entries;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        for (const auto& [key, entry] : known_addresses) {
            if (entries.size() >= kMaxAddrEntries) break;
            if (entry.port == 0 || make_peer_key(entry.address, entry.port) == asker) continue;
            // Host names have no four-byte form; they are not offered under
            // any other address.
            std::optional<uint32_t> ip = platform::parse_ipv4(entry.address);
            if (!ip) continue;
            AddrEntry e;
            e.ip = {static_cast<uint8_t>(*ip >> 24), static_cast<uint8_t>(*ip >> 16), static_cast<uint8_t>(*ip >> 8),
                    static_cast<uint8_t>(*ip)};
            e.port = entry.port;
            e.last_seen = entry.last_seen;
            e.services = entry.services;
            entries.push_back(e);
        }
    }
    std::mt19937 shuffle_rng(std::random_device{}());
    std::shuffle(entries.begin(), entries.end(), shuffle_rng);
    Message reply;
    reply.type = MessageType::ADDR;
    reply.payload = serialize_addr(entries);
    send_message_to_peer(peer, reply);
}

void NetworkManager::handle_addr_message(Peer* peer, const Message& message) {
    const std::string key = peer->key();
    std::optional<ParsedAddr> parsed = parse_addr(message.payload);
    if (!parsed) return;
    if (parsed->too_many) {
        increment_misbehavior(key, 5);
        return;
    }
    const AddressKind sender = classify_text(peer->address);
    // Every address group may fill only its share of the book, however many
    // connections and messages it uses.
    const std::string source = address_group(peer->address);
    std::vector<std::pair<std::string, uint16_t>> fresh;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        for (const AddrEntry& e : parsed->entries) {
            if (e.port == 0 || !acceptable_learnt_address(e.ip, sender)) continue;
            const std::string ip = e.ip_text();
            const std::string entry_key = make_peer_key(ip, e.port);
            if (known_addresses.count(entry_key)) continue;
            auto share = source_counts_.find(source);
            if (share != source_counts_.end() && share->second >= kMaxAddressesPerSource) break;
            PeerAddress entry{ip, e.port, e.last_seen, e.services, source};
            if (!book_make_room(entry)) break;
            book_put(entry_key, entry);
            fresh.emplace_back(ip, e.port);
        }
    }
    for (const auto& [ip, p] : fresh) {
        // Dials for learnt addresses count against the outbound limit while in
        // flight, and only a few run at once.
        uint64_t in_flight = learnt_dials_.load();
        {
            std::lock_guard<std::mutex> lock(peers_mutex);
            if (outbound_count + in_flight >= max_outbound) break;
        }
        if (in_flight >= kMaxLearntDials) break;
        ++learnt_dials_;
        spawn_worker([this, host = ip, dial_port = p] {
            connect_to_peer(host, dial_port);
            --learnt_dials_;
        });
    }
}

// ---- functions no program calls ---------------------------------------------------

namespace discovery {

std::vector<std::pair<std::string, uint16_t>> discover_lan_peers() { return {}; }
void start_discovery_service(uint16_t) {}
void stop_discovery_service() {}

bool save_peers_to_file(const std::string& path, const std::vector<std::pair<std::string, uint16_t>>& peers) {
    std::string content;
    for (const auto& [host, port] : peers) content += host + ":" + std::to_string(port) + "\n";
    return write_file_atomically(path, content);
}

std::vector<std::pair<std::string, uint16_t>> load_peers_from_file(const std::string& path) {
    std::vector<std::pair<std::string, uint16_t>> out;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::string host;
        uint16_t port = 0;
        if (split_host_port(line, host, port)) out.emplace_back(host, port);
    }
    return out;
}

}  // namespace discovery

namespace utils {

uint64_t get_current_timestamp() { return static_cast<uint64_t>(platform::system_clock().now()); }

bool is_timestamp_valid(uint64_t t) {
    const uint64_t now = get_current_timestamp();
    return now - 7200 <= t && t <= now + 7200;
}

bool parse_address(const std::string& text, std::string& host, uint16_t& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::optional<int> p = stoi_port(text.substr(colon + 1));
    host = text.substr(0, colon);
    if (!p || *p < 1 || *p > 65535) return false;
    port = static_cast<uint16_t>(*p);
    return true;
}

}  // namespace utils

}  // namespace zelmor::network
