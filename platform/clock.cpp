/*
 * Provides the two clocks: the real one reads std::chrono::system_clock and sleeps, and a single
 * instance lives for the whole process; the manual one keeps its time under a mutex and wakes its
 * waiters through a condition variable whenever the time is set or advanced.
 */
#include "platform/clock.h"

#include <algorithm>
#include <thread>

namespace zelmor::platform {
namespace {

class SystemClock final : public Clock {
public:
    int64_t now_ms() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }

    // Sleeps once and cannot be woken early: with a deadline 5000 ms ahead and max_real of 1000 ms
    // it returns after one second, and the caller loops.
    void wait_until(int64_t deadline_ms, std::chrono::milliseconds max_real) override {
        int64_t left = deadline_ms - now_ms();
        if (left <= 0) return;
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(left), max_real));
    }
};

}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(int64_t start_seconds) : now_ms_(start_seconds * 1000) {}

int64_t ManualClock::now_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_ms_;
}

void ManualClock::wait_until(int64_t deadline_ms, std::chrono::milliseconds max_real) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock, so a waiter that arrives after the time moved
    // returns at once and spurious wakeups are ignored.
    moved_.wait_for(lock, max_real, [&] { return now_ms_ >= deadline_ms; });
}

void ManualClock::set_seconds(int64_t seconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ms_ = seconds * 1000;
    }
    // Notifies after the lock is released, so woken waiters do not block on it; moving the time
    // backwards only makes them keep waiting.
    moved_.notify_all();
}

void ManualClock::advance_seconds(int64_t seconds) { advance_ms(seconds * 1000); }

void ManualClock::advance_ms(int64_t ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ms_ += ms;
    }
    moved_.notify_all();
}

}  // namespace zelmor::platform
