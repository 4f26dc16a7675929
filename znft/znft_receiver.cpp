// The receiving wallet's side of the direct transfer: the handshake, the
// checks of every chunk frame, and the threads that hash, save and hand on
// chunks while the next ones arrive.
#include "znft/znft_p2p.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/serialize.h"
#include "platform/spin_wait.h"
#include "znft/znft_chunker.h"
#include "znft/znft_frames.h"

namespace znft {

using namespace frames;

namespace {

// After the ACK the receiver reads what the sender still sends (its DONE)
// before closing, so that closing with unread data cannot reset the
// connection ahead of the ACK.
constexpr int kLingerMs = 5000;

// How long a thread that waits for a chunk step of another spins before it
// sleeps: the other side is usually a few microseconds away, and a sleep and
// its wake-up are two system calls.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(40);

// Waits until `value` no longer holds `old` and returns what it holds then.
uint32_t await_change(const std::atomic<uint32_t>& value, uint32_t old) {
    return zelmor::platform::await_change(value, old, kSpinBeforeSleep);
}

// Computes a chunk's hash on a thread of its own while the caller checks the
// frame's HMAC. The hand-off is two counters: start() publishes the input and
// raises `requested_` (release), the thread raises `finished_` once the
// digest is written; each side sleeps in std::atomic::wait only when the other
// is not done yet, so a chunk costs no lock and usually no system call. What
// the job reads and writes is the caller's, untouched by the caller between
// start() and wait(). Owned by one session; the destructor joins (a started
// job may be dropped: its result is no longer wanted).
class ChunkHasher {
public:
    ChunkHasher() : thread_([this] { run(); }) {}
    ~ChunkHasher() {
        stop_.store(true, std::memory_order_relaxed);
        requested_.fetch_add(1, std::memory_order_release);
        requested_.notify_one();
        thread_.join();
    }
    ChunkHasher(const ChunkHasher&) = delete;
    ChunkHasher& operator=(const ChunkHasher&) = delete;

    void start(const uint8_t* data, size_t size) {
        input_ = data;
        size_ = size;
        requested_.fetch_add(1, std::memory_order_release);
        requested_.notify_one();
    }
    // The digest of the last start(); nullopt when hashing threw.
    std::optional<Hash32> wait() {
        const uint32_t want = requested_.load(std::memory_order_relaxed);
        for (uint32_t seen; (seen = finished_.load(std::memory_order_acquire)) != want;) await_change(finished_, seen);
        if (!ok_) return std::nullopt;
        return digest_;
    }

private:
    void run() {
        uint32_t taken = 0;
        for (;;) {
            await_change(requested_, taken);
            if (stop_.load(std::memory_order_relaxed)) return;
            ++taken;
            try {
                digest_ = crypto::sha256(input_, size_);
                ok_ = true;
            } catch (...) {
                ok_ = false;
            }
            finished_.store(taken, std::memory_order_release);
            finished_.notify_one();
        }
    }

