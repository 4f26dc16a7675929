// Deterministic random inputs for the transaction parser and the script interpreter: they
// must refuse or accept, never crash, read out of bounds or loop.
#include "core/crypto.h"
#include "core/script_interpreter.h"
#include "core/transaction.h"
#include "support/tx_support.h"

#include <gtest/gtest.h>

#include <random>

namespace zelmor {
namespace {

// Builds a valid serialized transaction with two inputs, an encrypted message and an extra HTLC
// output, so the mutations start from a transaction that has a message and a script-locked output
// to parse.
std::vector<uint8_t> seed_transaction() {
    std::string error;
    Transaction tx = Transaction::create_standard_tx(
        test::private_key(1), test::public_key(1), test::address(2), 10'000,
        {test::coin(1, 0, 40'000, 1), test::coin(2, 1, 40'000, 1)}, 1'000, std::string("fuzz"),
        test::public_key(2), error);
    // A 5-unit HTLC output added after building, only to widen what the parser must read.
    TxOut locked;
    locked.value = 5;
    locked.script_pubkey = Script::create_htlc_output(test::key_hash(1), test::key_hash(2),
                                                      std::vector<uint8_t>(32, 3), 77)
                               .bytes;
    tx.outputs.push_back(locked);
    return tx.serialize();
}

TEST(TransactionFuzz, ParserRefusesOrRoundTrips) {
    const std::vector<uint8_t> seed = seed_transaction();
    // With a fixed seed every run tries the same mutations, so a failure reproduces at the
    // iteration it reports.
    std::mt19937 rng(12345);
    size_t parsed = 0;
    for (int iteration = 0; iteration < 20'000; ++iteration) {
        std::vector<uint8_t> data = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
                case 0:  // flip a byte
                    // XOR with a value from 1 to 255 always changes the byte.
                    data[rng() % data.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                    break;
                case 1:  // cut
                    // The new size runs from 1 to the old size and is never 0, so the later modulo
                    // by data.size() never divides by zero.
                    data.resize(rng() % data.size() + 1);
                    break;
                case 2:  // insert
                    data.insert(data.begin() + static_cast<long>(rng() % data.size()),
                                static_cast<uint8_t>(rng()));
                    break;
                default:  // large length-like values where lengths live
                    data[rng() % data.size()] = 0xFF;
                    break;
            }
        }
        Transaction tx;
        // Only runtime_error counts as a refusal; any other exception leaves the test body and
        // fails it.
        try {
            tx = Transaction::deserialize(data);
        } catch (const std::runtime_error&) {
            continue;
        }
        ++parsed;
        // Whatever parses re-serialises, and the re-serialised form is a fixed point.
        const std::vector<uint8_t> once = tx.serialize();
        const std::vector<uint8_t> twice = Transaction::deserialize(once).serialize();
        // A parsed transaction is re-serialized, parsed and serialized again, and both byte
        // strings must be equal.
        ASSERT_EQ(once, twice) << "iteration " << iteration;
        // size() must agree with the byte count that serialize produces.
        EXPECT_EQ(tx.size(), once.size());
    }
    // At least 100 of the 20,000 mutants must parse, or the round-trip checks would hardly run.
    EXPECT_GT(parsed, 100u);  // the mutations do not only produce garbage
}

TEST(TransactionFuzz, InterpreterNeverThrows) {
    std::mt19937 rng(777);
    // Opcodes the interpreter knows, so that random scripts get past the first byte.
    const uint8_t known[] = {OP_0, 0x01, 0x02, 0x14, 0x20, OP_PUSHDATA1, OP_PUSHDATA2, OP_PUSHDATA4,
                             OP_1, 0x52, OP_16, OP_IF, OP_NOTIF, OP_ELSE, OP_ENDIF, OP_2DROP,
                             OP_DROP, OP_DUP, OP_EQUAL, OP_EQUALVERIFY, OP_SHA256, OP_HASH160,
                             OP_CHECKSIG, OP_CHECKLOCKTIMEVERIFY, 0x61, 0xFF};
    // A minimal one-in, one-out transaction with locktime 600 and sequence 0 gives the signature
    // and lock-time opcodes a transaction to read.
    Transaction tx;
    tx.locktime = 600;
    TxIn in;
    in.prevout = OutPoint(test::txid_of(4), 0);
    in.sequence = 0;
    tx.inputs = {in};
    tx.outputs = {TxOut(1, test::key_hash(1))};
    size_t accepted = 0;
    for (int iteration = 0; iteration < 20'000; ++iteration) {
        Script sig, pub;
        for (Script* s : {&sig, &pub}) {
            // Each script is 0 to 39 bytes long; three bytes in four come from the known list and
            // one in four is any byte.
            const size_t length = rng() % 40;
            for (size_t i = 0; i < length; ++i) {
                s->bytes.push_back(rng() % 4 == 0 ? static_cast<uint8_t>(rng())
                                                  : known[rng() % sizeof known]);
            }
        }
        // A throw here fails the test; the result is only counted.
        if (ScriptInterpreter::verify_script(tx, 0, sig, pub)) ++accepted;
    }
    // Some random pair must be accepted, which shows that scripts reach success as well as early
    // refusals.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace zelmor
