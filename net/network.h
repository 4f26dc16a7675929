// The node's peer-to-peer service.
//
// One NetworkManager per node. It owns the live connections (Peer), the
// address book, the ban / score / rate / subnet tables and its threads: a
// listener (when listening), a message thread that reads every socket, frames
// and dispatches messages and writes send queues, a maintenance thread that
// makes a pass about every ten seconds, and short worker threads that dial.
// It does not own the chain or the memory pool: they must outlive it (or at
// least its stop()).
//
// The class is split over several files by concern:
//   network.cpp           lifecycle, the peer table, send queues, snapshots
//   network_threads.cpp   listener, message thread (framing, dispatch,
//                         writing), maintenance thread, worker threads
//   network_handshake.cpp VERSION / VERACK, pings, REJECT
//   network_relay.cpp     inventory relay and chain synchronisation
//   peer_addresses.cpp    address book, peers.dat, GETADDR / ADDR
//   network_outbound.cpp  dialling, seeds, redialling
//   peer_protection.cpp   misbehaviour scores, bans, rate and /24 limits
//
// Locks, in the only order in which they nest:
//   peers_mutex -> ban_mutex | subnet_mutex | Peer::send_mutex
//   rate_mutex, orphan_mutex, workers_mutex, log_mutex, callbacks_mutex_: always taken alone.
// No network lock is held while the chain, the memory pool or a callback is
// called.
#pragma once

#include "core/block.h"
#include "core/transaction.h"
#include "core/uint256.h"
#include "net/message.h"
#include "net/network_log.h"
#include "platform/clock.h"
#include "platform/socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelmor {
class Blockchain;
enum class BlockRefusal;
class Mempool;
}  // namespace zelmor

