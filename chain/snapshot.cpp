// The snapshot file: the derived state of the active chain (unspent outputs, treasury, transaction, address and
// public-key indexes) as of one block, so that start-up need not replay every block.
#include "chain/blockchain.h"
#include "chain/chain_format.h"
#include "core/crypto.h"
#include "core/log_line.h"
#include "core/sha256_stream.h"
#include "platform/memory.h"
#include "platform/writeback.h"

#include <leveldb/env.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zelmor {

using namespace chainfmt;

namespace {

// Thrown out of the walk of the unspent set: a block waits for the lock, or the file refused a write.
struct WalkStopped {};

// How many entries the stream takes between two looks at whether a block waits for the lock.
constexpr uint32_t kYieldCheckInterval = 1024;
// The fewest bytes an unspent entry of the file takes: its outpoint and the length of its output.
constexpr size_t kMinSnapshotEntry = 36 + 4;
// The stream's buffer is hashed and appended to the file each time it holds this much.
constexpr size_t kStreamBuffer = 1 << 20;

// The file's bytes as they are made: gathered in a bounded buffer that the encoders append to and, whenever
// it fills, handed to a thread of the writer's own that hashes it and appends it to the file while the
// encoders fill the other buffer. The whole file is never held in memory, and the walk of the state does not
// wait for the hash or the copy into the file. The sender tells `writeback` (which outlives the writer) what
// the file holds as it goes, so that the data reaches the disk during the walk and the sync after the last
// byte waits only for the tail.
class SnapshotWriter {
public:
    SnapshotWriter(leveldb::WritableFile& file, platform::Writeback& writeback) : file_(file), writeback_(writeback) {
        buf_.reserve(kStreamBuffer + 4096);
        sending_.reserve(kStreamBuffer + 4096);
        sender_ = std::thread([this] { send_loop(); });
    }
    ~SnapshotWriter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        sender_.join();
    }
    SnapshotWriter(const SnapshotWriter&) = delete;
    SnapshotWriter& operator=(const SnapshotWriter&) = delete;

    std::vector<uint8_t>& out() { return buf_; }
    // Hands the buffer over once it is full; false when the file refused a write.
    bool step() { return buf_.size() < kStreamBuffer || send(); }
    // Sends what is held, then the checksum of every byte sent.
    bool finish() {
        if (!send() || !idle()) return false;
        const uint256 sum = digest_.finish();
        buf_.assign(sum.data.begin(), sum.data.end());
        if (!append(buf_)) return false;
        buf_.clear();
        return true;
    }
    uint64_t sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    std::string error() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_.ToString();
    }

