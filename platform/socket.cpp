/*
 * Wraps Linux IPv4 TCP sockets and epoll for the rest of the program. A Socket holds its
 * descriptor in a Handle behind a shared_ptr, so the descriptor is closed when the last owner of
 * that Handle goes. Every free function first tests the Socket and returns false, nullopt or an
 * error status for an empty one. The send and receive calls retry EINTR and report EAGAIN as
 * would_block. A connect with a timeout is built from connect_start, then wait_writable, then
 * connect_result, with the socket's blocking mode put back afterwards. Poller adds an eventfd
 * under kWakeToken, so wake() from another thread ends a wait.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <algorithm>
#include <chrono>
#include <vector>

namespace zelmor::platform {
namespace {

sockaddr_in to_sockaddr(const Ipv4Endpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    a.sin_addr.s_addr = htonl(e.ip);
    return a;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& a) {
    return Ipv4Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// Negative values are clamped to zero, and zero means no timeout for SO_RCVTIMEO and SO_SNDTIMEO.
// So -5 leaves the call blocking without limit. 2500 ms gives tv_sec 2 and tv_usec 500000.
bool set_timeout(const Socket& s, int option, int milliseconds) {
    if (!s) return false;
    if (milliseconds < 0) milliseconds = 0;
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return ::setsockopt(s.fd(), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Both are tested because POSIX lets these two codes differ.
bool would_block_errno(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

using Clock = std::chrono::steady_clock;

// poll() with EINTR retried against the original deadline.
int poll_retry(pollfd* fds, nfds_t n, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int r = ::poll(fds, n, timeout_ms);
        if (r >= 0 || errno != EINTR) return r;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
}

// True only when poll reports this one descriptor. poll reports POLLERR and POLLHUP even when not
// asked for, so a failed connect still counts as writable; connect_result then reads the error.
bool wait_for(const Socket& s, short events, int timeout_ms) {
    if (!s) return false;
    pollfd p{s.fd(), events, 0};
    return poll_retry(&p, 1, timeout_ms) == 1;
}

}  // namespace

Socket::Handle::~Handle() {
    if (fd >= 0) ::close(fd);  // not retried on EINTR: on Linux the descriptor is gone either way
}

// A negative fd, such as a failed socket() call returns, gives an empty Socket, which every
// function below refuses.
Socket Socket::adopt(int fd) {
    Socket s;
    if (fd >= 0) s.handle_ = std::make_shared<Handle>(fd);
    return s;
}

std::string Ipv4Endpoint::ip_text() const { return ipv4_to_text(ip); }

std::string ipv4_to_text(uint32_t ip) {
    return std::to_string(ip >> 24) + '.' + std::to_string((ip >> 16) & 0xFF) + '.' +
           std::to_string((ip >> 8) & 0xFF) + '.' + std::to_string(ip & 0xFF);
}

// inet_pton takes only the four-part dotted form. The result is turned to host order to match
// Ipv4Endpoint::ip.
std::optional<uint32_t> parse_ipv4(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

// A literal address is returned without any lookup. An empty name is refused before getaddrinfo.
// Of the resolved list, the first IPv4 entry wins, and the list is freed before returning.
std::optional<uint32_t> resolve_ipv4(const std::string& host) {
    if (auto ip = parse_ipv4(host)) return ip;
    if (host.empty()) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return std::nullopt;
    std::optional<uint32_t> ip;
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            ip = ntohl(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
            break;
        }
    }
    ::freeaddrinfo(list);
    return ip;
}

// SOCK_CLOEXEC keeps the descriptor out of any program started through exec.
Socket open_tcp() { return Socket::adopt(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool set_reuse_address(const Socket& s) {
    int one = 1;
    return s && ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

// The flags are written only when they would change, so asking for the state already in force
// succeeds without a second call.
bool set_non_blocking(const Socket& s, bool on) {
    if (!s) return false;
    int flags = ::fcntl(s.fd(), F_GETFL, 0);
    if (flags < 0) return false;
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(s.fd(), F_SETFL, wanted) == 0;
}

bool set_recv_timeout(const Socket& s, int milliseconds) { return set_timeout(s, SO_RCVTIMEO, milliseconds); }
bool set_send_timeout(const Socket& s, int milliseconds) { return set_timeout(s, SO_SNDTIMEO, milliseconds); }

bool set_no_delay(const Socket& s, bool on) {
    int v = on ? 1 : 0;
    return s && ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

bool set_recv_buffer_size(const Socket& s, int bytes) {
    return s && ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// SIOCOUTQ gives the bytes still held in the kernel's send queue. A negative count is treated as a
// failure.
std::optional<uint64_t> unacknowledged_bytes(const Socket& s) {
    int n = 0;
    if (!s || ::ioctl(s.fd(), SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
}

bool bind_ipv4(const Socket& s, const Ipv4Endpoint& local) {
    if (!s) return false;
    sockaddr_in a = to_sockaddr(local);
    return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool bind_ipv4(const Socket& s, const std::string& ip, uint16_t port) {
    auto parsed = parse_ipv4(ip);
    return parsed && bind_ipv4(s, Ipv4Endpoint{*parsed, port});
}

int max_listen_backlog() { return SOMAXCONN; }

bool listen_socket(const Socket& s, int backlog) { return s && ::listen(s.fd(), backlog) == 0; }

// Each failure returns through fail, which leaves `s` to close the descriptor as it goes out of
// scope. `error` is written on every path, `system_error` only on failure (after being zeroed). A
// failed SO_REUSEADDR is not treated as an error.
Socket listen_tcp(const std::string& ip, uint16_t port, int backlog, ListenError* error, int* system_error) {
    // errno is read at the failing call, before closing the socket could touch it.
    auto fail = [&](ListenError e, int err) {
        if (error) *error = e;
        if (system_error) *system_error = err;
        return Socket{};
    };
    if (system_error) *system_error = 0;
    Socket s = open_tcp();
    if (!s) return fail(ListenError::create, errno);
    set_reuse_address(s);
    // Checked before bind_ipv4 because a parse failure sets no errno; without this check a stale
    // errno would be reported.
    if (!parse_ipv4(ip)) return fail(ListenError::bind, EINVAL);
    if (!bind_ipv4(s, ip, port)) return fail(ListenError::bind, errno);
    if (!listen_socket(s, backlog)) return fail(ListenError::listen, errno);
    if (error) *error = ListenError::none;
    return s;
}

std::string system_error_text(int system_error) { return std::system_category().message(system_error); }

// Retries until a connection arrives or a real failure occurs. With a non-blocking listener and an
// empty queue, it reports would_block and returns an empty Socket.
Socket accept_connection(const Socket& listener, Ipv4Endpoint* peer, IoStatus* status, bool non_blocking) {
    auto report = [&](IoStatus st) {
        if (status) *status = st;
    };
    if (!listener) {
        report(IoStatus::error);
        return {};
    }
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len,
                           SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0));
        if (fd >= 0) {
            if (peer) *peer = from_sockaddr(a);
            report(IoStatus::ok);
            return Socket::adopt(fd);
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;  // a connection reset in the queue is not ours to report
        report(would_block_errno(errno) ? IoStatus::would_block : IoStatus::error);
        return {};
    }
}

// True means connected or still connecting. The caller must then wait for writability and read
// SO_ERROR to learn the outcome.
bool connect_start(const Socket& s, const Ipv4Endpoint& remote) {
    if (!s) return false;
    sockaddr_in a = to_sockaddr(remote);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
    // EINTR: the connect goes on asynchronously, exactly like EINPROGRESS.
    return errno == EINPROGRESS || errno == EINTR;
}

// SO_ERROR holds the deferred result of a non-blocking connect; zero means it succeeded.
bool connect_result(const Socket& s) {
    if (!s) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// The socket is made non-blocking only for the connect, so the wait is bounded by timeout_ms. Its
// mode is put back whatever the outcome, and a failed restore makes the whole call fail.
bool connect_ipv4(const Socket& s, const Ipv4Endpoint& remote, int timeout_ms) {
    if (!s) return false;
    int flags = ::fcntl(s.fd(), F_GETFL, 0);
    if (flags < 0) return false;
    const bool was_non_blocking = (flags & O_NONBLOCK) != 0;
    if (!was_non_blocking && !set_non_blocking(s, true)) return false;
    bool ok = connect_start(s, remote) && wait_writable(s, timeout_ms) && connect_result(s);
    if (!was_non_blocking && !set_non_blocking(s, false)) ok = false;
    return ok;
}

// The error comes from the immediate connect failure or from SO_ERROR after the wait. ECONNREFUSED
// becomes refused, ETIMEDOUT (the kernel's own give-up) becomes timed_out, and any other error
// stays error. A wait that runs out also gives timed_out.
ConnectStatus connect_ipv4_status(const Socket& s, const Ipv4Endpoint& remote, int timeout_ms) {
    if (!s) return ConnectStatus::error;
    const int flags = ::fcntl(s.fd(), F_GETFL, 0);
    if (flags < 0) return ConnectStatus::error;
    const bool was_non_blocking = (flags & O_NONBLOCK) != 0;
    if (!was_non_blocking && !set_non_blocking(s, true)) return ConnectStatus::error;
    ConnectStatus status = ConnectStatus::error;
    const sockaddr_in a = to_sockaddr(remote);
    int err = 0;
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        status = ConnectStatus::ok;
    } else if (errno != EINPROGRESS && errno != EINTR) {
        err = errno;
    } else if (!wait_writable(s, timeout_ms)) {
        status = ConnectStatus::timed_out;
    } else {
        socklen_t len = sizeof err;
        // If SO_ERROR cannot be read, that call's own errno is classified instead.
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) status = ConnectStatus::ok;
    }
    if (err == ECONNREFUSED) status = ConnectStatus::refused;
    if (err == ETIMEDOUT) status = ConnectStatus::timed_out;
    if (!was_non_blocking && !set_non_blocking(s, false)) status = ConnectStatus::error;
    return status;
}

// Also nullopt for a socket that is not connected or not IPv4.
std::optional<Ipv4Endpoint> peer_endpoint(const Socket& s) {
    if (!s) return std::nullopt;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return std::nullopt;
    return from_sockaddr(a);
}

std::optional<Ipv4Endpoint> local_endpoint(const Socket& s) {
    if (!s) return std::nullopt;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return std::nullopt;
    return from_sockaddr(a);
}

// May send fewer bytes than asked. MSG_NOSIGNAL makes a closed peer give EPIPE (an error) instead
// of raising SIGPIPE.
IoResult send_some(const Socket& s, const void* data, size_t size) {
    if (!s) return {IoStatus::error, 0};
    for (;;) {
        ssize_t n = ::send(s.fd(), data, size, MSG_NOSIGNAL);
        if (n >= 0) return {IoStatus::ok, static_cast<size_t>(n)};
        if (errno == EINTR) continue;
        return {would_block_errno(errno) ? IoStatus::would_block : IoStatus::error, 0};
    }
}

// A zero read means end of stream only when buffer space was offered; with capacity 0 it is a
// plain empty success.
IoResult recv_some(const Socket& s, void* buffer, size_t capacity) {
    if (!s) return {IoStatus::error, 0};
    for (;;) {
        ssize_t n = ::recv(s.fd(), buffer, capacity, 0);
        if (n > 0) return {IoStatus::ok, static_cast<size_t>(n)};
        if (n == 0) return {capacity == 0 ? IoStatus::ok : IoStatus::closed, 0};
        if (errno == EINTR) continue;
        return {would_block_errno(errno) ? IoStatus::would_block : IoStatus::error, 0};
    }
}

// Sends both buffers in one system call. The count may end inside either buffer, and the caller
// must split it between them.
IoResult send_some2(const Socket& s, const void* a, size_t a_size, const void* b, size_t b_size) {
    if (!s) return {IoStatus::error, 0};
    iovec iov[2] = {{const_cast<void*>(a), a_size}, {const_cast<void*>(b), b_size}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    for (;;) {
        ssize_t n = ::sendmsg(s.fd(), &msg, MSG_NOSIGNAL);
        if (n >= 0) return {IoStatus::ok, static_cast<size_t>(n)};
        if (errno == EINTR) continue;
        return {would_block_errno(errno) ? IoStatus::would_block : IoStatus::error, 0};
    }
}

// wait_ms bounds each wait for writability, not the whole send, so total time can exceed it. With
// wait_ms of zero or less, the first would_block fails. An empty send succeeds at once.
bool send_all(const Socket& s, const void* data, size_t size, int wait_ms) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        IoResult r = send_some(s, p, size);
        if (r.status == IoStatus::ok) {
            p += r.bytes;
            size -= r.bytes;
        } else if (r.status == IoStatus::would_block && wait_ms > 0 && wait_writable(s, wait_ms)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Any status but ok fails, including end of stream and would_block. The buffer may then be partly
// filled, and how much was read is not reported.
bool recv_all(const Socket& s, void* buffer, size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        IoResult r = recv_some(s, p, size);
        if (r.status != IoStatus::ok) return false;
        p += r.bytes;
        size -= r.bytes;
    }
    return true;
}

void shutdown_socket(const Socket& s) {
    if (s) ::shutdown(s.fd(), SHUT_RDWR);
}

void shutdown_send(const Socket& s) {
    if (s) ::shutdown(s.fd(), SHUT_WR);
}

// Result flags are cleared first, so a timeout (0) or error (-1) leaves none set. POLLHUP counts
// as readable only when reading was asked for, so that the caller reads and meets the end of
// stream.
int poll_sockets(std::span<PollItem> items, int timeout_ms) {
    std::vector<pollfd> fds(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        PollItem& it = items[i];
        it.readable = it.writable = it.failed = false;
        short events = 0;
        if (it.want_read) events |= POLLIN;
        if (it.want_write) events |= POLLOUT;
        fds[i] = pollfd{it.socket.fd(), events, 0};  // an empty socket (-1) is skipped by poll
    }
    int r = poll_retry(fds.data(), fds.size(), timeout_ms);
    if (r <= 0) return r;
    for (size_t i = 0; i < items.size(); ++i) {
        short ev = fds[i].revents;
        items[i].readable = (ev & (POLLIN | POLLHUP)) != 0 && items[i].want_read;
        items[i].writable = (ev & POLLOUT) != 0;
        items[i].failed = (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    return r;
}

bool wait_readable(const Socket& s, int timeout_ms) { return wait_for(s, POLLIN, timeout_ms); }

namespace {

// EPOLLRDHUP makes a peer's half-close show up as readable.
uint32_t epoll_events(unsigned interest) {
    uint32_t ev = 0;
    if (interest & Poller::read) ev |= EPOLLIN | EPOLLRDHUP;
    if (interest & Poller::write) ev |= EPOLLOUT;
    return ev;
}

}  // namespace

// The eventfd is registered under kWakeToken. If that registration fails, it is closed and
// wake_fd_ is set to -1.
Poller::Poller()
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!valid()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
}

Poller::~Poller() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool Poller::add(const Socket& s, uint64_t token, unsigned interest) {
    if (!s || !valid()) return false;
    epoll_event ev{};
    ev.events = epoll_events(interest);
    ev.data.u64 = token;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s.fd(), &ev) == 0;
}

// With EPOLLEXCLUSIVE, when several epoll instances watch one listener, a new connection wakes one
// or some of them, not all. The kernel refuses EPOLL_CTL_MOD on such an entry, so modify must not
// be used on it.
bool Poller::add_shared_listener(const Socket& s, uint64_t token) {
    if (!s || !valid()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = token;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s.fd(), &ev) == 0;
}

bool Poller::modify(const Socket& s, uint64_t token, unsigned interest) {
    if (!s || !valid()) return false;
    epoll_event ev{};
    ev.events = epoll_events(interest);
    ev.data.u64 = token;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, s.fd(), &ev) == 0;
}

// Failures are ignored, for example for a socket that was never added.
void Poller::remove(const Socket& s) {
    if (!s || !valid()) return;
    epoll_event ev{};  // ignored, but kernels before 2.6.9 wanted it
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s.fd(), &ev);
}

// At most 64 events per call, whatever the size of `out`. After EINTR the full timeout starts
// again. A wake event is still returned, so callers must skip kWakeToken, and socket tokens must
// not use that value.
int Poller::wait(std::span<Event> out, int timeout_ms) {
    if (!valid() || out.empty()) return -1;
    epoll_event evs[64];
    const int max = static_cast<int>(std::min<size_t>(out.size(), 64));
    int n;
    do {
        n = ::epoll_wait(epoll_fd_, evs, max, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    for (int i = 0; i < n; ++i) {
        Event& e = out[static_cast<size_t>(i)];
        e.token = evs[i].data.u64;
        const uint32_t ev = evs[i].events;
        e.readable = (ev & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0;
        e.writable = (ev & EPOLLOUT) != 0;
        e.failed = (ev & (EPOLLERR | EPOLLHUP)) != 0;
        // Reading the eventfd resets its counter to zero, so the next wait blocks again instead of
        // returning at once.
        if (e.token == kWakeToken) {
            uint64_t count;
            while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
    }
    return n;
}

// Adds one to the eventfd counter. Several wakes before a wait merge into a single event, because
// that wait's read empties the counter.
void Poller::wake() {
    const uint64_t one = 1;
    // A full counter (never in practice) already means "wake".
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}
// The connect functions above use this to wait for the outcome of a connect.
bool wait_writable(const Socket& s, int timeout_ms) { return wait_for(s, POLLOUT, timeout_ms); }

}  // namespace zelmor::platform
