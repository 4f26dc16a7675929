// The frame layer shared by the transfer's sender and receiver, and the
// frame calls of the interface.
#include "znft/znft_frames.h"

#include <climits>
#include <cstring>

#include "core/crypto.h"
#include "core/serialize.h"

namespace znft {

namespace frames {

// Header layout: byte 0 is the frame version, bytes 1 to 16 the transfer id, byte 17 the message
// type and bytes 18 to 21 the payload length, big-endian, so the header spans at least 22 bytes of
// out.
void put_header(uint8_t* out, const TransferId& id, MsgType type, uint32_t length) {
    out[0] = kFrameVersion;
    std::memcpy(out + 1, id.bytes.data(), id.bytes.size());
    out[17] = static_cast<uint8_t>(type);
    zelmor::store_u32_be(out + 18, length);
}

// Nothing is checked here: version, type and length are copied as they arrive, and the caller
// decides what to accept.
ZnftFrameHeader parse_header(const uint8_t* head) {
    ZnftFrameHeader header;
    header.version = head[0];
    std::memcpy(header.transfer_id.bytes.data(), head + 1, 16);
    header.msg_type = static_cast<MsgType>(head[17]);
    header.length = zelmor::read_u32_be(head + 18);
    return header;
}

// The announced length is compared with limit before the payload is resized, so a peer cannot make
// us allocate or read more than limit; on a refusal, header still holds what arrived. A zero
// length needs no second read.
bool recv_limited(const Socket& s, ZnftFrameHeader& header, Bytes& payload, uint32_t limit) {
    uint8_t head[kFrameHeaderSize];
    if (!zelmor::platform::recv_all(s, head, sizeof head)) return false;
    header = parse_header(head);
    if (header.length > limit) return false;
    payload.resize(header.length);
    return header.length == 0 || zelmor::platform::recv_all(s, payload.data(), header.length);
}

// The length bound keeps a HELLO from making the sender read more than a short reply.
bool is_hello_for(const ZnftFrameHeader& header, const TransferRecord& record) {
    return header.msg_type == MsgType::HELLO && header.transfer_id == record.id && header.length <= kReplyLimit;
}

// The hashed input is 33 + 33 + 32 = 98 bytes, in the order sender, receiver, h32.
Bytes transcript_hash(const uint8_t* sender_ephemeral, const uint8_t* receiver_ephemeral, const uint8_t* h32) {
    Bytes input;
    input.reserve(2 * kKeySize + kH32Size);
    input.insert(input.end(), sender_ephemeral, sender_ephemeral + kKeySize);
    input.insert(input.end(), receiver_ephemeral, receiver_ephemeral + kKeySize);
    input.insert(input.end(), h32, h32 + kH32Size);
    const Hash32 digest = crypto::sha256(input);
    return Bytes(digest.begin(), digest.end());
}

// An empty expected address never matches. The key is turned into an address with the same second
// argument, 0, that the scan uses to fill sender_address.
bool key_is_expected(const uint8_t* key, const std::string& expected_address) {
    return !expected_address.empty() &&
           zelmor::crypto::pubkey_to_address(Bytes(key, key + kKeySize), 0) == expected_address;
}

void append(Bytes& out, const uint8_t* data, size_t n) { out.insert(out.end(), data, data + n); }

}  // namespace frames

namespace {

// Seconds above INT_MAX / 1000 (2147483) would overflow int when multiplied, so they become
// INT_MAX; 120 seconds gives 120000 ms.
int wait_ms(uint32_t seconds) {
    return seconds > static_cast<uint32_t>(INT_MAX / 1000) ? INT_MAX : static_cast<int>(seconds * 1000);
}

}  // namespace

using namespace frames;

// Header and payload go out in one buffer and one send_all. Payloads over kMaxFramePayload are
// refused, so the length fits in 32 bits and recv_frame on the other side accepts it.
bool ZnftP2PServer::send_frame(const Socket& socket, const TransferId& id, MsgType type, const Bytes& payload) {
    if (payload.size() > kMaxFramePayload) return false;
    Bytes frame(kFrameHeaderSize + payload.size());
    put_header(frame.data(), id, type, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
    return zelmor::platform::send_all(socket, frame.data(), frame.size());
}

// The widest limit; steps that expect smaller frames call recv_limited with their own limit.
bool ZnftP2PServer::recv_frame(const Socket& socket, ZnftFrameHeader& header, Bytes& payload) {
    return recv_limited(socket, header, payload, kMaxFramePayload);
}

void ZnftP2PServer::close_socket(Socket& socket) { socket.reset(); }

bool ZnftP2PServer::set_recv_timeout(const Socket& socket, uint32_t seconds) {
    return zelmor::platform::set_recv_timeout(socket, wait_ms(seconds));
}

}  // namespace znft
