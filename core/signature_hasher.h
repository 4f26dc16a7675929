// The signature hash: the 32 bytes an input's signature signs.
//
// It is the double SHA-256 of a preimage built from the transaction with the signed input's
// script code in that input's slot (every other slot holds the single byte 0x00) and the
// hash type at the end. Signing and OP_CHECKSIG must build exactly the same bytes, so the
// layout is consensus:
//   type u8 | timestamp u64 | version u32 | compact(#inputs)
//   per input: txid 32 | index u32 | script slot | sequence u32
//   compact(#outputs)
//   per output: value i64 | compact(len) script_pubkey as stored | flag u8 [| u16 len | message]
//   locktime u32 | hash type as u32 (added by compute_signature_hash)
// Signatures and public keys of inputs are never part of it.
#pragma once

#include "core/script.h"
#include "core/uint256.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelmor {

struct Transaction;

enum SigHashType : uint8_t {
    SIGHASH_ALL = 1,
};

class SignatureHasher {
public:
    // Rows up to and including the lock time; the hash type is not written. Checks nothing.
    static std::vector<uint8_t> serialize_for_signature(const Transaction& tx, size_t input_index,
                                                        const Script& script_code,
                                                        SigHashType hash_type);
    // hash256 of the full preimage; throws "Input index out of range".
    static uint256 compute_signature_hash(const Transaction& tx, size_t input_index,
                                          const Script& script_code, SigHashType hash_type);
};

// The parts of one transaction's preimage that do not depend on the input being signed,
// serialised once. The preimage of input i is the fixed bytes with input i's empty slot
// replaced by its script code, so hashing an input never walks or re-serialises the
// transaction object. With midstates (the default) the hashing state at every slot is kept
// too, and the hash of input i only covers the bytes from its slot on: hashing every input
// costs about half a pass over the preimage per input.
//
// Holds a copy of what it needs: it stays valid if the transaction is destroyed, and it
// stays correct when inputs are signed (their signatures are not in the preimage), but
// not when any other field of the transaction changes. Const methods may be called from
// several threads at once.
class PrecomputedSignatureHash {
public:
    // Without midstates the hash of an input is one full pass, and nothing is spent on the
    // states: the choice for hashing a single input.
    explicit PrecomputedSignatureHash(const Transaction& tx, bool midstates = true);

    size_t input_count() const { return slot_offsets_.size(); }

    // Appends the preimage of input i without the hash type. With i out of range every
    // slot keeps its 0x00.
    void append_preimage(size_t input_index, const std::vector<uint8_t>& script_code,
                         std::vector<uint8_t>& out) const;

    // hash256 of the preimage of input i followed by the hash type as 4 bytes.
    // Throws "Input index out of range".
    uint256 hash(size_t input_index, const Script& script_code, SigHashType hash_type) const {
        return hash(input_index, script_code.bytes, hash_type);
    }
    uint256 hash(size_t input_index, const std::vector<uint8_t>& script_code,
                 SigHashType hash_type) const;

private:
    std::vector<uint8_t> base_;          // every script slot holds 0x00
    std::vector<size_t> slot_offsets_;   // offset of each input's 0x00 slot in base_
    std::vector<uint8_t> midstates_;     // per input: the SHA-256 state after base_[0, slot)
};

}  // namespace zelmor
