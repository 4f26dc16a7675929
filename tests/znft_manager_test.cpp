// The transfer manager between two wallets that share a stand-in node: the
// sender publishes through it, the receiver finds the announcement in it, and
// the file travels between the two managers over 127.0.0.1.
#include "znft/znft_manager.h"

#include "core/amount.h"
#include "core/crypto.h"
#include "core/utxo.h"
#include "rpc/rpc_client.h"
#include "support/fake_node.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/tx_support.h"
#include "wallet/wallet.h"
#include "znft/znft_chunker.h"
#include "znft/znft_p2p.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

using namespace znft;
using zelmor::rpc::JsonValue;
using zelmor::test::TempDir;
namespace test = zelmor::test;

namespace {

// Identities handed to test::private_key, public_key and address; the node answers
// getpubkeyforaddress for all three, but only kSender and kReceiver own a manager, so kStranger
// serves as a known third key.
constexpr uint8_t kSender = 3;
constexpr uint8_t kReceiver = 4;
constexpr uint8_t kStranger = 5;
// Base units per coin, used to size the fake UTXOs: 50 * kCoin on the node, 10 * kCoin for each
// announcement's coin.
constexpr int64_t kCoin = 100000000;

// Reads the whole file byte for byte; a file that cannot be opened reads as empty, which the
// comparisons then report as a mismatch.
Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any existing file first, so empty data leaves an empty file behind (make_file("empty",
// {}) relies on it).
void write_all(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Uses lstat, not stat, so a symbolic link counts as existing even when dangling and is never
// followed to its target.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Collects what one stream prints while it lives (use only while no other
// thread writes to that stream).
class Capture {
public:
    // buffer_ is declared before old_, so it is already constructed when old_'s initializer hands
    // its buffer to the stream; the previous buffer is kept to be put back.
    explicit Capture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
    // Restoring the saved buffer lets Captures of the same stream nest, since locals are destroyed
    // in reverse order of construction.
    ~Capture() { stream_.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* old_;
};

// Polls pred every 10 ms until it holds or the limit (60 s by default) passes, then checks once
// more so a condition met right at the deadline still counts.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A transfer announced on the stand-in node by the test itself, with a
// sender that serves it from this process.
struct Announcement {
    // The plaintext, kept so tests can compare it with what lands in the receive folder.
    Bytes data;
    // The sender-side record that the background server serves from; its id is also the id the
    // receiver's scan must find.
    TransferRecord outgoing;
    std::string txid;
    // Held by pointer so the server keeps its address when the Announcement is returned by value,
    // because the serving task captures the raw pointer.
    std::unique_ptr<ZnftP2PServer> server = std::make_unique<ZnftP2PServer>();
    // Yields serve_transfer's result; tests that never download must call stop(), or the future's
    // destructor blocks until serving returns on its own.
    std::future<bool> served;
};

// Two managers, each with its own wallet and RPC client, talk to one FakeNode; the vectors and
// flags below are the node's chain and policy, changed by tests and read by the node's handlers.
class ManagerTest : public ::testing::Test {
protected:
    // Imports both keys, builds both managers, then installs the node's RPC handlers; every
    // handler that reads fixture state takes the mutex because it runs on the node's thread.
    void SetUp() override {
        ASSERT_TRUE(sender_wallet.import_from_private_key(test::private_key(kSender), "sender"));
        ASSERT_TRUE(receiver_wallet.import_from_private_key(test::private_key(kReceiver), "receiver"));
        sender = make_manager(sender_wallet, sender_rpc, "sender");
        receiver = make_manager(receiver_wallet, receiver_rpc, "receiver");

        // Answers only for the three known identities; for any other address it returns an empty
        // value, which is how sending to kStranger + 1 ends with the missing public key error.
        node.on("getpubkeyforaddress", [this](const JsonValue& p) -> JsonValue {
            const std::string address = p.get("address").string_value;
            for (uint8_t who : {kSender, kReceiver, kStranger})
                if (address == test::address(who)) return JsonValue(test::hex(test::public_key(who)));
            return JsonValue();
        });
        // Offers one 50-coin output, and only to the sender's address while funded is set;
        // clearing funded makes send_file fail for lack of UTXOs.
        node.on("getutxos", [this](const JsonValue& p) -> JsonValue {
            JsonValue list;
            list.type = JsonValue::kArray;
            std::lock_guard lock(mutex);
            if (p.get("address").string_value == test::address(kSender) && funded) {
                JsonValue coin;
                coin.set("txid", JsonValue(test::txid_of(0x51).to_hex()));
                coin.set("vout", JsonValue(0));
                coin.set("value", JsonValue(50 * kCoin));
                list.push_back(coin);
            }
            return list;
        });
        // When accept_transactions is false it throws, which the sender reports as
        // "sendrawtransaction error: rejected by policy"; otherwise the hex is appended to
        // published, where listtransactions will find it.
        node.on("sendrawtransaction", [this](const JsonValue& p) -> JsonValue {
            JsonValue result;
            std::lock_guard lock(mutex);
            if (!accept_transactions) throw std::runtime_error("rejected by policy");
            published.push_back(p.get("hex").string_value);
            result.set("accepted", JsonValue(true));
            return result;
        });
        // The transactions with an output to the address, newest last, like the node's list.
        node.on("listtransactions", [this](const JsonValue& p) -> JsonValue {
            // The address arrives as the first positional parameter and is turned into a hash160
            // so it can be compared with each output's pubkey hash.
            const std::vector<uint8_t> wanted = zelmor::crypto::address_to_hash160(p[0].string_value);
            JsonValue list;
            list.type = JsonValue::kArray;
            std::lock_guard lock(mutex);
            // Test-made entries are listed before any real transaction, so malformed entries are
            // met first in a scan.
            for (const JsonValue& extra : extra_entries) list.push_back(extra);
            for (const std::string& hex : published) {
                const zelmor::Transaction tx = zelmor::Transaction::deserialize(test::bytes(hex));
                bool pays = false;
                // A transaction is listed if any one of its outputs pays the wanted hash;
                // announce() pushes into the same published list, so hand-made announcements and
                // send_file's transactions are found alike.
                for (const zelmor::TxOut& out : tx.outputs) pays = pays || out.get_pubkey_hash() == wanted;
                if (!pays) continue;
                JsonValue entry;
                entry.set("txid", JsonValue(tx.get_txid().to_hex()));
                entry.set("has_message", JsonValue(true));
                entry.set("hex", JsonValue(hex));
                list.push_back(entry);
            }
            return list;
        });
    }

    // Each manager keeps its database in <who>_db and writes received files to <who>_out inside
    // the temp directory; the 32-byte database key is a fixed fill chosen by name, so a manager
    // rebuilt here reopens the same records.
    std::unique_ptr<ZnftManager> make_manager(zelmor::Wallet& w, zelmor::rpc::RpcClient& r, const std::string& who) {
        auto m = std::make_unique<ZnftManager>(w, r, dir.file(who + "_db"), dir.file(who + "_out"), 42080);
        m->listen_address = "127.0.0.1";
        // Bounds how long a sender waits for a receiver to connect; tests that need a failed or
        // longer wait change it themselves.
        m->serve_wait_seconds = 20;
        m->db.set_db_encryption_key(Bytes(32, who == "sender" ? 0xA1 : 0xB2));
        return m;
    }

    std::string make_file(const std::string& name, const Bytes& data) {
        const std::string path = dir.file(name);
        write_all(path, data);
        return path;
    }

    // Announces `data` as `name` through the node, signed with `signer`'s key
    // and paid by `payer`, and serves it in the background.
    Announcement announce(const std::string& name, const Bytes& data, uint8_t signer = kSender,
                          zelmor::Wallet* payer = nullptr,
                          const std::function<void(ZnftControlPayload&)>& tweak = {}) {
        // Builds a control payload by hand, as send_file would: encrypt into chunks, take the
        // ciphertext hash and a Merkle root over the chunk hashes, wrap the file key for the
        // receiver, sign, embed in a message transaction, publish it, store the chunks and serve
        // them in the background.
        Announcement a;
        a.data = data;
        const Bytes file_key = crypto::generate_file_key();
        const std::vector<ChunkData> chunks = FileChunker::chunk_and_encrypt_data(data, file_key, kChunkSize);
        std::vector<Hash32> leaves;
        for (const ChunkData& c : chunks) leaves.push_back(c.hash);
        // Port 0 lets the system choose a free port; bound_port() is what gets announced below.
        EXPECT_TRUE(a.server->bind(0, "127.0.0.1"));

        ZnftControlPayload payload;
        payload.transfer_id = TransferId::generate();
        const Bytes signer_key = test::public_key(signer);
        std::copy(signer_key.begin(), signer_key.end(), payload.sender_pubkey.begin());
        payload.ciphertext_hash = FileChunker::compute_ciphertext_hash(chunks);
        payload.merkle_root = FileChunker::compute_merkle_root(leaves);
        payload.file_size = data.size();
        payload.total_chunks = static_cast<uint32_t>(chunks.size());
        payload.created_at = static_cast<uint64_t>(std::time(nullptr));
        // Expires 604800 seconds (7 × 86400) after creation.
        payload.expires_at = payload.created_at + 604800;
        const Bytes wrapped = crypto::ecies_encrypt_key(file_key, test::public_key(kReceiver));
        std::copy(wrapped.begin(), wrapped.end(), payload.enc_file_key.begin());
        payload.port = a.server->bound_port();
        ZnftManager::ip_string_to_bytes("127.0.0.1", payload.sender_ip.data());
        // Names are cut to 128 bytes, which also fits name_len's uint8_t; a 200-byte name is
        // announced as its first 128 bytes.
        const size_t n = std::min<size_t>(name.size(), 128);
        payload.name_len = static_cast<uint8_t>(n);
        std::memcpy(payload.file_name.data(), name.data(), n);
        // The tweak runs before signing, so a tweaked field still carries a valid signature from
        // signer and only the check being tested can refuse it.
        if (tweak) tweak(payload);
        // The signature covers the SHA-256 of serialise_for_signing(), not the raw payload bytes.
        const Hash32 digest = crypto::sha256(payload.serialise_for_signing());
        const Bytes signature =
            zelmor::crypto::sign_message_deterministic(Bytes(digest.begin(), digest.end()), test::private_key(signer));
        const std::string message = ZnftManager::encode_control_payload_message(payload, signature);

        zelmor::Wallet& pays = payer ? *payer : sender_wallet;
        zelmor::UTXOSet coins;
        // The made-up coin must belong to the paying wallet: the stranger's wallet gets a
        // stranger-owned coin, any other wallet a sender-owned one.
        const uint8_t owner = pays.public_key == test::public_key(kStranger) ? kStranger : kSender;
        // Each announcement increments announced, so its coin id differs (the first one uses 0x61)
        // and no two control transactions spend the same made-up coin.
        const auto coin = test::coin(static_cast<uint8_t>(0x60 + (++announced)), 0, 10 * kCoin, owner);
        coins.add_utxo(coin.first, coin.second);
        std::string error;
        const std::optional<zelmor::Transaction> tx =
            pays.create_message_transaction(test::address(kReceiver), message, 0, coins, test::public_key(kReceiver), error);
        EXPECT_TRUE(tx) << error;
        a.txid = tx->get_txid().to_hex();
        {
            std::lock_guard lock(mutex);
            published.push_back(test::hex(tx->serialize()));
        }

        a.outgoing.id = payload.transfer_id;
        a.outgoing.total_chunks = payload.total_chunks;
        // Chunks are stored per transfer under served-<id hex>, apart from both managers'
        // databases.
        a.outgoing.chunks_dir = dir.file("served-" + payload.transfer_id.to_hex());
        a.outgoing.merkle_root = payload.merkle_root;
        a.outgoing.recipient_address = test::address(kReceiver);
        for (const ChunkData& c : chunks) FileChunker::save_chunk(a.outgoing.chunks_dir, c);
        // The txid's bytes are copied into the task, like the record, because the Announcement is
        // moved out when announce() returns.
        const Bytes h32 = test::bytes(a.txid);
        // A separate thread is forced, since serve_transfer blocks until a receiver is served or
        // serving gives up.
        a.served = std::async(std::launch::async, [server = a.server.get(), record = a.outgoing, h32, signer] {
            return server->serve_transfer(record, test::private_key(signer), test::public_key(signer), h32.data(), 20,
                                          {});
        });
        return a;
    }

    // Ends a background server that nobody will connect to.
    static void stop(Announcement& a) {
        // Interrupting first makes serving return at once, so the wait does not sit through the
        // whole serve time when no receiver comes.
        a.server->interrupt();
        a.served.wait();
    }

    // Runs a full scan and returns the record with this id, or nullopt when the scan refused or
    // never saw that announcement.
    std::optional<TransferRecord> scanned(const TransferId& id) {
        for (TransferRecord& r : receiver->scan_incoming_transfers())
            if (r.id == id) return r;
        return std::nullopt;
    }

    // Declared first so it outlives every member that uses its paths; the managers, declared last,
    // are destroyed first.
    TempDir dir{"znft-manager"};
    test::FakeNode node;
    zelmor::Wallet sender_wallet, receiver_wallet;
    // Both clients read node.port() when they are built, which works because node is declared
    // before them.
    zelmor::rpc::RpcClient sender_rpc{"127.0.0.1", node.port()};
    zelmor::rpc::RpcClient receiver_rpc{"127.0.0.1", node.port()};
    std::unique_ptr<ZnftManager> sender, receiver;

    std::mutex mutex;  // guards what the node's thread reads
    // Hex of every accepted transaction, oldest first; the listtransactions handler rebuilds its
    // answer from this list on each call.
    std::vector<std::string> published;
    // Raw entries a test places at the front of every listtransactions answer, used to feed the
    // scan malformed items.
    std::vector<JsonValue> extra_entries;
    bool funded = true;
    bool accept_transactions = true;
    // Counts announce() calls so each one picks a distinct coin id.
    int announced = 0;
};

}  // namespace

TEST_F(ManagerTest, SendScanDownloadBetweenTwoWallets) {
    // 2 × kChunkSize + 1000 bytes gives three chunks, two full and one of 1000 bytes, hence
    // total_chunks 3 below.
    const Bytes data = crypto::random_bytes(2 * kChunkSize + 1000);
    const std::string path = make_file("report.pdf", data);
    // A port found free now; the sender is asked to bind it and announce it.
    const uint16_t port = test::free_loopback_port();

    // send_file blocks while it serves, so it runs on its own thread while this one plays the
    // receiver.
    std::future<SendResult> sending = std::async(std::launch::async, [&] {
        return sender->send_file(test::address(kReceiver), path, "127.0.0.1", port, {});
    });
    // Wait until the sender listens.
    ASSERT_TRUE(eventually([&] {
        for (const TransferRecord& r : sender->list_all_transfers())
            if (r.state == TransferState::HANDSHAKE) return true;
        return false;
    }));

    std::vector<TransferRecord> found = receiver->scan_incoming_transfers();
    ASSERT_EQ(found.size(), 1u);
    const TransferRecord incoming = found[0];
    EXPECT_EQ(incoming.direction, kDirectionIncoming);
    EXPECT_EQ(incoming.state, TransferState::INCOMING);
    EXPECT_EQ(incoming.file_name, "report.pdf");
    EXPECT_EQ(incoming.file_size, data.size());
    EXPECT_EQ(incoming.total_chunks, 3u);
    EXPECT_EQ(incoming.peer_ip, "127.0.0.1");
    EXPECT_EQ(incoming.port, port);
    EXPECT_EQ(incoming.sender_address, test::address(kSender));
    EXPECT_EQ(incoming.recipient_address, test::address(kReceiver));
    // The scan has already unwrapped the file key with the receiver's private key and stored it
    // with the record.
    EXPECT_EQ(incoming.file_key.size(), 32u);

    std::vector<std::pair<uint32_t, uint32_t>> progress;
    // The callback gets a zero-based chunk index and the total, once per chunk: {0,3}, {1,3},
    // {2,3} for three chunks.
    ASSERT_TRUE(receiver->download_transfer(incoming.id, [&](uint32_t i, uint32_t n) { progress.emplace_back(i, n); }));
    // Fetched only after the download, since the sender's send_file returns only once the receiver
    // has taken every chunk.
    const SendResult sent = sending.get();
    EXPECT_TRUE(sent.success) << sent.error;
    EXPECT_TRUE(sent.error.empty());
    EXPECT_EQ(sent.transfer_id_hex, incoming.id.to_hex());
    EXPECT_EQ(sent.control_txid, incoming.control_txid);
    EXPECT_EQ(progress, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}, {1, 3}, {2, 3}}));

    const std::string output = dir.file("receiver_out/report.pdf");
    EXPECT_EQ(read_all(output), data);
    const std::optional<TransferRecord> done = receiver->get_transfer(incoming.id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, TransferState::COMPLETED);
    EXPECT_EQ(done->chunks_done, 3u);
    // The receiver drops its copy of the file key once the file is written; the sender's record
    // keeps its own.
    EXPECT_TRUE(done->file_key.empty());
    EXPECT_EQ(done->output_path, output);
    const std::optional<TransferRecord> out = sender->get_transfer(incoming.id);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->state, TransferState::COMPLETED);
    EXPECT_EQ(out->chunks_done, 3u);
    EXPECT_EQ(out->recipient_address, test::address(kReceiver));
    EXPECT_EQ(out->file_key.size(), 32u);  // kept, sealed, for serving again

