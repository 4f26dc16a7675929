/*
 * Tests the file chunker: plaintext is cut into fixed-size chunks, each sealed with AES-256-GCM
 * under a nonce tied to its index, and those chunks are fingerprinted by a SHA-256 over all
 * ciphertexts in order and by a Merkle root over the chunks' stored hash fields. It checks
 * announced-size validation, the binary chunk file layout and its refusal of cut or lying files,
 * and streaming a file straight into chunk files with cleanup when a save fails. It also checks
 * reassembly, whole-list and streamed through ChunkAssembler: a damaged set is refused, no output
 * or temporary file is left behind, and the output is created only as a new file, never through a
 * symlink. The ChunkerFiles fixture gives each test its own temporary directory and file key.
 */
#include "znft/znft_chunker.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using namespace znft;
using zelmor::test::TempDir;

namespace {

// Returns what() of a std::runtime_error thrown by f, or "" when nothing is thrown, so comparing
// against an expected message also fails when the call unexpectedly succeeds; other exception
// types propagate out of the test.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

Bytes read_all(const std::string& path) {
    // A missing or unreadable file gives an empty Bytes, because the stream iterator range is then
    // empty.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const Bytes& data) {
    // Truncates on open, so writing an empty Bytes leaves an empty file; the sparse-file setup
    // relies on this before extending with truncate.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool exists(const std::string& path) {
    struct stat st{};
    // lstat does not follow links, so a dangling symlink counts as existing, which the symlink
    // tests depend on.
    return ::lstat(path.c_str(), &st) == 0;
}

// Names in a directory other than "." and "..".
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // If the directory cannot be opened, the result is an empty list, so a directory that was
    // removed reads the same as an empty one.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

// Every byte of the leaf gets the same value, giving distinct and easily built leaves for the
// Merkle tests.
Hash32 leaf(uint8_t fill) {
    Hash32 h;
    h.fill(fill);
    return h;
}

// SHA-256 is the reference hash for chunk hashes, the ciphertext hash and Merkle nodes alike.
Hash32 hash_of(const Bytes& b) { return crypto::sha256(b); }

Bytes concat(const Hash32& a, const Hash32& b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct Fingerprints {
    Hash32 ciphertext_hash;
    Hash32 merkle_root;
};

// Leaves come from each chunk's stored hash field, not from rehashing its ciphertext, so a test
// that alters a ciphertext but keeps the old hash field still gets the original Merkle root.
Fingerprints fingerprints(const std::vector<ChunkData>& chunks) {
    std::vector<Hash32> leaves;
    for (const ChunkData& c : chunks) leaves.push_back(c.hash);
    return {FileChunker::compute_ciphertext_hash(chunks), FileChunker::compute_merkle_root(leaves)};
}

// Each test gets a fresh TempDir and a fresh file key; tests that need another key make their own.
class ChunkerFiles : public ::testing::Test {
protected:
    TempDir dir{"znft-chunker"};
    Bytes key = crypto::generate_file_key();
};

}  // namespace

TEST(ZnftChunker, ChunkCountsAndSizesAtTheEdges) {
    const Bytes key = crypto::generate_file_key();
    struct Case {
        size_t length;
        std::vector<uint32_t> sizes;
    };
    // The expected sizes are plaintext length plus the 16-byte GCM tag: 1 byte gives 17, 65536
    // gives 65552, and 65537 gives one full chunk of 65552 plus a 1-byte chunk of 17. An empty
    // input gives no chunks at all.
    for (const Case& c : std::vector<Case>{{0, {}},
                                           {1, {17}},
                                           {65535, {65551}},
                                           {65536, {65552}},
                                           {65537, {65552, 17}},
                                           {3 * 65536, {65552, 65552, 65552}}}) {
        const Bytes data = crypto::random_bytes(c.length);
        const std::vector<ChunkData> chunks = FileChunker::chunk_and_encrypt_data(data, key, kChunkSize);
        ASSERT_EQ(chunks.size(), c.sizes.size()) << c.length;
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].index, i);
            EXPECT_EQ(chunks[i].size, c.sizes[i]);
            EXPECT_EQ(chunks[i].ciphertext.size(), c.sizes[i]);
            EXPECT_EQ(chunks[i].hash, hash_of(chunks[i].ciphertext));
            // Chunk i must decrypt to the plaintext slice from i*kChunkSize up to the end of data
            // or one chunk further; for length 65537 and i = 1 that slice is the single byte at
            // offset 65536.
            const size_t begin = i * kChunkSize;
            const Bytes plain(data.begin() + begin, data.begin() + std::min(data.size(), begin + kChunkSize));
            EXPECT_EQ(crypto::decrypt_chunk(key, chunks[i].ciphertext, chunks[i].index), plain);
        }
    }
    // A chunk size of zero gives an empty result instead of an error or an endless loop.
    EXPECT_TRUE(FileChunker::chunk_and_encrypt_data(Bytes(10, 1), key, 0).empty());
    // The key length is checked even when the data is empty, so the check comes before the
    // empty-input result.
    EXPECT_EQ(error_of([] { FileChunker::chunk_and_encrypt_data({}, Bytes(31, 0), kChunkSize); }),
              "chunk_and_encrypt_data: file_key must be 32 bytes");
}