namespace zelmor::network {

// Limits of the protocol and of this node.
inline constexpr int32_t kProtocolVersion = 70015;
inline constexpr const char* kUserAgent = "ZelmorNode/v10.1.0";
inline constexpr uint64_t kNodeServices = 1;
inline constexpr uint16_t kDefaultPort = 8333;
inline constexpr uint32_t kBanThreshold = 100;
inline constexpr uint64_t kMaxMessagesPerSecond = 50;      // counted types, per connection
inline constexpr int32_t kMaxAcceptsPerSecond = 3;         // per IP
inline constexpr uint32_t kMaxPerSubnet = 3;               // live connections per public /24
inline constexpr size_t kMaxRecvBuffer = 10'485'760;       // unread bytes per connection
inline constexpr size_t kRecvChunk = 65'536;               // one receive call
inline constexpr uint64_t kMaxSendQueueBytes = 32ull << 20;  // memory queued per connection (queued_cost)
inline constexpr uint64_t kSendBudgetBytes = 256ull << 20;   // memory queued for all peers together
// What a queued message holds beyond its frame: its slot in the queue and the
// allocator's share of its payload and, once it is being written, its frame.
inline constexpr uint64_t kQueuedMessageOverhead = 64;
// Part of the budget kept for peers whose queue is empty (peers that read), so
// that peers that stop reading cannot starve them.
inline constexpr uint64_t kSendBudgetReserve = 32ull << 20;
inline constexpr size_t kMaxKnownAddresses = 16'384;
inline constexpr size_t kMaxAddressesPerSource = 1'000;    // book entries learnt from one address group
inline constexpr int64_t kHandshakeDeadlineSeconds = 60;   // from dialling out to a complete handshake
// From accepting a connection to its complete handshake, whatever it trickles
// meanwhile: a stranger holds an inbound slot only for a few round trips.
inline constexpr int64_t kInboundHandshakeSeconds = 10;
// An inbound connection that started its handshake less than this long ago
// is not evicted: a newcomer gets its round trips. Connections that sent
// nothing have no such grace.
inline constexpr int64_t kHandshakeGraceSeconds = 1;
inline constexpr int64_t kFrameDeadlineSeconds = 60;       // from a frame's first byte to its last
inline constexpr double kPeerLogBurst = 20;                // lines a peer's messages may cause at once,
inline constexpr int64_t kPeerLogRefillSeconds = 3;        // then one more per this many seconds
inline constexpr uint64_t kMaxLearntDials = 8;             // dials in flight for ADDR entries
inline constexpr int64_t kPeerTimeoutSeconds = 300;
// A peer with answers waiting whose socket takes none of them for this long
// does not read: it is dropped, whatever it keeps sending us.
inline constexpr int64_t kSendStallSeconds = 60;
// After this long without taking a byte, a peer that does not read gives way
// (most queued first) when a peer that reads finds the send budget full, and
// it is the first choice of inbound eviction.
inline constexpr int64_t kSendStallEvictSeconds = 10;
inline constexpr int64_t kPingIntervalSeconds = 120;
inline constexpr int kDialTimeoutMs = 10'000;
inline constexpr size_t kMaxReconnectCandidates = 8;
inline constexpr size_t kMaxOrphanTxs = 200;
// Orphan transactions together hold at most this many wire bytes, and one
// source address at most a quarter of the count and of the bytes; each is at
// most the largest transaction the memory pool takes.
inline constexpr uint64_t kMaxOrphanTxBytes = 5ull << 20;
inline constexpr size_t kMaxOrphanTxsPerSource = kMaxOrphanTxs / 4;
inline constexpr uint64_t kMaxOrphanTxBytesPerSource = kMaxOrphanTxBytes / 4;
inline constexpr size_t kMaxBlocksInFlight = 2'000;
// Inbound eviction never picks the longest-connected peers, nor those that
// most recently brought a block or transaction the node did not have, while
// a peer still in its handshake or one that does not read can go instead.
inline constexpr size_t kProtectedLongestConnected = 4;
inline constexpr size_t kProtectedRecentDelivery = 4;  // tracked per peer; more are still asked for
inline constexpr int64_t kOrphanTxLifetime = 300;  // seconds; older orphans expire
// A request for blocks (GETBLOCKS, or GETDATA for blocks) that brings no new
// block within this many seconds passes the turn to another peer, and the
// peer's claimed height stops counting until it brings one.
inline constexpr int64_t kBlockRequestSeconds = 30;
// Entries of one GETDATA that are answered (the protocol's inventory limit);
// each distinct item once.
inline constexpr size_t kMaxGetdataEntries = kMaxInvEntries;

// The memory a message holds while it waits in a send queue, counted against
// the per-peer limit and the send budget from queueing until its last byte is written.
inline uint64_t queued_cost(const Message& m) { return m.frame_size() + kQueuedMessageOverhead; }

// A whole frame as it goes on the wire, made once and shared by every queue
// that sends it (a block asked for by several peers is serialised once).
using SharedFrame = std::shared_ptr<const std::vector<uint8_t>>;
struct QueuedFrame {
    SharedFrame bytes;
    uint64_t cost = 0;  // queued_cost of the message it frames
};
SharedFrame make_frame(const Message& m);

// A peer's GETDATAs wait while its send queue holds this much: one largest
// block's answer. A peer that asks faster than it reads then costs the
// message thread one block's work at a time, not its whole share of the
// send budget.
inline constexpr uint64_t kGetdataHoldBytes = kFrameHeaderSize + kMaxBlockSize + kQueuedMessageOverhead;
// Wire frames of the blocks most recently asked for, kept to be shared.
inline constexpr size_t kBlockFrameCacheEntries = 4;

// The entries of a GETDATA payload that are answered: those among the first
// kMaxGetdataEntries whose item was not named before in it, in their order.
std::vector<uint8_t> distinct_getdata_entries(const std::vector<uint8_t>& payload);

// The receive buffer starts with a whole frame (or a header that cannot
// start one), so reading it makes progress without another receive.
bool has_whole_frame(const std::vector<uint8_t>& buf);

// "address:port"
std::string make_peer_key(const std::string& address, uint16_t port);
// The text before the last ':' (the whole key if it has none).
std::string ip_of_key(const std::string& key);

struct PeerAddress {
    std::string address;     // dotted IPv4, or a host name that was dialled / seeded
    uint16_t port = 0;       // 0: never saved, offered or redialled
    uint64_t last_seen = 0;  // Unix seconds
    uint32_t services = 0;   // 1 when confirmed, 0 when read from peers.dat
    // Learnt from ADDR: the address group of the peer that sent it (it counts
    // against that group's share of the book). Empty otherwise.
    std::string source_group;
};

// The address group of an IPv4 text: its /16 ("a.b"); a host name is its own group.
std::string address_group(const std::string& address);

struct AcceptCounter {
    int32_t count = 0;
    int64_t second = 0;
};

// One TCP connection, always held by std::shared_ptr. The table holds one
// reference; the threads hold more while they work on a snapshot, so a record
// removed from the table lives on until they let go of it. The descriptor is
// closed only when the record is destroyed (its last owner lets go);
// disconnecting shuts it down and marks it closed, which ends all use of it.
//
// Who writes what: address, outbound and sock never change. port is written
// by the message thread under peers_mutex (re-keying) and read elsewhere under
// it. misbehavior changes under peers_mutex. Fields read by other threads and
// written by the message thread without a lock are atomic. The rate fields,
// recv_buffer and the two handshake flags belong to the message thread alone.
struct Peer {
    Peer(platform::Socket socket, std::string address, uint16_t port, bool outbound, int64_t now);
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // False once the connection was closed by disconnect_peer or stop.
    bool sock_valid() const { return !closed.load(); }
    std::string key() const { return make_peer_key(address, port); }

