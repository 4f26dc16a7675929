// An open-addressing table of small slots that grows and shrinks without stopping its writer for a rebuild:
// when it must grow (above 3/4 full) or shrink (below 3/16 full, checked when no resize is under way), a new table is made beside it and every change
// that follows moves a few more of the old table's slots into the new one (kSweepPerChange), so that the old
// table has been emptied and freed long before the new one can need resizing in turn. No single change moves
// more than one probe run of slots, however large the table; lookups meanwhile look in both tables.
//
// Slot is a plain value (trivially copyable, zero when value-initialised) with a uint32_t member `tag`, the
// key's hash, whose high bits pick the home slot (linear probing, backward-shift deletion, no tombstones), and
// a member `ref` (a number or a pointer), zero in an empty slot only; it may hold more. The caller makes the
// tag and says which slot with that tag matches; distinct keys may share a tag. The slots hold everything the
// table needs to move them, so resizing never reads what the slots refer to.
//
// A table told how many entries are coming (reserve) is sized for them at once and never shrinks below that
// size until cleared, so a bulk fill that also erases keeps what it reserved.
//
// The slot arrays are zeroed by the kernel as they are first touched and large ones may be backed by huge
// pages (platform::allocate_table); the next larger table is brought in ahead of growth, and a table done
// with is freed, on threads that touch nothing else (platform::TablePrefault, TableRelease). A copy holds the
// same slots in tables of its own (a resize under way included). Not thread-safe: the owner's lock guards it.
// A pointer to a slot holds until the next insert or erase.
#pragma once

#include "platform/memory.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace zelmor {

template <class Slot>
class GrowingTable {
    static_assert(std::is_trivially_copyable_v<Slot>);

public:
    // Old slots swept into the new table per insert or erase while a resize is under way.
    static constexpr size_t kSweepPerChange = 8;
    // Bytes of the next larger table touched per insert once growth is near, where no thread brings it in
    // (see prepare_growth): its two slots per slot now held are all touched within the first half of the
    // inserts up to the growth.
    static constexpr size_t kTouchPerInsert = 32 * sizeof(Slot);
    // A table this small is moved whole when it is resized.
    static constexpr size_t kMoveWholeBelow = 1024;
    static constexpr size_t kMinSlots = 16;

    GrowingTable() = default;
    // huge_pages: large slot arrays are backed by huge pages where the kernel can (see allocate_table). A
    // table whose every change must stay cheap (one admission to the pool) asks for small pages: a huge page
    // is zeroed, and perhaps compacted for, all at once by the change that first touches it.
    explicit GrowingTable(bool huge_pages) : huge_pages_(huge_pages) {}
    ~GrowingTable() { clear(); }
    GrowingTable(const GrowingTable& other)
        : sweep_at_(other.sweep_at_), sweep_left_(other.sweep_left_), floor_(other.floor_),
          huge_pages_(other.huge_pages_) {
        try {
            cur_ = copy_of(other.cur_);
            old_ = copy_of(other.old_);
        } catch (...) {
            clear();
            throw;
        }
    }
    GrowingTable& operator=(const GrowingTable& other) {
        if (this != &other) {
            GrowingTable copy(other);
            swap(copy);
        }
        return *this;
    }
    GrowingTable(GrowingTable&& other) noexcept { swap(other); }
    GrowingTable& operator=(GrowingTable&& other) noexcept {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }

    // The slot with this tag that match(slot) accepts, or nullptr.
    template <class Match>
    Slot* find(uint32_t tag, Match match) const {
        if (Slot* s = probe(cur_, tag, match)) return s;
        return old_.slots ? probe(old_, tag, match) : nullptr;
    }

    // Asks for the memory of the tag's home slot, ahead of a find or an insert of it.
    void prefetch(uint32_t tag) const {
        if (cur_.cap != 0) __builtin_prefetch(cur_.slots + home(tag, cur_.cap));
    }

    // Calls seen(slot) for each slot carrying the tag (in both tables while a resize is under way), without
    // asking which one matches: for fetching what the slots refer to ahead of a find, which compares.
    template <class Seen>
    void for_each_with_tag(uint32_t tag, Seen seen) const {
        // find's walk, with a match that never matches: every slot of the run carrying the tag is seen.
        auto visit = [&seen](const Slot& s) {
            seen(s);
            return false;
        };
        probe(cur_, tag, visit);
        if (old_.slots) probe(old_, tag, visit);
    }

