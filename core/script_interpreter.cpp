#include "core/script_interpreter.h"

#include "core/crypto.h"
#include "core/serialize.h"
#include "core/signature_cache.h"
#include "core/signature_hasher.h"
#include "core/transaction.h"

#include <optional>

namespace zelmor {

namespace {

using Element = std::vector<uint8_t>;
using Stack = ScriptInterpreter::Stack;

const Element kFalse = {0x00};
const Element kTrue = {0x01};

bool truth(const Element& e) {
    for (uint8_t b : e) {
        if (b != 0) return true;
    }
    return false;
}

// What one verification shares between its two scripts: the transaction, the input, and
// the signature hashes already computed, so that a script repeating OP_CHECKSIG hashes the
// preimage at most once per (script code, hash type).
class Verification {
public:
    Verification(const Transaction& tx, size_t input_index,
                 const PrecomputedSignatureHash* precomputed)
        : tx_(tx), input_index_(input_index), precomputed_(precomputed) {}

    const Transaction& tx() const { return tx_; }
    size_t input_index() const { return input_index_; }

    uint256 signature_hash(const Script& script_code, uint8_t hash_type) {
        for (const Memo& m : memo_) {
            if (m.script == &script_code && m.hash_type == hash_type) return m.hash;
        }
        // Only this input is hashed: no midstates.
        if (precomputed_ == nullptr) precomputed_ = &owned_.emplace(tx_, false);
        const uint256 h = precomputed_->hash(input_index_, script_code,
                                             static_cast<SigHashType>(hash_type));
        memo_.push_back({&script_code, hash_type, h});
        return h;
    }

private:
    struct Memo {
        const Script* script;  // the two scripts of one verification outlive it
        uint8_t hash_type;
        uint256 hash;
    };
    const Transaction& tx_;
    size_t input_index_;
    const PrecomputedSignatureHash* precomputed_;
    std::optional<PrecomputedSignatureHash> owned_;
    std::vector<Memo> memo_;
};

// The main stack with its byte total, so the limits cost O(1) per operation.
class BoundedStack {
public:
    explicit BoundedStack(Stack& s) : s_(s) {
        for (const Element& e : s_) bytes_ += e.size();
    }

    bool within_limits() const {
        return s_.size() <= MAX_STACK_ELEMENTS && bytes_ <= MAX_STACK_BYTES;
    }
    size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    const Element& top() const { return s_.back(); }

