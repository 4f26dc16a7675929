/*
 * Cuts a file into fixed-size chunks, encrypts each with a cipher keyed by the file key and the
 * chunk's index, and stores each as its own file: an 8-byte head (index and ciphertext size,
 * big-endian), then the ciphertext, then the 32-byte SHA-256 of that ciphertext. The per-chunk
 * hashes are the leaves of a Merkle tree, and one running hash over all the ciphertexts in order
 * gives the set hash; both are checked before a received set is decrypted. chunk_file_to_dir
 * streams a file to disk one chunk at a time, and the read functions check a chunk file's sizes
 * before its bytes are read. ChunkAssembler takes chunks in order, writes the plaintext to a
 * temporary file, and gives it the output name only in finish, after the whole-set checks pass.
 */
#include "znft/znft_chunker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/serialize.h"
#include "platform/atomic_file.h"

namespace znft {

namespace {

// Errors in this file are thrown as std::runtime_error, not returned, so callers unwind through
// the RAII guards below.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Any existing path is left as it is; the result of mkdir is not checked here, so a failure only
// shows at the first open of a chunk file inside.
void make_dir_if_missing(const std::string& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) ::mkdir(dir.c_str(), 0700);
}

// A descriptor closed when the scope ends.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // False when the kernel reports a failure of the data written.
    bool close() {
        // A negative descriptor means already closed or never opened, so the destructor can call
        // this again after an explicit close without closing twice.
        if (fd_ < 0) return true;
        const int r = ::close(fd_);
        fd_ = -1;
        return r == 0;
    }

private:
    int fd_;
};

}  // namespace

// Index 7 in "d" gives "d/chunk_00000007.bin"; indexes above eight digits give longer names, and
// the largest uint32 (ten digits) still fits in the 16-byte buffer.
std::string chunk_filename(const std::string& chunks_dir, uint32_t index) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08u", static_cast<unsigned>(index));
    return chunks_dir + "/chunk_" + digits + ".bin";
}

// needed is the ceiling of file_size / chunk_size: 10 bytes in chunks of 4 need 2 + 1 = 3 chunks,
// and an empty file must announce 0.
bool announced_sizes_valid(uint64_t file_size, uint32_t total_chunks, uint32_t chunk_size) {
    if (chunk_size == 0 || chunk_size > kChunkSize || total_chunks > kMaxChunks) return false;
    const uint64_t needed = file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
    return needed == total_chunks;
}

// With file_size 10 and chunk_size 4, index 2 starts at 8 and holds min(4, 2) = 2 plaintext bytes
// plus the GCM tag; an index past the end is expected to be a tag alone.
uint64_t expected_ciphertext_size(uint64_t file_size, uint32_t chunk_size, uint32_t index) {
    const uint64_t start = static_cast<uint64_t>(index) * chunk_size;
    const uint64_t plain = start >= file_size ? 0 : std::min<uint64_t>(chunk_size, file_size - start);
    return plain + crypto::kGcmTagSize;
}

namespace {
// A size of 0 means reading stopped past the limit without knowing the real size, so the message
// says "more than" the limit.
std::string too_large_text(const std::string& path, uint64_t size) {
    const std::string held = size ? std::to_string(size) : "more than " + std::to_string(kMaxFileSize);
    return "File too large: " + path + " (" + held + " bytes; at most " + std::to_string(kMaxFileSize) + ")";
}
}  // namespace

FileTooLarge::FileTooLarge(const std::string& p, uint64_t s)
    : std::runtime_error(too_large_text(p, s)), path(p), size(s) {}

// The size comes from stat without opening the file; a negative st_size counts as a failure to
// stat.
uint64_t FileChunker::get_file_size(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) fail("Cannot stat file: " + path);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxFileSize) throw FileTooLarge(path, size);
    return size;
}

