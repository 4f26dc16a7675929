/*
 * Implements the shared fuzz helpers: a failed check prints its expression and aborts, output is
 * muted by setting each stream's bad bit, and one scratch directory, made lazily by scratch_dir,
 * holds the files write_file writes and the test chain's data. test_chain builds its chain inside
 * that directory on the first call only, so the blocks argument of any later call is ignored and
 * every caller shares one chain.
 */
#include "fuzz_support.h"

#include "support/chain_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace zelmor::fuzz {

void check_failed(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "FUZZ_CHECK failed: %s at %s:%d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}

void silence_output() {
    // A stream with badbit set drops every insertion, so diagnostics printed through these streams
    // cost almost nothing; C stdio writes such as check_failed's fprintf are not affected.
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
    std::clog.setstate(std::ios::badbit);
}

namespace {

struct ScratchDir {
    std::string path;
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelmor-fuzz-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a mutable string and
        // is copied into path only after it succeeds.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch directory");
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor that
        // runs at process exit.
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::string& scratch_dir() {
    static ScratchDir dir;
    return dir.path;
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TestChain& test_chain(uint32_t blocks) {
    static TestChain* made = [blocks] {
        auto* t = new TestChain;
        t->dir = scratch_dir() + "/chain";
        std::filesystem::create_directories(t->dir);
        t->chain = std::make_unique<Blockchain>(t->dir, &t->pool);
        if (!t->chain->initialize(testsupport::kGenesisMessage)) throw std::runtime_error("chain did not start");
        // The fixture's blocks come from the tree's mined file: nothing is mined here.
        for (const Block& b : testsupport::cached_main_chain(scratch_dir() + "/fixtures", blocks)) {
            std::string err;
            if (!t->chain->add_block(b, err)) throw std::runtime_error("fixture block refused: " + err);
        }
        return t;
    }();
    return *made;
}

}  // namespace zelmor::fuzz
