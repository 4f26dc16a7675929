/*
 * Exercises signing and signature verification of Transaction. TwoInputs builds an unsigned
 * transaction whose two inputs spend outputs recorded in a map from OutPoint to TxOut. sign()
 * signs one input with its owner's key against a pay-to-key-hash script, and the tests then check
 * verify_input_signature and verify_all_signatures against that map. captured_stderr_of wraps a
 * call so a test can compare the exact log lines verification writes. The last test checks
 * decrypt_messages over outputs carrying encrypted messages.
 */
#include "core/transaction.h"

#include "core/crypto.h"
#include "support/tx_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace zelmor {
namespace {

using test::key_hash;
using test::private_key;
using test::public_key;

// Returns the text f wrote to stderr, so a test can assert that verification logged nothing or
// exactly the expected lines.
std::string captured_stderr_of(const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

// Two inputs spending outputs of keys 1 and 2.
struct TwoInputs {
    Transaction tx;
    std::map<OutPoint, TxOut> spent;

    TwoInputs() {
        // A fixed timestamp keeps the serialized bytes, and with them the signatures, identical
        // between separately built instances; SigningOrderDoesNotMatter compares two such
        // instances byte for byte.
        tx.timestamp = 1'700'000'000;
        const auto a = test::coin(0x0A, 0, 70'000, 1);
        const auto b = test::coin(0x0B, 3, 50'000, 2);
        for (const auto& [point, out] : {a, b}) {
            TxIn in;
            in.prevout = point;
            tx.inputs.push_back(in);
            // spent maps each input's prevout to the output it consumes, the map that
            // verify_all_signatures looks up.
            spent[point] = out;
        }
        tx.outputs = {TxOut(100'000, key_hash(3))};
    }
    void sign(size_t i) {
        // Input 0 spends key 1's coin and input 1 key 2's, so the owner follows from the index,
        // and the script code is the p2pkh template of that owner's hash.
        const uint8_t owner = i == 0 ? 1 : 2;
        tx.sign_input(i, private_key(owner), Script::create_p2pkh_output(key_hash(owner)));
    }
};

TEST(TransactionSigning, SignedTransactionVerifies) {
    TwoInputs t;
    t.sign(0);
    t.sign(1);
    EXPECT_EQ(t.tx.inputs[0].pubkey, public_key(1));
    // The signature's last byte is 0x01, and the input's sequence is SEQUENCE_FINAL after signing.
    EXPECT_EQ(t.tx.inputs[0].signature.back(), 0x01);
    EXPECT_EQ(t.tx.inputs[0].sequence, SEQUENCE_FINAL);
    // A successful verification writes nothing to stderr.
    EXPECT_EQ(captured_stderr_of([&] { EXPECT_TRUE(t.tx.verify_all_signatures(t.spent)); }), "");

    // And it survives the wire.
    const Transaction back = Transaction::deserialize(t.tx.serialize());
    // The parsed copy verifies against the same map, so every field the signatures cover is
    // carried by the wire form.
    EXPECT_TRUE(back.verify_all_signatures(t.spent));
}

TEST(TransactionSigning, SigningOrderDoesNotMatter) {
    TwoInputs in_order, reversed;
    in_order.sign(0);
    in_order.sign(1);
    reversed.sign(1);
    reversed.sign(0);
    // Identical bytes require deterministic signatures and a digest for each input that leaves out
    // the other input's signature; if either failed, the two signing orders would give different
    // bytes.
    EXPECT_EQ(in_order.tx.serialize(), reversed.tx.serialize());
}

TEST(TransactionSigning, SigningClearsTheCachedId) {
    TwoInputs t;
    // get_txid fills cached_txid. Signing must reset it because the txid is hash256 of the
    // serialized form, which now includes the new signature.
    const uint256 unsigned_id = t.tx.get_txid();
    t.sign(0);
    EXPECT_FALSE(t.tx.cached_txid.has_value());
    const uint256 signed_id = t.tx.get_txid();
    EXPECT_NE(signed_id, unsigned_id);
    EXPECT_EQ(signed_id, crypto::hash256(t.tx.serialize()));

    Transaction htlc = t.tx;
    htlc.get_txid();
    // Both HTLC signing paths are called right after the txid has been cached, and each must leave
    // the cache empty.
    htlc.sign_htlc_input_claim(1, private_key(2), Script(std::vector<uint8_t>{OP_1}), {1});
    EXPECT_FALSE(htlc.cached_txid.has_value());
    htlc.get_txid();
    htlc.sign_htlc_input_refund(1, private_key(2), Script(std::vector<uint8_t>{OP_1}));
    EXPECT_FALSE(htlc.cached_txid.has_value());
}

TEST(TransactionSigning, BadIndexOrKeyChangesNothing) {
    TwoInputs t;
    const std::vector<uint8_t> before = t.tx.serialize();
    const Script code = Script::create_p2pkh_output(key_hash(1));
    struct Case {
        std::function<void()> sign;
        std::string error;
    };
    // Index 2 is one past the two inputs. The 31-byte key fails inside sign_message_deterministic,
    // and its text reaches the caller unchanged through sign_input.
    const Case cases[] = {
        {[&] { t.tx.sign_input(2, private_key(1), code); }, "Invalid input index"},
        {[&] { t.tx.sign_htlc_input_claim(2, private_key(1), code, {1}); },
         "sign_htlc_input_claim: invalid input index"},
        {[&] { t.tx.sign_htlc_input_refund(2, private_key(1), code); },
         "sign_htlc_input_refund: invalid input index"},
        {[&] { t.tx.sign_input(0, std::vector<uint8_t>(31, 1), code); },
         "sign_message_deterministic: invalid private key size"},
    };
    for (const Case& c : cases) {
        try {
            c.sign();
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // After every refused call the bytes equal the unsigned form, so no call writes a partial
        // signature or pubkey before failing.
        EXPECT_EQ(t.tx.serialize(), before) << c.error;
    }
}

TEST(TransactionSigning, VerificationOfSingleInputs) {
    TwoInputs t;
    t.sign(0);
    const Script own = Script::create_p2pkh_output(key_hash(1));
    const Script other = Script::create_p2pkh_output(key_hash(2));
    EXPECT_TRUE(t.tx.verify_input_signature(0, own));
    // A script for the wrong key fails with exactly one log line naming the input.
    EXPECT_EQ(captured_stderr_of([&] { EXPECT_FALSE(t.tx.verify_input_signature(0, other)); }),
              "[Transaction] Signature verification failed for input 0\n");
    // Out of range: false, silently.
    EXPECT_EQ(captured_stderr_of([&] { EXPECT_FALSE(t.tx.verify_input_signature(2, own)); }), "");
    // A null prevout passes whatever the script says.
    t.tx.inputs[1].prevout = OutPoint(uint256(), NULL_OUTPOINT_INDEX);
    // OP_0 would leave false on the stack, yet the result is true: for a null prevout the outcome
    // comes from the prevout alone.
    EXPECT_TRUE(t.tx.verify_input_signature(1, Script(std::vector<uint8_t>{OP_0})));
}

TEST(TransactionSigning, HtlcMarkerMakesTheSignatureTheWholeScript) {
    Transaction tx;
    TxIn in;
    in.prevout = OutPoint(test::txid_of(5), 0);
    in.signature = {OP_1};  // an unlocking script that pushes true
    in.pubkey = {'H', 'T', 'L', 'C'};
    tx.inputs = {in};
    const Script anything_true(std::vector<uint8_t>{});  // empty locking script: top decides
    // With pubkey exactly "HTLC", the signature bytes run as the unlocking script, so OP_1 alone
    // decides the result.
    EXPECT_TRUE(tx.verify_input_signature(0, anything_true));
    // The same bytes with another 4-byte key are a signature push, not a script.
    tx.inputs[0].pubkey = {'H', 'T', 'L', 'D'};
    const Script p2pkh = Script::create_p2pkh_output(key_hash(1));
    // The log line is captured only to keep it out of the output; the false result is what is
    // asserted.
    captured_stderr_of([&] { EXPECT_FALSE(tx.verify_input_signature(0, p2pkh)); });
}

TEST(TransactionSigning, VerifyAllStopsAtTheFirstMissingOutput) {
    TwoInputs t;
    t.sign(0);
    t.sign(1);
    std::map<OutPoint, TxOut> only_second = t.spent;
    // With input 0's output absent there is one line and none about input 1, so verification
    // returns at the first failed lookup.
    only_second.erase(t.tx.inputs[0].prevout);
    EXPECT_EQ(captured_stderr_of([&] { EXPECT_FALSE(t.tx.verify_all_signatures(only_second)); }),
              "[Transaction] UTXO not found for input 0\n");
}

TEST(TransactionSigning, AFailingInputIsReportedTwice) {
    TwoInputs t;
    t.sign(0);
    t.sign(1);
    // Changing an output alters the digest of both inputs. Both log lines name input 0 and none
    // names input 1, so the first failing input is logged twice and checking stops there.
    t.tx.outputs[0].value += 1;  // invalidates both signatures
    EXPECT_EQ(captured_stderr_of([&] { EXPECT_FALSE(t.tx.verify_all_signatures(t.spent)); }),
              "[Transaction] Signature verification failed for input 0\n"
              "[Transaction] Signature verification failed for input 0\n");
}

TEST(TransactionSigning, VerifyAllUsesTheStoredScriptNotTheHash) {
    TwoInputs t;
    t.sign(0);
    t.sign(1);
    auto spent = t.spent;
    TxOut& out = spent[t.tx.inputs[1].prevout];
    // Only the stored script changes. Verification then fails, so it runs script_pubkey rather
    // than rebuilding a script from pubkey_hash.
    out.script_pubkey = Script::create_p2pkh_output(key_hash(3)).bytes;  // its hash still key 2's
    captured_stderr_of([&] { EXPECT_FALSE(t.tx.verify_all_signatures(spent)); });
}

TEST(TransactionSigning, InputsThatSpendNothingAreSkipped) {
    Transaction distribution;
    distribution.type = TREASURY_DISTRIBUTION;
    TxIn marker;
    marker.prevout = OutPoint(uint256(), DISTRIBUTION_MARKER_INDEX);
    marker.signature = {0x80, 0xF4, 0x03, 0x00};
    distribution.inputs = {marker};
    distribution.outputs = {TxOut(10'000, key_hash(1))};
    // A distribution-marker input in a TREASURY_DISTRIBUTION transaction needs no entry in the
    // empty map.
    EXPECT_TRUE(distribution.verify_all_signatures({}));

    Transaction not_distribution = distribution;
    not_distribution.type = TRANSFER;
    // The same input under TRANSFER is looked up like any other input and is not found.
    EXPECT_EQ(captured_stderr_of([&] { EXPECT_FALSE(not_distribution.verify_all_signatures({})); }),
              "[Transaction] UTXO not found for input 0\n");

    const Transaction coinbase = Transaction::create_coinbase_tx(test::address(1), 50, 0, 1, "x");
    // Coinbase inputs, and a transaction with no inputs at all, verify against an empty map.
    EXPECT_TRUE(coinbase.verify_all_signatures({}));
    EXPECT_TRUE(Transaction().verify_all_signatures({}));
}

TEST(TransactionSigning, DecryptMessages) {
    Transaction tx;
    TxOut first(1, key_hash(2));
    first.message = crypto::encrypt_message("first", public_key(2));
    TxOut plain(2, key_hash(2));
    TxOut broken(3, key_hash(2));
    broken.message = crypto::encrypt_message("broken", public_key(2));
    // Cutting the ephemeral key to 32 bytes makes output 2 unreadable.
    broken.message->ephemeral_pubkey.resize(32);  // malformed: skipped
    TxOut second(4, key_hash(2));
    second.message = crypto::encrypt_message("second", public_key(2));
    tx.outputs = {first, plain, broken, second};

    using Result = std::vector<std::pair<uint64_t, std::string>>;
    // Each result pairs an output index with its text. Output 1 carries no message and output 2 is
    // skipped, which leaves indexes 0 and 3.
    EXPECT_EQ(tx.decrypt_messages(private_key(2)), (Result{{0, "first"}, {3, "second"}}));
    // Another key: same outputs, empty texts.
    EXPECT_EQ(tx.decrypt_messages(private_key(3)), (Result{{0, ""}, {3, ""}}));
    // With no outputs the result is empty.
    EXPECT_TRUE(Transaction().decrypt_messages(private_key(2)).empty());
}

}  // namespace
}  // namespace zelmor
