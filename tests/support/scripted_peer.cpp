/*
 * Scaffolding for driving a real NetworkManager from tests. ScriptedPeer owns a raw socket: it
 * sends exact bytes or framed messages and parses incoming frames out of its own buffer.
 * ScriptedListener accepts connections the manager dials and hands them out as ScriptedPeers.
 * TestNode runs a manager on a manual clock and steps it by watching its maintenance-pass counter.
 * NetworkTestAccess reads private manager and peer state, each accessor holding the mutex that
 * guards that state.
 */
#include "support/scripted_peer.h"

#include "support/loopback.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace zelmor::testing {

using network::Message;
using network::MessageType;

uint16_t free_port(const std::string& ip) { return test::free_loopback_port(ip); }

bool is_listening(const std::string& ip, uint16_t port) {
    // Read from the kernel's socket table: probing by connecting would be
    // counted by the manager, and probing by binding could take the port from
    // a listener that is about to bind it.
    auto addr = platform::parse_ipv4(ip);
    if (!addr) return false;
    char want[32];
    // The table prints the address as the 32-bit value in host byte order.
    uint32_t net_order = (*addr >> 24) | ((*addr >> 8) & 0xFF00) | ((*addr << 8) & 0xFF0000) | (*addr << 24);
    std::snprintf(want, sizeof want, "%08X:%04X", net_order, port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;  // 0A: LISTEN
    }
    return false;
}

// pred is checked once more after the deadline, so a condition that became true during the last
// sleep still counts; a zero limit still makes one call.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated copy; on
// failure path_ stays empty and the destructor removes nothing.
TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "zelmor-net-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    char* made = ::mkdtemp(buf.data());
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Any failed step returns before sock_ is set, so connected() reports false. The receive buffer is
// set before connecting so that it applies from the connection's start.
ScriptedPeer::ScriptedPeer(const std::string& local_ip, const std::string& ip, uint16_t port, int recv_buffer) {
    platform::Socket s = platform::open_tcp();
    auto remote = platform::parse_ipv4(ip);
    if (!s || !remote || !platform::bind_ipv4(s, local_ip, 0)) return;
    if (recv_buffer > 0 && !platform::set_recv_buffer_size(s, recv_buffer)) return;
    if (!platform::connect_ipv4(s, platform::Ipv4Endpoint{*remote, port},
                               static_cast<int>(kFaultBound.count()))) return;
    sock_ = s;
}

ScriptedPeer::ScriptedPeer(platform::Socket sock) : sock_(std::move(sock)) {}

uint16_t ScriptedPeer::local_port() const {
    auto local = platform::local_endpoint(sock_);
    return local ? local->port : 0;
}

bool ScriptedPeer::send_raw(const std::vector<uint8_t>& bytes) {
    return platform::send_all(sock_, bytes.data(), bytes.size(), 3000);
}

// The socket stays non-blocking afterwards. The call stops at the first would-block, error or
// zero-byte write. For example, with 100 bytes where the kernel takes 60, it returns 60, and the
// next call resumes from there.
size_t ScriptedPeer::send_available(const std::vector<uint8_t>& bytes, size_t offset) {
    if (!sock_) return offset;
    platform::set_non_blocking(sock_, true);
    while (offset < bytes.size()) {
        platform::IoResult r = platform::send_some(sock_, bytes.data() + offset, bytes.size() - offset);
        if (r.status != platform::IoStatus::ok || r.bytes == 0) break;
        offset += r.bytes;
    }
    return offset;
}

bool ScriptedPeer::send(MessageType type, const std::vector<uint8_t>& payload) {
    Message m;
    m.type = type;
    m.payload = payload;
    return send_raw(m.serialize());
}

// Fixed services, timestamp and user agent keep the frame identical on every run.
bool ScriptedPeer::send_version(uint16_t listen_port, uint32_t height) {
    network::VersionPayload v;
    v.protocol_version = network::kProtocolVersion;
    v.services = 1;
    v.timestamp = 1'700'000'000;
    v.best_height = height;
    v.listen_port = listen_port;
    v.user_agent = network::kUserAgent;
    return send(MessageType::VERSION, v.serialize());
}

