/*
 * Pure decision helpers for peer handling: which peers to sync from, the state of a block request,
 * which connection to evict, which orphan source to trim, and what a misbehavior score leads to.
 * Each takes plain candidate records and returns an index or an enum value, keeping no state
 * between calls. Where an index is returned, the size of the input span stands for "none", so
 * callers must compare against that size before indexing.
 */
#include "net/peer_choice.h"

#include <algorithm>
#include <map>

namespace zelmor::network {

// Priority order: the counting peer that delivered most, else the tallest counting peer (or every
// counting peer after a timeout), else the discounted peer with the earliest discount, else the
// tallest complete peer. Example: tip 100, peers at 120 (delivered 0) and 110 (delivered 3)
// returns only the 110 peer.
std::vector<size_t> choose_sync_peers(std::span<const SyncCandidate> peers, uint32_t tip, bool after_timeout) {
    const size_t none = peers.size();
    size_t deliverer = none, counting = none, next_turn = none, greatest = none;
    std::vector<size_t> all_counting;
    for (size_t i = 0; i < peers.size(); ++i) {
        const SyncCandidate& p = peers[i];
        // Incomplete peers and height-zero peers are ignored entirely, even by the last fallback.
        if (!p.complete || p.height == 0) continue;
        // Tracked before the tip test, so the last fallback may return a peer that is not above
        // the tip.
        if (greatest == none || p.height > peers[greatest].height) greatest = i;
        if (p.height <= tip) continue;
        if (p.discounted_at != 0) {
            if (next_turn == none || p.discounted_at < peers[next_turn].discounted_at) next_turn = i;
            continue;
        }
        all_counting.push_back(i);
        if (counting == none || p.height > peers[counting].height) counting = i;
        if (p.delivered != 0 && (deliverer == none || p.delivered > peers[deliverer].delivered)) deliverer = i;
    }
    if (deliverer != none) return {deliverer};
    if (counting != none) return after_timeout ? all_counting : std::vector<size_t>{counting};
    if (next_turn != none) return {next_turn};
    if (greatest != none) return {greatest};
    return {};
}

// Example with timeout 30 and asked_at 100: at now 120 the result is waiting; at now 130 with
// claimed 90 and tip 100 it is owed_nothing, and with claimed 150 it is ran_out.
BlockRequestState judge_block_request(int64_t asked_at, int64_t now, uint32_t claimed, uint32_t tip,
                                      int64_t timeout) {
    if (asked_at == 0) return BlockRequestState::none;
    if (now - asked_at < timeout) return BlockRequestState::waiting;
    return claimed <= tip ? BlockRequestState::owed_nothing : BlockRequestState::ran_out;
}

// Tiers are tried in order: oldest peer that sent nothing, oldest that sent bytes but no message,
// oldest unfinished past the grace period, longest-stalled finished peer, then a pick from the
// address group holding the most slots.
size_t choose_eviction(std::span<const EvictionCandidate> peers, int64_t now, int64_t grace, int64_t stall_seconds,
                       size_t longest, size_t recent, uint64_t random) {
    const size_t none = peers.size();
    size_t oldest_silent = none, oldest_partial = none, oldest_unfinished = none, longest_stalled = none;
    bool unfinished = false;
    std::vector<size_t> finished;
    for (size_t i = 0; i < peers.size(); ++i) {
        const EvictionCandidate& p = peers[i];
        if (!p.complete && !p.sent_anything) {
            if (oldest_silent == none || p.arrival < peers[oldest_silent].arrival) oldest_silent = i;
            continue;
        }
        if (!p.complete && !p.sent_message) {
            if (oldest_partial == none || p.arrival < peers[oldest_partial].arrival) oldest_partial = i;
            continue;
        }
        if (!p.complete) {
            unfinished = true;
            // An unfinished peer still inside its grace period is never chosen, but it still sets
            // the flag checked below.
            if (now - p.connected_at >= grace &&
                (oldest_unfinished == none || p.arrival < peers[oldest_unfinished].arrival))
                oldest_unfinished = i;
            continue;
        }
        if (p.stalled_since != 0 && now - p.stalled_since >= stall_seconds &&
            (longest_stalled == none || p.stalled_since < peers[longest_stalled].stalled_since))
            longest_stalled = i;
        finished.push_back(i);
    }
    if (oldest_silent != none) return oldest_silent;
    if (oldest_partial != none) return oldest_partial;
    if (oldest_unfinished != none) return oldest_unfinished;
    // While any handshake is unfinished, finished peers are never evicted, so the result is none.
    if (unfinished) return none;
    if (longest_stalled != none) return longest_stalled;

    // Peers that have served the node are kept whatever their address: an
    // attacker can take many address groups, but not an old connection nor
    // the delivery of something new.
    auto protect = [&finished](size_t count, auto before) {
        // Moves the first n peers under the given order to the front and drops them from the
        // evictable set.
        const size_t n = std::min(count, finished.size());
        std::partial_sort(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(n), finished.end(),
                          before);
        finished.erase(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(n));
    };
    protect(longest, [&](size_t a, size_t b) { return peers[a].arrival < peers[b].arrival; });
    size_t delivered = 0;
    for (size_t i : finished) delivered += peers[i].last_delivery != 0;
    // Capped at the number of peers with a delivery, so peers that delivered nothing are never
    // protected here.
    protect(std::min(recent, delivered),
            [&](size_t a, size_t b) { return peers[a].last_delivery > peers[b].last_delivery; });

    // Of the rest, the group holding most slots gives one up, picked among
    // groups of that size so that no address order decides it.
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i : finished) groups[peers[i].group].push_back(i);
    size_t most = 0;
    for (const auto& [group, members] : groups) most = std::max(most, members.size());
    std::vector<const std::vector<size_t>*> crowded_groups;
    for (const auto& [group, members] : groups)
        if (members.size() == most) crowded_groups.push_back(&members);
    // Empty when protection removed every finished peer.
    if (crowded_groups.empty()) return none;
    // Ties in group size are broken by the caller's random value, not by map order.
    const std::vector<size_t>& crowded = *crowded_groups[random % crowded_groups.size()];
    // Within it, the address holding most, and of that address the youngest
    // connection. One honest peer in a crowded group is the last of it to go.
    std::map<std::string, size_t> per_address;
    for (size_t i : crowded) ++per_address[peers[i].address];
    size_t victim = none;
    for (size_t i : crowded) {
        if (victim == none) {
            victim = i;
            continue;
        }
        const size_t n = per_address[peers[i].address], best = per_address[peers[victim].address];
        // An address holding more connections wins; among equal counts, the later arrival is
        // evicted.
        if (n > best || (n == best && peers[i].arrival > peers[victim].arrival)) victim = i;
    }
    return victim;
}