TEST(ZnftChunker, CiphertextHashIsOverAllCiphertextsInOrder) {
    // 3005 bytes in chunks of 1000 give four chunks, the last holding 5 bytes, so the hash spans
    // chunks of unequal size.
    const std::vector<ChunkData> chunks =
        FileChunker::chunk_and_encrypt_data(crypto::random_bytes(3 * 1000 + 5), crypto::generate_file_key(), 1000);
    Bytes joined;
    for (const ChunkData& c : chunks) joined.insert(joined.end(), c.ciphertext.begin(), c.ciphertext.end());
    EXPECT_EQ(FileChunker::compute_ciphertext_hash(chunks), hash_of(joined));
    // An empty chunk list hashes to the SHA-256 of nothing.
    EXPECT_EQ(FileChunker::compute_ciphertext_hash({}), hash_of({}));
}

TEST(ZnftChunker, MerkleRootAndProof) {
    const Hash32 a = leaf(0xA), b = leaf(0xB), c = leaf(0xC);
    // Empty input gives the hash of nothing, and a single leaf is the root itself, unhashed. A
    // level with an odd count pairs its last node with itself, so three leaves give H(H(a||b) ||
    // H(c||c)).
    EXPECT_EQ(FileChunker::compute_merkle_root({}), hash_of({}));
    EXPECT_EQ(FileChunker::compute_merkle_root({a}), a);
    EXPECT_EQ(FileChunker::compute_merkle_root({a, b}), hash_of(concat(a, b)));
    const Hash32 ab = hash_of(concat(a, b));
    const Hash32 root3 = hash_of(concat(ab, hash_of(concat(c, c))));
    EXPECT_EQ(FileChunker::compute_merkle_root({a, b, c}), root3);

    // The proof lists siblings from the bottom up, and the index chooses the side at each level:
    // for index 2, binary 10, c goes left of its duplicate c, and the result goes right of ab.
    EXPECT_TRUE(FileChunker::verify_merkle_proof(c, 2, 3, root3, {c, ab}));
    EXPECT_TRUE(FileChunker::verify_merkle_proof(c, 2, 999, root3, {c, ab}));  // total does not enter
    EXPECT_TRUE(FileChunker::verify_merkle_proof(a, 0, 3, root3, {b, hash_of(concat(c, c))}));
    // With index 0 the same siblings give H(H(c||c) || ab), with the halves in the wrong order, so
    // the root does not match.
    EXPECT_FALSE(FileChunker::verify_merkle_proof(c, 0, 3, root3, {c, ab}));
    EXPECT_FALSE(FileChunker::verify_merkle_proof(b, 2, 3, root3, {c, ab}));
}

