// The transfer database: one record file per transfer this wallet sends or
// receives, beside one directory per transfer for its chunk files; and the
// signed control payload that announces a transfer on the chain, with its
// wire form.
//
// Directory layout under db_dir:
//   <32 hex digits of the id>.znft   the record file
//   <32 hex digits of the id>/       the chunk directory (znft/znft_chunker.h)
//
// A record file is replaced as a whole through the atomic writer
// (platform/atomic_file.h, mode 0600), so an interruption leaves either the old
// record or the new one; its temporary files are removed when the database is
// opened. When a database
// key is installed, the record's file key is sealed with AES-256-GCM under it
// (the id as additional data); without one, the key is stored in clear.
//
// Not thread-safe and not locked against a second program sharing db_dir;
// the wallet uses it from its one thread. No file stays open between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "znft/znft_crypto.h"

namespace zelmor {
class ByteReader;
}

namespace znft {

// Stored as one byte; the database keeps whatever value it is given.
enum class TransferState : uint8_t {
    PENDING = 0,      // outgoing, chunks saved, not yet served
    HANDSHAKE = 1,    // the sender is waiting for / serving the receiver
    IN_PROGRESS = 2,  // the receiver is downloading
    COMPLETED = 3,
    FAILED = 4,
    INCOMING = 5,     // announced to this wallet, not yet downloaded
};

constexpr uint8_t kDirectionOutgoing = 0;
constexpr uint8_t kDirectionIncoming = 1;

struct TransferRecord {
    TransferId id;
    uint8_t direction = kDirectionOutgoing;
    TransferState state = TransferState::PENDING;
    uint8_t flags = 0;
    std::string file_name;  // base name, at most 128 bytes
    uint64_t file_size = 0;
    uint32_t total_chunks = 0;
    uint32_t chunk_size = 0;
    std::string sender_address;     // the sending wallet (of an incoming record: of the key that signed)
    std::string recipient_address;  // the receiving wallet
    std::string peer_ip;            // dotted IPv4 of the sender (incoming records)
    uint16_t port = 0;              // where the sender serves the transfer
    Bytes file_key;                 // 32 bytes, or empty when not available
    Hash32 ciphertext_hash{};
    Hash32 merkle_root{};
    uint32_t chunks_done = 0;
    std::vector<bool> chunk_bitmap;  // one flag per chunk held
    uint64_t created_at = 0;
    uint64_t updated_at = 0;
    uint64_t expires_at = 0;
    std::string control_txid;  // hex id of the control transaction
    std::string chunks_dir;
    std::string output_path;
    std::string reserved;  // always stored empty
};

class TransferDB {
public:
    // Creates db_dir (one level) when missing; a failure shows in later calls.
    explicit TransferDB(const std::string& db_dir);
    // Wipes the database key.
    ~TransferDB();
    TransferDB(const TransferDB&) = delete;
    TransferDB& operator=(const TransferDB&) = delete;

    // Throws "TransferDB: DB encryption key must be exactly 32 bytes" and
    // changes nothing unless the key has 32 bytes.
    void set_db_encryption_key(const Bytes& key);
    void ensure_db_dir() const;

    // db_dir + "/" + hex id + ".znft".
    std::string record_path(const TransferId& id) const;
    // db_dir + "/" + hex id, created (one level) when missing.
    std::string get_chunks_dir(const TransferId& id) const;

    // Replaces the record file. Throws "Cannot write DB file: <path>" (the old
    // file then stays as it was) and the errors of sealing. A record that load
    // would refuse (over kMaxRecordFile, over kMaxChunks chunks, ...) is
    // refused the same way before anything is written. A record whose
    // file key is empty while the stored one is sealed under a key this
    // database does not hold keeps the stored sealed key.
    void save(const TransferRecord& record);
    // Empty when the file is missing, unreadable, malformed or sealed under
    // another key. Never throws.
    std::optional<TransferRecord> load(const TransferId& id) const;
    // Load, change, save; nothing happens for an id without a record.
    void update_state(const TransferId& id, TransferState state);
    void update_progress(const TransferId& id, uint32_t chunks_done, const std::vector<bool>& bitmap);
    // Deletes the record file and the chunk directory if it is empty; chunk
    // files are never deleted. Reports nothing.
    void remove(const TransferId& id);

    // Every readable record, in the directory's listing order.
    std::vector<TransferRecord> list_all() const;
    std::vector<TransferRecord> list_outgoing() const;
    std::vector<TransferRecord> list_incoming() const;