private:
    // Waits until the buffer handed over last is in the file; false when the file refused a write.
    bool idle() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !busy_; });
        return status_.ok();
    }
    bool send() {
        if (!idle()) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            buf_.swap(sending_);
            busy_ = true;
        }
        cv_.notify_all();
        buf_.clear();
        return true;
    }
    // Appends `bytes` to the file: the sender's while busy_, else the owner's, never both at once.
    bool append(const std::vector<uint8_t>& bytes) {
        const leveldb::Status status =
            file_.Append(leveldb::Slice(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        if (status.ok()) sent_ += bytes.size();
        return status.ok();
    }
    void send_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            cv_.wait(lock, [this] { return stop_ || busy_; });
            if (!busy_) return;  // stopped with nothing in hand
            lock.unlock();
            digest_.add(sending_.data(), sending_.size());
            if (append(sending_)) {
                appended_ += sending_.size();
                writeback_.written_up_to(appended_);
            }
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    leveldb::WritableFile& file_;
    platform::Writeback& writeback_;  // the sender's
    uint64_t appended_ = 0;           // the sender's
    std::vector<uint8_t> buf_;      // the encoders'
    std::vector<uint8_t> sending_;  // the sender's while busy_
    crypto::Sha256Stream digest_;   // the sender's while busy_
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool busy_ = false;  // sending_ is being hashed and appended
    bool stop_ = false;
    leveldb::Status status_;
    uint64_t sent_ = 0;
    std::thread sender_;
};

// Entries (unspent outputs, index records, key hashes) parsed before they are stored together.
constexpr size_t kLoadBatch = 256;
// Transaction ids of the key hashes' lists parsed before they are stored together.
constexpr size_t kLoadBatchIds = 4096;
// The bytes of a transaction index record, and the fewest of an address index entry of a 20-byte key hash
// (its length, the key and the count of its list): they bound the counts the tables are sized for.
constexpr uint64_t kTxIndexRecord = 32 + 4;
constexpr uint64_t kAddressRecord = 1 + 20 + 4;
// The file is read in pieces of this size.
constexpr size_t kReadPiece = 1 << 20;

bool read_exactly(std::ifstream& file, uint8_t* to, size_t n) {
    file.read(reinterpret_cast<char*>(to), static_cast<std::streamsize>(n));
    return file.gcount() == static_cast<std::streamsize>(n);
}

// A file parsed through a window that is refilled from it as the parser moves on, so that only a piece of
// the file is held at a time. Each read names the bytes it needs at most and parses them with a ByteReader
// over the window; what the reader takes of them is consumed.
class SnapshotReader {
public:
    // `size`: the bytes the file holds, from its current position.
    SnapshotReader(std::ifstream& file, uint64_t size) : file_(file), unread_(size) {
        window_.reserve(kReadPiece);
    }

    // Bytes left to parse.
    uint64_t remaining() const { return window_.size() - pos_ + unread_; }
    // Runs parse(reader) with at least `n` bytes in the reader after its position; false when fewer are
    // left or parse returns false.
    template <typename F>
    bool read(size_t n, F&& parse) {
        if (!fill(n)) return false;
        ByteReader r(window_, pos_);
        const bool ok = parse(r);
        pos_ = r.pos();
        return ok;
    }
    // For a part of unknown length (parse must start from scratch each time it runs): tried on a window
    // that doubles until parse succeeds or holds everything that is left.
    template <typename F>
    bool read_any(F&& parse) {
        for (uint64_t n = 1 << 16;; n *= 2) {
            const uint64_t take = std::min(n, remaining());
            if (!fill(static_cast<size_t>(take))) return false;
            ByteReader r(window_, pos_);
            if (parse(r)) {
                pos_ = r.pos();
                return true;
            }
            if (take == remaining()) return false;
        }
    }
    bool u32(uint32_t& v) {
        return read(4, [&](ByteReader& r) { return r.u32(v); });
    }
    void release() { std::vector<uint8_t>().swap(window_); }

private:
    // The window holds at least n bytes from pos_.
    bool fill(size_t n) {
        const size_t held = window_.size() - pos_;
        if (held >= n) return true;
        if (n - held > unread_) return false;
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
        const size_t add = static_cast<size_t>(std::min<uint64_t>(unread_, std::max(n, kReadPiece) - held));
        window_.resize(held + add);
        if (!read_exactly(file_, window_.data() + held, add)) {
            window_.resize(held);
            unread_ = 0;
            return false;
        }
        unread_ -= add;
        return true;
    }

    std::ifstream& file_;
    std::vector<uint8_t> window_;  // its size is the bytes read into it
    size_t pos_ = 0;
    uint64_t unread_;
};

}  // namespace

uint64_t Blockchain::snapshot_size_estimate() const {
    // An output of the usual kind takes under 80 bytes with its outpoint; each (key, transaction) pair at most
    // its key and an id; a public-key entry an address and a key.
    return 64 + utxo_set.size() * 80 + derived.tx_index.size() * 36 + derived.tx_index.address_pairs() * (25 + 32) +
           derived.pubkey_index.size() * 72 + 1024;
}

