// Stopping with work in flight, and the bound on what one peer can make us queue.
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

using namespace zelmor;
using namespace zelmor::network;
using namespace zelmor::testing;

namespace {

size_t count_entries(const char* dir) {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}
size_t open_descriptors() { return count_entries("/proc/self/fd"); }
size_t live_threads() { return count_entries("/proc/self/task"); }
// The thread count before a test starts threads. A sanitizer may start a helper thread of its own with the
// first thread a program creates; one thread made and joined first keeps it out of the comparison.
size_t thread_baseline() {
    std::thread([] {}).join();
    return live_threads();
}

}  // namespace

TEST(Lifecycle, SendQueueIsBoundedForAPeerThatDoesNotRead) {
    TestNode node("127.0.0.91");
    ASSERT_TRUE(node.start());
    ScriptedPeer sink = node.connect_from("127.0.0.92");  // never reads
    const std::string key = node.key_of("127.0.0.92", sink.local_port());
    ASSERT_TRUE(wait_for([&] { return node.info(key).has_value(); }));
    std::shared_ptr<Peer> peer = NetworkTestAccess::peer(node.net, key);
    ASSERT_TRUE(peer);

    Message big{MessageType::BLOCK, std::vector<uint8_t>(4 << 20, 0x5A)};
    int accepted = 0;
    for (int i = 0; i < 64; ++i) {
        if (!node.net.send_message_to_peer(peer.get(), big)) break;
        ++accepted;
    }
    EXPECT_GE(accepted, 7);
    EXPECT_LT(accepted, 64);
    EXPECT_LE(NetworkTestAccess::queued_bytes(*peer), kMaxSendQueueBytes);

    // The peer stays connected and its queue drains once it reads.
    std::vector<uint8_t> drained;
    size_t frames = 0;
    while (frames < static_cast<size_t>(accepted)) {
        auto m = sink.receive();
        ASSERT_TRUE(m) << frames;
        if (m->type == MessageType::BLOCK) ++frames;
    }
    EXPECT_TRUE(wait_for([&] { return NetworkTestAccess::queued_bytes(*peer) == 0; }));
    EXPECT_TRUE(node.net.send_message_to_peer(peer.get(), big));
}

TEST(Lifecycle, StopWithDialsPingsAndTransfersInFlight) {
    const size_t fds_before = open_descriptors();
    const size_t threads_before = thread_baseline();

    std::atomic<bool> stopped{false};
    std::atomic<int> late_callbacks{0};
    {
        // Dials that hang: listeners with a backlog of 0 and one connection waiting.
        std::vector<ScriptedListener> holes;
        std::vector<ScriptedPeer> fillers;
        for (int i = 0; i < 3; ++i) {
            holes.emplace_back("127.0.0.94", 0, 0);
            fillers.emplace_back("127.0.0.95", "127.0.0.94", holes.back().port());
            ASSERT_TRUE(fillers.back().connected());
        }
        TestNode node("127.0.0.93");
        NetworkCallbacks callbacks;
        callbacks.on_peer_connected = [&](const std::string&) {
            if (stopped) ++late_callbacks;
        };
        callbacks.on_peer_disconnected = [&](const std::string&) {
            if (stopped) ++late_callbacks;
        };
        ASSERT_TRUE(node.start(true, std::move(callbacks)));
        node.clock.advance_seconds(3);
        ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::live_workers(node.net) == 0; }));

        node.net.add_seed_node("127.0.0.94", holes[0].port());
        ScriptedPeer gossip = node.connect_from("127.0.0.96");
        std::vector<AddrEntry> learnt;
        for (int i = 1; i < 3; ++i) learnt.push_back(AddrEntry{{127, 0, 0, 94}, holes[i].port(), 1, 1});
        ASSERT_TRUE(gossip.send(MessageType::ADDR, serialize_addr(learnt)));

        // A complete peer that stops reading, with pings and bulk data queued.
        ScriptedPeer stalled = node.connect_from("127.0.0.97");
        ASSERT_TRUE(complete_inbound_handshake(stalled, 7900));
        std::shared_ptr<Peer> stalled_peer = NetworkTestAccess::peer(node.net, node.key_of("127.0.0.97", 7900));
        ASSERT_TRUE(stalled_peer);
        Message big{MessageType::BLOCK, std::vector<uint8_t>(4 << 20, 1)};
        while (node.net.send_message_to_peer(stalled_peer.get(), big)) {
        }
        stalled_peer.reset();
        ASSERT_TRUE(node.advance(10));  // queues a PING behind the bulk data

        // A peer half-way through sending a large frame.
        ScriptedPeer uploading = node.connect_from("127.0.0.98");
        std::vector<uint8_t> half = Message{MessageType::BLOCK, std::vector<uint8_t>(4 << 20, 2)}.serialize();
        half.resize(half.size() / 2);
        ASSERT_TRUE(uploading.send_raw(half));

        // On a loaded machine the three dials need not all be in flight at once (each gives up after 10 s);
        // stopping with dials in flight is what counts.
        ASSERT_TRUE(wait_for([&] { return NetworkTestAccess::live_workers(node.net) == 3; }, 10s) ||
                    NetworkTestAccess::live_workers(node.net) >= 1);
        ASSERT_TRUE(wait_for([&] { return node.net.get_peer_count() == 3; }));

        const auto t0 = std::chrono::steady_clock::now();
        node.net.stop();
        const auto took = std::chrono::steady_clock::now() - t0;
        stopped = true;
        // A dial waits up to 10 s; stop must not wait for that (the margin allows for a loaded machine).
        EXPECT_LT(took, 8s);
        EXPECT_EQ(NetworkTestAccess::live_workers(node.net), 0u);
        EXPECT_EQ(node.net.get_peer_count(), 0u);
        EXPECT_EQ(NetworkTestAccess::inbound(node.net), 0u);
        EXPECT_EQ(NetworkTestAccess::outbound(node.net), 0u);
        EXPECT_TRUE(gossip.closed_by_remote());
        EXPECT_TRUE(stalled.closed_by_remote());
        EXPECT_TRUE(uploading.closed_by_remote());
        // A joined thread may still be listed for a moment while the kernel takes it down.
        EXPECT_TRUE(wait_for([&] { return live_threads() == threads_before; }))
            << live_threads() << " threads, " << threads_before << " before: every thread was joined";
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(late_callbacks, 0);
    }
    EXPECT_EQ(open_descriptors(), fds_before) << "no socket left behind";
}