// Waits up to limit, then reads at most one chunk. A timeout or would-block returns false without
// setting eof_. Any other non-ok status sets eof_, after which every later call returns false at
// once.
bool ScriptedPeer::fill(std::chrono::milliseconds limit) {
    if (!sock_ || eof_) return false;
    if (!platform::wait_readable(sock_, static_cast<int>(limit.count()))) return false;
    uint8_t chunk[65536];
    platform::IoResult r = platform::recv_some(sock_, chunk, sizeof chunk);
    if (r.status != platform::IoStatus::ok) {
        if (r.status != platform::IoStatus::would_block) eof_ = true;
        return false;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + r.bytes);
    return true;
}

// Whole frames already in buffer_ are returned without touching the socket, and only that frame's
// bytes are erased, so the start of the next frame is kept.
std::optional<Message> ScriptedPeer::receive(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto m = Message::deserialize(buffer_, UINT32_MAX)) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(m->frame_size()));
            return m;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // A fill that timed out without reaching the end loops back to recheck the deadline.
        if (!fill(left) && eof_) return std::nullopt;
    }
}

// Frames of other types are kept in skipped_ rather than dropped. The remaining time is recomputed
// each round, so the total wait stays within limit.
std::optional<Message> ScriptedPeer::expect(MessageType type, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<Message> m = receive(left);
        if (!m) return std::nullopt;
        if (m->type == type) return m;
        skipped_.push_back(std::move(*m));
    }
}

// Frames of other types read during the window also end up in skipped_.
bool ScriptedPeer::quiet(MessageType type, std::chrono::milliseconds window) {
    return !expect(type, window).has_value();
}

// Data arriving in the meantime is appended to buffer_ and stays available to later receive calls.
bool ScriptedPeer::closed_by_remote(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        fill(left);
    }
    return true;
}

// With port 0 the system chooses; port_ is read back from the socket, so it holds the real port,
// or 0 when listening failed.
ScriptedListener::ScriptedListener(const std::string& ip, uint16_t port, int backlog) : ip_(ip) {
    sock_ = platform::listen_tcp(ip, port, backlog);
    auto local = platform::local_endpoint(sock_);
    port_ = local ? local->port : 0;
}

// Returns nothing when no connection is pending within limit or the accept itself fails.
std::optional<ScriptedPeer> ScriptedListener::accept(std::chrono::milliseconds limit) {
    if (!platform::wait_readable(sock_, static_cast<int>(limit.count()))) return std::nullopt;
    platform::Socket s = platform::accept_connection(sock_);
    if (!s) return std::nullopt;
    return ScriptedPeer(std::move(s));
}

// Members are built in declaration order (dir, clock, ip, port, net), so dir.path() already exists
// when net is constructed. The manual clock is installed before start.
TestNode::TestNode(const std::string& ip_, uint64_t max_inbound, uint64_t max_outbound, uint32_t ban_duration)
    : ip(ip_), port(free_port(ip_)), net(port, ip_, dir.path(), max_inbound, max_outbound, ban_duration) {
    net.set_clock(&clock);
}

TestNode::~TestNode() { net.stop(); }

// Waiting for the first maintenance pass shows the manager's loop is running. Waiting for LISTEN
// means a test's first connect finds the socket ready.
bool TestNode::start(bool listen, network::NetworkCallbacks callbacks) {
    if (!net.start(listen, std::move(callbacks))) return false;
    if (!wait_for([&] { return network::NetworkTestAccess::maintenance_passes(net) >= 1; })) return false;
    if (!listen) return true;
    return wait_for([&] { return is_listening(ip, port); });
}

ScriptedPeer TestNode::connect_from(const std::string& local_ip, int recv_buffer) {
    return ScriptedPeer(local_ip, ip, port, recv_buffer);
}

// The counter is read before the clock moves, so true needs a pass counted after that read; false
// means none came within kFaultBound.
bool TestNode::advance(int64_t seconds) {
    uint64_t before = network::NetworkTestAccess::maintenance_passes(net);
    clock.advance_seconds(seconds);
    return wait_for([&] { return network::NetworkTestAccess::maintenance_passes(net) > before; });
}