    // A second scan lists the stored record as it is now and writes nothing new.
    found = receiver->scan_incoming_transfers();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].state, TransferState::COMPLETED);
    {
        // A second download of a completed transfer succeeds without connecting and only prints
        // that it is already done.
        Capture out_lines(std::cout);
        EXPECT_TRUE(receiver->download_transfer(incoming.id, {}));
        EXPECT_EQ(out_lines.text(), "  [ZNFT] La transferencia ya está completada.\n");
    }
    // Deleting keeps the received file and the chunk files.
    receiver->delete_transfer(incoming.id);
    EXPECT_FALSE(receiver->get_transfer(incoming.id));
    EXPECT_TRUE(exists(output));
    // Chunk files are named with an eight-digit index under receiver_db/<id hex>/, and deleting
    // the record leaves them in place.
    EXPECT_TRUE(exists(dir.file("receiver_db/" + incoming.id.to_hex() + "/chunk_00000000.bin")));
}

TEST_F(ManagerTest, DownloadPrintsItsProgress) {
    // 2 × kChunkSize + 1 bytes makes three chunks, the last one a single byte.
    Announcement a = announce("three.bin", crypto::random_bytes(2 * kChunkSize + 1));
    const std::optional<TransferRecord> r = scanned(a.outgoing.id);
    ASSERT_TRUE(r);
    std::string lines;
    {
        Capture out_lines(std::cout);
        EXPECT_TRUE(receiver->download_transfer(r->id, {}));
        lines = out_lines.text();
    }
    // A slow machine may add the once-a-second line of how long the download has waited.
    size_t at = 0;
    // Drops each "\r  Recibiendo: " segment holding " transcurrido, ", the once-a-second elapsed
    // line, from its \r up to the next \r or \n; any other segment is kept and the search resumes
    // one character further on.
    while ((at = lines.find("\r  Recibiendo: ", at)) != std::string::npos) {
        const size_t end = lines.find_first_of("\r\n", at + 1);
        const size_t length = end == std::string::npos ? std::string::npos : end - at;
        if (lines.substr(at, length).find(" transcurrido, ") != std::string::npos) {
            lines.erase(at, length);
        } else {
            ++at;
        }
    }
    // Read only after the captured text is safe, since the server ran on its own thread
    // throughout.
    EXPECT_TRUE(a.served.get());
    // The percentages use integer division: 1 of 3 gives 33, 2 of 3 gives 66, 3 of 3 gives 100.
    const std::string expected = "  [ZNFT] Conectando a 127.0.0.1:" + std::to_string(r->port) +
                                 "...\n"
                                 "\r  Recibiendo: 1/3 chunks (33%)   "
                                 "\r  Recibiendo: 2/3 chunks (66%)   "
                                 "\r  Recibiendo: 3/3 chunks (100%)   \n"
                                 "  [ZNFT] Ensamblando y descifrando archivo...\n";
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(read_all(dir.file("receiver_out/three.bin")), a.data);
}