TEST(Lifecycle, StopBeforeStartAndRestart) {
    TestNode node("127.0.0.100");
    node.net.stop();  // never started: nothing happens
    ASSERT_TRUE(node.start());
    node.net.stop();
    ASSERT_TRUE(node.start());
    ScriptedPeer peer = node.connect_from("127.0.0.101");
    ASSERT_TRUE(peer.send(MessageType::PING, {1}));
    EXPECT_TRUE(peer.expect(MessageType::PONG));
}

// The callbacks are the manager's from start() to stop(): a call that began on a thread the manager does not
// own (disconnect_peer from outside) is waited for, none begins later, and what they capture is released by
// the time stop() returns, not when the manager goes.
TEST(Lifecycle, NoCallbackRunsAfterStopAndItsCapturesGoWithIt) {
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    std::atomic<bool> in_callback{false}, callback_done{false}, stopped{false};
    std::atomic<int> late_calls{0};
    TestNode node("127.0.0.102");
    NetworkCallbacks callbacks;
    callbacks.on_peer_connected = [token, &stopped, &late_calls](const std::string&) {
        if (stopped) ++late_calls;
    };
    callbacks.on_peer_disconnected = [token, &in_callback, &callback_done, &stopped, &late_calls](const std::string&) {
        if (stopped) ++late_calls;
        in_callback = true;
        std::this_thread::sleep_for(300ms);  // stop() is called meanwhile
        callback_done = true;
    };
    ASSERT_TRUE(node.start(true, std::move(callbacks)));
    token.reset();
    EXPECT_FALSE(watch.expired()) << "the running manager holds its callbacks";

    ScriptedPeer peer = node.connect_from("127.0.0.103");
    ASSERT_TRUE(complete_inbound_handshake(peer, 7903));
    const std::string key = node.key_of("127.0.0.103", 7903);
    ASSERT_TRUE(wait_for([&] { return node.info(key).has_value(); }));

    std::thread outside([&] { node.net.disconnect_peer(key); });
    ASSERT_TRUE(wait_for([&] { return in_callback.load(); }));
    node.net.stop();
    stopped = true;
    EXPECT_TRUE(callback_done) << "stop() returned while a callback was still running";
    EXPECT_TRUE(watch.expired()) << "stop() returned and the callbacks' captures are still held";
    outside.join();

    node.net.disconnect_peer(key);
    EXPECT_EQ(late_calls, 0);
}
