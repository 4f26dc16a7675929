// Peer-to-peer wire format: the frame, the message types, inventory entries
// and the byte layout of every payload. Readers and writers of each layout sit
// side by side here so that a change to one shows in the other.
//
// Every multi-byte integer is little-endian unless a field says otherwise.
// The protocol carries no checksum and no network identifier.
#pragma once

#include "core/uint256.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelmor::network {

// ---- frame -----------------------------------------------------------------
// offset 0: magic (4), 4: type (1), 5: payload length uint32 (4), 9: payload.

inline constexpr std::array<uint8_t, 4> kMagic = {'Z', 'L', 'M', 'R'};
inline constexpr size_t kFrameHeaderSize = 9;
// Largest payload a receiver accepts; a frame announcing more is an offence.
inline constexpr uint64_t kMaxPayload = 4'194'304;

enum class MessageType : uint8_t {
    VERSION = 1,
    VERACK = 2,
    PING = 3,
    PONG = 4,
    GETBLOCKS = 5,
    GETDATA = 7,
    BLOCK = 8,
    TX = 9,
    MEMPOOL = 10,
    GETADDR = 11,
    ADDR = 12,
    REJECT = 13,  // defined but never sent; its layout is not defined
    INV = 14,
};

struct Message {
    MessageType type{};
    std::vector<uint8_t> payload;

    // The whole frame. The length field holds the low 32 bits of the payload size.
    std::vector<uint8_t> serialize() const;
    // Size of the frame serialize() builds.
    size_t frame_size() const { return kFrameHeaderSize + payload.size(); }

    // One frame from the start of buffer; bytes after it are ignored. Empty
    // when the buffer holds 8 bytes or fewer, the magic is wrong, the length
    // exceeds max_payload or the frame is not complete. Never throws.
    static std::optional<Message> deserialize(const std::vector<uint8_t>& buffer, uint64_t max_payload);
};

// Header fields of the frame starting at p (which must hold kFrameHeaderSize bytes).
struct FrameHeader {
    bool magic_ok = false;
    uint8_t type = 0;
    uint32_t length = 0;
};
FrameHeader read_frame_header(const uint8_t* p);

// Whether the first `size` bytes at p (any number, even fewer than the magic)
// can be the beginning of a frame. A connection whose first bytes cannot (an
// HTTP request sent to the P2P port) speaks another protocol: it is a mix-up,
// not an offence.
bool may_start_frame(const uint8_t* p, size_t size);

// ---- inventory -------------------------------------------------------------
// 33 bytes: type (1), then the item's id in uint256::serialize() order (32).

inline constexpr uint8_t INV_TX = 1;     // hash is a txid
inline constexpr uint8_t INV_BLOCK = 2;  // hash is a block hash
inline constexpr size_t kInvEntrySize = 33;
// Senders put at most this many entries into one INV.
inline constexpr size_t kMaxInvEntries = 500;

struct InvVector {
    uint8_t type = 0;  // other values travel without complaint
    uint256 hash;

    std::vector<uint8_t> serialize() const;
    // Throws std::runtime_error("InvVector: not enough data") when offset is
    // not below the size; a short hash throws uint256's own error after the
    // type byte was consumed.
    static InvVector deserialize(const std::vector<uint8_t>& bytes, uint64_t& offset);
};

// INV and GETDATA payloads: entries back to back, no count in front.
std::vector<uint8_t> serialize_inv_list(const std::vector<InvVector>& entries);
// Reads entries until the payload ends or a trailing fragment cannot be read;
// the entries read before it are kept.
std::vector<InvVector> parse_inv_list(const std::vector<uint8_t>& payload);

// ---- VERSION ---------------------------------------------------------------
// 0: protocol version int32, 4: services uint64, 12: sender's clock int64,
// 20: best height uint32, 24: listening port uint16, 26: user-agent length
// (low 8 bits), 27: user agent.

inline constexpr size_t kVersionMinSize = 24;
inline constexpr size_t kVersionPortEnd = 26;

struct VersionPayload {
    int32_t protocol_version = 0;
    uint64_t services = 0;
    int64_t timestamp = 0;
    uint32_t best_height = 0;
    uint16_t listen_port = 0;
    std::string user_agent;

    std::vector<uint8_t> serialize() const;
};

// What a receiver reads of a VERSION; empty when it is shorter than 24 bytes.
struct ReceivedVersion {
    int32_t protocol_version = 0;
    uint32_t best_height = 0;
    std::optional<uint16_t> listen_port;  // present from 26 bytes on
};
std::optional<ReceivedVersion> parse_version(const std::vector<uint8_t>& payload);

// ---- PING / PONG -----------------------------------------------------------
// PING: a 64-bit nonce; PONG: the exact bytes of the PING it answers.

std::vector<uint8_t> ping_payload(uint64_t nonce);

// ---- GETBLOCKS -------------------------------------------------------------
// 0: start hash (32), 32: stop hash (32, zero for no limit). Bytes after the
// first 64 are ignored.

inline constexpr size_t kGetBlocksSize = 64;

struct GetBlocksPayload {
    uint256 start;
    uint256 stop;

    std::vector<uint8_t> serialize() const;
    // Empty for a payload shorter than 64 bytes.
    static std::optional<GetBlocksPayload> parse(const std::vector<uint8_t>& payload);
};

// ---- ADDR ------------------------------------------------------------------
// 0: count uint32, 4: count entries of 18 bytes:
// 0: IPv4 in network order (a.b.c.d as bytes a, b, c, d), 4: port uint16,
// 6: last seen uint64, 14: services uint32.

inline constexpr size_t kAddrEntrySize = 18;
// A larger count is an offence and the message is not read.
inline constexpr uint32_t kMaxAddrEntries = 1000;

struct AddrEntry {
    std::array<uint8_t, 4> ip{};
    uint16_t port = 0;
    uint64_t last_seen = 0;
    uint32_t services = 0;

    std::string ip_text() const;
};

std::vector<uint8_t> serialize_addr(const std::vector<AddrEntry>& entries);

struct ParsedAddr {
    uint32_t count = 0;       // as announced
    bool too_many = false;    // count above kMaxAddrEntries: nothing was read
    std::vector<AddrEntry> entries;  // min(count, whole entries present)
};
// Empty for a payload shorter than 4 bytes.
std::optional<ParsedAddr> parse_addr(const std::vector<uint8_t>& payload);

}  // namespace zelmor::network
