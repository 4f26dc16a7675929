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
#include <string>
#include <vector>

#include "znft/znft_crypto.h"

namespace znft {

// Plaintext bytes per chunk on every program path; the payload carries it.
constexpr uint32_t kChunkSize = 65536;
// The most chunks a transfer may announce; with kChunkSize that is 4 GiB,
// the size limit of get_file_size.
constexpr uint32_t kMaxChunks = 65536;
// The largest file get_file_size accepts (sizes are 32-bit quantities).
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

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

class FileChunker {
public:
    // Throws "Cannot stat file: <path>" when the path cannot be examined or
    // holds 4 GiB or more.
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

}  // namespace znft