    // Written by start() before `requested_` moves, read by the thread after it saw the move.
    const uint8_t* input_ = nullptr;
    size_t size_ = 0;
    // Written by the thread before `finished_` moves, read by wait() after it saw the move.
    Hash32 digest_{};
    bool ok_ = true;
    std::atomic<uint32_t> requested_{0};  // jobs started
    std::atomic<uint32_t> finished_{0};   // jobs done
    std::atomic<bool> stop_{false};       // set before the last move of `requested_`
    std::thread thread_;                  // last: starts once the members above exist
};

void linger_until_closed(const Socket& s) {
    zelmor::platform::shutdown_send(s);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    uint8_t sink[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !zelmor::platform::wait_readable(s, static_cast<int>(left.count()))) return;
        if (zelmor::platform::recv_some(s, sink, sizeof sink).status != zelmor::platform::IoStatus::ok) return;
    }
}

// Saves received chunks on one thread and hands them to the observer on
// another, both in arrival order, while the next ones arrive. The frames
// travel in a ring of kRingSlots buffers, so memory stays bounded whatever the
// transfer's size: a buffer is received into again only once both threads are
// done with it. The hand-off is counters, not a lock: the receiving thread
// fills slot k % kRingSlots and then raises `produced_` (release); each stage
// handles slots up to what it acquired and raises its own `done_` count. A
// thread sleeps (std::atomic::wait) only when it finds nothing to do, and a
// count's notify costs a system call only when someone sleeps on it; sleeping
// stages are woken once kWakeBatch chunks wait for them (or at drain), so
// they work in runs instead of once per chunk. Owned by
// one download; the destructor lets the stages finish what was queued (or
// skip it after a failure) and joins.
//
// The writer keeps a reference to `observer`, not a copy (its stage calls it
// for every chunk, up to the destructor's join): the observer must outlive
// the writer. `chunks_dir` is copied.
class ChunkWriter {
public:
    ChunkWriter(std::string chunks_dir, const ChunkObserver& observer)
        : dir_(std::move(chunks_dir)), observer_(observer) {
        // Made once for the whole stream; a directory that cannot be made fails the first save.
        FileChunker::make_chunks_dir(dir_);
        saver_ = std::thread([this] { run(kSave); });
        handing_on_ = std::thread([this] { run(kObserve); });
    }
    ~ChunkWriter() {
        closing_.store(true, std::memory_order_relaxed);
        wake();
        saver_.join();
        handing_on_.join();
    }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // The buffer the next chunk is received into; waits while every buffer is queued.
    Bytes& next() {
        const uint32_t produced = produced_.load(std::memory_order_relaxed);
        for (;;) {
            const uint32_t saved = done_[kSave].load(std::memory_order_acquire);
            const uint32_t observed = done_[kObserve].load(std::memory_order_acquire);
            // Counts wrap; the differences do not.
            const Stage lagging = produced - saved >= produced - observed ? kSave : kObserve;
            const uint32_t lag_done = lagging == kSave ? saved : observed;
            if (produced - lag_done < kRingSlots) break;
            wake();
            await_change(done_[lagging], lag_done);
        }
        return slots_[produced % kRingSlots].body;
    }
    // Queues what next() gave, body[0, length) (a verified chunk: index | size | ciphertext | hash).
    void submit(uint32_t index, size_t length) {
        const uint32_t produced = produced_.load(std::memory_order_relaxed);
        Slot& slot = slots_[produced % kRingSlots];
        slot.index = index;
        slot.length = length;
        produced_.store(produced + 1, std::memory_order_release);
        const uint32_t behind = std::max(produced + 1 - done_[kSave].load(std::memory_order_relaxed),
                                         produced + 1 - done_[kObserve].load(std::memory_order_relaxed));
        if (behind >= kWakeBatch) wake();
    }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Waits until every queued chunk was handled; false when one failed.
    bool drain() {
        const uint32_t produced = produced_.load(std::memory_order_relaxed);
        wake();
        for (auto& done : done_) {
            for (uint32_t seen; (seen = done.load(std::memory_order_acquire)) != produced;) await_change(done, seen);
        }
        return !failed();
    }

private:
    static constexpr uint32_t kRingSlots = 64;
    static constexpr uint32_t kWakeBatch = 8;
    enum Stage { kSave = 0, kObserve = 1 };
    struct Slot {
        uint32_t index = 0;
        size_t length = 0;
        Bytes body;
    };

    // Both stages sleep on `signal_`, which moves whenever there is something new for them (a chunk queued,
    // the writer closing); `produced_` itself says how far they may go.
    void wake() {
        signal_.fetch_add(1, std::memory_order_release);
        signal_.notify_all();
    }

