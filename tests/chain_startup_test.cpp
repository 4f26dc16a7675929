// Start-up from an empty directory, from the chain-state store with a replay, and from the snapshot file.
#include "chain/blockchain.h"
#include "core/consensus.h"
#include "core/crypto.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;
namespace fs = std::filesystem;

// Directory under the build tree handed to cached_main_chain when ChainRestart::SetUp builds its
// main chain.
const std::string kCache = ZELMOR_BINARY_DIR "/test-fixtures";
// The genesis start-up prints "Supply: 8 ZMR" while total_supply equals this value, so 8 ZMR is
// 800,000,000 units, or 100,000,000 units per coin.
constexpr int64_t kReward = 800'000'000;

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which the
// tests use to tell whether a snapshot was written.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates first, so the given bytes fully replace any earlier file at the path.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian encoding of the low `bytes` bytes of v, lowest byte first; higher bytes are
// dropped. For example, le(0x0102, 4) gives 02 01 00 00, and le(kReward, 8) gives the 8-byte
// supply field.
std::string le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// The 32 bytes of a uint256 in storage order, as they appear in the block-index, tip and snapshot
// records.
std::string raw(const uint256& v) { return std::string(v.data.begin(), v.data.end()); }

// Every key and value of a chain-state store, read with LevelDB directly.
std::map<std::string, std::string> store_contents(const std::string& data_dir) {
    leveldb::DB* db = nullptr;
    // With default options create_if_missing is false, so a missing store fails the open instead
    // of being created empty.
    leveldb::Options options;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(leveldb::DB::Open(options, data_dir + "/chainstate", &db).ok());
    std::unique_ptr<leveldb::DB> owner(db);
    std::map<std::string, std::string> out;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    // LevelDB iterates in key order, and the map is ordered too, so whole stores compare with a
    // single ==.
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
    return out;
}

// Overwrites one key directly in the store. It must run while no Blockchain holds the store open,
// because a second open of the same store in this process fails, as BrokenStoresStopStartUp shows.
void put_raw(const std::string& data_dir, const std::string& key, const std::string& value) {
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), data_dir + "/chainstate", &db).ok());
    std::unique_ptr<leveldb::DB> owner(db);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
}

// Builds the fixed part of the record: 32 + 32 + 4 + 8 + 4 + 8 = 88 bytes. Only the low 64 bits of
// chain_work are kept. The file name follows with no length prefix, so an 88-byte record means an
// empty name.
std::string index_record(const BlockIndex& e) {
    return raw(e.hash) + raw(e.prev_hash) + le(e.height, 4) + le(e.timestamp, 8) + le(e.bits, 4) +
           le(e.chain_work.low64(), 8) + e.file;
}

// Compares only best_hash, height and total_supply. The defaulted == of Derived uses it for its
// state member.
bool operator==(const ChainState& a, const ChainState& b) {
    return a.best_hash == b.best_hash && a.height == b.height && a.total_supply == b.total_supply;
}

// Derived state that start-up rebuilds, in comparable form.
struct Derived {
    // Serialized outpoints and outputs, alternating in get_all's order, so two sets compare equal
    // only when they yield the same pairs in the same order.
    std::vector<std::vector<uint8_t>> utxos;
    std::map<uint256, uint32_t> tx_index;
    AddressIndex address_index;
    std::map<std::string, std::vector<uint8_t>> pubkey_index;
    // Only the balance and miner_blocks fields of the treasury are compared.
    int64_t balance;
    std::map<std::string, uint32_t> miner_blocks;
    ChainState state;
    bool operator==(const Derived&) const = default;
};

