// Small pieces every benchmark that builds a chain shares.
#pragma once

#include "core/transaction.h"

#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zelmor::benchsupport {

// Where mined fixture chains are cached between runs (ZELMOR_BENCH_CACHE overrides it).
inline std::string cache_dir() {
    const char* env = std::getenv("ZELMOR_BENCH_CACHE");
    return env ? env : "bench-fixtures";
}

// Silences the chain's progress lines while a benchmark sets up or runs; restores both streams when it goes.
class Quiet {
public:
    Quiet() : out_(std::cout.rdbuf(sink_.rdbuf())), err_(std::cerr.rdbuf(sink_.rdbuf())) {}
    ~Quiet() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    std::ostringstream sink_;
    std::streambuf* out_;
    std::streambuf* err_;
};

// Takes an entry drawn at random out of `unspent` (the last one fills its place).
inline OutPoint take_random(std::vector<OutPoint>& unspent, std::mt19937_64& rng) {
    const size_t pick = rng() % unspent.size();
    const OutPoint taken = unspent[pick];
    unspent[pick] = unspent.back();
    unspent.pop_back();
    return taken;
}

}  // namespace zelmor::benchsupport
