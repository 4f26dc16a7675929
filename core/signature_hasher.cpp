// The preimage is hashed with the low-level SHA-256 context (deprecated in OpenSSL 3 but
// giving the same bytes), because its state can be copied: the hash of every input starts
// from the state reached at that input's slot instead of hashing the common prefix again.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/signature_hasher.h"

#include "core/serialize.h"
#include "core/transaction.h"

#include <openssl/sha.h>

#include <cstring>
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

PrecomputedSignatureHash::PrecomputedSignatureHash(const Transaction& tx, bool midstates) {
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

    if (!midstates) return;
    // One pass over the inputs records the hashing state at every slot.
    midstates_.resize(slot_offsets_.size() * sizeof(SHA256_CTX));
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    size_t hashed = 0;
    for (size_t i = 0; i < slot_offsets_.size(); ++i) {
        SHA256_Update(&ctx, base_.data() + hashed, slot_offsets_[i] - hashed);
        hashed = slot_offsets_[i];
        std::memcpy(midstates_.data() + i * sizeof(SHA256_CTX), &ctx, sizeof ctx);
    }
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
    const size_t slot = slot_offsets_[input_index];
    SHA256_CTX ctx;
    if (midstates_.empty()) {
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, base_.data(), slot);
    } else {
        std::memcpy(&ctx, midstates_.data() + input_index * sizeof(SHA256_CTX), sizeof ctx);
    }
    std::vector<uint8_t> tail;
    tail.reserve(9);
    write_compact_size(tail, script_code.size());
    SHA256_Update(&ctx, tail.data(), tail.size());
    SHA256_Update(&ctx, script_code.data(), script_code.size());
    SHA256_Update(&ctx, base_.data() + slot + 1, base_.size() - slot - 1);
    tail.clear();
    write_u32_le(tail, static_cast<uint8_t>(hash_type));
    SHA256_Update(&ctx, tail.data(), tail.size());

    unsigned char first[SHA256_DIGEST_LENGTH];
    SHA256_Final(first, &ctx);
    uint256 result;
    SHA256(first, sizeof first, result.data.data());  // digest order
    return result;
}

std::vector<uint8_t> SignatureHasher::serialize_for_signature(const Transaction& tx,
                                                              size_t input_index,
                                                              const Script& script_code,
                                                              SigHashType /*hash_type*/) {
    std::vector<uint8_t> out;
    PrecomputedSignatureHash(tx, false).append_preimage(input_index, script_code.bytes, out);
    return out;
}

uint256 SignatureHasher::compute_signature_hash(const Transaction& tx, size_t input_index,
                                                const Script& script_code,
                                                SigHashType hash_type) {
    // Checked before anything is built.
    if (input_index >= tx.inputs.size()) throw std::runtime_error("Input index out of range");
    // One input: no midstates, a single pass over the preimage.
    return PrecomputedSignatureHash(tx, false).hash(input_index, script_code, hash_type);
}

}  // namespace zelmor