    const platform::Socket sock;
    std::atomic<bool> closed{false};
    const std::string address;
    const int64_t connected_at;  // Unix second the connection was made
    uint16_t port;
    std::atomic<int32_t> version{0};
    std::atomic<uint32_t> height{0};
    std::atomic<int64_t> last_recv;
    std::atomic<int64_t> last_pong{0};
    const bool outbound;
    // Accepted connections: our address as the other side dialled it (first
    // dotted byte most significant); 0 when unknown. Set before the peer
    // enters the table.
    uint32_t local_ip = 0;
    // Accepted connections: their order of arrival (a clock second is too
    // coarse to tell the youngest apart). Set before the peer enters the table.
    uint64_t arrival = 0;
    std::atomic<bool> handshake_complete{false};
    // Set by the message thread once any byte arrived; read by eviction.
    std::atomic<bool> sent_anything{false};
    // When this peer last delivered a block or transaction the node did not
    // have, as a sequence number of the manager's (higher is more recent); 0
    // when it never did. Written by the message thread, read under peers_mutex.
    std::atomic<uint64_t> last_delivery{0};
    bool version_sent = false;
    bool mempool_requested = false;
    // A whole frame has arrived (written by the message thread, read by
    // eviction): until then, bytes that cannot start a frame are another
    // protocol, not a bad frame.
    std::atomic<bool> frame_seen{false};
    uint32_t misbehavior = 0;
    uint64_t rate_count = 0;
    int64_t rate_second = 0;
    std::vector<uint8_t> recv_buffer;  // unread bytes, oldest first
    // Unix second the first byte of the incomplete frame at the end of
    // recv_buffer arrived; 0 when the buffer ends on a frame boundary.
    std::atomic<int64_t> frame_started{0};

    // Backpressure (message thread only). While this peer may not be sent
    // more answers, its complete frames wait in recv_buffer (frames_held),
    // the rest of a GETDATA being answered waits here, and its socket is not
    // read, so a peer that stops reading stops being served.
    bool frames_held = false;
    std::optional<Message> getdata_waiting;
    size_t getdata_offset = 0;  // next entry of getdata_waiting
    uint64_t getdata_need = 0;  // queued_cost of that entry's answer, once it did not fit

    std::mutex send_mutex;  // guards the send fields below
    std::deque<QueuedFrame> send_queue;
    SharedFrame send_buffer;        // the frame being written; null when none
    uint64_t send_offset = 0;       // bytes of send_buffer already written
    uint64_t send_buffer_cost = 0;  // queued_cost of the frame in send_buffer
    // queued_cost of every message not yet written whole, queue and buffer together.
    uint64_t send_queued_bytes = 0;
    // While answers wait for this peer: the Unix second it last took any of
    // what was written to it (or the answers began to wait); 0 when nothing
    // waits. Written by the message thread under send_mutex; read anywhere.
    std::atomic<int64_t> send_stalled_since{0};
    uint64_t bytes_written = 0;    // to the socket, in all
    uint64_t bytes_delivered = 0;  // of those, acknowledged by the other side when last looked at

