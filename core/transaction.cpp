// Transaction records: wire form, parsing, id and amounts.
//
// Wire form (all integers little-endian):
//   OutPoint  txid 32 | index u32
//   TxIn      OutPoint | u16 S | signature S | u8 P | pubkey P | sequence u32
//   TxOut     value i64 | compact L | script L | flag u8 [| u16 M | message record M]
//   Tx        type u8 | version u32 | timestamp u64 | u16 #in | inputs | u16 #out | outputs |
//             locktime u32
#include "core/transaction.h"

#include "core/amount.h"
#include "core/node_refusals.h"
#include "core/serialize.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace zelmor {

namespace {

// Smallest wire sizes, used to bound what a count field may make the parser reserve.
constexpr size_t MIN_TXIN_SIZE = 43;
// Fewest bytes an input can take on the wire: outpoint 36, signature length 2, public-key length 1
// and sequence 4, which makes 43 with both fields empty. An output takes at least value 8, a
// one-byte script length and the flag byte, which makes 10.
constexpr size_t MIN_TXOUT_SIZE = 10;

// Length of an encrypted-message record as EncryptedMessage::serialize writes it.
size_t message_record_size(const crypto::EncryptedMessage& m) {
    // Must agree with what EncryptedMessage::serialize produces: txout_size reserves by it, and
    // check_txout_limits refuses by it before append_txout writes anything.
    return 1 + 4 + m.ciphertext.size() + m.nonce.size() + m.ephemeral_pubkey.size();
}

// The script a TxOut writes: its own script, else the template of a 20-byte key hash,
// else an empty script. Returns that script's length.
size_t wire_script_length(const TxOut& o) {
    // Same order of cases as append_txout, so the length given here is the length written.
    if (!o.script_pubkey.empty()) return o.script_pubkey.size();
    if (o.pubkey_hash.size() == 20) return P2PKH_SCRIPT_SIZE;
    return 0;
}

// Throws before any byte is appended; a longer field would not fit its u16 or u8 length.
void check_txin_limits(const TxIn& in) {
    if (in.signature.size() > MAX_SIGNATURE_FIELD) {
        throw std::runtime_error("Input signature longer than 65535 bytes");
    }
    if (in.pubkey.size() > MAX_PUBKEY_FIELD) {
        throw std::runtime_error("Input public key longer than 255 bytes");
    }
}

void check_txout_limits(const TxOut& out) {
    // Uses the computed record length, so the record is not serialized just to test it.
    if (out.message && message_record_size(*out.message) > MAX_MESSAGE_RECORD) {
        throw std::runtime_error("Output message longer than 65535 bytes");
    }
}

// The txid's 32 raw bytes, then the index; 36 bytes in all.
void append_outpoint(std::vector<uint8_t>& out, const OutPoint& p) {
    out.insert(out.end(), std::begin(p.txid.data), std::end(p.txid.data));
    write_u32_le(out, p.index);
}

void append_txin(std::vector<uint8_t>& out, const TxIn& in) {
    append_outpoint(out, in.prevout);
    // The casts rely on check_txin_limits having run first, as in TxIn::serialize and
    // check_wire_limits.
    write_u16_le(out, static_cast<uint16_t>(in.signature.size()));
    write_bytes(out, in.signature);
    out.push_back(static_cast<uint8_t>(in.pubkey.size()));
    write_bytes(out, in.pubkey);
    write_u32_le(out, in.sequence);
}

void append_txout(std::vector<uint8_t>& out, const TxOut& o) {
    write_i64_le(out, o.value);
    // A stored script is written as is. Otherwise a 20-byte key hash becomes the standard
    // template, so that it parses back with script_pubkey set. Anything else becomes a zero-length
    // script.
    if (!o.script_pubkey.empty()) {
        write_compact_size(out, o.script_pubkey.size());
        write_bytes(out, o.script_pubkey);
    } else if (o.pubkey_hash.size() == 20) {
        out.push_back(static_cast<uint8_t>(P2PKH_SCRIPT_SIZE));
        append_p2pkh_template(out, o.pubkey_hash);
    } else {
        out.push_back(0x00);
    }
    // Flag 0 means no message; TxOut::deserialize treats any non-zero flag as one.
    if (!o.message) {
        out.push_back(0x00);
        return;
    }
    out.push_back(0x01);
    const std::vector<uint8_t> record = o.message->serialize();
    // Checks the record actually produced, since the earlier limit check only estimated its
    // length.
    if (record.size() > MAX_MESSAGE_RECORD) {
        throw std::runtime_error("Output message longer than 65535 bytes");
    }
    write_u16_le(out, static_cast<uint16_t>(record.size()));
    write_bytes(out, record);
}

// 43 fixed bytes, as for MIN_TXIN_SIZE, plus both variable fields.
size_t txin_size(const TxIn& in) { return 43 + in.signature.size() + in.pubkey.size(); }

size_t txout_size(const TxOut& o) {
    const size_t script = wire_script_length(o);
    // With a one-byte length field, a 25-byte script gives 9 + 25 + 1 (flag) = 35. A message adds
    // its 2-byte length and its record.
    size_t n = txout_script_offset(script) + script + 1;
    if (o.message) n += 2 + message_record_size(*o.message);
    return n;
}

}  // namespace

