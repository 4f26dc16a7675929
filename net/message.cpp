/*
 * Writes and reads the peer-to-peer wire format. Message::serialize builds the 9-byte frame:
 * magic, type byte, little-endian length, then the payload. Message::deserialize checks that
 * header through read_frame_header, rejects a bad magic or an oversized or incomplete frame, and
 * copies exactly the announced payload. Each payload kind has its writer and reader side by side.
 * The readers return an empty result on short input, except InvVector::deserialize, which throws;
 * parse_inv_list avoids that by reading whole entries only.
 */
#include "net/message.h"

#include "core/serialize.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelmor::network {

// ---- frame -----------------------------------------------------------------

std::vector<uint8_t> Message::serialize() const {
    std::vector<uint8_t> out(frame_size());
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    out[4] = static_cast<uint8_t>(type);
    const auto length = static_cast<uint32_t>(payload.size());
    // The cast above keeps only the low 32 bits of the payload size, and those are what goes into
    // the length field.
    store_u32_le(out.data() + 5, length);
    if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
    return out;
}

FrameHeader read_frame_header(const uint8_t* p) {
    FrameHeader h;
    h.magic_ok = std::memcmp(p, kMagic.data(), kMagic.size()) == 0;
    h.type = p[4];
    h.length = read_u32_le(p + 5);
    return h;
}

bool may_start_frame(const uint8_t* p, size_t size) {
    // Compares only the bytes present, so a 2-byte buffer is checked against the first 2 magic
    // bytes and a 0-byte one always passes.
    return std::memcmp(p, kMagic.data(), std::min(size, kMagic.size())) == 0;
}

std::optional<Message> Message::deserialize(const std::vector<uint8_t>& buffer, uint64_t max_payload) {
    // Fewer than the 9 header bytes, for example exactly 8, means no header can be read.
    if (buffer.size() <= kFrameHeaderSize - 1) return std::nullopt;
    FrameHeader h = read_frame_header(buffer.data());
    if (!h.magic_ok || h.length > max_payload) return std::nullopt;
    // The size is at least 9 here, so the subtraction cannot wrap, and comparing the remainder
    // avoids adding the length to the header size.
    if (buffer.size() - kFrameHeaderSize < h.length) return std::nullopt;
    Message m;
    // Any type byte is kept as it is, including values that no MessageType names.
    m.type = static_cast<MessageType>(h.type);
    m.payload.assign(buffer.begin() + kFrameHeaderSize, buffer.begin() + kFrameHeaderSize + h.length);
    return m;
}

// ---- inventory -------------------------------------------------------------

std::vector<uint8_t> InvVector::serialize() const {
    std::vector<uint8_t> out;
    out.reserve(kInvEntrySize);
    out.push_back(type);
    std::vector<uint8_t> h = hash.serialize();
    out.insert(out.end(), h.begin(), h.end());
    return out;
}

InvVector InvVector::deserialize(const std::vector<uint8_t>& bytes, uint64_t& offset) {
    need(bytes, offset, 1, "InvVector: not enough data");
    InvVector inv;
    inv.type = bytes[offset];
    ++offset;
    // uint256::deserialize advances a size_t, so the offset goes through this local and is written
    // back afterwards.
    size_t pos = offset;
    inv.hash = uint256::deserialize(bytes, pos);
    offset = pos;
    return inv;
}

std::vector<uint8_t> serialize_inv_list(const std::vector<InvVector>& entries) {
    std::vector<uint8_t> out;
    out.reserve(entries.size() * kInvEntrySize);
    for (const InvVector& e : entries) {
        out.push_back(e.type);
        std::vector<uint8_t> h = e.hash.serialize();
        out.insert(out.end(), h.begin(), h.end());
    }
    return out;
}

std::vector<InvVector> parse_inv_list(const std::vector<uint8_t>& payload) {
    std::vector<InvVector> out;
    out.reserve(payload.size() / kInvEntrySize);
    uint64_t offset = 0;
    // Whole entries only: a trailing fragment is where reading stops.
    while (payload.size() - offset >= kInvEntrySize) out.push_back(InvVector::deserialize(payload, offset));
    return out;
}

