#include "chain/blockchain.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;
namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> record(const Block& b, size_t pad_to = 0) {
    std::vector<uint8_t> bytes = b.serialize();
    if (bytes.size() < pad_to) bytes.resize(pad_to, 0);
    std::vector<uint8_t> out(4 + bytes.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bytes.size() >> (8 * i));
    std::copy(bytes.begin(), bytes.end(), out.begin() + 4);
    return out;
}

class BlockFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(chain.initialize(kGenesisMessage));
        uint256 prev = chain.get_chain_state().best_hash;
        for (uint32_t h = 1; h <= 3; ++h) {
            blocks.push_back(build_block(prev, h, test_key(1).address, {}, 0, 0, false));
            Access::connect_unchecked(chain, blocks.back());
            prev = blocks.back().get_hash();
        }
    }
    std::string file0() const { return dir.path() + "/blk00000.dat"; }
    // As after a restart: nothing known about offsets or file ends.
    void forget() { Access::forget_block_offsets(chain); }

    TempDir dir;
    Blockchain chain{dir.path()};
    std::vector<Block> blocks;
};

TEST(BlockFileNames, ThousandHeightsPerFile) {
    EXPECT_EQ(block_file_name(0), "blk00000.dat");
    EXPECT_EQ(block_file_name(999), "blk00000.dat");
    EXPECT_EQ(block_file_name(1000), "blk00001.dat");
    EXPECT_EQ(block_file_name(99'999'999), "blk99999.dat");
    EXPECT_EQ(block_file_name(100'000'000), "blk100000.dat");
}