TEST_F(ManagerTest, ReceivedNamesArePlainNamesInsideTheReceiveDirectory) {
    // The receive folder lies two levels down in this test's own directory, so
    // that a name that climbed out of it would still land in here.
    ASSERT_EQ(::mkdir(dir.file("jail").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("jail/cell").c_str(), 0700), 0);
    const std::string out_dir = dir.file("jail/cell/out");
    // A receiver over the same database with its receive folder two levels deep, so a name
    // climbing out by "../.." would still land inside this test's directory.
    receiver = std::make_unique<ZnftManager>(receiver_wallet, receiver_rpc, dir.file("receiver_db"), out_dir, 42080);
    receiver->db.set_db_encryption_key(Bytes(32, 0xB2));
    struct Case {
        std::string announced;
        std::string stored;
    };
    for (const Case& c : std::vector<Case>{{"../../x", "x"},
                                           {"a/b", "b"},
                                           {"..\\..\\evil.txt", "evil.txt"},
                                           {"..", "archivo"},
                                           {"dir/", "archivo"},
                                           {"bell\x07\x1b[2Jname", "bell[2Jname"},
                                           // Shown in another order than stored, or hidden.
                                           {"report\xE2\x80\xAE" "fdp.exe", "reportfdp.exe"},
                                           {"\xE2\x81\xA6" "a\xE2\x80\x8B.txt\xE2\x81\xA9\xEF\xBB\xBF", "a.txt"}}) {
        // Each case is its own announcement and transfer, all carrying the same 100 bytes of 'z'.
        Announcement a = announce(c.announced, Bytes(100, 'z'));
        const std::optional<TransferRecord> r = scanned(a.outgoing.id);
        ASSERT_TRUE(r) << c.announced;
        EXPECT_EQ(r->file_name, c.stored);
        ASSERT_TRUE(receiver->download_transfer(r->id, {})) << c.announced;
        EXPECT_TRUE(a.served.get());
        const std::optional<TransferRecord> done = receiver->get_transfer(r->id);
        ASSERT_TRUE(done);
        const std::string dir_prefix = out_dir + "/";
        // The output path must begin with the receive folder plus "/" and hold no further '/', so
        // the file lies directly in that folder.
        ASSERT_EQ(done->output_path.rfind(dir_prefix, 0), 0u) << done->output_path;
        EXPECT_EQ(done->output_path.find('/', dir_prefix.size()), std::string::npos) << done->output_path;
        EXPECT_EQ(read_all(done->output_path), Bytes(100, 'z'));
    }
    // "../../x" would have reached dir/x, jail/x or jail/cell/x had it climbed; only out_dir/x may
    // exist.
    EXPECT_FALSE(exists(dir.file("x")));
    EXPECT_FALSE(exists(dir.file("jail/x")));
    EXPECT_FALSE(exists(dir.file("jail/cell/x")));
    // "a/b" was stored as "b", so no subfolder "a" was created.
    EXPECT_FALSE(exists(out_dir + "/a"));
    EXPECT_TRUE(exists(out_dir + "/x"));

    EXPECT_EQ(ZnftManager::plain_file_name(""), "archivo");
    EXPECT_EQ(ZnftManager::plain_file_name("."), "archivo");
    // A name of only NUL bytes is empty once cleaned, so it gets the fallback too.
    EXPECT_EQ(ZnftManager::plain_file_name(std::string("\0\0", 2)), "archivo");
    // Leading dots stay when the name is not exactly "." or "..".
    EXPECT_EQ(ZnftManager::plain_file_name("..hidden"), "..hidden");
    // Letters outside ASCII are kept as they are.
    EXPECT_EQ(ZnftManager::plain_file_name("informe ñ.pdf"), "informe ñ.pdf");
}