std::optional<network::PeerInfo> TestNode::info(const std::string& key) const {
    for (const network::PeerInfo& p : net.get_peer_info())
        if (network::make_peer_key(p.address, p.port) == key) return p;
    return std::nullopt;
}

// The manager's VERACK must arrive before its VERSION, and any other order or type fails. Frames
// that come before GETADDR go to skipped().
bool complete_inbound_handshake(ScriptedPeer& peer, uint16_t announce_port) {
    if (!peer.send_version(announce_port)) return false;
    auto verack = peer.receive();
    auto version = peer.receive();
    if (!verack || verack->type != MessageType::VERACK || !version || version->type != MessageType::VERSION)
        return false;
    if (!peer.send(MessageType::VERACK)) return false;
    return peer.expect(MessageType::GETADDR).has_value();
}

}  // namespace zelmor::testing

namespace zelmor::network {

// Returns a copy taken under peers_mutex, so the caller can inspect it without holding the lock.
std::map<std::string, PeerAddress> NetworkTestAccess::known_addresses(NetworkManager& m) {
    std::lock_guard<std::mutex> lock(m.peers_mutex);
    return m.known_addresses;
}

uint32_t NetworkTestAccess::ip_score(NetworkManager& m, const std::string& ip) {
    std::lock_guard<std::mutex> lock(m.ban_mutex);
    auto it = m.misbehavior.find(ip);
    return it == m.misbehavior.end() ? 0 : it->second;
}

uint32_t NetworkTestAccess::subnet_count(NetworkManager& m, const std::string& subnet) {
    std::lock_guard<std::mutex> lock(m.subnet_mutex);
    auto it = m.subnet_counts.find(subnet);
    return it == m.subnet_counts.end() ? 0 : it->second;
}

// Counts only workers whose done flag is still false; finished workers may remain in workers_.
size_t NetworkTestAccess::live_workers(NetworkManager& m) {
    std::lock_guard<std::mutex> lock(m.workers_mutex);
    size_t n = 0;
    for (const auto& w : m.workers_)
        if (!w.done->load()) ++n;
    return n;
}

std::shared_ptr<Peer> NetworkTestAccess::peer(NetworkManager& m, const std::string& key) {
    std::lock_guard<std::mutex> lock(m.peers_mutex);
    auto it = m.peers.find(key);
    return it == m.peers.end() ? nullptr : it->second;
}

void NetworkTestAccess::add_known(NetworkManager& m, const PeerAddress& a) {
    std::lock_guard<std::mutex> lock(m.peers_mutex);
    m.book_put(make_peer_key(a.address, a.port), a);
}

void NetworkTestAccess::set_banned(NetworkManager& m, const std::string& ip) {
    std::lock_guard<std::mutex> lock(m.ban_mutex);
    m.banned.insert(ip);
    m.ban_times[ip] = m.now();
}

uint64_t NetworkTestAccess::queued_bytes(Peer& p) {
    std::lock_guard<std::mutex> lock(p.send_mutex);
    return p.send_queued_bytes;
}

size_t NetworkTestAccess::queued_messages(Peer& p) {
    std::lock_guard<std::mutex> lock(p.send_mutex);
    return p.send_queue.size() + (p.send_buffer ? 1 : 0);
}

uint64_t NetworkTestAccess::unsent_bytes(Peer& p) {
    std::lock_guard<std::mutex> lock(p.send_mutex);
    // Only the unwritten tail of the current frame counts, plus each queued frame whole. For
    // example, a 100-byte frame at send_offset 40 adds 60.
    uint64_t n = p.send_buffer ? p.send_buffer->size() - p.send_offset : 0;
    for (const QueuedFrame& f : p.send_queue) n += f.bytes->size();
    return n;
}

size_t NetworkTestAccess::orphan_count(NetworkManager& m) {
    std::lock_guard<std::mutex> lock(m.orphan_mutex);
    return m.orphan_txs.size();
}

bool NetworkTestAccess::has_orphan(NetworkManager& m, const uint256& txid) {
    std::lock_guard<std::mutex> lock(m.orphan_mutex);
    return m.orphan_txs.count(txid) != 0;
}

}  // namespace zelmor::network