    void run(Stage stage) {
        std::atomic<uint32_t>& done = done_[stage];
        uint32_t handled = 0;
        for (;;) {
            // Read before the counts, so that a chunk queued after this read moves it and the wait returns.
            const uint32_t signal = signal_.load(std::memory_order_acquire);
            const uint32_t produced = produced_.load(std::memory_order_acquire);
            if (handled == produced) {
                if (closing_.load(std::memory_order_relaxed)) return;
                signal_.wait(signal, std::memory_order_acquire);
                continue;
            }
            for (; handled != produced; ++handled) {
                const Slot& slot = slots_[handled % kRingSlots];
                if (!failed_.load(std::memory_order_relaxed)) {
                    try {
                        if (stage == kSave) {
                            FileChunker::save_chunk_body(dir_, slot.index, slot.body.data(), slot.length);
                        } else if (observer_) {
                            Hash32 hash;
                            std::memcpy(hash.data(), slot.body.data() + slot.length - 32, 32);
                            observer_(slot.index, slot.body.data() + kChunkHeaderSize,
                                      slot.length - kChunkFileOverhead, hash);
                        }
                    } catch (...) {
                        // The download fails; the exception says nothing the peer may learn.
                        failed_.store(true, std::memory_order_release);
                    }
                }
                done.store(handled + 1, std::memory_order_release);
                done.notify_all();
            }
        }
    }

