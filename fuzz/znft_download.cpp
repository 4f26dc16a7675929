// A live download against a hostile sender on loopback. The harness plays the sender: byte 3 with its
// top bit set sends the rest of the input raw in place of the sender's hello; otherwise it completes
// the real handshake (signed, the session key agreed) and then sends the input as frames, each
// [type][flags][length u16 BE][body], where flags bit 1 appends the chunk hash the body's length field
// names and bit 0 appends the session MAC, so that the chunk checks behind the MAC are reached.
// Whatever the sender does, the download ends with true or false; on true every announced chunk is
// held and was saved.
#include "core/crypto.h"
#include "fuzz_support.h"
#include "platform/socket.h"
#include "znft/znft_chunker.h"
#include "znft/znft_p2p.h"

#include <filesystem>
#include <thread>

using namespace znft;
namespace platform = zelmor::platform;

namespace {

const Bytes kSenderKey(32, 0x01);
const Bytes kReceiverKey(32, 0x02);
const Bytes kH32(32, 0x33);

struct Keys {
    Bytes sender_public = zelmor::crypto::derive_public_key(kSenderKey);
    Bytes receiver_public = zelmor::crypto::derive_public_key(kReceiverKey);
};
const Keys& keys() {
    static const Keys k;
    return k;
}

platform::Socket& listener() {
    static platform::Socket s = platform::listen_tcp("127.0.0.1", 0, 4);
    return s;
}

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void hostile_sender(const platform::Socket& s, const TransferId& id, const uint8_t* data, size_t size) {
    platform::set_recv_timeout(s, 5000);
    ZnftFrameHeader header;
    Bytes payload;
    if (!ZnftP2PServer::recv_frame(s, header, payload) || header.msg_type != MsgType::HELLO) return;
    if (data[3] & 0x80) {
        platform::send_all(s, data + 4, size - 4);
        return;
    }
    crypto::EphemeralKeyPair ephemeral = crypto::generate_ephemeral_keypair();
    const Bytes nonce(16, 0x44);
    Bytes hello = keys().sender_public;
    hello.insert(hello.end(), ephemeral.public_key.begin(), ephemeral.public_key.end());
    hello.insert(hello.end(), kH32.begin(), kH32.end());
    hello.insert(hello.end(), nonce.begin(), nonce.end());
    if (!ZnftP2PServer::send_frame(s, id, MsgType::SENDER_HELLO, hello)) return;
    if (!ZnftP2PServer::recv_frame(s, header, payload) || payload.size() < 115) return;

    Bytes transcript_input(ephemeral.public_key);
    transcript_input.insert(transcript_input.end(), payload.begin() + 33, payload.begin() + 66);
    transcript_input.insert(transcript_input.end(), kH32.begin(), kH32.end());
    const Hash32 transcript = crypto::sha256(transcript_input);
    const Bytes sig = zelmor::crypto::sign_message(Bytes(transcript.begin(), transcript.end()), kSenderKey);
    Bytes auth = {static_cast<uint8_t>(sig.size())};
    auth.insert(auth.end(), sig.begin(), sig.end());
    if (!ZnftP2PServer::send_frame(s, id, MsgType::SENDER_AUTH, auth)) return;
    const Bytes shared =
        crypto::ecdh_secp256k1(ephemeral.private_key, Bytes(payload.begin() + 33, payload.begin() + 66));
    const Bytes session = crypto::derive_session_key(shared, kH32.data(), id.bytes.data(), nonce.data(), payload.data() + 98);

    for (size_t at = 4; at + 4 <= size;) {
        const uint8_t type = data[at], flags = data[at + 1];
        const size_t length = std::min<size_t>(get_u16(data + at + 2), size - at - 4);
        Bytes body(data + at + 4, data + at + 4 + length);
        at += 4 + length;
        if ((flags & 2) && body.size() >= 8) {
            const size_t n = std::min<size_t>(get_u32(body.data() + 4), body.size() - 8);
            const Hash32 h = crypto::sha256(body.data() + 8, n);
            body.resize(8 + n);
            body.insert(body.end(), h.begin(), h.end());
        }
        if (flags & 1) {
            const Hash32 mac = crypto::hmac_sha256(session, body);
            body.insert(body.end(), mac.begin(), mac.end());
        }
        if (!ZnftP2PServer::send_frame(s, id, static_cast<MsgType>(type), body)) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelmor::fuzz::silence_output();
    keys();
    if (!listener()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    TransferRecord record;
    record.id.bytes.fill(0x77);
    record.chunk_size = 1 + data[0] % 64;
    record.file_size = 1 + (static_cast<uint64_t>(data[1]) << 8 | data[2]) % 512;
    record.total_chunks = static_cast<uint32_t>((record.file_size + record.chunk_size - 1) / record.chunk_size);
    record.sender_address = zelmor::crypto::pubkey_to_address(keys().sender_public, 0);
    record.peer_ip = "127.0.0.1";
    record.port = platform::local_endpoint(listener())->port;

    std::thread sender([&] {
        platform::Socket s = platform::accept_connection(listener());
        if (s) hostile_sender(s, record.id, data, size);
    });
    const std::string dir = zelmor::fuzz::scratch_dir() + "/download";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    TransferRecord receiving = record;
    DownloadFailure why = DownloadFailure::none;
    const bool ok = ZnftP2PClient::download_transfer(receiving, kReceiverKey, keys().receiver_public, kH32.data(),
                                                     dir, {}, {}, &why);
    sender.join();
    FUZZ_CHECK(ok == (why == DownloadFailure::none));  // every failure carries its reason
    if (ok) {
        FUZZ_CHECK(receiving.chunks_done == record.total_chunks);
        for (uint32_t i = 0; i < record.total_chunks; ++i) {
            const ChunkData chunk = FileChunker::load_chunk(dir, i);
            FUZZ_CHECK(chunk.size == expected_ciphertext_size(record.file_size, record.chunk_size, i));
            FUZZ_CHECK(FileChunker::verify_chunk_hash(chunk.ciphertext, chunk.hash));
        }
    }
    return 0;
}
