// The snapshot file: the derived state of the active chain (unspent outputs, treasury, transaction, address and
// public-key indexes) as of one block, so that start-up need not replay every block.
#include "chain/blockchain.h"
#include "chain/chain_format.h"
#include "core/crypto.h"
#include "core/log_line.h"
#include "core/sha256_stream.h"
#include "platform/memory.h"
#include "platform/spin_wait.h"

#include <leveldb/env.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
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

// The file's bytes as they are made: gathered in a bounded buffer that the encoders append to, and hashed
// and appended to the file whenever it fills, so that the whole file is never held in memory.
class SnapshotWriter {
public:
    explicit SnapshotWriter(leveldb::WritableFile& file) : file_(file) { buf_.reserve(kStreamBuffer + 4096); }

    std::vector<uint8_t>& out() { return buf_; }
    // Sends the buffer once it is full; false when the file refused it.
    bool step() { return buf_.size() < kStreamBuffer || send(); }
    // Sends what is held, then the checksum of every byte sent.
    bool finish() {
        if (!send()) return false;
        const uint256 sum = digest_.finish();
        buf_.assign(sum.data.begin(), sum.data.end());
        if (!append()) return false;
        buf_.clear();
        return true;
    }
    uint64_t sent() const { return sent_; }
    std::string error() const { return status_.ToString(); }

private:
    bool send() {
        if (!status_.ok()) return false;
        digest_.add(buf_.data(), buf_.size());
        if (!append()) return false;
        buf_.clear();
        return true;
    }
    bool append() {
        status_ = file_.Append(leveldb::Slice(reinterpret_cast<const char*>(buf_.data()), buf_.size()));
        if (status_.ok()) sent_ += buf_.size();
        return status_.ok();
    }

    leveldb::WritableFile& file_;
    std::vector<uint8_t> buf_;
    crypto::Sha256Stream digest_;
    leveldb::Status status_;
    uint64_t sent_ = 0;
};

}  // namespace

uint64_t Blockchain::snapshot_size_estimate() const {
    // An output of the usual kind takes under 80 bytes with its outpoint; each (key, transaction) pair at most
    // its key and an id; a public-key entry an address and a key.
    return 64 + utxo_set.size() * 80 + derived.tx_index.size() * 36 + derived.tx_index.address_pairs() * (25 + 32) +
           derived.pubkey_index.size() * 72 + 1024;
}

