// The transfer protocol between two in-process endpoints on 127.0.0.1, and
// against scripted peers that send what an honest one would not.
#include "znft/znft_p2p.h"

#include "core/crypto.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/tx_support.h"
#include "znft/znft_chunker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace znft;
using zelmor::platform::Socket;
using zelmor::test::TempDir;
namespace platform = zelmor::platform;
namespace test = zelmor::test;

namespace {

constexpr uint8_t kSender = 3;
constexpr uint8_t kReceiver = 4;
constexpr uint8_t kStranger = 5;
constexpr uint32_t kSmallChunk = 1000;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes u32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

Bytes bytes_of(const Hash32& h) { return Bytes(h.begin(), h.end()); }

Bytes frame(const TransferId& id, MsgType type, const Bytes& payload) {
    return cat({{1}, Bytes(id.bytes.begin(), id.bytes.end()), {static_cast<uint8_t>(type)},
                u32(static_cast<uint32_t>(payload.size())), payload});
}

bool send_raw(const Socket& s, const Bytes& b) { return platform::send_all(s, b.data(), b.size()); }

Bytes transcript(const uint8_t* sender_eph, const uint8_t* receiver_eph, const Bytes& h32) {
    const Hash32 h = crypto::sha256(
        cat({Bytes(sender_eph, sender_eph + 33), Bytes(receiver_eph, receiver_eph + 33), h32}));
    return bytes_of(h);
}

// Records progress calls; safe to read once the call that made them returned.
struct Progress {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    ProgressFn fn() {
        return [this](uint32_t i, uint32_t n) {
            std::lock_guard lock(mutex);
            calls.emplace_back(i, n);
        };
    }
};

// One transfer's data on both sides: the sender's saved chunks and the two
// records, as the managers would hand them to the protocol.
class P2PTest : public ::testing::Test {
protected:
    void SetUp() override { prepare(2500, kSmallChunk); }

    void prepare(size_t length, uint32_t chunk_size) {
        data = crypto::random_bytes(length);
        file_key = crypto::generate_file_key();
        chunks = FileChunker::chunk_and_encrypt_data(data, file_key, chunk_size);
        const TransferId id = TransferId::generate();
        h32 = crypto::random_bytes(32);
        std::vector<Hash32> leaves;
        for (const ChunkData& c : chunks) leaves.push_back(c.hash);

        outgoing = TransferRecord{};
        outgoing.id = id;
        outgoing.total_chunks = static_cast<uint32_t>(chunks.size());
        outgoing.file_size = length;
        outgoing.chunk_size = chunk_size;
        outgoing.chunks_dir = dir.file("sent-" + id.to_hex());
        outgoing.recipient_address = test::address(kReceiver);
        outgoing.sender_address = test::address(kSender);
        outgoing.merkle_root = FileChunker::compute_merkle_root(leaves);
        outgoing.ciphertext_hash = FileChunker::compute_ciphertext_hash(chunks);
        for (const ChunkData& c : chunks) FileChunker::save_chunk(outgoing.chunks_dir, c);

        incoming = outgoing;
        incoming.direction = kDirectionIncoming;
        incoming.chunks_dir = dir.file("received-" + id.to_hex());
        incoming.peer_ip = "127.0.0.1";
        incoming.chunk_bitmap.assign(chunks.size(), false);
    }

    // Binds the real sender on a free loopback port and serves once in the background.
    std::future<bool> serve(ZnftP2PServer& server, Progress* progress = nullptr, uint32_t wait = 20) {
        if (!server.bound_port()) {
            EXPECT_TRUE(server.bind(0, "127.0.0.1"));
        }
        incoming.port = server.bound_port();
        return std::async(std::launch::async, [this, &server, progress, wait] {
            return server.serve_transfer(outgoing, test::private_key(kSender), test::public_key(kSender), h32.data(),
                                         wait, progress ? progress->fn() : ProgressFn{});
        });
    }

    bool download(Progress* progress = nullptr) {
        return ZnftP2PClient::download_transfer(incoming, test::private_key(kReceiver), test::public_key(kReceiver),
                                                h32.data(), incoming.chunks_dir,
                                                progress ? progress->fn() : ProgressFn{});
    }

    // Received chunk files assembled back into the file.
    Bytes reassembled() {
        std::vector<ChunkData> loaded;
        for (uint32_t i = 0; i < incoming.total_chunks; ++i)
            loaded.push_back(FileChunker::load_chunk(incoming.chunks_dir, i));
        const std::string out = dir.file("out-" + incoming.id.to_hex());
        if (!FileChunker::reassemble_and_decrypt(loaded, file_key, out, incoming.ciphertext_hash, incoming.merkle_root))
            return {};
        std::FILE* f = std::fopen(out.c_str(), "rb");
        Bytes content;
        int c;
        while ((c = std::fgetc(f)) != EOF) content.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return content;
    }

    TempDir dir{"znft-p2p"};
    Bytes data, file_key, h32;
    std::vector<ChunkData> chunks;
    TransferRecord outgoing, incoming;
};

// A sender that speaks the handshake itself, so that a test can follow it
// with frames an honest sender would never send.
struct ScriptedSender {
    Socket listener = platform::listen_tcp("127.0.0.1", 0, 1);
    uint16_t port() const { return platform::local_endpoint(listener)->port; }

    struct Session {
        Socket socket;
        Bytes key;  // empty when the handshake did not complete
    };

