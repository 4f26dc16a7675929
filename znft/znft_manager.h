// The transfer manager: the one object through which the wallet console sends,
// scans for, downloads, serves again, lists and deletes file transfers.
//
// Sending: the recipient's key from the node, the file cut and encrypted,
// the file key wrapped for the recipient, a control payload signed with the
// wallet's key published in a 0-amount message transaction to the recipient,
// the chunks and the outgoing record stored, then the chunks served over the
// transfer protocol (the sender listens) until the recipient acknowledges or
// the wait ends. Receiving: the wallet's recent transactions scanned for
// control payloads that verify, an incoming record stored for each, and a
// download that connects to the sender, verifies every chunk and the whole
// set and writes the file into output_dir under a plain base name, created
// exclusively.
//
// Ownership: the wallet and the node client are borrowed and must outlive
// the manager; the manager owns its database, whose key it wipes when it goes.
// Everything runs on the caller's thread and blocks while a transfer is
// served or downloaded. Console lines are Spanish and tagged "  [ZNFT] ":
// progress on standard output, refusals on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/transaction.h"
#include "znft/znft_crypto.h"
#include "znft/znft_p2p.h"
#include "znft/znft_transfer_db.h"

namespace zelmor {
class Wallet;
namespace rpc {
class RpcClient;
}
}  // namespace zelmor

namespace znft {

struct ChunkSetSummary;

// A file ready to be announced (what send_file has done before it pays): read, encrypted and stored
// under chunks_dir, its key wrapped for the recipient, and the port its chunks are served on bound.
// Borrowed from send_file for the announcement.
struct OutgoingFile {
    const TransferId& id;
    const std::string& recipient_address;
    const Bytes& recipient_key;
    const std::string& own_ip;  // announced as the sender's address
    const std::string& file_name;
    const std::string& chunks_dir;
    const ChunkSetSummary& set;
    const Bytes& file_key;
    const Bytes& wrapped_key;  // file_key for the recipient
    int64_t fee;               // announcement_fee of the set
    uint16_t port;             // bound
};

struct SendResult {
    bool success = false;         // the recipient fetched and acknowledged the whole file
    std::string control_txid;     // set once the control transaction is published
    std::string transfer_id_hex;  // likewise
    std::string error;            // the failed step's text; empty on success
    bool left = false;            // the user stopped the wait; the transfer can be served again
};

// How a long wait stands (serving a transfer, or downloading one): seconds
// waited, seconds it may still last (serving only), chunks sent or received.
struct WaitStatus {
    uint32_t waited_seconds = 0;
    uint32_t left_seconds = 0;
    uint32_t chunks_done = 0;
    uint32_t total_chunks = 0;
};

class ZnftManager {
public:
    // Validity of an announcement, ports tried, wait for the recipient, scan depth.
    static constexpr uint32_t kValiditySeconds = 604800;
    static constexpr uint32_t kPortsTried = 10;  // the requested port and the next nine
    static constexpr uint32_t kServeWaitSeconds = 1800;
    static constexpr uint32_t kScanCount = 200;

    // Creates db_dir and output_dir (one level each) when missing.
    ZnftManager(zelmor::Wallet& wallet, zelmor::rpc::RpcClient& rpc, const std::string& db_dir,
                const std::string& output_dir, uint16_t default_port);
    ZnftManager(const ZnftManager&) = delete;
    ZnftManager& operator=(const ZnftManager&) = delete;

    // ---- Sending ----

    // Port 0 means default_port. Blocks while serving (serve_wait_seconds).
    SendResult send_file(const std::string& recipient_address, const std::string& file_path,
                         const std::string& own_ip, uint16_t port, std::function<void(uint32_t, uint32_t)> progress);
    // Serves a stored outgoing transfer again, from its first chunk.
    bool resume_send(const TransferId& id, std::function<void(uint32_t, uint32_t)> progress);

    // ---- Receiving ----

    // Transfers found among the wallet's last 200 transactions, then every
    // other stored incoming transfer. Empty when the node gives no list.
    std::vector<TransferRecord> scan_incoming_transfers();
    // True when the file was received, verified and written, or was already.
    bool download_transfer(const TransferId& id, std::function<void(uint32_t, uint32_t)> progress);
    std::vector<TransferRecord> list_all_transfers() const;
    std::optional<TransferRecord> get_transfer(const TransferId& id) const;
    // The record and an empty chunk directory; chunk files and received files stay.
    void delete_transfer(const TransferId& id);
    // Removes, with their chunk files, the outgoing records not yet served whose announcement
    // `announced` (asked with the control transaction's id) says was never written down: a send
    // interrupted after saving its record and before the journal took the announcement, which
    // therefore never left. Run at start-up, before any send.
    void forget_unannounced(const std::function<bool(const std::string& control_txid)>& announced);

