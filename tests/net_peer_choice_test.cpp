// The manager's choices as tables: whom to ask for blocks, when a request has
// run out, which inbound connection gives way, whose orphan makes room.
#include "net/network.h"
#include "net/peer_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zelmor::network;

namespace {

// Claims as the choice sees them; tip 1,000 unless a row says otherwise.
SyncCandidate claim(uint32_t height, int64_t discounted_at = 0, uint64_t delivered = 0, bool complete = true) {
    return SyncCandidate{complete, height, discounted_at, delivered};
}

}  // namespace

TEST(PeerChoice, WhomToAskForBlocks) {
    constexpr uint32_t kLie = 4'000'000'000u;
    struct Row {
        const char* what;
        std::vector<SyncCandidate> peers;
        uint32_t tip;
        bool after_timeout;
        std::vector<size_t> asked;
    };
    const std::vector<Row> rows = {
        {"nobody", {}, 1000, false, {}},
        {"only unfinished handshakes", {claim(5000, 0, 0, false)}, 1000, false, {}},
        {"no claim above 0", {claim(0)}, 1000, false, {}},
        {"the greatest claim ahead", {claim(2000), claim(3000), claim(2500)}, 1000, false, {1}},
        {"equal claims: the first", {claim(3000), claim(3000)}, 1000, false, {0}},
        // A peer that delivered its last batch in full goes before any claim that has not.
        {"a deliverer before a greater claim", {claim(kLie), claim(3000, 0, 7)}, 1000, false, {1}},
        {"the most recent deliverer", {claim(3000, 0, 7), claim(2000, 0, 9), claim(kLie)}, 1000, false, {1}},
        {"a deliverer caught up with is not asked", {claim(1000, 0, 9), claim(kLie)}, 1000, false, {1}},
        {"a discounted claim gives way to a counting one", {claim(kLie, 50), claim(3000)}, 1000, false, {1}},
        // After a time-out every claim still counting is asked at once: liars that
        // take turns cost one time-out together.
        {"after a time-out: every counting claim", {claim(kLie, 50), claim(kLie), claim(kLie), claim(3000), claim(900)},
         1000, true, {1, 2, 3}},
        {"after a time-out a deliverer still comes alone", {claim(kLie), claim(3000, 0, 4)}, 1000, true, {1}},
        {"all discounted: the longest ago first", {claim(kLie, 90), claim(kLie, 40), claim(3000, 60)}, 1000, false, {1}},
        {"nobody ahead: the greatest claim", {claim(500), claim(800), claim(800)}, 1000, false, {1}},
        {"nobody ahead, discounted or not", {claim(500, 70)}, 1000, false, {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(choose_sync_peers(row.peers, row.tip, row.after_timeout), row.asked);
    }
}

TEST(PeerChoice, WhenARequestForBlocksRunsOut) {
    struct Row {
        const char* what;
        int64_t asked_at, now;
        uint32_t claimed, tip;
        BlockRequestState state;
    };
    const std::vector<Row> rows = {
        {"nothing asked", 0, 1000, 5000, 100, BlockRequestState::none},
        {"asked just now", 1000, 1000, 5000, 100, BlockRequestState::waiting},
        {"29 s", 1000, 1029, 5000, 100, BlockRequestState::waiting},
        {"30 s, still claiming ahead", 1000, 1030, 5000, 100, BlockRequestState::ran_out},
        // Caught up with through other peers: it owed nothing and keeps its claim.
        {"30 s, caught up with", 1000, 1030, 100, 100, BlockRequestState::owed_nothing},
        {"30 s, overtaken", 1000, 1030, 90, 100, BlockRequestState::owed_nothing},
        {"a clock gone back", 1000, 990, 5000, 100, BlockRequestState::waiting},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(judge_block_request(row.asked_at, row.now, row.claimed, row.tip, kBlockRequestSeconds), row.state);
    }
}

namespace {

// kPartial: sent bytes, but not one whole message yet.
enum Kind { kSilent, kPartial, kUnfinished, kFinished };

constexpr int64_t kNow = 10'000;

// Connected 100 s before kNow unless `age` says otherwise.
EvictionCandidate conn(Kind kind, uint64_t arrival, const std::string& address, uint64_t delivery = 0,
                       int64_t stalled_since = 0, int64_t age = 100) {
    EvictionCandidate c;
    c.complete = kind == kFinished;
    c.sent_anything = kind != kSilent;
    c.sent_message = kind == kUnfinished || kind == kFinished;
    c.arrival = arrival;
    c.connected_at = kNow - age;
    c.address = address;
    c.group = address_group(address);
    c.last_delivery = delivery;
    c.stalled_since = stalled_since;
    return c;
}

}  // namespace

TEST(PeerChoice, WhichInboundConnectionGivesWay) {
    struct Row {
        const char* what;
        std::vector<EvictionCandidate> peers;
        size_t victim;  // peers.size(): none
    };
    // Four old finished peers, each in a group of its own: protected as the longest connected.
    const std::vector<EvictionCandidate> old = {conn(kFinished, 1, "10.1.0.1"), conn(kFinished, 2, "10.2.0.1"),
                                                conn(kFinished, 3, "10.3.0.1"), conn(kFinished, 4, "10.4.0.1")};
    auto with = [&old](std::vector<EvictionCandidate> more) {
        std::vector<EvictionCandidate> all = old;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<Row> rows = {
        {"nobody", {}, 0},
        {"only protected peers", old, 4},
        {"a silent connection, however young, first", with({conn(kUnfinished, 5, "10.9.0.1"), conn(kSilent, 9, "10.9.0.2")}), 5},
        {"the oldest silent one", with({conn(kSilent, 8, "10.9.0.1"), conn(kSilent, 6, "10.9.0.2")}), 5},
        // An unfinished handshake, however young, goes before any peer that finished one.
        {"the oldest unfinished handshake before a finished peer",
         with({conn(kFinished, 5, "10.7.0.1"), conn(kUnfinished, 12, "10.8.0.1"), conn(kUnfinished, 11, "10.8.0.2")}), 6},
        // One in its first second has had no time for its round trips; with only
        // such ones left the newcomer is refused, and still no finished peer goes.
        {"an unfinished handshake in its first second is spared",
         with({conn(kUnfinished, 5, "10.8.0.1", 0, 0, 0), conn(kUnfinished, 6, "10.8.0.2", 0, 0, 1)}), 5},
        {"only unfinished handshakes in their first second: none",
         with({conn(kFinished, 5, "10.7.0.1"), conn(kUnfinished, 6, "10.8.0.1", 0, 0, 0)}), 6},
        {"a silent one has no first second", with({conn(kUnfinished, 5, "10.8.0.1", 0, 0, 0), conn(kSilent, 6, "10.9.0.1", 0, 0, 0)}), 5},
        // A newcomer sends its VERSION whole at once: one that has not sent
        // a whole message has no first second, and a stream of them keeps
        // neither the table shut nor a newcomer that sent its VERSION out.
        {"a partial message, however young, before an unfinished handshake",
         with({conn(kUnfinished, 5, "10.8.0.1"), conn(kPartial, 9, "10.9.0.1", 0, 0, 0)}), 5},
        {"the oldest partial one",
         with({conn(kPartial, 8, "10.9.0.1", 0, 0, 0), conn(kPartial, 6, "10.9.0.2", 0, 0, 0)}), 5},
        {"a silent one before a partial one",
         with({conn(kPartial, 5, "10.9.0.1", 0, 0, 0), conn(kSilent, 8, "10.9.0.2")}), 5},
        {"a young newcomer and a stream of partial messages: the stream gives way",
         with({conn(kFinished, 5, "10.7.0.1"), conn(kUnfinished, 6, "10.8.0.1", 0, 0, 0),
               conn(kPartial, 7, "10.9.0.1", 0, 0, 0), conn(kPartial, 8, "10.9.0.2", 0, 0, 0)}), 6},
        {"a peer that stopped reading before the rest",
         with({conn(kFinished, 5, "10.7.0.1"), conn(kFinished, 6, "10.7.0.2"),
               conn(kFinished, 7, "10.5.0.1", 0, kNow - kSendStallEvictSeconds)}), 6},
        {"stalled for less than the limit is not", with({conn(kFinished, 5, "10.7.0.1"), conn(kFinished, 6, "10.5.0.1", 0, kNow - 1)}), 5},
        // Of finished peers: the crowded group, the address holding most, its youngest.
        {"the crowded group's busiest address, its youngest",
         with({conn(kFinished, 5, "10.6.0.1"), conn(kFinished, 6, "10.7.1.1"), conn(kFinished, 7, "10.7.2.2"),
               conn(kFinished, 8, "10.7.2.2"), conn(kFinished, 9, "10.7.1.1"), conn(kFinished, 10, "10.7.2.2")}), 9},
        {"a recent deliverer is protected",
         with({conn(kFinished, 5, "10.7.0.1", 3), conn(kFinished, 6, "10.7.0.2"), conn(kFinished, 7, "10.8.0.1")}), 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(choose_eviction(row.peers, kNow, kHandshakeGraceSeconds, kSendStallEvictSeconds,
                                  kProtectedLongestConnected, kProtectedRecentDelivery, 0),
                  row.victim);
    }
}

TEST(PeerChoice, WhoseOrphanMakesRoom) {
    struct Row {
        const char* what;
        std::vector<OrphanHolding> holdings;
        bool by_bytes;
        size_t source;
    };
    const std::vector<Row> rows = {
        {"nobody", {}, false, 0},
        {"count: most orphans", {{"a", 3, 900}, {"b", 5, 300}, {"c", 4, 100}}, false, 1},
        {"bytes: most bytes", {{"a", 3, 900}, {"b", 5, 300}, {"c", 4, 100}}, true, 0},
        // A single orphan is never chosen while another source holds more,
        // however few bytes theirs are.
        {"count: one large orphan against many small", {{"honest", 1, 350}, {"x", 4, 296}}, false, 1},
        {"bytes: one large orphan against many small", {{"honest", 1, 350}, {"x", 4, 296}, {"y", 2, 148}}, true, 1},
        {"bytes: only single orphans, the heaviest", {{"a", 1, 350}, {"b", 1, 900}}, true, 1},
        {"equal: the first", {{"a", 2, 100}, {"b", 2, 100}}, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(choose_orphan_source(row.holdings, row.by_bytes), row.source);
    }
}

TEST(PeerChoice, GetdataEntriesAnsweredAreTheFirst500EachOnce) {
    auto entry = [](uint8_t type, uint8_t tag) {
        InvVector inv;
        inv.type = type;
        inv.hash.data[0] = tag;
        return inv;
    };
    struct Row {
        const char* what;
        std::vector<InvVector> asked;
        std::vector<InvVector> answered;
    };
    std::vector<InvVector> many, first500;
    for (int i = 0; i < 600; ++i) {
        InvVector inv = entry(INV_TX, 0);
        inv.hash.data[1] = static_cast<uint8_t>(i / 256);
        inv.hash.data[2] = static_cast<uint8_t>(i % 256);
        many.push_back(inv);
        if (i < 500) first500.push_back(inv);
    }
    std::vector<InvVector> same(100'000, entry(INV_TX, 7));
    const std::vector<Row> rows = {
        {"empty", {}, {}},
        {"in order", {entry(INV_TX, 1), entry(INV_BLOCK, 2)}, {entry(INV_TX, 1), entry(INV_BLOCK, 2)}},
        {"repeats once, first place kept", {entry(INV_TX, 1), entry(INV_BLOCK, 2), entry(INV_TX, 1)},
         {entry(INV_TX, 1), entry(INV_BLOCK, 2)}},
        {"one hash under two types is two items", {entry(INV_TX, 3), entry(INV_BLOCK, 3)}, {entry(INV_TX, 3), entry(INV_BLOCK, 3)}},
        {"600 distinct: the first 500", many, first500},
        {"100,000 of one item: once", same, {entry(INV_TX, 7)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(distinct_getdata_entries(serialize_inv_list(row.asked)), serialize_inv_list(row.answered));
    }
    // A repeat counts toward the 500: entries past the 500th are not read.
    std::vector<InvVector> late = std::vector<InvVector>(500, entry(INV_TX, 1));
    late.push_back(entry(INV_TX, 2));
    EXPECT_EQ(distinct_getdata_entries(serialize_inv_list(late)), serialize_inv_list({entry(INV_TX, 1)}));
    // A trailing fragment is not an entry.
    std::vector<uint8_t> ragged = serialize_inv_list({entry(INV_TX, 1)});
    ragged.push_back(INV_TX);
    EXPECT_EQ(distinct_getdata_entries(ragged), serialize_inv_list({entry(INV_TX, 1)}));
}

TEST(PeerChoice, WhatAMessagePastTheRateCosts) {
    // Only what an honest node sends in bursts goes free: one GETBLOCKS per batch it finished.
    EXPECT_FALSE(rate_excess_charged(MessageType::GETBLOCKS));
    for (MessageType t : {MessageType::VERSION, MessageType::VERACK, MessageType::PING, MessageType::PONG,
                          MessageType::GETADDR, MessageType::ADDR, MessageType::MEMPOOL, MessageType::REJECT,
                          static_cast<MessageType>(200)})
        EXPECT_TRUE(rate_excess_charged(t)) << static_cast<int>(t);

    struct Row {
        uint32_t score;
        bool named;
        MisbehaviorAction action;
    };
    const std::vector<Row> rows = {
        {99, false, MisbehaviorAction::none},        {99, true, MisbehaviorAction::none},
        {100, false, MisbehaviorAction::ban},        {100, true, MisbehaviorAction::disconnect},
        {5000, true, MisbehaviorAction::disconnect},
    };
    for (const Row& r : rows)
        EXPECT_EQ(misbehavior_action(r.score, kBanThreshold, r.named), r.action) << r.score << " " << r.named;
}
