// The memory that the RPC server's requests and unwritten replies hold together.
//
// One object per server, shared by every I/O thread, worker and lane. A
// connection holds memory through its `Holder`: for the buffer really allocated
// for the bytes of its request that have arrived (reserved before it grows), for
// the worst-case parse once the request is whole, and for its reply from the
// moment it is built until its last byte is written. The rule (`fits`):
//  - everything held together stays within `budget`;
//  - a request larger than the whole budget still runs, alone;
//  - small requests (whole cost at most `small_bytes`) may go `small_allowance`
//    beyond the budget, counting requests only: replies held for clients that do
//    not read never eat that allowance, so a cheap call is always answered.
// Large replies are started by the large-reply lane only while there is room
// (`room_for_large`): while the budget is not yet taken, or, for an address
// that holds no unread reply, while `reply_allowance` beyond it is not, so
// replies nobody reads cannot keep a caller who reads waiting (each is exceeded
// by at most one reply per lane thread). Requests queued on that lane do not
// count against its room (they would keep each other waiting). A reply is
// unread from the moment it is built until its last byte is written.
//
// A request that does not fit waits in line, oldest first; whichever thread
// frees enough grants it its memory and calls `on_grant` for it, under this
// object's mutex (the holder is alive: the line holds it). `on_room` is called
// after memory was given back, with this object's mutex released.
//
// Thread safety: every method takes the object's own mutex; Holder fields are
// guarded by it and read by their owner only through this class.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zelmor::rpc {

class RequestMemory {
public:
    struct Limits {
        size_t budget = 0;
        size_t small_bytes = 0;
        size_t small_allowance = 0;
        size_t reply_allowance = 0;
    };

    // Whoever a holder belongs to, told through on_grant when the holder's wait ends.
    class Owner {
    public:
        // Runs under the RequestMemory's mutex (from on_grant): it must not call back into the RequestMemory.
        virtual void memory_granted() = 0;

    protected:
        ~Owner() = default;
    };

    // What a connection holds. Owned by the connection; guarded by the RequestMemory's mutex.
    struct Holder {
        Owner* owner = nullptr;                // handed back to on_grant
        const std::string* address = nullptr;  // the caller's address (outlives the holder's memory)
        size_t reserved = 0;     // everything it holds, its reply included
        size_t reply = 0;        // the part of it that is a reply not yet written
        size_t wait_cost = 0;    // more it waits for, while in line
        size_t queued_room = 0;  // what it counts among the large-reply lane's queued requests
        bool waiting = false;    // in the line for memory
    };

    // Totals, for the rule and for tests.
    struct Usage {
        size_t used = 0;    // held in all, replies included
        size_t replies = 0;  // of it, replies not yet written
        size_t queued = 0;  // of it, requests queued on the large-reply lane
    };

    // The rule: whether `more` bytes fit for a holder that already holds `held`.
    static bool fits(const Usage& usage, const Limits& limits, size_t held, size_t more);
    // Whether the large-reply lane may start a reply, for a caller whose address holds an unread reply
    // or not.
    static bool room_for_large(const Usage& usage, const Limits& limits, bool address_holds_unread);

    explicit RequestMemory(const Limits& limits) : limits_(limits) {}
    RequestMemory(const RequestMemory&) = delete;
    RequestMemory& operator=(const RequestMemory&) = delete;

    // Both are set before any thread uses this object: they are read without the mutex.
    // on_grant runs under this object's mutex, from whichever thread frees memory: it must not call any
    // method of this object (it would wait for itself). on_room runs with the mutex released.
    void set_on_grant(std::function<void(Holder&)> f) { on_grant_ = std::move(f); }
    void set_on_room(std::function<void()> f) { on_room_ = std::move(f); }

    // Makes the holder hold at least `cost`. False when that does not fit: the holder then waits in line
    // and is granted (on_grant) when it does.
    bool reserve(Holder& h, size_t cost);
    // Gives back all but `keep` of what the holder holds, its reply and its place in line included.
    void release(Holder& h, size_t keep = 0);
    // The holder's reply is built: from now until it is written it holds exactly `bytes` (its request's
    // memory is given back), even beyond the budget.
    void hold_reply(Holder& h, size_t bytes);
    // The holder's request is queued on the large-reply lane / was taken off it.
    void queue_large(Holder& h);
    void unqueue_large(Holder& h);
    // Whether a large reply may start now for a caller whose address holds an unread reply / holds none.
    struct Room {
        bool any = false;
        bool fresh = false;
    };
    Room room_for_large() const;
    // Whether any holder from `address` holds a reply not yet written.
    bool holds_unread(const std::string& address) const;
    // Forgets everything (the server stopped; every holder is gone).
    void reset();
    Usage usage() const;

private:
    // Memory went down: grants waiting holders, oldest first, while they fit.
    void grant_waiting();
    // Sets the holder's unread reply, keeping the count by address.
    void set_reply(Holder& h, size_t bytes);

    const Limits limits_;
    mutable std::mutex mutex_;
    Usage usage_;                              // guarded by mutex_
    std::deque<Holder*> line_;                 // guarded by mutex_
    std::map<std::string, size_t> unread_;     // holders with an unread reply, by address; guarded by mutex_
    std::function<void(Holder&)> on_grant_;  // set before threads start, then only read
    std::function<void()> on_room_;          // set before threads start, then only read
};

}  // namespace zelmor::rpc
