// Helpers shared by the fuzz targets: a check that reports and aborts (so the fuzzer keeps the
// input), silenced program output, a scratch directory, and a chain built from the mined fixture.
#pragma once

#include "chain/blockchain.h"
#include "chain/mempool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelmor::fuzz {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void check_failed(const char* expr, const char* file, int line);

// A property the parser must keep beyond "no crash"; a failure aborts with the expression.
#define FUZZ_CHECK(expr) ((expr) ? (void)0 : ::zelmor::fuzz::check_failed(#expr, __FILE__, __LINE__))

// Standard output and error of the code under test go nowhere (the fuzzer's own reports and
// FUZZ_CHECK still print): millions of diagnostic lines would cost more than the parsing.
void silence_output();

// A directory made once per process under the system's temporary directory, removed at exit.
const std::string& scratch_dir();

void write_file(const std::string& path, const uint8_t* data, size_t size);
Bytes read_file(const std::string& path);

// A chain in its own scratch data directory holding the fixture's genesis and first `blocks` blocks,
// with a pool that follows it. Built once per process; the fuzz inputs may change it.
struct TestChain {
    std::string dir;
    Mempool pool{300u * 1000 * 1000};  // outlives the chain that follows it
    std::unique_ptr<Blockchain> chain;
};
TestChain& test_chain(uint32_t blocks = 12);

}  // namespace zelmor::fuzz
