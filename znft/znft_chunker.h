// A file as a list of encrypted chunks, their two fingerprints, chunk files,
// and the reassembly of a verified chunk set into the received file.
//
// Chunk i holds plaintext bytes [i * chunk_size, (i + 1) * chunk_size) of the
// file, encrypted with crypto::encrypt_chunk under the file key and index i.
// The fingerprints that the signed control payload announces are the SHA-256
// over every ciphertext in chunk order and the Merkle root over the chunk
// hashes.
//
// Chunk file (the CHUNK frame body has the same layout), big-endian:
//   index (4) | size N (4) | ciphertext with tag (N) | SHA-256 of it (32)
//
// No state; every failure throws std::runtime_error and the errors of
// znft/znft_crypto.h pass through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "znft/znft_crypto.h"

namespace zelmor::platform {
class AtomicFile;
}

namespace znft {

// Plaintext bytes per chunk on every program path; the payload carries it.
constexpr uint32_t kChunkSize = 65536;
// The most chunks a transfer may announce; with kChunkSize that is 4 GiB,
// the size limit of get_file_size.
constexpr uint32_t kMaxChunks = 65536;
// The largest file get_file_size accepts (sizes are 32-bit quantities).
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

// Bytes of a chunk file (and of a CHUNK frame body) around the ciphertext.
constexpr size_t kChunkHeaderSize = 8;  // index, size
constexpr size_t kChunkFileOverhead = kChunkHeaderSize + 32;  // and the hash after it

struct ChunkData {
    uint32_t index = 0;  // position in the file, from 0
    uint32_t size = 0;   // bytes in ciphertext (plaintext + 16)
    Bytes ciphertext;    // AES-256-GCM ciphertext followed by the tag
    Hash32 hash{};       // SHA-256 of ciphertext
};

// Sizes that another wallet announces are used only when they agree: a chunk
// size of 1 to kChunkSize, at most kMaxChunks chunks, and exactly as many
// chunks as the file size needs.
bool announced_sizes_valid(uint64_t file_size, uint32_t total_chunks, uint32_t chunk_size);
// The ciphertext length (tag included) of chunk `index` of such a transfer.
uint64_t expected_ciphertext_size(uint64_t file_size, uint32_t chunk_size, uint32_t index);

// A chunk file that cannot be read as one (missing, cut short, larger than
// allowed); the manager reports these apart from failed verification.
struct ChunkLoadError : std::runtime_error {
    ChunkLoadError(uint32_t i, const std::string& text) : std::runtime_error(text), index(i) {}
    uint32_t index;
};

// What the sender announces about a file it cut into chunk files.
struct ChunkSetSummary {
    uint64_t file_size = 0;  // plaintext bytes read
    uint32_t total_chunks = 0;
    Hash32 ciphertext_hash{};
    Hash32 merkle_root{};
};

// A file that can be read but holds more than kMaxFileSize bytes: "File too
// large: <path> (<size> bytes; at most 4294967295)". `size` is 0 when the file
// grew past the limit while it was read (then "more than 4294967295 bytes").
struct FileTooLarge : std::runtime_error {
    FileTooLarge(const std::string& path, uint64_t size);
    std::string path;
    uint64_t size;
};

class FileChunker {
public:
    // Throws "Cannot stat file: <path>" when the path cannot be examined, and
    // FileTooLarge when it holds 4 GiB or more.
    static uint64_t get_file_size(const std::string& path);
    // The text after the last '/' or '\\'; the whole path when it has neither.
    static std::string extract_filename(const std::string& path);

    // Reads the whole file and chunks it; the plaintext buffer is wiped.
    static std::vector<ChunkData> chunk_and_encrypt(const std::string& path, const Bytes& file_key,
                                                    uint32_t chunk_size);
    // An empty list for empty data or a chunk size of 0. Each plaintext copy
    // is wiped once encrypted.
    static std::vector<ChunkData> chunk_and_encrypt_data(const Bytes& data, const Bytes& file_key,
                                                         uint32_t chunk_size);

    static Hash32 compute_ciphertext_hash(const std::vector<ChunkData>& chunks);
    static Hash32 merkle_pair(const Hash32& left, const Hash32& right);
    // No leaves: SHA-256 of nothing. One leaf: the leaf. Otherwise pairs from
    // the start, a last node without a partner paired with itself.
    static Hash32 compute_merkle_root(const std::vector<Hash32>& leaves);
    // `total` does not enter the result.
    static bool verify_merkle_proof(const Hash32& leaf, uint32_t leaf_index, uint32_t total, const Hash32& root,
                                    const std::vector<Hash32>& siblings);

    static bool verify_chunk_hash(const Bytes& ciphertext, const Hash32& expected);
    static bool verify_chunk_auth(const ChunkData& chunk, const Bytes& file_key);

    // Writes chunks_dir/chunk_NNNNNNNN.bin (creating chunks_dir, one level,
    // when missing). A file that cannot be created or completely written
    // throws "Cannot save chunk: <path>".
    static void save_chunk(const std::string& chunks_dir, const ChunkData& chunk);
    // The chunk file of `index`, with the index stored in it. The hash is not
    // checked here. A size field larger than the file holds is refused before
    // anything is allocated for it.
    static ChunkData load_chunk(const std::string& chunks_dir, uint32_t index);