// Snapshots every index that start-up rebuilds, so that a replayed start, a snapshot start and the
// originally built chain can be compared with one ==.
Derived derived(Blockchain& c) {
    Derived d;
    for (const auto& [op, out] : c.utxo_set.get_all()) {
        d.utxos.push_back(op.serialize());
        d.utxos.push_back(out.serialize());
    }
    d.tx_index = Access::tx_index(c);
    d.address_index = Access::address_index(c);
    d.pubkey_index = Access::pubkey_index(c);
    d.balance = Access::treasury(c).balance;
    d.miner_blocks = Access::treasury(c).miner_blocks;
    d.state = c.get_chain_state();
    return d;
}

struct Started {
    bool ok;
    std::string out;
    std::string err;
};

// Captures both streams around initialize so the tests can match the exact log text. Both captures
// are read back even when initialize fails, which ends the capture either way.
Started start(Blockchain& c) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool ok = c.initialize(kGenesisMessage);
    Started s{ok, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
    return s;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Constructing a Blockchain alone leaves the state zeroed, knows no genesis block and creates no
// directory. Files appear only with initialize.
TEST(ChainStartup, ConstructionTouchesNothing) {
    TempDir dir;
    const std::string sub = dir.path() + "/node";
    Blockchain chain(sub);
    const ChainState state = chain.get_chain_state();
    EXPECT_EQ(state.height, 0u);
    EXPECT_TRUE(state.best_hash.is_zero());
    EXPECT_EQ(state.total_supply, 0);
    EXPECT_FALSE(chain.has_block(genesis().get_hash()));
    // The data directory is a subdirectory that does not exist yet, so any file written by the
    // constructor would make it appear.
    EXPECT_FALSE(fs::exists(sub));
}

TEST(ChainStartup, NewChainInEmptyDirectory) {
    TempDir dir;
    const std::string data = dir.path() + "/node";
    const Block& g = genesis();
    {
        Blockchain chain(data);
        const Started s = start(chain);
        ASSERT_TRUE(s.ok) << s.err;
        EXPECT_EQ(s.out,
                  "[Blockchain] Creating new blockchain...\n"
                  "[Blockchain] Mining genesis block (this might take a moment)...\n"
                  "[Blockchain] Genesis block mined! Nonce: " + std::to_string(g.header.nonce) + "\n"
                  "[Blockchain] Genesis block initialized (Height: 0, Supply: 8 ZMR)\n");
        EXPECT_EQ(s.err, "");
        const ChainState state = chain.get_chain_state();
        EXPECT_EQ(state.best_hash, g.get_hash());
        EXPECT_EQ(state.height, 0u);
        EXPECT_EQ(state.total_supply, kReward);
        EXPECT_EQ(Access::block_index(chain).size(), 1u);
        // The single unspent output is the genesis coinbase.
        EXPECT_EQ(chain.utxo_set.size(), 1u);
    }

    // The first block file holds exactly the genesis record.
    const std::vector<uint8_t> bytes = g.serialize();
    // A block-file record is a 4-byte little-endian length followed by the serialized block.
    std::vector<uint8_t> expected;
    for (char c : le(bytes.size(), 4)) expected.push_back(static_cast<uint8_t>(c));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(read_file(data + "/blk00000.dat"), expected);

    // The store: the tip, one index record, an empty treasury.
    BlockIndex e;
    e.hash = g.get_hash();
    e.height = 0;
    e.timestamp = kGenesisTime;
    e.bits = 0x207fffff;
    e.chain_work = difficulty::work_from_bits(0x207fffff);
    e.file = "blk00000.dat";
    // Exactly three keys. The tip is 32 + 4 + 8 = 44 bytes. The empty treasury is 21 zero bytes of
    // scalar fields (8 + 4 + 8 + 1, the layout used in StoreRecordsAndLoading) followed by two
    // zero 4-byte map counts.
    const std::map<std::string, std::string> want{
        {"chain_state", raw(g.get_hash()) + le(0, 4) + le(kReward, 8)},
        {"blk_" + g.get_hash().to_hex(), index_record(e)},
        {"treasury_state", std::string(21 + 4 + 4, '\0')},
    };
    EXPECT_EQ(store_contents(data), want);
}

// The first restart finds no snapshot, rebuilds by replay and saves one at height 0. The restart
// after that loads it and has nothing to catch up.
TEST(ChainStartup, SecondStartReplaysThenUsesSnapshot) {
    TempDir dir;
    {
        Blockchain chain(dir.path());
        ASSERT_TRUE(start(chain).ok);
    }
    {
        Blockchain chain(dir.path());
        const Started s = start(chain);
        ASSERT_TRUE(s.ok) << s.err;
        EXPECT_EQ(s.out,
                  "[Blockchain] Loaded existing blockchain state\n"
                  "[Blockchain] Height: 0\n"
                  "[Blockchain] Supply: 8 ZMR\n"
                  "[Blockchain] Block Index Size: 1 blocks\n"
                  "[Blockchain] Snapshot not usable (no snapshot file) \xE2\x80\x94 rebuilding chain state from disk...\n"
                  "[Blockchain] Snapshot saved at height 0 (0 KB)\n"
                  "[Blockchain] Chain state rebuilt successfully. 1 UTXOs.\n");
        EXPECT_EQ(Access::genesis_block(chain).get_hash(), genesis().get_hash());
    }
    {
        Blockchain chain(dir.path());
        const Started s = start(chain);
        ASSERT_TRUE(s.ok) << s.err;
        EXPECT_TRUE(contains(s.out, "[Blockchain] Snapshot loaded (height 0), caught up 0 block(s) to height 0\n"));
        EXPECT_TRUE(contains(s.out, "[Blockchain] Chain state rebuilt successfully. 1 UTXOs.\n"));
        EXPECT_TRUE(Access::snapshot_loaded(chain));
    }
}

// A data directory with a chain of real blocks, some carrying payments, and helpers to restart on it.
class ChainRestart : public ::testing::Test {
protected:
    // Eight main-chain blocks at heights 1 to 8. The two payment blocks of SetUp put the tip at
    // height 10.
    static constexpr uint32_t kCoinBlocks = 8;

    // Builds and saves the chain, then destroys it, so each test restarts on the directory. The
    // first restart in a test finds no snapshot file. built holds the state that every later start
    // must reproduce.
    void SetUp() override {
        main = cached_main_chain(kCache, kCoinBlocks);
        Blockchain chain(dir.path());
        ASSERT_TRUE(start(chain).ok);
        for (const Block& b : main) add(chain, b);
        // Two blocks with payments, so that the address and public-key indexes have content.
        extend(chain, {pay(0, test_key(2)), pay(1, test_key(3))});
        extend(chain, {pay(2, test_key(2))});
        ASSERT_TRUE(chain.save_state());
        built = derived(chain);
    }

    void add(Blockchain& chain, const Block& b) {
        std::string err;
        ASSERT_TRUE(chain.add_block(b, err)) << err;
    }
    // Spends output 0 of the coinbase of main[coin] with test_key(1) and pays kReward - 3000 =
    // 799,997,000. That leaves a 3000 fee, the amount that extend passes for each transaction.
    Transaction pay(size_t coin, const TestKey& to) const {
        const Transaction& cb = main[coin].transactions[0];
        return spend(test_key(1), OutPoint(cb.get_txid(), 0), cb.outputs[0], to, kReward - 3000);
    }
    // Mines a block with txs on the tip and adds it.
    void extend(Blockchain& chain, std::vector<Transaction> txs = {}) {
        const ChainState tip = chain.get_chain_state();
        // The fee total handed to build_block. For example, two payments give 6000 and an empty
        // block gives 0.
        const int64_t fees = 3000 * static_cast<int64_t>(txs.size());
        Block b = build_block(tip.best_hash, tip.height + 1, test_key(1).address, std::move(txs), fees);
        add(chain, b);
    }
    std::string snapshot_path() const { return dir.path() + "/snapshot.dat"; }

    TempDir dir;
    std::vector<Block> main;
    Derived built;
};

// The replay writes a snapshot at height 10. Two empty blocks then move the tip to 12 while
// save_state leaves that snapshot alone, so the next start loads height 10 and applies blocks 11
// and 12. Finally the snapshot is deleted so that a replay must produce the same file.
TEST_F(ChainRestart, ReplayAndSnapshotGiveTheSameState) {
    std::vector<uint8_t> after_replay;
    {
        Blockchain chain(dir.path());
        const Started s = start(chain);
        ASSERT_TRUE(s.ok) << s.err;
        EXPECT_TRUE(contains(s.out, "Snapshot not usable (no snapshot file)"));
        EXPECT_EQ(derived(chain), built);
        after_replay = read_file(snapshot_path());
        ASSERT_FALSE(after_replay.empty());
        extend(chain);
        extend(chain);
        ASSERT_TRUE(chain.save_state());
        built = derived(chain);
    }
    // The snapshot is two blocks behind the store's tip: it is loaded and the two blocks are applied.
    std::vector<uint8_t> from_snapshot;
    {
        Blockchain chain(dir.path());
        const Started s = start(chain);
        ASSERT_TRUE(s.ok) << s.err;
        EXPECT_TRUE(contains(s.out, "[Blockchain] Snapshot loaded (height 10), caught up 2 block(s) to height 12\n"));
        EXPECT_EQ(derived(chain), built);
        // Saved twice to show that the writer is deterministic for an unchanged state.
        ASSERT_TRUE(chain.save_snapshot());
        ASSERT_TRUE(chain.save_snapshot());
        from_snapshot = read_file(snapshot_path());
        EXPECT_EQ(read_file(snapshot_path()), from_snapshot) << "saving twice gives the same file";
    }
    fs::remove(snapshot_path());
    {
        Blockchain chain(dir.path());
        ASSERT_TRUE(start(chain).ok);
        EXPECT_EQ(derived(chain), built);
        EXPECT_EQ(read_file(snapshot_path()), from_snapshot) << "replay and snapshot start-up agree byte for byte";
    }
}

// Layout checked below: 8-byte magic, 32-byte tip hash, 4-byte height, 8-byte supply and 4-byte
// unspent count, ending at byte 56. Records follow, then a 32-byte SHA-256 of every byte before
// it.
TEST_F(ChainRestart, SnapshotLayout) {
    Blockchain chain(dir.path());
    ASSERT_TRUE(start(chain).ok);
    const std::vector<uint8_t> s = read_file(snapshot_path());
    // Keeps every slice below inside the file.
    ASSERT_GT(s.size(), 84u);
    EXPECT_EQ(std::string(s.begin(), s.begin() + 8), "ZSNAP001");
    const ChainState tip = chain.get_chain_state();
    EXPECT_EQ(std::string(s.begin() + 8, s.begin() + 40), raw(tip.best_hash));
    EXPECT_EQ(std::string(s.begin() + 40, s.begin() + 52), le(tip.height, 4) + le(tip.total_supply, 8));
    EXPECT_EQ(std::string(s.begin() + 52, s.begin() + 56), le(chain.utxo_set.size(), 4));
    const std::vector<uint8_t> body(s.begin(), s.end() - 32);
    EXPECT_EQ(crypto::sha256(body).to_bytes(), std::vector<uint8_t>(s.end() - 32, s.end()));
}

// Each damaged file must be refused with its reason. The start then replays to the same state, and
// the replay rewrites the good snapshot byte for byte.
TEST_F(ChainRestart, UnusableSnapshotsFallBackToReplay) {
    {
        Blockchain chain(dir.path());
        ASSERT_TRUE(start(chain).ok);
    }
    const std::vector<uint8_t> good = read_file(snapshot_path());
    // Recomputes the trailing checksum, so the damage gets past the checksum test and reaches the
    // later checks.
    auto with_checksum = [](std::vector<uint8_t> s) {
        const std::vector<uint8_t> body(s.begin(), s.end() - 32);
        const std::vector<uint8_t> sum = crypto::sha256(body).to_bytes();
        std::copy(sum.begin(), sum.end(), s.end() - 32);
        return s;
    };
    std::vector<uint8_t> small(good.begin(), good.begin() + 83);
    std::vector<uint8_t> magic = good;
    magic[0] ^= 1;
    std::vector<uint8_t> flipped = good;
    // A middle byte is changed without recomputing the checksum, so only the checksum can catch
    // it.
    flipped[good.size() / 2] ^= 0x40;
    std::vector<uint8_t> huge_count = good;
    // Bytes 52 to 55 are the unspent count. All 0xFF claims 4,294,967,295 entries, far more than
    // the file holds.
    for (int i = 52; i < 56; ++i) huge_count[i] = 0xFF;
    huge_count = with_checksum(huge_count);
    // Drops the last 150 body bytes along with the checksum, then adds 32 bytes of room that
    // with_checksum fills. The file is 150 bytes shorter but carries a matching checksum.
    std::vector<uint8_t> truncated_body(good.begin(), good.end() - 32 - 150);
    truncated_body.resize(truncated_body.size() + 32);
    truncated_body = with_checksum(truncated_body);
    std::vector<uint8_t> later_tip = good;
    // Byte 40 is the low byte of the height, 10 here, so adding 1 gives 11 with no carry.
    later_tip[40] += 1;  // claims height 11 while the store's tip is 10
    later_tip = with_checksum(later_tip);

    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::string reason;  // empty: any "corrupt body (...)" text
    } cases[] = {
        {"83 bytes", small, "snapshot too small"},
        {"first byte", magic, "bad magic"},
        {"a later byte", flipped, "checksum mismatch"},
        {"unspent count beyond the data", huge_count, ""},
        {"body cut short", truncated_body, ""},
        {"newer than the store", later_tip, "snapshot tip not on active chain"},
    };
    for (const Case& c : cases) {
        write_file(snapshot_path(), c.file);
        Blockchain chain(dir.path());
        const Started s = start(chain);
        ASSERT_TRUE(s.ok) << c.what << "\n" << s.err;
        const std::string prefix = "[Blockchain] Snapshot not usable (";
        const size_t at = s.out.find(prefix);
        ASSERT_NE(at, std::string::npos) << c.what;
        // Isolates the single refusal line, so the exact-match check is not affected by the lines
        // that follow it.
        const std::string line = s.out.substr(at, s.out.find('\n', at) - at);
        if (!c.reason.empty()) {
            EXPECT_EQ(line, prefix + c.reason + ") \xE2\x80\x94 rebuilding chain state from disk...") << c.what;
        } else {
            // Body errors nest their own parenthesised detail and name the full replay before the
            // common ending.
            EXPECT_TRUE(contains(line, "(corrupt body (")) << line;
            EXPECT_TRUE(contains(line, ") \xE2\x80\x94 full replay) \xE2\x80\x94 rebuilding")) << line;
        }
        EXPECT_EQ(derived(chain), built) << c.what;
        EXPECT_EQ(read_file(snapshot_path()), good) << c.what << ": the replay writes a sound snapshot again";
    }
}

