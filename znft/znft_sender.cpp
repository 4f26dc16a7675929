// The sending wallet's side of the direct transfer: listening, holding
// connections until their HELLO is whole, and serving one receiver at a time.
#include "znft/znft_p2p.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "znft/znft_chunker.h"
#include "znft/znft_frames.h"

namespace znft {

using namespace frames;

namespace {

// Connections that have not yet delivered their whole HELLO are held side by
// side, each for at most this long, so that a stranger who connects first and
// sends slowly cannot keep the receiver waiting behind it.
constexpr auto kHelloDeadline = std::chrono::seconds(10);
constexpr size_t kMaxPendingHellos = 64;
constexpr int kListenBacklog = 16;

// The sender's side after the receiver's HELLO was read.
bool sender_session(const Socket& s, const TransferRecord& record, const Bytes& private_key,
                    const Bytes& public_key, const uint8_t* h32, const ProgressFn& progress,
                    const std::atomic<bool>& interrupted) {
    if (private_key.size() != crypto::kPrivateKeySize || public_key.size() != kKeySize || h32 == nullptr)
        return false;
    ZnftFrameHeader header;
    Bytes payload;

    crypto::EphemeralKeyPair ephemeral = crypto::generate_ephemeral_keypair();
    crypto::ScopedWipe wipe_ephemeral(ephemeral.private_key);
    const Bytes sender_nonce = crypto::random_bytes(kNonceSize);
    Bytes hello;
    hello.reserve(kHelloSize);
    append(hello, public_key.data(), kKeySize);
    append(hello, ephemeral.public_key.data(), kKeySize);
    append(hello, h32, kH32Size);
    append(hello, sender_nonce.data(), kNonceSize);
    if (!ZnftP2PServer::send_frame(s, record.id, MsgType::SENDER_HELLO, hello)) return false;

    if (!recv_limited(s, header, payload, kHandshakeLimit) || header.msg_type != MsgType::RECEIVER_AUTH ||
        !(header.transfer_id == record.id) || payload.size() < kHelloSize + 1)
        return false;
    const size_t sig_size = payload[kHelloSize];
    if (payload.size() < kHelloSize + 1 + sig_size) return false;
    if (std::memcmp(payload.data() + 66, h32, kH32Size) != 0) return false;
    if (!key_is_expected(payload.data(), record.recipient_address)) return false;
    const Bytes transcript = transcript_hash(ephemeral.public_key.data(), payload.data() + kKeySize, h32);
    const Bytes receiver_sig(payload.begin() + kHelloSize + 1, payload.begin() + static_cast<long>(kHelloSize + 1 + sig_size));
    if (!zelmor::crypto::verify_signature(transcript, receiver_sig, Bytes(payload.begin(), payload.begin() + kKeySize)))
        return false;

    const Bytes own_sig = zelmor::crypto::sign_message(transcript, private_key);
    Bytes auth;
    auth.push_back(static_cast<uint8_t>(own_sig.size()));
    append(auth, own_sig.data(), own_sig.size());
    if (!ZnftP2PServer::send_frame(s, record.id, MsgType::SENDER_AUTH, auth)) return false;

    Bytes shared = crypto::ecdh_secp256k1(ephemeral.private_key, Bytes(payload.begin() + kKeySize, payload.begin() + 2 * kKeySize));
    crypto::ScopedWipe wipe_shared(shared);
    Bytes session = crypto::derive_session_key(shared, h32, record.id.bytes.data(), sender_nonce.data(), payload.data() + 98);
    crypto::ScopedWipe wipe_session(session);
    crypto::wipe_whole(ephemeral.private_key);
    crypto::wipe_whole(shared);

    // One buffer for every chunk frame: the chunk file is read straight into
    // it behind the frame header, and the HMAC goes after it.
    crypto::Hmac frame_mac(session);
    Bytes frame;
    for (uint32_t i = 0; i < record.total_chunks; ++i) {
        if (interrupted) return false;
        size_t body = 0;
        try {
            body = FileChunker::read_chunk_body(record.chunks_dir, i, kMaxChunkCiphertext, frame, kFrameHeaderSize);
        } catch (const std::exception&) {
            return false;
        }
        if (frame.size() < kFrameHeaderSize + body + kMacSize) frame.resize(kFrameHeaderSize + body + kMacSize);
        const Hash32 mac = frame_mac.mac(frame.data() + kFrameHeaderSize, body);
        std::memcpy(frame.data() + kFrameHeaderSize + body, mac.data(), kMacSize);
        put_header(frame.data(), record.id, MsgType::CHUNK, static_cast<uint32_t>(body + kMacSize));
        if (!zelmor::platform::send_all(s, frame.data(), kFrameHeaderSize + body + kMacSize)) return false;
        if (progress) progress(i, record.total_chunks);
    }
    if (!ZnftP2PServer::send_frame(s, record.id, MsgType::DONE,
                                   Bytes(record.merkle_root.begin(), record.merkle_root.end())))
        return false;
    return recv_limited(s, header, payload, kReplyLimit) && header.msg_type == MsgType::ACK;
}

}  // namespace

ZnftP2PServer::~ZnftP2PServer() { close_listen(); }

bool ZnftP2PServer::bind(uint16_t port, const std::string& address) {
    std::lock_guard lock(mutex_);
    listen_socket_.reset();
    interrupted_ = false;
    Socket s = zelmor::platform::listen_tcp(address, port, kListenBacklog);
    if (!s) return false;
    const auto local = zelmor::platform::local_endpoint(s);
    port_ = local ? local->port : port;
    listen_socket_ = std::move(s);
    return true;
}

bool ZnftP2PServer::serve_transfer(const TransferRecord& record, const Bytes& private_key, const Bytes& public_key,
                                   const uint8_t* h32, uint32_t wait_seconds, const ProgressFn& progress) {
    using Clock = std::chrono::steady_clock;
    Socket listener;
    {
        std::lock_guard lock(mutex_);
        listener = listen_socket_;
    }
    if (!listener) return false;
    zelmor::platform::set_non_blocking(listener, true);
    const auto deadline = Clock::now() + std::chrono::seconds(wait_seconds);

    // A connection that fails (a stranger, garbage, a receiver that died
    // mid-way) is dropped and the wait goes on: no other process can end the
    // transfer, and the recipient can come back until the wait is over. Until
    // its HELLO is whole a connection is only read when it has bytes, beside
    // every other one; only a complete HELLO for this transfer is served.
    struct Pending {
        Socket socket;
        Clock::time_point until;
        uint8_t head[kFrameHeaderSize] = {};
        size_t got = 0;  // bytes of the frame read so far
    };
    std::vector<Pending> pending;
    std::vector<zelmor::platform::PollItem> items;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline || interrupted_) return false;
        auto wake = deadline;
        for (const Pending& p : pending) wake = std::min(wake, p.until);
        const auto left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1);
        items.assign(1, zelmor::platform::PollItem{});
        items[0].socket = listener;
        items[0].want_read = true;
        for (const Pending& p : pending) {
            zelmor::platform::PollItem item;
            item.socket = p.socket;
            item.want_read = true;
            items.push_back(item);
        }
        const int ready =
            zelmor::platform::poll_sockets(items, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (interrupted_) return false;
        if (ready < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }

        // Read what the waiting connections sent; one whose HELLO is whole is served.
        std::optional<Socket> hello_done;
        for (size_t i = 0; i < pending.size() && !hello_done; ++i) {
            if (!items[i + 1].readable && !items[i + 1].failed) continue;
            Pending& p = pending[i];
            bool drop = false;
            for (;;) {
                uint8_t sink[kReplyLimit];
                const bool in_head = p.got < kFrameHeaderSize;
                size_t want = in_head ? kFrameHeaderSize - p.got : 0;
                if (!in_head) {
                    const ZnftFrameHeader header = parse_header(p.head);
                    want = kFrameHeaderSize + header.length - p.got;
                    if (want == 0) {
                        hello_done = p.socket;
                        drop = true;  // leaves the waiting list to be served
                        break;
                    }
                }
                const zelmor::platform::IoResult r =
                    zelmor::platform::recv_some(p.socket, in_head ? p.head + p.got : sink, std::min(want, sizeof sink));
                if (r.status == zelmor::platform::IoStatus::would_block) break;
                if (r.status != zelmor::platform::IoStatus::ok || r.bytes == 0) {
                    drop = true;
                    break;
                }
                p.got += r.bytes;
                if (in_head && p.got == kFrameHeaderSize && !is_hello_for(parse_header(p.head), record)) {
                    drop = true;
                    break;
                }
            }
            if (drop) {
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(i + 1));
                --i;
            }
        }

        if (hello_done) {
            Socket connection = std::move(*hello_done);
            {
                std::lock_guard lock(mutex_);
                if (interrupted_) return false;
                active_ = connection;
            }
            zelmor::platform::set_non_blocking(connection, false);
            zelmor::platform::set_recv_timeout(connection, kIoTimeoutMs);
            zelmor::platform::set_send_timeout(connection, kIoTimeoutMs);
            bool ok = false;
            try {
                ok = sender_session(connection, record, private_key, public_key, h32, progress, interrupted_);
            } catch (const std::exception&) {
                ok = false;  // a peer's unusable key ends this connection, not the program
            }
            {
                std::lock_guard lock(mutex_);
                active_.reset();
            }
            if (ok) return true;
            continue;
        }

        // Bytes that arrived in time were read above, even after a long session.
        const auto after = Clock::now();
        std::erase_if(pending, [&](const Pending& p) { return p.until <= after; });
        if (!items[0].readable && !items[0].failed) continue;
        // Take every connection waiting in the backlog.
        for (;;) {
            zelmor::platform::IoStatus status = zelmor::platform::IoStatus::ok;
            Socket connection = zelmor::platform::accept_connection(listener, nullptr, &status, true);
            if (!connection) {
                // Out of descriptors leaves the connection queued and the
                // listener readable: a pause, not a tight loop.
                if (status == zelmor::platform::IoStatus::error) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                break;
            }
            // A flood of strangers gives up its oldest member, not the newcomer.
            if (pending.size() >= kMaxPendingHellos) pending.erase(pending.begin());
            Pending p;
            p.socket = std::move(connection);
            p.until = Clock::now() + kHelloDeadline;
            pending.push_back(std::move(p));
        }
    }
}

bool ZnftP2PServer::handle_connection(const Socket& socket, const TransferRecord& record, const Bytes& private_key,
                                      const Bytes& public_key, const uint8_t* h32, const ProgressFn& progress) {
    // A peer's unusable key makes the key agreement throw: that ends this
    // transfer, not the program.
    try {
        ZnftFrameHeader header;
        Bytes payload;
        if (!recv_limited(socket, header, payload, kReplyLimit) || !is_hello_for(header, record)) return false;
        return sender_session(socket, record, private_key, public_key, h32, progress, interrupted_);
    } catch (const std::exception&) {
        return false;
    }
}

void ZnftP2PServer::interrupt() {
    interrupted_ = true;
    std::lock_guard lock(mutex_);
    zelmor::platform::shutdown_socket(listen_socket_);
    zelmor::platform::shutdown_socket(active_);
    listen_socket_.reset();
}

void ZnftP2PServer::close_listen() {
    std::lock_guard lock(mutex_);
    listen_socket_.reset();
}

}  // namespace znft
