#include "net/message.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelmor::network {
namespace {

template <typename T>
void put_le(std::vector<uint8_t>& out, T value) {
    auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <typename T>
T get_le(const uint8_t* p) {
    std::make_unsigned_t<T> v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

}  // namespace

// ---- frame -----------------------------------------------------------------

std::vector<uint8_t> Message::serialize() const {
    std::vector<uint8_t> out(frame_size());
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    out[4] = static_cast<uint8_t>(type);
    const auto length = static_cast<uint32_t>(payload.size());
    for (size_t i = 0; i < 4; ++i) out[5 + i] = static_cast<uint8_t>(length >> (8 * i));
    if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
    return out;
}

FrameHeader read_frame_header(const uint8_t* p) {
    FrameHeader h;
    h.magic_ok = std::memcmp(p, kMagic.data(), kMagic.size()) == 0;
    h.type = p[4];
    h.length = get_le<uint32_t>(p + 5);
    return h;
}

bool may_start_frame(const uint8_t* p, size_t size) {
    return std::memcmp(p, kMagic.data(), std::min(size, kMagic.size())) == 0;
}

std::optional<Message> Message::deserialize(const std::vector<uint8_t>& buffer, uint64_t max_payload) {
    if (buffer.size() <= kFrameHeaderSize - 1) return std::nullopt;
    FrameHeader h = read_frame_header(buffer.data());
    if (!h.magic_ok || h.length > max_payload) return std::nullopt;
    if (buffer.size() - kFrameHeaderSize < h.length) return std::nullopt;
    Message m;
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
    if (offset >= bytes.size()) throw std::runtime_error("InvVector: not enough data");
    InvVector inv;
    inv.type = bytes[offset];
    ++offset;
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
    out.reserve(27 + user_agent.size());
    put_le<int32_t>(out, protocol_version);
    put_le<uint64_t>(out, services);
    put_le<int64_t>(out, timestamp);
    put_le<uint32_t>(out, best_height);
    put_le<uint16_t>(out, listen_port);
    // The length byte is the low 8 bits of the text's length; the whole text follows.
    out.push_back(static_cast<uint8_t>(user_agent.size()));
    out.insert(out.end(), user_agent.begin(), user_agent.end());
    return out;
}

std::optional<ReceivedVersion> parse_version(const std::vector<uint8_t>& payload) {
    if (payload.size() < kVersionMinSize) return std::nullopt;
    ReceivedVersion v;
    v.protocol_version = get_le<int32_t>(payload.data());
    v.best_height = get_le<uint32_t>(payload.data() + 20);
    if (payload.size() >= kVersionPortEnd) v.listen_port = get_le<uint16_t>(payload.data() + 24);
    return v;
}

// ---- PING ------------------------------------------------------------------

std::vector<uint8_t> ping_payload(uint64_t nonce) {
    std::vector<uint8_t> out;
    put_le<uint64_t>(out, nonce);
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
    put_le<uint32_t>(out, static_cast<uint32_t>(entries.size()));
    for (const AddrEntry& e : entries) {
        out.insert(out.end(), e.ip.begin(), e.ip.end());
        put_le<uint16_t>(out, e.port);
        put_le<uint64_t>(out, e.last_seen);
        put_le<uint32_t>(out, e.services);
    }
    return out;
}

std::optional<ParsedAddr> parse_addr(const std::vector<uint8_t>& payload) {
    if (payload.size() < 4) return std::nullopt;
    ParsedAddr r;
    r.count = get_le<uint32_t>(payload.data());
    if (r.count > kMaxAddrEntries) {
        r.too_many = true;
        return r;
    }
    size_t n = std::min<size_t>(r.count, (payload.size() - 4) / kAddrEntrySize);
    r.entries.reserve(n);
    const uint8_t* p = payload.data() + 4;
    for (size_t i = 0; i < n; ++i, p += kAddrEntrySize) {
        AddrEntry e;
        std::copy(p, p + 4, e.ip.begin());
        e.port = get_le<uint16_t>(p + 4);
        e.last_seen = get_le<uint64_t>(p + 6);
        e.services = get_le<uint32_t>(p + 14);
        r.entries.push_back(e);
    }
    return r;
}

}  // namespace zelmor::network
