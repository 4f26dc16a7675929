// Scripts and the interpreter. The first bytes are a serialised script (read back exactly when the
// length is minimal, as a fixed point otherwise); the rest is split into an unlocking and a locking
// script that run against a fixed spending transaction. The interpreter never throws and stays within
// its stack limits whatever it is given.
#include "core/script.h"
#include "core/script_interpreter.h"
#include "core/transaction.h"
#include "fuzz_support.h"

using namespace zelmor;

namespace {

const Transaction& spending_tx() {
    static const Transaction tx = [] {
        Transaction t;
        t.locktime = 600;
        TxIn in;
        in.prevout = OutPoint(uint256(std::vector<uint8_t>(32, 4)), 0);
        in.sequence = SEQUENCE_REFUND;
        t.inputs.push_back(in);
        t.outputs.emplace_back(1000, std::vector<uint8_t>(20, 9));
        return t;
    }();
    return tx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Bytes bytes(data, data + size);
    size_t offset = 0;
    try {
        const Script s = Script::deserialize(bytes, offset);
        FUZZ_CHECK(offset <= size);
        const fuzz::Bytes once = s.serialize();
        size_t again_offset = 0;
        FUZZ_CHECK(Script::deserialize(once, again_offset).bytes == s.bytes && again_offset == once.size());
        s.extract_pubkey_hash();
        Script::is_htlc_script(s.bytes);
    } catch (const std::runtime_error&) {
    }

    // Interpreter: byte 0 says where the unlocking script ends.
    if (size == 0) return 0;
    const size_t cut = 1 + (size - 1) * data[0] / 255;
    const Script sig(fuzz::Bytes(bytes.begin() + 1, bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    const Script pub(fuzz::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end()));
    ScriptInterpreter::verify_script(spending_tx(), 0, sig, pub);
    ScriptInterpreter::Stack stack;
    if (ScriptInterpreter::execute_script(pub, stack, spending_tx(), 0)) {
        size_t total = 0;
        for (const auto& item : stack) total += item.size();
        FUZZ_CHECK(stack.size() <= MAX_STACK_ELEMENTS && total <= MAX_STACK_BYTES);
    }
    return 0;
}