Blockchain::SnapshotStream Blockchain::stream_snapshot(leveldb::WritableFile& file, bool yield_to_blocks,
                                                       uint64_t& bytes, std::string& err) const {
    SnapshotWriter writer(file);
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

    out.insert(out.end(), std::begin(SNAP_MAGIC), std::end(SNAP_MAGIC));
    out.insert(out.end(), derived.chain_state.best_hash.data.begin(), derived.chain_state.best_hash.data.end());
    write_u32_le(out, derived.chain_state.height);
    write_i64_le(out, derived.chain_state.total_supply);

    // The counts go before their entries, so they are taken from the containers; every writer of them holds
    // the chain lock, which is held here, and the walks check them.
    const uint64_t utxo_count = utxo_set.size();
    write_u32_le(out, static_cast<uint32_t>(utxo_count));
    uint64_t walked = 0;
    // The walk holds no lock of the set's own, so leaving it by an exception leaves nothing behind.
    try {
        utxo_set.for_each_while_writers_wait([&](const OutPoint& outpoint, const TxOut& txout) {
            out.insert(out.end(), outpoint.txid.data.begin(), outpoint.txid.data.end());
            write_u32_le(out, outpoint.index);
            const size_t length_at = out.size();
            write_u32_le(out, 0);
            txout.serialize_to(out);
            store_u32_le(out.data() + length_at, static_cast<uint32_t>(out.size() - length_at - 4));
            ++walked;
            if (!next()) throw WalkStopped{};
        });
    } catch (const WalkStopped&) {
        return result();
    }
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
    if (!derived.tx_index.for_each_transaction([&](const uint256& txid, uint32_t height) {
            out.insert(out.end(), txid.data.begin(), txid.data.end());
            write_u32_le(out, height);
            return next();
        })) {
        return result();
    }

    const uint64_t key_count = derived.tx_index.address_keys();
    write_u32_le(out, static_cast<uint32_t>(key_count));
    uint64_t keys = 0;
    if (!derived.tx_index.for_each_address([&](const std::vector<uint8_t>& key, const std::vector<uint256>& txids) {
            const uint8_t len = static_cast<uint8_t>(key.size());
            write_u8(out, len);
            out.insert(out.end(), key.begin(), key.begin() + len);
            write_u32_le(out, static_cast<uint32_t>(txids.size()));
            // A busy key's list goes out in pieces, so the buffer stays bounded.
            for (const uint256& txid : txids) {
                out.insert(out.end(), txid.data.begin(), txid.data.end());
                if (!writer.step()) {
                    refused = true;
                    return false;
                }
            }
            ++keys;
            return next();
        })) {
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
    std::lock_guard<std::mutex> write(snapshot_write_mutex);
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
            // Only the stream holds the chain lock: the bytes go to the file as they are made. Syncing them, the
            // slow part, holds nothing a reader or the next block needs.
            std::lock_guard<std::recursive_mutex> lock(chain_mutex);
            height = derived.chain_state.height;
            streamed = stream_snapshot(*file, yield_to_blocks, bytes, err);
        }
        if (streamed == SnapshotStream::written) {
            status = file->Sync();
            if (status.ok()) status = file->Close();
            file.reset();
            if (status.ok()) status = env.files->RenameFile(tmp, path);
            if (status.ok()) break;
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
        // A block came first: it takes the lock, and the snapshot is streamed again of the state after it.
        platform::spin_then_sleep([&] { return blocks_waiting.load() == 0; }, std::chrono::microseconds(0),
                                  std::chrono::milliseconds(5));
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

void Blockchain::worker_loop() {
    std::unique_lock<std::mutex> lock(worker_mutex);
    while (true) {
        worker_cv.wait(lock, [this] { return worker_stop || snapshot_requested || !to_free.empty(); });
        if (worker_stop) break;
        worker_busy = true;
        if (!to_free.empty()) {
            std::vector<Retired> leaving;
            leaving.swap(to_free);
            lock.unlock();
            leaving.clear();
            // A state of millions of small allocations went at once; without this the process keeps its pages.
            platform::return_free_memory();
            lock.lock();
        }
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
    // Read once into a buffer of the file's size: the checksum is computed over it in place, and the
    // parser reads from it, so the file is held once. Something other than a regular file reads as empty.
    std::vector<uint8_t> data;
    std::error_code ec;
    const uintmax_t file_size = std::filesystem::file_size(path, ec);
    if (!ec && file_size > 0) {
        data.resize(static_cast<size_t>(file_size));
        file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
        data.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    }
    file.close();

    if (data.size() < kSnapshotMinSize) {
        err = "snapshot too small";
        return false;
    }
    if (std::memcmp(data.data(), SNAP_MAGIC, sizeof SNAP_MAGIC) != 0) {
        err = "bad magic";
        return false;
    }
    const size_t body_size = data.size() - kSnapshotChecksumSize;
    const std::vector<uint8_t> checksum = crypto::sha256(data.data(), body_size).to_bytes();
    if (!std::equal(checksum.begin(), checksum.end(), data.begin() + static_cast<std::ptrdiff_t>(body_size))) {
        err = "checksum mismatch";
        return false;
    }

    // Bounds are checked against the whole file; every count is bounded by the bytes that follow it, so an
    // oversized count ends in a read failure, never in a large allocation.
    ByteReader in(data, sizeof SNAP_MAGIC);
    std::vector<uint8_t> hash_bytes;
    uint32_t snap_height = 0;
    int64_t snap_supply = 0;
    if (!in.bytes(32, hash_bytes) || !in.u32(snap_height) || !in.i64(snap_supply)) {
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
    for (uint32_t i = 0; i < count; ++i) {
        try {
            uint64_t offset = in.pos();
            OutPoint outpoint = OutPoint::deserialize(data, offset);
            in.set_pos(static_cast<size_t>(offset));
            uint32_t len = 0;
            if (!in.u32(len) || in.remaining() < len) return body_error("utxo len");
            offset = in.pos();
            TxOut txout = TxOut::deserialize(data, offset);
            if (offset != in.pos() + len) return body_error("utxo framing");
            in.set_pos(static_cast<size_t>(offset));
            loaded.add_utxo(outpoint, txout);
        } catch (const std::exception&) {
            return body_error("utxo parse");
        }
    }

    uint8_t pending = 0;
    if (!in.i64(derived.treasury_state.balance) || !in.u32(derived.treasury_state.last_distribution_height) ||
        !in.i64(derived.treasury_state.pending_amount) || !in.u8(pending)) {
        return body_error("treasury");
    }
    derived.treasury_state.distribution_pending = pending != 0;
    if (!read_miner_map(in, derived.treasury_state.miner_blocks) || !read_miner_map(in, derived.treasury_state.distribution_miners)) {
        return body_error("miners");
    }

    if (!in.u32(count)) return body_error("txidx count");
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> txid;
        uint32_t height = 0;
        if (!in.bytes(32, txid)) return body_error("txidx parse");
        if (!in.u32(height)) return body_error("txidx");
        derived.tx_index.load_transaction(uint256(txid), height);
    }

    if (!in.u32(count)) return body_error("addridx count");
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t key_len = 0;
        std::vector<uint8_t> key;
        uint32_t n = 0;
        if (!in.u8(key_len) || !in.bytes(key_len, key) || !in.u32(n)) return body_error("addridx");
        // Bounded by the bytes that follow, not by the count.
        if (in.remaining() / 32 < n) return body_error("addridx txid");
        std::vector<uint256> list;
        list.reserve(n);
        for (uint32_t j = 0; j < n; ++j) {
            std::vector<uint8_t> txid;
            if (!in.bytes(32, txid)) return body_error("addridx txid");
            list.emplace_back(txid);
        }
        derived.tx_index.load_address(key, list);
    }

    if (!in.u32(count)) return body_error("pubkey count");
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t key_len = 0;
        std::string key;
        uint8_t value_len = 0;
        std::vector<uint8_t> value;
        if (!in.u16(key_len) || !in.text(key_len, key) || !in.u8(value_len) || !in.bytes(value_len, value)) {
            return body_error("pubkeys");
        }
        derived.pubkey_index[key] = std::move(value);
    }

    derived.chain_state.best_hash = snap_hash;
    derived.chain_state.height = snap_height;
    derived.chain_state.total_supply = snap_supply;
    // Everything is parsed: the file's bytes are not held through the catch-up.
    std::vector<uint8_t>().swap(data);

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