Blockchain::SnapshotStream Blockchain::stream_snapshot(leveldb::WritableFile& file, platform::Writeback& writeback,
                                                       bool yield_to_blocks, uint64_t& bytes,
                                                       std::string& err) const {
    SnapshotWriter writer(file, writeback);
    std::vector<uint8_t>& out = writer.out();
    bool abandoned = false;
    bool refused = false;
    // Every so often: a block waiting for the chain lock has it as soon as possible, and the snapshot is
    // streamed again later. Between entries, the buffer goes to the file once it is full.
    uint32_t steps = 0;
    auto next = [&] {
        if (yield_to_blocks && ++steps % kYieldCheckInterval == 0 && blocks_waiting.load() > 0) {
            abandoned = true;
            return false;
        }
        if (!writer.step()) {
            refused = true;
            return false;
        }
        return true;
    };
    auto result = [&] {
        bytes = writer.sent();
        if (abandoned) return SnapshotStream::abandoned;
        err = writer.error();
        return SnapshotStream::failed;
    };
    // Each walk first sorts its whole table (about a third of a second for 10M outputs): that gives way too,
    // or every block that came while a snapshot was due would wait for a sort of the whole set.
    const std::function<void()> poll = [&] {
        if (yield_to_blocks && blocks_waiting.load() > 0) {
            abandoned = true;
            throw WalkStopped{};
        }
    };

    out.insert(out.end(), std::begin(SNAP_MAGIC), std::end(SNAP_MAGIC));
    out.insert(out.end(), derived.chain_state.best_hash.data.begin(), derived.chain_state.best_hash.data.end());
    write_u32_le(out, derived.chain_state.height);
    write_i64_le(out, derived.chain_state.total_supply);

    // The counts go before their entries, so they are taken from the containers; every writer of them holds
    // the chain lock, which is held here, and the walks check them.
    const uint64_t utxo_count = utxo_set.size();
    write_u32_le(out, static_cast<uint32_t>(utxo_count));
    uint64_t walked = 0;
    uint64_t keys = 0;
    const uint64_t key_count = derived.tx_index.address_keys();
    const auto one_output = [&](const OutPoint& outpoint, const TxOut& txout) {
        // The outpoint and the output's length, stored at once: the buffer holds room for them (it is
        // handed over before it fills), so this is a copy, not a growth check per byte.
        const size_t at = out.size();
        out.resize(at + 36 + 4);
        std::memcpy(out.data() + at, outpoint.txid.data.data(), 32);
        store_u32_le(out.data() + at + 32, outpoint.index);
        txout.serialize_to(out);
        store_u32_le(out.data() + at + 36, static_cast<uint32_t>(out.size() - at - 36 - 4));
        ++walked;
        if (!next()) throw WalkStopped{};
    };
    const auto one_transaction = [&](const uint256& txid, uint32_t height) {
        out.insert(out.end(), txid.data.begin(), txid.data.end());
        write_u32_le(out, height);
        return next();
    };
    const auto one_address = [&](const std::vector<uint8_t>& key, const std::vector<uint256>& txids) {
        const uint8_t len = static_cast<uint8_t>(key.size());
        const size_t at = out.size();
        out.resize(at + 1 + len + 4);
        out[at] = len;
        std::memcpy(out.data() + at + 1, key.data(), len);
        store_u32_le(out.data() + at + 1 + len, static_cast<uint32_t>(txids.size()));
        // A busy key's list goes out in pieces, so the buffer stays bounded.
        for (const uint256& txid : txids) {
            const size_t id_at = out.size();
            out.resize(id_at + 32);
            std::memcpy(out.data() + id_at, txid.data.data(), 32);
            if (!writer.step()) {
                refused = true;
                return false;
            }
        }
        ++keys;
        return next();
    };
    // The walks hold no lock of their own, so leaving one by an exception (a block waits) leaves nothing behind.
    try {
        utxo_set.for_each_while_writers_wait(one_output, poll);
        if (walked != utxo_count) {
            err = "the unspent set changed while it was written";
            return SnapshotStream::failed;
        }

        write_i64_le(out, derived.treasury_state.balance);
        write_u32_le(out, derived.treasury_state.last_distribution_height);
        write_i64_le(out, derived.treasury_state.pending_amount);
        write_u8(out, derived.treasury_state.distribution_pending ? 1 : 0);
        write_miner_map(out, derived.treasury_state.miner_blocks);
        write_miner_map(out, derived.treasury_state.distribution_miners);
        if (!next()) return result();

        write_u32_le(out, static_cast<uint32_t>(derived.tx_index.size()));
        if (!derived.tx_index.for_each_transaction(one_transaction, poll)) return result();

        write_u32_le(out, static_cast<uint32_t>(key_count));
        if (!derived.tx_index.for_each_address(one_address, poll)) return result();
    } catch (const WalkStopped&) {
        return result();
    }
    if (keys != key_count) {
        err = "the address index changed while it was written";
        return SnapshotStream::failed;
    }

    write_u32_le(out, static_cast<uint32_t>(derived.pubkey_index.size()));
    for (const auto& [address, pubkey] : derived.pubkey_index) {
        const uint16_t key_len = static_cast<uint16_t>(address.size());
        write_u16_le(out, key_len);
        out.insert(out.end(), address.begin(), address.begin() + key_len);
        const uint8_t value_len = static_cast<uint8_t>(pubkey.size());
        write_u8(out, value_len);
        out.insert(out.end(), pubkey.begin(), pubkey.begin() + value_len);
        if (!next()) return result();
    }
    if (!writer.finish()) return result();
    bytes = writer.sent();
    return SnapshotStream::written;
}