// 8 bytes of value plus the width of the compact length field for a script of that size.
size_t txout_script_offset(size_t script_size) { return 8 + compact_size_length(script_size); }

bool read_txout_span(const uint8_t* wire, size_t size, size_t at, TxOutSpan& span) {
    // As TxOut::deserialize reads the lengths, without building the output.
    if (at > size || size - at < 8 + 1) return false;
    span.start = static_cast<uint32_t>(at);
    at += 8;
    const uint8_t tag = wire[at++];
    const size_t extra = compact_size_extra(tag);
    if (size - at < extra) return false;
    const uint64_t script_size = decode_compact_size(tag, wire + at);
    at += extra;
    // Written as a comparison against what is left rather than at + script_size, so a huge 64-bit
    // length cannot overflow. The trailing 1 keeps room for the flag byte.
    if (size - at < 1 || script_size > size - at - 1) return false;
    span.script = static_cast<uint32_t>(at);
    span.script_size = static_cast<uint32_t>(script_size);
    at += static_cast<size_t>(script_size);
    // Any non-zero flag announces a length-prefixed message, as in TxOut::deserialize; its bytes
    // are skipped, not parsed.
    if (wire[at++] != 0) {
        if (size - at < 2) return false;
        const size_t length = read_u16_le(wire + at);
        at += 2;
        if (size - at < length) return false;
        at += length;
    }
    // Offsets are cast to uint32, so they hold only for a buffer under 4 GiB.
    span.end = static_cast<uint32_t>(at);
    return true;
}

// std::equal with both ranges is true only for an exact match, so the field must be exactly these
// 4 bytes.
bool is_htlc_marker(const std::vector<uint8_t>& pubkey) {
    return std::equal(pubkey.begin(), pubkey.end(), HTLC_PUBKEY_MARKER.begin(),
                      HTLC_PUBKEY_MARKER.end());
}

// ---- OutPoint ----

std::vector<uint8_t> OutPoint::serialize() const {
    std::vector<uint8_t> out;
    out.reserve(36);
    append_outpoint(out, *this);
    return out;
}

// uint256::deserialize advances offset past the txid. need throws when fewer than 4 bytes remain.
OutPoint OutPoint::deserialize(const std::vector<uint8_t>& in, size_t& offset) {
    OutPoint p;
    p.txid = uint256::deserialize(in, offset);
    need(in, offset, 4, "Not enough data for OutPoint index");
    p.index = read_u32_le(&in[offset]);
    offset += 4;
    return p;
}

// ---- TxIn ----

std::vector<uint8_t> TxIn::serialize() const {
    // Refuses over-long fields before anything is reserved or written.
    check_txin_limits(*this);
    std::vector<uint8_t> out;
    out.reserve(txin_size(*this));
    append_txin(out, *this);
    return out;
}

TxIn TxIn::deserialize(const std::vector<uint8_t>& in, size_t& offset) {
    TxIn txin;
    txin.prevout = OutPoint::deserialize(in, offset);

    // Lengths read here are at most 0xFFFF and 0xFF by their field widths, so no limit check is
    // needed; only the bytes remaining are tested.
    need(in, offset, 2, "Not enough data");
    const size_t sig_len = read_u16_le(&in[offset]);
    offset += 2;
    need(in, offset, sig_len, "Not enough data for signature");
    txin.signature.assign(in.begin() + static_cast<std::ptrdiff_t>(offset),
                          in.begin() + static_cast<std::ptrdiff_t>(offset + sig_len));
    offset += sig_len;

    need(in, offset, 1, "Not enough data");
    const size_t key_len = in[offset];
    offset += 1;
    need(in, offset, key_len, "Not enough data for pubkey");
    txin.pubkey.assign(in.begin() + static_cast<std::ptrdiff_t>(offset),
                       in.begin() + static_cast<std::ptrdiff_t>(offset + key_len));
    offset += key_len;

    need(in, offset, 4, "Not enough data for sequence");
    txin.sequence = read_u32_le(&in[offset]);
    offset += 4;
    return txin;
}

// ---- TxOut ----

