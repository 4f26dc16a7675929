#include "rpc/rpc_request_memory.h"

#include <algorithm>

namespace zelmor::rpc {

bool RequestMemory::fits(const Usage& u, const Limits& l, size_t held, size_t more) {
    if (u.used == held || u.used + more <= l.budget) return true;
    // Small requests have an allowance of their own beyond the budget, so large bodies and large replies
    // never hold them; replies, which only the large-reply lane lets grow, do not count against it.
    return held + more <= l.small_bytes && u.used - u.replies + more <= l.budget + l.small_allowance;
}

bool RequestMemory::room_for_large(const Usage& u, const Limits& l, bool address_holds_unread) {
    // Replies built and not yet written, and requests being read, leave room for one more large reply.
    const size_t held = u.used - u.queued;
    if (held < l.budget) return true;
    // Beyond the budget only for callers who read what they asked for: replies that others do not read
    // never fill this.
    return !address_holds_unread && held < l.budget + l.reply_allowance;
}

bool RequestMemory::reserve(Holder& h, size_t cost) {
    if (cost <= h.reserved) return true;
    const size_t more = cost - h.reserved;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fits(usage_, limits_, h.reserved, more)) {
        h.wait_cost = more;
        h.waiting = true;
        line_.push_back(&h);
        return false;
    }
    usage_.used += more;
    h.reserved += more;
    return true;
}

void RequestMemory::release(Holder& h, size_t keep) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (h.waiting) {
            line_.erase(std::find(line_.begin(), line_.end(), &h));
            h.waiting = false;
        }
        usage_.queued -= h.queued_room;
        h.queued_room = 0;
        set_reply(h, 0);
        if (h.reserved <= keep) return;
        usage_.used -= h.reserved - keep;
        h.reserved = keep;
        grant_waiting();
    }
    if (on_room_) on_room_();
}

void RequestMemory::hold_reply(Holder& h, size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_reply(h, bytes);
        usage_.used = usage_.used - h.reserved + bytes;
        const bool less = bytes < h.reserved;
        h.reserved = bytes;
        if (!less) return;
        grant_waiting();
    }
    if (on_room_) on_room_();
}

void RequestMemory::set_reply(Holder& h, size_t bytes) {
    if (h.address && (h.reply == 0) != (bytes == 0)) {
        if (bytes != 0) {
            ++unread_[*h.address];
        } else if (auto it = unread_.find(*h.address); it != unread_.end() && --it->second == 0) {
            unread_.erase(it);
        }
    }
    usage_.replies = usage_.replies - h.reply + bytes;
    h.reply = bytes;
}

void RequestMemory::grant_waiting() {
    while (!line_.empty()) {
        Holder* w = line_.front();
        if (!fits(usage_, limits_, w->reserved, w->wait_cost)) return;
        line_.pop_front();
        w->waiting = false;
        usage_.used += w->wait_cost;
        w->reserved += w->wait_cost;
        if (on_grant_) on_grant_(*w);
    }
}

void RequestMemory::queue_large(Holder& h) {
    std::lock_guard<std::mutex> lock(mutex_);
    // While it waits, its request memory must not keep itself or the others on the lane from starting.
    usage_.queued += h.reserved - h.queued_room;
    h.queued_room = h.reserved;
}

void RequestMemory::unqueue_large(Holder& h) {
    std::lock_guard<std::mutex> lock(mutex_);
    usage_.queued -= h.queued_room;
    h.queued_room = 0;
}

RequestMemory::Room RequestMemory::room_for_large() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Room{room_for_large(usage_, limits_, true), room_for_large(usage_, limits_, false)};
}

bool RequestMemory::holds_unread(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unread_.count(address) != 0;
}

void RequestMemory::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    usage_ = Usage{};
    line_.clear();
    unread_.clear();
}

RequestMemory::Usage RequestMemory::usage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return usage_;
}

}  // namespace zelmor::rpc
