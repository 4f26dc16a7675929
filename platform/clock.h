// Wall-clock time and timed waits, injectable.
//
// Components that act on elapsed wall time (time-outs, pings, ban expiry,
// per-second rate limits, periodic passes) read the time and wait through a
// Clock instead of calling the system directly, so that a test can hand them
// a ManualClock and move time forward by minutes without waiting for it.
//
// Short polling sleeps that only pace a loop (and whose length carries no
// meaning) should use std::this_thread::sleep_for directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelmor::platform {

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since the Unix epoch.
    virtual int64_t now_ms() const = 0;

    // Returns when now_ms() >= deadline_ms or when max_real has passed in
    // real time, whichever comes first. Callers loop and test their own stop
    // condition between calls, so max_real bounds how late they notice it.
    virtual void wait_until(int64_t deadline_ms, std::chrono::milliseconds max_real) = 0;

    // Unix seconds.
    int64_t now() const { return floor_div(now_ms(), 1000); }

private:
    static int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
};

// The real clock. Thread-safe; lives for the whole process.
Clock& system_clock();

// A clock that only moves when told to. Thread-safe: any thread may read or
// advance it; waiters wake as soon as the time they wait for is reached.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t start_seconds = 1'700'000'000);
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    int64_t now_ms() const override;
    void wait_until(int64_t deadline_ms, std::chrono::milliseconds max_real) override;

    void set_seconds(int64_t seconds);
    void advance_seconds(int64_t seconds);
    void advance_ms(int64_t ms);

private:
    mutable std::mutex mutex_;
    std::condition_variable moved_;
    int64_t now_ms_;  // guarded by mutex_
};

// Sleeps until deadline_ms on the clock, in slices of at most `slice` real
// time, and returns early (false) as soon as keep_going() is false.
template <typename Pred>
bool sleep_until(Clock& clock, int64_t deadline_ms, std::chrono::milliseconds slice, Pred keep_going) {
    while (keep_going()) {
        if (clock.now_ms() >= deadline_ms) return true;
        clock.wait_until(deadline_ms, slice);
    }
    return false;
}

}  // namespace zelmor::platform