bool Blockchain::save_snapshot() { return make_snapshot(false); }

bool Blockchain::make_snapshot(bool yield_to_blocks) {
    uint64_t number = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(chain_mutex);
        number = ++snapshot_images;
    }
    if (env.snapshot_write_hook) env.snapshot_write_hook(number);

    // Writes take turns, and each streams the state as it is when its turn comes: a later write never holds
    // an older state than an earlier one.
    std::unique_lock<std::mutex> write(snapshot_write_mutex);
    // A snapshot asked for later is on disk already.
    if (number < snapshot_written) return true;

    const std::string path = data_dir + kSnapshotName;
    const std::string tmp = path + kSnapshotTempSuffix;
    auto remove_tmp = [&] {
        if (env.files->FileExists(tmp)) env.files->RemoveFile(tmp);
    };
    uint32_t height = 0;
    uint64_t bytes = 0;
    std::string err;
    while (true) {
        // The snapshot is a shortcut for the next start; the blocks and the store are the chain. A write that
        // would leave less room than its own size again plus a margin is not made, so a small disk fills with
        // blocks, never with snapshots.
        uint64_t estimate = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(chain_mutex);
            height = derived.chain_state.height;
            estimate = snapshot_size_estimate();
        }
        std::error_code ec;
        const std::filesystem::space_info space = std::filesystem::space(data_dir, ec);
        const uint64_t needed = 2 * estimate + kSnapshotSpaceMargin;
        if (env.snapshot_space_checked && !ec && space.available < needed) {
            log_line(std::cerr, "[Blockchain] Snapshot skipped at height ", height, ": ", space.available / 1024,
                     " KB free, the snapshot takes about ", estimate / 1024, " KB and ", (needed - estimate) / 1024,
                     " KB must stay free for blocks");
            // Skipping is the designed answer to a small disk, not a fault: a node there stops cleanly and
            // starts by replay.
            return true;
        }

        // Opened before the chain lock is taken: opening may wait (on a slow or odd file system), and no block
        // waits with it.
        leveldb::WritableFile* raw = nullptr;
        leveldb::Status status = env.files->NewWritableFile(tmp, &raw);
        std::unique_ptr<leveldb::WritableFile> file(raw);
        SnapshotStream streamed = SnapshotStream::failed;
        if (!status.ok()) {
            err = status.ToString();
        } else {
            // The file's handle cannot write its data out early; the same file reached by name can (where it
            // is a regular file on this machine's disk). Ended, without the chain lock, after the stream.
            platform::Writeback writeback(tmp);
            // Only the stream holds the chain lock: the bytes go to the file as they are made. Syncing them, the
            // slow part, holds nothing a reader or the next block needs.
            std::lock_guard<std::recursive_mutex> lock(chain_mutex);
            height = derived.chain_state.height;
            // A throw part-way (no memory for the walk's order, an entry that cannot be encoded) is a failed
            // write like any other: its temporary file goes, and a clean stop reports it instead of dying.
            try {
                streamed = stream_snapshot(*file, writeback, yield_to_blocks, bytes, err);
            } catch (const std::exception& e) {
                err = e.what();
                streamed = SnapshotStream::failed;
            }
        }
        if (streamed == SnapshotStream::written) {
            status = file->Sync();
            if (status.ok()) status = file->Close();
            file.reset();
            if (status.ok()) status = env.files->RenameFile(tmp, path);
            if (status.ok()) {
                // The rename survives a power cut only once the directory is synced. The new file is in place
                // either way, and the old one was whole until it was replaced.
                platform::sync_directory(data_dir.empty() ? "/" : data_dir);
                break;
            }
            err = status.ToString();
            streamed = SnapshotStream::failed;
        }
        file.reset();
        remove_tmp();
        if (streamed == SnapshotStream::failed) {
            log_line(std::cerr, "[Blockchain] Snapshot not written at height ", height, " (", err,
                     "); the previous one stays");
            return false;
        }
        // A block came first, and has the lock. The snapshot is streamed again, of the state then, once blocks
        // pause: while they come one after another (a node catching up) each new attempt would give way to the
        // next block, at the cost of a core. Another write (a clean stop's) may take its turn meanwhile, and
        // then this one is not needed.
        write.unlock();
        if (!wait_for_blocks_to_pause()) return false;  // the chain is closing: a snapshot only asked for is dropped
        write.lock();
        if (number < snapshot_written) return true;
    }
    snapshot_written = number;
    log_line(std::cout, "[Blockchain] Snapshot saved at height ", height, " (", bytes / 1024, " KB)");
    return true;
}