    // Unix second of the oldest request for blocks made of this peer (while it
    // claimed to be ahead) that no block asked of it has extended the chain
    // since; 0 when none waits.
    std::atomic<int64_t> blocks_asked_at{0};
    // When its claimed height stopped counting for choosing whom to ask (a
    // request brought nothing in time); 0 while it counts.
    std::atomic<int64_t> claim_discounted_at{0};
    // Order of the last batch it delivered in full (higher is more recent);
    // 0 when none since its claim last stopped counting. Such a peer is asked
    // before any claim that has not delivered.
    std::atomic<uint64_t> delivered_batch{0};

    // The last GETBLOCKS sent to this peer, so that an identical one is not
    // repeated at once. Guarded by peers_mutex.
    bool getblocks_sent = false;
    uint256 last_getblocks_start;
    uint256 last_getblocks_stop;
    int64_t last_getblocks_time = 0;

    // Blocks asked of this peer with GETDATA and not yet received, and the
    // last block asked for from its latest inventory. When that block (or the
    // last one in flight) arrives, the next batch is asked for at once
    // instead of on the maintenance pass. Message thread only.
    std::set<uint256> blocks_in_flight;
    bool batch_open = false;
    uint256 batch_last;
    size_t batch_entries = 0;  // block entries of the INV the open batch came from
};

// A copy of one peer, for the RPC methods.
struct PeerInfo {
    std::string address;
    uint16_t port = 0;
    int64_t last_recv = 0;
    int64_t last_pong = 0;
    int32_t version = 0;
    int32_t height = 0;
    bool outbound = false;
    bool banned = false;
    uint32_t misbehavior = 0;
};

// What the node hears from the network, handed to start(). Called with no
// network lock held, on the network's threads or on a thread that calls
// disconnect_peer(); an empty member is skipped. Calls may come until stop()
// returns (the disconnections stop makes are reported); stop() waits for the
// calls in flight and destroys the callbacks before it returns, so what they
// capture must outlive only that stop(). A callback must not call stop(): it
// would wait for itself.
struct NetworkCallbacks {
    std::function<void(const Block&)> on_block;              // a peer's block was accepted
    std::function<void(const Transaction&)> on_transaction;  // a peer's transaction entered the pool
    std::function<void(const std::string& peer_key)> on_peer_connected;     // every VERACK
    std::function<void(const std::string& peer_key)> on_peer_disconnected;  // disconnect_peer
};

enum class TxAcceptResult : uint8_t {
    ACCEPTED = 0,
    ALREADY_KNOWN = 1,
    MISSING_PARENT = 2,
    INVALID = 3,
    REJECTED = 4,
};

class NetworkManager {
public:
    // A transaction whose parent has not arrived yet.
    struct OrphanTx {
        Transaction tx;
        int64_t received_time = 0;  // Unix seconds when it was parked
        std::string source;         // address of the peer that sent it; empty when none did
        uint64_t size = 0;          // wire bytes
    };

    // No I/O and no threads until start().
    NetworkManager(uint16_t port, const std::string& bind_address, const std::string& data_dir,
                   uint64_t max_inbound, uint64_t max_outbound, uint32_t ban_duration);
    // Calls stop().
    ~NetworkManager();
    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    // ---- lifecycle and peer table (network.cpp)
    // Keeps the callbacks until stop(). False (the callbacks dropped) when
    // already running or when the listening socket cannot be had.
    bool start(bool listen, NetworkCallbacks callbacks = {});
    // Closes every connection, joins every thread this manager started (dials
    // included), waits for callbacks in flight on other threads and drops the
    // callbacks: none runs after it returns, and their captures are released.
    // Never from a callback (see NetworkCallbacks).
    void stop();
    void set_blockchain(Blockchain* chain);
    void set_mempool(Mempool* pool);
    // The clock for every time this manager reads or waits on; must outlive
    // it. Set before start(). Defaults to the system clock.
    void set_clock(platform::Clock* clock);
    // The port JSON-RPC listens on, named to whoever sends it something else
    // than frames (an HTTP client on the P2P port). Set before start(); 0
    // names none.
    void set_rpc_port(uint16_t rpc_port) { rpc_port_ = rpc_port; }
    uint64_t get_peer_count() const;
    std::vector<PeerInfo> get_peer_info() const;
    void disconnect_peer(const std::string& peer_key);
    // Whether a line may be printed for a disconnection now: a burst, then
    // one per few seconds, for all peers together (on_peer_disconnected is
    // still called for each).
    bool may_log_disconnection();
    // Queues a copy; false for a null or closed peer, or when the peer's send
    // queue would pass its byte limit.
    bool send_message_to_peer(Peer* peer, const Message& message);
    // The same for a frame already made (shared with other queues).
    bool queue_frame(Peer* peer, QueuedFrame frame);