    // ---- Helpers ----

    void ensure_output_dir() const;
    // True for an address no receiver can connect to: 0.0.0.0 and the rest of
    // 0.0.0.0/8 ("this host on this network"), and nothing at all.
    static bool unspecified_ipv4(const std::string& text);
    // The name a file is announced under: its base name, cut to kMaxName bytes.
    static std::string announced_name(const std::string& file_path);
    // What announcing a file of `chunks` chunks under a name of `name_bytes`
    // bytes costs, to the unit: the fee per chunk and the base, and the
    // price of the announcement's message with the longest signature it can
    // carry. send_file pays exactly this, so it can be shown before anything
    // is read or paid.
    static int64_t announcement_fee(uint32_t chunks, size_t name_bytes);
    // "a.b.c.d" as ::ffff:a.b.c.d in 16 bytes; all zero for "", "0.0.0.0" or
    // text that is not a valid dotted-quad address.
    static void ip_string_to_bytes(const std::string& ip, uint8_t* out16);
    // The IPv4 address of an IPv4-mapped value, else "0.0.0.0".
    static std::string ip_bytes_to_string(const uint8_t* in16);
    // A name another wallet announced, reduced to a plain base name: the text
    // after the last '/' or '\\', without control characters, bytes that are not
    // UTF-8, bidirectional controls or zero-width characters; "archivo" when
    // nothing usable is left ("", ".", "..").
    static std::string plain_file_name(const std::string& announced);

    // ---- Control payload as message text ----

    // The bytes of payload.serialise(signature) as a string (binary; it may
    // hold zero bytes).
    static std::string encode_control_payload_message(const ZnftControlPayload& payload, const Bytes& signature);
    // False unless the text starts with "ZNFT", the signed part parses and
    // the announced signature is all there; bytes after it are ignored.
    static bool decode_control_payload_message(const std::string& message, ZnftControlPayload& payload,
                                               Bytes& signature);
    // The signature over SHA-256 of the signed part, under public_key.
    static bool verify_control_payload_signature(const ZnftControlPayload& payload, const Bytes& signature,
                                                 const Bytes& public_key);

    zelmor::Wallet& wallet;
    zelmor::rpc::RpcClient& rpc;
    TransferDB db;  // the console installs the database key right after construction
    std::string output_dir;
    uint16_t default_port;
    // Where the sender listens (every local address by default) and how long
    // it waits for the recipient.
    std::string listen_address = "0.0.0.0";
    uint32_t serve_wait_seconds = kServeWaitSeconds;
    // The fee the user was shown and agreed to. When set, send_file pays it or
    // nothing: a file whose chunk count changed since is refused unpaid.
    std::optional<int64_t> agreed_fee;
    // While send_file or resume_send serves, or download_transfer receives,
    // the manager prints how long the wait has run (and may still run) about
    // once a second, from a thread of its own, and then asks wait_watch (when
    // set) on that thread whether to go on: false stops at once, and the
    // record can be served or downloaded again. It may block for a fraction
    // of a second (reading a key) and must not use the manager.
    std::function<bool(const WaitStatus&)> wait_watch;

    // How send_file publishes its control transaction, after the transfer record is saved:
    // sent (the node holds it), pending (no definite answer: it may be on its way), refused
    // (nothing was published; `reason` says why). Unset: sent straight to the node.
    enum class PublishAnswer { sent, pending, refused };
    // `fee` is what the transaction leaves to the miner.
    std::function<PublishAnswer(const zelmor::Transaction& tx, int64_t fee, const TransferRecord& record,
                                std::string& reason)>
        publish;
    // Whether the last resume_send or download_transfer was stopped through
    // wait_watch.
    bool last_wait_left = false;
    // Why the last download_transfer failed in the transfer protocol; none
    // when it succeeded or stopped before connecting.
    DownloadFailure last_download_failure = DownloadFailure::none;

private:
    // ---- The steps of send_file and resume_send ----

    // Builds and signs the announcement of `file`, pays for it in a control transaction, writes the
    // transfer record (into `record`, whose key the caller wipes) and publishes the transaction
    // (znft_announce.cpp). True once the announcement is (or may be) on its way; false, with
    // result.error set, when nothing was published.
    bool announce(const OutgoingFile& file, TransferRecord& record, SendResult& result);
    // Serves the chunks of an announced transfer on `server` until the recipient has them all or the
    // wait ends (znft_sender_session.cpp). `record_progress`: the stored progress follows the chunks
    // sent. `left`: the user stopped the wait.
    bool serve_chunks(TransferRecord& record, ZnftP2PServer& server,
                      const std::function<void(uint32_t, uint32_t)>& progress, bool record_progress, bool& left);
};

}  // namespace znft
