// Relay, synchronisation and orphan transactions between managers that hold
// real chains and memory pools, each on its own 127.0.0.x address and data
// directory, and against scripted peers where the exact frames matter.
#include "support/chain_node.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

using namespace zelmor;
using namespace zelmor::network;
using namespace zelmor::testing;
using namespace zelmor::testsupport;

namespace {

// Directory handed to every cached_main_chain call, so all tests here draw their fixture blocks
// from the same place under the build directory.
const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";
// Amount these tests spend from a fixture coinbase output: paying out kReward - 5000 leaves 5,000
// units as fee. build_block is later given the same difference as its fee total.
constexpr int64_t kReward = 800'000'000;

// Output 0 of the block's first transaction, which is its coinbase. The block needs at least one
// transaction.
OutPoint coinbase_of(const Block& b) { return OutPoint(b.transactions[0].get_txid(), 0); }
// Returns a reference into the block, so the block must outlive every use of the result.
const TxOut& coinbase_out(const Block& b) { return b.transactions[0].outputs[0]; }

// One input of `from`, `count` equal outputs to `to`, 10,000 units of fee.
Transaction fan_out(const TestKey& from, const OutPoint& prev, const TxOut& prev_out, const TestKey& to,
                    uint32_t count) {
    // Builds a TRANSFER with one input and `count` outputs. It gives the test many independent
    // outputs to spend, which lets one node pool more than a thousand transactions without mining.
    Transaction tx;
    tx.type = TRANSFER;
    tx.timestamp = kGenesisTime;
    TxIn in;
    in.prevout = prev;
    tx.inputs.push_back(in);
    // Integer division sends any remainder to the fee as well. Example: (800,000,000 - 10,000) /
    // 400 = 1,999,975 per output exactly, so the fee stays exactly 10,000.
    const int64_t each = (prev_out.value - 10'000) / count;
    for (uint32_t i = 0; i < count; ++i) tx.outputs.emplace_back(each, to.pubkey_hash);
    // Signed only after every output is in place, with the locking script of the output being
    // spent.
    tx.sign_input(0, from.private_key, Script(prev_out.script_pubkey));
    return tx;
}

// Outpoint naming output i of tx, for spending a pooled or orphan parent.
OutPoint out_of(const Transaction& tx, uint32_t i) { return OutPoint(tx.get_txid(), i); }

// Admits tx to a node's pool the way the network does.
void offer(ChainNode& n, const Transaction& tx) {
    // Goes through the manager's own admission path rather than the pool directly, so relay and
    // callbacks behave as they would for a network arrival.
    std::string err;
    // A gtest ASSERT in a void helper returns only from this helper; the calling test goes on
    // after the failure is recorded.
    ASSERT_EQ(n.node.net.try_accept_tx(tx, err), TxAcceptResult::ACCEPTED) << err;
}

// False when no peer is registered under the key, as well as before that peer's handshake
// completes.
bool complete(NetworkManager& net, const std::string& key) {
    std::shared_ptr<Peer> p = NetworkTestAccess::peer(net, key);
    return p && p->handshake_complete;
}

// Connects `from` to `to` and waits until both sides completed the handshake.
void link(ChainNode& from, ChainNode& to) {
    // Each side keeps its own record of the other under an ip:port key. The wait below therefore
    // checks both records before any relay is attempted.
    from.node.net.connect_to_peer(to.node.ip, to.node.port);
    ASSERT_TRUE(wait_for([&] {
        return complete(from.node.net, make_peer_key(to.node.ip, to.node.port)) &&
               complete(to.node.net, make_peer_key(from.node.ip, from.node.port));
    })) << from.node.ip << " -> " << to.node.ip;
}

// Keeps taking messages of one type until a whole window passes without one, so it returns no
// sooner than `window` after the last match. It returns empty if none arrives in the first window.
// Messages of other types are set aside by expect rather than returned.
std::vector<Message> collect(ScriptedPeer& peer, MessageType type, std::chrono::milliseconds window = 500ms) {
    std::vector<Message> out;
    while (auto m = peer.expect(type, window)) out.push_back(*m);
    return out;
}

}  // namespace

TEST(Sync, ThousandBlocksBehindCatchesUpWithoutAMaintenancePass) {
    // Each batch of 500 asks for the next as soon as its last block arrives:
    // the clocks never move, so a round that waited for the maintenance pass
    // would never end.
    const std::vector<Block> main = cached_main_chain(kCache, 1100);
    // Both chains are filled before either node starts. The behind node holds heights 1..100
    // (main[0] is height 1), leaving 1,000 blocks, or two batches of 500, to fetch.
    ChainNode ahead("127.0.0.130"), behind("127.0.0.131");
    ASSERT_TRUE(ahead.add_blocks(main));
    ASSERT_TRUE(behind.add_blocks({main.begin(), main.begin() + 100}));
    ASSERT_TRUE(ahead.node.start());
    ASSERT_TRUE(behind.node.start());
    // Taken before connecting; the equal count afterwards proves the whole catch-up ran without a
    // single maintenance pass.
    const uint64_t passes = NetworkTestAccess::maintenance_passes(behind.node.net);

    ::testing::internal::CaptureStdout();
    // The ahead node dials, so the behind node sees it as an inbound peer announcing height 1100
    // and logs it as ahead.
    ahead.node.net.connect_to_peer(behind.node.ip, behind.node.port);
    // The long timeout covers two full batches, heights 101..600 and 601..1100.
    const bool caught_up = wait_for([&] { return behind.height() == 1100; }, 120s);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(caught_up) << behind.height();
    EXPECT_EQ(behind.tip(), ahead.tip());
    EXPECT_EQ(NetworkTestAccess::maintenance_passes(behind.node.net), passes);
    EXPECT_NE(out.find("[Network] Peer 127.0.0.130 is ahead (their=1100 ours=100) \xE2\x80\x94 requesting blocks\n"),
              std::string::npos);
}

// A scripted peer 1,000 blocks ahead serves one inventory of three blocks in
// the given order; the node asks for the next batch from its new tip without
// any clock moving. (An orphan on the way may cost one request of its own.)
TEST(Sync, NextBatchIsAskedForWhenTheLastBlockArrivesInAnyOrder) {
    const std::vector<Block> main = cached_main_chain(kCache, 3);
    // The second and third orders deliver a block before its parent, which makes it an orphan on
    // arrival.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 0, 1}, {0, 2, 1}};
    int round = 0;
    for (const std::vector<int>& order : orders) {
        SCOPED_TRACE(round);
        // Each round uses its own pair of addresses (.10/.11, .12/.13, .14/.15), so no node or
        // peer record carries over between rounds.
        const std::string ip = "127.0.1." + std::to_string(10 + 2 * round);
        const std::string peer_ip = "127.0.1." + std::to_string(11 + 2 * round);
        ++round;
        ChainNode n(ip);
        ASSERT_TRUE(n.node.start());
        ScriptedPeer peer = n.node.connect_from(peer_ip);
        // Announces height 1000, far above the fresh node's, so the node treats this peer as ahead
        // and asks it for blocks once the handshake completes.
        ASSERT_TRUE(peer.send_version(7600, 1000));
        ASSERT_TRUE(peer.expect(MessageType::VERSION));
        peer.send(MessageType::VERACK);
        auto first = peer.expect(MessageType::GETBLOCKS);
        ASSERT_TRUE(first);
        // The first request starts at the node's own tip, since the node holds nothing beyond it.
        EXPECT_EQ(GetBlocksPayload::parse(first->payload)->start, n.tip());

        std::vector<InvVector> inv;
        for (const Block& b : main) inv.push_back(InvVector{INV_BLOCK, b.get_hash()});
        peer.send(MessageType::INV, serialize_inv_list(inv));
        auto ask = peer.expect(MessageType::GETDATA);  // the three in one request
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->payload, serialize_inv_list(inv));
        // The peer sends nothing further after these blocks, so any later GETBLOCKS must come from
        // the arrival of the batch's last block.
        for (int i : order) peer.send(MessageType::BLOCK, main[i].serialize());
        ASSERT_TRUE(wait_for([&] { return n.height() == 3; }));
        std::vector<Message> asks = collect(peer, MessageType::GETBLOCKS);
        ASSERT_FALSE(asks.empty()) << "no request after the batch";
        // At most one extra request is allowed, for the orphan's missing parent in the
        // out-of-order rounds.
        EXPECT_LE(asks.size(), 2u);
        // The last request starts at height 3, main[2], which is the node's new tip whatever the
        // arrival order.
        EXPECT_EQ(GetBlocksPayload::parse(asks.back().payload)->start, main[2].get_hash());
    }
}