TEST_F(ManagerTest, ExistingFilesAndLinksAreNeverReplacedOrFollowed) {
    const std::string out = dir.file("receiver_out");
    // A file already sitting under the announced name must not be overwritten.
    write_all(out + "/report.pdf", Bytes{'o', 'l', 'd'});
    Announcement first = announce("report.pdf", Bytes(10, '1'));
    ASSERT_TRUE(scanned(first.outgoing.id));
    ASSERT_TRUE(receiver->download_transfer(first.outgoing.id, {}));
    first.served.get();
    // The fallback name is the first 8 hex characters of the transfer id, an underscore, then the
    // announced name.
    const std::string prefixed = out + "/" + first.outgoing.id.to_hex().substr(0, 8) + "_report.pdf";
    EXPECT_EQ(read_all(out + "/report.pdf"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(read_all(prefixed), Bytes(10, '1'));
    EXPECT_EQ(receiver->get_transfer(first.outgoing.id)->output_path, prefixed);

    // A link in the receive directory that points elsewhere is not followed.
    const std::string target = dir.file("outside.txt");
    write_all(target, Bytes{'t'});
    // A link sitting under the announced name counts as taken, so the download uses the prefixed
    // name and the link's target is left untouched.
    ASSERT_EQ(::symlink(target.c_str(), (out + "/linked.txt").c_str()), 0);
    Announcement linked = announce("linked.txt", Bytes(10, '2'));
    ASSERT_TRUE(scanned(linked.outgoing.id));
    ASSERT_TRUE(receiver->download_transfer(linked.outgoing.id, {}));
    linked.served.get();
    EXPECT_EQ(read_all(target), Bytes{'t'});
    EXPECT_EQ(read_all(out + "/" + linked.outgoing.id.to_hex().substr(0, 8) + "_linked.txt"), Bytes(10, '2'));

    // Both names taken: the download fails, both files stay, the state says so.
    Announcement third = announce("taken.txt", Bytes(10, '3'));
    // Both names are taken only after announce(), because the prefixed name needs the transfer id
    // it generates.
    write_all(out + "/taken.txt", Bytes{'a'});
    write_all(out + "/" + third.outgoing.id.to_hex().substr(0, 8) + "_taken.txt", Bytes{'b'});
    ASSERT_TRUE(scanned(third.outgoing.id));
    {
        Capture errors(std::cerr);
        // Assembly cannot create either file, so the download fails and its error goes to stderr.
        EXPECT_FALSE(receiver->download_transfer(third.outgoing.id, {}));
        EXPECT_NE(errors.text().find("  [ZNFT] Error ensamblando archivo: Cannot create output file: "),
                  std::string::npos);
    }
    // Waits for the background server to finish; its result does not matter here.
    third.served.get();
    EXPECT_EQ(read_all(out + "/taken.txt"), Bytes{'a'});
    EXPECT_EQ(receiver->get_transfer(third.outgoing.id)->state, TransferState::FAILED);
}

TEST_F(ManagerTest, ScanRefusesAnnouncementsThatDoNotHoldUp) {
    // A sound announcement, the baseline that must be accepted.
    Announcement honest = announce("ok.bin", Bytes(10, 1));
    // Signed with another key than the one it names.
    Announcement forged = announce("forged.bin", Bytes(10, 2), kSender, nullptr, [](ZnftControlPayload& p) {
        const Bytes other = test::public_key(kStranger);
        std::copy(other.begin(), other.end(), p.sender_pubkey.begin());
    });
    // Signed by its own key, but the control transaction was paid by another wallet.
    zelmor::Wallet stranger;
    ASSERT_TRUE(stranger.import_from_private_key(test::private_key(kStranger), "stranger"));
    // Signed by the stranger but paid by the sender's wallet: the scan refuses it as a bad
    // signature, so the named key must also be the payer of the control transaction.
    Announcement relayed = announce("relayed.bin", Bytes(10, 3), kStranger, &sender_wallet);
    // Signed and paid by the stranger, so the key and the payer agree and it is accepted.
    Announcement own_payer = announce("paid.bin", Bytes(10, 4), kStranger, &stranger);
    // Expired a second ago; sizes that do not agree.
    Announcement expired = announce("old.bin", Bytes(10, 5), kSender, nullptr, [](ZnftControlPayload& p) {
        p.expires_at = static_cast<uint64_t>(std::time(nullptr)) - 1;
    });
    // 70000 chunks cannot belong to a 10-byte file, so the announced sizes disagree.
    Announcement lying = announce("lying.bin", Bytes(10, 6), kSender, nullptr,
                                  [](ZnftControlPayload& p) { p.total_chunks = 70000; });
    Announcement never = announce("never.bin", Bytes(10, 7), kSender, nullptr, [](ZnftControlPayload& p) {
        // Of the three payload tweaks, only this one is still accepted: an expires_at of zero
        // means it never expires.
        p.expires_at = 0;  // no limit
    });
    {
        // Four entries no record may come from: one flagged without a message, hex that does not
        // parse, a transaction cut to 40 hex characters, and an entry that is not an object at
        // all.
        std::lock_guard lock(mutex);
        JsonValue no_message;
        no_message.set("has_message", JsonValue(false));
        no_message.set("hex", JsonValue(published.front()));
        JsonValue bad_hex;
        bad_hex.set("has_message", JsonValue(true));
        bad_hex.set("hex", JsonValue("zz"));
        JsonValue cut;
        cut.set("has_message", JsonValue(true));
        cut.set("hex", JsonValue(published.front().substr(0, 40)));
        extra_entries = {no_message, bad_hex, cut, JsonValue(7)};
    }

    std::vector<TransferRecord> found;
    std::string errors;
    {
        Capture err(std::cerr);
        found = receiver->scan_incoming_transfers();
        errors = err.text();
    }
    std::vector<std::string> names;
    for (const TransferRecord& r : found) names.push_back(r.file_name);
    // The accepted names follow listtransactions order, that is publication order; the extra
    // entries in front yield nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"ok.bin", "paid.bin", "never.bin"}));
    size_t refusals = 0;
    for (size_t at = errors.find("  [ZNFT] Firma inválida en control TX, ignorando.\n"); at != std::string::npos;
         at = errors.find("  [ZNFT] Firma inválida en control TX, ignorando.\n", at + 1))
        ++refusals;
    // Exactly two signature refusals: forged and relayed; the expired one and the one with
    // disagreeing sizes are refused without this message.
    EXPECT_EQ(refusals, 2u);  // forged and relayed
    EXPECT_NE(errors.find("  [ZNFT] Tamaños anunciados inválidos en control TX, ignorando.\n"), std::string::npos);
    // Only the three accepted announcements were stored.
    EXPECT_EQ(receiver->list_all_transfers().size(), 3u);
    // No announcement here is ever downloaded, so every server must be interrupted before the test
    // ends.
    for (Announcement* a : {&honest, &forged, &relayed, &own_payer, &expired, &lying, &never}) stop(*a);

    // A node that cannot be reached gives nothing, stored records included.
    zelmor::rpc::RpcClient dead("127.0.0.1", test::free_loopback_port());
    ZnftManager offline(receiver_wallet, dead, dir.file("receiver_db"), dir.file("receiver_out"), 42080);
    EXPECT_TRUE(offline.scan_incoming_transfers().empty());
}

TEST_F(ManagerTest, DownloadRefusals) {
    // Both streams are captured for the whole test, so every message below is checked at the end,
    // in order.
    Capture err(std::cerr);
    Capture out(std::cout);
    const TransferId unknown = TransferId::generate();
    EXPECT_FALSE(receiver->download_transfer(unknown, {}));

    TransferRecord outgoing;
    outgoing.id = TransferId::generate();
    outgoing.direction = kDirectionOutgoing;
    receiver->db.save(outgoing);
    // A record that exists but is outgoing cannot be downloaded.
    EXPECT_FALSE(receiver->download_transfer(outgoing.id, {}));

    TransferRecord nowhere;
    nowhere.id = TransferId::generate();
    nowhere.direction = kDirectionIncoming;
    nowhere.state = TransferState::INCOMING;
    nowhere.peer_ip = "0.0.0.0";
    nowhere.file_key = crypto::generate_file_key();
    receiver->db.save(nowhere);
    EXPECT_FALSE(receiver->download_transfer(nowhere.id, {}));
    EXPECT_EQ(receiver->get_transfer(nowhere.id)->state, TransferState::INCOMING);

    TransferRecord keyless = nowhere;
    keyless.id = TransferId::generate();
    keyless.peer_ip = "127.0.0.1";
    // Same record with a reachable address but no file key: refused, telling the user to scan
    // first.
    keyless.file_key.clear();
    receiver->db.save(keyless);
    EXPECT_FALSE(receiver->download_transfer(keyless.id, {}));

    // None of the refusals above reached a connection, so the reason for the last failure stays
    // none.
    EXPECT_EQ(receiver->last_download_failure, DownloadFailure::none);  // said above, before any connection

    // A sender that is not there: the protocol fails, the state and the reason say so.
    TransferRecord unreachable = nowhere;
    unreachable.id = TransferId::generate();
    unreachable.peer_ip = "127.0.0.1";
    // A port taken as free, so the connection is refused.
    unreachable.port = test::free_loopback_port();
    unreachable.file_size = 100;
    unreachable.total_chunks = 1;
    unreachable.chunk_size = kChunkSize;
    receiver->db.save(unreachable);
    EXPECT_FALSE(receiver->download_transfer(unreachable.id, {}));
    EXPECT_EQ(receiver->get_transfer(unreachable.id)->state, TransferState::FAILED);
    EXPECT_EQ(receiver->last_download_failure, DownloadFailure::refused);

    EXPECT_EQ(err.text(), "  [ZNFT] Transferencia no encontrada: " + unknown.to_hex() +
                              "\n"
                              "  [ZNFT] La transferencia no es entrante.\n"
                              "  [ZNFT] Dirección del emisor desconocida.\n"
                              "  [ZNFT] Clave de archivo no disponible. Ejecuta scan primero.\n"
                              "  [ZNFT] Descarga fallida: el emisor rechazó la conexión.\n");
}

TEST_F(ManagerTest, SendingFailuresStopAtTheirStep) {
    const std::string file = make_file("f.bin", Bytes(10, 1));
    Capture out(std::cout);
    Capture err(std::cerr);

    // An address the recipient would read as another host (300 wraps to 44) is refused
    // before anything is paid for.
    for (const char* bad : {"192.168.1.300", "192.168.1", "10.0.0.7x", "1.2.3.4.5", "01.2.3.4", "host.example"}) {
        const SendResult refused = sender->send_file(test::address(kReceiver), file, bad, 0, {});
        EXPECT_EQ(refused.error, std::string("Dirección IP inválida: ") + bad +
                                     " (se esperan cuatro números de 0 a 255, como 192.168.1.20).");
        EXPECT_TRUE(refused.control_txid.empty());
    }
    // Nothing, or an address that names no host, would be announced as 0.0.0.0: no receiver can
    // connect there, so it is refused unpaid too.
    for (const std::string unspecified : {"", "0.0.0.0", "0.1.2.3"}) {
        const SendResult refused = sender->send_file(test::address(kReceiver), file, unspecified, 0, {});
        EXPECT_EQ(refused.error, "Dirección IP sin especificar: " + (unspecified.empty() ? "ninguna" : unspecified) +
                                     " no es una dirección a la que el receptor pueda conectarse; indique la de este "
                                     "equipo tal como la alcanza el receptor (nada fue publicado).");
        EXPECT_TRUE(refused.control_txid.empty());
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(published.empty());
    }
    // Refused sends leave no record behind either.
    EXPECT_TRUE(sender->list_all_transfers().empty());

    // A file that grew since its fee was shown and agreed to is not paid for at another fee.
    sender->agreed_fee = ZnftManager::announcement_fee(1, 5);
    // The expected message sets the agreed fee(1, 5) against fee(2, 5), the one computed for this
    // 70000-byte file.
    const std::string grown = make_file("g.bin", Bytes(70000, 1));
    {
        const SendResult refused = sender->send_file(test::address(kReceiver), grown, "127.0.0.1", 0, {});
        EXPECT_EQ(refused.error, "El archivo cambió de tamaño desde que se mostró su tarifa (" +
                                     zelmor::format_amount(ZnftManager::announcement_fee(1, 5)) + " ZMR; ahora " +
                                     zelmor::format_amount(ZnftManager::announcement_fee(2, 5)) +
                                     " ZMR); nada fue publicado.");
        std::lock_guard lock(mutex);
        EXPECT_TRUE(published.empty());
    }
    // Cleared so the later sends are not compared with an agreed fee.
    sender->agreed_fee.reset();

    // kStranger + 1 is an identity the node has no public key for.
    SendResult r = sender->send_file(test::address(kStranger + 1), file, "127.0.0.1", 0, {});
    EXPECT_EQ(r.error, "No se encontró clave pública para el destinatario (" + test::address(kStranger + 1) +
                           "). Debe haber enviado al menos una tx.");
    r = sender->send_file(test::address(kReceiver), dir.file("missing"), "127.0.0.1", 0, {});
    EXPECT_EQ(r.error, "No se pudo acceder al archivo: Cannot stat file: " + dir.file("missing"));
    r = sender->send_file(test::address(kReceiver), make_file("empty", {}), "127.0.0.1", 0, {});
    EXPECT_EQ(r.error, "El archivo está vacío.");
    // Readable, only too large (sparse: nothing is written): said so, with the limit.
    const std::string huge = make_file("huge.bin", {});
    // 0x100000000 is 4294967296 bytes, one over the limit of 4294967295; the file is sparse, so
    // nothing is written to disk.
    ASSERT_EQ(::truncate(huge.c_str(), 0x100000000ll), 0);
    r = sender->send_file(test::address(kReceiver), huge, "127.0.0.1", 0, {});
    EXPECT_EQ(r.error, "El archivo es demasiado grande para enviarlo: " + huge +
                           " (4294967296 bytes; el máximo es 4294967295 bytes, 4 GiB menos uno); nada fue publicado.");
    {
        std::lock_guard lock(mutex);
        // With no UTXOs the send stops before building the control transaction.
        funded = false;
    }
    r = sender->send_file(test::address(kReceiver), file, "127.0.0.1", 0, {});
    EXPECT_EQ(r.error, "No hay UTXOs disponibles para pagar los fees.");
    {
        std::lock_guard lock(mutex);
        funded = true;
        // The node now rejects the transaction: nothing is published, no txid is returned and no
        // record is kept.
        accept_transactions = false;
    }
    r = sender->send_file(test::address(kReceiver), file, "127.0.0.1", 0, {});
    EXPECT_EQ(r.error, "Error publicando control TX: sendrawtransaction error: rejected by policy");
    EXPECT_TRUE(r.control_txid.empty());
    EXPECT_TRUE(sender->list_all_transfers().empty());
    EXPECT_FALSE(r.success);
}

// The port is bound before the announcement is published: with every port of
// the range taken nothing is published or kept, and a fallback port is the
// one announced, so the recipient finds it.
TEST_F(ManagerTest, PortsAreBoundBeforePublishingAndTheBoundPortIsAnnounced) {
    // Ten consecutive loopback ports held by someone else.
    std::vector<zelmor::platform::Socket> holders;
    // Up to 50 tries to find ten consecutive free loopback ports at a base between 20000 and
    // 39999; each try starts by dropping any partial set of holders.
    uint16_t first = 0;
    for (int attempt = 0; attempt < 50 && holders.size() < 10; ++attempt) {
        holders.clear();
        first = static_cast<uint16_t>(20000 + (test::free_loopback_port() % 20000));
        for (uint16_t p = first; p < first + 10; ++p) {
            zelmor::platform::Socket s = zelmor::platform::listen_tcp("127.0.0.1", p, 1);
            if (!s) break;
            holders.push_back(s);
        }
    }
    ASSERT_EQ(holders.size(), 10u);
    const Bytes data = crypto::random_bytes(kChunkSize + 5);
    const std::string file = make_file("f.bin", data);
    SendResult r;
    {
        Capture out(std::cout);
        r = sender->send_file(test::address(kReceiver), file, "127.0.0.1", first, {});
    }
    // Every port tried was taken, and the send stopped before publishing.
    EXPECT_EQ(r.error, "No se pudo abrir el puerto P2P.");
    EXPECT_TRUE(r.control_txid.empty());
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(sender->list_all_transfers().empty());
    // Nor chunk files or chunk directories: the database directory is empty.
    EXPECT_EQ(::rmdir(dir.file("sender_db").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("sender_db").c_str(), 0700), 0);

    // Only the first port taken: the next one is bound, announced and served.
    holders.resize(1);
    std::string lines;
    // lines is written on the sending thread and read only after sending.get(), which orders the
    // two.
    std::future<SendResult> sending = std::async(std::launch::async, [&] {
        Capture out(std::cout);
        SendResult sent = sender->send_file(test::address(kReceiver), file, "127.0.0.1", first, {});
        lines = out.text();
        return sent;
    });
    std::optional<TransferRecord> incoming;
    // Scans until the announcement appears; the last record found is the one kept.
    ASSERT_TRUE(eventually([&] {
        for (const TransferRecord& t : receiver->scan_incoming_transfers()) incoming = t;
        return incoming.has_value();
    }));
    EXPECT_EQ(incoming->port, first + 1);
    EXPECT_TRUE(receiver->download_transfer(incoming->id, {}));
    const SendResult sent = sending.get();
    EXPECT_TRUE(sent.success) << sent.error;
    // The port taken is said when the next one is bound, before anything is published; from then on only
    // the port bound is named.
    const std::string taken = "  [ZNFT] Puerto " + std::to_string(first) + " ocupado, usando " +
                              std::to_string(first + 1) + "\n  [ZNFT 5/8] Construyendo control TX...\n";
    const std::string serving = "  [ZNFT 8/8] Iniciando servidor P2P en puerto " + std::to_string(first + 1) +
                                "...\n  El receptor debe conectarse a 127.0.0.1:" + std::to_string(first + 1) + "\n";
    EXPECT_NE(lines.find(taken), std::string::npos) << lines;
    EXPECT_NE(lines.find(serving), std::string::npos) << lines;
    // The only line naming the first port begins with "Puerto" in capitals, so this lowercase
    // search must find nothing; the ":" + port + "\n" search below rules out the address line.
    EXPECT_EQ(lines.find("puerto " + std::to_string(first)), std::string::npos) << lines;
    EXPECT_EQ(lines.find(":" + std::to_string(first) + "\n"), std::string::npos) << lines;
    EXPECT_EQ(sender->get_transfer(incoming->id)->port, first + 1);
    EXPECT_EQ(read_all(dir.file("receiver_out/f.bin")), data);
}

// Thrown from a progress callback: ends a download as abruptly as a kill
// (no handler on the way catches it).
struct Killed {};

// A stray connection does not end the serving; a receiver killed mid-way is
// offered the transfer again when its manager starts, and its next download
// completes against the same, still serving, sender.
TEST_F(ManagerTest, KilledDownloadCompletesOnTheNextDownload) {
    // 5 × kChunkSize + 3 bytes makes six chunks, so the kill at index 2 comes well before the end.
    const Bytes data = crypto::random_bytes(5 * kChunkSize + 3);
    const uint16_t port = test::free_loopback_port();
    // A longer wait, so the sender still serves after the killed attempt and the manager rebuilt
    // below.
    sender->serve_wait_seconds = 60;
    std::future<SendResult> sending = std::async(std::launch::async, [&] {
        return sender->send_file(test::address(kReceiver), make_file("big.bin", data), "127.0.0.1", port, {});
    });
    TransferId id;
    // The sender reaching HANDSHAKE gives the transfer id and shows it is listening.
    ASSERT_TRUE(eventually([&] {
        for (const TransferRecord& r : sender->list_all_transfers())
            if (r.state == TransferState::HANDSHAKE) {
                id = r.id;
                return true;
            }
        return false;
    }));
    // A local process connects, says HELLO and leaves.
    {
        zelmor::platform::Socket s = zelmor::platform::open_tcp();
        ASSERT_TRUE(zelmor::platform::connect_ipv4(s, {0x7F000001, port}, 5000));
        // The message is a leading byte, the transfer id and five more bytes; the sender must live
        // through this client and keep serving for the real one.
        Bytes hello = {1};
        hello.insert(hello.end(), id.bytes.begin(), id.bytes.end());
        hello.insert(hello.end(), {1, 0, 0, 0, 0});
        zelmor::platform::send_all(s, hello.data(), hello.size());
    }
    ASSERT_TRUE(scanned(id));
    {
        Capture out(std::cout);
        // Throws on the callback for index 2, the third chunk, so the download ends with no
        // handler running.
        EXPECT_THROW(receiver->download_transfer(id,
                                                 [](uint32_t i, uint32_t) {
                                                     if (i == 2) throw Killed{};
                                                 }),
                     Killed);
    }
    // The throw skipped every state update, so the record still reads IN_PROGRESS.
    EXPECT_EQ(receiver->get_transfer(id)->state, TransferState::IN_PROGRESS);
    EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // still serving

    // The next start: the partial output a kill leaves is removed, the record is offered again.
    const std::string stale = dir.file("receiver_out/.znft-part-a1b2c3");
    write_all(stale, Bytes(100, 'p'));
    // Rebuilding the manager removes partial output and turns the interrupted record to FAILED,
    // keeping its file key so it can be downloaded again.
    receiver = make_manager(receiver_wallet, receiver_rpc, "receiver");
    EXPECT_FALSE(exists(stale));
    EXPECT_EQ(receiver->get_transfer(id)->state, TransferState::FAILED);
    EXPECT_EQ(receiver->get_transfer(id)->file_key.size(), 32u);

    // Downloads from the same sender, which is still serving.
    EXPECT_TRUE(receiver->download_transfer(id, {}));
    const SendResult sent = sending.get();
    EXPECT_TRUE(sent.success) << sent.error;
    EXPECT_EQ(sender->get_transfer(id)->state, TransferState::COMPLETED);
    EXPECT_EQ(read_all(dir.file("receiver_out/big.bin")), data);
    EXPECT_EQ(receiver->get_transfer(id)->state, TransferState::COMPLETED);

    Capture out(std::cout);
    Capture err(std::cerr);
    // Resuming a completed send returns true and serves nothing.
    EXPECT_TRUE(sender->resume_send(id, {}));      // completed: nothing to serve
    EXPECT_FALSE(receiver->resume_send(id, {}));   // incoming on that side
    EXPECT_FALSE(sender->resume_send(TransferId::generate(), {}));
    EXPECT_EQ(out.text(), "  [ZNFT] La transferencia ya está completada.\n");
    EXPECT_EQ(err.text(),
              "  [ZNFT] Solo se pueden reanudar transferencias salientes.\n"
              "  [ZNFT] Transferencia no encontrada.\n");
}

// A failed serving is served again from the stored chunks, on the announced port.
TEST_F(ManagerTest, FailedServingIsResumed) {
    const Bytes data = crypto::random_bytes(kChunkSize + 1);
    // A zero wait makes serving fail at once, after the announcement is already published and the
    // record stored.
    sender->serve_wait_seconds = 0;
    SendResult r;
    {
        Capture out(std::cout);
        r = sender->send_file(test::address(kReceiver), make_file("again.bin", data), "127.0.0.1",
                              test::free_loopback_port(), {});
    }
    EXPECT_EQ(r.error, "La transferencia falló o el receptor no se conectó a tiempo.");
    const TransferId id = TransferId::from_hex(r.transfer_id_hex);
    ASSERT_EQ(sender->get_transfer(id)->state, TransferState::FAILED);
    ASSERT_TRUE(scanned(id));
    // The resumed serving waits 20 seconds and serves on the port stored in the record.
    sender->serve_wait_seconds = 20;
    std::future<bool> resumed = std::async(std::launch::async, [&] { return sender->resume_send(id, {}); });
    // HANDSHAKE means the resumed server is listening again.
    ASSERT_TRUE(eventually([&] { return sender->get_transfer(id)->state == TransferState::HANDSHAKE; }));
    EXPECT_TRUE(receiver->download_transfer(id, {}));
    EXPECT_TRUE(resumed.get());
    EXPECT_EQ(read_all(dir.file("receiver_out/again.bin")), data);
}

// A wait for the recipient says how long it has run and may still run, once a second,
// and its watch can end it: the send reports that it was left, the record stays
// resumable, and a resumed wait does the same.
TEST_F(ManagerTest, LongWaitsShowTheirTimeAndCanBeLeft) {
    sender->serve_wait_seconds = 600;
    std::mutex seen_mutex;
    std::vector<WaitStatus> seen;
    // The watch gets one status per report and returns whether to keep waiting: the first call
    // leaves one entry and returns true, the second leaves two and returns false, which ends the
    // wait.
    sender->wait_watch = [&](const WaitStatus& status) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(status);
        return seen.size() < 2;
    };
    SendResult r;
    std::string lines;
    {
        Capture out(std::cout);
        r = sender->send_file(test::address(kReceiver), make_file("wait.bin", Bytes(10, 1)), "127.0.0.1",
                              test::free_loopback_port(), {});
        lines = out.text();
    }
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.left);
    // A wait ended by the watch is reported as left, not as success, and the transfer stays
    // resumable.
    EXPECT_EQ(r.error, "Espera interrumpida: la transferencia puede reanudarse.");
    {
        std::lock_guard lock(seen_mutex);
        ASSERT_EQ(seen.size(), 2u);
        // The waited and remaining times always add up to the configured 600 seconds.
        EXPECT_GE(seen[0].waited_seconds, 1u);  // nothing is shown or asked in the first second
        EXPECT_EQ(seen[0].waited_seconds + seen[0].left_seconds, 600u);
        EXPECT_EQ(seen[0].chunks_done, 0u);
        EXPECT_EQ(seen[0].total_chunks, 1u);
        EXPECT_GT(seen[1].waited_seconds, seen[0].waited_seconds);
        // Cleared so the resumed wait below is also ended by its second status.
        seen.clear();
    }
    EXPECT_NE(lines.find("\r  Esperando al receptor: 00:0"), std::string::npos) << lines;
    EXPECT_NE(lines.find(" restante, 0/1 chunks   "), std::string::npos) << lines;
    const TransferId id = TransferId::from_hex(r.transfer_id_hex);
    EXPECT_EQ(sender->get_transfer(id)->state, TransferState::FAILED);

    {
        Capture out(std::cout);
        EXPECT_FALSE(sender->resume_send(id, {}));
        lines = out.text();
    }
    // The resumed wait is ended the same way, and the manager records that it was left.
    EXPECT_TRUE(sender->last_wait_left);
    EXPECT_NE(lines.find("  [ZNFT] Esperando al receptor en el puerto "), std::string::npos) << lines;
    EXPECT_NE(lines.find("\r  Esperando al receptor: 00:0"), std::string::npos) << lines;
    EXPECT_EQ(sender->get_transfer(id)->state, TransferState::FAILED);
}

