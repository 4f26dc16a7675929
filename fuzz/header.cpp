// Block headers: 84 fixed bytes, so the round trip is exact and the id is the hash of those bytes.
#include "core/block_header.h"
#include "fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Bytes bytes(data, data + size);
    uint64_t offset = 0;
    BlockHeader header;
    try {
        header = BlockHeader::deserialize(bytes, offset);
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(size < kBlockHeaderSize);
        return 0;
    }
    FUZZ_CHECK(offset == kBlockHeaderSize);
    const fuzz::Bytes once = header.serialize();
    FUZZ_CHECK(once == fuzz::Bytes(bytes.begin(), bytes.begin() + kBlockHeaderSize));
    FUZZ_CHECK(header.get_hash() == hash_header(bytes.data()));
    header.check_proof_of_work();
    return 0;
}
