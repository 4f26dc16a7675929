// The rule of the RPC server's request memory, as a table, and the bookkeeping of holders that reserve,
// wait, hold replies and give back.
#include "rpc/rpc_request_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelmor::rpc::RequestMemory;

const RequestMemory::Limits kLimits{1000, 100, 200, 300};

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

// The large-reply lane starts a reply within the budget (requests queued on it left out), and beyond it, within
// the reply allowance, only for an address that holds no unread reply.
TEST(RequestMemoryRule, LargeReplyRoomTable) {
    struct Case {
        const char* what;
        RequestMemory::Usage usage;
        bool any, fresh;
    };
    const std::vector<Case> cases = {
        {"within the budget", {999, 0, 0}, true, true},
        {"budget taken", {1000, 0, 0}, false, true},
        {"unwritten replies count", {1200, 1200, 0}, false, true},
        {"requests queued on the lane do not", {1500, 0, 600}, true, true},
        {"allowance taken too", {1300, 1300, 0}, false, false},
        {"allowance taken, less the queued requests", {1400, 1000, 200}, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RequestMemory::room_for_large(c.usage, kLimits, true), c.any) << c.what;
        EXPECT_EQ(RequestMemory::room_for_large(c.usage, kLimits, false), c.fresh) << c.what;
    }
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
    EXPECT_FALSE(memory.room_for_large().any);
    memory.queue_large(b);
    EXPECT_TRUE(memory.room_for_large().any);
    memory.unqueue_large(b);
    EXPECT_FALSE(memory.room_for_large().any);
    memory.queue_large(b);
    memory.release(b);  // closed while queued
    EXPECT_EQ(memory.usage().queued, 0u);
    EXPECT_EQ(memory.usage().used, 700u);
    EXPECT_TRUE(memory.room_for_large().any);
}

// Unread replies are counted by address from the moment they are built until they are written, whichever
// way the holder lets go of them.
TEST(RequestMemoryBookkeeping, UnreadRepliesByAddress) {
    RequestMemory memory(kLimits);
    const std::string x = "127.0.5.1", y = "127.0.5.2";
    RequestMemory::Holder a, b, c;
    a.address = &x;
    b.address = &x;
    c.address = &y;
    ASSERT_TRUE(memory.reserve(a, 50));
    EXPECT_FALSE(memory.holds_unread(x)) << "a request is not a reply";
    memory.hold_reply(a, 400);
    memory.hold_reply(b, 300);
    memory.hold_reply(c, 400);
    EXPECT_TRUE(memory.holds_unread(x));
    memory.release(a);
    EXPECT_TRUE(memory.holds_unread(x)) << "b still holds one";
    memory.release(b, 300);  // written; its buffer kept
    EXPECT_FALSE(memory.holds_unread(x));
    EXPECT_TRUE(memory.holds_unread(y));
    // Past the budget: only a caller that holds no unread reply, as x now, may start another.
    RequestMemory::Holder d;
    d.address = &y;
    memory.hold_reply(d, 400);
    const RequestMemory::Room room = memory.room_for_large();
    EXPECT_FALSE(room.any);
    EXPECT_TRUE(room.fresh);
    memory.reset();
    EXPECT_FALSE(memory.holds_unread(x));
    EXPECT_FALSE(memory.holds_unread(y));
}

}  // namespace