// A transfer announced with no chunks ends with an empty file.
TEST_F(ManagerTest, ZeroChunkDownloadWritesAnEmptyFile) {
    // Empty data makes zero chunks, yet the transfer is still announced, served and completed.
    Announcement a = announce("nothing.txt", Bytes{});
    const std::optional<TransferRecord> r = scanned(a.outgoing.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->total_chunks, 0u);
    EXPECT_TRUE(receiver->download_transfer(r->id, {}));
    EXPECT_TRUE(a.served.get());
    EXPECT_TRUE(exists(dir.file("receiver_out/nothing.txt")));
    EXPECT_TRUE(read_all(dir.file("receiver_out/nothing.txt")).empty());
    EXPECT_EQ(receiver->get_transfer(r->id)->state, TransferState::COMPLETED);
}

// A transfer whose announcement is signed and sound except for the hash over all ciphertexts (chunks, their
// hashes and the Merkle root all agree): every chunk arrives and decrypts, and the file is still refused, with
// nothing left in the receive folder.
TEST_F(ManagerTest, DownloadRefusesAWrongCiphertextHash) {
    Announcement a = announce("altered.bin", crypto::random_bytes(2 * kChunkSize + 7), kSender, nullptr,
                              [](ZnftControlPayload& p) { p.ciphertext_hash[5] ^= 0x01; });
    const std::optional<TransferRecord> r = scanned(a.outgoing.id);
    ASSERT_TRUE(r);
    std::string errors;
    bool downloaded = true;
    {
        Capture out(std::cout);
        Capture err(std::cerr);
        downloaded = receiver->download_transfer(r->id, {});
        errors = err.text();
    }
    EXPECT_FALSE(downloaded);
    EXPECT_NE(errors.find("ciphertext_hash mismatch"), std::string::npos) << errors;
    EXPECT_EQ(receiver->get_transfer(r->id)->state, TransferState::FAILED);
    // Lets the background server finish before the folder is listed.
    a.served.wait();
    std::vector<std::string> left;
    std::error_code ec;
    // Errors go to ec instead of throwing; an unreadable folder then lists nothing.
    for (const auto& e : std::filesystem::directory_iterator(dir.file("receiver_out"), ec))
        left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(ManagerTest, RecordsSealedByAnotherWalletAreInvisible) {
    Announcement a = announce("s.bin", Bytes(10, 1));
    ASSERT_TRUE(scanned(a.outgoing.id));
    // Nobody downloads this announcement, so its server is stopped at once.
    stop(a);
    ZnftManager other(receiver_wallet, receiver_rpc, dir.file("receiver_db"), dir.file("receiver_out"), 42080);
    // A database key other than the one the records were sealed with, so none of them can be read.
    other.db.set_db_encryption_key(Bytes(32, 0xCC));
    EXPECT_FALSE(other.get_transfer(a.outgoing.id));
    EXPECT_TRUE(other.list_all_transfers().empty());
}

TEST_F(ManagerTest, LongNamesAreCutAndPortZeroMeansTheDefault) {
    const std::string name(200, 'n');
    // One second of waiting, printed below as "0 min".
    sender->serve_wait_seconds = 1;
    // A port of 0 in send_file means default_port, which is set to a free one here.
    sender->default_port = test::free_loopback_port();
    SendResult r;
    {
        Capture out(std::cout);
        r = sender->send_file(test::address(kReceiver), make_file(name, Bytes(10, 1)), "127.0.0.1", 0, {});
        EXPECT_NE(out.text().find("  [ZNFT 8/8] Iniciando servidor P2P en puerto " + std::to_string(sender->default_port) +
                                  "...\n  El receptor debe conectarse a 127.0.0.1:" + std::to_string(sender->default_port) +
                                  "\n  Esperando conexión del receptor (timeout: 0 min)...\n"),
                  std::string::npos)
            << out.text();
    }
    EXPECT_EQ(r.error, "La transferencia falló o el receptor no se conectó a tiempo.");
    const TransferId id = TransferId::from_hex(r.transfer_id_hex);
    const std::optional<TransferRecord> stored = sender->get_transfer(id);
    ASSERT_TRUE(stored);
    // The 200-character name is kept as its first 128 characters, both in the sender's record and
    // in what the receiver scans.
    EXPECT_EQ(stored->file_name, std::string(128, 'n'));
    EXPECT_EQ(stored->port, sender->default_port);
    EXPECT_EQ(stored->state, TransferState::FAILED);
    const std::optional<TransferRecord> seen = scanned(id);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->file_name, std::string(128, 'n'));
    EXPECT_EQ(seen->port, sender->default_port);
    EXPECT_EQ(seen->peer_ip, "127.0.0.1");
}