    // Stores a slot whose key is absent. Throws std::bad_alloc (the table unchanged) when a larger table is
    // needed and cannot be had.
    void insert(const Slot& slot) {
        assert(slot.ref != 0);
        if ((size() + 1) * 4 > cur_.cap * 3) start_resize(cur_.cap == 0 ? std::max(kMinSlots, floor_) : cur_.cap * 2);
        place(cur_, slot);
        sweep(kSweepPerChange);
        prepare_growth();
    }

    // Erases the slot `find` returned.
    void erase(Slot* slot) {
        Block& b = (old_.slots && slot >= old_.slots && slot < old_.slots + old_.cap) ? old_ : cur_;
        remove_at(b, static_cast<size_t>(slot - b.slots));
        if (spare_.slots && size() * 2 < cur_.cap) {  // growth is no longer near
            spare_prefault_.stop();
            let_go(spare_);
        }
        sweep(kSweepPerChange);
        if (!old_.slots && cur_.cap > kMinSlots && cur_.cap / 2 >= floor_ && size() * 16 < cur_.cap * 3) {
            // Shrinking only gives memory back: when the smaller table cannot be had, the larger one stays.
            try {
                start_resize(cur_.cap / 2);
            } catch (const std::bad_alloc&) {
            }
        }
    }

    // Sizes the table for `entries` (no growth until there are more) and keeps at least that size until
    // clear(). Throws std::bad_alloc when the table cannot be had.
    void reserve(size_t entries) {
        size_t cap = kMinSlots;
        while (cap * 3 < entries * 4) cap *= 2;
        if (cap > floor_) floor_ = cap;
        if (cap > cur_.cap) start_resize(cap);
    }

    // Calls f(slot) for every slot held.
    template <class F>
    void for_each(F f) const {
        for (const Block* b : {&cur_, &old_})
            for (size_t i = 0; i < b->cap; ++i)
                if (b->slots[i].ref != 0) f(b->slots[i]);
    }

    size_t size() const { return cur_.used + old_.used; }
    // Slots of the current table (tests and accounting); a resize under way holds the old table's too.
    size_t capacity() const { return cur_.cap; }
    bool resizing() const { return old_.slots != nullptr; }
    // Bytes of slot arrays held.
    size_t bytes() const { return (cur_.cap + old_.cap + spare_.cap) * sizeof(Slot); }

    void clear() {
        release(cur_);
        release(old_);
        drop_spare();
        let_go_.wait();  // so that a cleared table holds no memory
        floor_ = 0;
    }

    void swap(GrowingTable& other) noexcept {
        std::swap(cur_, other.cur_);
        std::swap(old_, other.old_);
        std::swap(spare_, other.spare_);
        std::swap(spare_touched_, other.spare_touched_);
        std::swap(spare_prefault_, other.spare_prefault_);
        std::swap(let_go_, other.let_go_);
        std::swap(sweep_at_, other.sweep_at_);
        std::swap(sweep_left_, other.sweep_left_);
        std::swap(floor_, other.floor_);
        std::swap(huge_pages_, other.huge_pages_);
    }

private:
    struct Block {
        Slot* slots = nullptr;
        size_t cap = 0;  // zero or a power of two
        size_t used = 0;
    };

    static size_t home(uint32_t tag, size_t cap) { return static_cast<size_t>((uint64_t{tag} * cap) >> 32); }
    static size_t next(const Block& b, size_t i) { return i + 1 == b.cap ? 0 : i + 1; }

    template <class Match>
    static Slot* probe(const Block& b, uint32_t tag, Match& match) {
        if (b.cap == 0) return nullptr;
        for (size_t i = home(tag, b.cap);; i = next(b, i)) {
            Slot& s = b.slots[i];
            if (s.ref == 0) return nullptr;
            if (s.tag == tag && match(static_cast<const Slot&>(s))) return &s;
        }
    }

    static void place(Block& b, const Slot& slot) {
        size_t i = home(slot.tag, b.cap);
        while (b.slots[i].ref != 0) i = next(b, i);
        b.slots[i] = slot;
        ++b.used;
    }

    static void remove_at(Block& b, size_t hole) {
        // Cyclic distance from a to c along the probe order.
        auto distance = [&b](size_t a, size_t c) { return c >= a ? c - a : c + b.cap - a; };
        for (size_t i = next(b, hole); b.slots[i].ref != 0; i = next(b, i)) {
            // Moved back into the hole when the hole lies on its probe path (home .. i, cyclically).
            if (distance(home(b.slots[i].tag, b.cap), i) >= distance(hole, i)) {
                b.slots[hole] = b.slots[i];
                hole = i;
            }
        }
        b.slots[hole] = Slot{};
        --b.used;
    }