void Blockchain::remove_snapshot_leftover() {
    const std::string tmp = data_dir + kSnapshotName + kSnapshotTempSuffix;
    if (!env.files->FileExists(tmp)) return;
    const leveldb::Status status = env.files->RemoveFile(tmp);
    if (status.ok()) {
        log_line(std::cout, "[Blockchain] Removed an unfinished snapshot file (", tmp, ")");
    } else {
        log_line(std::cerr, "[Blockchain] Cannot remove an unfinished snapshot file: ", status.ToString());
    }
}

void Blockchain::request_snapshot() {
    std::lock_guard<std::mutex> lock(worker_mutex);
    if (worker_stop) return;
    snapshot_requested = true;
    if (!snapshot_worker.joinable()) snapshot_worker = std::thread([this] { worker_loop(); });
    worker_cv.notify_all();
}

void Blockchain::free_in_background(std::vector<Retired>&& leaving) {
    if (leaving.empty()) return;
    std::lock_guard<std::mutex> lock(worker_mutex);
    for (Retired& r : leaving) to_free.push_back(std::move(r));
    leaving.clear();
    if (worker_stop) return;  // freed with the chain
    if (!snapshot_worker.joinable()) snapshot_worker = std::thread([this] { worker_loop(); });
    worker_cv.notify_all();
}