    // ---- handshake and keep-alive (network_handshake.cpp)
    bool send_version_handshake(Peer* peer);
    void handle_version_message(Peer* peer, const Message& message);
    void handle_verack_message(Peer* peer, const Message& message);
    void send_ping_to_peers();
    void handle_ping_message(Peer* peer, const Message& message);
    void handle_pong_message(Peer* peer, const Message& message);
    void handle_reject_message(Peer* peer, const Message& message);
    void handle_blocks_message(Peer* peer, const Message& message);

    // ---- relay and synchronisation (network_relay.cpp)
    void check_sync_with_peer(Peer* peer);
    void request_blocks(const uint256& start, const uint256& stop);
    void push_missing_blocks_to_peer(Peer* peer);
    void handle_getblocks_message(Peer* peer, const Message& message);
    void handle_inv_message(Peer* peer, const Message& message);
    void handle_getdata_message(Peer* peer, const Message& message);
    void handle_block_message(Peer* peer, const Message& message);
    void handle_tx_message(Peer* peer, const Message& message);
    void handle_mempool_message(Peer* peer, const Message& message);
    // refusal, when given, says why the chain refused the block; `from`, the
    // peer that sent it, whose log-line budget its diagnostics use (null:
    // always logged).
    bool validate_and_relay_block(const Block& block, BlockRefusal* refusal = nullptr, Peer* from = nullptr);
    TxAcceptResult try_accept_tx(const Transaction& tx, std::string& err);
    void broadcast_block(const Block& block);
    void broadcast_transaction(const Transaction& tx);

    // ---- orphan transactions (network_relay.cpp)
    void add_orphan_tx(const Transaction& tx, Peer* peer);
    void process_orphan_txs();

    // ---- addresses (peer_addresses.cpp)
    std::string peer_file_path() const;
    void load_peer_list();
    void save_peer_list() const;
    void handle_getaddr_message(Peer* peer, const Message& message);
    void handle_addr_message(Peer* peer, const Message& message);

    // ---- outbound connections (network_outbound.cpp)
    void connect_to_peer(const std::string& host, uint16_t port);
    void connect_to_seed_nodes(std::vector<std::string> seeds);
    void add_seed_node(const std::string& host, uint16_t port);
    void reconnect_known_peers();

    // ---- protection (peer_protection.cpp)
    void increment_misbehavior(const std::string& peer_key, uint32_t points);
    void ban_peer(const std::string& ip, const std::string& reason);
    void unban_peer(const std::string& ip);
    bool is_peer_banned(const std::string& ip) const;
    bool is_spam(Peer* peer, MessageType type);
    bool check_and_register_subnet(const std::string& ip);
    void unregister_subnet(const std::string& ip);
    static std::string get_subnet24(const std::string& ip);

private:
    friend struct NetworkTestAccess;

