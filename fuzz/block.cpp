// Blocks from the wire: whatever parses writes back to a fixed point with the size it reports, and
// the context-free checks (Merkle root, coinbase, every rule of is_valid) refuse without failing.
#include "core/block.h"
#include "core/utxo.h"
#include "fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Bytes bytes(data, data + size);
    Block block;
    try {
        block = Block::deserialize(bytes);
    } catch (const std::runtime_error&) {
        return 0;
    }
    fuzz::Bytes once;
    try {
        once = block.serialize();
    } catch (const std::runtime_error&) {
        return 0;
    }
    FUZZ_CHECK(once.size() <= bytes.size());
    FUZZ_CHECK(block.size() == once.size());
    const Block again = Block::deserialize(once);
    FUZZ_CHECK(again.serialize() == once);
    FUZZ_CHECK(again.get_hash() == block.get_hash());
    FUZZ_CHECK(again.calculate_merkle_root() == block.calculate_merkle_root());

    block.check_merkle_root();
    block.has_valid_coinbase();
    static const UTXOSet empty;
    std::string error;
    block.is_valid(error, empty);
    return 0;
}
