// A scripted peer for network tests: a raw socket on a chosen 127.0.0.x
// address that speaks frames to a real NetworkManager. It sends exactly the
// bytes a test asks for and reports what comes back, with bounded waits.
#pragma once

#include "net/message.h"
#include "net/network.h"
#include "platform/clock.h"
#include "platform/socket.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelmor::testing {

using namespace std::chrono_literals;

// A port on ip that was free a moment ago (test::free_loopback_port).
uint16_t free_port(const std::string& ip);

// True when a socket listens on ip:port (any process).
bool is_listening(const std::string& ip, uint16_t port);

// How long a wait for an event may take before the test calls it a fault:
// far above the normal (milliseconds), because CI runs the sanitizer build
// on two cores with other tests and a compiler beside it. Waits that expect
// nothing to happen pass their own short window instead.
inline constexpr std::chrono::milliseconds kFaultBound = 60s;

// Waits up to `limit` for pred() to hold, polling every few milliseconds.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = kFaultBound);

// A fresh empty directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class ScriptedPeer {
public:
    // Connects from local_ip (any free port) to ip:port; check connected().
    // recv_buffer, when given, caps what the kernel holds unread for this
    // peer (a peer that never reads then backs its sender up soon).
    ScriptedPeer(const std::string& local_ip, const std::string& ip, uint16_t port, int recv_buffer = 0);
    // Wraps a connection accepted by a ScriptedListener.
    explicit ScriptedPeer(platform::Socket sock);

    bool connected() const { return sock_.valid(); }
    uint16_t local_port() const;

    bool send_raw(const std::vector<uint8_t>& bytes);
    // Sends what the socket takes now of bytes[offset..], without waiting;
    // the new offset. For peers that flood a node that stops reading them.
    size_t send_available(const std::vector<uint8_t>& bytes, size_t offset);
    bool send(network::MessageType type, const std::vector<uint8_t>& payload = {});
    // The 45-byte VERSION this system sends, announcing listen_port and height.
    bool send_version(uint16_t listen_port, uint32_t height = 0);

    // The next frame, or nothing within `limit` (or when the connection ended).
    std::optional<network::Message> receive(std::chrono::milliseconds limit = kFaultBound);
    // Skips frames of other types; the skipped ones are kept in skipped().
    std::optional<network::Message> expect(network::MessageType type, std::chrono::milliseconds limit = kFaultBound);
    // True when no frame of `type` arrives within `window`.
    bool quiet(network::MessageType type, std::chrono::milliseconds window = 300ms);
    // True when the other side closed the connection within `limit`.
    bool closed_by_remote(std::chrono::milliseconds limit = kFaultBound);

    const std::vector<network::Message>& skipped() const { return skipped_; }
    void close() { sock_.reset(); }

private:
    bool fill(std::chrono::milliseconds limit);

    platform::Socket sock_;
    std::vector<uint8_t> buffer_;
    std::vector<network::Message> skipped_;
    bool eof_ = false;
};

// Accepts connections that a manager dials.
class ScriptedListener {
public:
    // backlog 0 with one unaccepted connection makes further connects hang.
    ScriptedListener(const std::string& ip, uint16_t port = 0, int backlog = 16);
    uint16_t port() const { return port_; }
    const std::string& ip() const { return ip_; }
    std::optional<ScriptedPeer> accept(std::chrono::milliseconds limit = kFaultBound);

private:
    std::string ip_;
    uint16_t port_ = 0;
    platform::Socket sock_;
};

// A real NetworkManager on its own 127.0.0.x address, free port, temporary
// data directory and manual clock.
class TestNode {
public:
    explicit TestNode(const std::string& ip, uint64_t max_inbound = 16, uint64_t max_outbound = 8,
                      uint32_t ban_duration = 600);
    ~TestNode();
    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    // Starts the manager with the callbacks and waits for its first maintenance
    // pass and (when listening) for its listening socket.
    bool start(bool listen = true, network::NetworkCallbacks callbacks = {});
    // A scripted peer connected from local_ip; check connected().
    ScriptedPeer connect_from(const std::string& local_ip, int recv_buffer = 0);
    // Moves the clock and waits for the maintenance pass it triggers.
    bool advance(int64_t seconds);
    // A peer's table entry, or nothing.
    std::optional<network::PeerInfo> info(const std::string& key) const;
    std::string key_of(const std::string& ip, uint16_t port) const { return network::make_peer_key(ip, port); }

    TempDir dir;
    platform::ManualClock clock;
    const std::string ip;
    const uint16_t port;
    network::NetworkManager net;
};

// Sends VERSION, then VERACK, reading the manager's VERACK, VERSION and GETADDR.
bool complete_inbound_handshake(ScriptedPeer& peer, uint16_t announce_port);

}  // namespace zelmor::testing

namespace zelmor::network {

// Reads the manager's private state for assertions.
struct NetworkTestAccess {
    static uint64_t maintenance_passes(const NetworkManager& m) { return m.maintenance_passes_; }
    static uint64_t message_passes(const NetworkManager& m) { return m.message_passes_; }
    static std::map<std::string, PeerAddress> known_addresses(NetworkManager& m);
    static uint32_t ip_score(NetworkManager& m, const std::string& ip);
    static uint32_t subnet_count(NetworkManager& m, const std::string& subnet);
    static size_t live_workers(NetworkManager& m);
    static uint64_t learnt_dials(const NetworkManager& m) { return m.learnt_dials_; }
    static uint64_t accepts(const NetworkManager& m) { return m.accepts_; }
    static uint64_t total_queued(const NetworkManager& m) { return m.total_queued_; }
    // Before start().
    static void set_send_budget(NetworkManager& m, uint64_t budget, uint64_t reserve) {
        m.send_budget_ = budget;
        m.send_reserve_ = reserve;
    }
    static uint64_t inbound(const NetworkManager& m) { return m.inbound_count; }
    static uint64_t outbound(const NetworkManager& m) { return m.outbound_count; }
    static std::shared_ptr<Peer> peer(NetworkManager& m, const std::string& key);
    static void add_known(NetworkManager& m, const PeerAddress& a);
    static void set_banned(NetworkManager& m, const std::string& ip);
    static uint64_t queued_bytes(Peer& p);
    // Messages waiting for the peer, the one being written included.
    static size_t queued_messages(Peer& p);
    // Bytes not yet written to the socket (a progress measure: the queued cost
    // of a frame is given back only once it is written whole).
    static uint64_t unsent_bytes(Peer& p);
    static size_t orphan_count(NetworkManager& m);
    static bool has_orphan(NetworkManager& m, const uint256& txid);
};

}  // namespace zelmor::network
