// Input signing and verification, and decryption of output messages.
//
// Every signature signs the signature hash (SIGHASH_ALL) over the locking script of the
// spent output and is stored as DER followed by the hash-type byte.
#include "core/transaction.h"

#include "core/log_line.h"
#include "core/script_interpreter.h"
#include "core/signature_hasher.h"

#include <iostream>
#include <stdexcept>

namespace zelmor {

namespace {

std::vector<uint8_t> sign_hash(const uint256& hash, const std::vector<uint8_t>& private_key) {
    std::vector<uint8_t> signature = crypto::sign_message(hash.to_bytes(), private_key);
    signature.push_back(SIGHASH_ALL);
    return signature;
}

}  // namespace

uint256 Transaction::get_signature_hash(uint64_t input_index, const Script& script_code) const {
    return SignatureHasher::compute_signature_hash(*this, input_index, script_code, SIGHASH_ALL);
}

void Transaction::sign_all_p2pkh(const std::vector<uint8_t>& private_key,
                                 const std::vector<std::pair<OutPoint, TxOut>>& spent) {
    if (inputs.empty()) return;
    // Signatures are not part of the preimage, so its fixed part serialised once serves
    // every input.
    const PrecomputedSignatureHash sighash(*this);
    std::optional<std::vector<uint8_t>> public_key;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const uint256 hash = sighash.hash(i, spent[i].second.script_pubkey, SIGHASH_ALL);
        std::vector<uint8_t> signature = sign_hash(hash, private_key);
        // Derived after the first signature, as sign_input does, so that a bad key reports
        // the same error; then shared by every input.
        if (!public_key) public_key = crypto::derive_public_key(private_key);
        inputs[i].signature = std::move(signature);
        inputs[i].pubkey = *public_key;
    }
    cached_txid.reset();  // the id covers signatures
}

void Transaction::sign_input(uint64_t input_index, const std::vector<uint8_t>& private_key,
                             const Script& script_code) {
    if (input_index >= inputs.size()) throw std::runtime_error("Invalid input index");
    const uint256 hash = get_signature_hash(input_index, script_code);
    std::vector<uint8_t> signature = sign_hash(hash, private_key);
    std::vector<uint8_t> public_key = crypto::derive_public_key(private_key);
    // Nothing is changed until every step that can fail has run.
    inputs[input_index].signature = std::move(signature);
    inputs[input_index].pubkey = std::move(public_key);
    cached_txid.reset();
}

void Transaction::sign_htlc_input_claim(uint64_t input_index,
                                        const std::vector<uint8_t>& private_key,
                                        const Script& htlc_script,
                                        const std::vector<uint8_t>& preimage) {
    if (input_index >= inputs.size()) {
        throw std::runtime_error("sign_htlc_input_claim: invalid input index");
    }
    // Set before hashing so that the signature covers it.
    inputs[input_index].sequence = SEQUENCE_FINAL;
    cached_txid.reset();
    const uint256 hash = get_signature_hash(input_index, htlc_script);
    const std::vector<uint8_t> signature = sign_hash(hash, private_key);
    const std::vector<uint8_t> public_key = crypto::derive_public_key(private_key);
    inputs[input_index].signature =
        Script::create_htlc_input_claim(signature, public_key, preimage).bytes;
    inputs[input_index].pubkey.assign(HTLC_PUBKEY_MARKER.begin(), HTLC_PUBKEY_MARKER.end());
}

void Transaction::sign_htlc_input_refund(uint64_t input_index,
                                         const std::vector<uint8_t>& private_key,
                                         const Script& htlc_script) {
    if (input_index >= inputs.size()) {
        throw std::runtime_error("sign_htlc_input_refund: invalid input index");
    }
    // A sequence below final is what lets the lock-time check pass; signed over.
    inputs[input_index].sequence = SEQUENCE_REFUND;
    cached_txid.reset();
    const uint256 hash = get_signature_hash(input_index, htlc_script);
    const std::vector<uint8_t> signature = sign_hash(hash, private_key);
    const std::vector<uint8_t> public_key = crypto::derive_public_key(private_key);
    inputs[input_index].signature = Script::create_htlc_input_refund(signature, public_key).bytes;
    inputs[input_index].pubkey.assign(HTLC_PUBKEY_MARKER.begin(), HTLC_PUBKEY_MARKER.end());
}

bool Transaction::check_input_script(size_t input_index, const Script& script_pubkey,
                                     const PrecomputedSignatureHash* precomputed) const {
    if (input_index >= inputs.size()) return false;
    const TxIn& in = inputs[input_index];
    if (in.prevout.is_null()) return true;
    // The "HTLC" marker says the signature field already holds the whole unlocking script.
    const Script unlocking = is_htlc_marker(in.pubkey)
                                 ? Script(in.signature)
                                 : Script::create_p2pkh_input(in.signature, in.pubkey);
    return ScriptInterpreter::verify_script(*this, input_index, unlocking, script_pubkey, precomputed);
}

bool Transaction::verify_input(size_t input_index, const Script& script_pubkey,
                               const PrecomputedSignatureHash* precomputed) const {
    if (input_index >= inputs.size()) return false;
    const bool ok = check_input_script(input_index, script_pubkey, precomputed);
    if (!ok) {
        log_line(std::cerr, "[Transaction] Signature verification failed for input ", input_index);
    }
    return ok;
}

bool Transaction::verify_input_signature(uint64_t input_index, const Script& script_pubkey) const {
    return verify_input(input_index, script_pubkey, nullptr);
}

bool Transaction::verify_all_signatures(const std::map<OutPoint, TxOut>& spent_outputs) const {
    // Built on the first input that needs it, then shared by all: the transaction is
    // serialised for signature hashing once, not once per input.
    std::optional<PrecomputedSignatureHash> sighash;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const OutPoint& prevout = inputs[i].prevout;
        if (prevout.is_null()) continue;
        // The treasury rules judge the distribution input; it spends no output.
        if (type == TREASURY_DISTRIBUTION && prevout.is_distribution_marker()) continue;

        const auto found = spent_outputs.find(prevout);
        if (found == spent_outputs.end()) {
            log_line(std::cerr, "[Transaction] UTXO not found for input ", i);
            return false;
        }
        if (!sighash) sighash.emplace(*this);
        if (!verify_input(i, Script(found->second.script_pubkey), &*sighash)) {
            log_line(std::cerr, "[Transaction] Signature verification failed for input ", i);
            return false;
        }
    }
    return true;
}

uint256 Transaction::spent_outputs_digest(const std::map<OutPoint, TxOut>& spent_outputs) const {
    std::vector<uint8_t> text;
    text.reserve(inputs.size() * 80);
    for (const TxIn& in : inputs) {
        const auto found = spent_outputs.find(in.prevout);
        if (found == spent_outputs.end()) {
            text.push_back(0);
            continue;
        }
        text.push_back(1);
        text.insert(text.end(), in.prevout.txid.data.begin(), in.prevout.txid.data.end());
        for (int shift = 0; shift < 32; shift += 8) text.push_back(static_cast<uint8_t>(in.prevout.index >> shift));
        found->second.serialize_to(text);
    }
    return crypto::sha256(text);
}

std::vector<std::pair<uint64_t, std::string>> Transaction::decrypt_messages(
    const std::vector<uint8_t>& private_key) const {
    std::vector<std::pair<uint64_t, std::string>> result;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!outputs[i].message) continue;
        try {
            result.emplace_back(i, crypto::decrypt_message(*outputs[i].message, private_key));
        } catch (...) {
            // A malformed message is someone else's problem: skip it, keep the rest.
        }
    }
    return result;
}

}  // namespace zelmor
