// A sorted sequence kept as runs of at most kMaxRun values, each run sorted and the runs in order: an
// insertion or an erasure moves at most one run (a few kilobytes) instead of the whole sequence, and a walk
// reads the values in order with no sorting per call.
//
// Less is a strict weak order. Values it finds equivalent are kept in the order they came: an insertion goes
// after every equivalent held, and erase_last_if takes the last of them. A run is reserved at kMaxRun when it
// is made (or copied) and split in two before it would grow past that, so no run ever reallocates.
// Erasing joins a run with a neighbour when both fit in half a run, so runs thinned by erasures do not pile
// up. A value type's copies must not throw when moved between runs (plain data: pointers, small structs).
//
// Not thread-safe: the owner guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zelmor {

template <class T, class Less>
class SortedRuns {
public:
    static constexpr size_t kMaxRun = 512;
    // A bulk load leaves room in each run, so the insertions that follow it do not split every run at once.
    static constexpr size_t kLoadFill = kMaxRun * 7 / 8;

    SortedRuns() = default;
    SortedRuns(SortedRuns&&) noexcept = default;
    SortedRuns& operator=(SortedRuns&&) noexcept = default;
    // A copy's runs are reserved whole too, so inserting into the copy reallocates nothing either.
    SortedRuns(const SortedRuns& other) : size_(other.size_) {
        runs_.reserve(other.runs_.size());
        for (const auto& run : other.runs_) {
            runs_.push_back(new_run());
            runs_.back().assign(run.begin(), run.end());
        }
    }
    SortedRuns& operator=(const SortedRuns& other) {
        if (this != &other) {
            SortedRuns copy(other);
            swap(copy);
        }
        return *this;
    }

    // Inserts value. Throws std::bad_alloc when a run cannot be had; the values held before stay held, in
    // order.
    void insert(const T& value) {
        if (runs_.empty()) {
            runs_.push_back(new_run());
            runs_.back().push_back(value);
            ++size_;
            return;
        }
        // After every equivalent held: into the first run that reaches past the value, or the last run.
        auto run = std::partition_point(runs_.begin(), runs_.end(),
                                        [&value](const std::vector<T>& r) { return !Less{}(value, r.back()); });
        if (run == runs_.end()) --run;
        if (run->size() == kMaxRun) {
            // Split in two halves; the value goes into the half that covers it.
            std::vector<T> upper = new_run();
            const auto middle = run->begin() + static_cast<std::ptrdiff_t>(kMaxRun / 2);
            upper.assign(middle, run->end());
            const size_t at = static_cast<size_t>(run - runs_.begin());
            runs_.insert(run + 1, std::move(upper));
            run = runs_.begin() + static_cast<std::ptrdiff_t>(at);
            run->resize(kMaxRun / 2);
            if (!Less{}(value, run->back())) ++run;
        }
        run->insert(std::upper_bound(run->begin(), run->end(), value, Less{}), value);
        ++size_;
    }

    // Erases the first held value equivalent to value; false (nothing changed) when there is none.
    bool erase(const T& value) {
        auto run = run_covering(value);
        if (run == runs_.end()) return false;
        const auto at = std::lower_bound(run->begin(), run->end(), value, Less{});
        if (at == run->end() || Less{}(value, *at)) return false;
        erase_at(run, at);
        return true;
    }

    // Erases the last held value equivalent to value when qualifies(that value) is true; false (nothing changed)
    // when none is held or the last one does not qualify.
    template <class Pred>
    bool erase_last_if(const T& value, Pred qualifies) {
        // The last equivalent is inside the first run that reaches past the value, or else ends the run before.
        auto run = std::partition_point(runs_.begin(), runs_.end(),
                                        [&value](const std::vector<T>& r) { return !Less{}(value, r.back()); });
        auto at = run == runs_.end() ? typename std::vector<T>::iterator{}
                                     : std::upper_bound(run->begin(), run->end(), value, Less{});
        if (run == runs_.end() || at == run->begin()) {
            if (run == runs_.begin()) return false;
            --run;
            at = run->end();
        }
        --at;
        if (Less{}(*at, value) || !qualifies(*at)) return false;
        erase_at(run, at);
        return true;
    }

    // Replaces the contents with `sorted`, which must be in Less order (equivalents in the order they are to
    // be kept).
    void assign_sorted(const std::vector<T>& sorted) {
        clear();
        runs_.reserve((sorted.size() + kLoadFill - 1) / kLoadFill);
        for (size_t from = 0; from < sorted.size(); from += kLoadFill) {
            std::vector<T> run = new_run();
            run.assign(sorted.begin() + static_cast<std::ptrdiff_t>(from),
                       sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), from + kLoadFill)));
            runs_.push_back(std::move(run));
        }
        size_ = sorted.size();
    }

    // The first value in order; must not be called when empty.
    const T& front() const { return runs_.front().front(); }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    // Runs held (tests and accounting).
    size_t run_count() const { return runs_.size(); }

    // Calls f(value) for every value in order until f returns false.
    template <class F>
    void walk(F f) const {
        for (const auto& run : runs_)
            for (const T& v : run)
                if (!f(v)) return;
    }

    // The same walk from the first value that does not come before `from`.
    template <class F>
    void walk_from(const T& from, F f) const {
        auto run = run_covering(from);
        if (run == runs_.end()) return;
        // Only the first run holds values before `from`.
        for (auto it = std::lower_bound(run->begin(), run->end(), from, Less{}); it != run->end(); ++it)
            if (!f(*it)) return;
        for (++run; run != runs_.end(); ++run)
            for (const T& v : *run)
                if (!f(v)) return;
    }

    // Releases every run.
    void clear() {
        std::vector<std::vector<T>>().swap(runs_);
        size_ = 0;
    }

    void swap(SortedRuns& other) noexcept {
        runs_.swap(other.runs_);
        std::swap(size_, other.size_);
    }

private:
    // Takes out the value at `at` in `run` and joins thin runs.
    void erase_at(typename std::vector<std::vector<T>>::iterator run, typename std::vector<T>::iterator at) {
        run->erase(at);
        --size_;
        if (run->empty()) {
            runs_.erase(run);
            return;
        }
        // Neighbours that fit in half a run are joined (the joined run still has room to grow), the next one
        // into this one, then this one into the one before: no two neighbouring runs hold half a run or less
        // between them, so the runs number at most 4 * size / kMaxRun + 1.
        const auto next = run + 1;
        if (next != runs_.end() && run->size() + next->size() <= kMaxRun / 2) {
            run->insert(run->end(), next->begin(), next->end());
            runs_.erase(next);
        }
        if (run != runs_.begin()) {
            const auto before = run - 1;
            if (before->size() + run->size() <= kMaxRun / 2) {
                before->insert(before->end(), run->begin(), run->end());
                runs_.erase(run);
            }
        }
    }

    static std::vector<T> new_run() {
        std::vector<T> run;
        run.reserve(kMaxRun);
        return run;
    }

    // The first run whose last value does not come before value (end() past every run).
    template <class Runs>
    static auto covering(Runs& runs, const T& value) {
        return std::partition_point(runs.begin(), runs.end(),
                                    [&value](const std::vector<T>& run) { return Less{}(run.back(), value); });
    }
    typename std::vector<std::vector<T>>::iterator run_covering(const T& value) { return covering(runs_, value); }
    typename std::vector<std::vector<T>>::const_iterator run_covering(const T& value) const {
        return covering(runs_, value);
    }

    std::vector<std::vector<T>> runs_;  // each non-empty, each holding at most kMaxRun
    size_t size_ = 0;
};

}  // namespace zelmor