TxOut::TxOut(int64_t value, const std::vector<uint8_t>& pubkey_hash)
    : value(value),
      pubkey_hash(pubkey_hash),
      script_pubkey(Script::create_p2pkh_output(pubkey_hash).bytes) {}

// A key hash found in the script wins over the stored pubkey_hash field.
std::vector<uint8_t> TxOut::get_pubkey_hash() const {
    if (!script_pubkey.empty()) {
        std::vector<uint8_t> hash = Script::extract_pubkey_hash(script_pubkey);
        if (!hash.empty()) return hash;
    }
    return pubkey_hash;
}

int64_t TxOut::calculate_message_fee() const {
    if (!message) return 0;
    const size_t bytes =
        message->ciphertext.size() + message->nonce.size() + message->ephemeral_pubkey.size();
    // Counts the three message fields only. For example 50 bytes give 50 * 100 + 10100 = 15100.
    return static_cast<int64_t>(bytes) * 100 + 10100;
}

std::vector<uint8_t> TxOut::serialize() const {
    // Same checks and bytes as serialize_to; this one only reserves the exact length first.
    check_txout_limits(*this);
    std::vector<uint8_t> out;
    out.reserve(txout_size(*this));
    append_txout(out, *this);
    return out;
}

void TxOut::serialize_to(std::vector<uint8_t>& out) const {
    check_txout_limits(*this);
    append_txout(out, *this);
}

TxOut TxOut::deserialize(const std::vector<uint8_t>& in, size_t& offset) {
    TxOut o;
    need(in, offset, 8, "Not enough data for TxOut value");
    o.value = static_cast<int64_t>(read_u64_le(&in[offset]));
    offset += 8;

    o.script_pubkey = Script::deserialize(in, offset).bytes;
    // pubkey_hash is derived from the parsed script, so it is empty unless the script yields a key
    // hash.
    o.pubkey_hash = Script::extract_pubkey_hash(o.script_pubkey);

    need(in, offset, 1, "Not enough data for message flag");
    const uint8_t flag = in[offset];
    offset += 1;
    if (flag != 0) {  // any non-zero flag announces a message
        need(in, offset, 2, "Not enough data for message length");
        const size_t length = read_u16_le(&in[offset]);
        offset += 2;
        need(in, offset, length, "Not enough data for message");
        // The record is parsed from a buffer of its own so that it can never read past
        // its announced length into the rest of the transaction.
        const std::vector<uint8_t> record(in.begin() + static_cast<std::ptrdiff_t>(offset),
                                          in.begin() + static_cast<std::ptrdiff_t>(offset + length));
        // The record is parsed from its own start. Bytes it leaves unread within the announced
        // length are skipped by the offset advance below.
        size_t record_offset = 0;
        o.message = crypto::EncryptedMessage::deserialize(record, record_offset);
        offset += length;
    }
    return o;
}

// ---- Transaction ----

void Transaction::check_wire_limits() const {
    // The u16 count fields cannot carry more than 0xFFFF entries.
    if (inputs.size() > MAX_TX_INPUTS) {
        throw std::runtime_error("Transaction has more than 65535 inputs");
    }
    if (outputs.size() > MAX_TX_OUTPUTS) {
        throw std::runtime_error("Transaction has more than 65535 outputs");
    }
    for (const TxIn& in : inputs) check_txin_limits(in);
    for (const TxOut& out : outputs) check_txout_limits(out);
}

void Transaction::serialize_to(std::vector<uint8_t>& out) const { write_wire(out, nullptr); }

void Transaction::serialize_to(std::vector<uint8_t>& out, TxWireLayout& layout) const {
    // Cleared first, so the layout describes only this call's bytes even when the object is
    // reused.
    layout.inputs.clear();
    layout.output_spans.clear();
    layout.inputs.reserve(inputs.size());
    layout.output_spans.reserve(outputs.size());
    write_wire(out, &layout);
}

void Transaction::write_wire(std::vector<uint8_t>& out, TxWireLayout* layout) const {
    // Everything is checked before the first byte is appended, so a refusal leaves `out`
    // as it was.
    check_wire_limits();
    // Offsets are measured from base, so they stay relative to this transaction when `out` already
    // holds earlier bytes.
    const size_t base = out.size();
    auto here = [&] { return static_cast<uint32_t>(out.size() - base); };
    out.push_back(type);
    write_u32_le(out, version);
    write_u64_le(out, timestamp);
    write_u16_le(out, static_cast<uint16_t>(inputs.size()));
    for (const TxIn& in : inputs) {
        if (layout) layout->inputs.push_back(here());
        append_txin(out, in);
    }
    write_u16_le(out, static_cast<uint16_t>(outputs.size()));
    // Taken after the output count, which is where the first output begins.
    if (layout) layout->outputs = here();
    for (const TxOut& o : outputs) {
        if (!layout) {
            append_txout(out, o);
            continue;
        }
        TxOutSpan span;
        span.start = here();
        // The script's place is computed with the same helpers append_txout and txout_size use, so
        // the span matches the bytes written.
        span.script_size = static_cast<uint32_t>(wire_script_length(o));
        span.script = span.start + static_cast<uint32_t>(txout_script_offset(span.script_size));
        append_txout(out, o);
        span.end = here();
        layout->output_spans.push_back(span);
    }
    write_u32_le(out, locktime);
}

