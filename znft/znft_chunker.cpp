#include "znft/znft_chunker.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace znft {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

void put_u32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | static_cast<uint32_t>(in[3]);
}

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
        if (fd_ < 0) return true;
        const int r = ::close(fd_);
        fd_ = -1;
        return r == 0;
    }

private:
    int fd_;
};

bool write_fully(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Moves `from` to `to` unless `to` exists (a file, a directory or a link,
// which is never followed). Falls back to link + unlink on file systems
// without RENAME_NOREPLACE.
bool rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

std::string parent_dir(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string chunk_filename(const std::string& chunks_dir, uint32_t index) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08u", static_cast<unsigned>(index));
    return chunks_dir + "/chunk_" + digits + ".bin";
}

bool announced_sizes_valid(uint64_t file_size, uint32_t total_chunks, uint32_t chunk_size) {
    if (chunk_size == 0 || chunk_size > kChunkSize || total_chunks > kMaxChunks) return false;
    const uint64_t needed = file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
    return needed == total_chunks;
}

uint64_t expected_ciphertext_size(uint64_t file_size, uint32_t chunk_size, uint32_t index) {
    const uint64_t start = static_cast<uint64_t>(index) * chunk_size;
    const uint64_t plain = start >= file_size ? 0 : std::min<uint64_t>(chunk_size, file_size - start);
    return plain + crypto::kGcmTagSize;
}

uint64_t FileChunker::get_file_size(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxFileSize)
        fail("Cannot stat file: " + path);
    return static_cast<uint64_t>(st.st_size);
}

std::string FileChunker::extract_filename(const std::string& path) {
    const size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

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
                crypto::secure_zero(data);
                fail("Cannot stat file: " + path);
            }
            data.insert(data.end(), block, block + n);
        }
        if (n < sizeof block) break;
    }
    const bool read_failed = std::ferror(f.get()) != 0;
    crypto::secure_zero(block, sizeof block);
    f.reset();
    if (read_failed) {
        crypto::secure_zero(data);
        fail("Cannot read file: " + path);
    }
    try {
        std::vector<ChunkData> chunks = chunk_and_encrypt_data(data, file_key, chunk_size);
        crypto::secure_zero(data);
        return chunks;
    } catch (...) {
        crypto::secure_zero(data);
        throw;
    }
}

