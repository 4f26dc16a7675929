// The order in which the large-reply lane starts queued requests, as a table.
#include "rpc/rpc_lane_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zelmor::rpc;

// LaneRequest entries hold a pointer to these strings (&A), so they live at namespace scope and
// outlast every case.
const std::string A = "127.0.5.1", B = "127.0.5.2", C = "127.0.5.3", OWNER = "127.0.6.1";

TEST(LaneOrder, Table) {
    struct Case {
        const char* what;
        std::vector<LaneRequest> queued;
        // The lower turn number wins: with A at 7 and B at 3, B's request at index 2 starts ahead
        // of A's older ones.
        LaneTurns turns;
        // False room_any means past the budget and false room_fresh past the reply allowance; with
        // both false nothing starts.
        bool room_any, room_fresh;
        // Index into queued of the request to start, or kNoLaneRequest when none may.
        size_t expect;
    };
    // A false flag marks a caller holding no unread reply, as OWNER's entries show.
    const std::vector<Case> cases = {
        {"nothing queued", {}, {}, true, true, kNoLaneRequest},
        {"one address keeps its order", {{&A, false}, {&A, false}}, {}, true, true, 0},
        {"an address holding no unread reply goes first",
         {{&A, true}, {&B, true}, {&OWNER, false}}, {}, true, true, 2},
        {"addresses take turns: the one served least recently",
         {{&A, true}, {&A, true}, {&B, true}}, {{A, 7}, {B, 3}}, true, true, 2},
        {"an address never served goes before served ones",
         {{&A, false}, {&C, false}}, {{A, 1}}, true, true, 1},
        {"equal turns: the oldest request", {{&B, true}, {&A, true}}, {{A, 2}, {B, 2}}, true, true, 0},
        {"past the budget only callers who hold no unread reply start",
         {{&A, true}, {&B, true}, {&OWNER, false}}, {{OWNER, 9}}, false, true, 2},
        {"past the budget, no such caller: none starts", {{&A, true}, {&B, true}}, {}, false, true, kNoLaneRequest},
        {"past the reply allowance too: none starts", {{&OWNER, false}}, {}, false, false, kNoLaneRequest},
        {"fresh addresses take turns among themselves",
         {{&A, false}, {&A, false}, {&B, false}}, {{A, 5}, {B, 4}}, false, true, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_lane_request(c.queued, c.turns, c.room_any, c.room_fresh), c.expect) << c.what;
}

}  // namespace
