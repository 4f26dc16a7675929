#include "core/signature_hasher.h"

#include "core/crypto.h"
#include "core/serialize.h"
#include "core/transaction.h"

#include <iterator>
#include <stdexcept>

namespace zelmor {

namespace {

// Preimage bytes of one output: value, script as stored, message flag and record.
void append_output(std::vector<uint8_t>& out, const TxOut& output) {
    write_i64_le(out, output.value);
    // As stored: an output without a script contributes an empty one here, unlike its
    // wire form, which derives the template from the key hash.
    write_compact_size(out, output.script_pubkey.size());
    write_bytes(out, output.script_pubkey);
    if (!output.message) {
        out.push_back(0x00);
        return;
    }
    out.push_back(0x01);
    const std::vector<uint8_t> record = output.message->serialize();
    // Only a record that fits can be serialised on the wire; the length keeps its low bits.
    write_u16_le(out, static_cast<uint16_t>(record.size()));
    write_bytes(out, record);
}

}  // namespace

PrecomputedSignatureHash::PrecomputedSignatureHash(const Transaction& tx) {
    size_t estimate = 1 + 8 + 4 + 9 + tx.inputs.size() * 41 + 9 + 4;
    for (const TxOut& output : tx.outputs) estimate += 8 + 9 + output.script_pubkey.size() + 1;
    base_.reserve(estimate);
    slot_offsets_.reserve(tx.inputs.size());

    base_.push_back(tx.type);
    write_u64_le(base_, tx.timestamp);
    write_u32_le(base_, tx.version);
    write_compact_size(base_, tx.inputs.size());
    for (const TxIn& input : tx.inputs) {
        base_.insert(base_.end(), std::begin(input.prevout.txid.data),
                     std::end(input.prevout.txid.data));
        write_u32_le(base_, input.prevout.index);
        slot_offsets_.push_back(base_.size());
        base_.push_back(0x00);
        write_u32_le(base_, input.sequence);
    }
    write_compact_size(base_, tx.outputs.size());
    for (const TxOut& output : tx.outputs) append_output(base_, output);
    write_u32_le(base_, tx.locktime);
}

void PrecomputedSignatureHash::append_preimage(size_t input_index,
                                               const std::vector<uint8_t>& script_code,
                                               std::vector<uint8_t>& out) const {
    if (input_index >= slot_offsets_.size()) {
        write_bytes(out, base_);
        return;
    }
    const auto slot = base_.begin() + static_cast<std::ptrdiff_t>(slot_offsets_[input_index]);
    out.reserve(out.size() + base_.size() + 8 + script_code.size());
    out.insert(out.end(), base_.begin(), slot);
    write_compact_size(out, script_code.size());
    write_bytes(out, script_code);
    out.insert(out.end(), slot + 1, base_.end());
}

uint256 PrecomputedSignatureHash::hash(size_t input_index,
                                       const std::vector<uint8_t>& script_code,
                                       SigHashType hash_type) const {
    if (input_index >= slot_offsets_.size()) throw std::runtime_error("Input index out of range");
    std::vector<uint8_t> preimage;
    preimage.reserve(base_.size() + 9 + script_code.size() + 4);
    append_preimage(input_index, script_code, preimage);
    write_u32_le(preimage, static_cast<uint8_t>(hash_type));
    return crypto::hash256(preimage);
}

std::vector<uint8_t> SignatureHasher::serialize_for_signature(const Transaction& tx,
                                                              size_t input_index,
                                                              const Script& script_code,
                                                              SigHashType /*hash_type*/) {
    std::vector<uint8_t> out;
    PrecomputedSignatureHash(tx).append_preimage(input_index, script_code.bytes, out);
    return out;
}

uint256 SignatureHasher::compute_signature_hash(const Transaction& tx, size_t input_index,
                                                const Script& script_code,
                                                SigHashType hash_type) {
    // Checked before anything is built.
    if (input_index >= tx.inputs.size()) throw std::runtime_error("Input index out of range");
    return PrecomputedSignatureHash(tx).hash(input_index, script_code, hash_type);
}

}  // namespace zelmor