    const std::string dir_;
    const ChunkObserver& observer_;
    // Slot k % kRingSlots belongs to the receiving thread until produced_ passes k, then to the stages until
    // both done_ counts pass k.
    std::array<Slot, kRingSlots> slots_;
    std::atomic<uint32_t> produced_{0};     // chunks queued
    std::atomic<uint32_t> done_[2] = {0, 0};  // chunks each stage has handled
    std::atomic<uint32_t> signal_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> closing_{false};
    std::thread saver_;
    std::thread handing_on_;
};

// What ended a receive that did not give a whole frame.
DownloadFailure receive_failure(const Socket& s, ZnftFrameHeader& header, Bytes& payload, uint32_t limit) {
    using zelmor::platform::IoStatus;
    uint8_t head[kFrameHeaderSize];
    size_t got = 0;
    const auto take = [&](uint8_t* into, size_t size) {
        for (got = 0; got < size;) {
            const zelmor::platform::IoResult r = zelmor::platform::recv_some(s, into + got, size - got);
            if (r.status != IoStatus::ok) return r.status;
            got += r.bytes;
        }
        return IoStatus::ok;
    };
    const auto failure = [](IoStatus status) {
        if (status == IoStatus::would_block) return DownloadFailure::no_answer;  // the receive time-out
        return DownloadFailure::closed;
    };
    IoStatus status = take(head, sizeof head);
    if (status != IoStatus::ok) return failure(status);
    header = parse_header(head);
    if (header.length > limit) return DownloadFailure::protocol;
    payload.resize(header.length);
    if (header.length == 0) return DownloadFailure::none;
    status = take(payload.data(), header.length);
    return status == IoStatus::ok ? DownloadFailure::none : failure(status);
}

DownloadFailure receiver_session(TransferRecord& record, const Bytes& private_key, const Bytes& public_key,
                                 const uint8_t* h32, const std::string& chunks_dir, const ProgressFn& progress,
                                 const ChunkObserver& observer, const std::function<bool(const Socket&)>& attach) {
    using F = DownloadFailure;
    if (private_key.size() != crypto::kPrivateKeySize || public_key.size() != kKeySize || h32 == nullptr)
        return F::local;
    // Sizes that disagree would make every chunk length check meaningless.
    if (!announced_sizes_valid(record.file_size, record.total_chunks, record.chunk_size)) return F::protocol;
    const std::optional<uint32_t> ip = zelmor::platform::resolve_ipv4(record.peer_ip);
    if (!ip) return F::bad_address;
    Socket s = zelmor::platform::open_tcp();
    if (!s) return F::local;
    if (!attach(s)) return F::stopped;
    switch (zelmor::platform::connect_ipv4_status(s, {*ip, record.port}, kConnectTimeoutMs)) {
        case zelmor::platform::ConnectStatus::ok: break;
        case zelmor::platform::ConnectStatus::refused: return F::refused;
        case zelmor::platform::ConnectStatus::timed_out:
        case zelmor::platform::ConnectStatus::error: return F::no_answer;
    }
    zelmor::platform::set_recv_timeout(s, kIoTimeoutMs);
    zelmor::platform::set_send_timeout(s, kIoTimeoutMs);

    if (!ZnftP2PServer::send_frame(s, record.id, MsgType::HELLO, {})) return F::closed;
    ZnftFrameHeader header;
    Bytes hello;
    if (const F why = receive_failure(s, header, hello, kHandshakeLimit); why != F::none) return why;
    if (header.msg_type != MsgType::SENDER_HELLO || !(header.transfer_id == record.id) || hello.size() < kHelloSize)
        return F::protocol;
    // Another transfer's value, or another wallet's key: not the sender that announced it.
    if (std::memcmp(hello.data() + 66, h32, kH32Size) != 0) return F::wrong_key;
    if (!key_is_expected(hello.data(), record.sender_address)) return F::wrong_key;

    crypto::EphemeralKeyPair ephemeral = crypto::generate_ephemeral_keypair();
    crypto::ScopedWipe wipe_ephemeral(ephemeral.private_key);
    const Bytes receiver_nonce = crypto::random_bytes(kNonceSize);
    const Bytes transcript = transcript_hash(hello.data() + kKeySize, ephemeral.public_key.data(), h32);
    const Bytes own_sig = zelmor::crypto::sign_message(transcript, private_key);
    Bytes auth;
    auth.reserve(kHelloSize + 1 + own_sig.size());
    append(auth, public_key.data(), kKeySize);
    append(auth, ephemeral.public_key.data(), kKeySize);
    append(auth, h32, kH32Size);
    append(auth, receiver_nonce.data(), kNonceSize);
    auth.push_back(static_cast<uint8_t>(own_sig.size()));
    append(auth, own_sig.data(), own_sig.size());
    if (!ZnftP2PServer::send_frame(s, record.id, MsgType::RECEIVER_AUTH, auth)) return F::closed;

    Bytes payload;
    if (const F why = receive_failure(s, header, payload, kHandshakeLimit); why != F::none) return why;
    if (header.msg_type != MsgType::SENDER_AUTH || !(header.transfer_id == record.id) || payload.empty() ||
        payload.size() < 1u + payload[0])
        return F::protocol;
    const Bytes sender_sig(payload.begin() + 1, payload.begin() + 1 + payload[0]);
    if (!zelmor::crypto::verify_signature(transcript, sender_sig, Bytes(hello.begin(), hello.begin() + kKeySize)))
        return F::wrong_key;

    Bytes shared = crypto::ecdh_secp256k1(ephemeral.private_key, Bytes(hello.begin() + kKeySize, hello.begin() + 2 * kKeySize));
    crypto::ScopedWipe wipe_shared(shared);
    Bytes session = crypto::derive_session_key(shared, h32, record.id.bytes.data(), hello.data() + 98, receiver_nonce.data());
    crypto::ScopedWipe wipe_session(session);
    crypto::wipe_whole(ephemeral.private_key);
    crypto::wipe_whole(shared);

    const uint32_t total = record.total_chunks;
    std::vector<bool> bitmap(total, false);
    uint32_t count = 0;
    const uint32_t limit = chunk_frame_limit(record.chunk_size);
    crypto::Hmac frame_mac(session);
    // `observer` is the caller's for the whole download, so it outlives the writer.
    ChunkWriter writer(chunks_dir, observer);
    // The chunk hash is computed beside the HMAC check; declared after the
    // writer, whose buffer it may still read while it stops.
    ChunkHasher hasher;
    while (count < total) {
        if (writer.failed()) return F::local;
        Bytes& frame = writer.next();
        if (const F why = receive_failure(s, header, frame, limit); why != F::none) {
            // A frame too long for this transfer's chunks is a broken chunk.
            return why == F::protocol && header.msg_type == MsgType::CHUNK ? F::broken_chunk : why;
        }
        if (!(header.transfer_id == record.id)) return F::protocol;
        if (header.msg_type == MsgType::DONE) return F::broken_chunk;  // chunks are missing: one was refused
        if (header.msg_type != MsgType::CHUNK) return F::protocol;
        if (header.length < kChunkOverhead) return F::broken_chunk;

        const size_t body_size = header.length - kMacSize;
        // The chunk hash is computed while the HMAC is checked; the checks
        // below still decide in their order, and only a frame that passes
        // them all looks at the hash.
        const uint64_t claimed = zelmor::read_u32_be(frame.data() + 4);
        const bool hashing = claimed + 40 <= body_size;
        if (hashing) hasher.start(frame.data() + kChunkHeaderSize, static_cast<size_t>(claimed));
        const Hash32 mac = frame_mac.mac(frame.data(), body_size);
        std::optional<Hash32> digest;
        if (hashing && !(digest = hasher.wait())) return F::local;
        if (CRYPTO_memcmp(mac.data(), frame.data() + body_size, kMacSize) != 0) {
            ZnftP2PServer::send_frame(s, record.id, MsgType::ERROR, {0xFF});
            return F::broken_chunk;
        }
        const uint32_t index = zelmor::read_u32_be(frame.data());
        const uint64_t length = claimed;
        if (index >= total || length + 40 > body_size) return F::broken_chunk;
        // Authenticated, but the length must still be the one the sizes give.
        if (length != expected_ciphertext_size(record.file_size, record.chunk_size, index)) return F::broken_chunk;

        if (std::memcmp(digest->data(), frame.data() + kChunkHeaderSize + length, digest->size()) != 0) {
            Bytes nack;
            zelmor::write_u32_be(nack, index);
            ZnftP2PServer::send_frame(s, record.id, MsgType::CHUNK_NACK, nack);
            continue;
        }
        // Saved (and handed on) by the writer while the next frames arrive;
        // bytes of the body after the hash are not kept.
        writer.submit(index, kChunkFileOverhead + length);
        if (!bitmap[index]) {
            bitmap[index] = true;
            ++count;
        }
        if (progress) progress(count - 1, total);
    }
    // Acknowledged only once every chunk is on disk.
    if (!writer.drain()) return F::local;

    Bytes ack;
    zelmor::write_u32_be(ack, 0);
    zelmor::write_u32_be(ack, total - 1);  // FF FF FF FF for an empty transfer
    ZnftP2PServer::send_frame(s, record.id, MsgType::ACK, ack);
    linger_until_closed(s);
    record.chunk_bitmap = std::move(bitmap);
    record.chunks_done = count;
    return F::none;
}

}  // namespace

