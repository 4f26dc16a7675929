// Who is asked for blocks next, against a real manager on loopback: a peer that delivered a whole batch of
// 500 goes before any mere claim, and loses that place when a later request of it runs out; a partial batch
// afterwards wins its claim back, not its place.
#include "support/chain_access.h"
#include "support/chain_node.h"

#include <gtest/gtest.h>

using namespace zelmor;
using namespace zelmor::network;
using namespace zelmor::testing;
using namespace zelmor::testsupport;

namespace {

const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";

// A peer of `victim` whose handshake is finished, claiming `height`.
ScriptedPeer finished_peer(ChainNode& victim, const std::string& ip, uint16_t port, uint32_t height) {
    ScriptedPeer p = victim.node.connect_from(ip);
    EXPECT_TRUE(p.send_version(port, height));
    EXPECT_TRUE(p.send(MessageType::VERACK));
    EXPECT_TRUE(wait_for([&] {
        std::shared_ptr<Peer> peer = NetworkTestAccess::peer(victim.node.net, victim.node.key_of(ip, port));
        return peer && peer->handshake_complete;
    })) << ip;
    return p;
}

// Reads what a peer has been sent until nothing comes for a moment.
void drain(ScriptedPeer& p) {
    while (p.receive(300ms)) {
    }
}

// `from` announces blocks [first, last) of `main` in one inventory and sends them once asked.
void deliver(ChainNode& victim, ScriptedPeer& from, const std::vector<Block>& main, size_t first, size_t last) {
    std::vector<InvVector> inv;
    for (size_t i = first; i < last; ++i) inv.push_back({INV_BLOCK, main[i].get_hash()});
    ASSERT_TRUE(from.send(MessageType::INV, serialize_inv_list(inv)));
    ASSERT_TRUE(from.expect(MessageType::GETDATA));
    for (size_t i = first; i < last; ++i) ASSERT_TRUE(from.send(MessageType::BLOCK, main[i].serialize()));
    ASSERT_TRUE(wait_for([&] { return victim.height() == last; }, 30s)) << victim.height();
}

// The next GETBLOCKS `p` receives asks from `start`.
::testing::AssertionResult asked_from(ScriptedPeer& p, const uint256& start) {
    for (;;) {
        const std::optional<Message> m = p.expect(MessageType::GETBLOCKS, 5s);
        if (!m) return ::testing::AssertionFailure() << "not asked from " << start.to_hex();
        const std::optional<GetBlocksPayload> g = GetBlocksPayload::parse(m->payload);
        if (g && g->start == start) return ::testing::AssertionSuccess();
    }
}

// A quiet window: no GETBLOCKS from `start` reaches `p`.
bool not_asked_from(ScriptedPeer& p, const uint256& start) {
    while (const std::optional<Message> m = p.expect(MessageType::GETBLOCKS, 500ms)) {
        const std::optional<GetBlocksPayload> g = GetBlocksPayload::parse(m->payload);
        if (g && g->start == start) return false;
    }
    return true;
}

}  // namespace

TEST(SyncCredit, AWholeBatchGoesFirstUntilItsPeerRunsOut) {
    const std::vector<Block> main = cached_main_chain(kCache, 600);
    ChainNode victim("127.0.67.1");
    ASSERT_TRUE(victim.node.start());
    // The greatest claim, never delivered: asked first while nobody has delivered.
    ScriptedPeer liar = finished_peer(victim, "127.0.67.2", 7671, 4'000'000'000u);
    ScriptedPeer honest = finished_peer(victim, "127.0.67.3", 7672, 600);
    drain(liar);
    drain(honest);

    // A whole inventory of 500 delivered: the honest peer is asked next, the greater claim is not.
    deliver(victim, honest, main, 0, 500);
    const uint256 at500 = main[499].get_hash();
    EXPECT_TRUE(asked_from(honest, at500)) << "a full batch of 500 did not make its peer the first asked";
    EXPECT_TRUE(not_asked_from(liar, at500));

    // Its next request runs out: it loses its place with its claim. A new claim arrives meanwhile.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(victim.node.advance(10));
    ASSERT_TRUE(wait_for([&] {
        std::shared_ptr<Peer> p = NetworkTestAccess::peer(victim.node.net, victim.node.key_of("127.0.67.3", 7672));
        return p && p->claim_discounted_at != 0;
    }));
    ScriptedPeer newcomer = finished_peer(victim, "127.0.67.4", 7673, 4'000'000'000u);
    drain(liar);
    drain(honest);
    drain(newcomer);

    // A partial batch gives the honest peer its claim back, not its place ahead of the greater claim.
    deliver(victim, honest, main, 500, 503);
    const uint256 at503 = main[502].get_hash();
    EXPECT_TRUE(asked_from(newcomer, at503)) << "the greatest claim that counts was not asked";
    EXPECT_TRUE(not_asked_from(honest, at503)) << "a peer whose request ran out kept its place";
}
