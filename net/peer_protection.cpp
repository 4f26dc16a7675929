#include "net/network.h"

#include "net/network_log.h"
#include "net/peer_choice.h"

#include <algorithm>

namespace zelmor::network {
namespace {

// Private and loopback space shares one public address in practice (NAT,
// test networks), so it is never counted per /24.
bool is_subnet_exempt(const std::string& ip) {
    if (ip.rfind("127.", 0) == 0 || ip.rfind("10.", 0) == 0 || ip.rfind("192.168.", 0) == 0) return true;
    for (int second = 16; second <= 31; ++second)
        if (ip.rfind("172." + std::to_string(second) + ".", 0) == 0) return true;
    return false;
}

}  // namespace

void NetworkManager::increment_misbehavior(const std::string& peer_key, uint32_t points) {
    const std::string ip = ip_of_key(peer_key);
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        auto it = peers.find(peer_key);
        if (it != peers.end()) it->second->misbehavior += points;
    }
    MisbehaviorAction action;
    {
        std::lock_guard<std::mutex> lock(ban_mutex);
        const uint32_t score = misbehavior[ip] += points;
        action = misbehavior_action(score, kBanThreshold, named_hosts_.count(ip) != 0);
        if (action == MisbehaviorAction::disconnect) misbehavior.erase(ip);
    }
    switch (action) {
        case MisbehaviorAction::none:
            break;
        case MisbehaviorAction::ban:
            ban_peer(ip, "misbehavior score exceeded threshold");
            break;
        case MisbehaviorAction::disconnect:
            // A ban by address would cut the operator's own link, and every
            // node behind that address with it.
            log_info("[Network] Disconnecting " + peer_key +
                     " \xE2\x80\x94 misbehavior score exceeded threshold (named with --addnode: not banned)\n");
            disconnect_peer(peer_key);
            break;
    }
}

void NetworkManager::ban_peer(const std::string& ip, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(ban_mutex);
        banned.insert(ip);
        ban_times[ip] = now();
        misbehavior.erase(ip);
    }
    log_info("[Network] Banning " + ip + (reason.empty() ? "" : " \xE2\x80\x94 " + reason) + "\n");
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> lock(peers_mutex);
        for (const auto& [key, peer] : peers)
            if (peer->address == ip) keys.push_back(key);
    }
    for (const std::string& key : keys) disconnect_peer(key);
}

void NetworkManager::unban_peer(const std::string& ip) {
    std::lock_guard<std::mutex> lock(ban_mutex);
    banned.erase(ip);
    ban_times.erase(ip);
    misbehavior.erase(ip);
}

bool NetworkManager::is_peer_banned(const std::string& ip) const {
    std::lock_guard<std::mutex> lock(ban_mutex);
    return banned.count(ip) != 0;
}

bool NetworkManager::is_spam(Peer* peer, MessageType type) {
    switch (type) {
        case MessageType::GETDATA:
        case MessageType::BLOCK:
        case MessageType::TX:
        case MessageType::INV:
            return false;  // relay and sync traffic is bursty by nature
        // GETBLOCKS is counted: each one costs us an inventory walk and an
        // answer of up to 500 entries, and an honest node sends one per batch.
        default:
            break;
    }
    const int64_t t = now();
    if (t != peer->rate_second) {
        peer->rate_second = t;
        peer->rate_count = 1;
        return false;
    }
    if (++peer->rate_count > kMaxMessagesPerSecond) {
        // A request an honest node sends in bursts (one GETBLOCKS per batch
        // it finished) is dropped above the rate, never charged: two honest
        // nodes must not ban each other over a fast sync.
        if (!rate_excess_charged(type)) return true;
        increment_misbehavior(peer->key(), 2);
        return true;
    }
    return false;
}

bool NetworkManager::check_and_register_subnet(const std::string& ip) {
    if (is_subnet_exempt(ip)) return true;
    const std::string subnet = get_subnet24(ip);
    uint32_t n;
    {
        std::lock_guard<std::mutex> lock(subnet_mutex);
        uint32_t& count = subnet_counts[subnet];
        if (count < kMaxPerSubnet) {
            ++count;
            return true;
        }
        n = count;
    }
    if (!may_log(ip)) return false;
    log_error("[Network] Eclipse guard: refusing " + ip + " (" + subnet + ".x already has " + std::to_string(n) +
              " connections)\n");
    return false;
}

void NetworkManager::unregister_subnet(const std::string& ip) {
    const std::string subnet = get_subnet24(ip);
    std::lock_guard<std::mutex> lock(subnet_mutex);
    auto it = subnet_counts.find(subnet);
    if (it == subnet_counts.end() || it->second == 0) return;
    if (--it->second == 0) subnet_counts.erase(it);
}

bool NetworkManager::may_log(const std::string& address) {
    // A token bucket per address: a burst, then one line every few seconds.
    // Lines beyond it are dropped; the messages are handled all the same.
    const int64_t t = now();
    std::lock_guard<std::mutex> lock(log_mutex);
    return log_budgets_[address].take(t, kPeerLogBurst, kPeerLogRefillSeconds);
}

bool NetworkManager::may_log_disconnection() {
    // One budget for all addresses: a flood from fresh addresses (HTTP
    // requests on the P2P port, say) must not print a line per connection.
    const int64_t t = now();
    std::lock_guard<std::mutex> lock(log_mutex);
    return disconnection_lines_.take(t, kPeerLogBurst, kPeerLogRefillSeconds);
}

void NetworkManager::expire_log_budgets() {
    // A budget that has refilled completely is the same as none.
    const int64_t t = now();
    const int64_t full_after = static_cast<int64_t>(kPeerLogBurst) * kPeerLogRefillSeconds;
    std::lock_guard<std::mutex> lock(log_mutex);
    for (auto it = log_budgets_.begin(); it != log_budgets_.end();) {
        if (t - it->second.refilled >= full_after)
            it = log_budgets_.erase(it);
        else
            ++it;
    }
}

std::string NetworkManager::get_subnet24(const std::string& ip) {
    size_t dot = ip.rfind('.');
    return dot == std::string::npos ? ip : ip.substr(0, dot);
}

}  // namespace zelmor::network