TEST(Sync, PeerThatStopsAnsweringIsAskedAgainOnTheMaintenancePass) {
    const std::vector<Block> main = cached_main_chain(kCache, 3);
    ChainNode n("127.0.1.40");
    ASSERT_TRUE(n.node.start());
    ScriptedPeer peer = n.node.connect_from("127.0.1.41");
    ASSERT_TRUE(peer.send_version(7600, 1000));
    ASSERT_TRUE(peer.expect(MessageType::VERSION));
    peer.send(MessageType::VERACK);
    ASSERT_TRUE(peer.expect(MessageType::GETBLOCKS));
    std::vector<InvVector> inv;
    for (const Block& b : main) inv.push_back(InvVector{INV_BLOCK, b.get_hash()});
    peer.send(MessageType::INV, serialize_inv_list(inv));
    ASSERT_TRUE(peer.expect(MessageType::GETDATA));
    // Only height 1 of the requested three arrives, so the batch never completes and no follow-up
    // request is due.
    peer.send(MessageType::BLOCK, main[0].serialize());  // then silence
    // This shows the node waits on the unfinished batch instead of asking again at once.
    EXPECT_TRUE(peer.quiet(MessageType::GETBLOCKS, 300ms));
    // Moves the clock and runs the maintenance pass, which must notice the stalled peer.
    ASSERT_TRUE(n.node.advance(10));
    auto again = peer.expect(MessageType::GETBLOCKS);
    ASSERT_TRUE(again);
    // The repeated request starts from height 1, the one block that did arrive.
    EXPECT_EQ(GetBlocksPayload::parse(again->payload)->start, main[0].get_hash());
}

TEST(Sync, BehindPeerGetsOneInvOf500AndTheRangeInTheLog) {
    const std::vector<Block> main = cached_main_chain(kCache, 723);
    ChainNode n("127.0.0.132");
    ASSERT_TRUE(n.add_blocks(main));
    ASSERT_TRUE(n.node.start());
    ScriptedPeer peer = n.node.connect_from("127.0.0.133");
    // Announces height 23 against the node's 723, so the node is the one ahead and pushes
    // inventory itself.
    ASSERT_TRUE(peer.send_version(7300, 23));
    ASSERT_TRUE(peer.expect(MessageType::VERSION));
    ::testing::internal::CaptureStdout();
    // Stdout is captured before VERACK because the push and its log lines happen as the handshake
    // completes.
    peer.send(MessageType::VERACK);
    auto inv = peer.expect(MessageType::INV);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(inv);
    std::vector<InvVector> entries = parse_inv_list(inv->payload);
    ASSERT_EQ(entries.size(), 500u);
    // The first entry is the block right after the peer's height: main[23] is height 24. The last,
    // main[522], is height 523, giving 500 entries.
    EXPECT_EQ(entries.front().hash, main[23].get_hash()) << "height 24 first";
    EXPECT_EQ(entries.back().hash, main[522].get_hash());
    EXPECT_NE(out.find("[Network] Peer 127.0.0.133 is behind (their=23 ours=723) \xE2\x80\x94 pushing INVs\n"),
              std::string::npos);
    EXPECT_NE(out.find("[Network] Sent 500 INVs to 127.0.0.133 (blocks 24..523)\n"), std::string::npos);
}