void Blockchain::free_handed_over(std::unique_lock<std::mutex>& lock) {
    if (to_free.empty()) return;
    std::vector<Retired> leaving;
    leaving.swap(to_free);
    lock.unlock();
    leaving.clear();
    // A state of millions of small allocations went at once; without this the process keeps its pages.
    platform::return_free_memory();
    lock.lock();
}

bool Blockchain::wait_for_blocks_to_pause() {
    std::unique_lock<std::mutex> lock(worker_mutex);
    uint64_t seen = blocks_arrived.load();
    auto quiet_since = std::chrono::steady_clock::now();
    while (!worker_stop) {
        // What a reorganisation left behind is not held until the blocks pause.
        free_handed_over(lock);
        const uint64_t arrived = blocks_arrived.load();
        const auto now = std::chrono::steady_clock::now();
        if (arrived != seen || blocks_waiting.load() > 0) {
            seen = arrived;
            quiet_since = now;
        } else if (now - quiet_since >= kSnapshotRetryPause) {
            return true;
        }
        worker_cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return false;
}

void Blockchain::worker_loop() {
    std::unique_lock<std::mutex> lock(worker_mutex);
    while (true) {
        worker_cv.wait(lock, [this] { return worker_stop || snapshot_requested || !to_free.empty(); });
        if (worker_stop) break;
        worker_busy = true;
        free_handed_over(lock);
        if (snapshot_requested && !worker_stop) {
            snapshot_requested = false;
            lock.unlock();
            try {
                make_snapshot(true);
            } catch (const std::exception& e) {
                // Out of memory for the stream's walk, say: the chain goes on without a fresh snapshot.
                log_line(std::cerr, "[Blockchain] Snapshot not written (", e.what(), ")");
            }
            lock.lock();
        }
        worker_busy = false;
        worker_cv.notify_all();
    }
    worker_busy = false;
    worker_cv.notify_all();
}

void Blockchain::wait_for_snapshot_worker() {
    std::unique_lock<std::mutex> lock(worker_mutex);
    worker_cv.wait(lock,
                   [this] { return worker_stop || (!snapshot_requested && to_free.empty() && !worker_busy); });
}

bool Blockchain::try_snapshot_startup(std::string& err) {
    snapshot_loaded = false;
    const std::string path = data_dir + kSnapshotName;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        err = "no snapshot file";
        return false;
    }
    // Read twice in pieces, never whole: once to check the checksum, then to parse. A buffer of the file's
    // size costs more than the second read (the kernel zeroes every page of it before the copy), and a
    // start-up of a large set must not hold the file beside the set. Something other than a regular file
    // reads as empty.
    std::error_code ec;
    const uintmax_t file_size = std::filesystem::file_size(path, ec);
    const uint64_t size = ec ? 0 : static_cast<uint64_t>(file_size);
    if (size < kSnapshotMinSize) {
        err = "snapshot too small";
        return false;
    }
    {
        const uint64_t body_size = size - kSnapshotChecksumSize;
        std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kReadPiece, body_size)));
        crypto::Sha256Stream digest;
        bool first = true;
        for (uint64_t left = body_size; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
            if (!read_exactly(file, piece.data(), n)) {
                err = "snapshot unreadable";
                return false;
            }
            if (first && std::memcmp(piece.data(), SNAP_MAGIC, sizeof SNAP_MAGIC) != 0) {
                err = "bad magic";
                return false;
            }
            first = false;
            digest.add(piece.data(), n);
            left -= n;
        }
        uint8_t stored[kSnapshotChecksumSize];
        if (!read_exactly(file, stored, sizeof stored)) {
            err = "snapshot unreadable";
            return false;
        }
        const uint256 sum = digest.finish();
        if (std::memcmp(sum.data.data(), stored, sizeof stored) != 0) {
            err = "checksum mismatch";
            return false;
        }
    }
    file.clear();
    file.seekg(0);

    // Bounds are checked against the whole file; every count is bounded by the bytes that follow it, so an
    // oversized count ends in a read failure, never in a large allocation.
    SnapshotReader in(file, size);
    std::vector<uint8_t> hash_bytes;
    uint32_t snap_height = 0;
    int64_t snap_supply = 0;
    if (!in.read(sizeof SNAP_MAGIC + 32 + 4 + 8, [&](ByteReader& r) {
            r.set_pos(r.pos() + sizeof SNAP_MAGIC);
            return r.bytes(32, hash_bytes) && r.u32(snap_height) && r.i64(snap_supply);
        })) {
        err = "truncated header";
        return false;
    }
    const uint256 snap_hash(hash_bytes);

    const uint256 stored_tip = derived.chain_state.best_hash;
    const uint32_t stored_height = derived.chain_state.height;
    auto at_height = derived.active_chain.find(snap_height);
    if (stored_height < snap_height || at_height == derived.active_chain.end() || at_height->second != snap_hash) {
        err = "snapshot tip not on active chain";
        return false;
    }

    auto body_error = [&err](const std::string& text) {
        err = "corrupt body (" + text + ") \xE2\x80\x94 full replay";
        return false;
    };

    // The set is loaded (and caught up) aside and swapped in whole at the end, and the indexes are rebuilt
    // in the members while readers answer from the state before (moved aside): nobody sees a half-loaded
    // state. A failure leaves utxo_set as it was and puts the state before back.
    UTXOSet loaded;
    loaded.defer_address_index();  // built in one pass at the end, not kept in step entry by entry
    ReadState before;
    StateRebuild rebuild(*this, before, loaded);
    // active_chain is read by the catch-up below; the move left derived's copy empty.
    derived.active_chain = before.active_chain;

    uint32_t count = 0;
    if (!in.u32(count)) return body_error("utxo count");
    // Sized once for the count the file declares, as far as its bytes can hold that many entries.
    loaded.reserve(std::min<uint64_t>(count, in.remaining() / kMinSnapshotEntry));
    // Stored a batch at a time, so that the set's table is read ahead of the entries.
    std::vector<UTXOSet::Entry> batch;
    batch.reserve(kLoadBatch);
    for (uint32_t i = 0; i < count; ++i) {
        try {
            uint32_t len = 0;
            OutPoint outpoint;
            if (!in.read(36, [&](ByteReader& r) {
                    size_t offset = r.pos();
                    outpoint = OutPoint::deserialize(r.data(), offset);
                    r.set_pos(offset);
                    return true;
                })) {
                return body_error("utxo parse");
            }
            if (!in.u32(len) || in.remaining() < len) return body_error("utxo len");
            bool framed = true;
            TxOut txout;
            if (!in.read(len, [&](ByteReader& r) {
                    size_t offset = r.pos();
                    txout = TxOut::deserialize(r.data(), offset);
                    framed = offset == r.pos() + len;
                    r.set_pos(offset);
                    return true;
                })) {
                return body_error("utxo len");
            }
            if (!framed) return body_error("utxo framing");
            batch.emplace_back(outpoint, txout);
            if (batch.size() == kLoadBatch) loaded.add_utxos(batch);
        } catch (const std::exception&) {
            return body_error("utxo parse");
        }
    }
    try {
        loaded.add_utxos(batch);
    } catch (const std::exception&) {
        return body_error("utxo parse");  // as for the entries stored inside the loop
    }

    uint8_t pending = 0;
    if (!in.read(8 + 4 + 8 + 1, [&](ByteReader& r) {
            return r.i64(derived.treasury_state.balance) && r.u32(derived.treasury_state.last_distribution_height) &&
                   r.i64(derived.treasury_state.pending_amount) && r.u8(pending);
        })) {
        return body_error("treasury");
    }
    derived.treasury_state.distribution_pending = pending != 0;
    if (!in.read_any([&](ByteReader& r) {
            derived.treasury_state.miner_blocks.clear();
            derived.treasury_state.distribution_miners.clear();
            return read_miner_map(r, derived.treasury_state.miner_blocks) &&
                   read_miner_map(r, derived.treasury_state.distribution_miners);
        })) {
        return body_error("miners");
    }

    if (!in.u32(count)) return body_error("txidx count");
    derived.tx_index.reserve(std::min<uint64_t>(count, in.remaining() / kTxIndexRecord), 0);
    std::vector<uint8_t> txid;
    std::vector<std::pair<uint256, uint32_t>> records;
    records.reserve(kLoadBatch);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t height = 0;
        if (!in.read(32, [&](ByteReader& r) { return r.bytes(32, txid); })) return body_error("txidx parse");
        if (!in.u32(height)) return body_error("txidx");
        records.emplace_back(uint256(txid), height);
        if (records.size() == kLoadBatch) {
            derived.tx_index.load_transactions(records);
            records.clear();
        }
    }
    derived.tx_index.load_transactions(records);

    if (!in.u32(count)) return body_error("addridx count");
    derived.tx_index.reserve(0, std::min<uint64_t>(count, in.remaining() / kAddressRecord));
    std::vector<uint8_t> key;
    TransactionIndex::AddressLists lists;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t key_len = 0;
        uint32_t n = 0;
        if (!in.read(1, [&](ByteReader& r) { return r.u8(key_len); }) ||
            !in.read(size_t{key_len} + 4, [&](ByteReader& r) { return r.bytes(key_len, key) && r.u32(n); })) {
            return body_error("addridx");
        }
        // Bounded by the bytes that follow, not by the count.
        if (in.remaining() / 32 < n) return body_error("addridx txid");
        lists.add_key(key);
        for (uint32_t j = 0; j < n; ++j) {
            if (!in.read(32, [&](ByteReader& r) { return r.bytes(32, txid); })) return body_error("addridx txid");
            lists.txids.emplace_back(txid);
        }
        // Loaded a batch at a time, the batch bounded in keys and in ids.
        if (lists.size == kLoadBatch || lists.txids.size() >= kLoadBatchIds) {
            derived.tx_index.load_addresses(lists);
            lists.clear();
        }
    }
    derived.tx_index.load_addresses(lists);

    if (!in.u32(count)) return body_error("pubkey count");
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t key_len = 0;
        std::string address;
        uint8_t value_len = 0;
        std::vector<uint8_t> value;
        if (!in.read(2, [&](ByteReader& r) { return r.u16(key_len); }) ||
            !in.read(size_t{key_len} + 1, [&](ByteReader& r) { return r.text(key_len, address) && r.u8(value_len); }) ||
            !in.read(value_len, [&](ByteReader& r) { return r.bytes(value_len, value); })) {
            return body_error("pubkeys");
        }
        derived.pubkey_index[address] = std::move(value);
    }

    derived.chain_state.best_hash = snap_hash;
    derived.chain_state.height = snap_height;
    derived.chain_state.total_supply = snap_supply;
    // Everything is parsed: the reader's buffer is not held through the catch-up.
    in.release();

    for (uint64_t h = static_cast<uint64_t>(snap_height) + 1; h <= stored_height; ++h) {
        auto entry = derived.active_chain.find(static_cast<uint32_t>(h));
        if (entry == derived.active_chain.end()) return body_error("missing height in catch-up");
        std::optional<Block> block = load_block_from_disk(entry->second);
        if (!block) return body_error("missing block in catch-up");
        connect_block_state(*block, entry->second);
    }
    if (derived.chain_state.best_hash != stored_tip) return body_error("tip mismatch after catch-up");
    rebuild.publish();

    snapshot_loaded = true;
    log_line(std::cout, "[Blockchain] Snapshot loaded (height ", snap_height, "), caught up ",
             (stored_height - snap_height), " block(s) to height ", stored_height);
    return true;
}

}  // namespace zelmor
