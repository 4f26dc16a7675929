// The snapshot file, read into a chain whose store holds the fixture's blocks. The harness appends the
// checksum (SHA-256 of everything before it) so that the body reader is reached; a snapshot that loads
// writes a file that loads again and writes the same bytes.
#include "core/crypto.h"
#include "fuzz_support.h"

#include "chain/chain_format.h"

#include <mutex>

using namespace zelmor;

namespace zelmor {
struct BlockchainTestAccess {
    static bool load_snapshot(Blockchain& c) {
        std::lock_guard<std::recursive_mutex> lock(c.chain_mutex);
        std::string err;
        return c.try_snapshot_startup(err);
    }
};
}  // namespace zelmor

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    fuzz::test_chain();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::TestChain& t = fuzz::test_chain();
    const std::string path = t.dir + chainfmt::kSnapshotName;
    fuzz::Bytes file(data, data + size);
    const fuzz::Bytes checksum = crypto::sha256(file).to_bytes();
    file.insert(file.end(), checksum.begin(), checksum.end());
    fuzz::write_file(path, file.data(), file.size());
    if (!BlockchainTestAccess::load_snapshot(*t.chain)) return 0;

    FUZZ_CHECK(t.chain->save_snapshot());
    const fuzz::Bytes once = fuzz::read_file(path);
    FUZZ_CHECK(BlockchainTestAccess::load_snapshot(*t.chain));
    FUZZ_CHECK(t.chain->save_snapshot());
    FUZZ_CHECK(fuzz::read_file(path) == once);
    return 0;
}
