// What the steps of sending, serving and receiving a transfer share inside the manager: the clock in
// seconds, the protocol's 32-byte tag, progress lines and the watch over a long wait. Not for use outside
// znft/.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/hex_pair.h"
#include "platform/terminal.h"
#include "znft/znft_manager.h"

namespace znft::detail {

inline uint64_t now_seconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The 32 bytes both ends of the protocol take from the control transaction's id text.
inline Bytes h32_from_txid(const std::string& txid_hex) {
    Bytes h32(32, 0);
    for (size_t i = 0; i < h32.size() && 2 * i + 1 < txid_hex.size(); ++i)
        h32[i] = zelmor::detail::hex_pair_value(txid_hex.data() + 2 * i);
    return h32;
}

// The start of a progress line that replaces the one before it: on a terminal the rest of
// the longer line before is cleared too, so none of it is left showing after the new text.
inline const char* line_restart() { return zelmor::platform::stdout_is_terminal() ? "\r\x1b[K" : "\r"; }

inline std::string send_progress_line(uint32_t index, uint32_t total, const char* verb) {
    const uint32_t done = index + 1;
    const uint32_t percent = total ? static_cast<uint32_t>(static_cast<uint64_t>(done) * 100 / total) : 0;
    return std::string(line_restart()) + "  " + verb + ": " + std::to_string(done) + "/" + std::to_string(total) + " chunks (" +
           std::to_string(percent) + "%)   ";
}

inline std::string minutes_seconds(uint32_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u", seconds / 60, seconds % 60);
    return text;
}

// The effective port's search range: never past 65535, never port 0.
inline std::vector<uint16_t> ports_from(uint16_t first) {
    std::vector<uint16_t> ports;
    for (uint32_t p = first; p <= 65535 && p < static_cast<uint32_t>(first) + ZnftManager::kPortsTried; ++p)
        ports.push_back(static_cast<uint16_t>(p));
    return ports;
}

// A long wait (a transfer served or downloaded), watched from a thread of
// its own: about once a second it prints how long the wait has run (and may
// still run, when it has a limit), unless a chunk line was just printed, then
// asks the caller's watch whether to go on, and runs `stop` when not. Console
// lines of both threads go through `console`.
class WaitWatch {
public:
    WaitWatch(const char* what, std::function<void()> stop, const std::function<bool(const WaitStatus&)>& watch,
              uint32_t wait_seconds, uint32_t total_chunks, std::mutex& console)
        : what_(what), stop_(std::move(stop)), watch_(watch), wait_seconds_(wait_seconds), total_(total_chunks),
          console_(console), thread_([this] { run(); }) {}
    ~WaitWatch() { finish(); }
    WaitWatch(const WaitWatch&) = delete;
    WaitWatch& operator=(const WaitWatch&) = delete;

    // From the waiting thread, after a chunk was handled (count of chunks).
    void chunks_done(uint32_t count) {
        std::lock_guard lock(mutex_);
        chunks_ = count;
        last_chunk_ = std::chrono::steady_clock::now();
    }
    // Ends the thread; afterwards left() is final.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool left() {
        std::lock_guard lock(mutex_);
        return left_;
    }

private:
    void run() {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point started = Clock::now();
        std::unique_lock lock(mutex_);
        // A wait shorter than a second shows nothing.
        for (uint32_t tick = 1;; ++tick) {
            if (changed_.wait_until(lock, started + std::chrono::seconds(tick), [this] { return done_; })) break;
            WaitStatus status;
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
            status.waited_seconds = static_cast<uint32_t>(
                wait_seconds_ ? std::min<int64_t>(waited, wait_seconds_) : std::min<int64_t>(waited, UINT32_MAX));
            status.left_seconds = wait_seconds_ ? wait_seconds_ - status.waited_seconds : 0;
            status.chunks_done = chunks_;
            status.total_chunks = total_;
            const bool chunk_line_fresh = chunks_ > 0 && Clock::now() - last_chunk_ < std::chrono::seconds(1);
            lock.unlock();
            if (!chunk_line_fresh) {
                std::lock_guard console(console_);
                std::cout << line_restart() << "  " << what_ << ": " << minutes_seconds(status.waited_seconds) << " transcurrido, ";
                if (wait_seconds_) std::cout << minutes_seconds(status.left_seconds) << " restante, ";
                std::cout << status.chunks_done << "/" << status.total_chunks << " chunks   " << std::flush;
            }
            const bool go_on = !watch_ || watch_(status);
            lock.lock();
            if (!go_on) {
                if (done_) break;
                left_ = true;
                lock.unlock();
                stop_();
                return;
            }
        }
    }

    const char* const what_;
    const std::function<void()> stop_;
    const std::function<bool(const WaitStatus&)>& watch_;
    const uint32_t wait_seconds_;  // 0: no limit of its own to show
    const uint32_t total_;
    std::mutex& console_;
    std::mutex mutex_;  // guards everything below but the thread
    std::condition_variable changed_;
    uint32_t chunks_ = 0;
    std::chrono::steady_clock::time_point last_chunk_{};
    bool done_ = false;
    bool left_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace znft::detail