// Both '/' and '\' count as separators; a path ending in one gives an empty name.
std::string FileChunker::extract_filename(const std::string& path) {
    const size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Reads the whole file into memory in 64 KiB blocks and encrypts it in one pass; the plaintext
// buffer is wiped on every exit, normal or thrown.
std::vector<ChunkData> FileChunker::chunk_and_encrypt(const std::string& path, const Bytes& file_key,
                                                      uint32_t chunk_size) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) fail("Cannot open file: " + path);
    Bytes data;
    struct stat st{};
    if (::fstat(::fileno(f.get()), &st) == 0 && st.st_size > 0)
        data.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kMaxFileSize)));
    uint8_t block[1 << 16];
    for (;;) {
        const size_t n = std::fread(block, 1, sizeof block, f.get());
        if (n > 0) {
            // More than a transfer can announce: refuse rather than read on.
            if (data.size() + n > kMaxFileSize) {
                crypto::wipe_whole(data);
                throw FileTooLarge(path, 0);
            }
            data.insert(data.end(), block, block + n);
        }
        // fread returns a short count only at end of file or on an error, so either ends the loop
        // and ferror below tells which.
        if (n < sizeof block) break;
    }
    const bool read_failed = std::ferror(f.get()) != 0;
    crypto::wipe_first(block, sizeof block);
    f.reset();
    if (read_failed) {
        crypto::wipe_whole(data);
        fail("Cannot read file: " + path);
    }
    try {
        std::vector<ChunkData> chunks = chunk_and_encrypt_data(data, file_key, chunk_size);
        crypto::wipe_whole(data);
        return chunks;
    } catch (...) {
        crypto::wipe_whole(data);
        throw;
    }
}

