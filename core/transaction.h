// Transactions: outpoints, inputs, outputs and the transaction itself, with their one wire
// form (peer messages, block files, JSON-RPC hex), the transaction id, input signing and
// verification, and the builders of ready-made transactions.
//
// All types are plain values: copying copies every member, the id cache included. No type
// here has a lock; `get_txid` is const but fills `cached_txid`, so a transaction object that
// several threads use must be guarded (or have its id taken) by whoever shares it.
#pragma once

#include "core/crypto.h"
#include "core/node_refusals.h"
#include "core/script.h"
#include "core/uint256.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelmor {

class PrecomputedSignatureHash;

// Field limits of the wire form. Writers refuse values beyond them rather than truncate,
// since a truncated count or length parses back as a different transaction.
inline constexpr size_t MAX_TX_INPUTS = 0xFFFF;          // u16 input count
inline constexpr size_t MAX_TX_OUTPUTS = 0xFFFF;         // u16 output count
inline constexpr size_t MAX_SIGNATURE_FIELD = 0xFFFF;    // u16 signature length
inline constexpr size_t MAX_PUBKEY_FIELD = 0xFF;         // u8 public-key length
inline constexpr size_t MAX_MESSAGE_RECORD = 0xFFFF;     // u16 message record length

// Sequence of an ordinary input; anything lower lets the lock-time check pass.
inline constexpr uint32_t SEQUENCE_FINAL = 0xFFFFFFFF;
// Sequence a refund of a hash-time-locked output is signed with.
inline constexpr uint32_t SEQUENCE_REFUND = 0xFFFFFFFE;

// Output index of the null outpoint (a coinbase input) and of the distribution marker (the
// input of a treasury distribution); both have the zero txid and spend nothing.
inline constexpr uint32_t NULL_OUTPOINT_INDEX = 0xFFFFFFFF;
inline constexpr uint32_t DISTRIBUTION_MARKER_INDEX = 0xFFFFFFFE;

// Public-key field ("HTLC") that marks an input whose signature field holds the whole
// unlocking script of a hash-time-locked spend.
inline constexpr std::array<uint8_t, 4> HTLC_PUBKEY_MARKER = {'H', 'T', 'L', 'C'};
bool is_htlc_marker(const std::vector<uint8_t>& pubkey);

enum TxType : uint8_t {
    TRANSFER = 1,
    MESSAGE = 2,
    TREASURY_DISTRIBUTION = 3,
    HTLC_LOCK = 4,
    COINBASE = 0xFF,
};

// A reference to one output of an earlier transaction. 36 bytes on the wire.
struct OutPoint {
    uint256 txid;
    uint32_t index = 0;

    OutPoint() = default;
    OutPoint(const uint256& txid, uint32_t index) : txid(txid), index(index) {}

    // Txid order of uint256 first, then the index: the order of every outpoint map.
    bool operator<(const OutPoint& other) const {
        if (txid != other.txid) return txid < other.txid;
        return index < other.index;
    }
    bool operator==(const OutPoint& other) const { return txid == other.txid && index == other.index; }

    bool is_null() const { return index == NULL_OUTPOINT_INDEX && txid.is_zero(); }
    bool is_distribution_marker() const {
        return index == DISTRIBUTION_MARKER_INDEX && txid.is_zero();
    }

    std::vector<uint8_t> serialize() const;
    static OutPoint deserialize(const std::vector<uint8_t>& in, size_t& offset);
};

struct TxIn {
    OutPoint prevout;
    std::vector<uint8_t> signature;
    std::vector<uint8_t> pubkey;
    uint32_t sequence = SEQUENCE_FINAL;

    std::vector<uint8_t> serialize() const;
    static TxIn deserialize(const std::vector<uint8_t>& in, size_t& offset);
};

struct TxOut {
    int64_t value = 0;
    std::vector<uint8_t> pubkey_hash;     // 20 bytes for pay-to-public-key-hash, else empty
    std::vector<uint8_t> script_pubkey;   // the locking script
    std::optional<crypto::EncryptedMessage> message;

