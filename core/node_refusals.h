// The node's refusals of a transaction: every text the chain's checks, the pool and sendrawtransaction
// send, and what each means to whoever sent the transaction. The node writes its texts from here and the
// wallet reads a refusal's kind through the same table, so a reworded text cannot leave the wallet
// guessing.
#pragma once

namespace zelmor {

// What a refusal says about the transaction refused.
enum class RefusalKind {
    already_known,  // the node holds it already
    rule,           // a rule of the transaction itself: no later block can change the verdict
    missing_input,  // an input the node does not have: spent elsewhere, or a parent it has not seen
    pool_conflict,  // the node's pool holds another transaction spending an input: the chain decides
    not_a_verdict,  // the pool's policy, a lock time not yet reached, anything not in the table
};

namespace refusal {

// The chain's checks of a transaction.
inline constexpr char kInvalidSignature[] = "Invalid signature";
inline constexpr char kMissingInput[] = "Input references non-existent UTXO";
inline constexpr char kOutputsExceedInputs[] = "Outputs exceed inputs";
inline constexpr char kValueOverflow[] = "Value overflow";
inline constexpr char kOutputOutOfRange[] = "Output value out of range";
inline constexpr char kLocktimeNotReached[] = "Transaction locktime not yet reached";  // then " (need ...)"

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
    const char* text;  // found anywhere in an error: a client may wrap the node's text in its own
    RefusalKind kind;
};

// Every refusal above with its kind. No text holds another, so the order does not matter.
inline constexpr Meaning kMeanings[] = {
    {kAlreadyInPool, RefusalKind::already_known},
    {kMissingInput, RefusalKind::missing_input},
    {kSpentInPool, RefusalKind::pool_conflict},
    {kInvalidSignature, RefusalKind::rule},
    {kOutputsExceedInputs, RefusalKind::rule},
    {kValueOverflow, RefusalKind::rule},
    {kOutputOutOfRange, RefusalKind::rule},
    {kCoinbaseInPool, RefusalKind::rule},
    {kDuplicateInput, RefusalKind::rule},
    // Bytes that are not a transaction stay so whatever the chain does.
    {kBadHex, RefusalKind::rule},
    {kLocktimeNotReached, RefusalKind::not_a_verdict},
    // The pool's policy: another node, or this one later, may take it.
    {kTooLarge, RefusalKind::not_a_verdict},
    {kPoolFull, RefusalKind::not_a_verdict},
    // The request lacked the bytes: nothing is said of them.
    {kHexRequired, RefusalKind::not_a_verdict},
};

}  // namespace refusal
}  // namespace zelmor
