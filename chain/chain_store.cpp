// The chain-state store: the tip, one record per block-index entry and the treasury record, in LevelDB under
// <data_dir>/chainstate. The unspent outputs and the indexes are not stored here; start-up rebuilds them.
#include "chain/blockchain.h"
#include "chain/chain_format.h"
#include "core/consensus.h"
#include "core/log_line.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

namespace zelmor {

using namespace chainfmt;

namespace {

std::string tip_record(const ChainState& state) {
    std::vector<uint8_t> v;
    v.reserve(kTipRecordSize);
    write_bytes(v, state.best_hash.to_bytes());
    write_u32_le(v, state.height);
    write_i64_le(v, state.total_supply);
    return std::string(v.begin(), v.end());
}

std::string index_key(const uint256& hash) { return kIndexKeyPrefix + hash.to_hex(); }

std::string index_record(const BlockIndex& entry) {
    std::vector<uint8_t> v;
    v.reserve(kIndexRecordFixedSize + entry.file.size());
    write_bytes(v, entry.hash.to_bytes());
    write_bytes(v, entry.prev_hash.to_bytes());
    write_u32_le(v, entry.height);
    write_u64_le(v, entry.timestamp);
    write_u32_le(v, entry.bits);
    write_u64_le(v, entry.chain_work.low64());
    v.insert(v.end(), entry.file.begin(), entry.file.end());
    return std::string(v.begin(), v.end());
}

std::string treasury_record(const TreasuryState& t) {
    std::vector<uint8_t> v;
    write_i64_le(v, t.balance);
    write_u32_le(v, t.last_distribution_height);
    write_i64_le(v, t.pending_amount);
    write_u8(v, t.distribution_pending ? 1 : 0);
    write_miner_map(v, t.miner_blocks);
    write_miner_map(v, t.distribution_miners);
    return std::string(v.begin(), v.end());
}

std::vector<uint8_t> as_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

uint256 hash_at(const std::vector<uint8_t>& v, size_t offset) {
    return uint256(std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(offset),
                                        v.begin() + static_cast<std::ptrdiff_t>(offset + 32)));
}

}  // namespace

// The handle is kept open for the chain's life: opening LevelDB per block would cost a log recovery each
// time. Only one handle is ever open, and only this object uses it. Paranoid checks make damage in the
// store's log or tables an open failure instead of records silently skipped.
bool Blockchain::open_store(bool create, std::string& err) {
    if (store) return true;
    leveldb::Options options;
    options.create_if_missing = create;
    options.paranoid_checks = true;
    options.env = env.files;
    leveldb::DB* db = nullptr;
    leveldb::Status status = leveldb::DB::Open(options, data_dir + kStoreDir, &db);
    if (!status.ok()) {
        err = status.ToString();
        return false;
    }
    store.reset(db);
    return true;
}

bool Blockchain::save_state() {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);
    std::string err;
    if (!store_failure.empty() && !reopen_store(err)) {
        log_line(std::cerr, "[Blockchain] ERROR: chain-state store still unavailable: ", err);
        return false;
    }
    if (!open_store(true, err)) {
        log_line(std::cerr, "[Blockchain] Failed to open LevelDB: ", err);
        fail_store("cannot open the chain-state store: " + err);
        return false;
    }
    // One batch holds the tip, the new index entries and the treasury, so a crash leaves either the old or
    // the new state, never a tip without its index entries. Index records never change once written, so
    // only the entries added since the last save are written again; those of a rejected branch are deleted,
    // or they would come back at the next start and shadow an honest copy of the same block.
    leveldb::WriteBatch batch;
    batch.Put(kTipKey, tip_record(derived.chain_state));
    for (const uint256& hash : unsaved_removals) batch.Delete(index_key(hash));
    for (const uint256& hash : unsaved_index) {
        auto it = block_index.find(hash);
        if (it != block_index.end()) batch.Put(index_key(hash), index_record(it->second));
    }
    batch.Put(kTreasuryKey, treasury_record(derived.treasury_state));
    leveldb::Status status = store->Write(leveldb::WriteOptions(), &batch);
    if (!status.ok()) {
        fail_store("write failed: " + status.ToString());
        return false;
    }
    unsaved_index.clear();
    unsaved_removals.clear();
    stored_tip = derived.chain_state.best_hash;
    return true;
}

void Blockchain::fail_store(const std::string& reason) {
    store.reset();
    store_failure = reason;
    log_line(std::cerr, "[Blockchain] ERROR: chain-state store ", reason,
             "; blocks are refused until it can be written again");
}

bool Blockchain::reopen_store(std::string& err) {
    store.reset();
    if (!open_store(false, err)) return false;
    std::string value;
    leveldb::ReadOptions read;
    read.verify_checksums = true;
    leveldb::Status status = store->Get(read, kTipKey, &value);
    if (!status.ok() || value.size() < kTipRecordMinSize) {
        err = status.ok() ? "tip record too short" : "tip record unreadable: " + status.ToString();
        store.reset();
        return false;
    }
    // The store holds the tip this chain last saved (or, if the failed write did land after all, a block
    // the chain knows); anything else is not the store this chain wrote.
    const uint256 tip = hash_at(as_bytes(value), 0);
    if (tip != stored_tip && block_index.count(tip) == 0) {
        err = "tip record names an unknown block " + tip.to_hex();
        store.reset();
        return false;
    }
    store_failure.clear();
    log_line(std::cout, "[Blockchain] Chain-state store reopened and verified");
    return true;
}

bool Blockchain::save_treasury_state() {
    std::string err;
    if (!open_store(true, err)) return false;
    return store->Put(leveldb::WriteOptions(), kTreasuryKey, treasury_record(derived.treasury_state)).ok();
}

