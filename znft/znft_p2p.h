// The direct transfer protocol between two wallets, over one TCP connection.
//
// The sending wallet listens and serves one receiver at a time until a
// receiver has everything; the receiving wallet connects. Connections wait
// side by side, up to 10 s each, for their whole HELLO. Messages are frames (integers big-endian):
//   version (1) | transfer id (16) | type (1) | payload length (4) | payload
//
//   receiver -> sender  HELLO          (empty)
//   sender -> receiver  SENDER_HELLO   static key | ephemeral key | h32 | sender nonce (16)
//   receiver -> sender  RECEIVER_AUTH  static key | ephemeral key | h32 | receiver nonce | s | signature
//   sender -> receiver  SENDER_AUTH    s | signature
//   sender -> receiver  CHUNK ...      chunk file layout | HMAC-SHA256 of it under the session key
//   sender -> receiver  DONE           merkle root
//   receiver -> sender  ACK            0 | total_chunks - 1
//
// Each side signs SHA-256(sender ephemeral key | receiver ephemeral key | h32)
// with its wallet key, and each checks that the other signed with the wallet
// key it expects: the sender the key of the record's recipient address, the
// receiver the key of the record's sender address (the key that signed the
// announcement). The session key comes from ECDH of the two ephemeral keys.
//
// Sizes a peer announces are bounded before anything is allocated for them:
// a frame carries at most what its step needs (never more than
// kMaxFramePayload), and every chunk must have exactly the length the
// transfer's sizes give it. Anything invalid from the peer, an unusable key
// included, ends that connection with false; nothing here throws or prints.
//
// Threads: each side runs on its caller's thread with blocking sockets;
// ZnftP2PServer::interrupt is the one call meant for another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "znft/znft_crypto.h"
#include "znft/znft_chunker.h"
#include "znft/znft_transfer_db.h"

namespace znft {

enum class MsgType : uint8_t {
    HELLO = 1,
    SENDER_HELLO = 2,
    RECEIVER_AUTH = 3,
    SENDER_AUTH = 4,
    CHUNK = 5,
    DONE = 6,
    ACK = 7,
    CHUNK_NACK = 8,
    ERROR = 255,
};

struct ZnftFrameHeader {
    uint8_t version = 1;
    TransferId transfer_id;
    MsgType msg_type = MsgType::HELLO;
    uint32_t length = 0;  // payload bytes, host order
};

constexpr size_t kFrameHeaderSize = 22;
constexpr uint32_t kMaxFramePayload = 16777216;
constexpr uint8_t kFrameVersion = 1;
constexpr int kConnectTimeoutMs = 30000;
constexpr int kIoTimeoutMs = 60000;  // every receive and every send

// (index or count, total); an empty function is not called.
using ProgressFn = std::function<void(uint32_t, uint32_t)>;
// A received chunk once its file is saved: index, ciphertext (tag included)
// and hash, valid during the call only.
using ChunkObserver = std::function<void(uint32_t, const uint8_t*, size_t, const Hash32&)>;

// Why a download ended without every chunk: what the receiver can tell its user.
enum class DownloadFailure {
    none,
    bad_address,   // the sender's address does not resolve
    refused,       // nothing listens at the sender's address and port
    no_answer,     // no connection, or the sender went silent, within the time limits
    closed,        // the sender closed the connection (or reset it)
    wrong_key,     // the peer is not the wallet that announced the transfer
    broken_chunk,  // a chunk failed its checks, or chunks were missing at the end
    protocol,      // a message out of place or malformed, or an unusable key
    local,         // a chunk could not be saved here
    stopped,       // DownloadCancel::cancel ended it
};

// Ends a download in progress from another thread: a pending connect or
// receive returns at once and the download fails with `stopped`.
class DownloadCancel {
public:
    void cancel();
    bool cancelled();

private:
    friend class ZnftP2PClient;
    // The download's socket while it has one; false when already cancelled.
    bool attach(const zelmor::platform::Socket& s);
    void detach();

    std::mutex mutex_;  // guards both members
    zelmor::platform::Socket socket_;
    bool cancelled_ = false;
};

class ZnftP2PServer {
public:
    ZnftP2PServer() = default;
    ~ZnftP2PServer();
    ZnftP2PServer(const ZnftP2PServer&) = delete;
    ZnftP2PServer& operator=(const ZnftP2PServer&) = delete;

