// The snapshot file: the derived state of the active chain (unspent outputs, treasury, transaction, address and
// public-key indexes) as of one block, so that start-up need not replay every block.
#include "chain/blockchain.h"
#include "chain/chain_format.h"
#include "core/crypto.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace zelmor {

using namespace chainfmt;

bool Blockchain::save_snapshot() {
    std::lock_guard<std::recursive_mutex> lock(chain_mutex);

    std::vector<uint8_t> out(std::begin(SNAP_MAGIC), std::end(SNAP_MAGIC));
    write_bytes(out, chain_state.best_hash.to_bytes());
    write_u32_le(out, chain_state.height);
    write_i64_le(out, chain_state.total_supply);

    const auto utxos = utxo_set.get_all();
    write_u32_le(out, static_cast<uint32_t>(utxos.size()));
    for (const auto& [outpoint, txout] : utxos) {
        write_bytes(out, outpoint.serialize());
        const std::vector<uint8_t> bytes = txout.serialize();
        write_u32_le(out, static_cast<uint32_t>(bytes.size()));
        write_bytes(out, bytes);
    }

    write_i64_le(out, treasury_state.balance);
    write_u32_le(out, treasury_state.last_distribution_height);
    write_i64_le(out, treasury_state.pending_amount);
    write_u8(out, treasury_state.distribution_pending ? 1 : 0);
    write_miner_map(out, treasury_state.miner_blocks);
    write_miner_map(out, treasury_state.distribution_miners);

    write_u32_le(out, static_cast<uint32_t>(tx_index.size()));
    for (const auto& [txid, height] : tx_index) {
        write_bytes(out, txid.to_bytes());
        write_u32_le(out, height);
    }

    write_u32_le(out, static_cast<uint32_t>(address_index.size()));
    for (const auto& [key, txids] : address_index) {
        const uint8_t len = static_cast<uint8_t>(key.size());
        write_u8(out, len);
        out.insert(out.end(), key.begin(), key.begin() + len);
        write_u32_le(out, static_cast<uint32_t>(txids.size()));
        for (const uint256& txid : txids) write_bytes(out, txid.to_bytes());
    }

    write_u32_le(out, static_cast<uint32_t>(pubkey_index.size()));
    for (const auto& [address, pubkey] : pubkey_index) {
        const uint16_t key_len = static_cast<uint16_t>(address.size());
        write_u16_le(out, key_len);
        out.insert(out.end(), address.begin(), address.begin() + key_len);
        const uint8_t value_len = static_cast<uint8_t>(pubkey.size());
        write_u8(out, value_len);
        out.insert(out.end(), pubkey.begin(), pubkey.begin() + value_len);
    }

    write_bytes(out, crypto::sha256(out).to_bytes());

    // Written beside the old file and renamed over it, so a crash leaves either snapshot whole.
    const std::string path = data_dir + kSnapshotName;
    const std::string tmp = path + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        if (!file) return false;
        file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        file.flush();
        if (!file) return false;
        file.close();
        if (file.fail()) return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return false;
    std::cout << "[Blockchain] Snapshot saved at height " << chain_state.height << " (" << out.size() / 1024
              << " KB)" << std::endl;
    return true;
}

bool Blockchain::try_snapshot_startup(std::string& err) {
    snapshot_loaded = false;
    const std::string path = data_dir + kSnapshotName;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        err = "no snapshot file";
        return false;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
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
    const std::vector<uint8_t> body(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(body_size));
    const std::vector<uint8_t> checksum = crypto::sha256(body).to_bytes();
    if (!std::equal(checksum.begin(), checksum.end(), data.begin() + static_cast<std::ptrdiff_t>(body_size))) {
        err = "checksum mismatch";
        return false;
    }

    // Bounds are checked against the whole file; every count is bounded by the bytes that follow it, so an
    // oversized count ends in a read failure, never in a large allocation.
    Reader in(data, sizeof SNAP_MAGIC);
    std::vector<uint8_t> hash_bytes;
    uint32_t snap_height = 0;
    int64_t snap_supply = 0;
    if (!in.bytes(32, hash_bytes) || !in.u32(snap_height) || !in.i64(snap_supply)) {
        err = "truncated header";
        return false;
    }
    const uint256 snap_hash(hash_bytes);

    const uint256 stored_tip = chain_state.best_hash;
    const uint32_t stored_height = chain_state.height;
    auto at_height = active_chain.find(snap_height);
    if (stored_height < snap_height || at_height == active_chain.end() || at_height->second != snap_hash) {
        err = "snapshot tip not on active chain";
        return false;
    }

    auto body_error = [&err](const std::string& text) {
        err = "corrupt body (" + text + ") \xE2\x80\x94 full replay";
        return false;
    };

    // The set is loaded (and caught up) aside and swapped in whole at the end, so readers of utxo_set never
    // see it half loaded; a failure leaves utxo_set as it was.
    UTXOSet loaded;
    chain_utxos = &loaded;
    struct WorkOnPublished {
        Blockchain* chain;
        ~WorkOnPublished() { chain->chain_utxos = &chain->utxo_set; }
    } restore{this};
    treasury_state = TreasuryState{};
    pubkey_index.clear();
    tx_index.clear();
    address_index.clear();
    ++state_version;

    uint32_t count = 0;
    if (!in.u32(count)) return body_error("utxo count");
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
    if (!in.i64(treasury_state.balance) || !in.u32(treasury_state.last_distribution_height) ||
        !in.i64(treasury_state.pending_amount) || !in.u8(pending)) {
        return body_error("treasury");
    }
    treasury_state.distribution_pending = pending != 0;
    if (!read_miner_map(in, treasury_state.miner_blocks) || !read_miner_map(in, treasury_state.distribution_miners)) {
        return body_error("miners");
    }

    if (!in.u32(count)) return body_error("txidx count");
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> txid;
        uint32_t height = 0;
        if (!in.bytes(32, txid)) return body_error("txidx parse");
        if (!in.u32(height)) return body_error("txidx");
        tx_index[uint256(txid)] = height;
    }

    if (!in.u32(count)) return body_error("addridx count");
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t key_len = 0;
        std::vector<uint8_t> key;
        uint32_t n = 0;
        if (!in.u8(key_len) || !in.bytes(key_len, key) || !in.u32(n)) return body_error("addridx");
        std::vector<uint256>& list = address_index[key];
        for (uint32_t j = 0; j < n; ++j) {
            std::vector<uint8_t> txid;
            if (!in.bytes(32, txid)) return body_error("addridx txid");
            list.emplace_back(txid);
        }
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
        pubkey_index[key] = std::move(value);
    }

    chain_state.best_hash = snap_hash;
    chain_state.height = snap_height;
    chain_state.total_supply = snap_supply;

    for (uint64_t h = static_cast<uint64_t>(snap_height) + 1; h <= stored_height; ++h) {
        auto entry = active_chain.find(static_cast<uint32_t>(h));
        if (entry == active_chain.end()) return body_error("missing height in catch-up");
        std::optional<Block> block = load_block_from_disk(entry->second);
        if (!block) return body_error("missing block in catch-up");
        connect_block_state(*block, entry->second);
    }
    if (chain_state.best_hash != stored_tip) return body_error("tip mismatch after catch-up");
    chain_utxos = &utxo_set;
    utxo_set.swap(loaded);
    ++state_version;

    snapshot_loaded = true;
    std::cout << "[Blockchain] Snapshot loaded (height " << snap_height << "), caught up "
              << (stored_height - snap_height) << " block(s) to height " << stored_height << std::endl;
    return true;
}

}  // namespace zelmor
