// Selection for a block: the entries a block takes within a budget, and the choice a template keeps and
// follows as the pool changes.
#include "chain/mempool_entry.h"

#include <algorithm>
#include <queue>
#include <unordered_map>

namespace zelmor {

using namespace mempool_detail;

std::vector<Mempool::Entry*> Mempool::choose_locked(uint64_t budget) const {
    std::vector<Entry*> chosen;
    const SelectionOrder before;
    // Ready entries that waited on pooled parents; entries without any are met in the walk itself. Both
    // are taken in selection order, so this is the same as one heap of every ready entry.
    auto after = [&before](const Entry* a, const Entry* b) { return before(b, a); };
    std::priority_queue<Entry*, std::vector<Entry*>, decltype(after)> released(after);
    std::unordered_map<const Entry*, uint32_t> waiting;  // parent links not yet taken, once one was
    const uint64_t smallest = indexes->sizes.empty() ? 0 : indexes->sizes.begin()->first;
    uint64_t used = 0;

    auto take = [&](Entry* e) {
        // A skipped entry never releases its children, so its descendants stay out as well.
        if (used + e->size > budget) return;
        used += e->size;
        chosen.push_back(e);
        for (uint32_t j = 0; j < e->output_count; ++j) {
            Entry* child = spender_locked(OutPoint(e->txid, j));
            if (!child) continue;
            auto it = waiting.try_emplace(child, child->parent_links).first;
            if (--it->second == 0) released.push(child);
        }
    };
    // Once the room left is below every entry's size nothing more can be taken.
    auto full = [&] { return budget - std::min(budget, used) < smallest; };

    indexes->selection.walk([&](Entry* e) {
        if (full()) return false;
        if (e->parent_links != 0) return true;  // comes through `released`
        while (!released.empty() && before(released.top(), e)) {
            Entry* r = released.top();
            released.pop();
            take(r);
        }
        take(e);
        return true;
    });
    while (!released.empty() && !full()) {
        Entry* r = released.top();
        released.pop();
        take(r);
    }
    return chosen;
}

std::vector<SharedTransaction> Mempool::get_transactions_for_block(uint64_t budget) const {
    std::vector<Entry*> chosen;
    {
        std::lock_guard<std::mutex> guard(mutex);
        chosen = choose_locked(budget);
        for (Entry* e : chosen) e->holds.fetch_add(1, std::memory_order_relaxed);
    }

    // Built from the bytes outside the lock; the holds keep entries alive that leave meanwhile.
    std::vector<SharedTransaction> result;
    result.reserve(chosen.size());
    for (Entry* e : chosen) {
        result.push_back(std::make_shared<const Transaction>(e->decode(true)));
        release(e);
    }
    return result;
}

std::vector<Mempool::BlockCandidate> Mempool::get_candidates_for_block(uint64_t budget, uint64_t* version_out) const {
    std::vector<Entry*> chosen;
    {
        std::lock_guard<std::mutex> guard(mutex);
        chosen = choose_locked(budget);
        for (Entry* e : chosen) e->holds.fetch_add(1, std::memory_order_relaxed);
        if (version_out) *version_out = version;
    }
    return candidates_of(chosen);
}

namespace {

// Whether e comes after every entry of the kept choice in selection order.
bool after_kept(const Mempool::Entry& e, const Mempool::KeptChoice& kept) {
    if (!kept.any) return true;
    if (kept.last_rate != e.fee_rate) return kept.last_rate > e.fee_rate;
    if (kept.last_time != e.time) return kept.last_time < e.time;
    return kept.last_txid < e.txid;
}

// Records e as chosen after the kept entries.
void kept_append(Mempool::KeptChoice& kept, const Mempool::Entry& e) {
    kept.used += e.size;
    kept.chosen.insert(e.txid);
    kept.last = e.txid;
    if (after_kept(e, kept)) {
        kept.last_rate = e.fee_rate;
        kept.last_time = e.time;
        kept.last_txid = e.txid;
    }
    kept.any = true;
}

}  // namespace

std::vector<Mempool::BlockCandidate> Mempool::choose_for_block(
    uint64_t budget, KeptChoice& kept, const std::function<SharedTransaction(const uint256&)>& reuse) const {
    std::vector<Entry*> chosen;
    {
        std::lock_guard<std::mutex> guard(mutex);
        chosen = choose_locked(budget);
        kept = KeptChoice{};
        kept.version = version;
        kept.budget = budget;
        kept.chosen.reserve(chosen.size());
        for (Entry* e : chosen) {
            e->holds.fetch_add(1, std::memory_order_relaxed);
            kept_append(kept, *e);
        }
    }
    return candidates_of(chosen, reuse);
}

bool Mempool::follow_choice(KeptChoice& kept, std::vector<BlockCandidate>& added) const {
    std::vector<Entry*> appended;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (kept.version == version) return true;
        // Every version since the kept one must be in the log: one change each.
        if (kept.version > version || changes.empty() || changes.front().version > kept.version + 1 ||
            changes.back().version != version)
            return false;
        const auto first = std::partition_point(changes.begin(), changes.end(),
                                                [&](const Change& c) { return c.version <= kept.version; });
        // Where each txid last arrived among these changes.
        std::unordered_map<uint256, size_t> arrived;
        for (auto it = first; it != changes.end(); ++it)
            if (it->added) arrived[it->txid] = static_cast<size_t>(it - first);

        KeptChoice next = kept;
        for (auto it = first; it != changes.end(); ++it) {
            const size_t at = static_cast<size_t>(it - first);
            if (!it->added) {
                // Its spenders stop waiting on it (and may be taken), or the room it took is free again.
                if (it->had_spenders || next.chosen.count(it->txid)) return false;
                continue;
            }
            // Judged once, at its last arrival; absent, it left again and its departure is judged below.
            if (arrived[it->txid] != at) continue;
            const Entry* e = find_locked(it->txid);
            if (!e) continue;
            // Entries that spend it and were pooled before it waited for nothing until it came.
            for (uint32_t j = 0; j < e->output_count; ++j) {
                const Entry* child = spender_locked(OutPoint(e->txid, j));
                if (!child) continue;
                const auto later = arrived.find(child->txid);
                if (later == arrived.end() || later->second <= at) return false;
            }
            bool ready = true;
            bool child_of_last = false;
            for (uint32_t i = 0; i < e->input_count; ++i) {
                const OutPoint out = e->prevout(i);
                const Entry* parent = find_locked(out.txid);
                if (!parent || out.index >= parent->output_count) continue;
                ready = ready && next.chosen.count(parent->txid) != 0;
                child_of_last = child_of_last || (next.any && parent->txid == next.last);
            }
            // A parent left out keeps it out, wherever it would stand.
            if (!ready) continue;
            // Taken right after the last chosen entry, or after every chosen one in selection order, it joins
            // the end; anywhere else it would come ahead of chosen entries.
            if (next.any && !child_of_last && !after_kept(*e, next)) return false;
            // Behind every chosen entry: it fits or stays out, and the entries after it are as they were.
            if (e->size > next.budget - std::min(next.budget, next.used)) continue;
            kept_append(next, *e);
            appended.push_back(const_cast<Entry*>(e));
        }
        next.version = version;
        kept = std::move(next);
        for (Entry* e : appended) e->holds.fetch_add(1, std::memory_order_relaxed);
    }
    std::vector<BlockCandidate> more = candidates_of(appended);
    added.insert(added.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return true;
}

std::vector<Mempool::BlockCandidate> Mempool::candidates_of(
    const std::vector<Entry*>& chosen, const std::function<SharedTransaction(const uint256&)>& reuse) {
    std::vector<BlockCandidate> result;
    result.reserve(chosen.size());
    for (Entry* e : chosen) {
        SharedTransaction tx = reuse ? reuse(e->txid) : nullptr;
        if (!tx) tx = std::make_shared<const Transaction>(e->decode(true));
        BlockCandidate candidate{std::move(tx), e->fee, std::nullopt};
        if (e->scripts_recorded) candidate.scripts_checked = e->scripts_checked;
        result.push_back(std::move(candidate));
        release(e);
    }
    return result;
}

std::vector<uint256> Mempool::get_txids_for_block(uint64_t budget) const {
    std::lock_guard<std::mutex> guard(mutex);
    const std::vector<Entry*> chosen = choose_locked(budget);
    std::vector<uint256> txids;
    txids.reserve(chosen.size());
    for (const Entry* e : chosen) txids.push_back(e->txid);
    return txids;
}

}  // namespace zelmor
