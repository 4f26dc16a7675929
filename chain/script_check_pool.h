// A fixed set of threads that check the input scripts of blocks.
//
// A block's inputs are independent checks (a signature hash and a signature verification each); the pool
// spreads one block's checks over its threads and the calling thread, and reports the first failure in
// input order, so the verdict and its message are those of checking in order.
//
// Ownership: the pool owns its threads and joins them in its destructor; it must outlive every call of
// first_failure. Any number of threads may call first_failure at once: each call is a job in one queue,
// and each caller works on its own job too, so a call finishes even when every pool thread is busy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelmor {

class ScriptCheckPool {
public:
    // `workers` threads take part in each job, the caller included (so workers - 1 are started); 0 means
    // one per hardware thread.
    explicit ScriptCheckPool(unsigned workers);
    ~ScriptCheckPool();
    ScriptCheckPool(const ScriptCheckPool&) = delete;
    ScriptCheckPool& operator=(const ScriptCheckPool&) = delete;

    unsigned workers() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Runs check(i) for i in [0, n) and returns the smallest i whose check failed, or n when all passed.
    // Checks above a failure already found are skipped. An exception thrown by a check is rethrown here
    // once every running check has returned.
    size_t first_failure(size_t n, const std::function<bool(size_t)>& check);

private:
    struct Job;
    void work(Job& job);
    void thread_main();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;  // guarded by mutex_; the oldest job first
    bool stopping_ = false;                  // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace zelmor
