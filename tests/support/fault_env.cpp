/*
 * Wraps the default leveldb environment so a test can cap how many more bytes the files written
 * through it may take, acting like a disk that fills up. Each file from NewWritableFile or
 * NewAppendableFile is wrapped in LimitedFile, whose Append draws from a shared budget through
 * take and writes only the part that fits before reporting an I/O error. Schedule counts
 * background jobs, so set_space can wait for them to finish before it changes the budget and
 * resets the failure count.
 */
#include "support/fault_env.h"

namespace zelmor::testsupport {

// Shared through shared_ptr by the env and every scheduled job, so a job that finishes late still
// has a live counter.
struct FaultEnv::Space {
    mutable std::mutex mutex;
    std::condition_variable idle;
    // Bytes still writable; a negative value means there is no limit.
    int64_t left = -1;
    uint64_t failures = 0;
    int background = 0;  // jobs scheduled and not yet finished
};

namespace {

class LimitedFile : public leveldb::WritableFile {
public:
    LimitedFile(std::unique_ptr<leveldb::WritableFile> file, FaultEnv& env, std::string name)
        : file_(std::move(file)), env_(env), name_(std::move(name)) {}

    leveldb::Status Append(const leveldb::Slice& data) override {
        // A partial write is kept: with 10 bytes left, a 25-byte append writes 10 and then fails,
        // as a disk that fills mid-write does.
        const size_t fits = env_.take(data.size());
        if (fits > 0) {
            leveldb::Status s = file_->Append(leveldb::Slice(data.data(), fits));
            if (!s.ok()) return s;
        }
        if (fits < data.size()) return leveldb::Status::IOError(name_, "No space left on device");
        return leveldb::Status::OK();
    }
    leveldb::Status Close() override { return file_->Close(); }
    leveldb::Status Flush() override { return file_->Flush(); }
    leveldb::Status Sync() override { return file_->Sync(); }

private:
    std::unique_ptr<leveldb::WritableFile> file_;
    FaultEnv& env_;
    std::string name_;
};

}  // namespace

FaultEnv::FaultEnv() : leveldb::EnvWrapper(leveldb::Env::Default()), space_(std::make_shared<Space>()) {}

// Each job holds its own reference to Space and decrements background after the wrapped function
// returns, waking set_space when the count reaches zero.
void FaultEnv::Schedule(void (*function)(void*), void* arg) {
    struct Job {
        std::shared_ptr<Space> space;
        void (*function)(void*);
        void* arg;
        static void run(void* self) {
            // The unique_ptr frees the Job allocated in Schedule once it has run.
            std::unique_ptr<Job> job(static_cast<Job*>(self));
            job->function(job->arg);
            std::lock_guard<std::mutex> lock(job->space->mutex);
            if (--job->space->background == 0) job->space->idle.notify_all();
        }
    };
    {
        std::lock_guard<std::mutex> lock(space_->mutex);
        // Counted before the handoff, so set_space cannot see zero between scheduling and running.
        ++space_->background;
    }
    target()->Schedule(&Job::run, new Job{space_, function, arg});
}

void FaultEnv::set_space(int64_t bytes) {
    std::unique_lock<std::mutex> lock(space_->mutex);
    // Waits for background work to end, so no job writes against a budget that changes partway
    // through.
    space_->idle.wait(lock, [this] { return space_->background == 0; });
    space_->left = bytes;
    space_->failures = 0;
}

uint64_t FaultEnv::failures() const {
    std::lock_guard<std::mutex> lock(space_->mutex);
    return space_->failures;
}

size_t FaultEnv::take(size_t n) {
    std::lock_guard<std::mutex> lock(space_->mutex);
    if (space_->left < 0) return n;
    // Only the bytes that fit are charged, so the budget stops at 0 and never goes below.
    const size_t fits = std::min<size_t>(n, static_cast<size_t>(space_->left));
    space_->left -= static_cast<int64_t>(fits);
    // Each short append counts once, whatever its size.
    if (fits < n) ++space_->failures;
    return fits;
}

leveldb::Status FaultEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** result) {
    leveldb::WritableFile* file = nullptr;
    leveldb::Status s = target()->NewWritableFile(name, &file);
    if (!s.ok()) return s;
    *result = new LimitedFile(std::unique_ptr<leveldb::WritableFile>(file), *this, name);
    return s;
}

leveldb::Status FaultEnv::NewAppendableFile(const std::string& name, leveldb::WritableFile** result) {
    leveldb::WritableFile* file = nullptr;
    leveldb::Status s = target()->NewAppendableFile(name, &file);
    if (!s.ok()) return s;
    *result = new LimitedFile(std::unique_ptr<leveldb::WritableFile>(file), *this, name);
    return s;
}

}  // namespace zelmor::testsupport