bool Blockchain::load_state() {
    store_error.clear();
    const std::string path = data_dir + kStoreDir;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
    if (!std::filesystem::exists(path + "/CURRENT", ec)) {
        // LevelDB writes CURRENT before it holds any record, so a store without it and without data files is
        // one whose creation was interrupted: start as if there were none. With data files it is damaged.
        for (const auto& file : std::filesystem::directory_iterator(path, ec)) {
            const std::string ext = file.path().extension().string();
            if ((ext == ".log" || ext == ".ldb" || ext == ".sst") && file.file_size(ec) > 0) {
                store_error = "the chain-state store " + path + " has data but no CURRENT file";
                return false;
            }
        }
        return false;
    }
    std::string err;
    if (!open_store(false, err)) {
        store_error = "cannot open the chain-state store " + path + ": " + err;
        return false;
    }

    std::string value;
    leveldb::Status status = store->Get(leveldb::ReadOptions(), kTipKey, &value);
    if (status.IsNotFound()) {
        // A store created by a start-up that was stopped before it wrote the genesis block holds nothing:
        // start again from a new genesis. Index records without a tip mean damage.
        std::unique_ptr<leveldb::Iterator> it(store->NewIterator(leveldb::ReadOptions()));
        it->Seek(kIndexKeyPrefix);
        if (it->Valid() && it->key().starts_with(kIndexKeyPrefix)) {
            store_error = "the chain-state store " + path + " holds block records but no tip record";
        } else if (!it->status().ok()) {
            store_error = "cannot read the chain-state store " + path + ": " + it->status().ToString();
        }
        return false;
    }
    if (!status.ok()) {
        store_error = "cannot read the tip record of " + path + ": " + status.ToString();
        return false;
    }
    if (value.size() < kTipRecordMinSize) {
        store_error = "the tip record of " + path + " is too short (" + std::to_string(value.size()) + " bytes)";
        return false;
    }

    const std::vector<uint8_t> tip = as_bytes(value);
    derived.chain_state.best_hash = hash_at(tip, 0);
    derived.chain_state.height = read_u32_le(&tip[32]);
    derived.chain_state.total_supply = tip.size() >= kTipRecordSize ? static_cast<int64_t>(read_u64_le(&tip[36])) : 0;

    std::unique_lock<platform::RwLock> readers(view_lock);
    block_index.clear();
    derived.active_chain.clear();
    std::unique_ptr<leveldb::Iterator> it(store->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const leveldb::Slice key = it->key();
        if (key.size() <= 4 || !key.starts_with(kIndexKeyPrefix)) continue;
        if (it->value().size() < kIndexRecordFixedSize) continue;
        const std::vector<uint8_t> v = as_bytes(it->value().ToString());
        BlockIndex entry;
        entry.hash = hash_at(v, 0);
        entry.prev_hash = hash_at(v, 32);
        entry.height = read_u32_le(&v[64]);
        entry.timestamp = read_u64_le(&v[68]);
        entry.bits = read_u32_le(&v[76]);
        entry.file.assign(v.begin() + kIndexRecordFixedSize, v.end());
        block_index[entry.hash] = entry;
    }
    if (!it->status().ok()) {
        store_error = "cannot read the block index of " + path + ": " + it->status().ToString();
        return false;
    }
    it.reset();
    readers.unlock();
    unsaved_index.clear();
    unsaved_removals.clear();
    stored_tip = derived.chain_state.best_hash;

    rebuild_derived_index_state();
    load_treasury_state();
    return true;
}

bool Blockchain::load_treasury_state() {
    std::string err;
    if (!open_store(false, err)) return false;
    std::string value;
    if (!store->Get(leveldb::ReadOptions(), kTreasuryKey, &value).ok()) return false;
    if (value.size() < kTreasuryRecordFixedSize) return false;
    const std::vector<uint8_t> v = as_bytes(value);
    ByteReader in(v);
    uint8_t pending = 0;
    in.i64(derived.treasury_state.balance);
    in.u32(derived.treasury_state.last_distribution_height);
    in.i64(derived.treasury_state.pending_amount);
    in.u8(pending);
    derived.treasury_state.distribution_pending = pending != 0;
    derived.treasury_state.miner_blocks.clear();
    if (!read_miner_map(in, derived.treasury_state.miner_blocks)) return false;
    derived.treasury_state.distribution_miners.clear();
    return read_miner_map(in, derived.treasury_state.distribution_miners);
}

void Blockchain::rebuild_derived_index_state() {
    std::unique_lock<platform::RwLock> readers(view_lock);
    std::vector<BlockIndex*> entries;
    entries.reserve(block_index.size());
    for (auto& [hash, entry] : block_index) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const BlockIndex* a, const BlockIndex* b) { return a->height < b->height; });
    for (BlockIndex* entry : entries) {
        const uint256 work = difficulty::work_from_bits(entry->bits);
        auto parent = block_index.find(entry->prev_hash);
        if (entry->height == 0 || parent == block_index.end()) {
            entry->chain_work = work;
        } else {
            entry->chain_work = parent->second.chain_work + work;
        }
    }

    derived.active_chain.clear();
    uint256 hash = derived.chain_state.best_hash;
    while (!hash.is_zero()) {
        auto it = block_index.find(hash);
        if (it == block_index.end()) break;
        derived.active_chain[it->second.height] = hash;
        if (it->second.height == 0) break;
        // Heights fall along a sound branch; a damaged index must not make the walk loop.
        auto parent = block_index.find(it->second.prev_hash);
        if (parent != block_index.end() && parent->second.height >= it->second.height) break;
        hash = it->second.prev_hash;
    }
}

}  // namespace zelmor