TEST(ZnftManagerHelpers, Addresses) {
    uint8_t b[16];
    ZnftManager::ip_string_to_bytes("10.0.0.7", b);
    // Addresses are stored as IPv4-mapped IPv6: ten zero bytes, 0xFF 0xFF, then the four octets.
    EXPECT_EQ(Bytes(b, b + 16), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 7}));
    EXPECT_EQ(ZnftManager::ip_bytes_to_string(b), "10.0.0.7");
    for (const char* zero : {"", "0.0.0.0", "10.0.0", "host.example", "192.168.1.300", "10.0.0.7x", "1.2.3.-4",
                             "01.2.3.4", "1.2.3.4 ", "1234.1.1.1"}) {
        ZnftManager::ip_string_to_bytes(zero, b);
        EXPECT_EQ(Bytes(b, b + 16), Bytes(16, 0)) << zero;
        EXPECT_EQ(ZnftManager::ip_bytes_to_string(b), "0.0.0.0");
    }
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC0, 0xA8, 0x01, 0x14};
    // C0 A8 01 14 are the octets 192, 168, 1, 20.
    EXPECT_EQ(ZnftManager::ip_bytes_to_string(mapped), "192.168.1.20");
    // A nonzero byte in the leading zeros means the bytes are not an IPv4-mapped address, so they
    // read back as 0.0.0.0.
    mapped[3] = 1;
    EXPECT_EQ(ZnftManager::ip_bytes_to_string(mapped), "0.0.0.0");
    for (const char* good : {"255.255.255.255", "192.168.1.20", "10.0.0.7", "0.0.0.1"}) {
        ZnftManager::ip_string_to_bytes(good, b);
        EXPECT_EQ(ZnftManager::ip_bytes_to_string(b), good);
    }
    // No receiver can connect to nothing or to 0.0.0.0/8; text that is no address is refused as such.
    for (const auto& [text, unspecified] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {"0.0.0.0", true}, {"0.1.2.3", true}, {"10.0.0.7", false}, {"00.1.2.3", false},
             {"localhost", false}}) {
        EXPECT_EQ(ZnftManager::unspecified_ipv4(text), unspecified) << text;
    }
}