    // Accepts the receiver and completes the handshake; `ephemeral_public`
    // replaces the sender's ephemeral key when given (no session key then).
    Session accept(const TransferRecord& record, const Bytes& h32, uint8_t wallet = kSender,
                   const Bytes& ephemeral_public = {}) {
        Session out;
        if (!platform::wait_readable(listener, 10000)) return out;
        out.socket = platform::accept_connection(listener);
        if (!out.socket) return out;
        platform::set_recv_timeout(out.socket, 10000);
        ZnftFrameHeader h;
        Bytes p;
        if (!ZnftP2PServer::recv_frame(out.socket, h, p) || h.msg_type != MsgType::HELLO) return out;
        crypto::EphemeralKeyPair eph = crypto::generate_ephemeral_keypair();
        if (!ephemeral_public.empty()) eph.public_key = ephemeral_public;
        const Bytes nonce = crypto::random_bytes(16);
        send_raw(out.socket, frame(record.id, MsgType::SENDER_HELLO,
                                   cat({test::public_key(wallet), eph.public_key, h32, nonce})));
        if (!ZnftP2PServer::recv_frame(out.socket, h, p) || h.msg_type != MsgType::RECEIVER_AUTH || p.size() < 115)
            return out;
        const Bytes t = transcript(eph.public_key.data(), p.data() + 33, h32);
        const Bytes sig = zelmor::crypto::sign_message(t, test::private_key(wallet));
        send_raw(out.socket, frame(record.id, MsgType::SENDER_AUTH, cat({{static_cast<uint8_t>(sig.size())}, sig})));
        if (!ephemeral_public.empty()) return out;
        const Bytes shared = crypto::ecdh_secp256k1(eph.private_key, Bytes(p.begin() + 33, p.begin() + 66));
        out.key = crypto::derive_session_key(shared, h32.data(), record.id.bytes.data(), nonce.data(), p.data() + 98);
        return out;
    }
};

// A CHUNK payload: body with the given length field, then its HMAC.
Bytes chunk_payload(const ChunkData& c, const Bytes& session, uint32_t length_field, bool break_mac = false) {
    Bytes body = cat({u32(c.index), u32(length_field), c.ciphertext, bytes_of(c.hash)});
    Hash32 mac = crypto::hmac_sha256(session, body);
    if (break_mac) mac[0] ^= 1;
    return cat({body, bytes_of(mac)});
}

// A receiver that completes the handshake with the real sender and then
// reads what the test asks for.
struct ScriptedReceiver {
    Socket socket;
    Bytes sender_hello;

    bool connect(uint16_t port) {
        socket = platform::open_tcp();
        if (!platform::connect_ipv4(socket, {0x7F000001, port}, 5000)) return false;
        platform::set_recv_timeout(socket, 10000);
        return true;
    }

    bool hello(const TransferRecord& record) {
        ZnftFrameHeader h;
        return send_raw(socket, frame(record.id, MsgType::HELLO, {})) &&
               ZnftP2PServer::recv_frame(socket, h, sender_hello) && h.msg_type == MsgType::SENDER_HELLO;
    }

    // A RECEIVER_AUTH payload signed by `wallet`; `ephemeral` replaces the
    // ephemeral key (and is signed as such) when given.
    Bytes auth_payload(const Bytes& h32, uint8_t wallet = kReceiver, const Bytes& ephemeral = {}) {
        const Bytes eph = ephemeral.empty() ? crypto::generate_ephemeral_keypair().public_key : ephemeral;
        const Bytes t = transcript(sender_hello.data() + 33, eph.data(), h32);
        const Bytes sig = zelmor::crypto::sign_message(t, test::private_key(wallet));
        return cat({test::public_key(wallet), eph, h32, crypto::random_bytes(16),
                    {static_cast<uint8_t>(sig.size())}, sig});
    }

    // True when the sender closed the connection without sending anything more.
    bool closed_by_peer() {
        uint8_t b;
        return platform::recv_some(socket, &b, 1).status == platform::IoStatus::closed;
    }
    // True when no byte arrives before the connection ends (closed or reset).
    bool nothing_more() {
        uint8_t b;
        return platform::recv_some(socket, &b, 1).status != platform::IoStatus::ok;
    }
};

}  // namespace

TEST_F(P2PTest, ThreeChunksEndToEnd) {
    ZnftP2PServer server;
    Progress sent, received;
    std::future<bool> served = serve(server, &sent);
    ASSERT_TRUE(download(&received));
    EXPECT_TRUE(served.get());
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 3}, {1, 3}, {2, 3}};
    EXPECT_EQ(sent.calls, expected);
    EXPECT_EQ(received.calls, expected);
    EXPECT_EQ(incoming.chunks_done, 3u);
    EXPECT_EQ(incoming.chunk_bitmap, std::vector<bool>(3, true));
    EXPECT_EQ(reassembled(), data);
}

TEST_F(P2PTest, FullSizeChunksEndToEnd) {
    prepare(2 * kChunkSize + 1, kChunkSize);
    ZnftP2PServer server;
    std::future<bool> served = serve(server);
    ASSERT_TRUE(download());
    EXPECT_TRUE(served.get());
    EXPECT_EQ(reassembled(), data);
}

