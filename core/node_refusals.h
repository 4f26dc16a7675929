// The node's refusals of a transaction: every text the chain's checks, the pool and sendrawtransaction
// send, and what each means to whoever sent the transaction. The checks return a refusal as a value
// (which one, and what follows its text); its text is written here alone, and the wallet reads a refusal's
// kind through the same table, so a reworded text cannot leave the wallet guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelmor {

// What a refusal says about the transaction refused.
enum class RefusalKind {
    already_known,  // the node holds it already
    rule,           // a rule of the transaction itself: no later block can change the verdict
    missing_input,  // an input the node does not have: spent elsewhere, or a parent it has not seen
    pool_conflict,  // the node's pool holds another transaction spending an input: the chain decides
    not_a_verdict,  // the pool's policy, a lock time not yet reached, anything not in the table
};

// Each refusal the checks return, in the order of refusal::kMeanings.
enum class TxRefusal : uint8_t {
    already_in_pool,
    missing_input,
    spent_in_pool,
    invalid_signature,
    outputs_exceed_inputs,
    value_overflow,
    output_out_of_range,
    coinbase_in_pool,
    duplicate_input,
    bad_hex,
    locktime_not_reached,
    too_large,
    pool_full,
    hex_required,
    missing_parent,
};

// A refusal as the checks return it. Callers decide on `kind`; `detail` (what follows the text: the
// lock time needed, the parent missing) is only ever shown.
struct Refusal {
    TxRefusal kind{};
    std::string detail;
};

namespace refusal {

// The chain's checks of a transaction.
inline constexpr char kInvalidSignature[] = "Invalid signature";
inline constexpr char kMissingInput[] = "Input references non-existent UTXO";
inline constexpr char kOutputsExceedInputs[] = "Outputs exceed inputs";
inline constexpr char kValueOverflow[] = "Value overflow";
inline constexpr char kOutputOutOfRange[] = "Output value out of range";
inline constexpr char kLocktimeNotReached[] = "Transaction locktime not yet reached";  // then " (need ...)"
// A peer's transaction whose parent is in neither the unspent set nor the pool (then its txid's start).
inline constexpr char kMissingParent[] = "missing parent ";

// The pool's.
inline constexpr char kAlreadyInPool[] = "Transaction already in mempool";
inline constexpr char kCoinbaseInPool[] = "Coinbase transactions not allowed in mempool";
inline constexpr char kDuplicateInput[] = "Duplicate input";
inline constexpr char kSpentInPool[] = "Input already spent in mempool";
inline constexpr char kTooLarge[] = "Transaction too large";
inline constexpr char kPoolFull[] = "Mempool full";

// sendrawtransaction's own, and what it writes before the chain's and the pool's texts.
inline constexpr char kHexRequired[] = "Transaction hex required";
inline constexpr char kBadHex[] = "Invalid parameter 'hex': expected ";  // then hex text / the hex of a transaction
inline constexpr char kByChain[] = "Transaction rejected: ";
inline constexpr char kByPool[] = "Mempool rejected: ";

struct Meaning {
    TxRefusal refusal;
    const char* text;  // found anywhere in an error: a client may wrap the node's text in its own
    RefusalKind kind;
};

// Every refusal above with its kind, in the order of TxRefusal. No text holds another, so a text found
// in an error names one row.
inline constexpr Meaning kMeanings[] = {
    {TxRefusal::already_in_pool, kAlreadyInPool, RefusalKind::already_known},
    {TxRefusal::missing_input, kMissingInput, RefusalKind::missing_input},
    {TxRefusal::spent_in_pool, kSpentInPool, RefusalKind::pool_conflict},
    {TxRefusal::invalid_signature, kInvalidSignature, RefusalKind::rule},
    {TxRefusal::outputs_exceed_inputs, kOutputsExceedInputs, RefusalKind::rule},
    {TxRefusal::value_overflow, kValueOverflow, RefusalKind::rule},
    {TxRefusal::output_out_of_range, kOutputOutOfRange, RefusalKind::rule},
    {TxRefusal::coinbase_in_pool, kCoinbaseInPool, RefusalKind::rule},
    {TxRefusal::duplicate_input, kDuplicateInput, RefusalKind::rule},
    // Bytes that are not a transaction stay so whatever the chain does.
    {TxRefusal::bad_hex, kBadHex, RefusalKind::rule},
    {TxRefusal::locktime_not_reached, kLocktimeNotReached, RefusalKind::not_a_verdict},
    // The pool's policy: another node, or this one later, may take it.
    {TxRefusal::too_large, kTooLarge, RefusalKind::not_a_verdict},
    {TxRefusal::pool_full, kPoolFull, RefusalKind::not_a_verdict},
    // The request lacked the bytes: nothing is said of them.
    {TxRefusal::hex_required, kHexRequired, RefusalKind::not_a_verdict},
    // Said to peers' transactions only, which wait for the parent instead.
    {TxRefusal::missing_parent, kMissingParent, RefusalKind::missing_input},
};

constexpr bool rows_in_order() {
    for (size_t i = 0; i < sizeof(kMeanings) / sizeof(kMeanings[0]); ++i)
        if (static_cast<size_t>(kMeanings[i].refusal) != i) return false;
    return true;
}
static_assert(rows_in_order(), "kMeanings is indexed by TxRefusal");

constexpr const Meaning& meaning_of(TxRefusal r) { return kMeanings[static_cast<size_t>(r)]; }

// The one place a refusal becomes text: what the node logs, replies and sends.
inline std::string text(const Refusal& r) { return meaning_of(r.kind).text + r.detail; }

}  // namespace refusal
}  // namespace zelmor