std::vector<ChunkData> FileChunker::chunk_and_encrypt_data(const Bytes& data, const Bytes& file_key,
                                                           uint32_t chunk_size) {
    if (file_key.size() != crypto::kFileKeySize) fail("chunk_and_encrypt_data: file_key must be 32 bytes");
    std::vector<ChunkData> chunks;
    if (data.empty() || chunk_size == 0) return chunks;
    const uint64_t count = (static_cast<uint64_t>(data.size()) + chunk_size - 1) / chunk_size;
    if (count > 0xFFFFFFFFull) fail("chunk_and_encrypt_data: too many chunks");
    chunks.reserve(static_cast<size_t>(count));
    Bytes plain;
    plain.reserve(chunk_size);
    for (uint64_t i = 0; i < count; ++i) {
        const size_t begin = static_cast<size_t>(i * chunk_size);
        const size_t end = std::min(data.size(), begin + static_cast<size_t>(chunk_size));
        plain.assign(data.begin() + static_cast<long>(begin), data.begin() + static_cast<long>(end));
        ChunkData chunk;
        chunk.index = static_cast<uint32_t>(i);
        try {
            chunk.ciphertext = crypto::encrypt_chunk(file_key, plain, chunk.index);
        } catch (...) {
            crypto::secure_zero(plain);
            throw;
        }
        crypto::secure_zero(plain);
        chunk.size = static_cast<uint32_t>(chunk.ciphertext.size());
        chunk.hash = crypto::sha256(chunk.ciphertext);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

Hash32 FileChunker::compute_ciphertext_hash(const std::vector<ChunkData>& chunks) {
    // Incremental: the list can hold gigabytes, which are not copied into one buffer.
    struct CtxFree {
        void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    Hash32 out{};
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("compute_ciphertext_hash: SHA-256 failed");
    for (const ChunkData& c : chunks) {
        if (!c.ciphertext.empty() && EVP_DigestUpdate(ctx.get(), c.ciphertext.data(), c.ciphertext.size()) != 1)
            fail("compute_ciphertext_hash: SHA-256 failed");
    }
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size())
        fail("compute_ciphertext_hash: SHA-256 failed");
    return out;
}

Hash32 FileChunker::merkle_pair(const Hash32& left, const Hash32& right) {
    uint8_t both[64];
    std::memcpy(both, left.data(), 32);
    std::memcpy(both + 32, right.data(), 32);
    return crypto::sha256(both, sizeof both);
}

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

bool FileChunker::verify_chunk_auth(const ChunkData& chunk, const Bytes& file_key) {
    try {
        Bytes plain = crypto::decrypt_chunk(file_key, chunk.ciphertext, chunk.index);
        crypto::secure_zero(plain);
        return true;
    } catch (...) {
        return false;
    }
}

void FileChunker::save_chunk(const std::string& chunks_dir, const ChunkData& chunk) {
    make_dir_if_missing(chunks_dir);
    const std::string path = chunk_filename(chunks_dir, chunk.index);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("Cannot save chunk: " + path);
    uint8_t head[8];
    put_u32(head, chunk.index);
    put_u32(head + 4, chunk.size);
    // A full disk must not leave a chunk file that looks saved.
    if (!write_fully(fd.get(), head, sizeof head) ||
        !write_fully(fd.get(), chunk.ciphertext.data(), chunk.ciphertext.size()) ||
        !write_fully(fd.get(), chunk.hash.data(), chunk.hash.size()) || !fd.close())
        fail("Cannot save chunk: " + path);
}

ChunkData FileChunker::load_chunk(const std::string& chunks_dir, uint32_t index) {
    const std::string path = chunk_filename(chunks_dir, index);
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) fail("Cannot load chunk: " + path);
    uint8_t head[8];
    if (std::fread(head, 1, sizeof head, f.get()) != sizeof head) fail("Chunk file too short: " + path);
    ChunkData chunk;
    chunk.index = get_u32(head);
    chunk.size = get_u32(head + 4);
    struct stat st{};
    const uint64_t file_size = ::fstat(::fileno(f.get()), &st) == 0 && st.st_size > 0
                                   ? static_cast<uint64_t>(st.st_size)
                                   : 0;
    if (file_size < sizeof head + static_cast<uint64_t>(chunk.size)) fail("Chunk ciphertext truncated: " + path);
    chunk.ciphertext.resize(chunk.size);
    if (chunk.size > 0 && std::fread(chunk.ciphertext.data(), 1, chunk.size, f.get()) != chunk.size)
        fail("Chunk ciphertext truncated: " + path);
    if (std::fread(chunk.hash.data(), 1, chunk.hash.size(), f.get()) != chunk.hash.size())
        fail("Chunk hash missing: " + path);
    return chunk;
}

bool FileChunker::reassemble_and_decrypt(const std::vector<ChunkData>& chunks, const Bytes& file_key,
                                         const std::string& output_path, const Hash32& ciphertext_hash,
                                         const Hash32& merkle_root) {
    if (chunks.empty()) return false;
    if (compute_ciphertext_hash(chunks) != ciphertext_hash)
        fail("ciphertext_hash mismatch \xE2\x80\x94 file integrity compromised");
    std::vector<Hash32> leaves;
    leaves.reserve(chunks.size());
    for (const ChunkData& c : chunks) leaves.push_back(c.hash);
    if (compute_merkle_root(leaves) != merkle_root)
        fail("Merkle root mismatch \xE2\x80\x94 chunk set is incomplete or corrupt");

    // The plaintext is written beside the final name under a name of our own,
    // created exclusively and never through a link, and takes the final name
    // only once every chunk has passed.
    const Bytes suffix = crypto::random_bytes(8);
    std::string temp = parent_dir(output_path) + "/.znft-part-";
    for (uint8_t b : suffix) {
        static const char kHex[] = "0123456789abcdef";
        temp += kHex[b >> 4];
        temp += kHex[b & 15];
    }
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("Cannot create output file: " + output_path);
    try {
        for (const ChunkData& c : chunks) {
            if (!verify_chunk_hash(c.ciphertext, c.hash)) fail("Chunk " + std::to_string(c.index) + " hash mismatch");
            Bytes plain = crypto::decrypt_chunk(file_key, c.ciphertext, c.index);
            const bool written = write_fully(fd.get(), plain.data(), plain.size());
            crypto::secure_zero(plain);
            if (!written) fail("Cannot write output file: " + output_path);
        }
        if (::fsync(fd.get()) != 0 || !fd.close()) fail("Cannot write output file: " + output_path);
        if (!rename_no_replace(temp, output_path)) fail("Cannot create output file: " + output_path);
    } catch (...) {
        fd.close();
        ::unlink(temp.c_str());
        throw;
    }
    return true;
}

}  // namespace znft
