// One start-up from a data directory in a process of its own, as zelmord starts: no heap or page cache of
// earlier start-ups to reuse, and the node's allocator settings. Prints "<cpu seconds> <1 when the snapshot
// was loaded, else 0> <minor page faults>" and exits; the CPU time and the faults count every thread of the
// process from exec to the loaded chain (not its teardown). Without a usable snapshot the start-up is a replay
// of the blocks, which then writes one. On a failed start-up the chain's log goes to stderr.
// Usage: snapshot_startup_probe DATADIR
#include "chain/blockchain.h"
#include "platform/memory.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace {
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DATADIR\n", argv[0]);
        return 2;
    }
    zelmor::platform::use_node_allocator_settings();
    std::ostringstream sink;
    std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
    zelmor::Blockchain chain(argv[1]);
    const bool started = chain.initialize(zelmor::testsupport::kGenesisMessage);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout.rdbuf(out);
    if (!started) {
        std::fprintf(stderr, "%s", sink.str().c_str());
        return 1;
    }
    std::printf("%.6f %d %ld\n", seconds(usage.ru_utime) + seconds(usage.ru_stime),
                zelmor::BlockchainTestAccess::snapshot_loaded(chain) ? 1 : 0, usage.ru_minflt);
    std::fflush(stdout);
    // The teardown is not part of a start-up.
    _exit(0);
}