// The key size is checked before the empty case, so a wrong key throws even for empty data. 10
// bytes with chunk_size 4 give count 3, the last chunk holding 2 plaintext bytes; chunk.size is
// the ciphertext length, tag included.
std::vector<ChunkData> FileChunker::chunk_and_encrypt_data(const Bytes& data, const Bytes& file_key,
                                                           uint32_t chunk_size) {
    if (file_key.size() != crypto::kFileKeySize) fail("chunk_and_encrypt_data: file_key must be 32 bytes");
    std::vector<ChunkData> chunks;
    if (data.empty() || chunk_size == 0) return chunks;
    const uint64_t count = (static_cast<uint64_t>(data.size()) + chunk_size - 1) / chunk_size;
    // Each index must fit the uint32 the chunk and its cipher nonce use.
    if (count > 0xFFFFFFFFull) fail("chunk_and_encrypt_data: too many chunks");
    chunks.reserve(static_cast<size_t>(count));
    crypto::ChunkCipher cipher(file_key);
    for (uint64_t i = 0; i < count; ++i) {
        const size_t begin = static_cast<size_t>(i * chunk_size);
        const size_t n = std::min(data.size() - begin, static_cast<size_t>(chunk_size));
        ChunkData chunk;
        chunk.index = static_cast<uint32_t>(i);
        chunk.ciphertext.resize(n + crypto::kGcmTagSize);
        cipher.encrypt(chunk.index, data.data() + begin, n, chunk.ciphertext.data());
        chunk.size = static_cast<uint32_t>(chunk.ciphertext.size());
        chunk.hash = crypto::sha256(chunk.ciphertext);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// The hash is over the ciphertexts concatenated in list order, so the same chunks in another order
// give another hash.
Hash32 FileChunker::compute_ciphertext_hash(const std::vector<ChunkData>& chunks) {
    // Incremental: the list can hold gigabytes, which are not copied into one buffer.
    crypto::Sha256 hash;
    for (const ChunkData& c : chunks) hash.update(c.ciphertext.data(), c.ciphertext.size());
    return hash.finish();
}

Hash32 FileChunker::merkle_pair(const Hash32& left, const Hash32& right) {
    uint8_t both[64];
    std::memcpy(both, left.data(), 32);
    std::memcpy(both + 32, right.data(), 32);
    return crypto::sha256(both, sizeof both);
}

// An odd last node is paired with itself: leaves A, B, C give H(H(A,B), H(C,C)). A single leaf is
// the root unhashed; an empty list gives the SHA-256 of nothing.
Hash32 FileChunker::compute_merkle_root(const std::vector<Hash32>& leaves) {
    if (leaves.empty()) return crypto::sha256(nullptr, 0);
    std::vector<Hash32> level = leaves;
    while (level.size() > 1) {
        std::vector<Hash32> next;
        next.reserve((level.size() + 1) / 2);
        for (size_t i = 0; i < level.size(); i += 2) {
            const Hash32& right = i + 1 < level.size() ? level[i + 1] : level[i];
            next.push_back(merkle_pair(level[i], right));
        }
        level.swap(next);
    }
    return level[0];
}

// At each level the low bit of the index says whether the running hash is the right child; the
// number of siblings sets the depth and total is not used. For leaf C at index 2 of A, B, C the
// siblings are C then H(A,B): H(C,C), then H(H(A,B), H(C,C)).
bool FileChunker::verify_merkle_proof(const Hash32& leaf, uint32_t leaf_index, uint32_t /*total*/,
                                      const Hash32& root, const std::vector<Hash32>& siblings) {
    Hash32 h = leaf;
    uint32_t index = leaf_index;
    for (const Hash32& sibling : siblings) {
        h = (index & 1) ? merkle_pair(sibling, h) : merkle_pair(h, sibling);
        index >>= 1;
    }
    return h == root;
}

bool FileChunker::verify_chunk_hash(const Bytes& ciphertext, const Hash32& expected) {
    return crypto::sha256(ciphertext) == expected;
}

// Decrypting checks the GCM tag; the plaintext is wiped at once and any exception counts as
// failure.
bool FileChunker::verify_chunk_auth(const ChunkData& chunk, const Bytes& file_key) {
    try {
        Bytes plain = crypto::decrypt_chunk(file_key, chunk.ciphertext, chunk.index);
        crypto::wipe_whole(plain);
        return true;
    } catch (...) {
        return false;
    }
}

// O_TRUNC writes over an older file of the same index; the close result is checked because some
// write errors are reported only there.
void FileChunker::save_chunk(const std::string& chunks_dir, const ChunkData& chunk) {
    make_dir_if_missing(chunks_dir);
    const std::string path = chunk_filename(chunks_dir, chunk.index);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("Cannot save chunk: " + path);
    uint8_t head[8];
    zelmor::store_u32_be(head, chunk.index);
    zelmor::store_u32_be(head + 4, chunk.size);
    // A full disk must not leave a chunk file that looks saved.
    if (!zelmor::platform::write_fully(fd.get(), head, sizeof head) ||
        !zelmor::platform::write_fully(fd.get(), chunk.ciphertext.data(), chunk.ciphertext.size()) ||
        !zelmor::platform::write_fully(fd.get(), chunk.hash.data(), chunk.hash.size()) || !fd.close())
        fail("Cannot save chunk: " + path);
}

namespace {

// The most a chunk file is read into memory for without looking at its length first.
constexpr uint32_t kTrustedCiphertext = 1u << 20;

// Reads up to n bytes, fewer only at the end of the file or on an error.
size_t read_up_to(int fd, uint8_t* out, size_t n) {
    // Partial reads are continued and EINTR retried; end of file (0) or any other error stops with
    // the count read so far.
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Reads the chunk file of `index`: its 8-byte head into body, then the
// ciphertext and hash after it. The sizes are checked against max_ciphertext
// and the file's length before the buffer grows.
size_t read_body(const std::string& path, uint32_t index, uint32_t max_ciphertext, Bytes& buffer, size_t offset) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw ChunkLoadError(index, "Cannot load chunk: " + path);
    uint8_t head[kChunkHeaderSize];
    if (read_up_to(fd.get(), head, sizeof head) != sizeof head)
        throw ChunkLoadError(index, "Chunk file too short: " + path);
    const uint32_t size = zelmor::read_u32_be(head + 4);
    // max_ciphertext is the caller's bound; load_chunk passes UINT32_MAX, so only the file-length
    // check below limits it.
    if (size > max_ciphertext) throw ChunkLoadError(index, "Chunk ciphertext truncated: " + path);
    // A size no chunk of ours reaches is believed only once the file is seen to hold it; a smaller one is
    // read as it is, the short read telling what is missing (no stat per chunk sent).
    if (size > kTrustedCiphertext) {
        struct stat st{};
        const uint64_t file_size =
            ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        if (file_size < sizeof head + static_cast<uint64_t>(size))
            throw ChunkLoadError(index, "Chunk ciphertext truncated: " + path);
    }
    // length is the head, the ciphertext and the hash. The buffer only grows, so it can be reused
    // with offsets to hold several chunk files back to back.
    const size_t length = kChunkFileOverhead + size;
    if (buffer.size() < offset + length) buffer.resize(offset + length);
    uint8_t* body = buffer.data() + offset;
    std::memcpy(body, head, sizeof head);
    // One read for the ciphertext and the hash; a short one says which is missing.
    const size_t got = read_up_to(fd.get(), body + sizeof head, static_cast<size_t>(size) + 32);
    // Fewer than size bytes means the ciphertext itself is short; between size and size + 32 only
    // the hash is short. Bytes past the hash are not read.
    if (got < size) throw ChunkLoadError(index, "Chunk ciphertext truncated: " + path);
    if (got < static_cast<size_t>(size) + 32) throw ChunkLoadError(index, "Chunk hash missing: " + path);
    return length;
}

}  // namespace

// Index and size are taken from the file's own head; they are not compared here with the index
// that was asked for.
ChunkData FileChunker::load_chunk(const std::string& chunks_dir, uint32_t index) {
    Bytes body;
    const size_t length = read_body(chunk_filename(chunks_dir, index), index, UINT32_MAX, body, 0);
    ChunkData chunk;
    chunk.index = zelmor::read_u32_be(body.data());
    chunk.size = zelmor::read_u32_be(body.data() + 4);
    chunk.ciphertext.assign(body.begin() + kChunkHeaderSize, body.begin() + static_cast<long>(length - 32));
    std::memcpy(chunk.hash.data(), body.data() + length - 32, 32);
    return chunk;
}

// Leaves the chunk file's raw bytes, head included, in the buffer at offset, for passing on
// without parsing.
size_t FileChunker::read_chunk_body(const std::string& chunks_dir, uint32_t index, uint32_t max_ciphertext,
                                    Bytes& buffer, size_t offset) {
    return read_body(chunk_filename(chunks_dir, index), index, max_ciphertext, buffer, offset);
}

void FileChunker::make_chunks_dir(const std::string& chunks_dir) { make_dir_if_missing(chunks_dir); }

void FileChunker::save_chunk_body(const std::string& chunks_dir, uint32_t index, const uint8_t* body,
                                  size_t length) {
    const std::string path = chunk_filename(chunks_dir, index);
    // A new file needs no cut. One that was there already is written over
    // and cut to this length: a chunk received again rewrites its file
    // without freeing and reallocating it.
    int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only EEXIST counts as existing; any other open failure leaves opened negative and is caught
    // by the check below.
    const bool existed = opened < 0 && errno == EEXIST;
    if (existed) opened = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    Fd fd(opened);
    // A full disk must not leave a chunk file that looks saved.
    if (fd.get() < 0 || !zelmor::platform::write_fully(fd.get(), body, length) ||
        (existed && ::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) || !fd.close())
        fail("Cannot save chunk: " + path);
}

// Streams the file one chunk of plaintext at a time; summary.total_chunks is also the index of the
// chunk being built, and summary.file_size counts plaintext bytes.
ChunkSetSummary FileChunker::chunk_file_to_dir(const std::string& path, const Bytes& file_key, uint32_t chunk_size,
                                               const std::string& chunks_dir) {
    if (file_key.size() != crypto::kFileKeySize) fail("chunk_and_encrypt_data: file_key must be 32 bytes");
    if (chunk_size == 0) fail("chunk_file_to_dir: chunk size 0");
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) fail("Cannot open file: " + path);
    crypto::ChunkCipher cipher(file_key);
    crypto::Sha256 set_hash;
    crypto::Sha256 chunk_hash;
    ChunkSetSummary summary;
    std::vector<Hash32> leaves;
    Bytes plain(chunk_size);
    // The chunk file is built in place: the ciphertext goes straight behind
    // its 8-byte head, the hash after it.
    Bytes body(kChunkFileOverhead + chunk_size + crypto::kGcmTagSize);
    // Nothing is left behind when the file cannot be chunked, and no
    // plaintext stays in memory however the loop ends.
    struct Undo {
        const std::string& dir;
        const ChunkSetSummary& done;
        Bytes& plain;
        bool armed = true;
        // total_chunks + 1 also covers a chunk being written when the failure struck: a throw
        // while saving chunk 3 leaves total_chunks 3 and removes files 0 to 3.
        ~Undo() {
            crypto::wipe_whole(plain);
            if (armed) FileChunker::remove_chunk_files(dir, done.total_chunks + 1);
        }
    } undo{chunks_dir, summary, plain};
    make_dir_if_missing(chunks_dir);
    for (;;) {
        const size_t n = std::fread(plain.data(), 1, chunk_size, f.get());
        if (n == 0) break;
        // The limit is checked before encrypting, and the Undo guard removes the chunks already
        // written.
        if (summary.file_size + n > kMaxFileSize) throw FileTooLarge(path, 0);
        const size_t size = n + crypto::kGcmTagSize;
        uint8_t* ciphertext = body.data() + kChunkHeaderSize;
        cipher.encrypt(summary.total_chunks, plain.data(), n, ciphertext);
        // The per-chunk hash restarts for each chunk while the set hash runs over all of them.
        chunk_hash.reset();
        chunk_hash.update(ciphertext, size);
        const Hash32 hash = chunk_hash.finish();
        set_hash.update(ciphertext, size);
        zelmor::store_u32_be(body.data(), summary.total_chunks);
        zelmor::store_u32_be(body.data() + 4, static_cast<uint32_t>(size));
        std::memcpy(ciphertext + size, hash.data(), hash.size());
        save_chunk_body(chunks_dir, summary.total_chunks, body.data(), kChunkFileOverhead + size);
        leaves.push_back(hash);
        summary.file_size += n;
        ++summary.total_chunks;
        // A file that is an exact multiple of chunk_size needs one more fread that returns 0: 8
        // bytes in chunks of 4 give two chunks and a third empty read. An empty file gives no
        // chunks.
        if (n < chunk_size) break;
    }
    // A read error throws with the guard still armed, so the chunks written so far are deleted.
    if (std::ferror(f.get()) != 0) fail("Cannot read file: " + path);
    summary.ciphertext_hash = set_hash.finish();
    summary.merkle_root = compute_merkle_root(leaves);
    undo.armed = false;
    return summary;
}

// unlink errors are ignored; rmdir succeeds only if nothing else is left in the folder.
void FileChunker::remove_chunk_files(const std::string& chunks_dir, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) ::unlink(chunk_filename(chunks_dir, i).c_str());
    ::rmdir(chunks_dir.c_str());
}

