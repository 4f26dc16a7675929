// The snapshot file: the derived state of the active chain (unspent outputs, treasury, transaction, address and
// public-key indexes) as of one block, so that start-up need not replay every block.
#include "chain/blockchain.h"
#include "chain/chain_format.h"
#include "core/crypto.h"
#include "core/log_line.h"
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

// Thrown out of the walk of the unspent set to give the chain lock up to a block.
struct ImageAbandoned {};

// How many entries the image takes between two looks at whether a block waits for the lock.
constexpr uint32_t kYieldCheckInterval = 1024;
// The fewest bytes an unspent entry of the file takes: its outpoint and the length of its output.
constexpr size_t kMinSnapshotEntry = 36 + 4;

}  // namespace

std::optional<std::vector<uint8_t>> Blockchain::snapshot_image(bool yield_to_blocks) const {
    // Every so often: a block waiting for the chain lock has it as soon as possible, and the image is made
    // again later.
    uint32_t steps = 0;
    auto block_waits = [&] {
        return yield_to_blocks && ++steps % kYieldCheckInterval == 0 && blocks_waiting.load() > 0;
    };

    // Reserved once: a large set would otherwise be copied several times as the buffer grows.
    const uint64_t utxo_count = utxo_set.size();  // exact: no writer can run while the chain lock is held
    // At most one key hash per pair: the address part takes no more than this.
    const uint64_t address_bytes = derived.tx_index.address_pairs() * (25 + 32);
    const size_t expected = 64 + utxo_count * 80 + derived.tx_index.size() * 36 + address_bytes + derived.pubkey_index.size() * 72 + 1024;
    // Magic and tip hash are placed in a buffer sized for them: ranges inserted at the end of a buffer only
    // reserved leave GCC unable to bound the copy, and it warns of an overflow that cannot happen.
    std::vector<uint8_t> out(sizeof SNAP_MAGIC + derived.chain_state.best_hash.data.size());
    std::memcpy(out.data(), SNAP_MAGIC, sizeof SNAP_MAGIC);
    std::memcpy(out.data() + sizeof SNAP_MAGIC, derived.chain_state.best_hash.data.data(), derived.chain_state.best_hash.data.size());
    out.reserve(expected);
    write_u32_le(out, derived.chain_state.height);
    write_i64_le(out, derived.chain_state.total_supply);

    // Written in place, without a copy of the set: the length of each output is filled in after it.
    const size_t count_at = out.size();
    write_u32_le(out, 0);
    uint32_t written = 0;
    // Every writer of the set holds the chain lock, which is held here. The walk holds no lock of the set's
    // own, so leaving it by an exception leaves nothing behind.
    try {
        utxo_set.for_each_while_writers_wait([&](const OutPoint& outpoint, const TxOut& txout) {
            if (block_waits()) throw ImageAbandoned{};
            out.insert(out.end(), outpoint.txid.data.begin(), outpoint.txid.data.end());
            write_u32_le(out, outpoint.index);
            const size_t length_at = out.size();
            write_u32_le(out, 0);
            txout.serialize_to(out);
            const uint32_t length = static_cast<uint32_t>(out.size() - length_at - 4);
            store_u32_le(out.data() + length_at, length);
            ++written;
        });
    } catch (const ImageAbandoned&) {
        return std::nullopt;
    }
    store_u32_le(out.data() + count_at, written);

    write_i64_le(out, derived.treasury_state.balance);
    write_u32_le(out, derived.treasury_state.last_distribution_height);
    write_i64_le(out, derived.treasury_state.pending_amount);
    write_u8(out, derived.treasury_state.distribution_pending ? 1 : 0);
    write_miner_map(out, derived.treasury_state.miner_blocks);
    write_miner_map(out, derived.treasury_state.distribution_miners);

    write_u32_le(out, static_cast<uint32_t>(derived.tx_index.size()));
    const bool transactions_written = derived.tx_index.for_each_transaction([&](const uint256& txid, uint32_t height) {
        if (block_waits()) return false;
        out.insert(out.end(), txid.data.begin(), txid.data.end());
        write_u32_le(out, height);
        return true;
    });
    if (!transactions_written) return std::nullopt;

    // The number of key hashes is known once they are walked: filled in after them.
    const size_t keys_at = out.size();
    write_u32_le(out, 0);
    uint32_t keys = 0;
    const bool addresses_written =
        derived.tx_index.for_each_address([&](const std::vector<uint8_t>& key, const std::vector<uint256>& txids) {
            if (block_waits()) return false;
            const uint8_t len = static_cast<uint8_t>(key.size());
            write_u8(out, len);
            out.insert(out.end(), key.begin(), key.begin() + len);
            write_u32_le(out, static_cast<uint32_t>(txids.size()));
            for (const uint256& txid : txids) out.insert(out.end(), txid.data.begin(), txid.data.end());
            ++keys;
            return true;
        });
    if (!addresses_written) return std::nullopt;
    store_u32_le(out.data() + keys_at, keys);

    write_u32_le(out, static_cast<uint32_t>(derived.pubkey_index.size()));
    for (const auto& [address, pubkey] : derived.pubkey_index) {
        if (block_waits()) return std::nullopt;
        const uint16_t key_len = static_cast<uint16_t>(address.size());
        write_u16_le(out, key_len);
        out.insert(out.end(), address.begin(), address.begin() + key_len);
        const uint8_t value_len = static_cast<uint8_t>(pubkey.size());
        write_u8(out, value_len);
        out.insert(out.end(), pubkey.begin(), pubkey.begin() + value_len);
    }
    return out;
}