// Far more chunks than the receiver keeps in flight: every chunk file is
// byte for byte the sender's, the observer sees each chunk once in order,
// chunk files left longer by an earlier attempt are cut to their new length,
// and a chunk that cannot be saved deep in the stream fails the download
// without an acknowledgement.
TEST_F(P2PTest, LongStreamThroughTheReceiverRing) {
    prepare(300 * kSmallChunk - 7, kSmallChunk);
    const auto chunk_filename = [](const std::string& dir, uint32_t index) {
        char name[32];
        std::snprintf(name, sizeof name, "/chunk_%08u.bin", static_cast<unsigned>(index));
        return dir + name;
    };
    const auto file_bytes = [](const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        Bytes content;
        if (!f) return content;
        for (int c; (c = std::fgetc(f)) != EOF;) content.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return content;
    };
    // An earlier attempt's leftovers: longer files under some chunk names.
    ASSERT_EQ(::mkdir(incoming.chunks_dir.c_str(), 0700), 0);
    for (uint32_t i : {0u, 70u, 299u}) {
        std::FILE* f = std::fopen(chunk_filename(incoming.chunks_dir, i).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const Bytes junk(3 * kSmallChunk, 0x5A);
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    {
        ZnftP2PServer server;
        std::future<bool> served = serve(server);
        std::vector<uint32_t> seen;
        bool hashes_match = true;
        const ChunkObserver observer = [&](uint32_t index, const uint8_t* ciphertext, size_t size, const Hash32& hash) {
            seen.push_back(index);
            hashes_match = hashes_match && index < chunks.size() && hash == chunks[index].hash &&
                           Bytes(ciphertext, ciphertext + size) == chunks[index].ciphertext;
        };
        ASSERT_TRUE(ZnftP2PClient::download_transfer(incoming, test::private_key(kReceiver),
                                                     test::public_key(kReceiver), h32.data(), incoming.chunks_dir, {},
                                                     observer));
        EXPECT_TRUE(served.get());
        std::vector<uint32_t> in_order(chunks.size());
        for (uint32_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
        EXPECT_EQ(seen, in_order);
        EXPECT_TRUE(hashes_match);
        for (uint32_t i = 0; i < chunks.size(); ++i)
            ASSERT_EQ(file_bytes(chunk_filename(incoming.chunks_dir, i)), file_bytes(chunk_filename(outgoing.chunks_dir, i)))
                << "chunk " << i;
        EXPECT_EQ(reassembled(), data);
    }
    {
        // Chunk 200 cannot be saved: a directory holds its name.
        const std::string blocked = chunk_filename(incoming.chunks_dir, 200);
        ASSERT_EQ(::unlink(blocked.c_str()), 0);
        ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
        ZnftP2PServer server;
        std::future<bool> served = serve(server);
        DownloadFailure why = DownloadFailure::none;
        EXPECT_FALSE(ZnftP2PClient::download_transfer(incoming, test::private_key(kReceiver),
                                                      test::public_key(kReceiver), h32.data(), incoming.chunks_dir, {},
                                                      ChunkObserver{}, &why));
        EXPECT_EQ(why, DownloadFailure::local);
        // Never acknowledged: the sender would wait for another attempt.
        server.interrupt();
        EXPECT_FALSE(served.get());
    }
}

TEST_F(P2PTest, ZeroChunksIsAcknowledgedAtOnce) {
    prepare(0, kChunkSize);
    ZnftP2PServer server;
    std::future<bool> served = serve(server);
    ASSERT_TRUE(download());
    EXPECT_TRUE(served.get());
    EXPECT_EQ(incoming.chunks_done, 0u);
    EXPECT_TRUE(incoming.chunk_bitmap.empty());
}

TEST_F(P2PTest, EachSideRefusesAPeerWithTheWrongWalletKey) {
    {
        // The receiver expects another sender.
        incoming.sender_address = test::address(kStranger);
        ZnftP2PServer server;
        std::future<bool> served = serve(server, nullptr, 1);
        EXPECT_FALSE(download());
        EXPECT_FALSE(served.get());
    }
    {
        // The sender expects another recipient.
        incoming.sender_address = test::address(kSender);
        outgoing.recipient_address = test::address(kStranger);
        ZnftP2PServer server;
        std::future<bool> served = serve(server, nullptr, 1);
        EXPECT_FALSE(download());
        EXPECT_FALSE(served.get());
    }
    {
        // A receiver record that names no sender cannot be checked: refused.
        outgoing.recipient_address = test::address(kReceiver);
        incoming.sender_address.clear();
        ZnftP2PServer server;
        std::future<bool> served = serve(server, nullptr, 1);
        EXPECT_FALSE(download());
        EXPECT_FALSE(served.get());
    }
    EXPECT_EQ(incoming.chunks_done, 0u);
}

// A receiver that dies in the middle does not end the serving: its next
// download, on a new connection, gets everything.
TEST_F(P2PTest, ReceiverKilledMidwayCompletesOnTheNextDownload) {
    ZnftP2PServer server;
    std::future<bool> served = serve(server);
    {
        ScriptedReceiver r;
        ASSERT_TRUE(r.connect(server.bound_port()));
        ASSERT_TRUE(r.hello(incoming));
        ASSERT_TRUE(send_raw(r.socket, frame(incoming.id, MsgType::RECEIVER_AUTH, r.auth_payload(h32))));
        ZnftFrameHeader h;
        Bytes p;
        ASSERT_TRUE(ZnftP2PServer::recv_frame(r.socket, h, p));
        EXPECT_EQ(h.msg_type, MsgType::SENDER_AUTH);
        ASSERT_TRUE(ZnftP2PServer::recv_frame(r.socket, h, p));
        EXPECT_EQ(h.msg_type, MsgType::CHUNK);
    }
    ASSERT_TRUE(download());
    EXPECT_TRUE(served.get());
    EXPECT_EQ(reassembled(), data);
}

TEST_F(P2PTest, SenderRefusesMalformedHandshakes) {
    struct Case {
        const char* what;
        std::function<Bytes(ScriptedReceiver&)> auth;
    };
    const std::vector<Case> cases = {
        {"114 bytes",
         [&](ScriptedReceiver& r) {
             Bytes a = r.auth_payload(h32);
             a.resize(114);
             return a;
         }},
        {"other h32",
         [&](ScriptedReceiver& r) {
             Bytes other = h32;
             other[0] ^= 1;
             return r.auth_payload(other);
         }},
        {"signature length 0",
         [&](ScriptedReceiver& r) {
             Bytes a = r.auth_payload(h32);
             a[114] = 0;
             return a;
         }},
        {"signature longer than the frame",
         [&](ScriptedReceiver& r) {
             Bytes a = r.auth_payload(h32);
             a[114] = 0xFF;
             return a;
         }},
        {"signed by a stranger", [&](ScriptedReceiver& r) { return r.auth_payload(h32, kStranger); }},
        {"ephemeral key not a point",  // signed as it is: only the key agreement refuses it
         [&](ScriptedReceiver& r) {
             Bytes not_a_point(33, 0);
             not_a_point[0] = 2;
             not_a_point[32] = 5;
             return r.auth_payload(h32, kReceiver, not_a_point);
         }},
    };
    for (const Case& c : cases) {
        ZnftP2PServer server;
        std::future<bool> served = serve(server);
        ScriptedReceiver r;
        ASSERT_TRUE(r.connect(server.bound_port())) << c.what;
        ASSERT_TRUE(r.hello(incoming)) << c.what;
        send_raw(r.socket, frame(incoming.id, MsgType::RECEIVER_AUTH, c.auth(r)));
        if (std::string(c.what).rfind("ephemeral", 0) == 0) {
            // The sender signs before it agrees the key; then it stops.
            ZnftFrameHeader h;
            Bytes p;
            ASSERT_TRUE(ZnftP2PServer::recv_frame(r.socket, h, p));
            EXPECT_EQ(h.msg_type, MsgType::SENDER_AUTH);
        }
        EXPECT_TRUE(r.nothing_more()) << c.what;  // no (further) frame
        // The stray connection did not end the serving.
        EXPECT_TRUE(download()) << c.what;
        EXPECT_TRUE(served.get()) << c.what;
    }
}

TEST_F(P2PTest, StrayConnectionsAreDroppedSilentlyAndTheServingGoesOn) {
    ZnftP2PServer server;
    std::future<bool> served = serve(server);
    {
        ScriptedReceiver r;
        ASSERT_TRUE(r.connect(server.bound_port()));
        const Bytes hello = frame(TransferId::generate(), MsgType::HELLO, {});
        ASSERT_EQ(hello.size(), 22u);
        ASSERT_TRUE(send_raw(r.socket, hello));
        EXPECT_TRUE(r.closed_by_peer());
    }
    {
        ScriptedReceiver r;  // garbage
        ASSERT_TRUE(r.connect(server.bound_port()));
        ASSERT_TRUE(send_raw(r.socket, Bytes(100, 0xEE)));
        EXPECT_TRUE(r.nothing_more());
    }
    {
        ScriptedReceiver r;  // connects and leaves at once
        ASSERT_TRUE(r.connect(server.bound_port()));
    }
    ASSERT_TRUE(download());
    EXPECT_TRUE(served.get());
}

// A stranger connects first and sends its HELLO a byte at a time (or part of
// it and then nothing): the receiver who comes after it is served at once,
// and the stranger loses its connection once its 10 s are up.
TEST_F(P2PTest, StrangerTricklingItsHelloDoesNotHoldTheTransfer) {
    ZnftP2PServer server;
    std::future<bool> served = serve(server, nullptr, 120);
    std::atomic<bool> done{false};
    std::thread stranger([&] {
        ScriptedReceiver r;
        if (!r.connect(server.bound_port())) return;
        platform::set_recv_timeout(r.socket, 100);
        const Bytes hello = frame(outgoing.id, MsgType::HELLO, {});
        // 21 of its 22 bytes, one every 200 ms, then it holds the connection;
        // bounded at 90 s, longer than any receiver waits.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        size_t sent = 0;
        while (std::chrono::steady_clock::now() < until && !done) {
            if (sent + 1 < hello.size() && !send_raw(r.socket, Bytes{hello[sent++]})) break;
            uint8_t b;
            const platform::IoStatus st = platform::recv_some(r.socket, &b, 1).status;
            if (st == platform::IoStatus::closed || st == platform::IoStatus::error) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stranger is first
    const bool downloaded = download();
    done = true;
    EXPECT_TRUE(downloaded) << "the receiver behind the stranger was not served";
    EXPECT_TRUE(served.get());
    if (downloaded) {
        EXPECT_EQ(reassembled(), data);
    }
    stranger.join();

    // The HELLO deadline on its own: a sender that waits for a receiver who
    // never comes closes a trickling stranger after its 10 s, well before
    // its own wait ends.
    ZnftP2PServer waiting;
    std::future<bool> no_one = serve(waiting, nullptr, 40);
    ScriptedReceiver r;
    ASSERT_TRUE(r.connect(waiting.bound_port()));
    platform::set_recv_timeout(r.socket, 25000);
    ASSERT_TRUE(send_raw(r.socket, Bytes{1, 2, 3}));
    EXPECT_TRUE(r.closed_by_peer()) << "still open after 25 s";
    waiting.interrupt();
    EXPECT_FALSE(no_one.get());
}

TEST_F(P2PTest, SenderWireBytes) {
    ZnftP2PServer server;
    std::future<bool> served = serve(server);
    ScriptedReceiver r;
    ASSERT_TRUE(r.connect(server.bound_port()));
    ASSERT_TRUE(r.hello(incoming));
    ASSERT_EQ(r.sender_hello.size(), 114u);
    EXPECT_EQ(Bytes(r.sender_hello.begin(), r.sender_hello.begin() + 33), test::public_key(kSender));
    EXPECT_EQ(Bytes(r.sender_hello.begin() + 66, r.sender_hello.begin() + 98), h32);
    ASSERT_TRUE(send_raw(r.socket, frame(incoming.id, MsgType::RECEIVER_AUTH, r.auth_payload(h32))));
    ZnftFrameHeader h;
    Bytes p;
    ASSERT_TRUE(ZnftP2PServer::recv_frame(r.socket, h, p));
    ASSERT_EQ(h.msg_type, MsgType::SENDER_AUTH);
    EXPECT_EQ(p.size(), 1u + p[0]);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(ZnftP2PServer::recv_frame(r.socket, h, p));
        ASSERT_EQ(h.msg_type, MsgType::CHUNK);
        EXPECT_EQ(h.transfer_id, incoming.id);
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(p.size(), 72 + chunks[i].ciphertext.size());
        EXPECT_EQ(Bytes(p.begin(), p.end() - 32), cat({u32(i), u32(chunks[i].size), chunks[i].ciphertext,
                                                       bytes_of(chunks[i].hash)}));
    }
    // DONE: 54 bytes on the wire with the Merkle root.
    uint8_t done[54];
    ASSERT_TRUE(platform::recv_all(r.socket, done, sizeof done));
    EXPECT_EQ(Bytes(done, done + 54), frame(incoming.id, MsgType::DONE, bytes_of(outgoing.merkle_root)));
    ASSERT_TRUE(send_raw(r.socket, frame(incoming.id, MsgType::CHUNK_NACK, u32(1))));
    EXPECT_TRUE(r.nothing_more());  // a NACK is not an acknowledgement: that connection ends
    ASSERT_TRUE(download());
    EXPECT_TRUE(served.get());
}

TEST_F(P2PTest, ReceiverAcknowledgesWithItsLastIndex) {
    ScriptedSender s;
    incoming.port = s.port();
    std::future<bool> downloaded = std::async(std::launch::async, [&] { return download(); });
    ScriptedSender::Session session = s.accept(incoming, h32);
    ASSERT_FALSE(session.key.empty());
    for (const ChunkData& c : chunks)
        send_raw(session.socket, frame(incoming.id, MsgType::CHUNK, chunk_payload(c, session.key, c.size)));
    uint8_t ack[30];
    ASSERT_TRUE(platform::recv_all(session.socket, ack, sizeof ack));
    EXPECT_EQ(Bytes(ack, ack + 30), frame(incoming.id, MsgType::ACK, {0, 0, 0, 0, 0, 0, 0, 2}));
    session.socket.reset();
    EXPECT_TRUE(downloaded.get());
}

TEST_F(P2PTest, ReceiverRefusesBadChunkFrames) {
    struct Case {
        const char* what;
        std::function<Bytes(const Bytes& key)> payload;
        MsgType reply;  // what the receiver sends back before giving up (ACK: nothing)
    };
    const ChunkData& c0 = chunks[0];
    ChunkData tampered = chunks[1];
    tampered.ciphertext[0] ^= 1;  // hash field no longer matches
    ChunkData far = c0;
    far.index = 3;  // == total_chunks
    const std::vector<Case> cases = {
        {"HMAC mismatch", [&](const Bytes& k) { return chunk_payload(c0, k, c0.size, true); }, MsgType::ERROR},
        {"index equal to the count", [&](const Bytes& k) { return chunk_payload(far, k, far.size); }, MsgType::ACK},
        {"length field past the body", [&](const Bytes& k) { return chunk_payload(c0, k, c0.size + 1); }, MsgType::ACK},
        {"length field near 2^32", [&](const Bytes& k) { return chunk_payload(c0, k, 0xFFFFFFF0u); }, MsgType::ACK},
        {"length other than the sizes give",
         [&](const Bytes& k) {
             ChunkData shorter = c0;
             shorter.ciphertext.resize(500);
             shorter.size = 500;
             shorter.hash = crypto::sha256(shorter.ciphertext);
             return chunk_payload(shorter, k, 500);
         },
         MsgType::ACK},
        {"shorter than 72 bytes", [&](const Bytes&) { return Bytes(71, 0); }, MsgType::ACK},
        {"hash mismatch", [&](const Bytes& k) { return chunk_payload(tampered, k, tampered.size); }, MsgType::CHUNK_NACK},
    };
    for (const Case& c : cases) {
        TempDir fresh("znft-p2p-case");
        incoming.chunks_dir = fresh.file("chunks");
        ScriptedSender s;
        incoming.port = s.port();
        std::future<bool> downloaded = std::async(std::launch::async, [&] { return download(); });
        ScriptedSender::Session session = s.accept(incoming, h32);
        ASSERT_FALSE(session.key.empty()) << c.what;
        send_raw(session.socket, frame(incoming.id, MsgType::CHUNK, c.payload(session.key)));
        if (c.reply == MsgType::CHUNK_NACK) {
            ZnftFrameHeader h;
            Bytes p;
            ASSERT_TRUE(ZnftP2PServer::recv_frame(session.socket, h, p)) << c.what;
            EXPECT_EQ(h.msg_type, MsgType::CHUNK_NACK);
            EXPECT_EQ(p, u32(1));
            // The receiver goes on, then refuses DONE with a chunk missing.
            send_raw(session.socket, frame(incoming.id, MsgType::DONE, bytes_of(incoming.merkle_root)));
        } else if (c.reply == MsgType::ERROR) {
            ZnftFrameHeader h;
            Bytes p;
            ASSERT_TRUE(ZnftP2PServer::recv_frame(session.socket, h, p)) << c.what;
            EXPECT_EQ(h.msg_type, MsgType::ERROR);
            EXPECT_EQ(p, Bytes{0xFF});
        }
        EXPECT_FALSE(downloaded.get()) << c.what;
        struct stat st{};
        EXPECT_NE(::stat((incoming.chunks_dir + "/chunk_00000001.bin").c_str(), &st), 0) << c.what;
        EXPECT_NE(::stat((incoming.chunks_dir + "/chunk_00000003.bin").c_str(), &st), 0) << c.what;
    }
}

TEST_F(P2PTest, ReceiverSurvivesAnInvalidEphemeralKeyAndForeignFrames) {
    {
        ScriptedSender s;
        incoming.port = s.port();
        std::future<bool> downloaded = std::async(std::launch::async, [&] { return download(); });
        Bytes not_a_point(33, 0);
        not_a_point[0] = 2;
        not_a_point[32] = 5;
        s.accept(incoming, h32, kSender, not_a_point);
        EXPECT_FALSE(downloaded.get());
    }
    {
        // A frame of another transfer after the handshake.
        ScriptedSender s;
        incoming.port = s.port();
        std::future<bool> downloaded = std::async(std::launch::async, [&] { return download(); });
        ScriptedSender::Session session = s.accept(incoming, h32);
        ASSERT_FALSE(session.key.empty());
        send_raw(session.socket, frame(TransferId::generate(), MsgType::CHUNK, chunk_payload(chunks[0], session.key, chunks[0].size)));
        EXPECT_FALSE(downloaded.get());
    }
    {
        // A frame announcing more than any chunk of this transfer can need.
        ScriptedSender s;
        incoming.port = s.port();
        std::future<bool> downloaded = std::async(std::launch::async, [&] { return download(); });
        ScriptedSender::Session session = s.accept(incoming, h32);
        ASSERT_FALSE(session.key.empty());
        send_raw(session.socket, cat({{1}, Bytes(incoming.id.bytes.begin(), incoming.id.bytes.end()), {5}, u32(kMaxFramePayload)}));
        EXPECT_FALSE(downloaded.get());
    }
    {
        // The chunk frame limit is what the transfer's chunk size needs: one
        // byte more is refused before it is read (the honest largest frame,
        // exactly at the limit, is read and refused for its content only).
        ScriptedSender s;
        incoming.port = s.port();
        std::future<bool> downloaded = std::async(std::launch::async, [&] { return download(); });
        ScriptedSender::Session session = s.accept(incoming, h32);
        ASSERT_FALSE(session.key.empty());
        const uint32_t limit = 72 + incoming.chunk_size + 16;
        send_raw(session.socket, cat({{1}, Bytes(incoming.id.bytes.begin(), incoming.id.bytes.end()), {5}, u32(limit + 1),
                                      Bytes(limit + 1, 0)}));
        EXPECT_FALSE(downloaded.get());
    }
    {
        // Sizes in the record that disagree: refused before connecting.
        incoming.total_chunks = 2;
        EXPECT_FALSE(download());
    }
}

TEST_F(P2PTest, DuplicateChunkIsRewrittenAndCountedOnce) {
    ScriptedSender s;
    incoming.port = s.port();
    Progress received;
    std::future<bool> downloaded = std::async(std::launch::async, [&] { return download(&received); });
    ScriptedSender::Session session = s.accept(incoming, h32);
    ASSERT_FALSE(session.key.empty());
    for (int i : {0, 0, 1, 2})
        send_raw(session.socket, frame(incoming.id, MsgType::CHUNK, chunk_payload(chunks[i], session.key, chunks[i].size)));
    ZnftFrameHeader h;
    Bytes p;
    ASSERT_TRUE(ZnftP2PServer::recv_frame(session.socket, h, p));
    EXPECT_EQ(h.msg_type, MsgType::ACK);
    session.socket.reset();
    EXPECT_TRUE(downloaded.get());
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 3}, {0, 3}, {1, 3}, {2, 3}};
    EXPECT_EQ(received.calls, expected);
    EXPECT_EQ(incoming.chunks_done, 3u);
}

TEST_F(P2PTest, FrameLengthLimit) {
    Socket listener = platform::listen_tcp("127.0.0.1", 0, 1);
    const uint16_t port = platform::local_endpoint(listener)->port;
    for (uint32_t length : {kMaxFramePayload, kMaxFramePayload + 1}) {
        std::future<void> writer = std::async(std::launch::async, [&] {
            Socket c = platform::open_tcp();
            ASSERT_TRUE(platform::connect_ipv4(c, {0x7F000001, port}, 5000));
            Bytes big = cat({{1}, Bytes(16, 9), {6}, u32(length)});
            big.resize(kFrameHeaderSize + std::min(length, kMaxFramePayload), 0xAB);
            send_raw(c, big);
            platform::shutdown_send(c);
            uint8_t b;
            platform::recv_some(c, &b, 1);  // until the reader is done
        });
        Socket s = platform::accept_connection(listener);
        platform::set_recv_timeout(s, 10000);
        ZnftFrameHeader h;
        Bytes p;
        const bool ok = ZnftP2PServer::recv_frame(s, h, p);
        EXPECT_EQ(ok, length == kMaxFramePayload);
        if (ok) {
            EXPECT_EQ(p.size(), kMaxFramePayload);
        }
        s.reset();
        writer.get();
    }
}

TEST(ZnftP2PServer, ListeningEdges) {
    const TransferRecord record;
    const Bytes h32(32, 0);
    ZnftP2PServer unbound;
    EXPECT_FALSE(unbound.serve_transfer(record, Bytes(32, 1), Bytes(33, 2), h32.data(), 1, {}));

    ZnftP2PServer server;
    ASSERT_TRUE(server.bind(0, "127.0.0.1"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(server.serve_transfer(record, Bytes(32, 1), Bytes(33, 2), h32.data(), 1, {}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

    ZnftP2PServer second;
    EXPECT_FALSE(second.bind(server.bound_port(), "127.0.0.1"));  // taken
    EXPECT_FALSE(second.serve_transfer(record, Bytes(32, 1), Bytes(33, 2), h32.data(), 1, {}));

    // interrupt() from another thread ends a long wait at once.
    ASSERT_TRUE(second.bind(0, "127.0.0.1"));
    std::future<bool> waiting = std::async(std::launch::async, [&] {
        return second.serve_transfer(record, Bytes(32, 1), Bytes(33, 2), h32.data(), 600, {});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second.interrupt();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

// Random frames after a completed handshake: the receiver only ever ends the
// transfer, writes nothing that did not verify, and never reads beyond what
// the transfer's chunks can need.
TEST_F(P2PTest, RandomFramesNeverBreakTheReceiver) {
    std::mt19937 rng(424242);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    for (int round = 0; round < 60; ++round) {
        TempDir fresh("znft-p2p-fuzz");
        incoming.chunks_dir = fresh.file("chunks");
        ScriptedSender s;
        incoming.port = s.port();
        std::future<bool> downloaded = std::async(std::launch::async, [&] { return download(); });
        ScriptedSender::Session session = s.accept(incoming, h32);
        ASSERT_FALSE(session.key.empty());
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
            const uint8_t type = rng() % 3 ? static_cast<uint8_t>(1 + rng() % 8) : byte();
            Bytes body(rng() % 1200);
            for (uint8_t& b : body) b = byte();
            if (rng() % 2 && body.size() >= 8) {  // a plausible chunk header
                std::copy_n(u32(rng() % 4).begin(), 4, body.begin());
                std::copy_n(u32(static_cast<uint32_t>(rng() % 2 ? body.size() - 40 : rng())).begin(), 4, body.begin() + 4);
            }
            if (rng() % 2) {  // authenticated, so the checks behind the HMAC run too
                const Hash32 mac = crypto::hmac_sha256(session.key, body);
                body.insert(body.end(), mac.begin(), mac.end());
            }
            const uint32_t announced = rng() % 5 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(rng());
            Bytes raw = cat({{byte()}, Bytes(incoming.id.bytes.begin(), incoming.id.bytes.end()), {type}, u32(announced)});
            raw.insert(raw.end(), body.begin(), body.end());
            if (!send_raw(session.socket, raw)) break;
        }
        session.socket.reset();
        EXPECT_FALSE(downloaded.get()) << round;
        // Anything written verified against its hash.
        for (uint32_t i = 0; i < 3; ++i) {
            try {
                const ChunkData c = FileChunker::load_chunk(incoming.chunks_dir, i);
                EXPECT_TRUE(FileChunker::verify_chunk_hash(c.ciphertext, c.hash));
            } catch (const std::runtime_error&) {
            }
        }
    }
}

// Random handshake replies: the sender refuses them all and stays usable.
TEST_F(P2PTest, RandomHandshakesNeverBreakTheSender) {
    std::mt19937 rng(777);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    ZnftP2PServer server;
    std::future<bool> served = serve(server, nullptr, 120);
    for (int round = 0; round < 40; ++round) {
        ScriptedReceiver r;
        ASSERT_TRUE(r.connect(server.bound_port()));
        ASSERT_TRUE(r.hello(incoming));
        Bytes auth;
        if (round % 2) {
            // A well-formed message over a random "ephemeral key", signed by the
            // expected wallet, so that only the key agreement can refuse it.
            Bytes eph(33);
            for (uint8_t& b : eph) b = byte();
            eph[0] = static_cast<uint8_t>(2 + rng() % 2);
            auth = r.auth_payload(h32, kReceiver, eph);
        } else {
            auth.resize(rng() % 400);
            for (uint8_t& b : auth) b = byte();
            if (auth.size() >= 98 && rng() % 2) std::copy(h32.begin(), h32.end(), auth.begin() + 66);
        }
        send_raw(r.socket, frame(incoming.id, MsgType::RECEIVER_AUTH, auth));
        r.socket.reset();  // whatever the sender makes of it, no acknowledgement comes
    }
    // Still serving: an honest receiver gets the file.
    ASSERT_TRUE(download());
    EXPECT_TRUE(served.get());
}

// A failed download says why: the receiver's user learns whether nobody serves the file,
// the sender went away, is not who announced it, or sent something broken.
TEST_F(P2PTest, DownloadSaysWhyItFailed) {
    const auto download_why = [this] {
        DownloadFailure why = DownloadFailure::none;
        const bool ok = ZnftP2PClient::download_transfer(incoming, test::private_key(kReceiver),
                                                         test::public_key(kReceiver), h32.data(), incoming.chunks_dir,
                                                         {}, {}, &why);
        EXPECT_FALSE(ok);
        return why;
    };
    struct Case {
        const char* what;
        // Plays the sender on the scripted listener; empty: nobody listens.
        std::function<void(ScriptedSender&)> sender;
        DownloadFailure why;
    };
    const ChunkData& c0 = chunks[0];
    ChunkData tampered = chunks[0];
    tampered.ciphertext[0] ^= 1;
    const std::vector<Case> cases = {
        {"nobody serves", {}, DownloadFailure::refused},
        {"closed after HELLO",
         [&](ScriptedSender& s) {
             Socket c = platform::accept_connection(s.listener);
             ZnftFrameHeader h;
             Bytes p;
             ZnftP2PServer::recv_frame(c, h, p);
         },
         DownloadFailure::closed},
        {"another wallet's key", [&](ScriptedSender& s) { s.accept(incoming, h32, kStranger); }, DownloadFailure::wrong_key},
        {"another transfer's value", [&](ScriptedSender& s) { s.accept(incoming, crypto::random_bytes(32)); },
         DownloadFailure::wrong_key},
        {"HMAC mismatch",
         [&](ScriptedSender& s) {
             ScriptedSender::Session session = s.accept(incoming, h32);
             send_raw(session.socket, frame(incoming.id, MsgType::CHUNK, chunk_payload(c0, session.key, c0.size, true)));
             ZnftFrameHeader h;
             Bytes p;
             ZnftP2PServer::recv_frame(session.socket, h, p);
         },
         DownloadFailure::broken_chunk},
        {"hash mismatch, then DONE",
         [&](ScriptedSender& s) {
             ScriptedSender::Session session = s.accept(incoming, h32);
             send_raw(session.socket,
                      frame(incoming.id, MsgType::CHUNK, chunk_payload(tampered, session.key, tampered.size)));
             send_raw(session.socket, frame(incoming.id, MsgType::DONE, bytes_of(incoming.merkle_root)));
             ZnftFrameHeader h;
             Bytes p;
             ZnftP2PServer::recv_frame(session.socket, h, p);
         },
         DownloadFailure::broken_chunk},
        {"ACK where a chunk belongs",
         [&](ScriptedSender& s) {
             ScriptedSender::Session session = s.accept(incoming, h32);
             send_raw(session.socket, frame(incoming.id, MsgType::ACK, u32(0)));
             ZnftFrameHeader h;
             Bytes p;
             ZnftP2PServer::recv_frame(session.socket, h, p);
         },
         DownloadFailure::protocol},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir fresh("znft-p2p-why");
        incoming.chunks_dir = fresh.file("chunks");
        if (!c.sender) {
            incoming.port = test::free_loopback_port();
            EXPECT_EQ(download_why(), c.why);
            continue;
        }
        ScriptedSender s;
        incoming.port = s.port();
        std::future<DownloadFailure> downloaded = std::async(std::launch::async, download_why);
        c.sender(s);
        EXPECT_EQ(downloaded.get(), c.why);
    }
    // And the honest sender gives none.
    incoming.chunks_dir = dir.file("honest");
    ZnftP2PServer server;
    std::future<bool> served = serve(server);
    DownloadFailure why = DownloadFailure::protocol;
    EXPECT_TRUE(ZnftP2PClient::download_transfer(incoming, test::private_key(kReceiver), test::public_key(kReceiver),
                                                 h32.data(), incoming.chunks_dir, {}, {}, &why));
    EXPECT_EQ(why, DownloadFailure::none);
    EXPECT_TRUE(served.get());
}

// A sender that accepts and then says nothing: after the receive time-out (a minute) the
// download ends with "no answer", not with a bare failure.
TEST_F(P2PTest, SilentSenderIsNoAnswer) {
    ScriptedSender s;
    incoming.port = s.port();
    DownloadFailure why = DownloadFailure::none;
    std::future<bool> downloaded = std::async(std::launch::async, [&] {
        return ZnftP2PClient::download_transfer(incoming, test::private_key(kReceiver), test::public_key(kReceiver),
                                                h32.data(), incoming.chunks_dir, {}, {}, &why);
    });
    ASSERT_TRUE(platform::wait_readable(s.listener, 10000));
    Socket silent = platform::accept_connection(s.listener);
    EXPECT_FALSE(downloaded.get());
    EXPECT_EQ(why, DownloadFailure::no_answer);
}

// A download waiting on a silent sender ends at once when it is cancelled from another
// thread, and says it was stopped.
TEST_F(P2PTest, CancelledDownloadStopsAtOnce) {
    ScriptedSender s;
    incoming.port = s.port();
    DownloadCancel cancel;
    DownloadFailure why = DownloadFailure::none;
    std::future<bool> downloaded = std::async(std::launch::async, [&] {
        return ZnftP2PClient::download_transfer(incoming, test::private_key(kReceiver), test::public_key(kReceiver),
                                                h32.data(), incoming.chunks_dir, {}, {}, &why, &cancel);
    });
    ASSERT_TRUE(platform::wait_readable(s.listener, 10000));
    Socket silent = platform::accept_connection(s.listener);
    ZnftFrameHeader h;
    Bytes p;
    ASSERT_TRUE(ZnftP2PServer::recv_frame(silent, h, p));  // its HELLO: it now waits for an answer
    cancel.cancel();
    EXPECT_FALSE(downloaded.get());
    EXPECT_EQ(why, DownloadFailure::stopped);

    // Cancelled before it starts: no connection is even tried.
    DownloadCancel early;
    early.cancel();
    EXPECT_FALSE(ZnftP2PClient::download_transfer(incoming, test::private_key(kReceiver), test::public_key(kReceiver),
                                                  h32.data(), incoming.chunks_dir, {}, {}, &why, &early));
    EXPECT_EQ(why, DownloadFailure::stopped);
    EXPECT_FALSE(platform::wait_readable(s.listener, 100));
}