// A valid announcement has chunks equal to file_size divided by chunk_size, rounded up, with 65537
// bytes needing 2 chunks of 65536. There are at most 65536 chunks, so 0x100000000 bytes is the
// largest valid size at kChunkSize. The chunk size must lie in 1..kChunkSize, and the all-ones row
// must be refused without overflowing.
TEST(ZnftChunker, AnnouncedSizesMustAgree) {
    struct Case {
        uint64_t file_size;
        uint32_t chunks;
        uint32_t chunk_size;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{
             {0, 0, kChunkSize, true},
             {1, 1, kChunkSize, true},
             {65536, 1, kChunkSize, true},
             {65537, 2, kChunkSize, true},
             {65537, 1, kChunkSize, false},           // too few chunks for the size
             {65536, 2, kChunkSize, false},           // too many
             {0xFFFFFFFFull, 65536, kChunkSize, true},
             {0x100000000ull, 65536, kChunkSize, true},
             {0x100000001ull, 65537, kChunkSize, false},  // beyond the chunk limit
             {100, 100, 1, true},
             {10, 1, 0, false},                       // no chunk size
             {10, 1, kChunkSize + 1, false},          // chunks larger than a frame may carry
             {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, kChunkSize, false},
         }) {
        EXPECT_EQ(announced_sizes_valid(c.file_size, c.chunks, c.chunk_size), c.valid)
            << c.file_size << " " << c.chunks << " " << c.chunk_size;
    }
    // For a 65537-byte file, chunk 0 holds 65536 plaintext bytes plus the tag (65552) and chunk 1
    // holds 1 byte plus the tag (17).
    EXPECT_EQ(expected_ciphertext_size(65537, kChunkSize, 0), 65552u);
    EXPECT_EQ(expected_ciphertext_size(65537, kChunkSize, 1), 17u);
}

TEST(ZnftChunker, ExtractFilename) {
    // Both '/' and '\\' count as separators and the text after the last one is returned, so a
    // trailing separator gives an empty name.
    EXPECT_EQ(FileChunker::extract_filename("C:\\dir\\a.txt"), "a.txt");
    EXPECT_EQ(FileChunker::extract_filename("dir/sub/"), "");
    EXPECT_EQ(FileChunker::extract_filename("a.txt"), "a.txt");
    EXPECT_EQ(FileChunker::extract_filename("/x/y\\z.bin"), "z.bin");
}

TEST_F(ChunkerFiles, FileSizeLimits) {
    EXPECT_EQ(error_of([&] { FileChunker::get_file_size(dir.file("missing")); }),
              "Cannot stat file: " + dir.file("missing"));
    // Sparse files: nothing is written.
    const std::string just_below = dir.file("below"), at_limit = dir.file("at");
    // The comma expression creates the empty file first and then hands its path to truncate, which
    // extends it to 0xFFFFFFFF bytes, one below the limit.
    ASSERT_EQ(::truncate((write_all(just_below, {}), just_below.c_str()), 0xFFFFFFFFll), 0);
    ASSERT_EQ(::truncate((write_all(at_limit, {}), at_limit.c_str()), 0x100000000ll), 0);
    EXPECT_EQ(FileChunker::get_file_size(just_below), 0xFFFFFFFFull);
    // One byte over the limit is refused with a message that gives both the size and the maximum,
    // and the exception has the type FileTooLarge.
    EXPECT_EQ(error_of([&] { FileChunker::get_file_size(at_limit); }),
              "File too large: " + at_limit + " (4294967296 bytes; at most 4294967295)");
    EXPECT_THROW(FileChunker::get_file_size(at_limit), FileTooLarge);
    write_all(dir.file("small"), Bytes(5, 1));
    EXPECT_EQ(FileChunker::get_file_size(dir.file("small")), 5u);
}