    Block allocate(size_t cap) const {
        Block b;
        b.slots = static_cast<Slot*>(platform::allocate_table(cap * sizeof(Slot), huge_pages_));
        b.cap = cap;
        return b;
    }
    Block copy_of(const Block& from) const {
        if (!from.slots) return Block{};
        Block b = allocate(from.cap);
        std::memcpy(static_cast<void*>(b.slots), from.slots, from.cap * sizeof(Slot));
        b.used = from.used;
        return b;
    }
    static void release(Block& b) {
        platform::free_table(b.slots, b.cap * sizeof(Slot));
        b = Block{};
    }
    // Frees a table no longer needed off this thread: the change that ends a sweep, say, does not pay for
    // the kernel taking back every page of the old table.
    void let_go(Block& b) {
        let_go_.free(b.slots, b.cap * sizeof(Slot));
        b = Block{};
    }

    // The kernel zeroes a table's pages as they are first written, and the inserts that follow a growth
    // write all over the new table at once: at 5/8 full the next table is allocated, and a thread of its own
    // brings its pages in while the table fills up to 3/4, so that the changes pay for none of it (a huge
    // page alone costs about a block's connect). Where no thread can be had, its pages are written a few per
    // insert instead, so that no single change pays for zeroing all of it.
    void prepare_growth() {
        if (old_.slots || cur_.cap < kMoveWholeBelow || size() * 8 <= cur_.cap * 5) return;
        if (!spare_.slots) {
            try {
                spare_ = allocate(cur_.cap * 2);
            } catch (const std::bad_alloc&) {
                return;  // tried again at the growth itself
            }
            const size_t bytes = spare_.cap * sizeof(Slot);
            spare_touched_ = spare_prefault_.start(spare_.slots, bytes) ? bytes : 0;
        }
        const size_t bytes = spare_.cap * sizeof(Slot);
        if (spare_touched_ < bytes) {
            reinterpret_cast<volatile unsigned char*>(spare_.slots)[spare_touched_] = 0;
            spare_touched_ += kTouchPerInsert;
        }
    }

    // Makes a table of `cap` slots the current one, the current one becoming the old one to be swept.
    void start_resize(size_t cap) {
        if (old_.slots) sweep(old_.cap);  // one resize at a time: the one under way is finished first
        Block fresh;
        if (spare_.slots && spare_.cap == cap) {
            spare_prefault_.stop();  // normally long done; pages it did not reach are faulted as they are used
            fresh = spare_;
            spare_ = Block{};
        } else {
            drop_spare();
            fresh = allocate(cap);  // may throw; nothing has changed yet
        }
        old_ = cur_;
        cur_ = fresh;
        if (old_.used == 0 || old_.cap < kMoveWholeBelow) {
            for (size_t i = 0; i < old_.cap; ++i)
                if (old_.slots[i].ref != 0) place(cur_, old_.slots[i]);
            let_go(old_);
            return;
        }
        // The sweep starts after an empty slot and moves whole probe runs, so that the part not swept yet
        // always ends at an empty slot: lookups and backward shifts there see runs as they were.
        size_t empty = 0;
        while (old_.slots[empty].ref != 0) ++empty;
        sweep_at_ = next(old_, empty);
        sweep_left_ = old_.cap;
    }

    void drop_spare() {
        spare_prefault_.stop();
        release(spare_);
    }

    // Sweeps at least `slots` old slots (whole probe runs) into the current table; frees the old one when done.
    void sweep(size_t slots) {
        if (!old_.slots) return;
        while (slots > 0 && sweep_left_ > 0) {
            size_t i = sweep_at_;
            size_t moved = 0;
            while (old_.slots[i].ref != 0) {
                place(cur_, old_.slots[i]);
                old_.slots[i] = Slot{};
                i = next(old_, i);
                ++moved;
            }
            old_.used -= moved;
            const size_t visited = moved + 1;  // the run and the empty slot that ends it
            sweep_at_ = next(old_, i);
            sweep_left_ -= std::min(sweep_left_, visited);
            slots -= std::min(slots, visited);
        }
        if (sweep_left_ == 0) {
            assert(old_.used == 0);
            let_go(old_);
        }
    }

    Block cur_;
    Block old_;    // being swept into cur_, or empty
    Block spare_;  // the next larger table, made ready ahead of growth, or empty
    size_t spare_touched_ = 0;
    platform::TablePrefault spare_prefault_;  // at work on spare_ only; stopped before spare_ is used or freed
    platform::TableRelease let_go_;           // frees a table this one has done with
    size_t sweep_at_ = 0;
    size_t sweep_left_ = 0;
    size_t floor_ = 0;  // the least capacity, from reserve
    bool huge_pages_ = true;
};

}  // namespace zelmor