    // ---- threads (network_threads.cpp)
    // The listening socket on bind_address:port; empty (the reason printed) when it cannot be had.
    platform::Socket open_listener() const;
    void listen_for_connections(platform::Socket listener);
    void accept_one(platform::Socket sock, const platform::Ipv4Endpoint& remote);
    void message_handler_loop();
    // Frames and dispatches what recv_buffer holds, at most `limit`
    // messages; false when the peer must go.
    bool read_frames(Peer* peer, size_t limit = SIZE_MAX);
    // Appends received bytes to recv_buffer; false (charged) when it overflows.
    bool append_received(Peer* peer, const uint8_t* data, size_t size);
    // A connection whose first bytes cannot start a frame: logged once per
    // address, charged nothing.
    void note_not_p2p(const Peer& peer);
    // Writes what the socket takes now; false when the connection failed or
    // the peer has not taken a byte for the send-stall time-out.
    bool write_send_queue(Peer* peer);
    // Appends bytes received from a peer to its receive buffer and reads the
    // frames they complete, as the message thread does after each receive;
    // false when the peer must go (buffer overflow or a bad frame).
    bool receive_bytes(Peer* peer, const uint8_t* data, size_t size);
    void handle_peer_message(Peer* peer, const Message& message);
    void timeout_checker_loop();
    void check_peer_timeouts();
    // The handshake of `peer` has run past its deadline at Unix second t
    // (an inbound one past kInboundHandshakeSeconds).
    bool handshake_overdue(const Peer& peer, uint64_t t) const;
    void sync_with_peers_ahead();
    // Peers whose request for blocks brought nothing in time lose the turn;
    // the blocks are asked of the next peer.
    void check_block_requests();
    void expire_bans();
    void expire_accept_counters();
    // Runs fn on a worker thread that stop() joins; does nothing when stopping.
    void spawn_worker(std::function<void()> fn);
    void join_workers();

    // ---- callbacks (network.cpp)
    // Calls the callback `which` unless stop() has dropped the callbacks.
    template <typename Member, typename... Args>
    void notify(Member NetworkCallbacks::*which, const Args&... args) {
        CallbackUse use(*this);
        if (!use.live()) return;
        const Member& callback = callbacks_.*which;
        if (callback) callback(args...);
    }
    // Counts one call in flight while it lives, so that stop() can wait for it.
    class CallbackUse {
    public:
        explicit CallbackUse(NetworkManager& m);
        ~CallbackUse();
        CallbackUse(const CallbackUse&) = delete;
        CallbackUse& operator=(const CallbackUse&) = delete;
        bool live() const { return live_; }

    private:
        NetworkManager& m_;
        bool live_;
    };
    void drop_callbacks();