TEST(Sync, GetblocksAnswersFromTheIndex) {
    const std::vector<Block> main = cached_main_chain(kCache, 10);
    ChainNode n("127.0.0.134");
    ASSERT_TRUE(n.add_blocks(main));
    ASSERT_TRUE(n.node.start());
    ScriptedPeer peer = n.node.connect_from("127.0.0.135");
    // Sends one GETBLOCKS and gathers every INV until the PONG. This relies on the node answering
    // one peer's messages in arrival order, so everything for the request comes before the PONG.
    auto ask = [&](const uint256& start, const uint256& stop) {
        peer.send(MessageType::GETBLOCKS, GetBlocksPayload{start, stop}.serialize());
        peer.send(MessageType::PING, {1});  // marks the end of the answer
        std::vector<InvVector> got;
        while (auto m = peer.receive()) {
            if (m->type == MessageType::PONG) break;
            if (m->type == MessageType::INV) {
                auto e = parse_inv_list(m->payload);
                got.insert(got.end(), e.begin(), e.end());
            }
        }
        return got;
    };
    EXPECT_TRUE(ask(n.tip(), uint256()).empty()) << "start at the tip: nothing to send";
    // The start is excluded and the stop included. From height 2 to height 5 the answer is heights
    // 3, 4 and 5, which are main[2..4].
    auto three = ask(main[1].get_hash(), main[4].get_hash());
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].hash, main[2].get_hash());
    EXPECT_EQ(three[2].hash, main[4].get_hash());
    // A stop one past the start yields exactly one block, height 3.
    auto one = ask(main[1].get_hash(), main[2].get_hash());
    ASSERT_EQ(one.size(), 1u);
    ::testing::internal::CaptureStdout();
    // A start hash the chain does not know makes the node answer from height 1, so all 10 blocks
    // come back.
    auto all = ask(uint256(std::vector<uint8_t>(32, 0xAB)), uint256());
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[0].hash, main[0].get_hash()) << "from height 1";
    EXPECT_NE(out.find("[Network] GETBLOCKS: start hash not in chain, sending from height 1\n"), std::string::npos);
    // Too short: ignored.
    peer.send(MessageType::GETBLOCKS, std::vector<uint8_t>(63, 0));
    // No INV within 200 ms shows the short payload drew no answer at all.
    EXPECT_TRUE(peer.quiet(MessageType::INV, 200ms));
}

TEST(Relay, InvRequestsOnlyWhatTheNodeLacksAndGetdataAnswers) {
    const std::vector<Block> main = cached_main_chain(kCache, 4);
    ChainNode n("127.0.0.136");
    ASSERT_TRUE(n.add_blocks(main));
    const Transaction pooled = spend(test_key(1), coinbase_of(main[0]), coinbase_out(main[0]), test_key(2), kReward - 5000);
    offer(n, pooled);
    ASSERT_TRUE(n.node.start());
    ScriptedPeer peer = n.node.connect_from("127.0.0.137");

    // A hash the node has neither in its chain nor in its pool.
    const uint256 missing(std::vector<uint8_t>(32, 0x77));
    // Of the four entries, only the last is unknown: the block is in the chain, the first
    // transaction is pooled and the second is a confirmed coinbase.
    peer.send(MessageType::INV, serialize_inv_list({{INV_BLOCK, main[2].get_hash()},
                                                    {INV_TX, pooled.get_txid()},
                                                    {INV_TX, main[1].transactions[0].get_txid()},
                                                    {INV_TX, missing}}));
    // Exactly one GETDATA must come, and its first entry must be the unknown hash. Items already
    // in the chain or pool are never requested.
    std::vector<Message> requests = collect(peer, MessageType::GETDATA);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(parse_inv_list(requests[0].payload)[0].hash, missing);

    // GETDATA: a block, a pooled transaction and a confirmed one; unknown items get nothing.
    peer.send(MessageType::GETDATA, serialize_inv_list({{INV_BLOCK, main[3].get_hash()},
                                                        {INV_TX, missing},
                                                        {INV_TX, pooled.get_txid()},
                                                        {9, missing},
                                                        {INV_TX, main[0].transactions[0].get_txid()}}));
    // Answers come in request order. Unknown hashes and the unknown inventory type 9 produce
    // nothing, so the block, the pooled transaction and the confirmed one arrive in that order.
    auto block = peer.expect(MessageType::BLOCK);
    ASSERT_TRUE(block);
    EXPECT_EQ(Block::deserialize(block->payload).get_hash(), main[3].get_hash());
    auto tx1 = peer.expect(MessageType::TX);
    auto tx2 = peer.expect(MessageType::TX);
    ASSERT_TRUE(tx1 && tx2);
    EXPECT_EQ(Transaction::deserialize(tx1->payload).get_txid(), pooled.get_txid());
    EXPECT_EQ(Transaction::deserialize(tx2->payload).get_txid(), main[0].transactions[0].get_txid());
    // No third TX arrives, so the unknown transaction hash got no reply.
    EXPECT_TRUE(peer.quiet(MessageType::TX, 200ms));
}

TEST(Relay, TransactionReachesEveryPoolAndABlockClearsEveryPool) {
    const std::vector<Block> main = cached_main_chain(kCache, 4);
    std::atomic<int> seen_at_c{0}, blocks_at_c{0};  // outlive the nodes, whose callbacks count into them
    ChainNode a("127.0.0.140"), b("127.0.0.141"), c("127.0.0.142");
    NetworkCallbacks counting;
    counting.on_transaction = [&](const Transaction&) { ++seen_at_c; };
    counting.on_block = [&](const Block&) { ++blocks_at_c; };
    for (ChainNode* n : {&a, &b, &c}) {
        ASSERT_TRUE(n->add_blocks(main));
        ASSERT_TRUE(n->node.start(true, n == &c ? counting : NetworkCallbacks{}));
    }
    // b dials a and c dials b, giving the line a–b–c. A transaction or block must therefore pass
    // through b to reach c.
    link(b, a);
    link(c, b);

    const Transaction tx = spend(test_key(1), coinbase_of(main[1]), coinbase_out(main[1]), test_key(3), kReward - 7000);
    // Entered at a only; reaching c's pool proves relay over two hops.
    offer(a, tx);
    ASSERT_TRUE(wait_for([&] { return b.pool_has(tx.get_txid()) && c.pool_has(tx.get_txid()); }));
    // The callback follows the admission.
    EXPECT_TRUE(wait_for([&] { return seen_at_c == 1; }));

    // Mined on a's tip at height 5 with the transaction and its 7,000-unit fee, then added at a
    // only.
    Block block = build_block(a.tip(), 5, test_key(2).address, {tx}, 7000);
    ASSERT_TRUE(a.add_blocks({block}));
    ASSERT_TRUE(wait_for([&] { return b.height() == 5 && c.height() == 5; }));
    EXPECT_EQ(c.tip(), block.get_hash());
    // A transaction confirmed in a connected block must leave every node's pool, not only the pool
    // of the node that mined it.
    ASSERT_TRUE(wait_for([&] { return !a.pool_has(tx.get_txid()) && !b.pool_has(tx.get_txid()) && !c.pool_has(tx.get_txid()); }));
    EXPECT_TRUE(wait_for([&] { return blocks_at_c == 1; }));
    // The pause lets late duplicate announcements arrive. The counts must still be 1, so relaying
    // a transaction or block again never fires c's callbacks twice.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen_at_c, 1);
    EXPECT_EQ(blocks_at_c, 1);
}