// Example: holdings {count 1, 900 bytes} and {count 2, 100 bytes} by bytes returns the second,
// since several orphans outrank one. An empty span returns 0, its size.
size_t choose_orphan_source(std::span<const OrphanHolding> holdings, bool by_bytes) {
    const size_t none = holdings.size();
    size_t best = none;
    auto weight = [&](size_t i) { return by_bytes ? holdings[i].bytes : static_cast<uint64_t>(holdings[i].count); };
    for (size_t i = 0; i < holdings.size(); ++i) {
        if (best == none) {
            best = i;
            continue;
        }
        // A source holding several comes before one holding a single orphan, whatever its bytes.
        const bool several = holdings[i].count > 1, best_several = holdings[best].count > 1;
        if (several != best_several) {
            if (several) best = i;
            continue;
        }
        if (weight(i) > weight(best)) best = i;
    }
    return best;
}

// Only GETBLOCKS is exempt from the charge for exceeding the rate.
bool rate_excess_charged(MessageType type) { return type != MessageType::GETBLOCKS; }

MisbehaviorAction misbehavior_action(uint32_t score, uint32_t threshold, bool named) {
    if (score < threshold) return MisbehaviorAction::none;
    // At or above the threshold, named peers are only disconnected, while others are banned.
    return named ? MisbehaviorAction::disconnect : MisbehaviorAction::ban;
}

}  // namespace zelmor::network