TEST_F(ChainRestart, BrokenStoresStopStartUp) {
    const auto files_before = read_file(dir.path() + "/blk00000.dat");
    ASSERT_FALSE(files_before.empty());

    // The store is held open by a running chain: a second one must not start a new chain beside it.
    {
        Blockchain first(dir.path());
        ASSERT_TRUE(start(first).ok);
        Blockchain second(dir.path());
        const Started s = start(second);
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(contains(s.err, "[Blockchain] ERROR: cannot open the chain-state store")) << s.err;
        EXPECT_FALSE(contains(s.out, "Creating new blockchain"));
    }
    // Failed start-ups leave the block file exactly as it was.
    EXPECT_EQ(read_file(dir.path() + "/blk00000.dat"), files_before);

    // A tip record too short to read.
    const auto contents = store_contents(dir.path());
    // 20 bytes, shorter than the 36-byte hash and height that even a short tip needs.
    put_raw(dir.path(), "chain_state", std::string(20, '\1'));
    {
        Blockchain chain(dir.path());
        const Started s = start(chain);
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(contains(s.err, "tip record")) << s.err;
    }
    // A tip that names a block missing from the index.
    put_raw(dir.path(), "chain_state", raw(uint256(99)) + le(3, 4) + le(0, 8));
    {
        Blockchain chain(dir.path());
        const Started s = start(chain);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.err, "[Blockchain] CRITICAL ERROR: best chain has broken ancestry in index!\n");
    }
    // Damaged database files.
    put_raw(dir.path(), "chain_state", contents.at("chain_state"));
    // LevelDB reads the name of the manifest from CURRENT, so a bogus name makes the store
    // impossible to open.
    write_file(dir.path() + "/chainstate/CURRENT", {'x', '\n'});
    {
        Blockchain chain(dir.path());
        const Started s = start(chain);
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(contains(s.err, "[Blockchain] ERROR: cannot open the chain-state store")) << s.err;
    }
    EXPECT_EQ(read_file(dir.path() + "/blk00000.dat"), files_before);
}

