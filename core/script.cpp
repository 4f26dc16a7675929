/*
 * Builds and reads the byte forms of scripts. append_push picks the shortest push form for a
 * length, and both Script::push_data and the input builders go through it. The
 * pay-to-public-key-hash template is checked by is_p2pkh_script and written only by
 * write_p2pkh_script; append_p2pkh_template and both output builders reuse it, so the HTLC output
 * holds the template twice. serialize and deserialize put a compact-size length in front of the
 * raw bytes. Input builders push the signature, then the public key, and HTLC inputs add their own
 * extra items after these.
 */
#include "core/script.h"

#include "core/serialize.h"

#include <cstring>
#include <stdexcept>

namespace zelmor {

// The length picks the form. 75 bytes is written as 0x4B followed by the data. 76 bytes is written
// as 0x4C 0x4C followed by the data. 300 bytes is written as 0x4D 0x2C 0x01 followed by the data,
// with the length little-endian.
void append_push(std::vector<uint8_t>& script, const std::vector<uint8_t>& data) {
    const size_t n = data.size();
    if (n <= MAX_DIRECT_PUSH) {
        script.push_back(static_cast<uint8_t>(n));  // 0 writes OP_0, the empty push
    } else if (n <= 0xFF) {
        script.push_back(OP_PUSHDATA1);
        script.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
        script.push_back(OP_PUSHDATA2);
        write_u16_le(script, static_cast<uint16_t>(n));
    } else {
        // A longer push cannot be written without truncating its length.
        if (n > 0xFFFFFFFF) throw std::runtime_error("Script push too large");
        script.push_back(OP_PUSHDATA4);
        write_u32_le(script, static_cast<uint32_t>(n));
    }
    write_bytes(script, data);
}

// The size is compared first, so the reads up to index 24 stay in bounds. The 20 hash bytes are
// not examined.
bool is_p2pkh_script(const uint8_t* s, size_t size) {
    return size == P2PKH_SCRIPT_SIZE && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == 20 &&
           s[23] == OP_EQUALVERIFY && s[24] == OP_CHECKSIG;
}

// out must have room for 25 bytes, and 20 bytes must be readable at pubkey_hash; neither is
// checked here.
void write_p2pkh_script(uint8_t* out, const uint8_t* pubkey_hash) {
    out[0] = OP_DUP;
    out[1] = OP_HASH160;
    out[2] = 20;
    std::memcpy(out + P2PKH_HASH_OFFSET, pubkey_hash, 20);
    out[23] = OP_EQUALVERIFY;
    out[24] = OP_CHECKSIG;
}

// The resize comes before data() is taken, because a resize may reallocate and move the buffer.
void append_p2pkh_template(std::vector<uint8_t>& out, const std::vector<uint8_t>& pubkey_hash) {
    const size_t at = out.size();
    out.resize(at + P2PKH_SCRIPT_SIZE);
    write_p2pkh_script(out.data() + at, pubkey_hash.data());
}

void Script::push_opcode(OpCode op) { bytes.push_back(op); }

void Script::push_data(const std::vector<uint8_t>& data) { append_push(bytes, data); }

std::vector<uint8_t> Script::serialize() const {
    std::vector<uint8_t> out;
    out.reserve(compact_size_length(bytes.size()) + bytes.size());
    write_compact_size(out, bytes.size());
    write_bytes(out, bytes);
    return out;
}

// Each read is preceded by a need check: first the tag byte, then the extra length bytes the tag
// calls for, then the script body itself.
Script Script::deserialize(const std::vector<uint8_t>& in, size_t& offset) {
    need(in, offset, 1, "Invalid script data: offset out of range");
    const uint8_t tag = in[offset++];
    const size_t extra = compact_size_extra(tag);
    need(in, offset, extra, "Invalid script length encoding");
    const uint64_t length = decode_compact_size(tag, in.data() + offset);
    offset += extra;
    // Compared against what is left before anything is allocated: the length is untrusted.
    need(in, offset, length, "Invalid script data: insufficient bytes");
    Script script;
    const auto first = in.begin() + static_cast<std::ptrdiff_t>(offset);
    script.bytes.assign(first, first + static_cast<std::ptrdiff_t>(length));
    offset += static_cast<size_t>(length);
    return script;
}

// Returns a copy of bytes 3 to 22, the hash inside the template.
std::vector<uint8_t> Script::extract_pubkey_hash(const std::vector<uint8_t>& b) {
    if (!is_p2pkh_script(b)) return {};
    const auto hash = b.begin() + P2PKH_HASH_OFFSET;
    return std::vector<uint8_t>(hash, hash + 20);
}

std::vector<uint8_t> Script::extract_pubkey_hash() const { return extract_pubkey_hash(bytes); }

// Looks only at the size, the first two opcodes and the last byte.
bool Script::is_htlc_script(const std::vector<uint8_t>& b) {
    return b.size() > 59 && b[0] == OP_IF && b[1] == OP_SHA256 && b.back() == OP_ENDIF;
}

Script Script::create_p2pkh_output(const std::vector<uint8_t>& pubkey_hash) {
    if (pubkey_hash.size() != 20) throw std::runtime_error("Invalid pubkey hash size");
    Script script;
    script.bytes.reserve(P2PKH_SCRIPT_SIZE);
    append_p2pkh_template(script.bytes, pubkey_hash);
    return script;
}

Script Script::create_p2pkh_input(const std::vector<uint8_t>& signature,
                                  const std::vector<uint8_t>& pubkey) {
    Script script;
    script.push_data(signature);
    script.push_data(pubkey);
    return script;
}

// The layout is 35 bytes of hash check, the 25-byte claim template, 8 bytes of else and lock time,
// the 25-byte refund template, and OP_ENDIF, which adds up to 95 bytes.
Script Script::create_htlc_output(const std::vector<uint8_t>& recipient_pkh,
                                  const std::vector<uint8_t>& refund_pkh,
                                  const std::vector<uint8_t>& payment_hash, uint32_t locktime) {
    if (recipient_pkh.size() != 20) throw std::runtime_error("recipient_pkh must be 20 bytes");
    if (refund_pkh.size() != 20) throw std::runtime_error("refund_pkh must be 20 bytes");
    if (payment_hash.size() != 32) throw std::runtime_error("payment_hash must be 32 bytes");

    Script script;
    std::vector<uint8_t>& b = script.bytes;
    b.reserve(HTLC_SCRIPT_SIZE);
    // Claim branch: the preimage of the payment hash and the recipient's signature.
    b.push_back(OP_IF);
    b.push_back(OP_SHA256);
    b.push_back(32);
    write_bytes(b, payment_hash);
    b.push_back(OP_EQUALVERIFY);
    append_p2pkh_template(b, recipient_pkh);
    // Refund branch: the lock time has passed and the refund key signs. The lock time is
    // always pushed as 4 bytes, whatever its value, so the script has one fixed size.
    b.push_back(OP_ELSE);
    // For example, locktime 100 gives the bytes 04 64 00 00 00.
    b.push_back(4);
    write_u32_le(b, locktime);
    b.push_back(OP_CHECKLOCKTIMEVERIFY);
    b.push_back(OP_DROP);
    append_p2pkh_template(b, refund_pkh);
    b.push_back(OP_ENDIF);
    return script;
}

// The preimage is pushed last so it sits on top for OP_SHA256 once OP_IF has popped the 1. The
// public key and signature stay below it for the template.
Script Script::create_htlc_input_claim(const std::vector<uint8_t>& signature,
                                       const std::vector<uint8_t>& pubkey,
                                       const std::vector<uint8_t>& preimage) {
    Script script;
    script.push_data(signature);
    script.push_data(pubkey);
    script.push_data(preimage);
    script.bytes.push_back(OP_1);  // selects the claim branch
    return script;
}

// OP_0 pushes an empty element, which counts as false, so OP_IF takes the OP_ELSE branch.
Script Script::create_htlc_input_refund(const std::vector<uint8_t>& signature,
                                        const std::vector<uint8_t>& pubkey) {
    Script script;
    script.push_data(signature);
    script.push_data(pubkey);
    script.bytes.push_back(OP_0);  // selects the refund branch
    return script;
}

}  // namespace zelmor