TEST(Relay, CompetingBranchesConvergeOnTheHeavierAndTheLosersTransactionReturns) {
    const std::vector<Block> main = cached_main_chain(kCache, 4);
    ChainNode a("127.0.0.143"), b("127.0.0.144");
    ASSERT_TRUE(a.add_blocks(main));
    ASSERT_TRUE(b.add_blocks(main));
    const Transaction tx = spend(test_key(1), coinbase_of(main[2]), coinbase_out(main[2]), test_key(4), kReward - 3000);
    // a's height-5 block carries tx, so tx is confirmed on a's branch and absent from its pool.
    const Block a5 = build_block(main[3].get_hash(), 5, test_key(5).address, {tx}, 3000);
    ASSERT_TRUE(a.add_blocks({a5}));
    const Block b5 = build_block(main[3].get_hash(), 5, test_key(6).address, {}, 0, 1);
    const Block b6 = build_block(b5.get_hash(), 6, test_key(6).address, {}, 0, 1);
    // b's branch is one block longer from the same fork point at height 4.
    ASSERT_TRUE(b.add_blocks({b5, b6}));
    EXPECT_FALSE(a.pool_has(tx.get_txid()));

    ASSERT_TRUE(a.node.start());
    ASSERT_TRUE(b.node.start());
    // Once connected, the nodes exchange branches. drive_until keeps both nodes running until a
    // switches to b's height-6 tip.
    a.node.net.connect_to_peer(b.node.ip, b.node.port);
    ASSERT_TRUE(drive_until({&a, &b}, [&] { return a.tip() == b6.get_hash(); }));
    EXPECT_EQ(b.tip(), b6.get_hash());
    // The pool follows the published tip: the switch is visible a moment before the abandoned block's
    // transactions are offered to the pool again.
    EXPECT_TRUE(wait_for([&] { return a.pool_has(tx.get_txid()); }))
        << "the abandoned block's transaction is back in the pool";
    // b received a5 from a and keeps it on the side branch instead of dropping it.
    EXPECT_TRUE(b.chain.has_block(a5.get_hash())) << "the loser's block is kept on a side branch";
}

TEST(Relay, MempoolIsAnnouncedInInvsOf500) {
    const std::vector<Block> main = cached_main_chain(kCache, 3);
    ChainNode n("127.0.0.145");
    ASSERT_TRUE(n.add_blocks(main));
    // Three fan-outs of 400 outputs and 1,198 spends of them: 1,201 pooled transactions.
    std::vector<Transaction> fans;
    for (int i = 0; i < 3; ++i) {
        // Each fan-out spends a different fixture coinbase, giving 1,200 outputs in the pool.
        fans.push_back(fan_out(test_key(1), coinbase_of(main[i]), coinbase_out(main[i]), test_key(2), 400));
        offer(n, fans.back());
    }
    for (int i = 0; i < 1198; ++i) {
        // Index arithmetic over the 1,200 outputs: i = 1197 takes fan 2, output 397. Two outputs
        // stay unspent, so 3 + 1,198 = 1,201 pooled.
        const Transaction& fan = fans[i / 400];
        const uint32_t index = i % 400;
        // Each child pays 500 units of fee out of the fan-out output it spends.
        offer(n, spend(test_key(2), out_of(fan, index), fan.outputs[index], test_key(3), fan.outputs[index].value - 500));
    }
    ASSERT_EQ(n.pool.size(), 1201u);
    ASSERT_TRUE(n.node.start());
    ScriptedPeer peer = n.node.connect_from("127.0.0.146");
    ::testing::internal::CaptureStdout();
    peer.send(MessageType::MEMPOOL);
    // The longer window leaves room for three large INV messages.
    std::vector<Message> invs = collect(peer, MessageType::INV, 1000ms);
    std::string out = ::testing::internal::GetCapturedStdout();
    // 1,201 entries split into 500 + 500 + 201.
    ASSERT_EQ(invs.size(), 3u);
    EXPECT_EQ(parse_inv_list(invs[0].payload).size(), 500u);
    EXPECT_EQ(parse_inv_list(invs[1].payload).size(), 500u);
    EXPECT_EQ(parse_inv_list(invs[2].payload).size(), 201u);
    std::set<uint256> ids;
    for (const Message& m : invs)
        for (const InvVector& e : parse_inv_list(m.payload)) ids.insert(e.hash);
    // The set size equals the total, so no transaction was announced twice across the batches.
    EXPECT_EQ(ids.size(), 1201u);
    // The log names the inbound peer by ip and the port it connected from.
    EXPECT_NE(out.find("[Network] Sent 1201 mempool TX INVs to 127.0.0.146:" + std::to_string(peer.local_port()) + "\n"),
              std::string::npos);
}