// An empty list returns false instead of throwing. The set checks use the hashes stored in the
// chunks; add then rechecks each chunk's hash, and chunks are written in list order, each
// decrypted with its own index.
bool FileChunker::reassemble_and_decrypt(const std::vector<ChunkData>& chunks, const Bytes& file_key,
                                         const std::string& output_path, const Hash32& ciphertext_hash,
                                         const Hash32& merkle_root) {
    if (chunks.empty()) return false;
    // The whole-set tests come before the output file is created.
    if (compute_ciphertext_hash(chunks) != ciphertext_hash)
        fail("ciphertext_hash mismatch \xE2\x80\x94 file integrity compromised");
    std::vector<Hash32> leaves;
    leaves.reserve(chunks.size());
    for (const ChunkData& c : chunks) leaves.push_back(c.hash);
    if (compute_merkle_root(leaves) != merkle_root)
        fail("Merkle root mismatch \xE2\x80\x94 chunk set is incomplete or corrupt");
    ChunkAssembler assembler(file_key, ciphertext_hash, merkle_root);
    assembler.open(output_path);
    for (const ChunkData& c : chunks) assembler.add(c.ciphertext.data(), c.ciphertext.size(), c.hash, c.index, false);
    assembler.finish(output_path);
    return true;
}

// ---- ChunkAssembler -----------------------------------------------------------

