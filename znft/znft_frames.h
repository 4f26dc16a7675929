// The frame layer of the direct transfer, shared by its two sides
// (znft_sender.cpp, znft_receiver.cpp; znft_frames.cpp holds what is not
// inline): the size of every field and of every step's frame, the header's
// writer and reader side by side, and what both sides compute in the
// handshake. Internal to the transfer: its interface is znft_p2p.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "znft/znft_p2p.h"

namespace znft::frames {

using zelmor::platform::Socket;

constexpr size_t kKeySize = 33;
constexpr size_t kH32Size = 32;
constexpr size_t kNonceSize = 16;
constexpr size_t kHelloSize = 2 * kKeySize + kH32Size + kNonceSize;  // 114: SENDER_HELLO, and RECEIVER_AUTH before s
constexpr size_t kMacSize = 32;
constexpr size_t kChunkOverhead = 8 + 32 + kMacSize;  // index, length, hash, HMAC
// The largest ciphertext a chunk frame can carry.
constexpr uint32_t kMaxChunkCiphertext = kMaxFramePayload - kChunkOverhead;

// The most a peer may make us read for one frame at each step: the handshake
// frames with the longest signature a length byte can announce, the short
// replies, and a chunk frame of the transfer's chunk size.
constexpr uint32_t kHandshakeLimit = kHelloSize + 1 + 255;
constexpr uint32_t kReplyLimit = 64;
inline uint32_t chunk_frame_limit(uint32_t chunk_size) {
    return static_cast<uint32_t>(kChunkOverhead + chunk_size + crypto::kGcmTagSize);
}

// The header of a frame into out[0, kFrameHeaderSize).
void put_header(uint8_t* out, const TransferId& id, MsgType type, uint32_t length);
// The header in head[0, kFrameHeaderSize), as put_header wrote it.
ZnftFrameHeader parse_header(const uint8_t* head);

// One frame whose payload is at most `limit` bytes; false on a closed
// connection, a time-out, an error or a longer payload (then not read).
bool recv_limited(const Socket& s, ZnftFrameHeader& header, Bytes& payload, uint32_t limit);

// The HELLO a receiver opens with: the transfer's id, at most kReplyLimit bytes of payload.
bool is_hello_for(const ZnftFrameHeader& header, const TransferRecord& record);

// What each side signs: SHA-256(sender ephemeral key | receiver ephemeral key | h32).
Bytes transcript_hash(const uint8_t* sender_ephemeral, const uint8_t* receiver_ephemeral, const uint8_t* h32);
// The peer's wallet key must be the one the transfer names.
bool key_is_expected(const uint8_t* key, const std::string& expected_address);

void append(Bytes& out, const uint8_t* data, size_t n);

}  // namespace znft::frames
