// Which request the large-reply lane starts next: a pure rule, so that the
// order can be tested as a table.
//
// Requests whose address holds no unread reply go first, then the others; within
// each, addresses take turns (the one served least recently first, an address
// never served before ahead of all), and one address's requests keep their
// order. A request starts only while the request memory has room for it: room
// for any caller, or room only for callers that hold no unread reply. So a
// caller's small listtransactions never waits behind other addresses' replies
// that nobody reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelmor::rpc {

struct LaneRequest {
    const std::string* address = nullptr;
    bool holds_unread = false;  // some connection from the address holds a reply not yet written
};

// When each address last had a request started (a turn number; larger is later).
using LaneTurns = std::map<std::string, uint64_t>;

constexpr size_t kNoLaneRequest = static_cast<size_t>(-1);

// The index in `queued` (oldest first) of the request to start, or kNoLaneRequest when none may start.
size_t choose_lane_request(const std::vector<LaneRequest>& queued, const LaneTurns& turns, bool room_any,
                           bool room_fresh);

}  // namespace zelmor::rpc