std::vector<uint8_t> Transaction::serialize() const {
    std::vector<uint8_t> out;
    // size() is computed without writing, so this vector reserves exactly what serialize_to
    // appends.
    out.reserve(size());
    serialize_to(out);
    return out;
}

// The staged checks give a distinct message for each field that ends early. 15 is type 1, version
// 4, timestamp 8 and the input count 2.
Transaction Transaction::deserialize(const std::vector<uint8_t>& in) {
    if (in.empty()) throw std::runtime_error("Not enough data");
    if (in.size() < 5) throw std::runtime_error("Not enough data for version");
    if (in.size() < 13) throw std::runtime_error("Not enough data for timestamp");
    if (in.size() < 15) throw std::runtime_error("Not enough data");

    Transaction tx;
    tx.type = in[0];
    tx.version = read_u32_le(&in[1]);
    tx.timestamp = read_u64_le(&in[5]);
    size_t offset = 13;

    // The input count sits at byte 13, right after the timestamp.
    const size_t input_count = read_u16_le(&in[offset]);
    offset += 2;
    // Reserve no more than the remaining bytes could hold: the count is untrusted.
    tx.inputs.reserve(std::min(input_count, bytes_left(in, offset) / MIN_TXIN_SIZE));
    for (size_t i = 0; i < input_count; ++i) tx.inputs.push_back(TxIn::deserialize(in, offset));

    need(in, offset, 2, "Not enough data");
    const size_t output_count = read_u16_le(&in[offset]);
    offset += 2;
    // As for inputs: with 100 bytes left, at most 10 outputs are reserved, whatever the count
    // claims.
    tx.outputs.reserve(std::min(output_count, bytes_left(in, offset) / MIN_TXOUT_SIZE));
    for (size_t i = 0; i < output_count; ++i) tx.outputs.push_back(TxOut::deserialize(in, offset));

    need(in, offset, 4, "Not enough data for locktime");
    tx.locktime = read_u32_le(&in[offset]);
    // offset is not advanced past the lock time; trailing bytes are ignored.
    return tx;
}

uint256 Transaction::get_txid() const {
    // Later calls return the cached id without serializing again, even if fields changed, until
    // cached_txid is cleared.
    if (cached_txid) return *cached_txid;
    const std::vector<uint8_t> bytes = serialize();
    // Recorded together with the id, so size() can answer from it later.
    cached_size = bytes.size();
    cached_txid = crypto::hash256(bytes);
    return *cached_txid;
}

uint64_t Transaction::size() const {
    if (cached_serialization) return cached_serialization->size();
    // Checks the limits so that size() throws where serialize would.
    if (cached_txid && cached_size != 0) return cached_size;  // 0: not known
    check_wire_limits();
    // Fixed fields: type 1, version 4, timestamp 8, two counts of 2 and locktime 4, making 21.
    uint64_t n = 1 + 4 + 8 + 2 + 2 + 4;
    for (const TxIn& in : inputs) n += txin_size(in);
    for (const TxOut& o : outputs) n += txout_size(o);
    return n;
}

int64_t Transaction::total_output_value() const {
    SaturatingSum total;
    // SaturatingSum clamps the total instead of wrapping, so one huge output cannot turn it
    // negative.
    for (const TxOut& o : outputs) total.add(o.value);
    return total.value();
}

bool Transaction::check_amounts(Refusal& why) const {
    // Each value is range-checked before it is added, so checked_add only ever sees values in [0,
    // MAX_MONEY].
    int64_t total = 0;
    for (const TxOut& o : outputs) {
        // A negative or oversized value would let the outputs of one transaction cancel
        // out or wrap around, creating value out of nothing.
        if (!money_range(o.value)) {
            why = {TxRefusal::output_out_of_range, {}};
            return false;
        }
        // checked_add reports failure instead of wrapping, so the total stays within the int64
        // range.
        if (!checked_add(total, o.value, total)) {
            why = {TxRefusal::value_overflow, {}};
            return false;
        }
    }
    return true;
}

}  // namespace zelmor