TEST(ChainStartup, CycleInDamagedIndexEndsStartUp) {
    TempDir dir;
    {
        Blockchain chain(dir.path());
        ASSERT_TRUE(start(chain).ok);
    }
    // Two records that name each other as parent, and a tip on one of them.
    BlockIndex a, b;
    a.hash = uint256(0xA);
    b.hash = uint256(0xB);
    a.prev_hash = b.hash;
    b.prev_hash = a.hash;
    a.height = b.height = 5;
    a.bits = b.bits = kEasiestBits;
    a.file = b.file = "blk00000.dat";
    put_raw(dir.path(), "blk_" + a.hash.to_hex(), index_record(a));
    put_raw(dir.path(), "blk_" + b.hash.to_hex(), index_record(b));
    put_raw(dir.path(), "chain_state", raw(a.hash) + le(5, 4) + le(0, 8));
    Blockchain chain(dir.path());
    const Started s = start(chain);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.err, "[Blockchain] CRITICAL ERROR: best chain has broken ancestry in index!\n");
    // After the refused start, get_recent_blocks reports exactly one block.
    EXPECT_EQ(chain.get_recent_blocks(100).size(), 1u);
}

TEST(ChainStartup, StoreCreatedButNeverWrittenStartsANewChain) {
    // A start-up stopped between creating the store and writing the genesis block leaves an empty store.
    TempDir dir;
    {
        leveldb::DB* db = nullptr;
        leveldb::Options options;
        // Creates an empty store, the same state as a start-up stopped before its first write.
        options.create_if_missing = true;
        ASSERT_TRUE(leveldb::DB::Open(options, dir.path() + "/chainstate", &db).ok());
        // Deleting the handle closes the store and releases its lock for the Blockchain below.
        delete db;
    }
    Blockchain chain(dir.path());
    const Started s = start(chain);
    ASSERT_TRUE(s.ok) << s.err;
    EXPECT_TRUE(contains(s.out, "Creating new blockchain"));
}