TEST_F(ChunkerFiles, FileRoundTripsThroughChunkFilesAndReassembly) {
    // The lengths sit on and around the 65536 chunk boundary; 200000 bytes gives four chunks
    // (196608 plus 3392), which is why chunk_00000003.bin must exist afterwards.
    for (size_t length : {1u, 65535u, 65536u, 65537u, 3u * 65536u, 200000u}) {
        const std::string source = dir.file("source.bin");
        const Bytes data = crypto::random_bytes(length);
        write_all(source, data);
        const std::vector<ChunkData> chunks = FileChunker::chunk_and_encrypt(source, key, kChunkSize);
        const std::string chunks_dir = dir.file("chunks-" + std::to_string(length));
        for (const ChunkData& c : chunks) FileChunker::save_chunk(chunks_dir, c);

        std::vector<ChunkData> loaded;
        // Chunks are loaded back by index alone, since the file name is derived from the index.
        for (uint32_t i = 0; i < chunks.size(); ++i) loaded.push_back(FileChunker::load_chunk(chunks_dir, i));
        ASSERT_EQ(loaded.size(), chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(loaded[i].index, chunks[i].index);
            EXPECT_EQ(loaded[i].size, chunks[i].size);
            EXPECT_EQ(loaded[i].ciphertext, chunks[i].ciphertext);
            EXPECT_EQ(loaded[i].hash, chunks[i].hash);
        }
        const Fingerprints f = fingerprints(chunks);
        const std::string output = dir.file("out-" + std::to_string(length));
        // true means the output file was written; it must then match the original plaintext byte
        // for byte.
        EXPECT_TRUE(FileChunker::reassemble_and_decrypt(loaded, key, output, f.ciphertext_hash, f.merkle_root));
        EXPECT_EQ(read_all(output), data) << length;
    }
    // Chunk file names carry the index as decimal zero-padded to eight digits.
    EXPECT_TRUE(exists(dir.file("chunks-1/chunk_00000000.bin")));
    EXPECT_TRUE(exists(dir.file("chunks-200000/chunk_00000003.bin")));
    EXPECT_EQ(error_of([&] { FileChunker::chunk_and_encrypt(dir.file("nope"), key, kChunkSize); }),
              "Cannot open file: " + dir.file("nope"));
}

// A chunk file holds a 4-byte big-endian index (123456789 is 0x075BCD15), a 4-byte big-endian
// ciphertext size, the ciphertext and a 32-byte hash: 8 + 40 + 32 = 80 bytes.
TEST_F(ChunkerFiles, ChunkFileNamesAndCutFiles) {
    ChunkData chunk;
    chunk.index = 123456789;
    chunk.ciphertext = crypto::random_bytes(40);
    chunk.size = 40;
    chunk.hash = hash_of(chunk.ciphertext);
    FileChunker::save_chunk(dir.path(), chunk);
    const std::string path = dir.file("chunk_123456789.bin");
    ASSERT_TRUE(exists(path));
    const Bytes full = read_all(path);
    ASSERT_EQ(full.size(), 80u);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 8), (Bytes{0x07, 0x5B, 0xCD, 0x15, 0, 0, 0, 40}));

    // Every prefix of the file is tried: fewer than 8 bytes is a short header, 8 through 47 cut
    // the 40-byte ciphertext, and 48 through 79 lose part of the hash.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        write_all(path, Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
        const std::string expected = cut < 8    ? "Chunk file too short: "
                                     : cut < 48 ? "Chunk ciphertext truncated: "
                                                : "Chunk hash missing: ";
        EXPECT_EQ(error_of([&] { FileChunker::load_chunk(dir.path(), chunk.index); }), expected + path) << cut;
    }
    // A size field far beyond the file is refused without allocating it.
    Bytes lying = full;
    // With the size field set to 0xFFFFFFFF, the size exceeds the bytes remaining and the file is
    // reported as truncated.
    lying[4] = lying[5] = lying[6] = lying[7] = 0xFF;
    write_all(path, lying);
    EXPECT_EQ(error_of([&] { FileChunker::load_chunk(dir.path(), chunk.index); }), "Chunk ciphertext truncated: " + path);
    // A chunk file that does not exist is reported under its zero-padded name.
    EXPECT_EQ(error_of([&] { FileChunker::load_chunk(dir.path(), 5); }),
              "Cannot load chunk: " + dir.file("chunk_00000005.bin"));

    // Read into a reused buffer: a size field above the caller's bound is
    // refused even when the file holds that many bytes.
    write_all(path, full);
    Bytes buffer;
    // With a bound of 40 the whole 80-byte file is placed at buffer offset 22 and its length is
    // returned; a bound of 39 is below the 40-byte size field and is refused even though the bytes
    // are present.
    EXPECT_EQ(FileChunker::read_chunk_body(dir.path(), chunk.index, 40, buffer, 22), 80u);
    EXPECT_EQ(Bytes(buffer.begin() + 22, buffer.begin() + 102), full);
    EXPECT_EQ(error_of([&] { FileChunker::read_chunk_body(dir.path(), chunk.index, 39, buffer); }),
              "Chunk ciphertext truncated: " + path);
}

