// The receive path of the message thread (receive buffer, framing, dispatch) fed a peer's byte stream
// cut at points the input chooses, against the same stream arriving in one piece: however TCP splits
// it, the node must answer, charge and keep or drop the peer alike. What is left unread is never a
// whole frame.
//
// Input: byte 0 bit 0 = the peer has finished its handshake; byte 1 = n (at most 16) cut lengths in
// bytes 2 .. n + 1 (each 1 to 256, used in turn); the stream follows.
#include "fuzz_support.h"
#include "net_access.h"
#include "platform/clock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

using namespace zelmor;
using namespace zelmor::network;

namespace {

platform::ManualClock& clock() {
    static platform::ManualClock* c = new platform::ManualClock();
    return *c;
}

NetworkManager& manager() {
    static NetworkManager* made = [] {
        fuzz::TestChain& t = fuzz::test_chain();
        auto* net = new NetworkManager(0, "127.0.0.1", fuzz::scratch_dir(), 8, 8, 60);
        net->set_blockchain(t.chain.get());
        net->set_mempool(&t.pool);
        // One fixed second: rate limits and timestamps in answers come out the same in both runs.
        net->set_clock(&clock());
        return net;
    }();
    return *made;
}

struct Outcome {
    bool keep = true;
    bool held = false;  // the peer was left waiting for room to be answered
    bool closed = false;
    bool complete = false;
    uint32_t misbehavior = 0;
    std::vector<std::pair<MessageType, fuzz::Bytes>> queued;
    fuzz::Bytes unread;
};

// ADDR answers list a random sample in random order: compared as sorted entries.
fuzz::Bytes comparable(MessageType type, fuzz::Bytes payload) {
    if (type != MessageType::ADDR || payload.size() < 4) return payload;
    std::vector<fuzz::Bytes> entries;
    for (size_t at = 4; at + kAddrEntrySize <= payload.size(); at += kAddrEntrySize)
        entries.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(at),
                             payload.begin() + static_cast<std::ptrdiff_t>(at + kAddrEntrySize));
    std::sort(entries.begin(), entries.end());
    fuzz::Bytes out(payload.begin(), payload.begin() + 4);
    for (const fuzz::Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

// Feeds the stream to a fresh peer, whole (no cuts) or in the pieces the cuts give.
Outcome feed(NetworkManager& net, bool handshaken, const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
    Outcome out;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    ::close(fds[1]);  // nothing is written to the socket: replies stay queued
    auto peer = std::make_shared<Peer>(platform::Socket::adopt(fds[0]), "127.0.0.2", 9333, false,
                                       NetworkTestAccess::now(net));
    if (handshaken) {
        peer->version_sent = true;
        peer->version = 1;
        peer->handshake_complete = true;
    }
    NetworkTestAccess::add_peer(net, peer);
    if (cuts.empty()) {
        out.keep = NetworkTestAccess::receive_bytes(net, peer.get(), data, size);
    } else {
        size_t at = 0;
        for (size_t i = 0; at < size && out.keep; ++i) {
            // The message thread stops reading a peer that waits for room.
            if (NetworkTestAccess::backpressured(net, peer.get())) break;
            const size_t n = std::min(cuts[i % cuts.size()], size - at);
            out.keep = NetworkTestAccess::receive_bytes(net, peer.get(), data + at, n);
            at += n;
        }
    }
    out.held = NetworkTestAccess::backpressured(net, peer.get());
    out.closed = !peer->sock_valid();
    out.complete = peer->handshake_complete;
    out.misbehavior = peer->misbehavior;
    out.unread = peer->recv_buffer;
    {
        std::lock_guard<std::mutex> lock(peer->send_mutex);
        for (const QueuedFrame& f : peer->send_queue) {
            const MessageType type = static_cast<MessageType>(read_frame_header(f.bytes->data()).type);
            const std::vector<uint8_t> payload(f.bytes->begin() + kFrameHeaderSize, f.bytes->end());
            out.queued.emplace_back(type, comparable(type, payload));
        }
    }
    NetworkTestAccess::discard_send_queue(net, peer.get());
    NetworkTestAccess::reset(net);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    manager();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool handshaken = data[0] & 1;
    const size_t n = std::min<size_t>(data[1], 16);
    if (size < 2 + n) return 0;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < n; ++i) cuts.push_back(size_t{data[2 + i]} + 1);
    if (cuts.empty()) cuts.push_back(1);
    const uint8_t* stream = data + 2 + n;
    const size_t length = size - 2 - n;

    NetworkManager& net = manager();
    fuzz::TestChain& t = fuzz::test_chain();
    const uint256 tip = t.chain->get_chain_state().best_hash;
    const Outcome pieces = feed(net, handshaken, stream, length, cuts);
    // Both runs start from the same chain and pool: a transaction the first one pooled goes again (the
    // pool starts empty), and a block it added (a valid one from the corpus) leaves nothing to compare.
    t.pool.clear();
    if (t.chain->get_chain_state().best_hash != tip) return 0;
    const Outcome whole = feed(net, handshaken, stream, length, {});
    t.pool.clear();
    // A peer left waiting for room is not read on; the two runs stop at different places.
    if (pieces.held || whole.held) return 0;
    FUZZ_CHECK(pieces.keep == whole.keep);
    FUZZ_CHECK(pieces.closed == whole.closed);
    FUZZ_CHECK(pieces.complete == whole.complete);
    FUZZ_CHECK(pieces.misbehavior == whole.misbehavior);
    FUZZ_CHECK(pieces.queued == whole.queued);
    if (whole.keep && !whole.closed) {
        FUZZ_CHECK(pieces.unread == whole.unread);
        // The reader stops only at a frame that has not arrived whole.
        FUZZ_CHECK(!Message::deserialize(whole.unread, kMaxPayload).has_value());
        FUZZ_CHECK(whole.unread.size() <= length);
        FUZZ_CHECK(std::equal(whole.unread.begin(), whole.unread.end(), stream + (length - whole.unread.size())));
    }
    return 0;
}
