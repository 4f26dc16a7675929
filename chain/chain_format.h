// Byte layouts of the chain's files: block files, the chain-state store's records and the snapshot file.
// Readers and writers of each format share these constants. All integers are little-endian. Readers go
// through ByteReader (core/serialize.h), which checks every read against what the file holds.
#pragma once

#include "core/serialize.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelmor::chainfmt {

// ---- Block files -------------------------------------------------------------------------------------------
// A block file is a sequence of records: length N (u32), then N bytes of a serialised block.
inline constexpr uint32_t kBlocksPerFile = 1000;          // heights h / 1000 share a file
inline constexpr uint32_t kMaxBlockRecord = 10'000'000;   // a longer length ends a scan: the file is damaged
inline constexpr size_t kRecordLengthSize = 4;

// ---- Chain-state store -------------------------------------------------------------------------------------
inline constexpr const char* kStoreDir = "/chainstate";
inline constexpr const char* kTipKey = "chain_state";        // best hash 32, height u32, supply i64
inline constexpr size_t kTipRecordSize = 44;
inline constexpr size_t kTipRecordMinSize = 36;              // without the supply, which then reads as 0
inline constexpr const char* kIndexKeyPrefix = "blk_";       // + 64 hex digits of the block hash
// hash 32, prev hash 32, height u32, timestamp u64, bits u32, low 64 bits of chain work u64, then the file name
inline constexpr size_t kIndexRecordFixedSize = 88;
inline constexpr const char* kTreasuryKey = "treasury_state";
// balance i64, last distribution height u32, pending amount i64, pending flag u8, then two map records
inline constexpr size_t kTreasuryRecordFixedSize = 21;

// ---- Snapshot file -----------------------------------------------------------------------------------------
inline constexpr const char* kSnapshotName = "/snapshot.dat";
inline constexpr const char* kSnapshotTempSuffix = ".tmp";  // the file a write fills before it is renamed
inline constexpr char SNAP_MAGIC[8] = {'Z', 'S', 'N', 'A', 'P', '0', '0', '1'};
inline constexpr size_t kSnapshotChecksumSize = 32;          // SHA-256 of every byte before it
// magic, tip hash, height, supply and checksum: the smallest file worth reading
inline constexpr size_t kSnapshotMinSize = 8 + 32 + 4 + 8 + kSnapshotChecksumSize;

// A map record: entry count u32, then per entry in key order: key length u16, key bytes, value u32.
// Counts and lengths are cut to their field widths.
inline void write_miner_map(std::vector<uint8_t>& out, const std::map<std::string, uint32_t>& miners) {
    write_u32_le(out, static_cast<uint32_t>(miners.size()));
    for (const auto& [address, blocks] : miners) {
        const uint16_t len = static_cast<uint16_t>(address.size());
        write_u16_le(out, len);
        out.insert(out.end(), address.begin(), address.begin() + len);
        write_u32_le(out, blocks);
    }
}

// Each entry is stored as soon as it is read (a repeated key takes the later value), so a record cut short
// leaves the entries before the cut in place.
inline bool read_miner_map(ByteReader& in, std::map<std::string, uint32_t>& miners) {
    uint32_t count;
    if (!in.u32(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t len;
        std::string key;
        uint32_t value;
        if (!in.u16(len) || !in.text(len, key) || !in.u32(value)) return false;
        miners[key] = value;
    }
    return true;
}

}  // namespace zelmor::chainfmt
