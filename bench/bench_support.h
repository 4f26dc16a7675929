// Small pieces every benchmark that builds a chain shares.
#pragma once

#include "core/transaction.h"

#include <cstdlib>
#include <iostream>
#include <optional>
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

// A signed-size payment distinct per n: one input (72-byte signature, 33-byte key; spending `parent` when
// given), two pay-to-key-hash outputs.
inline Transaction sample_payment(uint64_t n, const std::optional<OutPoint>& parent = std::nullopt) {
    Transaction tx;
    tx.timestamp = n;
    TxIn in;
    in.prevout = parent ? *parent : OutPoint(uint256(n + 1), 0);
    in.signature.assign(72, 0x30);
    in.pubkey.assign(33, 0x02);
    tx.inputs.push_back(in);
    tx.outputs.emplace_back(100'000, std::vector<uint8_t>(20, 0x11));
    tx.outputs.emplace_back(50'000, std::vector<uint8_t>(20, 0x22));
    return tx;
}

// Takes an entry drawn at random out of `unspent` (the last one fills its place).
inline OutPoint take_random(std::vector<OutPoint>& unspent, std::mt19937_64& rng) {
    const size_t pick = rng() % unspent.size();
    const OutPoint taken = unspent[pick];
    unspent[pick] = unspent.back();
    unspent.pop_back();
    return taken;
}

}  // namespace zelmor::benchsupport
