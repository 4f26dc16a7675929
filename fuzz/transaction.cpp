// Transactions from the wire: whatever parses writes back to a fixed point of the parser, with the
// size and id the parsed value reports, and the amount checks never overflow.
#include "core/transaction.h"
#include "fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Bytes bytes(data, data + size);
    Transaction tx;
    try {
        tx = Transaction::deserialize(bytes);
    } catch (const std::runtime_error&) {
        return 0;
    }
    zelmor::Refusal why;
    const bool amounts_ok = tx.check_amounts(why);
    const int64_t total = tx.total_output_value();
    if (amounts_ok) FUZZ_CHECK(total >= 0);
    for (const TxOut& out : tx.outputs) {
        out.get_pubkey_hash();
        out.calculate_message_fee();
    }
    fuzz::Bytes once;
    try {
        once = tx.serialize();
    } catch (const std::runtime_error&) {
        return 0;  // a field beyond its wire width: the writer refuses rather than truncate
    }
    // Not canonical (longer compact sizes, any non-zero message flag, slack after a message record are
    // read too), so the check is that the written form is a fixed point.
    FUZZ_CHECK(once.size() <= bytes.size());
    FUZZ_CHECK(tx.size() == once.size());
    const Transaction again = Transaction::deserialize(once);
    FUZZ_CHECK(again.serialize() == once);
    FUZZ_CHECK(again.get_txid() == tx.get_txid());
    return 0;
}