TEST_F(BlockFiles, WriteAndReadBack) {
    // Genesis and three blocks, back to back in the first file.
    std::vector<uint8_t> expected = record(chain.get_block_by_height(0).value());
    for (const Block& b : blocks) {
        const auto r = record(b);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    EXPECT_EQ(read_file(file0()), expected);
    for (bool restarted : {false, true}) {
        if (restarted) forget();
        for (const Block& b : blocks) {
            auto read = chain.get_block(b.get_hash());
            ASSERT_TRUE(read);
            EXPECT_EQ(read->serialize(), b.serialize());
            EXPECT_EQ(read->height, b.height);
        }
    }

    // A block of height 1000 goes to the next file.
    Block far = build_block(blocks.back().get_hash(), 1000, test_key(2).address, {}, 0, 0, false);
    ASSERT_TRUE(Access::save_block(chain, far));
    EXPECT_EQ(read_file(dir.path() + "/blk00001.dat"), record(far));
}

TEST_F(BlockFiles, TornTailIsIgnoredThenOverwritten) {
    const std::vector<uint8_t> whole = read_file(file0());
    // An append cut short by a crash: a length prefix and a few of its bytes.
    std::vector<uint8_t> torn = whole;
    append_u32(torn, 500);
    torn.insert(torn.end(), 10, 0xEE);
    write_file(file0(), torn);
    forget();

    for (const Block& b : blocks) EXPECT_TRUE(chain.get_block(b.get_hash())) << b.height;

    Block next = build_block(blocks.back().get_hash(), 4, test_key(1).address, {}, 0, 0, false);
    Access::connect_unchecked(chain, next);
    std::vector<uint8_t> expected = whole;
    const auto r = record(next);
    expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(read_file(file0()), expected) << "the torn record was overwritten";
    forget();
    EXPECT_TRUE(chain.get_block(next.get_hash()));

    // A tail too short to hold a length prefix goes the same way.
    torn = expected;
    torn.push_back(0x01);
    write_file(file0(), torn);
    forget();
    Block after = build_block(next.get_hash(), 5, test_key(1).address, {}, 0, 0, false);
    Access::connect_unchecked(chain, after);
    forget();
    EXPECT_TRUE(chain.get_block(after.get_hash()));
}

TEST_F(BlockFiles, MissingFileAndBadNames) {
    fs::remove(file0());
    forget();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(chain.get_block(blocks[0].get_hash()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Blockchain] ERROR: Cannot open block file: " + file0() + "\n");

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(chain.get_block(uint256(12345)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // not indexed: no file is touched

    // A stored file name is a path only in the form blkNNNNN.dat.
    for (const char* name : {"../blk00000.dat", "/etc/passwd", "blk0000x.dat", "blk1.dat", ""}) {
        Access::block_index(chain)[blocks[1].get_hash()].file = name;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(Access::load_block(chain, blocks[1].get_hash())) << name;
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Invalid block file name"), std::string::npos);
    }
}

TEST_F(BlockFiles, RecordSizeBoundAndDamagedRecords) {
    const Block& wanted = blocks[2];
    // Damaged record with a sound length, then the wanted block padded to exactly 10,000,000 bytes.
    std::vector<uint8_t> file;
    append_u32(file, 100);
    file.insert(file.end(), 100, 0xEE);
    const auto big = record(wanted, 10'000'000);
    file.insert(file.end(), big.begin(), big.end());
    write_file(file0(), file);
    forget();
    auto read = chain.get_block(wanted.get_hash());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get_hash(), wanted.get_hash());

    // One byte more ends the scan.
    file.resize(4 + 100);
    const auto too_big = record(wanted, 10'000'001);
    file.insert(file.end(), too_big.begin(), too_big.end());
    write_file(file0(), file);
    forget();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(chain.get_block(wanted.get_hash()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Blockchain] ERROR: Invalid block size read from disk: 10000001\n");
}

// Peak resident memory of this process (VmHWM) in KiB; writing 5 to clear_refs starts it again from the
// current size.
uint64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

TEST_F(BlockFiles, LengthIsCheckedAgainstTheFileBeforeAnyAllocation) {
    // The last record of the file claims 10,000,000 bytes (within the record bound) but only 5 follow: a
    // torn append, or a file made to cost every reader. Each reader must refuse it without allocating (and
    // zeroing) the claimed size first.
    const uint256 last = blocks[2].get_hash();
    ASSERT_TRUE(Access::load_block(chain, last));  // its offset is now known
    std::vector<uint8_t> file = read_file(file0());
    const auto whole = record(blocks[2]);
    ASSERT_GE(file.size(), whole.size());
    const size_t at = file.size() - whole.size();
    file.resize(at);
    append_u32(file, 10'000'000);
    file.insert(file.end(), 5, 0xAB);
    write_file(file0(), file);

    struct Reader {
        const char* name;
        std::function<bool()> read;  // true when a block came back
    };
    const std::vector<Reader> readers = {
        {"known offset", [&] { return Access::load_block(chain, last).has_value(); }},
        {"scan", [&] {
             forget();
             return Access::load_block(chain, last).has_value();
         }},
        {"by position", [&] { return chain.load_block_from_file(file0(), 3).has_value(); }},
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const uint64_t before = peak_rss_kib();
    ::testing::internal::CaptureStderr();
    for (const Reader& r : readers) {
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.read()) << r.name;
    }
    ::testing::internal::GetCapturedStderr();
    const uint64_t grew_kib = peak_rss_kib() - before;
    // One allocation of the claimed size alone would add about 9,800 KiB.
    EXPECT_LT(grew_kib, 4096u) << "peak memory grew by " << grew_kib << " KiB";
    // The records before it are still read.
    EXPECT_TRUE(chain.load_block_from_file(file0(), 2));
    forget();
    EXPECT_TRUE(Access::load_block(chain, blocks[1].get_hash()));
}

TEST_F(BlockFiles, FailedWriteIsReportedAndNotIndexed) {
    // The block file's name is taken by a directory, so it cannot be opened for appending.
    fs::rename(file0(), file0() + ".moved");
    fs::create_directory(file0());
    forget();
    Block b = build_block(blocks.back().get_hash(), 4, test_key(1).address);  // mined: add_block checks it all
    std::string err;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(chain.add_block(b, err));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to save block to disk");
    EXPECT_NE(printed.find("[Blockchain] ERROR: Failed to open block file for writing: " + file0()), std::string::npos);
    EXPECT_FALSE(chain.has_block(b.get_hash()));
    EXPECT_EQ(chain.get_chain_state().height, 3u);

    fs::remove(file0());
    fs::rename(file0() + ".moved", file0());
    forget();
    EXPECT_TRUE(chain.add_block(b, err)) << err;
    EXPECT_TRUE(chain.get_block(b.get_hash()));
}

// A block is read from the place noted for it only when the record there is that block: a record that holds
// another block, or the zeroed header a removed block leaves behind, is never returned in its place.
TEST_F(BlockFiles, RecordAtAKnownPlaceMustHoldTheWantedBlock) {
    const std::vector<uint8_t> first = record(blocks[0]);
    const std::vector<uint8_t> second = record(blocks[1]);
    ASSERT_EQ(first.size(), second.size()) << "the fixture swaps two records of one size";
    std::vector<uint8_t> file = read_file(file0());
    const size_t at_first = std::search(file.begin(), file.end(), first.begin(), first.end()) - file.begin();
    const size_t at_second = std::search(file.begin(), file.end(), second.begin(), second.end()) - file.begin();
    ASSERT_LT(at_first, file.size());
    ASSERT_LT(at_second, file.size());

    // Every reader below starts from the places noted when the blocks were written.
    auto readers = [&](const Block& wanted) {
        std::vector<std::pair<std::string, std::optional<Block>>> got;
        got.emplace_back("load", Access::load_block(chain, wanted.get_hash()));
        got.emplace_back("get_block", chain.get_block(wanted.get_hash()));
        std::shared_ptr<const Block> shared = chain.get_block_shared(wanted.get_hash());
        got.emplace_back("shared", shared ? std::optional<Block>(*shared) : std::nullopt);
        return got;
    };

    // Heights 1 and 2 trade places: the place noted for each now holds the other.
    std::copy(second.begin(), second.end(), file.begin() + static_cast<std::ptrdiff_t>(at_first));
    std::copy(first.begin(), first.end(), file.begin() + static_cast<std::ptrdiff_t>(at_second));
    // The record of height 3 keeps its length and loses its header, as a removed block's record does.
    const std::vector<uint8_t> third = record(blocks[2]);
    const size_t at_third = std::search(file.begin(), file.end(), third.begin(), third.end()) - file.begin();
    ASSERT_LT(at_third, file.size());
    std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(at_third + 4), kBlockHeaderSize, 0);
    write_file(file0(), file);

    for (const Block* wanted : {&blocks[0], &blocks[1]}) {
        for (const auto& [reader, got] : readers(*wanted)) {
            // Found where it now is, never the block that took its place.
            ASSERT_TRUE(got) << reader << " height " << wanted->height;
            EXPECT_EQ(got->get_hash(), wanted->get_hash()) << reader << " height " << wanted->height;
            EXPECT_EQ(got->serialize(), wanted->serialize()) << reader << " height " << wanted->height;
        }
    }
    ::testing::internal::CaptureStderr();
    for (const auto& [reader, got] : readers(blocks[2])) {
        EXPECT_FALSE(got) << reader << ": a zeroed header was read as height 3";
    }
    ::testing::internal::GetCapturedStderr();
}

TEST_F(BlockFiles, PositionalRead) {
    auto first = chain.load_block_from_file(file0(), 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->height, 0u);
    auto third = chain.load_block_from_file(file0(), 3);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->get_hash(), blocks[2].get_hash());
    EXPECT_FALSE(chain.load_block_from_file(file0(), 4));
    EXPECT_FALSE(chain.load_block_from_file(dir.path() + "/none.dat", 0));
}

}  // namespace
}  // namespace zelmor
