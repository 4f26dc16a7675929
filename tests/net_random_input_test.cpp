// Random input, deterministic seeds: the parsers never fail in any other way
// than by refusing, and a node fed random frames and random bytes by several
// peers keeps serving a well-behaved one.
#include "net/message.h"
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <random>

using namespace zelmor;
using namespace zelmor::network;
using namespace zelmor::testing;

namespace {

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t max) {
    std::vector<uint8_t> out(std::uniform_int_distribution<size_t>(0, max)(rng));
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

}  // namespace

TEST(RandomInput, PayloadParsersOnlyRefuse) {
    std::mt19937 rng(20240601);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> bytes = random_bytes(rng, 200);
        if (i % 3 == 0 && bytes.size() >= 9) std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
        auto frame = Message::deserialize(bytes, kMaxPayload);
        if (frame) {
            EXPECT_EQ(frame->frame_size(), kFrameHeaderSize + frame->payload.size());
        }
        auto inv = parse_inv_list(bytes);
        EXPECT_EQ(inv.size(), bytes.size() / kInvEntrySize);
        auto addr = parse_addr(bytes);
        if (addr && !addr->too_many) {
            EXPECT_LE(addr->entries.size(), addr->count);
        }
        parse_version(bytes);
        GetBlocksPayload::parse(bytes);
    }
}

TEST(RandomInput, NodeSurvivesRandomFramesAndBytes) {
    // No outbound slots: random ADDR entries must never be dialled.
    TestNode node("127.0.0.110", 64, /*max_outbound=*/0);
    ASSERT_TRUE(node.start());
    std::mt19937 rng(7);
    const std::vector<uint8_t> types = {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 0, 6, 99};
    for (int round = 0; round < 6; ++round) {
        ScriptedPeer noisy = node.connect_from("127.0.0." + std::to_string(111 + round));
        ASSERT_TRUE(noisy.connected());
        for (int i = 0; i < 40; ++i) {
            // Mostly well-framed messages of every type with random payloads,
            // then a tail of raw random bytes.
            Message m;
            m.type = static_cast<MessageType>(types[rng() % types.size()]);
            m.payload = random_bytes(rng, 300);
            noisy.send_raw(m.serialize());
        }
        noisy.send_raw(random_bytes(rng, 2000));
        // Each noisy peer ends disconnected or scored, never crashes the node.
        node.clock.advance_seconds(1);
    }
    ScriptedPeer good = node.connect_from("127.0.0.120");
    ASSERT_TRUE(complete_inbound_handshake(good, 7200));
    ASSERT_TRUE(good.send(MessageType::PING, {42}));
    auto pong = good.expect(MessageType::PONG);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, std::vector<uint8_t>{42});
}