// ---- VERSION ---------------------------------------------------------------

std::vector<uint8_t> VersionPayload::serialize() const {
    std::vector<uint8_t> out;
    // The fixed part is 27 bytes: 4 + 8 + 8 + 4 + 2 + 1 length byte.
    out.reserve(27 + user_agent.size());
    write_u32_le(out, static_cast<uint32_t>(protocol_version));
    write_u64_le(out, services);
    write_i64_le(out, timestamp);
    write_u32_le(out, best_height);
    write_u16_le(out, listen_port);
    // The length byte is the low 8 bits of the text's length; the whole text follows.
    out.push_back(static_cast<uint8_t>(user_agent.size()));
    out.insert(out.end(), user_agent.begin(), user_agent.end());
    return out;
}

std::optional<ReceivedVersion> parse_version(const std::vector<uint8_t>& payload) {
    if (payload.size() < kVersionMinSize) return std::nullopt;
    ReceivedVersion v;
    // Only the version, the height and the port are read; the services and clock bytes at offsets
    // 4 to 19 are skipped.
    v.protocol_version = static_cast<int32_t>(read_u32_le(payload.data()));
    v.best_height = read_u32_le(payload.data() + 20);
    // A 24- or 25-byte payload leaves listen_port empty.
    if (payload.size() >= kVersionPortEnd) v.listen_port = read_u16_le(payload.data() + 24);
    return v;
}

// ---- PING ------------------------------------------------------------------

std::vector<uint8_t> ping_payload(uint64_t nonce) {
    std::vector<uint8_t> out;
    write_u64_le(out, nonce);
    return out;
}

// ---- GETBLOCKS -------------------------------------------------------------

std::vector<uint8_t> GetBlocksPayload::serialize() const {
    std::vector<uint8_t> out = start.serialize();
    std::vector<uint8_t> s = stop.serialize();
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

std::optional<GetBlocksPayload> GetBlocksPayload::parse(const std::vector<uint8_t>& payload) {
    if (payload.size() < kGetBlocksSize) return std::nullopt;
    GetBlocksPayload g;
    size_t offset = 0;
    // Each call advances offset by 32, and the 64-byte check above guarantees that both hashes
    // fit.
    g.start = uint256::deserialize(payload, offset);
    g.stop = uint256::deserialize(payload, offset);
    return g;
}

// ---- ADDR ------------------------------------------------------------------

std::string AddrEntry::ip_text() const {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

std::vector<uint8_t> serialize_addr(const std::vector<AddrEntry>& entries) {
    std::vector<uint8_t> out;
    out.reserve(4 + entries.size() * kAddrEntrySize);
    write_u32_le(out, static_cast<uint32_t>(entries.size()));
    for (const AddrEntry& e : entries) {
        out.insert(out.end(), e.ip.begin(), e.ip.end());
        write_u16_le(out, e.port);
        write_u64_le(out, e.last_seen);
        write_u32_le(out, e.services);
    }
    return out;
}

std::optional<ParsedAddr> parse_addr(const std::vector<uint8_t>& payload) {
    if (payload.size() < 4) return std::nullopt;
    ParsedAddr r;
    r.count = read_u32_le(payload.data());
    // An oversized count returns with too_many set and no entries, so callers can tell it apart
    // from a short payload.
    if (r.count > kMaxAddrEntries) {
        r.too_many = true;
        return r;
    }
    // The announced count is capped by the whole entries present: a count of 5 with 40 bytes after
    // it reads 40 / 18 = 2 entries.
    size_t n = std::min<size_t>(r.count, (payload.size() - 4) / kAddrEntrySize);
    r.entries.reserve(n);
    const uint8_t* p = payload.data() + 4;
    for (size_t i = 0; i < n; ++i, p += kAddrEntrySize) {
        AddrEntry e;
        std::copy(p, p + 4, e.ip.begin());
        e.port = read_u16_le(p + 4);
        e.last_seen = read_u64_le(p + 6);
        e.services = read_u32_le(p + 14);
        r.entries.push_back(e);
    }
    return r;
}

}  // namespace zelmor::network
