// The one way a transaction enters the memory pool, whoever brings it (a peer, a JSON-RPC caller, the node
// itself): a coinbase is refused, a transaction already held is not judged again, the outputs its inputs
// spend are found on the chain or in the pool, the chain judges it and sums its inputs under its lock, and
// the pool takes it with the fee that sum gives. What the caller says about the outcome (a reply, a log
// line, a charge to a peer) and the announcement to peers stay with the caller: the verdict tells each of
// them apart.
#pragma once

#include "core/transaction.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zelmor {

class Blockchain;
class Mempool;

enum class AdmissionVerdict : uint8_t {
    accepted,        // in the pool with `fee`
    coinbase,        // a coinbase: never pooled, and none of its amounts summed
    already_known,   // the pool holds the txid (or the active chain, when the caller counts it); nothing judged
    missing_parent,  // an input that neither the unspent set nor a pooled transaction provides (Parents::required)
    invalid,         // the chain's validation refused it: a rule of the transaction
    not_final,       // the chain's validation refused it for a lock time not reached yet: a verdict on the time
    refused,         // the pool refused it (its policy, a conflict, a duplicate)
};

struct Admission {
    // No default verdict: each outcome names its own, and none reads as the pool's refusal by omission.
    explicit Admission(AdmissionVerdict v) : verdict(v) {}

    AdmissionVerdict verdict;
    int64_t fee = 0;            // accepted: the input total the chain's check summed, less the outputs
    std::optional<Refusal> why;  // the refusal; none when accepted or already_known (nothing was judged)

    // The refusal's text; empty when there is none.
    std::string error() const { return why ? refusal::text(*why) : std::string(); }

    // Refused on the chain's account (its validation, or an input it does not hold), not the pool's.
    bool by_chain() const {
        return verdict == AdmissionVerdict::invalid || verdict == AdmissionVerdict::not_final ||
               verdict == AdmissionVerdict::missing_parent;
    }
};

// Where callers differ in what they show, each says so here; the rules themselves do not change.
struct AdmissionRules {
    enum class Known : uint8_t {
        unchecked,            // a duplicate reaches validation and the pool, and is refused with their texts
        pooled,               // a txid the pool holds is already_known
        pooled_or_confirmed,  // also one the active chain holds
    };
    enum class Parents : uint8_t {
        none,      // only the unspent set: a child of a pooled transaction fails validation
        pooled,    // outputs of pooled parents where they exist; validation refuses any other missing input
        required,  // an input found neither in the unspent set nor in the pool is missing_parent, before validation
    };
    Known known = Known::unchecked;
    Parents parents = Parents::pooled;
};

// Judges tx and, when valid, adds it to pool. The chain's lock is taken only inside its validation (the input
// total and the fee come from that one look at the chain, so a block connected meanwhile cannot give a wrong
// fee), the pool's for each of its calls. The caller never holds the pool's lock; it may hold the chain's (a
// reorganisation returns the transactions it abandoned so). Changes nothing but the pool, and the pool only
// when accepted (a full pool makes room then).
//
// judging, when given, is called once tx is neither a coinbase nor already known, before anything else is
// looked up: a caller that names the transaction it is about to judge does so there, ahead of anything the
// judging itself prints.
Admission admit_transaction(const Blockchain& chain, Mempool& pool, const Transaction& tx,
                            const AdmissionRules& rules = {}, const std::function<void()>& judging = {});

}  // namespace zelmor