    // Each push checks the limits before the element is stored, so a script that tries to
    // grow the stack without bound fails at the first element over the limit.
    bool push(Element e) {
        if (s_.size() + 1 > MAX_STACK_ELEMENTS || e.size() > MAX_STACK_BYTES - bytes_) {
            return false;
        }
        bytes_ += e.size();
        s_.push_back(std::move(e));
        return true;
    }
    bool push(const uint8_t* data, size_t n) {
        if (s_.size() + 1 > MAX_STACK_ELEMENTS || n > MAX_STACK_BYTES - bytes_) return false;
        bytes_ += n;
        s_.emplace_back(data, data + n);
        return true;
    }
    bool push_copy_of_top() {
        const size_t n = s_.back().size();
        if (s_.size() + 1 > MAX_STACK_ELEMENTS || n > MAX_STACK_BYTES - bytes_) return false;
        bytes_ += n;
        s_.push_back(s_.back());
        return true;
    }
    Element pop() {
        Element e = std::move(s_.back());
        s_.pop_back();
        bytes_ -= e.size();
        return e;
    }
    void drop() {
        bytes_ -= s_.back().size();
        s_.pop_back();
    }

private:
    Stack& s_;
    size_t bytes_ = 0;
};

// The lock-time operand: little-endian magnitude, sign in the top bit of the last byte.
// Byte k is shifted by 8k mod 64, so only elements of up to 8 bytes are read exactly.
int64_t script_number(const Element& e) {
    if (e.empty()) return 0;
    uint64_t v = 0;
    for (size_t k = 0; k < e.size(); ++k) v |= static_cast<uint64_t>(e[k]) << ((8 * k) % 64);
    if (e.back() & 0x80) {
        v &= ~(uint64_t{0x80} << ((8 * (e.size() - 1)) % 64));
        return static_cast<int64_t>(uint64_t{0} - v);  // two's complement negation, no UB
    }
    return static_cast<int64_t>(v);
}

bool check_lock_time(const Element& operand, const Transaction& tx, size_t input_index) {
    if (input_index >= tx.inputs.size()) return false;
    const int64_t v = script_number(operand);
    if (v < 0) return false;
    const uint32_t required = static_cast<uint32_t>(v);
    // A height cannot be compared with a time.
    if ((required < LOCKTIME_THRESHOLD) != (tx.locktime < LOCKTIME_THRESHOLD)) return false;
    if (tx.locktime < required) return false;
    // A final input would make the transaction's lock time meaningless.
    return tx.inputs[input_index].sequence != SEQUENCE_FINAL;
}

bool check_sig(BoundedStack& stack, const Script& script, Verification& v) {
    const Element pubkey = stack.pop();
    Element signature = stack.pop();
    if (signature.empty()) return stack.push(kFalse);
    const uint8_t hash_type = signature.back();
    signature.pop_back();
    const uint256 hash = v.signature_hash(script, hash_type);
    return stack.push(ScriptInterpreter::verify_signature(signature, pubkey, hash) ? kTrue
                                                                                  : kFalse);
}

bool execute(const Script& script, Stack& raw_stack, Verification& v) {
    BoundedStack stack(raw_stack);
    if (!stack.within_limits()) return false;

    const std::vector<uint8_t>& code = script.bytes;
    const size_t end = code.size();
    // One entry per open OP_IF; false_count is how many of them are false, so whether code
    // executes is known in O(1) however deeply conditionals nest.
    std::vector<bool> conditions;
    size_t false_count = 0;

    size_t pc = 0;
    while (pc < end) {
        const uint8_t op = code[pc++];

        // Flow control runs whether or not code is executing.
        if (op == OP_IF || op == OP_NOTIF) {
            bool value = false;
            if (false_count == 0) {
                if (stack.empty()) return false;
                value = truth(stack.top());
                stack.drop();
                if (op == OP_NOTIF) value = !value;
            }
            conditions.push_back(value);
            if (!value) ++false_count;
            continue;
        }
        if (op == OP_ELSE) {
            if (conditions.empty()) return false;
            const bool was = conditions.back();
            conditions.back() = !was;
            if (was) {
                ++false_count;
            } else {
                --false_count;
            }
            continue;
        }
        if (op == OP_ENDIF) {
            if (conditions.empty()) return false;
            if (!conditions.back()) --false_count;
            conditions.pop_back();
            continue;
        }

        // Pushes are walked past with their data even in a branch not taken.
        if (op <= OP_PUSHDATA4) {
            size_t length = op;
            if (op >= OP_PUSHDATA1) {
                const size_t width = op == OP_PUSHDATA1 ? 1 : op == OP_PUSHDATA2 ? 2 : 4;
                if (end - pc < width) return false;
                length = width == 1 ? code[pc] : width == 2 ? read_u16_le(&code[pc])
                                                            : read_u32_le(&code[pc]);
                pc += width;
            }
            // Data past the end fails when executed; when skipped the walk ends with an
            // OP_IF still open, which fails as well.
            if (end - pc < length) return false;
            if (false_count == 0 && !stack.push(&code[pc], length)) return false;
            pc += length;
            continue;
        }

        if (false_count != 0) continue;  // any other byte, defined or not, is skipped

        switch (op) {
            case OP_1: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
            case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E:
            case 0x5F: case OP_16:
                if (!stack.push(Element{static_cast<uint8_t>(op - 0x50)})) return false;
                break;
            case OP_2DROP:
                if (stack.size() < 2) return false;
                stack.drop();
                stack.drop();
                break;
            case OP_DROP:
                if (stack.empty()) return false;
                stack.drop();
                break;
            case OP_DUP:
                if (stack.empty()) return false;
                if (!stack.push_copy_of_top()) return false;
                break;
            case OP_EQUAL:
            case OP_EQUALVERIFY: {
                if (stack.size() < 2) return false;
                const Element a = stack.pop();
                const Element b = stack.pop();
                const bool equal = a == b;
                if (op == OP_EQUALVERIFY) {
                    if (!equal) return false;
                } else if (!stack.push(equal ? kTrue : kFalse)) {
                    return false;
                }
                break;
            }
            case OP_SHA256: {
                if (stack.empty()) return false;
                const uint256 digest = crypto::sha256(stack.pop());
                if (!stack.push(digest.to_bytes())) return false;
                break;
            }
            case OP_HASH160: {
                if (stack.empty()) return false;
                if (!stack.push(crypto::hash160(stack.pop()))) return false;
                break;
            }
            case OP_CHECKSIG:
                if (stack.size() < 2) return false;
                if (!check_sig(stack, script, v)) return false;
                break;
            case OP_CHECKLOCKTIMEVERIFY:
                if (stack.empty()) return false;
                if (!check_lock_time(stack.top(), v.tx(), v.input_index())) return false;
                break;
            default:
                return false;  // undefined opcodes fail when executed
        }
    }
    // Each script must close its own conditionals.
    return conditions.empty();
}

bool run_verification(const Transaction& tx, size_t input_index, const Script& script_sig,
                      const Script& script_pubkey, const PrecomputedSignatureHash* precomputed) {
    if (input_index >= tx.inputs.size()) return false;
    try {
        Verification v(tx, input_index, precomputed);
        Stack stack;
        if (!execute(script_sig, stack, v)) return false;
        if (!execute(script_pubkey, stack, v)) return false;
        return !stack.empty() && truth(stack.back());
    } catch (...) {
        // Allocation failures and errors of the hashing library reject the spend; the
        // interpreter itself has no exceptional paths.
        return false;
    }
}

}  // namespace

bool ScriptInterpreter::verify_script(const Transaction& tx, size_t input_index,
                                      const Script& script_sig, const Script& script_pubkey) {
    return run_verification(tx, input_index, script_sig, script_pubkey, nullptr);
}

bool ScriptInterpreter::verify_script(const Transaction& tx, size_t input_index,
                                      const Script& script_sig, const Script& script_pubkey,
                                      const PrecomputedSignatureHash* precomputed) {
    return run_verification(tx, input_index, script_sig, script_pubkey, precomputed);
}

bool ScriptInterpreter::execute_script(const Script& script, Stack& stack, const Transaction& tx,
                                       size_t input_index) {
    try {
        Verification v(tx, input_index, nullptr);
        return execute(script, stack, v);
    } catch (...) {
        return false;
    }
}

bool ScriptInterpreter::verify_signature(const std::vector<uint8_t>& signature,
                                         const std::vector<uint8_t>& pubkey, const uint256& hash) {
    // Pool admission, templates and blocks verify the same inputs again; a check that
    // succeeded before is answered from the cache (see its contract).
    return SignatureCache::shared().verify(hash, signature, pubkey);
}

}  // namespace zelmor
