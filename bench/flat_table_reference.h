// The open-addressing table the indexes used before GrowingTable: one array that doubles (and halves) in one
// step, moving every slot at once. Kept here only as the benchmarks' reference, measured in the same run as
// the table that replaced it.
//
// Open addressing with linear probing and backward-shift deletion, so that no tombstones build up as
// entries come and go. The slots double above 3/4 full and halve below 3/16 full, so a table that once held
// many entries gives the memory back as they leave, and one erasure and insertion after another at either
// edge does not resize it back and forth. A slot keeps the 32-bit hash of its key: the home position, and a cheap first test.
// Slot is a plain value with a member `entry` (empty slots hold a null one) and a member `hash`; the caller
// makes the hash and says which slot matches. Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace zelmor::bench_reference {

template <class Slot>
class FlatTable {
public:
    template <class Match>
    Slot* find(uint32_t hash, Match match) {
        if (slots_.empty()) return nullptr;
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.entry) return nullptr;
            if (s.hash == hash && match(s)) return &s;
        }
    }

    void insert(const Slot& slot) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        place(slot);
        ++used_;
    }

    void erase(Slot* slot) {
        const size_t mask = slots_.size() - 1;
        size_t hole = static_cast<size_t>(slot - slots_.data());
        for (size_t i = (hole + 1) & mask; slots_[i].entry; i = (i + 1) & mask) {
            const size_t home = slots_[i].hash & mask;
            // Move the slot back into the hole when the hole lies on its probe path (home .. i, cyclically).
            if (((i - home) & mask) >= ((i - hole) & mask)) {
                slots_[hole] = slots_[i];
                hole = i;
            }
        }
        slots_[hole] = Slot{};
        if (--used_ == 0) {
            clear();
        } else if (slots_.size() > kMinSlots && used_ * 16 < slots_.size() * 3) {
            // Shrinking only gives memory back: when the smaller table cannot be had, the larger one stays.
            try {
                rehash(slots_.size() / 2);
            } catch (const std::bad_alloc&) {
            }
        }
    }

    template <class Match>
    const Slot* find(uint32_t hash, Match match) const {
        return const_cast<FlatTable*>(this)->find(hash, match);
    }

    template <class F>
    void for_each(F f) const {
        for (const Slot& s : slots_)
            if (s.entry) f(s);
    }

    size_t size() const { return used_; }
    size_t capacity() const { return slots_.size(); }
    void clear() {
        std::vector<Slot>().swap(slots_);
        used_ = 0;
    }
    void swap(FlatTable& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(used_, other.used_);
    }

private:
    void place(const Slot& slot) {
        const size_t mask = slots_.size() - 1;
        size_t i = slot.hash & mask;
        while (slots_[i].entry) i = (i + 1) & mask;
        slots_[i] = slot;
    }

    void grow() { rehash(slots_.empty() ? kMinSlots : slots_.size() * 2); }

    // Leaves the table as it was when the new slots cannot be had.
    void rehash(size_t size) {
        std::vector<Slot> old(size, Slot{});
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.entry) place(s);
    }

    static constexpr size_t kMinSlots = 16;

    std::vector<Slot> slots_;
    size_t used_ = 0;
};


}  // namespace zelmor::bench_reference
