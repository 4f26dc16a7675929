// Frame handling by the network manager, as its message thread runs it on a peer's receive buffer,
// with a real chain (the fixture's first blocks) and pool behind it: any bytes from a peer, before or
// after the handshake, are dispatched or refused, never fail the node.
#include "fuzz_support.h"
#include "net_access.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace zelmor;
using namespace zelmor::network;

namespace {

NetworkManager& manager() {
    static NetworkManager* made = [] {
        fuzz::TestChain& t = fuzz::test_chain();
        auto* net = new NetworkManager(0, "127.0.0.1", fuzz::scratch_dir(), 8, 8, 60);
        net->set_blockchain(t.chain.get());
        net->set_mempool(&t.pool);
        return net;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    manager();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NetworkManager& net = manager();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    ::close(fds[1]);  // nothing is written to the socket: replies stay queued
    // Byte 0 odd: the peer has completed its handshake already.
    auto peer = std::make_shared<Peer>(platform::Socket::adopt(fds[0]), "127.0.0.2", 9333, false, NetworkTestAccess::now(net));
    if (size > 0 && data[0] % 2 == 1) {
        peer->version_sent = true;
        peer->version = 1;
        peer->handshake_complete = true;
    }
    NetworkTestAccess::add_peer(net, peer);
    if (size > 0) peer->recv_buffer.assign(data + 1, data + size);
    NetworkTestAccess::read_frames(net, peer.get());
    // Each input starts from a clean peer table, no scores or bans, and nothing queued (what stayed
    // queued would count against the send budget of every later input).
    NetworkTestAccess::discard_send_queue(net, peer.get());
    NetworkTestAccess::reset(net);
    return 0;
}
