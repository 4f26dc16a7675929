/*
 * Builds keys, blocks and chains for tests. Keys and the genesis block are made once behind
 * function-local statics. build_block assembles a coinbase plus the given transactions and hands
 * the header to mine, which splits the 32-bit nonce range into chunks scanned on several threads.
 * cached_branch mines coinbase-only blocks through build_block and keeps them in a length-prefixed
 * file under a cross-process lock; later runs reload the file, cut it back to the prefix that
 * still continues the requested parent, and mine only what is missing. TempDir gives each test a
 * private directory that is deleted with it.
 */
#include "support/chain_fixture.h"

#include "core/consensus.h"
#include "core/crypto.h"
#include "core/script.h"
#include "miner/header_hasher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace zelmor::testsupport {

namespace {

constexpr const char* kGenesisAddress = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa";

// Holds an exclusive lock on a file for its lifetime: test processes that run side by side mine a shared
// fixture once, the others wait and then read it.
class FileLock {
public:
    // O_CREAT makes the lock file on first use, and flock without LOCK_NB blocks until no other
    // process holds it, so construction waits while another test is mining.
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_CREAT | O_RDWR, 0644)) {
        if (fd_ < 0) throw std::runtime_error("cannot open lock file " + path);
        ::flock(fd_, LOCK_EX);
    }
    // The lock is released before the descriptor is closed; closing it would also drop a flock
    // lock.
    ~FileLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Parses what write_blocks writes: records of a 4-byte little-endian length followed by that many
// bytes of a serialized block. A missing file gives an empty vector, a truncated last record is
// dropped while the blocks before it are kept, and a record whose deserialize throws empties the
// whole result, so the caller mines everything again.
std::vector<Block> read_blocks(const std::string& path) {
    std::vector<Block> blocks;
    std::ifstream in(path, std::ios::binary);
    if (!in) return blocks;
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    try {
        while (pos + 4 <= data.size()) {
            // Little-endian: the bytes 10 00 00 00 give n = 16.
            const uint32_t n = static_cast<uint32_t>(data[pos]) | static_cast<uint32_t>(data[pos + 1]) << 8 |
                               static_cast<uint32_t>(data[pos + 2]) << 16 | static_cast<uint32_t>(data[pos + 3]) << 24;
            pos += 4;
            // A length running past the end marks a write cut short; only the complete records
            // read so far are kept.
            if (pos + n > data.size()) break;
            blocks.push_back(Block::deserialize(std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                                                     data.begin() + static_cast<std::ptrdiff_t>(pos + n))));
            pos += n;
        }
    } catch (const std::exception&) {
        blocks.clear();
    }
    return blocks;
}

void write_blocks(const std::string& path, const std::vector<Block>& blocks) {
    // Writes to a side file and then renames it over the target, so a reader never sees a
    // half-written fixture.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        for (const Block& b : blocks) {
            const std::vector<uint8_t> bytes = b.serialize();
            const uint32_t n = static_cast<uint32_t>(bytes.size());
            // Same little-endian order that read_blocks decodes: a 300-byte block gives 2C 01 00
            // 00.
            const uint8_t len[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                                    static_cast<uint8_t>(n >> 24)};
            out.write(reinterpret_cast<const char*>(len), 4);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        // Checked once, after all writes: stream errors are sticky, so any failed write above
        // throws here, the rename never runs, and the old cache stays.
        if (!out) throw std::runtime_error("cannot write fixture " + tmp);
    }
    std::filesystem::rename(tmp, path);
}

// Keeps the longest prefix of a cached branch that still fits today's code: links to its parent, proof of
// work, Merkle root. A cache from an older build whose formats changed is thus mined again.
size_t sound_prefix(const std::vector<Block>& blocks, const uint256& parent_hash, uint32_t parent_height) {
    uint256 prev = parent_hash;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        // Heights must run parent_height + 1, + 2, and so on: with parent_height 0, the block at
        // index 2 must have height 3.
        if (b.header.prev_block_hash != prev || b.height != parent_height + 1 + i || !b.header.check_proof_of_work() ||
            !b.check_merkle_root()) {
            // The index of the first bad block equals the count of good ones, and the caller
            // discards everything from it on.
            return i;
        }
        prev = b.get_hash();
    }
    return blocks.size();
}

}  // namespace

// Keys are made lazily under a mutex and held in unique_ptrs that are never freed, so a returned
// reference stays valid as the map grows.
const TestKey& test_key(int n) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<TestKey>> keys;
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] inserts an empty slot even for an out-of-range n; the throw leaves that slot
    // empty, so the range check repeats on every such call.
    auto& slot = keys[n];
    if (!slot) {
        if (n < 1 || n > 200) throw std::invalid_argument("test_key: n out of range");
        slot = std::make_unique<TestKey>();
        // n = 3 gives 32 bytes each 0x03; the public key, its hash160 and the address all follow
        // from that.
        slot->private_key.assign(32, static_cast<uint8_t>(n));
        slot->public_key = crypto::derive_public_key(slot->private_key);
        slot->pubkey_hash = crypto::hash160(slot->public_key);
        slot->address = crypto::hash160_to_address(slot->pubkey_hash, 0);
    }
    return *slot;
}