TEST_F(ChainRestart, StoreRecordsAndLoading) {
    {
        Blockchain chain(dir.path());
        ASSERT_TRUE(start(chain).ok);
        // Every index entry has its exact record; nothing else but the tip and the treasury.
        Access::close_store(chain);
        const auto contents = store_contents(dir.path());
        // One record per index entry, plus chain_state and treasury_state.
        EXPECT_EQ(contents.size(), Access::block_index(chain).size() + 2);
        for (const auto& [hash, entry] : Access::block_index(chain)) {
            EXPECT_EQ(contents.at("blk_" + hash.to_hex()), index_record(entry)) << entry.height;
        }
        const ChainState tip = chain.get_chain_state();
        EXPECT_EQ(contents.at("chain_state"), raw(tip.best_hash) + le(tip.height, 4) + le(tip.total_supply, 8));
    }

    // Short records: a tip of 40 bytes reads with supply 0; an index record of 88 bytes has no file name and
    // one of 87 is passed over; stored chain work is recomputed; a treasury record cut inside its first map
    // keeps what was read.
    const std::string tip = store_contents(dir.path()).at("chain_state");
    // 40 bytes keep the hash and height but no supply. The load reads supply 0 and height 10.
    put_raw(dir.path(), "chain_state", tip.substr(0, 40));
    BlockIndex odd;
    odd.hash = uint256(1234);
    odd.height = 77;
    odd.bits = kEasiestBits;
    // A stored chain work that the load must ignore and recompute from bits along the active
    // chain.
    odd.chain_work = uint256(5);
    put_raw(dir.path(), "blk_" + odd.hash.to_hex(), index_record(odd));
    BlockIndex shorter = odd;
    shorter.hash = uint256(5678);
    // One byte short of the 88-byte fixed part, so this record is skipped entirely.
    put_raw(dir.path(), "blk_" + shorter.hash.to_hex(), index_record(shorter).substr(0, 87));
    // Balance 777, last distribution height 5, pending 66, pending flag 1. Then the first map:
    // count 2, one entry with key "abc" (length 3) and value 9, and a second entry cut after its
    // key length.
    std::string treasury = le(777, 8) + le(5, 4) + le(66, 8) + std::string(1, '\1');
    treasury += le(2, 4) + le(3, 2) + "abc" + le(9, 4) + le(1, 2);  // second entry cut short
    put_raw(dir.path(), "treasury_state", treasury);

    Blockchain chain(dir.path());
    // Set before loading to show that a map the cut record never reached keeps its earlier
    // content.
    Access::treasury(chain).distribution_miners = {{"old", 1}};
    // load_state is called directly, so neither replay nor snapshot runs and only what was read
    // from the store is checked.
    ASSERT_TRUE(Access::load_state(chain));
    EXPECT_EQ(Access::chain_state(chain).total_supply, 0);
    EXPECT_EQ(Access::chain_state(chain).height, 10u);
    ASSERT_TRUE(Access::block_index(chain).count(odd.hash));
    EXPECT_EQ(Access::block_index(chain).at(odd.hash).file, "");
    EXPECT_EQ(Access::block_index(chain).at(odd.hash).chain_work, difficulty::work_from_bits(kEasiestBits));
    EXPECT_FALSE(Access::block_index(chain).count(shorter.hash));
    uint256 work;
    // Each active block's chain work must equal the running sum of work_from_bits from genesis to
    // that height.
    for (uint32_t h = 0; h <= 10; ++h) {
        const uint256 hash = Access::active_chain(chain).at(h);
        const BlockIndex& e = Access::block_index(chain).at(hash);
        work = work + difficulty::work_from_bits(e.bits);
        EXPECT_EQ(e.chain_work, work) << h;
    }
    const TreasuryState& t = Access::treasury(chain);
    EXPECT_EQ(t.balance, 777);
    EXPECT_EQ(t.last_distribution_height, 5u);
    EXPECT_EQ(t.pending_amount, 66);
    EXPECT_TRUE(t.distribution_pending);
    EXPECT_EQ(t.miner_blocks, (std::map<std::string, uint32_t>{{"abc", 9}}));
    EXPECT_EQ(t.distribution_miners, (std::map<std::string, uint32_t>{{"old", 1}}));
}

}  // namespace
}  // namespace zelmor
