#include "chain/script_check_pool.h"

#include <algorithm>

namespace zelmor {

// One call of first_failure. Shared with the pool threads, which may still look at it (and find nothing
// left to claim) after the caller has returned.
struct ScriptCheckPool::Job {
    Job(size_t count, const std::function<bool(size_t)>& fn) : n(count), check(fn), first_failed(count) {}

    const size_t n;
    const std::function<bool(size_t)>& check;  // valid until done == n
    std::atomic<size_t> next{0};               // the next index to claim
    std::atomic<size_t> first_failed;          // only ever lowered
    std::atomic<size_t> done{0};               // indices claimed and finished (checked or skipped)
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;  // guarded by mutex

    void lower_failure(size_t i) {
        size_t seen = first_failed.load();
        while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
        }
    }
};

ScriptCheckPool::ScriptCheckPool(unsigned workers) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(workers - 1);
    for (unsigned i = 1; i < workers; ++i) threads_.emplace_back([this] { thread_main(); });
}

ScriptCheckPool::~ScriptCheckPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ScriptCheckPool::work(Job& job) {
    size_t finished = 0;
    for (;;) {
        const size_t i = job.next.fetch_add(1);
        if (i >= job.n) break;
        // Indices are claimed in increasing order, so every index below the final first failure is
        // checked: only indices above a failure already found are skipped.
        if (i < job.first_failed.load()) {
            try {
                if (!job.check(i)) job.lower_failure(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(job.mutex);
                if (!job.error) job.error = std::current_exception();
                job.lower_failure(i);
            }
        }
        ++finished;
    }
    if (finished != 0 && job.done.fetch_add(finished) + finished == job.n) {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.finished.notify_all();
    }
}

void ScriptCheckPool::thread_main() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        std::shared_ptr<Job> job = jobs_.front();
        lock.unlock();
        work(*job);
        lock.lock();
        // Every index of the job has been claimed by now; it leaves the queue for the next one.
        if (!jobs_.empty() && jobs_.front() == job) jobs_.pop_front();
    }
}

size_t ScriptCheckPool::first_failure(size_t n, const std::function<bool(size_t)>& check) {
    if (n == 0) return 0;
    auto job = std::make_shared<Job>(n, check);
    if (!threads_.empty() && n > 1) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(job);
        }
        wake_.notify_all();
    }
    work(*job);
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        job->finished.wait(lock, [&] { return job->done.load() == n; });
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(jobs_.begin(), jobs_.end(), job);
        if (it != jobs_.end()) jobs_.erase(it);
    }
    if (job->error) std::rethrow_exception(job->error);
    return job->first_failed.load();
}

}  // namespace zelmor
