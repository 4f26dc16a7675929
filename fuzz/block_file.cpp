// Block files: records of a length and a block. Any file gives a block or nothing through each of the
// three readers (by position, at an offset, by scanning for a hash); a block read writes back to a
// fixed point of the parser and has the hash it was looked up by. The first byte picks the record.
#include "fuzz_support.h"

using namespace zelmor;

namespace zelmor {
// The readers the chain uses for its own lookups.
struct BlockchainTestAccess {
    static std::optional<Block> scan(const Blockchain& c, const std::string& path, const uint256& hash) {
        return c.scan_block_file(path, hash);
    }
    static std::optional<Block> at(const Blockchain& c, const std::string& path, uint64_t offset,
                                   const uint256& hash) {
        return c.read_block_at(path, offset, hash);
    }
};
}  // namespace zelmor

namespace {

void check_block(const std::optional<Block>& block, size_t size) {
    if (!block) return;
    fuzz::Bytes once;
    try {
        once = block->serialize();
    } catch (const std::runtime_error&) {
        return;
    }
    FUZZ_CHECK(once.size() <= size);
    FUZZ_CHECK(Block::deserialize(once).serialize() == once);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Blockchain chain(fuzz::scratch_dir() + "/unused");  // no I/O of its own before initialize
    const std::string path = fuzz::scratch_dir() + "/blk00000.dat";
    fuzz::write_file(path, data + 1, size - 1);

    check_block(chain.load_block_from_file(path, data[0] % 8), size);

    // The hash of the first record's header, as the index would hold it.
    uint256 hash;
    if (size - 1 >= 4 + kBlockHeaderSize) hash = hash_header(data + 1 + 4);
    for (const std::optional<Block>& b :
         {BlockchainTestAccess::at(chain, path, 0, hash), BlockchainTestAccess::scan(chain, path, hash)}) {
        if (b) FUZZ_CHECK(b->get_hash() == hash);
        check_block(b, size);
    }
    return 0;
}