    // ---- helpers
    int64_t now() const { return clock_->now(); }
    std::vector<std::shared_ptr<Peer>> snapshot_peers() const;
    uint32_t chain_height() const;
    // Stores or refreshes a confirmed book entry; caller holds peers_mutex.
    void remember_address(const std::string& key, const PeerAddress& entry);
    // Two nodes that dialled each other hold two connections under one key;
    // both keep the one dialled by the node whose listening endpoint
    // (address bytes, then port) is lower. True when that is `inbound`, the
    // connection the other node dialled, which announced their_port.
    bool inbound_dial_wins(const Peer& inbound, uint16_t their_port) const;
    // disconnect_peer for this connection only: nothing happens to another
    // connection that holds its key by now.
    void disconnect_connection(const std::shared_ptr<Peer>& peer);
    // Releases a connection already taken out of the table, as
    // disconnect_peer does: slot, socket, callback. No lock held.
    void release_connection(const std::shared_ptr<Peer>& peer, const std::string& peer_key);
    // GETBLOCKS to the peers choose_sync_peers names (all those ahead whose
    // claim counts when after_timeout). Unless a batch was just finished, a
    // peer sent one within a few seconds is not sent another; after a
    // finished batch, only while some peer is ahead. The peers asked, as
    // (key, claimed height).
    std::vector<std::pair<std::string, uint32_t>> send_getblocks(const uint256& start, const uint256& stop,
                                                                 bool batch_finished, bool after_timeout = false);
    // Whether `peer` may be queued an answer of `bytes` more now. A peer with
    // an empty queue may use the whole send budget; one with answers still
    // queued must stay within its share of the budget minus the reserve.
    // When only the budget stands in the way of a peer that reads, peers
    // that do not read give way first (make_room).
    bool may_answer(Peer* peer, uint64_t bytes);
    bool budget_allows(Peer* peer, uint64_t bytes);
    // Drops peers stalled for kSendStallEvictSeconds, those holding most
    // first, until `bytes` more fit for `peer` (itself not stalled that
    // long); false when none could go.
    bool make_room(Peer* peer, uint64_t bytes);
    bool backpressured(Peer* peer) const { return peer->frames_held || peer->getdata_waiting.has_value(); }
    // Answers the GETDATA entries of getdata_waiting from getdata_offset
    // until done or the peer may not be sent more.
    void serve_getdata(Peer* peer);
    // Answers the entries of a GETDATA payload from `offset`: the offset of
    // the first entry not answered for want of room, or the payload's size.
    size_t answer_getdata(Peer* peer, const std::vector<uint8_t>& payload, size_t offset);
    // The BLOCK frame answering a request for `hash`: from the cache of the
    // most recently asked blocks, else read, serialised once and cached.
    // Nothing when the node does not have the block. Message thread only.
    std::optional<QueuedFrame> block_frame(const uint256& hash);
    // queued_cost of everything not yet written to `peer`.
    static uint64_t queued_bytes(Peer* peer);
    // Drops what is still queued for a connection that is going.
    void discard_send_queue(Peer* peer);
    // Per-address budget of log lines that a peer's messages may cause.
    bool may_log(const std::string& address);
    void expire_log_budgets();
    // Book changes that keep the key index and the per-source counts in
    // step. Caller holds peers_mutex.
    void book_put(const std::string& key, const PeerAddress& entry);
    void book_erase(const std::string& key);
    // Makes room for `entry`: false when the book is full and nothing may give
    // way (a learnt entry never pushes out a confirmed one).
    bool book_make_room(const PeerAddress& entry);
    // Inbound eviction when the slots are full: the connection to close for a
    // newcomer (closed by identity, as its key may pass on), or null. Caller
    // holds peers_mutex.
    std::shared_ptr<Peer> choose_inbound_victim();
    // Marks `peer` as having just delivered something new (a block or a
    // transaction the node took), which protects it from inbound eviction.
    void note_delivery(Peer* peer);
    // Notes a request for blocks made of `peer` (the clock starts at the
    // oldest one not yet followed by a block).
    void note_blocks_asked(Peer* peer);
    // A block asked of `peer` extended the chain: its claim counts again.
    void note_blocks_brought(Peer* peer);
    // The block `hash` is the active chain's at `height`. Needs a chain.
    bool on_active_chain(uint32_t height, const uint256& hash) const;
    // ---- orphan transactions
    // Erases one entry with its share of the counts; the entry after it.
    // Caller holds orphan_mutex.
    std::map<uint256, OrphanTx>::iterator erase_orphan_locked(std::map<uint256, OrphanTx>::iterator it);
    // Retries one orphan: the result, or nothing when it is no longer held.
    std::optional<TxAcceptResult> retry_orphan(const uint256& txid);
    // Retries the orphans that spend outputs of `parents`, and in turn those
    // of every one accepted.
    void retry_orphans_of(std::vector<uint256> parents);
    // Asks `peer` for the parents of `tx` that neither the chain nor the pool has.
    void ask_for_parents(const Transaction& tx, Peer* peer);
    // Charges a live connection from `address` (the IP score when none is left).
    void charge_address(const std::string& address, uint32_t points);
    // Connects with a cancellable wait; false on failure or stop.
    bool dial_connect(const platform::Socket& sock, const platform::Ipv4Endpoint& remote);

    std::map<std::string, std::shared_ptr<Peer>> peers;
    std::map<std::string, PeerAddress> known_addresses;
    std::set<std::string> banned;
    std::map<std::string, int64_t> ban_times;
    std::map<std::string, AcceptCounter> connection_attempts;
    std::mutex rate_mutex;
    std::map<std::string, uint32_t> subnet_counts;
    std::mutex subnet_mutex;
    std::map<std::string, uint32_t> misbehavior;
    // Hosts the operator named (add_seed_node): disconnected for
    // misbehaviour, never banned. Guarded by ban_mutex.
    std::set<std::string> named_hosts_;
    mutable std::mutex peers_mutex;
    mutable std::mutex ban_mutex;