const Block& genesis() {
    // Built once, with thread-safe static-local initialisation, by counting the nonce up from the
    // value create_genesis_block leaves until the header meets its bits.
    static const Block block = [] {
        Block b = Block::create_genesis_block(kGenesisMessage, kGenesisAddress, kGenesisTime);
        while (!b.header.check_proof_of_work()) ++b.header.nonce;
        // Dropping any cached hash and computing it here gives the shared const block its final
        // hash before any caller reads it.
        b.cached_hash.reset();
        b.get_hash();
        return b;
    }();
    return block;
}

// The 2^32 nonces are split into chunks of 65,536, handed out by an atomic counter so no two
// threads scan the same range. The first thread to find a match records it, and every other thread
// stops before its next chunk.
void mine(Block& block) {
    block.cached_hash.reset();
    uint8_t header[mining::kHeaderSize];
    block.header.serialize_header_into(header);
    const std::vector<uint8_t> target = difficulty::bits_to_target(block.header.bits).to_bytes();

    // Between 1 and 8 threads; hardware_concurrency may return 0, which the clamp turns into 1.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    constexpr uint32_t kChunk = 1u << 16;
    std::atomic<bool> found{false};
    std::atomic<uint64_t> next_chunk{0};
    uint32_t winner = 0;
    std::mutex winner_mutex;
    auto work = [&] {
        mining::HeaderHasher hasher;
        hasher.load(std::span<const uint8_t, mining::kHeaderSize>(header, mining::kHeaderSize),
                    std::span<const uint8_t, 32>(target.data(), 32));
        while (!found.load(std::memory_order_relaxed)) {
            const uint64_t chunk = next_chunk.fetch_add(1);
            // Chunks 0 to 65,535 cover every nonce; chunk 65,536 would start at 2^32, past the
            // 32-bit range, so the thread ends.
            if (chunk * kChunk > 0xFFFFFFFFull) return;
            const uint32_t first = static_cast<uint32_t>(chunk * kChunk);
            // A result below kChunk is taken as the offset of a matching nonce within this chunk.
            const uint32_t pos = hasher.scan(first, 1, kChunk);
            if (pos < kChunk) {
                std::lock_guard<std::mutex> lock(winner_mutex);
                // exchange lets only the first finder write winner; a thread that matches in
                // another chunk afterwards leaves it alone.
                if (!found.exchange(true)) winner = first + pos;
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    // Every chunk was scanned without a match.
    if (!found) throw std::runtime_error("mine: no nonce meets the target");
    block.header.nonce = winner;
    // Drops any hash computed for the old nonce before the new header is checked.
    block.cached_hash.reset();
    if (!block.header.check_proof_of_work()) throw std::runtime_error("mine: nonce found but proof of work fails");
}

Block fan_out_block(const Block& tip, int outputs) {
    Transaction tx;
    tx.type = TRANSFER;
    tx.timestamp = kGenesisTime;
    TxIn in;
    in.prevout = OutPoint(tip.transactions[0].get_txid(), 0);
    tx.inputs.push_back(in);
    const TxOut& prev = tip.transactions[0].outputs[0];
    // 10,000 is set aside as fee before splitting, and the integer remainder also goes to fee:
    // 5,000,010,000 split 3 ways gives 1,666,666,666 each and a fee of 10,002.
    const int64_t each = (prev.value - 10'000) / outputs;
    for (int i = 0; i < outputs; ++i) tx.outputs.emplace_back(each, test_key(2).pubkey_hash);
    // The signature uses test_key(1), so the tip's coinbase output must be one that key can spend.
    tx.sign_input(0, test_key(1).private_key, Script(prev.script_pubkey));
    // The fee passed on is the whole difference between the spent value and the outputs, so the
    // coinbase includes all of it.
    return build_block(tip.get_hash(), tip.height + 1, test_key(1).address, {tx}, prev.value - each * outputs);
}

Transaction random_fan_out(std::mt19937_64& random, uint64_t timestamp, uint64_t outputs, int64_t value,
                           int64_t step) {
    Transaction fan;
    fan.type = TRANSFER;
    fan.timestamp = timestamp;
    TxIn in;
    uint256 parent;
    // A random parent txid, so the input spends an outpoint that no chain holds; the generator's
    // state alone decides every hash, so the same seed gives the same transaction.
    for (auto& b : parent.data) b = static_cast<uint8_t>(random());
    in.prevout = OutPoint(parent, 0);
    fan.inputs.push_back(in);
    fan.outputs.reserve(outputs);
    for (uint64_t i = 0; i < outputs; ++i) {
        std::vector<uint8_t> pkh(20);
        for (auto& b : pkh) b = static_cast<uint8_t>(random());
        // value 1,000 with step 5 gives outputs of 1,000, 1,005, 1,010, and so on.
        fan.outputs.emplace_back(value + static_cast<int64_t>(i) * step, pkh);
    }
    return fan;
}

Block build_block(const uint256& prev, uint32_t height, const std::string& miner, std::vector<Transaction> txs,
                  int64_t fees, uint64_t time_offset, bool mine_it, uint32_t bits) {
    Block block;
    block.height = height;
    // Height 10 with time_offset 3 gives kGenesisTime + 603.
    const uint64_t time = kGenesisTime + static_cast<uint64_t>(height) * kBlockSpacing + time_offset;
    Transaction coinbase = Transaction::create_coinbase_tx(miner, block_subsidy(height), fees, height,
                                                           "test block " + std::to_string(time_offset));
    coinbase.timestamp = time;
    // The timestamp is changed after creation, so any txid cached inside create_coinbase_tx is
    // dropped.
    coinbase.cached_txid.reset();
    block.transactions.push_back(std::move(coinbase));
    for (Transaction& tx : txs) block.transactions.push_back(std::move(tx));
    block.header.version = 1;
    block.header.prev_block_hash = prev;
    block.header.timestamp = time;
    block.header.bits = bits;
    block.header.nonce = 0;
    // The Merkle root is set after every transaction is in and before mining, because the nonce
    // search fixes the header.
    block.update_merkle_root();
    block.cached_hash.reset();
    if (mine_it) mine(block);
    return block;
}

std::vector<Block> mined_branch(const uint256& parent, uint32_t parent_height, uint32_t count, int miner,
                                uint64_t time_offset) {
    std::vector<Block> blocks;
    uint256 prev = parent;
    for (uint32_t i = 1; i <= count; ++i) {
        blocks.push_back(build_block(prev, parent_height + i, test_key(miner).address, {}, 0, time_offset));
        // Each block's hash is the next block's parent, so the blocks are built strictly in order.
        prev = blocks.back().get_hash();
    }
    return blocks;
}

std::vector<Block> cached_branch(const std::string& cache_dir, const std::string& name, const uint256& parent_hash,
                                 uint32_t parent_height, uint32_t count, int miner, uint64_t time_offset) {
    std::filesystem::create_directories(cache_dir);
    const std::string path = cache_dir + "/" + name + ".blocks";
    // The lock spans read, check, mine and write, so two processes asking for the same name never
    // both mine it; the second waits and then finds the file complete.
    FileLock lock(path + ".lock");
    // A new cache starts from the copy kept with the sources, so that a fresh build tree mines nothing.
    const std::string shipped = std::string(ZELMOR_SOURCE_DIR) + "/tests/data/" + name + ".blocks";
    std::error_code ec;
    // A failed copy is ignored: read_blocks then finds no file and every block is mined.
    if (!std::filesystem::exists(path) && std::filesystem::exists(shipped)) std::filesystem::copy_file(shipped, path, ec);
    std::vector<Block> blocks = read_blocks(path);
    // Cuts away blocks that do not continue parent_hash or no longer validate, so a stale or
    // foreign cache is mined again in part or in full.
    blocks.resize(sound_prefix(blocks, parent_hash, parent_height));
    // The file is rewritten only when blocks were added; a cache longer than count stays unchanged
    // on disk.
    if (blocks.size() < count) {
        const std::string address = test_key(miner).address;
        while (blocks.size() < count) {
            const uint256 prev = blocks.empty() ? parent_hash : blocks.back().get_hash();
            const uint32_t height = parent_height + 1 + static_cast<uint32_t>(blocks.size());
            blocks.push_back(build_block(prev, height, address, {}, 0, time_offset));
        }
        write_blocks(path, blocks);
    }
    // A cache of 500 blocks asked for 100 returns its first 100.
    blocks.resize(count);
    return blocks;
}

std::vector<Block> cached_main_chain(const std::string& cache_dir, uint32_t count) {
    // Miner key 1 and offset 0 give the chain whose coinbases fan_out_block can spend.
    return cached_branch(cache_dir, "main", genesis().get_hash(), 0, count, 1, 0);
}

Transaction spend(const TestKey& from, const OutPoint& prev, const TxOut& prev_out, const TestKey& to, int64_t amount,
                  int64_t change) {
    Transaction tx;
    tx.type = TRANSFER;
    tx.version = 1;
    tx.timestamp = kGenesisTime;
    TxIn in;
    in.prevout = prev;
    tx.inputs.push_back(in);
    tx.outputs.emplace_back(amount, to.pubkey_hash);
    // Without a change output, everything beyond amount goes to fee.
    if (change > 0) tx.outputs.emplace_back(change, from.pubkey_hash);
    tx.sign_input(0, from.private_key, Script(prev_out.script_pubkey));
    return tx;
}

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Process id plus a random number; create_directory fails on an existing path, so a clash
        // simply tries another name, up to 100 times.
        const auto candidate = base / ("zelmor-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("TempDir: cannot create a directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace zelmor::testsupport