bool ZnftP2PClient::download_transfer(TransferRecord& record, const Bytes& private_key, const Bytes& public_key,
                                      const uint8_t* h32, const std::string& chunks_dir, const ProgressFn& progress) {
    return download_transfer(record, private_key, public_key, h32, chunks_dir, progress, ChunkObserver{});
}

bool ZnftP2PClient::download_transfer(TransferRecord& record, const Bytes& private_key, const Bytes& public_key,
                                      const uint8_t* h32, const std::string& chunks_dir, const ProgressFn& progress,
                                      const ChunkObserver& observer, DownloadFailure* why, DownloadCancel* cancel) {
    DownloadFailure failure = DownloadFailure::protocol;
    const std::function<bool(const Socket&)> attach = [cancel](const Socket& s) { return !cancel || cancel->attach(s); };
    try {
        failure = receiver_session(record, private_key, public_key, h32, chunks_dir, progress, observer, attach);
    } catch (const std::exception&) {
        failure = DownloadFailure::protocol;  // an unusable key from the peer
    }
    if (cancel) {
        cancel->detach();
        // Whatever the interrupted step made of it, the user stopped it.
        if (failure != DownloadFailure::none && cancel->cancelled()) failure = DownloadFailure::stopped;
    }
    if (why) *why = failure;
    return failure == DownloadFailure::none;
}

void DownloadCancel::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // A connect in progress is abandoned, a blocked receive returns.
    zelmor::platform::shutdown_socket(socket_);
}

bool DownloadCancel::cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool DownloadCancel::attach(const zelmor::platform::Socket& s) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    socket_ = s;
    return true;
}

void DownloadCancel::detach() {
    std::lock_guard lock(mutex_);
    socket_.reset();
}

}  // namespace znft
