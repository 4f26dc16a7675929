// Block files: append-only sequences of length-prefixed serialised blocks, one file per 1,000 heights.
#include "chain/blockchain.h"
#include "chain/chain_format.h"
#include "core/consensus.h"
#include "core/log_line.h"

#include <leveldb/env.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace zelmor {

using namespace chainfmt;

namespace {

// A name read back from the store is used as a path only in this form, so a damaged or crafted index
// record cannot point the node at another file.
bool is_block_file_name(const std::string& name) {
    if (name.size() < 12 || name.compare(0, 3, "blk") != 0 || name.compare(name.size() - 4, 4, ".dat") != 0) {
        return false;
    }
    for (size_t i = 3; i < name.size() - 4; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

bool read_exact(std::ifstream& in, void* buf, size_t n) {
    in.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
}

// Size of an open file, leaving the read position where it was; 0 when it cannot be told.
uint64_t stream_size(std::ifstream& in) {
    const std::streampos here = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(here);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// A record's bytes are allocated only once the file is known to hold them: a length prefix claiming
// megabytes in front of a few bytes (a torn append, a damaged or crafted file) costs the reader nothing.
bool record_fits(uint64_t file_size, uint64_t record_start, uint32_t length) {
    return length <= kMaxBlockRecord && record_start + kRecordLengthSize + length <= file_size;
}

// End of the last whole record: a record whose length prefix or bytes run past the end of the file is the
// remains of an interrupted append. Whole records are never cut, whatever they hold.
uint64_t whole_records_end(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return 0;
    uint64_t pos = 0;
    while (pos + kRecordLengthSize <= size) {
        uint8_t len[kRecordLengthSize];
        in.seekg(static_cast<std::streamoff>(pos));
        if (!read_exact(in, len, sizeof len)) break;
        const uint32_t n = read_u32_le(len);
        if (pos + kRecordLengthSize + n > size) break;
        pos += kRecordLengthSize + n;
    }
    return pos;
}

}  // namespace

std::string block_file_name(uint32_t height) {
    char name[32];
    std::snprintf(name, sizeof name, "blk%05u.dat", height / kBlocksPerFile);
    return name;
}

BlockIndex index_entry_for(const Block& block, const BlockIndex& parent) {
    BlockIndex entry;
    entry.hash = block.get_hash();
    entry.prev_hash = block.header.prev_block_hash;
    entry.height = block.height;
    entry.timestamp = block.header.timestamp;
    entry.bits = block.header.bits;
    entry.chain_work = parent.chain_work + difficulty::work_from_bits(block.header.bits);
    entry.file = block_file_name(block.height);
    return entry;
}

bool Blockchain::save_block_to_disk(const Block& block, const std::vector<uint8_t>* given) {
    const std::string name = block_file_name(block.height);
    const std::string path = data_dir + "/" + name;

    auto known_end = file_ends.find(name);
    if (known_end == file_ends.end()) {
        // First append to this file since start-up: the last whole record ends where the next one starts.
        known_end = file_ends.emplace(name, whole_records_end(path)).first;
    }
    const uint64_t offset = known_end->second;
    // Bytes past the last whole record are a torn append (a crash, or a failed write whose cut did not
    // succeed); the new record must follow the last whole one, or every read would stop at the torn bytes.
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > offset) {
        std::filesystem::resize_file(path, offset, ec);
        if (ec) {
            log_line(std::cerr, "[Blockchain] ERROR: Failed to write block file: ", path, " (", ec.message(), ")");
            return false;
        }
    }

    std::vector<uint8_t> made;
    if (!given) made = block.serialize();
    const std::vector<uint8_t>& bytes = given ? *given : made;
    leveldb::WritableFile* raw = nullptr;
    leveldb::Status status = env.files->NewAppendableFile(path, &raw);
    if (!status.ok()) {
        log_line(std::cerr, "[Blockchain] ERROR: Failed to open block file for writing: ", path);
        return false;
    }
    std::unique_ptr<leveldb::WritableFile> out(raw);
    uint8_t len[kRecordLengthSize];
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    for (size_t i = 0; i < kRecordLengthSize; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
    status = out->Append(leveldb::Slice(reinterpret_cast<const char*>(len), sizeof len));
    if (status.ok()) status = out->Append(leveldb::Slice(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (status.ok()) status = out->Close();
    out.reset();  // closed before any cut, so no buffered byte lands behind it
    if (!status.ok()) {
        // A partial record would hide every later append from a reader; take it back.
        std::filesystem::resize_file(path, offset, ec);
        log_line(std::cerr, "[Blockchain] ERROR: Failed to write block file: ", path, " (", status.ToString(), ")");
        return false;
    }
    known_end->second = offset + kRecordLengthSize + n;
    // A block stored twice is read from its first record.
    std::lock_guard<std::mutex> lock(offsets_mutex);
    block_offsets.emplace(block.get_hash(), offset);
    return true;
}

void Blockchain::erase_block_from_file(const uint256& hash, const std::string& file) {
    {
        std::lock_guard<std::mutex> lock(offsets_mutex);
        block_offsets.erase(hash);
    }
    if (!is_block_file_name(file)) return;
    const std::string path = data_dir + "/" + file;
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!io) return;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return;
    // The length prefixes stay, so scans still step over the record; a zero header hashes to no block.
    static const uint8_t zeros[kBlockHeaderSize] = {};
    uint64_t pos = 0;
    std::vector<uint8_t> header(kBlockHeaderSize);
    while (pos + kRecordLengthSize <= size) {
        uint8_t len[kRecordLengthSize];
        io.seekg(static_cast<std::streamoff>(pos));
        io.read(reinterpret_cast<char*>(len), sizeof len);
        if (!io) break;
        const uint64_t n = read_u32_le(len);
        if (pos + kRecordLengthSize + n > size) break;
        if (n >= kBlockHeaderSize) {
            io.read(reinterpret_cast<char*>(header.data()), kBlockHeaderSize);
            if (!io) break;
            if (hash_header(header.data()) == hash) {
                io.seekp(static_cast<std::streamoff>(pos + kRecordLengthSize));
                io.write(reinterpret_cast<const char*>(zeros), sizeof zeros);
                if (!io) {
                    log_line(std::cerr, "[Blockchain] ERROR: Failed to erase a block record in ", path);
                    return;
                }
            }
        }
        pos += kRecordLengthSize + n;
    }
    io.flush();
}

// Opens the record at `offset` of a block file: its length when the whole record lies within the file, with
// `in` placed at the record's first byte.
static std::optional<uint32_t> open_record(std::ifstream& in, const std::string& path, uint64_t offset) {
    in.open(path, std::ios::binary);
    if (!in) return std::nullopt;
    const uint64_t size = stream_size(in);
    in.seekg(static_cast<std::streamoff>(offset));
    uint8_t len[kRecordLengthSize];
    if (!read_exact(in, len, sizeof len)) return std::nullopt;
    const uint32_t n = read_u32_le(len);
    if (!record_fits(size, offset, n)) return std::nullopt;
    return n;
}

std::optional<Block> Blockchain::read_block_at(const std::string& path, uint64_t offset, const uint256& hash) const {
    std::ifstream in;
    const std::optional<uint32_t> n = open_record(in, path, offset);
    if (!n) return std::nullopt;
    std::vector<uint8_t> bytes(*n);
    if (!read_exact(in, bytes.data(), *n)) return std::nullopt;
    try {
        Block block = Block::deserialize(bytes);
        if (block.get_hash() == hash) return block;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<BlockHeader> Blockchain::read_header_at(const std::string& path, uint64_t offset,
                                                     const uint256& hash) const {
    std::ifstream in;
    const std::optional<uint32_t> n = open_record(in, path, offset);
    if (!n || *n < kBlockHeaderSize) return std::nullopt;
    std::vector<uint8_t> bytes(kBlockHeaderSize);
    if (!read_exact(in, bytes.data(), bytes.size()) || hash_header(bytes.data()) != hash) return std::nullopt;
    uint64_t at = 0;
    return BlockHeader::deserialize(bytes, at);
}

std::optional<Block> Blockchain::scan_block_file(const std::string& path, const uint256& hash) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log_line(std::cerr, "[Blockchain] ERROR: Cannot open block file: ", path);
        return std::nullopt;
    }
    bool index_offsets = false;
    {
        std::lock_guard<std::mutex> lock(offsets_mutex);
        index_offsets = scanned_files.insert(path).second;
    }
    const uint64_t size = stream_size(in);
    uint64_t pos = 0;
    std::optional<Block> found;
    while (in.peek() != std::char_traits<char>::eof()) {
        uint8_t len[kRecordLengthSize];
        if (!read_exact(in, len, sizeof len)) break;
        const uint32_t n = read_u32_le(len);
        if (n > kMaxBlockRecord) {
            if (!found) log_line(std::cerr, "[Blockchain] ERROR: Invalid block size read from disk: ", n);
            return found;
        }
        if (!record_fits(size, pos, n)) break;  // a torn record at the end
        std::vector<uint8_t> bytes(n);
        if (!read_exact(in, bytes.data(), n)) break;
        // The block id is the hash of the record's first 84 bytes, so records are told apart without
        // parsing them; one pass over a file records where every block in it starts, and later reads seek.
        if (n >= kBlockHeaderSize) {
            const uint256 h = hash_header(bytes.data());
            if (index_offsets) {
                std::lock_guard<std::mutex> lock(offsets_mutex);
                block_offsets.emplace(h, pos);
            }
            if (!found && h == hash) {
                try {
                    found = Block::deserialize(bytes);
                    if (!index_offsets) return found;
                } catch (const std::exception&) {
                    // A damaged record with a sound length prefix does not hide the records after it.
                }
            }
        }
        pos += kRecordLengthSize + n;
    }
    return found;
}

std::optional<Block> Blockchain::load_block_from_disk(const uint256& hash) const {
    auto it = block_index.find(hash);
    if (it == block_index.end()) {
        log_line(std::cerr, "[Blockchain] Block hash not found in index: ", hash.to_hex());
        return std::nullopt;
    }
    if (!is_block_file_name(it->second.file)) {
        log_line(std::cerr, "[Blockchain] ERROR: Invalid block file name in index: ", it->second.file);
        return std::nullopt;
    }
    const std::string path = data_dir + "/" + it->second.file;
    std::optional<uint64_t> offset;
    {
        std::lock_guard<std::mutex> lock(offsets_mutex);
        if (auto known = block_offsets.find(hash); known != block_offsets.end()) offset = known->second;
    }
    if (offset) {
        if (auto block = read_block_at(path, *offset, hash)) return block;
    }
    return scan_block_file(path, hash);
}

std::optional<Blockchain::BlockPlace> Blockchain::locate_indexed_block(const uint256& hash,
                                                                       uint64_t* generation) const {
    std::shared_lock<platform::RwLock> lock(view_lock);
    if (generation) *generation = block_cache.generation();
    auto it = block_index.find(hash);
    if (it == block_index.end() || !is_block_file_name(it->second.file)) return std::nullopt;
    BlockPlace place{data_dir + "/" + it->second.file, std::nullopt};
    std::lock_guard<std::mutex> offsets(offsets_mutex);
    if (auto known = block_offsets.find(hash); known != block_offsets.end()) place.offset = known->second;
    return place;
}

std::optional<Block> Blockchain::read_indexed_block(const uint256& hash, uint64_t* generation) const {
    const std::optional<BlockPlace> place = locate_indexed_block(hash, generation);
    if (!place) return std::nullopt;
    // Records are only ever appended after the last whole one, and a torn or erased record reads as no block,
    // so a file can be read and scanned while blocks are written: no chain lock is needed.
    if (place->offset) {
        if (std::optional<Block> block = read_block_at(place->path, *place->offset, hash)) return block;
    }
    return scan_block_file(place->path, hash);
}

std::optional<BlockHeader> Blockchain::get_block_header(const uint256& hash) const {
    if (std::shared_ptr<const Block> hit = block_cache.find(hash)) return hit->header;
    const std::optional<BlockPlace> place = locate_indexed_block(hash, nullptr);
    if (!place) return std::nullopt;
    if (place->offset) {
        if (std::optional<BlockHeader> header = read_header_at(place->path, *place->offset, hash)) return header;
    }
    // Where the record lies is not known (or it moved): the scan that finds the block notes where each record
    // of its file starts, so the next header read seeks.
    std::optional<Block> block = scan_block_file(place->path, hash);
    if (!block) return std::nullopt;
    return block->header;
}

std::shared_ptr<const Block> Blockchain::get_block_shared(const uint256& hash) const {
    if (std::shared_ptr<const Block> hit = block_cache.find(hash)) return hit;
    uint64_t generation = 0;
    std::optional<Block> block = read_indexed_block(hash, &generation);
    if (!block) return nullptr;
    // The ids are cached inside the objects; fill them before the block is shared.
    block->get_hash();
    for (const Transaction& tx : block->transactions) tx.get_txid();
    const size_t bytes = block->memory_usage();
    auto shared = std::make_shared<const Block>(std::move(*block));
    block_cache.insert(hash, shared, bytes, generation);
    return shared;
}

std::optional<Block> Blockchain::load_block_from_file(const std::string& path, uint32_t index) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const uint64_t size = stream_size(in);
    uint64_t pos = 0;
    uint8_t len[kRecordLengthSize];
    for (uint32_t i = 0; i < index; ++i) {
        if (!read_exact(in, len, sizeof len)) return std::nullopt;
        pos += kRecordLengthSize + read_u32_le(len);
        if (pos > size) return std::nullopt;
        in.seekg(static_cast<std::streamoff>(pos));
    }
    if (!read_exact(in, len, sizeof len)) return std::nullopt;
    const uint32_t n = read_u32_le(len);
    if (!record_fits(size, pos, n)) return std::nullopt;
    std::vector<uint8_t> bytes(n);
    if (!read_exact(in, bytes.data(), n)) return std::nullopt;
    try {
        return Block::deserialize(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace zelmor
