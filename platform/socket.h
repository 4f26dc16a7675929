// TCP over IPv4: the only place that calls the socket API.
//
// Shared by the peer-to-peer network, the RPC server and client and the file
// transfer. Every call retries EINTR, every send passes MSG_NOSIGNAL, waiting
// uses poll() (no FD_SETSIZE limit), and time-outs are set as timeval.
//
// Ownership: a Socket is a shared handle. Copies refer to one descriptor,
// which is closed when the last copy is destroyed or reset. A thread that
// holds a copy can therefore never act on a descriptor number that was closed
// and handed to someone else. To stop another thread that is blocked in
// accept() or recv() on a socket, call shutdown_socket() on it; the blocked
// call returns, and the descriptor is closed when its last owner lets go.
//
// IPv4 addresses are held as uint32_t with the first dotted byte as the most
// significant one (1.2.3.4 is 0x01020304); written big-endian, that is the
// network byte order on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zelmor::platform {

class Socket {
public:
    Socket() = default;  // no descriptor

    // Takes ownership of an open descriptor (-1 gives an empty handle).
    static Socket adopt(int fd);

    bool valid() const { return handle_ != nullptr; }
    explicit operator bool() const { return valid(); }
    // The descriptor, -1 when empty. Valid only while this handle (or a copy) lives.
    int fd() const { return handle_ ? handle_->fd : -1; }

    // This owner lets go; the descriptor closes if no other copy holds it.
    void reset() { handle_.reset(); }

    friend bool operator==(const Socket& a, const Socket& b) { return a.handle_ == b.handle_; }

private:
    struct Handle {
        explicit Handle(int f) : fd(f) {}
        ~Handle();
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        int fd;
    };
    std::shared_ptr<Handle> handle_;
};

struct Ipv4Endpoint {
    uint32_t ip = 0;  // first dotted byte most significant
    uint16_t port = 0;

    std::string ip_text() const;
};

// "a.b.c.d" for an address held as above.
std::string ipv4_to_text(uint32_t ip);
// Strict dotted-quad parse ("1.2.3.4"); nullopt for anything else.
std::optional<uint32_t> parse_ipv4(const std::string& text);
// Dotted text first; otherwise the system resolver (IPv4, stream), first address.
std::optional<uint32_t> resolve_ipv4(const std::string& host);

// ---- creating and configuring --------------------------------------------

// A blocking IPv4 TCP socket (close-on-exec); empty on failure.
Socket open_tcp();
bool set_reuse_address(const Socket& s);
bool set_non_blocking(const Socket& s, bool on);
// 0 disables the time-out. A blocking recv/send that times out reports would_block.
bool set_recv_timeout(const Socket& s, int milliseconds);
bool set_send_timeout(const Socket& s, int milliseconds);
bool set_no_delay(const Socket& s, bool on);
// SO_RCVBUF, set before connecting: the kernel keeps about that much unread data for the socket.
bool set_recv_buffer_size(const Socket& s, int bytes);
// Bytes written to the socket that the other side has not acknowledged yet
// (sent or not); nothing when the system cannot tell. Written bytes minus
// this is what the other side has taken, whatever the kernel buffers.
std::optional<uint64_t> unacknowledged_bytes(const Socket& s);

// Binds to ip:port; an ip text that is not dotted IPv4 fails.
bool bind_ipv4(const Socket& s, const std::string& ip, uint16_t port);
bool bind_ipv4(const Socket& s, const Ipv4Endpoint& local);
bool listen_socket(const Socket& s, int backlog);

// The largest listen backlog the system takes (SOMAXCONN); the kernel clamps
// larger values to its own setting.
int max_listen_backlog();

enum class ListenError { none, create, bind, listen };
// open_tcp + SO_REUSEADDR + bind + listen. On failure the socket is closed,
// *error (if given) tells which step failed and *system_error (if given) the
// system's errno for it (EINVAL for an address that is not dotted IPv4).
Socket listen_tcp(const std::string& ip, uint16_t port, int backlog, ListenError* error = nullptr,
                  int* system_error = nullptr);

// The system's text for an errno value ("Address already in use").
std::string system_error_text(int system_error);

// ---- connections -----------------------------------------------------------

enum class IoStatus {
    ok,           // bytes moved (or a connection accepted)
    would_block,  // non-blocking: nothing now; blocking: the time-out passed
    closed,       // orderly close by the peer (recv only)
    error,        // any other failure; the connection is unusable
};

struct IoResult {
    IoStatus status = IoStatus::error;
    size_t bytes = 0;
};