bool Blockchain::save_snapshot() { return make_snapshot(false); }

bool Blockchain::make_snapshot(bool yield_to_blocks) {
    // The image is the one consistent state the file needs; taking it is the only part that holds the chain
    // lock (readers never take it). Hashing and writing, the larger part, hold nothing a reader or the next
    // block needs.
    std::vector<uint8_t> out;
    uint32_t height = 0;
    uint64_t number = 0;
    while (true) {
        {
            std::lock_guard<std::recursive_mutex> lock(chain_mutex);
            if (std::optional<std::vector<uint8_t>> image = snapshot_image(yield_to_blocks)) {
                out = std::move(*image);
                height = derived.chain_state.height;
                number = ++snapshot_images;
                break;
            }
        }
        // A block came first: it takes the lock, and the image is made again of the state after it.
        platform::spin_then_sleep([&] { return blocks_waiting.load() == 0; }, std::chrono::microseconds(0),
                                  std::chrono::milliseconds(5));
    }
    write_bytes(out, crypto::sha256(out).to_bytes());
    if (env.snapshot_write_hook) env.snapshot_write_hook(number);

    bool written = false;
    {
        std::lock_guard<std::mutex> write(snapshot_write_mutex);
        // A newer image already on disk is not replaced by an older one.
        if (number < snapshot_written) return true;
        // The snapshot is a shortcut for the next start; the blocks and the store are the chain. A write that
        // would leave less room than its own size again plus a margin is not made, so a small disk fills with
        // blocks, never with snapshots.
        std::error_code ec;
        const std::filesystem::space_info space = std::filesystem::space(data_dir, ec);
        const uint64_t needed = 2 * static_cast<uint64_t>(out.size()) + kSnapshotSpaceMargin;
        std::string err;
        if (env.snapshot_space_checked && !ec && space.available < needed) {
            log_line(std::cerr, "[Blockchain] Snapshot skipped at height ", height, ": ", space.available / 1024,
                     " KB free, the image takes ", out.size() / 1024, " KB and ", (needed - out.size()) / 1024,
                     " KB must stay free for blocks");
            // Skipping is the designed answer to a small disk, not a fault: a node there stops cleanly and
            // starts by replay.
            written = true;
        } else if (!write_snapshot_file(out, err)) {
            log_line(std::cerr, "[Blockchain] Snapshot not written at height ", height, " (", err,
                     "); the previous one stays");
        } else {
            snapshot_written = number;
            written = true;
            log_line(std::cout, "[Blockchain] Snapshot saved at height ", height, " (", out.size() / 1024, " KB)");
        }
    }
    // The image is as large as the unspent set; its pages go back to the system with it.
    out = std::vector<uint8_t>();
    platform::return_free_memory();
    return written;
}

bool Blockchain::write_snapshot_file(const std::vector<uint8_t>& bytes, std::string& err) {
    // Written beside the old file and renamed over it, so a crash leaves either snapshot whole; whatever a
    // failure leaves of the temporary file is removed, so that it never holds space the blocks need.
    const std::string path = data_dir + kSnapshotName;
    const std::string tmp = path + kSnapshotTempSuffix;
    leveldb::WritableFile* raw = nullptr;
    leveldb::Status status = env.files->NewWritableFile(tmp, &raw);
    std::unique_ptr<leveldb::WritableFile> file(raw);
    if (status.ok()) status = file->Append(leveldb::Slice(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (status.ok()) status = file->Sync();
    if (status.ok()) status = file->Close();
    file.reset();
    if (status.ok()) status = env.files->RenameFile(tmp, path);
    if (status.ok()) return true;
    err = status.ToString();
    if (env.files->FileExists(tmp)) env.files->RemoveFile(tmp);
    return false;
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
                // Out of memory for the image, say: the chain goes on without a fresh snapshot.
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
    loaded.defer_address_index();  // sorted once at the end, not kept in step entry by entry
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
