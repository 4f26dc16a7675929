// A disk that fills up on demand, for the chain's files. Every file the chain appends to goes through a
// LevelDB environment; this one passes writes to the real disk until its space runs out, then writes what
// still fits and fails the rest, as write(2) does with ENOSPC. The cut may fall anywhere in a record.
#pragma once

#include <leveldb/env.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelmor::testsupport {

class FaultEnv : public leveldb::EnvWrapper {
public:
    FaultEnv();
    FaultEnv(const FaultEnv&) = delete;
    FaultEnv& operator=(const FaultEnv&) = delete;

    // Bytes that may still be written; after them every write fails. Negative: no limit (the default).
    // Waits first for the store's background work (compactions) to finish, so that the space is taken by
    // the writes the caller makes next and not, at random, by a compaction still running.
    void set_space(int64_t bytes);
    void unlimited() { set_space(-1); }
    // Writes refused since the last set_space.
    uint64_t failures() const;

    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override;
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override;
    void Schedule(void (*function)(void*), void* arg) override;

    // Takes up to n bytes of the space; returns how many may be written.
    size_t take(size_t n);

private:
    struct Space;
    std::shared_ptr<Space> space_;
};

}  // namespace zelmor::testsupport