TEST(Orphans, ChildGrandchildThenParentAllEndInThePool) {
    const std::vector<Block> main = cached_main_chain(kCache, 2);
    std::atomic<int> accepted{0};  // outlives the node, whose callback counts into it
    ChainNode n("127.0.0.147");
    ASSERT_TRUE(n.add_blocks(main));
    NetworkCallbacks counting;
    counting.on_transaction = [&](const Transaction&) { ++accepted; };
    ASSERT_TRUE(n.node.start(true, std::move(counting)));
    ScriptedPeer peer = n.node.connect_from("127.0.0.148");
    // Completing the handshake makes the peer eligible to receive the node's announcements, which
    // are checked at the end.
    ASSERT_TRUE(complete_inbound_handshake(peer, 7480));

    // A chain of three spends, each 1,000 units cheaper than the one before.
    const Transaction parent = spend(test_key(1), coinbase_of(main[0]), coinbase_out(main[0]), test_key(2), kReward - 1000);
    const Transaction child = spend(test_key(2), out_of(parent, 0), parent.outputs[0], test_key(3), kReward - 2000);
    const Transaction grandchild = spend(test_key(3), out_of(child, 0), child.outputs[0], test_key(4), kReward - 3000);

    ::testing::internal::CaptureStdout();
    // The parent is unknown, so the child is parked as an orphan and the node asks the sender for
    // the parent.
    peer.send(MessageType::TX, child.serialize());
    auto ask_parent = peer.expect(MessageType::GETDATA);
    peer.send(MessageType::TX, child.serialize());  // parked once, asked once
    // The grandchild's parent is only an orphan, not pooled, so it is parked too and the child is
    // requested.
    peer.send(MessageType::TX, grandchild.serialize());
    auto ask_child = peer.expect(MessageType::GETDATA);
    // The repeated child must not have caused another GETDATA.
    EXPECT_TRUE(peer.quiet(MessageType::GETDATA, 200ms));
    // The parent arrives last. Its acceptance lets the child and then the grandchild be accepted
    // in turn.
    peer.send(MessageType::TX, parent.serialize());
    // Waits for both the pool and the callbacks, since the callback follows admission.
    bool all_in = wait_for([&] { return n.pool.size() == 3 && accepted == 3; });
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ask_parent && ask_child);
    EXPECT_EQ(parse_inv_list(ask_parent->payload)[0].hash, parent.get_txid());
    EXPECT_EQ(parse_inv_list(ask_child->payload)[0].hash, child.get_txid());
    ASSERT_TRUE(all_in);
    EXPECT_EQ(accepted, 3);
    // Log lines show the first 16 hex characters of the txid.
    const std::string child_id = child.get_txid().to_hex().substr(0, 16);
    EXPECT_NE(out.find("[Network] Orphan TX " + child_id + "... queued (waiting for parent)\n"), std::string::npos);
    const std::string parked = "[Network] Orphan TX " + child_id + "... queued";
    // The first and last match are the same position, so the line occurs only once.
    EXPECT_EQ(out.find(parked), out.rfind(parked)) << "the repeated child was parked once";
    EXPECT_NE(out.find("[Network] Orphan TX " + child_id + "... parent arrived \xE2\x80\x94 accepted\n"),
              std::string::npos);
    // Every accepted one was announced to the complete peer.
    std::set<uint256> announced;
    // INVs that expect set aside while waiting for GETDATA are in skipped(), so they are merged
    // with the ones collected now.
    std::vector<Message> invs = collect(peer, MessageType::INV);
    for (const Message& m : peer.skipped())
        if (m.type == MessageType::INV) invs.push_back(m);
    for (const Message& m : invs)
        for (const InvVector& e : parse_inv_list(m.payload))
            if (e.type == INV_TX) announced.insert(e.hash);
    EXPECT_EQ(announced, (std::set<uint256>{parent.get_txid(), child.get_txid(), grandchild.get_txid()}));
}

