/*
 * Scans the queue once, skipping requests the current room does not allow, and keeps the smallest
 * key: callers holding no unread reply first, then the earliest turn.
 */
#include "rpc/rpc_lane_order.h"

#include <tuple>

namespace zelmor::rpc {

size_t choose_lane_request(const std::vector<LaneRequest>& queued, const LaneTurns& turns, bool room_any,
                           bool room_fresh) {
    size_t best = kNoLaneRequest;
    std::tuple<bool, uint64_t> best_key{};
    for (size_t i = 0; i < queued.size(); ++i) {
        const LaneRequest& r = queued[i];
        if (!(r.holds_unread ? room_any : room_fresh)) continue;
        const auto turn = turns.find(*r.address);
        // An address never served counts as turn 0, the smallest a turn can be.
        const std::tuple<bool, uint64_t> key{r.holds_unread, turn == turns.end() ? 0 : turn->second};
        // Strictly less: the oldest request of equal rank wins.
        if (best == kNoLaneRequest || key < best_key) {
            best = i;
            best_key = key;
        }
    }
    return best;
}

}  // namespace zelmor::rpc