    // Closes an earlier listening socket, clears the interruption, and listens
    // (SO_REUSEADDR, backlog 16) on address:port. Port 0 takes a free port.
    // False, with no socket left open, when the port cannot be bound.
    bool bind(uint16_t port, const std::string& address = "0.0.0.0");
    // The port of the last successful bind (0 before one).
    uint16_t bound_port() const { return port_; }

    // Serves the transfer to one connection at a time (accepting others and
    // reading their HELLO meanwhile, each for at most 10 s) until a receiver
    // acknowledges every chunk (true) or wait_seconds have passed since the
    // call began, or interrupt() (false). A connection that fails, in the
    // handshake or later, is closed and the wait goes on. progress(i, total)
    // follows each chunk sent. The listening socket stays open.
    bool serve_transfer(const TransferRecord& record, const Bytes& private_key, const Bytes& public_key,
                        const uint8_t* h32, uint32_t wait_seconds, const ProgressFn& progress);
    // The sender's side of one connected socket.
    bool handle_connection(const zelmor::platform::Socket& socket, const TransferRecord& record,
                           const Bytes& private_key, const Bytes& public_key, const uint8_t* h32,
                           const ProgressFn& progress);

    // From another thread: ends a pending wait or a connection being served.
    void interrupt();
    void close_listen();
    std::string get_local_ip() const { return "0.0.0.0"; }

    // One frame, header and payload in one write. False when the send fails.
    static bool send_frame(const zelmor::platform::Socket& socket, const TransferId& id, MsgType type,
                           const Bytes& payload);
    // Exactly one frame; false on a closed connection, a time-out, an error,
    // or a length above kMaxFramePayload (the payload is then not read).
    static bool recv_frame(const zelmor::platform::Socket& socket, ZnftFrameHeader& header, Bytes& payload);
    static void close_socket(zelmor::platform::Socket& socket);
    static bool set_recv_timeout(const zelmor::platform::Socket& socket, uint32_t seconds);

private:
    std::mutex mutex_;                        // guards the two sockets
    zelmor::platform::Socket listen_socket_;
    zelmor::platform::Socket active_;         // the connection being served
    uint16_t port_ = 0;
    std::atomic<bool> interrupted_{false};
};

class ZnftP2PClient {
public:
    // Connects to record.peer_ip:record.port, runs the receiver's side and
    // saves every verified chunk into chunks_dir; on true the record's
    // chunk_bitmap and chunks_done describe what arrived (it is not saved).
    // progress(n - 1, total) follows each accepted chunk, n distinct ones held.
    // Verified chunks are written by a thread owned by the call while the
    // next ones arrive; `observer` runs on another such thread beside the
    // saving, in arrival order (an exception from it, or a chunk file that
    // cannot be saved, fails the download).
    // The ACK is sent only once every chunk is saved. On false, *why (when
    // given) says what ended the download.
    static bool download_transfer(TransferRecord& record, const Bytes& private_key, const Bytes& public_key,
                                  const uint8_t* h32, const std::string& chunks_dir, const ProgressFn& progress);
    static bool download_transfer(TransferRecord& record, const Bytes& private_key, const Bytes& public_key,
                                  const uint8_t* h32, const std::string& chunks_dir, const ProgressFn& progress,
                                  const ChunkObserver& observer, DownloadFailure* why = nullptr,
                                  DownloadCancel* cancel = nullptr);

    static bool send_frame(const zelmor::platform::Socket& socket, const TransferId& id, MsgType type,
                           const Bytes& payload) {
        return ZnftP2PServer::send_frame(socket, id, type, payload);
    }
    static bool recv_frame(const zelmor::platform::Socket& socket, ZnftFrameHeader& header, Bytes& payload) {
        return ZnftP2PServer::recv_frame(socket, header, payload);
    }
    static void close_socket(zelmor::platform::Socket& socket) { ZnftP2PServer::close_socket(socket); }
    static bool set_recv_timeout(const zelmor::platform::Socket& socket, uint32_t seconds) {
        return ZnftP2PServer::set_recv_timeout(socket, seconds);
    }
};

}  // namespace znft