// Chunking straight into chunk files gives what chunking in memory gives, one
// chunk held at a time; a file that cannot be chunked leaves no chunk behind.
TEST_F(ChunkerFiles, FileChunkedStraightIntoChunkFiles) {
    // Shadows the fixture's key for this test only.
    const Bytes key = crypto::generate_file_key();
    // The lengths are a single byte, exactly one chunk, and two full chunks plus 17 bytes.
    for (size_t length : {size_t{1}, size_t{kChunkSize}, size_t{2 * kChunkSize + 17}}) {
        const Bytes data = crypto::random_bytes(length);
        write_all(dir.file("in.bin"), data);
        const std::string chunks_dir = dir.file("chunks-" + std::to_string(length));
        const ChunkSetSummary set = FileChunker::chunk_file_to_dir(dir.file("in.bin"), key, kChunkSize, chunks_dir);
        // The in-memory run reproduces the same ciphertexts because each nonce is derived only
        // from the key and the chunk index, so comparing whole ciphertexts is meaningful.
        const std::vector<ChunkData> expected = FileChunker::chunk_and_encrypt_data(data, key, kChunkSize);
        std::vector<Hash32> leaves;
        for (const ChunkData& c : expected) leaves.push_back(c.hash);
        EXPECT_EQ(set.file_size, length);
        EXPECT_EQ(set.total_chunks, expected.size());
        EXPECT_EQ(set.ciphertext_hash, FileChunker::compute_ciphertext_hash(expected));
        EXPECT_EQ(set.merkle_root, FileChunker::compute_merkle_root(leaves));
        for (const ChunkData& c : expected) {
            const ChunkData stored = FileChunker::load_chunk(chunks_dir, c.index);
            EXPECT_EQ(stored.ciphertext, c.ciphertext);
            EXPECT_EQ(stored.hash, c.hash);
        }
        // Removing the chunk files also removes the directory, which the next line checks.
        FileChunker::remove_chunk_files(chunks_dir, set.total_chunks);
        EXPECT_FALSE(exists(chunks_dir));
    }
    EXPECT_EQ(error_of([&] { FileChunker::chunk_file_to_dir(dir.file("none"), key, kChunkSize, dir.file("c")); }),
              "Cannot open file: " + dir.file("none"));
    // The third chunk cannot be saved: the two before it go as well.
    write_all(dir.file("in.bin"), crypto::random_bytes(3 * kChunkSize));
    const std::string chunks_dir = dir.file("full");
    ASSERT_EQ(::mkdir(chunks_dir.c_str(), 0700), 0);
    // Chunk 2 is a symlink to /dev/full, which rejects writes for lack of space, so the third save
    // fails after two chunk files were already written.
    ASSERT_EQ(::symlink("/dev/full", (chunks_dir + "/chunk_00000002.bin").c_str()), 0);
    EXPECT_EQ(error_of([&] { FileChunker::chunk_file_to_dir(dir.file("in.bin"), key, kChunkSize, chunks_dir); }),
              "Cannot save chunk: " + chunks_dir + "/chunk_00000002.bin");
    EXPECT_FALSE(exists(chunks_dir + "/chunk_00000000.bin"));
    EXPECT_FALSE(exists(chunks_dir + "/chunk_00000001.bin"));
}

TEST_F(ChunkerFiles, SaveChunkReportsAFullDisk) {
    ChunkData chunk;
    chunk.index = 0;
    chunk.ciphertext = crypto::random_bytes(64);
    chunk.size = 64;
    // The write through the link to /dev/full fails, and save_chunk must report it instead of
    // leaving a short file in silence.
    ASSERT_EQ(::symlink("/dev/full", dir.file("chunk_00000000.bin").c_str()), 0);
    EXPECT_EQ(error_of([&] { FileChunker::save_chunk(dir.path(), chunk); }),
              "Cannot save chunk: " + dir.file("chunk_00000000.bin"));
}

