// Little-endian integers and the compact-size integer of the ledger's byte formats.
//
// The compact size is the one length prefix shared by scripts inside transactions
// and by the signature-hash preimage; both writers and the script reader use it
// from here so that the two formats cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelmor {

// Compact-size tags: a first byte below 0xFD is the value itself.
inline constexpr uint8_t COMPACT_SIZE_U16 = 0xFD;  // 2-byte little-endian value follows
inline constexpr uint8_t COMPACT_SIZE_U32 = 0xFE;  // 4-byte little-endian value follows
inline constexpr uint8_t COMPACT_SIZE_U64 = 0xFF;  // 8-byte little-endian value follows

inline void write_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }

inline void write_u16_le(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void write_u32_le(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void write_u64_le(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void write_i64_le(std::vector<uint8_t>& out, int64_t v) {
    write_u64_le(out, static_cast<uint64_t>(v));
}

inline void write_bytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Readers: the caller has checked that the bytes are there.
inline uint16_t read_u16_le(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t read_u32_le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t read_u64_le(const uint8_t* p) {
    return static_cast<uint64_t>(read_u32_le(p)) | (static_cast<uint64_t>(read_u32_le(p + 4)) << 32);
}

// Number of bytes the compact size of v takes: 1, 3, 5 or 9.
inline size_t compact_size_length(uint64_t v) {
    if (v < COMPACT_SIZE_U16) return 1;
    if (v <= 0xFFFF) return 3;
    if (v <= 0xFFFFFFFF) return 5;
    return 9;
}

// Writes v in its shortest compact-size form.
inline void write_compact_size(std::vector<uint8_t>& out, uint64_t v) {
    if (v < COMPACT_SIZE_U16) {
        out.push_back(static_cast<uint8_t>(v));
    } else if (v <= 0xFFFF) {
        out.push_back(COMPACT_SIZE_U16);
        write_u16_le(out, static_cast<uint16_t>(v));
    } else if (v <= 0xFFFFFFFF) {
        out.push_back(COMPACT_SIZE_U32);
        write_u32_le(out, static_cast<uint32_t>(v));
    } else {
        out.push_back(COMPACT_SIZE_U64);
        write_u64_le(out, v);
    }
}

// Bytes a compact-size field needs after its tag byte (0, 2, 4 or 8).
inline size_t compact_size_extra(uint8_t tag) {
    switch (tag) {
        case COMPACT_SIZE_U16: return 2;
        case COMPACT_SIZE_U32: return 4;
        case COMPACT_SIZE_U64: return 8;
        default: return 0;
    }
}

// Value of a compact-size field whose tag is `tag` and whose extra bytes start at p.
// Longer forms than necessary are accepted.
inline uint64_t decode_compact_size(uint8_t tag, const uint8_t* p) {
    switch (tag) {
        case COMPACT_SIZE_U16: return read_u16_le(p);
        case COMPACT_SIZE_U32: return read_u32_le(p);
        case COMPACT_SIZE_U64: return read_u64_le(p);
        default: return tag;
    }
}

}  // namespace zelmor