ChunkAssembler::ChunkAssembler(const Bytes& file_key, const Hash32& ciphertext_hash, const Hash32& merkle_root)
    : expected_hash_(ciphertext_hash), expected_root_(merkle_root) {
    // A key of the wrong size fails the first chunk, as decrypting it would.
    if (file_key.size() == crypto::kFileKeySize) cipher_ = std::make_unique<crypto::ChunkCipher>(file_key);
}

// plain_ can still hold the last decrypted bytes if add left early, so it is wiped here.
ChunkAssembler::~ChunkAssembler() { crypto::wipe_whole(plain_); }

// The output goes to a temporary file; the real name is taken only in finish.
void ChunkAssembler::open(const std::string& output_path) {
    file_ = std::make_unique<zelmor::platform::AtomicFile>();
    if (!file_->open(output_path, 0600, zelmor::platform::kNoSizeCap, kTempStem))
        fail("Cannot create output file: " + output_path);
}

// The set hash and the leaf list take every chunk, even after a failure, so finish can compare the
// whole set. hash_checked true skips recomputing a hash the caller already checked.
void ChunkAssembler::add(const uint8_t* ciphertext, size_t size, const Hash32& hash, uint32_t index,
                         bool hash_checked) {
    set_hash_.update(ciphertext, size);
    leaves_.push_back(hash);
    // After the first failure only the whole-set tests go on, which decide
    // what is reported.
    if (!failure_.empty()) return;
    if (!hash_checked && crypto::sha256(ciphertext, size) != hash) {
        failure_ = "Chunk " + std::to_string(index) + " hash mismatch";
        return;
    }
    // cipher_ is null when the key had the wrong size, as set in the constructor.
    if (!cipher_) {
        failure_ = "AES-256-GCM dec: key must be 32 bytes";
        return;
    }
    if (size < crypto::kGcmTagSize) {
        failure_ = "AES-256-GCM dec: ciphertext too short";
        return;
    }
    const size_t body = size - crypto::kGcmTagSize;
    // plain_ grows to the largest chunk seen and is reused; each chunk's plaintext is wiped right
    // after it is appended.
    if (plain_.size() < body) plain_.resize(body);
    if (!cipher_->decrypt(index, ciphertext, size, plain_.data())) {
        failure_ = "AES-256-GCM authentication failed (tag mismatch)";
        return;
    }
    const bool written = file_ && file_->append(plain_.data(), body);
    crypto::wipe_first(plain_.data(), body);
    if (!written) failure_ = "Cannot write output file: " + (file_ ? file_->temp_path() : std::string());
}

// The whole-set checks come first, so a wrong or incomplete set is reported before any per-chunk
// failure; only then is the first recorded failure thrown.
void ChunkAssembler::finish(const std::string& output_path) {
    if (set_hash_.finish() != expected_hash_) fail("ciphertext_hash mismatch \xE2\x80\x94 file integrity compromised");
    if (FileChunker::compute_merkle_root(leaves_) != expected_root_)
        fail("Merkle root mismatch \xE2\x80\x94 chunk set is incomplete or corrupt");
    if (!failure_.empty()) {
        // The temporary's name means nothing to the user: name the output.
        if (failure_.rfind("Cannot write output file: ", 0) == 0) fail("Cannot write output file: " + output_path);
        fail(failure_);
    }
    if (!file_ || !file_->is_open()) fail("Cannot create output file: " + output_path);
    // The final name is taken only now, and never over anything already there.
    if (!file_->commit_as(output_path, false)) {
        if (file_->error() == "name taken") fail("Cannot create output file: " + output_path);
        fail("Cannot write output file: " + output_path);
    }
}

}  // namespace znft