    // The chunk file of `index` into buffer[offset...] (index | size |
    // ciphertext | hash, 40 + size bytes; the buffer is reused and grows to
    // at least offset + that, never shrinks). A
    // size field above max_ciphertext, or larger than the file holds, is
    // refused before anything is allocated for it. Throws ChunkLoadError with
    // load_chunk's texts ("Chunk ciphertext truncated: <path>" for a size
    // field too large). Returns the body's length.
    static size_t read_chunk_body(const std::string& chunks_dir, uint32_t index, uint32_t max_ciphertext,
                                  Bytes& buffer, size_t offset = 0);
    // Creates chunks_dir (one level) when it is missing, the outcome ignored:
    // a directory that cannot be made fails the first save.
    static void make_chunks_dir(const std::string& chunks_dir);
    // Writes a chunk file from a verified body (its first 40 + size bytes)
    // into chunks_dir, which must exist already (make_chunks_dir): a stream
    // of chunks makes its directory once, not per chunk. Throws "Cannot save
    // chunk: <path>".
    static void save_chunk_body(const std::string& chunks_dir, uint32_t index, const uint8_t* body, size_t length);
    // Reads the file one chunk at a time, encrypts each chunk, saves it as a
    // chunk file into chunks_dir and hashes it; memory is one chunk whatever
    // the file size. Throws "Cannot open file: <path>", "Cannot read file:
    // <path>", FileTooLarge (4 GiB or more) and "Cannot save
    // chunk: <path>"; chunk files already written are the caller's to remove
    // (remove_chunk_files).
    static ChunkSetSummary chunk_file_to_dir(const std::string& path, const Bytes& file_key, uint32_t chunk_size,
                                             const std::string& chunks_dir);
    // Deletes chunk files 0 .. count - 1 and then the directory if it is empty.
    static void remove_chunk_files(const std::string& chunks_dir, uint32_t count);

    // Tests the ciphertext hash, then the Merkle root of the stored hashes,
    // then chunk by chunk the hash and the tag while decrypting. The plaintext
    // goes to a temporary file beside output_path, which takes the final name
    // only when every chunk decrypted; output_path is created exclusively
    // (an existing file, directory or link there is refused with "Cannot
    // create output file: <path>") and no partial file stays after a failure.
    // False, creating nothing, for an empty list.
    static bool reassemble_and_decrypt(const std::vector<ChunkData>& chunks, const Bytes& file_key,
                                       const std::string& output_path, const Hash32& ciphertext_hash,
                                       const Hash32& merkle_root);
};

// Verifies a chunk set and decrypts it into a file one chunk at a time, so
// that memory stays one chunk whatever the file size. Chunks are added in
// list order; the plaintext goes to a hidden temporary file in the output
// directory (".znft-part-XXXXXX", removed by ZnftManager at start should the
// process die), which takes its final name only in finish() and only when the
// set passed every test. finish() reports the same failure that reassembling
// the whole list at once would report first: the ciphertext hash, then the
// Merkle root of the stored hashes, then the first chunk (in list order) whose
// hash or tag fails or whose plaintext cannot be written.
//
// One thread at a time; add() may run on another thread than finish() when
// the caller orders them (the download adds on its writer thread).
class ChunkAssembler {
public:
    // Temporary files of an interrupted reassembly start with this.
    static constexpr const char* kTempStem = ".znft-part-";

    ChunkAssembler(const Bytes& file_key, const Hash32& ciphertext_hash, const Hash32& merkle_root);
    ~ChunkAssembler();
    ChunkAssembler(const ChunkAssembler&) = delete;
    ChunkAssembler& operator=(const ChunkAssembler&) = delete;

    // Creates the temporary file beside `output_path` (whose name can still
    // change before finish). Throws "Cannot create output file: <output_path>".
    void open(const std::string& output_path);
    // The next chunk of the list: its ciphertext (tag included), the hash
    // stored with it and the index it was encrypted under. hash_checked says
    // that SHA-256(ciphertext) == hash was established already.
    void add(const uint8_t* ciphertext, size_t size, const Hash32& hash, uint32_t index, bool hash_checked);
    // Chunks added so far.
    uint32_t count() const { return static_cast<uint32_t>(leaves_.size()); }
    // Throws the first failure (see above); otherwise syncs the file and gives
    // it the name output_path, never replacing anything there ("Cannot create
    // output file: <output_path>" when the name is taken).
    void finish(const std::string& output_path);

private:
    Hash32 expected_hash_;
    Hash32 expected_root_;
    std::unique_ptr<zelmor::platform::AtomicFile> file_;
    crypto::Sha256 set_hash_;                      // over every ciphertext in list order
    std::unique_ptr<crypto::ChunkCipher> cipher_;  // null for a key of the wrong size
    std::vector<Hash32> leaves_;
    Bytes plain_;
    std::string failure_;        // the first chunk's failure, empty while none
};

}  // namespace znft
