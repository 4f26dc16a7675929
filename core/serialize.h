// Little-endian integers and the compact-size integer of the ledger's byte formats, and the
// checked reading of bytes that come from outside.
//
// The compact size is the one length prefix shared by scripts inside transactions
// and by the signature-hash preimage; both writers and the script reader use it
// from here so that the two formats cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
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

// Writers into a fixed buffer the caller sized.
inline void store_u32_le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void store_u64_le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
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

// Big-endian: the encrypted message's length field, every integer of the file transfer
// (frames, chunk files, records, nonce labels), and the words SHA-256 reads.
inline void write_u16_be(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline void write_u32_be(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void write_u64_be(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void store_u32_be(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint16_t read_u16_be(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t read_u32_be(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

inline uint64_t read_u64_be(const uint8_t* p) { return uint64_t{read_u32_be(p)} << 32 | read_u32_be(p + 4); }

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

// ---- Checked reading ---------------------------------------------------------------------------------------
// Every decoder of bytes from outside (peers, files, callers) asks one of these before it reads. The rule is
// the same everywhere: an offset past the end has nothing left, and an offset is never added to a length read
// from the input (the sum could wrap and pass the check).

// Bytes left at offset; 0 when offset is past the end.
inline size_t bytes_left(const std::vector<uint8_t>& data, uint64_t offset) {
    return offset < data.size() ? data.size() - offset : 0;
}

// Throws std::runtime_error(what) unless n bytes are left at offset.
inline void need(const std::vector<uint8_t>& data, uint64_t offset, uint64_t n, const char* what = "Not enough data") {
    if (bytes_left(data, offset) < n) throw std::runtime_error(what);
}

// A read cursor over bytes from outside. Each read checks that its bytes are there and, when they are not,
// returns false and leaves the cursor where it was. The bytes must outlive the reader.
class ByteReader {
public:
    explicit ByteReader(const std::vector<uint8_t>& data, size_t pos = 0) : data_(data), pos_(pos) {}

    size_t pos() const { return pos_; }
    void set_pos(size_t pos) { pos_ = pos; }
    size_t remaining() const { return bytes_left(data_, pos_); }
    const std::vector<uint8_t>& data() const { return data_; }

    bool u8(uint8_t& v) {
        if (remaining() < 1) return false;
        v = data_[pos_++];
        return true;
    }
    bool u16(uint16_t& v) { return fixed<read_u16_le>(v); }
    bool u32(uint32_t& v) { return fixed<read_u32_le>(v); }
    bool u64(uint64_t& v) { return fixed<read_u64_le>(v); }
    // The same widths big-endian (the file transfer's integers).
    bool u16_be(uint16_t& v) { return fixed<read_u16_be>(v); }
    bool u32_be(uint32_t& v) { return fixed<read_u32_be>(v); }
    bool u64_be(uint64_t& v) { return fixed<read_u64_be>(v); }
    bool i64(int64_t& v) {
        uint64_t u;
        if (!u64(u)) return false;
        v = static_cast<int64_t>(u);
        return true;
    }
    bool bytes(size_t n, std::vector<uint8_t>& out) {
        if (remaining() < n) return false;
        out.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }
    bool text(size_t n, std::string& out) {
        if (remaining() < n) return false;
        out.assign(reinterpret_cast<const char*>(data_.data()) + pos_, n);
        pos_ += n;
        return true;
    }

private:
    // An integer of the width `read` takes, in its byte order.
    template <auto read, typename T>
    bool fixed(T& v) {
        if (remaining() < sizeof(T)) return false;
        v = read(&data_[pos_]);
        pos_ += sizeof(T);
        return true;
    }

    const std::vector<uint8_t>& data_;
    size_t pos_;
};

}  // namespace zelmor
