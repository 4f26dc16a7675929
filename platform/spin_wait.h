// Waiting for another thread that is about to be done.
//
// When the other side is microseconds away (a worker handing a connection
// back, the next chunk step of a transfer), watching it awake for a bounded
// time costs less than a sleep and its wake-up, a system call on each side.
// Past the bound the waiter gives the processor back, so a preempted or slow
// partner costs at most the bound in spinning. Every such wait in the tree is
// written with these, so the bound is the only thing a caller chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace zelmor::platform {

// One round of a spin loop: lets the processor know, so that a sibling
// hardware thread runs meanwhile and the loop's exit costs no pipeline flush.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until done() holds or `limit` has passed; says whether done() holds.
// The clock is read every 64 rounds only: reading it costs more than a round.
template <class Done>
bool spin_until(Done done, std::chrono::microseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1; !done(); ++i) {
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return done();
        cpu_relax();
    }
    return true;
}

// Returns once `value` no longer holds `old`, with what it holds then
// (acquire): spins up to `spin`, then blocks in std::atomic::wait, which the
// writer must follow with notify_one or notify_all.
inline uint32_t await_change(const std::atomic<uint32_t>& value, uint32_t old, std::chrono::microseconds spin) {
    uint32_t now = old;
    if (spin_until([&] { return (now = value.load(std::memory_order_acquire)) != old; }, spin)) return now;
    for (;;) {
        value.wait(old, std::memory_order_acquire);
        now = value.load(std::memory_order_acquire);
        if (now != old) return now;
    }
}

// Returns once done() holds: spins up to `spin` (none for zero), then looks
// again every `step`, sleeping between looks. For a partner that notifies
// nobody; `step` bounds how late the waiter notices.
template <class Done>
void spin_then_sleep(Done done, std::chrono::microseconds spin, std::chrono::milliseconds step) {
    if (spin.count() > 0 && spin_until(done, spin)) return;
    while (!done()) std::this_thread::sleep_for(step);
}

}  // namespace zelmor::platform
