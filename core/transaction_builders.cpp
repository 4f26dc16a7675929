// Builders of complete transactions: payments, coinbase, hash-time-locked lock, claim and
// refund, and message transactions.
//
// Builders neither choose inputs nor estimate fees: every output the caller passes is
// spent, and the fee is the caller's. Refusals go to `error` with the empty transaction;
// exceptions of address parsing, signing and encryption pass through.
#include "core/transaction.h"

#include "core/amount.h"
#include "core/signature_hasher.h"
#include "core/treasury.h"

#include <chrono>

namespace zelmor {

namespace {

// Change at or below this is left to the fee rather than paid back.
constexpr int64_t CHANGE_THRESHOLD = 10'000;
// Coinbase fees above this send half of them to the treasury.
constexpr int64_t TREASURY_FEE_THRESHOLD = 19'999;
// Timestamp of a coinbase at height 0: 2024-01-01 00:00:00 UTC.
constexpr uint64_t GENESIS_COINBASE_TIME = 1'704'067'200;
// Longest text create_message_tx accepts.
constexpr size_t MAX_MESSAGE_TX_TEXT = 512;
// Bytes an encrypted-message record adds to its text: version, length, tag, nonce, key.
constexpr size_t MESSAGE_RECORD_OVERHEAD = 1 + 4 + 16 + 12 + 33;

// Whole seconds since the Unix epoch from the system clock. Every builder here stamps its
// transaction with this value, except a coinbase at height 0.
uint64_t now_seconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Stores the reason in `error` and returns a default-constructed Transaction, which is the empty
// transaction the builders hand back on refusal.
Transaction failed(std::string& error, const char* reason) {
    error = reason;
    return Transaction{};
}

// Sum of the spent values; false on overflow, which a builder reports as missing funds.
bool sum_values(const std::vector<std::pair<OutPoint, TxOut>>& utxos, int64_t& total) {
    total = 0;
    for (const auto& [outpoint, output] : utxos) {
        // Stops at the first value that would overflow the running total. In that case `total`
        // holds no usable sum, and the caller must treat false as a refusal.
        if (!checked_add(total, output.value, total)) return false;
    }
    return true;
}

TxOut p2pkh_output(int64_t value, std::vector<uint8_t> pubkey_hash) {
    TxOut out;
    out.value = value;
    // The script is built from the hash before the hash is moved into `pubkey_hash`. Swapping
    // these two lines would build the script from a moved-from vector.
    out.script_pubkey = Script::create_p2pkh_output(pubkey_hash).bytes;
    out.pubkey_hash = std::move(pubkey_hash);
    return out;
}

// Each input gets only its prevout, with no signature or pubkey. Input i matches utxos[i], and
// sign_all_p2pkh relies on that when it reads spent[i] for input i's locking script.
void append_unsigned_inputs(Transaction& tx, const std::vector<std::pair<OutPoint, TxOut>>& utxos) {
    tx.inputs.reserve(utxos.size());
    for (const auto& [outpoint, output] : utxos) {
        TxIn in;
        in.prevout = outpoint;
        tx.inputs.push_back(std::move(in));
    }
}

Transaction start(uint8_t type) {
    Transaction tx;
    tx.type = type;
    tx.version = 1;
    // A zero lock time leaves the transaction unrestricted; the refund builder overwrites it
    // afterwards.
    tx.locktime = 0;
    tx.timestamp = now_seconds();
    return tx;
}

}  // namespace

// Pays `amount` to `to_address` and returns the change to the sender's key hash when it is above
// CHANGE_THRESHOLD; otherwise the change is added to the fee. For example, inputs of 50,000 and
// 30,000 give 80,000; with amount 60,000 and fee 1,000 the change is 19,000 and gets its own
// output. With amount 70,000 the change would be 9,000, which creates no output, so the miner
// effectively receives a 10,000 fee.
Transaction Transaction::create_standard_tx(
    const std::vector<uint8_t>& private_key, const std::vector<uint8_t>& public_key,
    const std::string& to_address, int64_t amount,
    const std::vector<std::pair<OutPoint, TxOut>>& utxos, int64_t fee,
    const std::optional<std::string>& message,
    const std::optional<std::vector<uint8_t>>& recipient_pubkey, std::string& error) {
    Transaction tx = start(TRANSFER);

    int64_t total = 0;
    int64_t needed = 0;
    // An input sum or an amount plus fee that overflows 64 bits is refused as missing funds.
    if (!sum_values(utxos, total) || !checked_add(amount, fee, needed)) {
        return failed(error, "Insufficient funds");
    }
    // With no inputs, only a zero or negative amount plus fee passes. The result then has no
    // inputs, and sign_all_p2pkh returns at once for an empty input list.
    if (utxos.empty()) {
        if (needed > 0) return failed(error, "Insufficient funds");
        total = 0;
    } else if (total < needed) {
        return failed(error, "Insufficient funds");
    }
    int64_t change = 0;
    // A negative amount or fee can make `needed` negative, so this subtraction can still overflow;
    // that case is refused as well.
    if (!checked_sub(total, needed, change)) return failed(error, "Insufficient funds");
    // The input limit is checked after the funds checks, so a set that is both too large and too
    // small reports missing funds.
    if (utxos.size() > MAX_TX_INPUTS) return failed(error, "Too many inputs");

    append_unsigned_inputs(tx, utxos);

    TxOut payment = p2pkh_output(amount, crypto::address_to_hash160(to_address));
    if (message) {
        if (!recipient_pubkey) {
            return failed(error, "Recipient public key required for encrypted messages");
        }
        // The text limit is the record limit minus the 66 bytes of record framing, so the
        // encrypted record stays within MAX_MESSAGE_RECORD.
        if (message->size() > MAX_MESSAGE_RECORD - MESSAGE_RECORD_OVERHEAD) {
            return failed(error, "Message too long");
        }
        payment.message = crypto::encrypt_message(*message, *recipient_pubkey);
    }
    tx.outputs.push_back(std::move(payment));

    // The change goes to the hash of `public_key`, not to a key derived from `private_key`, so the
    // caller must pass a matching pair or the change becomes unspendable by the signer.
    if (change > CHANGE_THRESHOLD) tx.outputs.push_back(p2pkh_output(change, crypto::hash160(public_key)));

    // All inputs are signed with the one key against their own locking scripts from `utxos`, so
    // every spent output must belong to that key.
    tx.sign_all_p2pkh(private_key, utxos);
    return tx;
}

// A coinbase input has a null outpoint, and its signature field carries the height followed by the
// caller's text. The miner output carries `reward` only. The fees are not added to it; at most
// half of them go to the treasury.
Transaction Transaction::create_coinbase_tx(const std::string& miner_address, int64_t reward,
                                            int64_t fees, uint32_t height,
                                            const std::string& coinbase_text) {
    Transaction tx = start(COINBASE);
    // A fixed time makes the height-0 coinbase independent of the clock at which it is built.
    if (height == 0) tx.timestamp = GENESIS_COINBASE_TIME;

    TxIn in;
    in.prevout = OutPoint(uint256(), NULL_OUTPOINT_INDEX);
    in.signature.reserve(4 + coinbase_text.size());
    // The height is written as four little-endian bytes. For example, height 300 (0x12C) becomes
    // 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) in.signature.push_back(static_cast<uint8_t>(height >> shift));
    in.signature.insert(in.signature.end(), coinbase_text.begin(), coinbase_text.end());
    tx.inputs.push_back(std::move(in));

    tx.outputs.push_back(p2pkh_output(reward, crypto::address_to_hash160(miner_address)));
    // Fees of 20,000 send 10,000 to the treasury, and fees of 30,001 send 15,000, because the
    // shift rounds down. Fees of 19,999 or less produce no treasury output.
    if (fees > TREASURY_FEE_THRESHOLD) tx.outputs.push_back(p2pkh_output(fees >> 1, treasury::get_pubkey_hash()));
    return tx;
}

// Locks `amount` in a hash-time-locked output that the recipient can claim with the preimage, or
// the sender can take back after `timeout`. Any change above the threshold returns to the sender's
// key hash.
Transaction Transaction::create_htlc_tx(const std::vector<uint8_t>& private_key,
                                        const std::vector<uint8_t>& public_key, int64_t amount,
                                        const std::vector<uint8_t>& recipient_pkh,
                                        const std::vector<uint8_t>& payment_hash,
                                        uint32_t timeout,
                                        const std::vector<std::pair<OutPoint, TxOut>>& utxos,
                                        int64_t fee, std::string& error) {
    if (recipient_pkh.size() != 20) return failed(error, "recipient_pkh must be 20 bytes");
    if (payment_hash.size() != 32) return failed(error, "payment_hash must be 32 bytes");
    if (amount < 1) return failed(error, "amount must be positive");
    int64_t total = 0;
    int64_t needed = 0;
    int64_t change = 0;
    // Short-circuit order matters here: `total < needed` is tested before the subtraction, so
    // `change` is only computed when it can be non-negative.
    if (!sum_values(utxos, total) || !checked_add(amount, fee, needed) || total < needed ||
        !checked_sub(total, needed, change)) {
        return failed(error, "Insufficient funds");
    }
    if (utxos.size() > MAX_TX_INPUTS) return failed(error, "Too many inputs");

    Transaction tx = start(HTLC_LOCK);
    append_unsigned_inputs(tx, utxos);

    // The sender's key hash is both the refund key in the script and the change destination. It is
    // moved only in its last use.
    std::vector<uint8_t> refund_pkh = crypto::hash160(public_key);
    TxOut locked;
    locked.value = amount;
    locked.script_pubkey =
        Script::create_htlc_output(recipient_pkh, refund_pkh, payment_hash, timeout).bytes;
    tx.outputs.push_back(std::move(locked));

    if (change > CHANGE_THRESHOLD) tx.outputs.push_back(p2pkh_output(change, std::move(refund_pkh)));

    tx.sign_all_p2pkh(private_key, utxos);
    return tx;
}

// Spends one hash-time-locked output by revealing the preimage and pays `htlc_amount - fee` to
// `to_address`. For example, 5,000 locked with a 1,000 fee pays 4,000. The public-key argument is
// unused, because the signer derives the key from `private_key`.
Transaction Transaction::create_htlc_claim_tx(const std::vector<uint8_t>& private_key,
                                              const std::vector<uint8_t>& /*public_key*/,
                                              const std::string& to_address, int64_t htlc_amount,
                                              int64_t fee, const OutPoint& htlc_outpoint,
                                              const std::vector<uint8_t>& htlc_script,
                                              const std::vector<uint8_t>& preimage,
                                              std::string& error) {
    // Requiring the fee to be below the amount keeps the single output at 1 or more.
    if (fee >= htlc_amount) return failed(error, "HTLC amount too small to cover fee");
    if (preimage.empty()) return failed(error, "Preimage cannot be empty");
    int64_t value = 0;
    if (!checked_sub(htlc_amount, fee, value)) return failed(error, "Insufficient funds");

    Transaction tx = start(TRANSFER);
    TxIn in;
    in.prevout = htlc_outpoint;
    // sign_htlc_input_claim sets this same sequence again before hashing, so the signed value does
    // not depend on this line.
    in.sequence = SEQUENCE_FINAL;
    tx.inputs.push_back(std::move(in));
    tx.outputs.push_back(p2pkh_output(value, crypto::address_to_hash160(to_address)));
    // `htlc_script` is the script code being signed, so it must be the locking script of the spent
    // output for the signature to verify.
    tx.sign_htlc_input_claim(0, private_key, Script(htlc_script), preimage);
    return tx;
}

// Takes a hash-time-locked output back to `to_address` after the timeout. The amount and fee rules
// are the same as in the claim builder.
Transaction Transaction::create_htlc_refund_tx(const std::vector<uint8_t>& private_key,
                                               const std::vector<uint8_t>& /*public_key*/,
                                               const std::string& to_address, int64_t htlc_amount,
                                               int64_t fee, const OutPoint& htlc_outpoint,
                                               const std::vector<uint8_t>& htlc_script,
                                               uint32_t timeout, std::string& error) {
    if (fee >= htlc_amount) return failed(error, "HTLC amount too small to cover fee");
    int64_t value = 0;
    if (!checked_sub(htlc_amount, fee, value)) return failed(error, "Insufficient funds");

    Transaction tx = start(TRANSFER);
    // The refund is valid only once this lock time is reached, and the script's lock-time
    // check compares against it; it must be set before signing.
    tx.locktime = timeout;
    TxIn in;
    in.prevout = htlc_outpoint;
    // sign_htlc_input_refund sets SEQUENCE_REFUND again before hashing.
    in.sequence = SEQUENCE_REFUND;
    tx.inputs.push_back(std::move(in));
    tx.outputs.push_back(p2pkh_output(value, crypto::address_to_hash160(to_address)));
    tx.sign_htlc_input_refund(0, private_key, Script(htlc_script));
    return tx;
}

Transaction Transaction::create_message_tx(const std::vector<uint8_t>& private_key,
                                           const std::vector<uint8_t>& public_key,
                                           const std::string& to_address,
                                           const std::string& message_text,
                                           const OutPoint& fee_outpoint, int64_t input_value,
                                           int64_t fee, std::string& error) {
    // All three checks run before delegation, so these errors take precedence over any error from
    // create_standard_tx.
    if (message_text.empty()) return failed(error, "Message cannot be empty");
    if (message_text.size() > MAX_MESSAGE_TX_TEXT) {
        return failed(error, "Message exceeds maximum size (512 bytes)");
    }
    if (input_value < fee) return failed(error, "Insufficient fee input value");
    // No recipient key is passed, so the payment builder refuses the message: this builder
    // has no caller and is kept with its observable behaviour.
    const std::vector<std::pair<OutPoint, TxOut>> utxos = {
        {fee_outpoint, TxOut(input_value, crypto::hash160(public_key))}};
    // The single spent output is built from `fee_outpoint` and `input_value`, locked to the
    // sender's key hash, and pays an amount of 0.
    return create_standard_tx(private_key, public_key, to_address, 0, utxos, fee, message_text,
                              std::nullopt, error);
}

}  // namespace zelmor
