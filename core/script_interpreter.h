// The script interpreter: decides whether an input may spend an output.
//
// The unlocking script runs first, then the locking script on the same stack; the spend
// passes when both run to their end with every OP_IF closed and a true value is on top.
// Every rule here is consensus. The interpreter never throws: any problem, a crafted
// script that hits a resource limit included, makes the script fail.
#pragma once

#include "core/script.h"
#include "core/uint256.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelmor {

struct Transaction;
class PrecomputedSignatureHash;

// Resource limits. A script whose stack grows beyond them fails; every spend of the
// system's templates stays far below them.
inline constexpr size_t MAX_STACK_ELEMENTS = 1000;
inline constexpr size_t MAX_STACK_BYTES = 1024 * 1024;  // all elements together

class ScriptInterpreter {
public:
    using Stack = std::vector<std::vector<uint8_t>>;

    static bool verify_script(const Transaction& tx, size_t input_index, const Script& script_sig,
                              const Script& script_pubkey);
    // The same, taking signature hashes from `precomputed` (built from `tx`) when it is not
    // null, so that verifying every input of a transaction serialises it once.
    static bool verify_script(const Transaction& tx, size_t input_index, const Script& script_sig,
                              const Script& script_pubkey,
                              const PrecomputedSignatureHash* precomputed);

    // Runs one script on `stack` (kept between calls); true if it ran to its end with every
    // OP_IF closed and within the limits.
    static bool execute_script(const Script& script, Stack& stack, const Transaction& tx,
                               size_t input_index);

    // crypto::verify_signature of the hash's 32 bytes through SignatureCache::shared();
    // any exception gives false.
    static bool verify_signature(const std::vector<uint8_t>& signature,
                                 const std::vector<uint8_t>& pubkey, const uint256& hash);
};

}  // namespace zelmor