TEST(Orphans, PoolIsBoundedAndOrphansExpireAfter300Seconds) {
    const std::vector<Block> main = cached_main_chain(kCache, 1);
    ChainNode n("127.0.0.149");
    ASSERT_TRUE(n.add_blocks(main));
    ASSERT_TRUE(n.node.start());
    // Spends of made-up parents: parked, never accepted.
    auto orphan = [](int i) {
        Transaction tx;
        tx.timestamp = kGenesisTime;
        TxIn in;
        in.prevout = OutPoint(uint256(static_cast<uint64_t>(i + 1)), 0);
        tx.inputs.push_back(in);
        tx.outputs.emplace_back(1000, test_key(1).pubkey_hash);
        return tx;
    };
    ::testing::internal::CaptureStdout();
    // A null sender: the orphan is parked without being charged to any peer.
    n.node.net.add_orphan_tx(orphan(0), nullptr);
    // One second later than the rest, so orphan 0 is strictly the oldest when the cap is hit.
    n.node.clock.advance_seconds(1);
    // This makes 201 orphans against a cap of 200, so the oldest one, orphan 0, is evicted.
    for (int i = 1; i <= 200; ++i) n.node.net.add_orphan_tx(orphan(i), nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(NetworkTestAccess::orphan_count(n.node.net), 200u) << "the 201st evicted the oldest";
    EXPECT_FALSE(NetworkTestAccess::has_orphan(n.node.net, orphan(0).get_txid()));
    EXPECT_TRUE(NetworkTestAccess::has_orphan(n.node.net, orphan(1).get_txid()));

    ASSERT_TRUE(n.node.advance(299));  // orphans 1..200 are 299 s old... and retried
    EXPECT_EQ(NetworkTestAccess::orphan_count(n.node.net), 200u);
    ::testing::internal::CaptureStdout();
    // Another 10 seconds makes orphans 1..200 309 s old, past the 300 s limit, so this pass
    // expires every one of them.
    bool passed = n.node.advance(10);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(passed);
    EXPECT_EQ(NetworkTestAccess::orphan_count(n.node.net), 0u);
    EXPECT_NE(out.find("[Network] Orphan TX " + orphan(1).get_txid().to_hex().substr(0, 16) + "... expired\n"),
              std::string::npos);
}

TEST(Penalties, BadTransactionsAndBlocksCostTheirPoints) {
    const std::vector<Block> main = cached_main_chain(kCache, 3);
    ChainNode n("127.0.0.150");
    // Only heights 1 and 2 are connected, so the candidate blocks below all build on main[1] at
    // height 3.
    ASSERT_TRUE(n.add_blocks({main[0], main[1]}));
    ASSERT_TRUE(n.node.start());
    ScriptedPeer peer = n.node.connect_from("127.0.0.151");
    // Without a handshake, the node's key for this peer uses the port the peer connected from.
    const std::string key = n.node.key_of("127.0.0.151", peer.local_port());
    // 999 stands in when the peer has no record, so a dropped peer fails every score check instead
    // of passing one.
    auto score = [&] { return n.node.info(key) ? n.node.info(key)->misbehavior : 999u; };
    // A PING/PONG round trip: messages from one peer are handled in order, so the PONG means
    // everything sent before it was handled.
    auto settle = [&] {
        peer.send(MessageType::PING, {0});
        return peer.expect(MessageType::PONG).has_value();
    };

    // Two payments from the fixture's coinbases, and the block at height 3 that carries them.
    const Transaction a = spend(test_key(1), coinbase_of(main[0]), coinbase_out(main[0]), test_key(2), kReward - 100);
    const Transaction b = spend(test_key(1), coinbase_of(main[1]), coinbase_out(main[1]), test_key(2), kReward - 100);
    // Carries both payments, so its coinbase collects the two 100-unit fees, 200 in all.
    const Block honest = build_block(main[1].get_hash(), 3, test_key(2).address, {a, b}, 200);

    ::testing::internal::CaptureStderr();
    // A block that breaks a rule costs what an undecodable block does.
    Block bad_pow = build_block(main[1].get_hash(), 3, test_key(2).address, {}, 0, 0, /*mine_it=*/false);
    peer.send(MessageType::BLOCK, bad_pow.serialize());
    ASSERT_TRUE(settle());
    // Unmined block: invalid proof of work, 10 points.
    EXPECT_EQ(score(), 10u);
    // A copy of the honest block with its last transaction repeated: same Merkle root, same hash.
    Block mutated = honest;
    mutated.transactions.push_back(b);
    // Without clearing the cached hash, get_hash would return the stale value and the check below
    // would prove nothing.
    mutated.cached_hash.reset();
    ASSERT_EQ(mutated.get_hash(), honest.get_hash());
    peer.send(MessageType::BLOCK, mutated.serialize());
    ASSERT_TRUE(settle());
    // The rejected copy shares the honest block's hash. It still costs 10, and the node must not
    // treat that hash as known-bad, as the later acceptance of the honest block shows.
    EXPECT_EQ(score(), 20u);
    // A coinbase paying 100 coins beyond the subsidy to a second address.
    Block overpaying = build_block(main[1].get_hash(), 3, test_key(2).address, {}, 0, 7, false);
    // The order matters here. The coinbase txid cache is cleared before the Merkle root is
    // recomputed, and the block is mined only after the root changes, so its proof of work matches
    // the final header.
    overpaying.transactions[0].outputs.emplace_back(10'000'000'000, test_key(3).pubkey_hash);
    overpaying.transactions[0].cached_txid.reset();
    overpaying.update_merkle_root();
    mine(overpaying);
    peer.send(MessageType::BLOCK, overpaying.serialize());
    ASSERT_TRUE(settle());
    EXPECT_EQ(score(), 30u);
    // Still height 2: none of the three rejected blocks was connected.
    EXPECT_EQ(n.height(), 2u);
    // A block from a clock that runs ahead is refused but costs nothing: honest peers send those.
    const Block early = build_block(main[1].get_hash(), 3, test_key(2).address, {}, 0, 10'000'000'000ull);
    peer.send(MessageType::BLOCK, early.serialize());
    ASSERT_TRUE(settle());
    EXPECT_EQ(score(), 30u);
    // The honest block was never taken for known: it is connected.
    peer.send(MessageType::BLOCK, honest.serialize());
    ASSERT_TRUE(settle());
    // The honest block connects even though a mutated copy with the same hash was refused earlier.
    EXPECT_EQ(n.tip(), honest.get_hash());
    EXPECT_EQ(score(), 30u);
    // A block that cannot be parsed: 10.
    peer.send(MessageType::BLOCK, {1, 2, 3});
    ASSERT_TRUE(settle());
    // Undecodable block: 30 + 10.
    EXPECT_EQ(score(), 40u);
    // A transaction that cannot be parsed: 20.
    peer.send(MessageType::TX, {9});
    ASSERT_TRUE(settle());
    // Undecodable transaction: 40 + 20.
    EXPECT_EQ(score(), 60u);
    // A transaction the chain refuses (signed by the wrong key): 10.
    Transaction forged = spend(test_key(7), coinbase_of(honest), coinbase_out(honest), test_key(7), kReward - 100);
    peer.send(MessageType::TX, forged.serialize());
    ASSERT_TRUE(settle());
    EXPECT_EQ(score(), 70u);
    // A coinbase is never relayed, whatever its values (here one the fee arithmetic cannot take, and the
    // chain's own block-1 coinbase): refused before any sum, 10 each.
    Transaction coinbase;
    coinbase.type = COINBASE;
    coinbase.outputs.emplace_back();
    coinbase.outputs.back().value = std::numeric_limits<int64_t>::min();
    peer.send(MessageType::TX, coinbase.serialize());
    peer.send(MessageType::TX, main[0].transactions[0].serialize());
    ASSERT_TRUE(settle());
    std::string err = ::testing::internal::GetCapturedStderr();
    // The two coinbase transactions add 10 each: 70 + 20 = 90.
    EXPECT_EQ(score(), 90u);
    EXPECT_FALSE(n.pool_has(coinbase.get_txid()));
    EXPECT_NE(err.find("[Network] Invalid TX from " + key + ": Coinbase transactions not allowed in mempool\n"),
              std::string::npos);
    EXPECT_NE(err.find("[Network] Block rejected (height=3): Invalid proof of work"), std::string::npos);
    EXPECT_NE(err.find("[Network] Block rejected (height=3): Duplicate transaction"), std::string::npos);
    EXPECT_NE(err.find("[Network] Block rejected (height=3): Coinbase has unexpected outputs"), std::string::npos);
    EXPECT_NE(err.find("[Network] Block decode error from 127.0.0.151: "), std::string::npos);
    EXPECT_NE(err.find("[Network] TX decode error from 127.0.0.151: "), std::string::npos);
    EXPECT_NE(err.find("[Network] Invalid TX from " + key + ": "), std::string::npos);
    // Refused by the pool (already there) costs nothing.
    const Transaction good = spend(test_key(2), coinbase_of(honest), coinbase_out(honest), test_key(1), kReward - 100);
    peer.send(MessageType::TX, good.serialize());
    // The repeat is refused as already pooled. That verdict is about the pool, not about the
    // sender, so it is free.
    peer.send(MessageType::TX, good.serialize());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(n.pool_has(good.get_txid()));
    EXPECT_EQ(score(), 90u);
}

// An orphan transaction is tried again when its parent arrives, or on the maintenance pass. Only a verdict on
// the orphan itself costs its sender: one that comes back already known, or refused by the pool's own policy
// (its input taken meanwhile by another spend, as a wallet's give-up replacement does), costs nothing.
TEST(Penalties, RetriedOrphanTransactionCostsItsSenderOnlyWhenInvalid) {
    const std::vector<Block> main = cached_main_chain(kCache, 1);
    const Transaction parent = spend(test_key(1), coinbase_of(main[0]), coinbase_out(main[0]), test_key(2), kReward - 1000);
    const Transaction child = spend(test_key(2), out_of(parent, 0), parent.outputs[0], test_key(3), kReward - 2000);
    // Signed by key 7 for an output paying key 2. It can only be judged invalid once the parent is
    // known.
    const Transaction forged = spend(test_key(7), out_of(parent, 0), parent.outputs[0], test_key(7), kReward - 2000);
    // Spends the same output as child with a larger fee. Once pooled it takes the output away from
    // child.
    const Transaction rival = spend(test_key(2), out_of(parent, 0), parent.outputs[0], test_key(4), kReward - 3000);

    enum class Then { peer_sends_parent, node_takes_parent_and_child, node_takes_parent_and_rival };
    struct Case {
        const char* what;
        // References the transactions declared above, which live until the loop ends.
        const Transaction& orphan;
        Then then;
        // Points the sender is expected to have after the retry.
        uint32_t charged;
        // Whether the orphan is expected in the pool after the retry.
        bool orphan_pooled;
    } cases[] = {
        {"accepted with its parent", child, Then::peer_sends_parent, 0, true},
        {"invalid once its parent is known", forged, Then::peer_sends_parent, 10, false},
        {"already known", child, Then::node_takes_parent_and_child, 0, true},
        {"refused by the pool: its input spent by another", child, Then::node_takes_parent_and_rival, 0, false},
    };
    int n_case = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh node and its own address pair (.10/.11, .12/.13, …), so no score
        // or orphan carries over.
        ChainNode n("127.0.58." + std::to_string(10 + 2 * n_case));
        ASSERT_TRUE(n.add_blocks(main));
        ASSERT_TRUE(n.node.start());
        // n_case is incremented only here, after the node address used the same value, so the peer
        // gets 11 + 2k next to the node's 10 + 2k.
        const std::string ip = "127.0.58." + std::to_string(11 + 2 * n_case++);
        ScriptedPeer peer = n.node.connect_from(ip);
        ASSERT_TRUE(complete_inbound_handshake(peer, 7580));
        // The key is built from the port the peer gave in its handshake.
        const std::string key = n.node.key_of(ip, 7580);
        auto settle = [&] {
            peer.send(MessageType::PING, {0});
            return peer.expect(MessageType::PONG).has_value();
        };

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        peer.send(MessageType::TX, c.orphan.serialize());
        // The orphan must actually be parked before the retry path is exercised.
        const bool held = wait_for([&] { return NetworkTestAccess::has_orphan(n.node.net, c.orphan.get_txid()); });
        bool retried = false;
        if (held) {
            switch (c.then) {
                case Then::peer_sends_parent:
                    peer.send(MessageType::TX, parent.serialize());
                    // The parent's arrival retries the orphan while that message is handled, so a
                    // settled ping shows the retry has run.
                    retried = settle();
                    break;
                case Then::node_takes_parent_and_child:
                    // The parent and the child enter the pool directly. The parked copy is then
                    // already known when the maintenance pass retries it.
                    offer(n, parent);
                    offer(n, child);
                    retried = n.node.advance(10);
                    break;
                case Then::node_takes_parent_and_rival:
                    offer(n, parent);
                    // The rival takes parent output 0 first, so the retried child is refused by
                    // pool policy.
                    offer(n, rival);
                    retried = n.node.advance(10);
                    break;
            }
        }
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        // Asserted only after both captures were released, so a failure here never leaves stdout
        // or stderr captured for later tests.
        ASSERT_TRUE(held);
        ASSERT_TRUE(retried);
        // Every verdict, charged or not, removes the orphan from the orphan pool.
        EXPECT_FALSE(NetworkTestAccess::has_orphan(n.node.net, c.orphan.get_txid())) << "tried again and let go";
        EXPECT_EQ(n.pool_has(c.orphan.get_txid()), c.orphan_pooled);
        ASSERT_TRUE(n.node.info(key));
        EXPECT_EQ(n.node.info(key)->misbehavior, c.charged);
    }
}

// A transaction whose lock time has not passed yet is refused and costs its sender nothing: its chain or clock
// may simply be ahead (an HTLC refund relayed the moment it may be spent). Control: a final one with a bad
// signature costs 10.
TEST(Penalties, TransactionNotFinalYetCostsNothing) {
    const std::vector<Block> main = cached_main_chain(kCache, 1);
    ChainNode n("127.0.58.40");
    ASSERT_TRUE(n.add_blocks(main));
    ASSERT_TRUE(n.node.start());
    ScriptedPeer peer = n.node.connect_from("127.0.58.41");
    ASSERT_TRUE(complete_inbound_handshake(peer, 7581));
    const std::string key = n.node.key_of("127.0.58.41", 7581);
    auto settle = [&] {
        peer.send(MessageType::PING, {0});
        return peer.expect(MessageType::PONG).has_value();
    };
    auto payment = [&](const TestKey& signer, uint32_t locktime) {
        Transaction tx;
        tx.type = TRANSFER;
        tx.version = 1;
        tx.timestamp = kGenesisTime;
        tx.locktime = locktime;
        TxIn in;
        in.prevout = coinbase_of(main[0]);
        in.sequence = 0;  // the lock time applies
        tx.inputs.push_back(in);
        tx.outputs.emplace_back(kReward - 1000, test_key(2).pubkey_hash);
        tx.sign_input(0, signer.private_key, Script(coinbase_out(main[0]).script_pubkey));
        return tx;
    };
    // Lock time 50 has not passed on this one-block chain, so the transaction is not final yet.
    const Transaction early = payment(test_key(1), 50);
    // Final, with lock time 0, but signed by the wrong key, so it is invalid outright.
    const Transaction forged = payment(test_key(7), 0);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    peer.send(MessageType::TX, early.serialize());
    const bool early_settled = settle();
    // The score is read between the two sends, so any charge for the early transaction can be told
    // apart from the forged one's.
    const uint32_t after_early = n.node.info(key) ? n.node.info(key)->misbehavior : 999u;
    peer.send(MessageType::TX, forged.serialize());
    const bool forged_settled = settle();
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(early_settled && forged_settled);
    EXPECT_FALSE(n.pool_has(early.get_txid()));
    EXPECT_EQ(after_early, 0u) << "a transaction not final yet was charged as invalid";
    // Only the forged transaction was charged: 0 + 10.
    EXPECT_EQ(n.node.info(key)->misbehavior, 10u);
}

TEST(Penalties, OrphanBlockStreamIsNotAnsweredWithAStreamOfRequests) {
    const std::vector<Block> main = cached_main_chain(kCache, 40);
    ChainNode n("127.0.0.152");
    // The node holds heights 1..4, so blocks at heights 11..40 arrive with unknown parents.
    ASSERT_TRUE(n.add_blocks({main.begin(), main.begin() + 4}));
    ASSERT_TRUE(n.node.start());
    ScriptedPeer peer = n.node.connect_from("127.0.0.153");
    // Announces height 40, so the node sees the peer as ahead.
    ASSERT_TRUE(peer.send_version(7530, 40));
    ASSERT_TRUE(peer.expect(MessageType::VERSION));
    peer.send(MessageType::VERACK);
    // Completing the handshake with a peer ahead asks it once.
    ASSERT_TRUE(peer.expect(MessageType::GETBLOCKS));
    // Blocks 11..40 have unknown parents here.
    for (int h = 11; h <= 40; ++h) peer.send(MessageType::BLOCK, main[h - 1].serialize());
    EXPECT_TRUE(collect(peer, MessageType::GETBLOCKS).empty()) << "same request, same peer, within seconds";
    // Parking orphan blocks from a peer that is ahead costs it nothing.
    EXPECT_EQ(n.node.info(n.node.key_of("127.0.0.153", 7530))->misbehavior, 0u);

    // Six seconds moves past the window that holds back a repeat of the same request to the same
    // peer.
    n.node.clock.advance_seconds(6);
    // One more orphan, height 40, is enough to draw exactly one new request.
    peer.send(MessageType::BLOCK, main[39].serialize());
    EXPECT_EQ(collect(peer, MessageType::GETBLOCKS).size(), 1u) << "asked again once the window passed";
}

TEST(Relay, WithoutAPoolEveryTransactionIsRefusedQuietly) {
    const std::vector<Block> main = cached_main_chain(kCache, 1);
    // A bare TestNode with no chain or pool behind its manager.
    TestNode node("127.0.0.154");
    ASSERT_TRUE(node.start());
    const Transaction tx = spend(test_key(1), coinbase_of(main[0]), coinbase_out(main[0]), test_key(2), kReward - 100);
    std::string err;
    EXPECT_EQ(node.net.try_accept_tx(tx, err), TxAcceptResult::REJECTED);
    // The refusal reason comes back through the error string, not as an exception.
    EXPECT_EQ(err, "node not ready");
    ScriptedPeer peer = node.connect_from("127.0.0.155");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    peer.send(MessageType::TX, tx.serialize());
    // The PONG shows the TX was handled before it. The empty stderr and the stdout without "TX"
    // show the refusal was logged nowhere.
    peer.send(MessageType::PING, {1});
    bool answered = peer.expect(MessageType::PONG).has_value();
    std::string err_out = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answered);
    EXPECT_EQ(err_out, "");
    EXPECT_EQ(out.find("TX"), std::string::npos);
}

TEST(Relay, GetdataWaitsWhileThePeersQueueIsFull) {
    const std::vector<Block> main = cached_main_chain(kCache, 2);
    ChainNode n("127.0.0.156");
    ASSERT_TRUE(n.add_blocks(main));
    ASSERT_TRUE(n.node.start());
    // The test never reads from this peer until the end, so the node's writes back up.
    ScriptedPeer sink = n.node.connect_from("127.0.0.157");  // stops reading
    const std::string key = n.node.key_of("127.0.0.157", sink.local_port());
    // The peer record has to exist before its queue can be looked up.
    ASSERT_TRUE(wait_for([&] { return n.node.info(key).has_value(); }));
    std::shared_ptr<Peer> peer = NetworkTestAccess::peer(n.node.net, key);
    // 4 << 20 bytes, so a handful fill the socket buffers and the send queue.
    Message big{MessageType::BLOCK, std::vector<uint8_t>(4 << 20, 3)};
    // Keeps queuing until send_message_to_peer refuses, which happens once the queue limit would
    // be crossed.
    while (n.node.net.send_message_to_peer(peer.get(), big)) {
    }
    // Once the socket buffers are full nothing drains; top the queue up to its limit exactly.
    uint64_t unsent = 0;
    // Stable means two samples 100 ms apart show the same unsent count, so draining into the
    // socket has stopped.
    ASSERT_TRUE(wait_for([&] {
        uint64_t now = NetworkTestAccess::unsent_bytes(*peer);
        bool stable = now == unsent;
        unsent = now;
        std::this_thread::sleep_for(100ms);
        return stable;
    }));
    const uint64_t before = NetworkTestAccess::queued_bytes(*peer);
    // The payload size is the limit minus what is queued minus the cost of an empty BLOCK message,
    // so the new message fills the queue to exactly kMaxSendQueueBytes. The assertion below checks
    // that arithmetic.
    Message top{MessageType::BLOCK,
                std::vector<uint8_t>(kMaxSendQueueBytes - before - queued_cost(Message{MessageType::BLOCK, {}}), 4)};
    ASSERT_TRUE(n.node.net.send_message_to_peer(peer.get(), top));
    ASSERT_EQ(NetworkTestAccess::queued_bytes(*peer), kMaxSendQueueBytes);

    // The GETDATA waits, and so does everything the peer sends after it.
    sink.send(MessageType::GETDATA, serialize_inv_list({{INV_BLOCK, main[0].get_hash()}}));
    sink.send(MessageType::VERSION, std::vector<uint8_t>(23, 0));  // 10 points once handled
    std::this_thread::sleep_for(300ms);
    // No answer could fit, so the block stays unanswered while the queue is full.
    EXPECT_EQ(NetworkTestAccess::queued_bytes(*peer), kMaxSendQueueBytes) << "no answer was queued";
    // The VERSION sent after the GETDATA has not been handled either, so the peer's messages stay
    // in order behind the waiting one.
    EXPECT_EQ(n.node.info(key)->misbehavior, 0u) << "nothing after the GETDATA was handled";

    // Once the peer reads again the queue drains and the GETDATA is answered
    // without being asked again; what followed it is handled after it.
    for (;;) {
        auto m = sink.receive();
        ASSERT_TRUE(m);
        if (m->payload == top.payload) break;  // queued last
    }
    auto answer = sink.expect(MessageType::BLOCK);
    ASSERT_TRUE(answer);
    // The answer is the requested block, delivered without the peer asking again.
    EXPECT_EQ(answer->payload, main[0].serialize());
    // The VERSION is handled only after the GETDATA is answered, and it costs its 10 points then.
    ASSERT_TRUE(wait_for([&] { return n.node.info(key) && n.node.info(key)->misbehavior == 10; }));
}