TEST_F(ChunkerFiles, DamagedChunkSetsAreRefusedAndLeaveNoFile) {
    const Bytes data = crypto::random_bytes(3 * 1000 + 1);
    // 3001 bytes in chunks of 1000 give four chunks, the last of 1 byte.
    const std::vector<ChunkData> chunks = FileChunker::chunk_and_encrypt_data(data, key, 1000);
    const Fingerprints f = fingerprints(chunks);
    const std::string output = dir.file("out.bin");
    const std::string ciphertext_text = "ciphertext_hash mismatch \xE2\x80\x94 file integrity compromised";
    const std::string merkle_text = "Merkle root mismatch \xE2\x80\x94 chunk set is incomplete or corrupt";

    std::vector<ChunkData> swapped = chunks;
    // Swapping changes the concatenation, so the ciphertext hash fails. The Merkle root would fail
    // too, but the ciphertext message wins, which shows that check runs first.
    std::swap(swapped[0], swapped[1]);
    EXPECT_EQ(error_of([&] { FileChunker::reassemble_and_decrypt(swapped, key, output, f.ciphertext_hash, f.merkle_root); }),
              ciphertext_text);

    // Dropping the last chunk also shortens the concatenation, so the same first check fails.
    std::vector<ChunkData> missing(chunks.begin(), chunks.end() - 1);
    EXPECT_EQ(error_of([&] { FileChunker::reassemble_and_decrypt(missing, key, output, f.ciphertext_hash, f.merkle_root); }),
              ciphertext_text);

    std::vector<ChunkData> bad_hash_field = chunks;
    // Only a stored hash field changes, so the concatenated ciphertexts still match but the Merkle
    // root built from the hash fields does not.
    bad_hash_field[2].hash[0] ^= 1;
    EXPECT_EQ(error_of([&] {
                  FileChunker::reassemble_and_decrypt(bad_hash_field, key, output, f.ciphertext_hash, f.merkle_root);
              }),
              merkle_text);

    // Fingerprints taken over an altered ciphertext while the hash field kept
    // its old value: the per-chunk check catches it after chunk 0 was written.
    std::vector<ChunkData> altered = chunks;
    altered[1].ciphertext[5] ^= 1;
    EXPECT_EQ(error_of([&] {
                  // The Merkle root still matches because the leaves are the unchanged hash
                  // fields, leaving only the comparison of each chunk's ciphertext with its hash
                  // field.
                  FileChunker::reassemble_and_decrypt(altered, key, output, FileChunker::compute_ciphertext_hash(altered),
                                                      f.merkle_root);
              }),
              "Chunk 1 hash mismatch");

    // Consistent hashes, but the index field was changed: the tag fails.
    std::vector<ChunkData> moved = chunks;
    // Decryption derives the nonce from the index field, so chunk 2's ciphertext cannot open under
    // the nonce for index 7.
    moved[2].index = 7;
    EXPECT_EQ(error_of([&] { FileChunker::reassemble_and_decrypt(moved, key, output, f.ciphertext_hash, f.merkle_root); }),
              "AES-256-GCM authentication failed (tag mismatch)");

    EXPECT_EQ(error_of([&] {
                  FileChunker::reassemble_and_decrypt(chunks, crypto::generate_file_key(), output, f.ciphertext_hash,
                                                      f.merkle_root);
              }),
              "AES-256-GCM authentication failed (tag mismatch)");

    // An empty list gives false rather than an exception.
    EXPECT_FALSE(FileChunker::reassemble_and_decrypt({}, key, output, f.ciphertext_hash, f.merkle_root));
    // No output file and no temporary file after any of these.
    EXPECT_TRUE(entries(dir.path()).empty());
    EXPECT_TRUE(FileChunker::reassemble_and_decrypt(chunks, key, output, f.ciphertext_hash, f.merkle_root));
    EXPECT_EQ(read_all(output), data);
    // After a success only the output remains, with no temporary file next to it.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.bin"});
}