    TxOut() = default;
    // A pay-to-public-key-hash output; throws "Invalid pubkey hash size" unless 20 bytes.
    TxOut(int64_t value, const std::vector<uint8_t>& pubkey_hash);

    // The key hash this output pays: the hash inside a pay-to-public-key-hash script, else
    // the stored `pubkey_hash` (empty for a hash-time-locked output).
    std::vector<uint8_t> get_pubkey_hash() const;
    int64_t calculate_message_fee() const;

    std::vector<uint8_t> serialize() const;
    // Appends the form `serialize` returns to `out`.
    void serialize_to(std::vector<uint8_t>& out) const;
    static TxOut deserialize(const std::vector<uint8_t>& in, size_t& offset);
};

// Where one output lies in a transaction's wire form, as offsets from the transaction's first byte.
struct TxOutSpan {
    uint32_t start = 0;        // its first byte (the value)
    uint32_t script = 0;       // the first byte of its locking script
    uint32_t script_size = 0;  // the script's length
    uint32_t end = 0;          // one past its last byte
};

// Where the inputs and outputs of a transaction lie in its wire form, as the writer put them there; lets a
// reader of the bytes find a field without knowing the format.
struct TxWireLayout {
    std::vector<uint32_t> inputs;  // each input's first byte: its outpoint, the txid (32) then the index (u32)
    uint32_t outputs = 0;          // where the first output starts (or would, when there is none)
    std::vector<TxOutSpan> output_spans;
};

// Bytes of an output ahead of its script: the value and the script's length field.
size_t txout_script_offset(size_t script_size);
// Reads where the output starting at `at` in wire[0, size) lies; false when its bytes end early.
bool read_txout_span(const uint8_t* wire, size_t size, size_t at, TxOutSpan& span);

struct Transaction {
    // Filled by the first get_txid; cleared by signing. Code that changes a transaction
    // after taking its id must clear it too.
    mutable std::optional<uint256> cached_txid;
    // A wire form supplied from outside; nothing here fills it, `size` prefers it.
    std::optional<std::vector<uint8_t>> cached_serialization;
    uint8_t type = TRANSFER;  // a TxType; other values are carried unchanged
    std::vector<TxIn> inputs;
    std::vector<TxOut> outputs;
    uint32_t locktime = 0;
    uint32_t version = 1;
    uint64_t timestamp = 0;

    // ---- Wire form and id ----

    // Throws std::runtime_error when a count or length exceeds its field width.
    std::vector<uint8_t> serialize() const;
    // Appends the wire form to `out` (the form `serialize` returns).
    void serialize_to(std::vector<uint8_t>& out) const;
    // The same, and reports in `layout` where each input and output starts, counted from the first byte
    // appended. Throws (leaving `out` as it was) as serialize does.
    void serialize_to(std::vector<uint8_t>& out, TxWireLayout& layout) const;
    // Parses from byte 0; bytes after the lock time are ignored; both caches empty.
    static Transaction deserialize(const std::vector<uint8_t>& in);

    uint256 get_txid() const;
    // Length of the wire form, computed without writing it.
    uint64_t size() const;

    // Sum of the output values, clamped to the int64 range instead of wrapping;
    // check_amounts refuses such transactions before any fee is computed from it.
    int64_t total_output_value() const;
    // Every output value within [0, MAX_MONEY] (else output_out_of_range) and their sum within
    // int64 (else value_overflow). On failure writes the reason and returns false.
    bool check_amounts(Refusal& why) const;

    // ---- Signing and verification ----

