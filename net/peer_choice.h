// The network manager's choices as pure functions of what it knows about its
// peers: whom to ask for blocks, whether a request for blocks has run out,
// which inbound connection gives way to a newcomer, whose orphan transaction
// makes room, and what a message over the rate costs. No locks, no clock, no I/O: the manager copies the
// facts under its locks and acts on the answer.
#pragma once

#include "net/message.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelmor::network {

// ---- whom to ask for blocks

// One connection as the choice of whom to send a GETBLOCKS sees it.
struct SyncCandidate {
    bool complete = false;      // handshake finished
    uint32_t height = 0;        // claimed height; 0: none
    int64_t discounted_at = 0;  // when its claim stopped counting (a request ran out); 0 while it counts
    // Order of its last batch delivered in full (higher is more recent); 0
    // when it has delivered none since its claim last stopped counting.
    uint64_t delivered = 0;
};

// The peers to ask, as indexes into `peers`; empty when none is complete with
// a claim above 0. Among the complete peers claiming more than `tip`:
//   1. the most recent one that delivered its last batch in full and whose
//      claim counts: a claim is only a claim, a delivered batch is a fact;
//   2. else those whose claim counts: the greatest claim (on equal claims the
//      first), or all of them at once after a request ran out, so that
//      several liars together cost one time-out, not one each;
//   3. else the one whose claim stopped counting longest ago (the turn goes
//      round them).
// With nobody ahead, the greatest claim above 0 (the first on equal claims).
std::vector<size_t> choose_sync_peers(std::span<const SyncCandidate> peers, uint32_t tip, bool after_timeout);

// What a request for blocks made of a peer has come to.
enum class BlockRequestState {
    none,         // nothing asked
    waiting,      // asked less than the time-out ago
    owed_nothing, // ran out, but the node has caught up with the peer's claim meanwhile
    ran_out,      // ran out while the peer still claims to be ahead: its claim stops counting
};
// asked_at: when the oldest request not yet followed by a block was made
// (0: none); claimed: the peer's height; tip: ours; timeout in seconds.
BlockRequestState judge_block_request(int64_t asked_at, int64_t now, uint32_t claimed, uint32_t tip,
                                      int64_t timeout);

// ---- which inbound connection gives way

// One inbound connection as eviction sees it.
struct EvictionCandidate {
    bool complete = false;        // handshake finished
    bool sent_anything = false;   // any byte arrived
    bool sent_message = false;    // a whole message arrived (an honest newcomer's VERSION, at once)
    uint64_t arrival = 0;         // order of arrival (lower is older)
    int64_t connected_at = 0;     // Unix second it connected
    int64_t stalled_since = 0;    // Unix second since which it takes none of its answers; 0 when none wait
    uint64_t last_delivery = 0;   // order of its last new block or transaction; 0: never
    std::string group;            // address group (/16)
    std::string address;
};

// The connection to close for a newcomer, as an index into `peers`, or
// peers.size() when none may go (the newcomer is refused). In this order:
//   1. a connection that sent nothing, the oldest first;
//   2. one that sent bytes but not yet one whole message, the oldest first:
//      a newcomer sends its VERSION whole at once, so these have no grace
//      (a stream of them cannot keep the table shut);
//   3. an unfinished handshake, the oldest first, unless it connected less
//      than `grace` seconds ago (it has had no time for its round trips). As
//      long as any unfinished handshake is in the table, no peer that
//      finished its handshake is pushed out: with only such young ones left,
//      none may go;
//   4. a finished peer that has not read what it is sent for stall_seconds,
//      the longest stalled first;
//   5. else, after protecting the `longest` longest-connected and the
//      `recent` most recent deliverers, the group holding most of the rest
//      (`random` picks among equally crowded groups), and within it the
//      address holding most, its youngest connection.
size_t choose_eviction(std::span<const EvictionCandidate> peers, int64_t now, int64_t grace, int64_t stall_seconds,
                       size_t longest, size_t recent, uint64_t random);

// ---- whose orphan transaction makes room

// What one source address holds of the orphan pool.
struct OrphanHolding {
    std::string source;
    size_t count = 0;
    uint64_t bytes = 0;
};

// The source whose oldest orphan makes room, as an index into `holdings`
// (holdings.size() when empty). For the count cap the source holding most
// orphans, for the byte cap the one holding most bytes; either way a source
// holding one orphan is not chosen while another holds more than one. Ties
// go to the first.
size_t choose_orphan_source(std::span<const OrphanHolding> holdings, bool by_bytes);

// ---- what a message over the per-connection rate costs

// Whether a counted message past the per-second rate costs its sender points
// (it is dropped either way). Free only for a request an honest node of this
// version sends in bursts: GETBLOCKS, one per batch it finished. Every other
// counted type is sent once per connection or per request of ours, so a
// flood of it is no honest node's.
bool rate_excess_charged(MessageType type);

// What befalls a connection whose address reached the ban threshold: an
// address the operator named (--addnode) is disconnected and its score
// cleared, never banned; any other is banned.
enum class MisbehaviorAction { none, disconnect, ban };
MisbehaviorAction misbehavior_action(uint32_t score, uint32_t threshold, bool named);

}  // namespace zelmor::network
