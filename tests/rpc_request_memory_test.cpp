// The rule of the RPC server's request memory, as a table, and the bookkeeping of holders that reserve,
// wait, hold replies and give back.
#include "rpc/rpc_request_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelmor::rpc::RequestMemory;

const RequestMemory::Limits kLimits{1000, 100, 200};

TEST(RequestMemoryRule, Table) {
    struct Case {
        const char* what;
        RequestMemory::Usage usage;
        size_t held, more;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"within the budget", {400, 0, 0}, 0, 600, true},
        {"one byte past the budget, large", {400, 0, 0}, 0, 601, false},
        {"larger than the whole budget, alone", {0, 0, 0}, 0, 5000, true},
        {"the holder's own memory is all that is held", {300, 0, 0}, 300, 5000, true},
        {"small, past the budget, within the allowance", {1150, 0, 0}, 0, 50, true},
        {"small, past the budget and the allowance", {1180, 0, 0}, 0, 50, false},
        {"small counts what the holder already holds", {1000, 0, 0}, 60, 50, false},
        {"small at exactly the size limit", {1100, 0, 0}, 40, 60, true},
        // Replies held for clients that do not read never eat the allowance.
        {"small beside unwritten replies past budget and allowance", {5000, 4000, 0}, 0, 50, true},
        {"replies do not make room for a large request", {5000, 4000, 0}, 0, 500, false},
        {"small beside requests (not replies) past budget and allowance", {5000, 0, 0}, 0, 50, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RequestMemory::fits(c.usage, kLimits, c.held, c.more), c.fits) << c.what;
}

TEST(RequestMemoryRule, LargeReplyRoomLeavesOutQueuedRequests) {
    EXPECT_TRUE(RequestMemory::room_for_large({999, 0, 0}, kLimits));
    EXPECT_FALSE(RequestMemory::room_for_large({1000, 0, 0}, kLimits));
    EXPECT_FALSE(RequestMemory::room_for_large({1500, 1500, 0}, kLimits)) << "unwritten replies count";
    EXPECT_TRUE(RequestMemory::room_for_large({1500, 0, 600}, kLimits)) << "requests queued on the lane do not";
}

// Reserve, wait, grant, replies held until written, and giving back: the totals follow every step, and a
// waiting holder is granted, oldest first, by whichever call frees enough.
TEST(RequestMemoryBookkeeping, RepliesCountUntilWrittenAndFreedMemoryGrantsTheLine) {
    RequestMemory memory(kLimits);
    std::vector<RequestMemory::Holder*> granted;
    int rooms = 0;
    memory.set_on_grant([&](RequestMemory::Holder& h) { granted.push_back(&h); });
    memory.set_on_room([&] { ++rooms; });
    RequestMemory::Holder a, b, c, d;

    ASSERT_TRUE(memory.reserve(a, 700));
    EXPECT_TRUE(memory.reserve(a, 500)) << "already held";
    EXPECT_FALSE(memory.reserve(b, 400));  // large, waits
    EXPECT_FALSE(memory.reserve(c, 350));  // waits behind b
    EXPECT_EQ(memory.usage().used, 700u);

    // a's request becomes a 990-byte reply: more, so no one is granted.
    memory.hold_reply(a, 990);
    EXPECT_EQ(memory.usage().used, 990u);
    EXPECT_EQ(memory.usage().replies, 990u);
    EXPECT_TRUE(granted.empty());
    EXPECT_EQ(rooms, 0);
    // A small request fits beside it in the allowance, however large the unwritten reply.
    EXPECT_TRUE(memory.reserve(d, 80));
    memory.release(d);

    // The reply is written: b and c are granted in their order, each holding what it waited for.
    memory.release(a);
    ASSERT_EQ(granted.size(), 2u);
    EXPECT_EQ(granted[0], &b);
    EXPECT_EQ(granted[1], &c);
    EXPECT_EQ(b.reserved, 400u);
    EXPECT_EQ(c.reserved, 350u);
    EXPECT_EQ(memory.usage().used, 750u);
    EXPECT_EQ(memory.usage().replies, 0u);
    EXPECT_GE(rooms, 1);

    // Giving back down to what a buffer keeps, and a holder that leaves the line before it is granted.
    memory.release(b, 100);
    EXPECT_EQ(memory.usage().used, 450u);
    EXPECT_FALSE(memory.reserve(d, 900));
    memory.release(d);
    memory.release(b);
    memory.release(c);
    EXPECT_EQ(granted.size(), 2u) << "a holder that left the line is never granted";
    EXPECT_EQ(memory.usage().used, 0u);
}

// Requests queued on the large-reply lane do not keep the lane waiting, and leave the count with their
// holder whichever way they go.
TEST(RequestMemoryBookkeeping, QueuedLargeRequestsLeaveTheLaneRoom) {
    RequestMemory memory(kLimits);
    RequestMemory::Holder a, b;
    ASSERT_TRUE(memory.reserve(a, 900));
    ASSERT_FALSE(memory.reserve(b, 300));
    memory.release(a, 700);  // b is granted
    ASSERT_EQ(memory.usage().used, 1000u);
    EXPECT_FALSE(memory.room_for_large());
    memory.queue_large(b);
    EXPECT_TRUE(memory.room_for_large());
    memory.unqueue_large(b);
    EXPECT_FALSE(memory.room_for_large());
    memory.queue_large(b);
    memory.release(b);  // closed while queued
    EXPECT_EQ(memory.usage().queued, 0u);
    EXPECT_EQ(memory.usage().used, 700u);
    EXPECT_TRUE(memory.room_for_large());
}

}  // namespace