    uint256 get_signature_hash(uint64_t input_index, const Script& script_code) const;
    void sign_input(uint64_t input_index, const std::vector<uint8_t>& private_key,
                    const Script& script_code);
    bool verify_input_signature(uint64_t input_index, const Script& script_pubkey) const;
    void sign_htlc_input_claim(uint64_t input_index, const std::vector<uint8_t>& private_key,
                               const Script& htlc_script, const std::vector<uint8_t>& preimage);
    void sign_htlc_input_refund(uint64_t input_index, const std::vector<uint8_t>& private_key,
                                const Script& htlc_script);
    // Every input that spends an output passes its script against the spent output.
    bool verify_all_signatures(const std::map<OutPoint, TxOut>& spent_outputs) const;
    // SHA-256 of what the script checks read besides this transaction: for each input in order, the
    // outpoint and the whole output it spends (or a mark that spent_outputs lacks it). Equal digests mean
    // verify_all_signatures gives the same verdict.
    uint256 spent_outputs_digest(const std::map<OutPoint, TxOut>& spent_outputs) const;
    // The script check of one input against the locking script of the output it spends, taking
    // signature hashes from `precomputed` (built from this transaction) when it is not null.
    // Writes nothing (verify_input_signature writes the diagnostic line); may run on several
    // threads at once for one transaction.
    bool check_input_script(size_t input_index, const Script& script_pubkey,
                            const PrecomputedSignatureHash* precomputed) const;
    std::vector<std::pair<uint64_t, std::string>> decrypt_messages(
        const std::vector<uint8_t>& private_key) const;

    // ---- Builders: failures go to `error` with an empty transaction ----

    static Transaction create_standard_tx(const std::vector<uint8_t>& private_key,
                                          const std::vector<uint8_t>& public_key,
                                          const std::string& to_address, int64_t amount,
                                          const std::vector<std::pair<OutPoint, TxOut>>& utxos,
                                          int64_t fee, const std::optional<std::string>& message,
                                          const std::optional<std::vector<uint8_t>>& recipient_pubkey,
                                          std::string& error);
    static Transaction create_coinbase_tx(const std::string& miner_address, int64_t reward,
                                          int64_t fees, uint32_t height,
                                          const std::string& coinbase_text);
    static Transaction create_htlc_tx(const std::vector<uint8_t>& private_key,
                                      const std::vector<uint8_t>& public_key, int64_t amount,
                                      const std::vector<uint8_t>& recipient_pkh,
                                      const std::vector<uint8_t>& payment_hash, uint32_t timeout,
                                      const std::vector<std::pair<OutPoint, TxOut>>& utxos,
                                      int64_t fee, std::string& error);
    static Transaction create_htlc_claim_tx(const std::vector<uint8_t>& private_key,
                                            const std::vector<uint8_t>& public_key,
                                            const std::string& to_address, int64_t htlc_amount,
                                            int64_t fee, const OutPoint& htlc_outpoint,
                                            const std::vector<uint8_t>& htlc_script,
                                            const std::vector<uint8_t>& preimage,
                                            std::string& error);
    static Transaction create_htlc_refund_tx(const std::vector<uint8_t>& private_key,
                                             const std::vector<uint8_t>& public_key,
                                             const std::string& to_address, int64_t htlc_amount,
                                             int64_t fee, const OutPoint& htlc_outpoint,
                                             const std::vector<uint8_t>& htlc_script,
                                             uint32_t timeout, std::string& error);
    static Transaction create_message_tx(const std::vector<uint8_t>& private_key,
                                         const std::vector<uint8_t>& public_key,
                                         const std::string& to_address,
                                         const std::string& message_text,
                                         const OutPoint& fee_outpoint, int64_t input_value,
                                         int64_t fee, std::string& error);

    // Wire size, kept beside `cached_txid` and trusted only while that holds a value.
    mutable uint64_t cached_size = 0;

private:
    void check_wire_limits() const;
    void write_wire(std::vector<uint8_t>& out, TxWireLayout* layout) const;
    bool verify_input(size_t input_index, const Script& script_pubkey,
                      const PrecomputedSignatureHash* precomputed) const;
    // Signs input i against the locking script of the i-th spent output.
    void sign_all_p2pkh(const std::vector<uint8_t>& private_key,
                        const std::vector<std::pair<OutPoint, TxOut>>& spent);
};

}  // namespace zelmor