// Accepts one connection. The new socket is blocking whatever the listener is,
// unless non_blocking is set. On would_block / error the returned socket is
// empty and *status says why; after shutdown_socket(listener) from another
// thread the call returns error.
Socket accept_connection(const Socket& listener, Ipv4Endpoint* peer = nullptr,
                         IoStatus* status = nullptr, bool non_blocking = false);

// Connects, waiting at most timeout_ms (negative: no limit of ours). The socket's
// blocking mode is the same afterwards as before.
bool connect_ipv4(const Socket& s, const Ipv4Endpoint& remote, int timeout_ms);

// connect_ipv4 that says how it ended: refused (nothing listens there), timed_out
// (no answer within timeout_ms), error (unreachable, or any other failure).
enum class ConnectStatus { ok, refused, timed_out, error };
ConnectStatus connect_ipv4_status(const Socket& s, const Ipv4Endpoint& remote, int timeout_ms);

// Starts a connect on a non-blocking socket without waiting: true when it
// completed or is in progress. Completion: wait_writable, then connect_result.
bool connect_start(const Socket& s, const Ipv4Endpoint& remote);
// After the socket became writable: true when the pending connect succeeded.
bool connect_result(const Socket& s);

std::optional<Ipv4Endpoint> peer_endpoint(const Socket& s);
std::optional<Ipv4Endpoint> local_endpoint(const Socket& s);

// One send (MSG_NOSIGNAL) / one recv; EINTR retried.
IoResult send_some(const Socket& s, const void* data, size_t size);
IoResult recv_some(const Socket& s, void* buffer, size_t capacity);

// One send of two buffers in order (sendmsg, MSG_NOSIGNAL); EINTR retried.
// Sends a head and a body in one segment without copying them together.
IoResult send_some2(const Socket& s, const void* a, size_t a_size, const void* b, size_t b_size);

// Sends everything. A send that would block waits up to wait_ms for the socket
// to become writable (0: do not wait, as for blocking sockets whose own send
// time-out already passed). False on error, close or time-out.
bool send_all(const Socket& s, const void* data, size_t size, int wait_ms = 0);
// Reads exactly size bytes (blocking sockets): false on close, error or time-out.
bool recv_all(const Socket& s, void* buffer, size_t size);

// Ends both directions; threads blocked in accept/recv/send on s return.
// Does not close the descriptor (its owners do).
void shutdown_socket(const Socket& s);
// Ends the sending direction only: the peer reads an orderly close after the
// bytes already sent, and this side can still read.
void shutdown_send(const Socket& s);

// ---- waiting ---------------------------------------------------------------

struct PollItem {
    Socket socket;
    bool want_read = false;
    bool want_write = false;
    // Results:
    bool readable = false;  // data, a pending connection, or the peer's close
    bool writable = false;
    bool failed = false;    // error or hang-up: the next recv/send says which
};

// Waits until one item is ready or timeout_ms passes (negative: no limit).
// Returns the number of ready items, 0 on time-out, -1 on error.
int poll_sockets(std::span<PollItem> items, int timeout_ms);
bool wait_readable(const Socket& s, int timeout_ms);
bool wait_writable(const Socket& s, int timeout_ms);

// Readiness of many sockets for one event loop (epoll, level-triggered).
//
// Each registered socket carries a caller's token, which wait() hands back.
// wake() may be called from any thread and makes a wait() in progress (or the
// next one) return an event with kWakeToken. The poller does not own the
// sockets: remove a socket before its last owner closes it, or let the close
// remove it. One thread waits; add/modify/remove are safe from any thread.
class Poller {
public:
    static constexpr uint64_t kWakeToken = ~uint64_t{0};
    enum Interest : unsigned { none = 0, read = 1, write = 2 };

    struct Event {
        uint64_t token = 0;
        bool readable = false;  // data, a pending connection, or the peer's close
        bool writable = false;
        bool failed = false;    // error or hang-up: the next recv/send says which
    };

    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    bool valid() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }
    bool add(const Socket& s, uint64_t token, unsigned interest);
    // A listening socket watched by several pollers: each connection wakes one
    // waiting poller, not all of them (read interest; cannot be modified later).
    bool add_shared_listener(const Socket& s, uint64_t token);
    bool modify(const Socket& s, uint64_t token, unsigned interest);
    void remove(const Socket& s);
    // Up to out.size() events; 0 on time-out (negative: no limit), -1 on error.
    int wait(std::span<Event> out, int timeout_ms);
    void wake();

private:
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
};

}  // namespace zelmor::platform