    uint16_t port;
    std::string bind_address;
    std::string data_dir;
    int32_t protocol_version;
    std::string user_agent;
    uint64_t max_inbound;
    uint64_t max_outbound;
    uint32_t ban_duration;
    std::atomic<uint64_t> inbound_count{0};
    std::atomic<uint64_t> outbound_count{0};
    std::atomic<bool> running{false};
    std::atomic<bool> listening{false};
    std::thread listener_thread, message_thread, maintenance_thread;

    Blockchain* blockchain = nullptr;
    Mempool* mempool = nullptr;
    std::map<uint256, OrphanTx> orphan_txs;
    struct OrphanShare {
        size_t count = 0;
        uint64_t bytes = 0;
    };
    uint64_t orphan_bytes_ = 0;                          // guarded by orphan_mutex
    std::map<std::string, OrphanShare> orphan_sources_;  // by source address; guarded by orphan_mutex
    std::mutex orphan_mutex;

    platform::Clock* clock_;
    // Frame bytes queued to all peers; the budget is a member so tests can
    // shrink it.
    std::atomic<uint64_t> total_queued_{0};
    uint64_t send_budget_ = kSendBudgetBytes;
    // Frames of the blocks most recently asked for, oldest first (message
    // thread only); their bytes count against the send budget.
    struct CachedBlockFrame {
        uint256 hash;
        QueuedFrame frame;
    };
    std::deque<CachedBlockFrame> block_frames_;
    std::atomic<uint64_t> cached_frame_bytes_{0};
    uint64_t send_reserve_ = kSendBudgetReserve;
    // Book keys in no particular order, for picking one at random, with each
    // key's position; entries learnt per source group. Guarded by peers_mutex.
    std::vector<std::string> book_keys_;
    std::map<std::string, size_t> book_pos_;
    std::map<std::string, size_t> source_counts_;
    std::mt19937_64 book_rng_{std::random_device{}()};  // also picks eviction victims
    std::atomic<uint64_t> deliveries_{0};  // sequence of Peer::last_delivery
    std::atomic<uint64_t> batches_{0};     // sequence of Peer::delivered_batch
    std::mutex log_mutex;
    std::map<std::string, LineBudget> log_budgets_;  // by address; guarded by log_mutex
    LineBudget disconnection_lines_;                 // guarded by log_mutex
    // Addresses already told that they sent something else than frames; guarded by log_mutex.
    std::set<std::string> not_p2p_logged_;
    uint16_t rpc_port_ = 0;
    // Connections taken off the listening socket; lets tests pace their connects.
    std::atomic<uint64_t> accepts_{0};
    // Dials started for ADDR entries and not yet finished.
    std::atomic<uint64_t> learnt_dials_{0};
    // Completed maintenance and message passes; let tests wait for one.
    std::atomic<uint64_t> maintenance_passes_{0};
    std::atomic<uint64_t> message_passes_{0};

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_mutex;
    std::list<Worker> workers_;  // guarded by workers_mutex
    bool workers_open_ = false;  // guarded by workers_mutex

    // Set by start() before any thread runs and cleared by stop() once no call
    // is in flight: read without the lock only between a CallbackUse's
    // construction and destruction, while callbacks_live_ holds.
    NetworkCallbacks callbacks_;
    std::mutex callbacks_mutex_;
    std::condition_variable callbacks_idle_;
    bool callbacks_live_ = false;       // guarded by callbacks_mutex_
    uint32_t callbacks_in_flight_ = 0;  // guarded by callbacks_mutex_
};

// Functions of the same kind that no program calls.
namespace discovery {
std::vector<std::pair<std::string, uint16_t>> discover_lan_peers();
void start_discovery_service(uint16_t port);
void stop_discovery_service();
bool save_peers_to_file(const std::string& path, const std::vector<std::pair<std::string, uint16_t>>& peers);
std::vector<std::pair<std::string, uint16_t>> load_peers_from_file(const std::string& path);
}  // namespace discovery

namespace utils {
bool is_timestamp_valid(uint64_t t);
uint64_t get_current_timestamp();
bool parse_address(const std::string& text, std::string& host, uint16_t& port);
}  // namespace utils

}  // namespace zelmor::network