// Chunks, stored hashes and Merkle root all sound, only the announced hash over all ciphertexts differs: both
// ways of reassembling (the whole list at once, and chunk by chunk as a download feeds them) refuse the set
// and leave no file behind.
TEST_F(ChunkerFiles, WrongCiphertextHashAloneIsRefused) {
    const Bytes data = crypto::random_bytes(3 * 1000 + 1);
    const std::vector<ChunkData> chunks = FileChunker::chunk_and_encrypt_data(data, key, 1000);
    const Fingerprints f = fingerprints(chunks);
    const std::string ciphertext_text = "ciphertext_hash mismatch \xE2\x80\x94 file integrity compromised";
    const std::string output = dir.file("out.bin");

    // Flipping the top bit of the first byte and then of the last byte shows that all 32 bytes of
    // the announced hash are compared.
    for (const size_t byte : {size_t{0}, size_t{31}}) {
        Hash32 wrong = f.ciphertext_hash;
        wrong[byte] ^= 0x80;
        SCOPED_TRACE(byte);
        EXPECT_EQ(error_of([&] { FileChunker::reassemble_and_decrypt(chunks, key, output, wrong, f.merkle_root); }),
                  ciphertext_text);
        EXPECT_TRUE(entries(dir.path()).empty());

        // The streamed path is open, then add for each chunk with its data, length, stored hash
        // and index, then finish. Whether or not add is told the hash was already checked, the set
        // must be refused with the same message and leave no file.
        for (const bool hash_checked : {false, true}) {
            EXPECT_EQ(error_of([&] {
                          ChunkAssembler assembler(key, wrong, f.merkle_root);
                          assembler.open(output);
                          for (const ChunkData& c : chunks)
                              assembler.add(c.ciphertext.data(), c.ciphertext.size(), c.hash, c.index, hash_checked);
                          assembler.finish(output);
                      }),
                      ciphertext_text)
                << "hash_checked " << hash_checked;
            EXPECT_TRUE(entries(dir.path()).empty()) << "hash_checked " << hash_checked;
        }
    }

    // The same chunks with the right fingerprints, both ways.
    EXPECT_TRUE(FileChunker::reassemble_and_decrypt(chunks, key, output, f.ciphertext_hash, f.merkle_root));
    EXPECT_EQ(read_all(output), data);
    const std::string streamed = dir.file("streamed.bin");
    // The assembler takes the key and both fingerprints up front and checks the finished set
    // against them.
    ChunkAssembler assembler(key, f.ciphertext_hash, f.merkle_root);
    assembler.open(streamed);
    for (const ChunkData& c : chunks) assembler.add(c.ciphertext.data(), c.ciphertext.size(), c.hash, c.index, false);
    assembler.finish(streamed);
    EXPECT_EQ(read_all(streamed), data);
}

TEST_F(ChunkerFiles, OutputIsCreatedExclusivelyAndNeverThroughALink) {
    const std::vector<ChunkData> chunks = FileChunker::chunk_and_encrypt_data(Bytes(100, 'x'), key, kChunkSize);
    const Fingerprints f = fingerprints(chunks);

    const std::string existing = dir.file("existing.txt");
    write_all(existing, Bytes{'k', 'e', 'e', 'p'});
    // An existing file is neither overwritten nor truncated; its contents stay "keep".
    EXPECT_EQ(error_of([&] { FileChunker::reassemble_and_decrypt(chunks, key, existing, f.ciphertext_hash, f.merkle_root); }),
              "Cannot create output file: " + existing);
    EXPECT_EQ(read_all(existing), (Bytes{'k', 'e', 'e', 'p'}));

    const std::string target = dir.file("target.txt");
    write_all(target, Bytes{'t'});
    const std::string link = dir.file("link.txt");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // A symlink to an existing file is refused instead of followed, so the target keeps its single
    // byte.
    EXPECT_EQ(error_of([&] { FileChunker::reassemble_and_decrypt(chunks, key, link, f.ciphertext_hash, f.merkle_root); }),
              "Cannot create output file: " + link);
    EXPECT_EQ(read_all(target), Bytes{'t'});

    const std::string dangling = dir.file("dangling.txt");
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
    // A dangling symlink is refused, and the file it points at is never created.
    EXPECT_EQ(error_of([&] { FileChunker::reassemble_and_decrypt(chunks, key, dangling, f.ciphertext_hash, f.merkle_root); }),
              "Cannot create output file: " + dangling);
    EXPECT_FALSE(exists(dir.file("nowhere")));

    // Only existing.txt, target.txt, link.txt and dangling.txt remain, so no refused attempt left
    // an output or temporary file.
    EXPECT_EQ(entries(dir.path()).size(), 4u);  // nothing left behind
    // A missing parent directory gives the same creation error rather than any directories being
    // made.
    EXPECT_EQ(error_of([&] {
                  FileChunker::reassemble_and_decrypt(chunks, key, dir.file("no/such/dir/x"), f.ciphertext_hash,
                                                      f.merkle_root);
              }),
              "Cannot create output file: " + dir.file("no/such/dir/x"));
}
