// Blocks and chains for tests and benchmarks: deterministic keys, a multi-threaded nonce search, block
// builders, and chains mined once and kept as files in the build tree (a block at the easiest bits costs
// about a million hashes, so long chains are mined only the first time they are asked for).
#pragma once

#include "core/block.h"
#include "core/transaction.h"
#include "core/uint256.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zelmor::testsupport {

inline constexpr const char* kGenesisMessage = "Zelmor Network Genesis Block - Encrypted Messaging for All";
inline constexpr uint64_t kGenesisTime = 1704067200;
inline constexpr uint32_t kEasiestBits = 0x1E0FFFFF;
// Fixture blocks are this many seconds apart, so that every retarget keeps the easiest bits.
inline constexpr uint64_t kBlockSpacing = 60;

struct TestKey {
    std::vector<uint8_t> private_key;
    std::vector<uint8_t> public_key;
    std::vector<uint8_t> pubkey_hash;
    std::string address;
};

// Deterministic key number n (1 to 200): private key 32 bytes of value n.
const TestKey& test_key(int n);

// The genesis block that Blockchain::initialize mines for kGenesisMessage.
const Block& genesis();

// Searches the nonce on several threads until the header meets its own bits. Clears the block's hash cache.
void mine(Block& block);

// Block at `height` on `prev`: a coinbase paying the subsidy to `miner` (and half of `fees` to the treasury
// when they reach 20,000), then `txs`. Timestamp kGenesisTime + height * kBlockSpacing + time_offset.
// Mined unless mine_it is false (then the nonce is 0 and the proof of work almost surely fails).
Block build_block(const uint256& prev, uint32_t height, const std::string& miner, std::vector<Transaction> txs = {},
                  int64_t fees = 0, uint64_t time_offset = 0, bool mine_it = true, uint32_t bits = kEasiestBits);

// The block after `tip` that a test needs large: one transaction that spends the tip's coinbase output
// (test_key(1)) into `outputs` equal outputs to test_key(2), the remainder its fee.
Block fan_out_block(const Block& tip, int outputs);

// An unsigned transfer from an outpoint that exists nowhere (its block must be connected without checks)
// paying `outputs` outputs to fresh key hashes drawn from `random`, output i worth value + i * step: a large
// unspent set and address index from little block data.
Transaction random_fan_out(std::mt19937_64& random, uint64_t timestamp, uint64_t outputs, int64_t value,
                           int64_t step = 0);

// `count` mined blocks on `parent`, coinbase only, paying test_key(miner), timestamps shifted by time_offset.
std::vector<Block> mined_branch(const uint256& parent, uint32_t parent_height, uint32_t count, int miner,
                                uint64_t time_offset);

// `count` blocks on top of the block (parent_hash, parent_height), coinbase only, paying test_key(miner),
// mined once and cached under cache_dir/name.blocks; a new cache starts from tests/data/name.blocks when that
// exists. The same name must always be asked for with the same parent, miner and offset; a longer count
// extends the cached file.
std::vector<Block> cached_branch(const std::string& cache_dir, const std::string& name, const uint256& parent_hash,
                                 uint32_t parent_height, uint32_t count, int miner, uint64_t time_offset);

// The fixture's main chain: blocks 1..count over genesis(), paying test_key(1).
std::vector<Block> cached_main_chain(const std::string& cache_dir, uint32_t count);

// A one-input, pay-to-public-key-hash spend of `prev` (owned by `from`) paying `amount` to `to`; the rest is
// the fee. Signed.
Transaction spend(const TestKey& from, const OutPoint& prev, const TxOut& prev_out, const TestKey& to,
                  int64_t amount, int64_t change = 0);

// A directory under the system's temporary directory, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace zelmor::testsupport