    // ---- Record file format (integers big-endian) ----
    // "ZDB1" | version 2 | id (16) | direction | state | flags | file_name |
    // file_size (8) | total_chunks (4) | chunk_size (4) | sender_address |
    // recipient_address | peer_ip | port (2) | key_form (1) | file key |
    // ciphertext_hash (32) | merkle_root (32) | chunks_done (4) |
    // bitmap_length (4) | bitmap blob | created_at | updated_at | expires_at |
    // control_txid | chunks_dir | output_path | reserved
    // A string is a 4-byte count and the bytes. The file key is, for key_form
    // 1, a 12-byte nonce and the 48-byte sealed key; otherwise a 4-byte length
    // (at most 64) and the key. Version 1 has no key_form byte and a plain key.
    // The bitmap blob is bit_count (4) and the flags packed LSB first.
    static constexpr char kMagic[4] = {'Z', 'D', 'B', '1'};
    static constexpr uint8_t kVersion = 2;
    static constexpr uint8_t kKeyPlain = 0;
    static constexpr uint8_t kKeySealed = 1;
    static constexpr uint32_t kMaxPlainKey = 64;
    static constexpr size_t kSealedKeySize = 48;
    // Larger files are not record files of ours and are not read into memory.
    static constexpr uint64_t kMaxRecordFile = 1 << 20;

    static void write_u8(Bytes& out, uint8_t v);
    static void write_u16(Bytes& out, uint16_t v);
    static void write_u32(Bytes& out, uint32_t v);
    static void write_u64(Bytes& out, uint64_t v);
    static void write_bytes(Bytes& out, const uint8_t* data, uint64_t count);
    static void write_string(Bytes& out, const std::string& s);
    // Each throws "DB read overflow" when fewer bytes remain than it needs.
    static uint8_t read_u8(zelmor::ByteReader& in);
    static uint16_t read_u16(zelmor::ByteReader& in);
    static uint32_t read_u32(zelmor::ByteReader& in);
    static uint64_t read_u64(zelmor::ByteReader& in);
    static void read_bytes(zelmor::ByteReader& in, uint8_t* out, uint64_t count);
    static Bytes read_blob(zelmor::ByteReader& in, uint64_t count);
    static std::string read_string(zelmor::ByteReader& in);

    static Bytes encode_bitmap(const std::vector<bool>& bitmap);
    // Exactly `count` flags; those beyond the blob are false.
    static std::vector<bool> decode_bitmap(const Bytes& blob, uint64_t count);

    Bytes serialise_record(const TransferRecord& record) const;
    // Throws std::runtime_error for a malformed record or a sealed key that
    // does not open under the installed key.
    TransferRecord deserialise_record(const Bytes& data) const;

    // Throws "Cannot read DB file: <path>".
    static Bytes read_file(const std::string& path);
    // Write-then-rename (see above); throws "Cannot write DB file: <path>".
    static void write_file(const std::string& path, const Bytes& data);

private:
    // Parses a record; when `sealed` is given, the stored nonce and sealed key
    // of a key_form 1 record are copied there (empty otherwise).
    TransferRecord parse_record(const Bytes& data, Bytes* sealed) const;
    Bytes encode_record(const TransferRecord& record, const Bytes* keep_sealed) const;
    void remove_stale_record_temps() const;

    std::string db_dir;
    Bytes db_key;
    bool has_db_key = false;
};

// ---- Control payload ----------------------------------------------------

// The signed announcement of a transfer, carried as the plaintext of an
// encrypted message in a control transaction to the recipient.
//
// Wire form (big-endian), 268 + L bytes signed, then the signature:
//   "ZNFT" (4) | version (1) | transfer_id (16) | sender_pubkey (33) |
//   ciphertext_hash (32) | merkle_root (32) | file_size (8) |
//   total_chunks (4) | chunk_size (4) | flags (1) | created_at (8) |
//   expires_at (8) | enc_file_key (98) | port (2) | sender_ip (16) |
//   name_len L (1) | file_name (L) || signature length S (2) | signature (S)
struct ZnftControlPayload {
    static constexpr size_t kSignedFixedSize = 268;  // the signed part with an empty name
    static constexpr size_t kMaxName = 128;
    static constexpr uint16_t kDefaultPort = 42080;

    std::array<char, 4> magic{'Z', 'N', 'F', 'T'};
    uint8_t version = 1;
    TransferId transfer_id;
    std::array<uint8_t, 33> sender_pubkey{};
    Hash32 ciphertext_hash{};
    Hash32 merkle_root{};
    uint64_t file_size = 0;
    uint32_t total_chunks = 0;
    uint32_t chunk_size = 65536;
    uint8_t flags = 0;
    uint64_t created_at = 0;
    uint64_t expires_at = 0;  // 0: no limit
    std::array<uint8_t, 98> enc_file_key{};
    uint16_t port = kDefaultPort;
    std::array<uint8_t, 16> sender_ip{};  // IPv4-mapped IPv6, or zero
    uint8_t name_len = 0;                 // at most 128
    std::array<char, 128> file_name{};

    // The signed part. A name_len above 128 is written as 128.
    Bytes serialise_for_signing() const;
    // The signed part, the signature's length (low 16 bits) and the signature.
    Bytes serialise(const Bytes& signature) const;
    // True when every field of the signed part was read (the signature is
    // not); magic is tested, not copied. Never throws.
    bool deserialise(const Bytes& data);
    // The record holds no signature, so it cannot vouch for itself: always
    // false. Signatures are checked with
    // ZnftManager::verify_control_payload_signature.
    bool verify_signature() const;
};

}  // namespace znft
