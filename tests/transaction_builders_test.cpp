/*
 * Exercises the transaction builders (standard payments, coinbase, hash-time-locked lock, claim
 * and refund, and message transactions) with keys, addresses and coins from the test support
 * helpers. Each successful build is checked field by field and then signature-verified against the
 * coins it spends, looked up through spent_map. A refused build is checked by its error text and
 * by expect_empty, because a refusal returns a default transaction. Table cases break one check at
 * a time, so where several checks could fail together, the expected message shows which check the
 * builder runs first.
 */
#include "core/transaction.h"

#include "core/crypto.h"
#include "support/tx_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace zelmor {
namespace {

using test::address;
using test::coin;
using test::key_hash;
using test::private_key;
using test::public_key;
using Utxos = std::vector<std::pair<OutPoint, TxOut>>;

// Largest int64, used to make sums of coin values, amount and fee go past the signed 64-bit range.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// verify_all_signatures looks coins up by outpoint, so the coin list is turned into a map keyed by
// each coin's outpoint.
std::map<OutPoint, TxOut> spent_map(const Utxos& utxos) {
    return std::map<OutPoint, TxOut>(utxos.begin(), utxos.end());
}

// Shape of the transaction every refused build returns: a version 1 transfer with zero locktime,
// no inputs, no outputs and no cached txid.
void expect_empty(const Transaction& tx) {
    EXPECT_EQ(tx.type, TRANSFER);
    EXPECT_EQ(tx.version, 1u);
    EXPECT_EQ(tx.locktime, 0u);
    EXPECT_TRUE(tx.inputs.empty());
    EXPECT_TRUE(tx.outputs.empty());
    EXPECT_FALSE(tx.cached_txid.has_value());
}

// Signs with key 1 and pays address 2; as the first test shows, change goes back to key 1's hash.
// Message and recipient key are left out unless a case passes them.
Transaction pay(int64_t amount, const Utxos& utxos, int64_t fee, std::string& error,
                std::optional<std::string> message = std::nullopt,
                std::optional<std::vector<uint8_t>> recipient = std::nullopt) {
    return Transaction::create_standard_tx(private_key(1), public_key(1), address(2), amount, utxos,
                                           fee, message, recipient, error);
}

TEST(TransactionBuilders, PaymentIsSignedInUtxoOrderAndVerifies) {
    // The coins are listed out of txid order, 0x0B before 0x0A, so the input checks below show
    // that the caller's order is kept rather than sorted.
    const Utxos utxos = {coin(0x0B, 1, 40'000, 1), coin(0x0A, 0, 60'000, 1)};
    // A non-empty starting value shows that a successful build leaves the error string alone.
    std::string error = "untouched";
    // Taken before building, so the timestamp can be checked to come from the current clock.
    const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    const Transaction tx = pay(70'000, utxos, 1'000, error);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(tx.type, TRANSFER);
    EXPECT_EQ(tx.version, 1u);
    EXPECT_EQ(tx.locktime, 0u);
    EXPECT_GE(tx.timestamp, before);
    ASSERT_EQ(tx.inputs.size(), 2u);
    EXPECT_EQ(tx.inputs[0].prevout, utxos[0].first);
    EXPECT_EQ(tx.inputs[1].prevout, utxos[1].first);
    EXPECT_EQ(tx.inputs[1].sequence, SEQUENCE_FINAL);
    ASSERT_EQ(tx.outputs.size(), 2u);
    EXPECT_EQ(tx.outputs[0].value, 70'000);
    EXPECT_EQ(tx.outputs[0].pubkey_hash, key_hash(2));
    EXPECT_EQ(tx.outputs[0].script_pubkey, Script::create_p2pkh_output(key_hash(2)).bytes);
    // 100,000 in coins minus 70,000 paid minus 1,000 fee leaves 29,000 as change to the signer's
    // key hash.
    EXPECT_EQ(tx.outputs[1].value, 29'000);
    EXPECT_EQ(tx.outputs[1].pubkey_hash, key_hash(1));
    // Both inputs must verify against the coins they spend, which spent_map supplies by outpoint.
    EXPECT_TRUE(tx.verify_all_signatures(spent_map(utxos)));
}

TEST(TransactionBuilders, ChangeAboveTenThousandOnly) {
    const Utxos utxos = {coin(1, 0, 100'000, 1)};
    std::string error;
    EXPECT_EQ(pay(80'000, utxos, 10'000, error).outputs.size(), 1u);  // change 10,000 is fee
    // With a 9,999 fee the leftover is 100,000 - 80,000 - 9,999 = 10,001, one above the line, so a
    // second change output appears.
    const Transaction with_change = pay(80'000, utxos, 9'999, error);
    ASSERT_EQ(with_change.outputs.size(), 2u);
    EXPECT_EQ(with_change.outputs[1].value, 10'001);
    EXPECT_TRUE(error.empty());
}

TEST(TransactionBuilders, PaymentRefusals) {
    const Utxos enough = {coin(1, 0, 100'000, 1)};
    // Three coins whose values add to twice kMax plus 2, which cannot fit in an int64 total.
    const Utxos overflowing = {coin(1, 0, kMax, 1), coin(2, 0, kMax, 1), coin(3, 0, 2, 1)};
    struct Case {
        const char* name;
        std::function<Transaction(std::string&)> build;
        std::string error;
    };
    // Worked numbers: 95,000 + 5,001 is one above the single 100,000 coin; 200,000 is short before
    // the message is looked at; kMax + 1 overflows amount plus fee; kMax - (-kMax) - (-1)
    // overflows the change; 65,536 copies of one coin are one more input than the count allows.
    const Case cases[] = {
        {"short of funds", [&](std::string& e) { return pay(95'000, enough, 5'001, e); },
         "Insufficient funds"},
        {"no utxos but an amount", [&](std::string& e) { return pay(1, {}, 0, e); },
         "Insufficient funds"},
        {"funds are checked before the message",
         [&](std::string& e) { return pay(200'000, enough, 0, e, std::string("hi")); },
         "Insufficient funds"},
        {"message without recipient key",
         [&](std::string& e) { return pay(1'000, enough, 0, e, std::string("hi")); },
         "Recipient public key required for encrypted messages"},
        {"an empty message is still a message",
         [&](std::string& e) { return pay(1'000, enough, 0, e, std::string()); },
         "Recipient public key required for encrypted messages"},
        // Sums that would wrap around are refused, not wrapped.
        {"utxo total overflows", [&](std::string& e) { return pay(0, overflowing, 0, e); },
         "Insufficient funds"},
        {"amount plus fee overflows", [&](std::string& e) { return pay(kMax, enough, 1, e); },
         "Insufficient funds"},
        {"change overflows", [&](std::string& e) { return pay(-kMax, {coin(1, 0, kMax, 1)}, -1, e); },
         "Insufficient funds"},
        // Counts that do not fit the wire are refused before signing.
        {"too many inputs",
         [&](std::string& e) { return pay(1, Utxos(65'536, enough[0]), 0, e); }, "Too many inputs"},
        {"message too long for the wire",
         [&](std::string& e) {
             // One byte past the longest text that builds, 65,535 - 66, which PaymentEdgeCases
             // accepts.
             return pay(1, enough, 0, e, std::string(65'536 - 66, 'x'), public_key(2));
         },
         "Message too long"},
    };
    for (const Case& c : cases) {
        // Starting from a non-empty value shows that a refusal replaces the old text with exactly
        // its own message.
        std::string error = "previous";
        const Transaction tx = c.build(error);
        EXPECT_EQ(error, c.error) << c.name;
        expect_empty(tx);
    }
}

TEST(TransactionBuilders, PaymentEdgeCases) {
    std::string error;
    // Nothing to spend and nothing to pay: no inputs and one zero output.
    const Transaction zero = pay(0, {}, 0, error);
    // With amount and fee both zero, the build succeeds and writes no error.
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(zero.inputs.empty());
    ASSERT_EQ(zero.outputs.size(), 1u);
    // Even with nothing to spend, the payment output is made with value 0, and no change follows.
    EXPECT_EQ(zero.outputs[0].value, 0);

    // The longest message that fits is built, and its transaction round-trips.
    const Utxos enough = {coin(1, 0, 100'000, 1)};
    // 65,535 - 66 characters is the longest text that builds; one more is refused as too long.
    const Transaction longest = pay(1, enough, 0, error, std::string(65'535 - 66, 'x'), public_key(2));
    ASSERT_TRUE(error.empty()) << error;
    const Transaction back = Transaction::deserialize(longest.serialize());
    // Deserialising the wire form and decrypting with recipient key 2 gives the same text back, so
    // the longest message survives serialize and deserialize.
    EXPECT_EQ(back.decrypt_messages(private_key(2))[0].second, std::string(65'535 - 66, 'x'));

    // An empty text is encrypted like any other.
    const Transaction empty_text = pay(1, enough, 0, error, std::string(), public_key(2));
    ASSERT_TRUE(empty_text.outputs[0].message.has_value());
    // Zero bytes of text still give 16 bytes of ciphertext.
    EXPECT_EQ(empty_text.outputs[0].message->ciphertext.size(), 16u);

    // A bad address throws out of the builder.
    EXPECT_THROW(Transaction::create_standard_tx(private_key(1), public_key(1), "1BadAddress", 1,
                                                 enough, 0, std::nullopt, std::nullopt, error),
                 std::runtime_error);
}

TEST(TransactionBuilders, CoinbaseTreasuryThreshold) {
    // A fixed 50-byte seed; the treasury output's key hash must equal its hash160.
    const std::vector<uint8_t> seed = {'Z', 'e', 'l', 'm', 'o', 'r', 'N', 'e', 't', 'w', 'o', 'r', 'k',
                                       'T', 'r', 'e', 'a', 's', 'u', 'r', 'y', '_', 'v', '1', '_', 'A',
                                       'u', 't', 'o', 'n', 'o', 'm', 'o', 'u', 's', '_', 'N', 'o', 'P',
                                       'r', 'i', 'v', 'K', 'e', 'y', '_', '2', '0', '2', '4'};
    ASSERT_EQ(seed.size(), 50u);
    struct Case {
        int64_t fees;
        int64_t treasury;  // 0: no treasury output
    };
    // The cases fit a treasury share of half the fees, rounded down, that is paid only from 20,000
    // fees up: 19,999 gives none, 20,001 gives 10,000 and 1,000,001 gives 500,000.
    for (const Case& c : {Case{0, 0}, Case{19'999, 0}, Case{20'000, 10'000}, Case{20'001, 10'000},
                          Case{1'000'001, 500'000}}) {
        // Height 5 and text "t" stay fixed and only the fees change; the miner output keeps the
        // 5,000 reward whatever the treasury share.
        const Transaction cb = Transaction::create_coinbase_tx(address(3), 5'000, c.fees, 5, "t");
        ASSERT_EQ(cb.outputs.size(), c.treasury ? 2u : 1u) << c.fees;
        EXPECT_EQ(cb.outputs[0].value, 5'000);
        EXPECT_EQ(cb.outputs[0].pubkey_hash, key_hash(3));
        if (c.treasury) {
            EXPECT_EQ(cb.outputs[1].value, c.treasury);
            EXPECT_EQ(cb.outputs[1].get_pubkey_hash(), crypto::hash160(seed));
        }
    }
}

TEST(TransactionBuilders, CoinbaseInputCarriesHeightAndText) {
    const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    const Transaction genesis = Transaction::create_coinbase_tx(address(3), 1, 0, 0, "Genesis");
    EXPECT_EQ(genesis.type, COINBASE);
    // At height 0 the timestamp is this fixed value, not the clock, unlike the later coinbase
    // checked below.
    EXPECT_EQ(genesis.timestamp, 1'704'067'200u);
    ASSERT_EQ(genesis.inputs.size(), 1u);
    EXPECT_TRUE(genesis.inputs[0].prevout.is_null());
    // The input's signature field carries a 4-byte height, all zero here, followed by the raw
    // bytes of the text.
    EXPECT_EQ(test::hex(genesis.inputs[0].signature), "00000000" + test::hex({'G', 'e', 'n', 'e', 's', 'i', 's'}));
    EXPECT_TRUE(genesis.inputs[0].pubkey.empty());
    EXPECT_EQ(genesis.inputs[0].sequence, SEQUENCE_FINAL);

    const Transaction later = Transaction::create_coinbase_tx(address(3), 1, 0, 259'200, "");
    // Height 259,200 is 0x0003F480, which is written little-endian as 80 f4 03 00; the empty text
    // adds nothing after it.
    EXPECT_EQ(test::hex(later.inputs[0].signature), "80f40300");
    // At this nonzero height the timestamp comes from the clock.
    EXPECT_GE(later.timestamp, before);
    // An address that fails to parse throws instead of setting the error string.
    EXPECT_THROW(Transaction::create_coinbase_tx("not an address", 1, 0, 1, ""), std::runtime_error);
}

// Preimage for the HTLC tests; its SHA-256 is the payment hash that a claim must reveal.
const std::vector<uint8_t> kSecret = {'s', 'e', 'c', 'r', 'e', 't'};

TEST(TransactionBuilders, HashTimeLockedLockClaimAndRefund) {
    const Utxos funds = {coin(7, 2, 500'000, 1)};
    const std::vector<uint8_t> payment_hash = crypto::sha256(kSecret).to_bytes();
    std::string error;
    // Locks 300,000 for key 2's hash with timeout 1,000, spending the 500,000 coin with a 2,000
    // fee.
    const Transaction lock = Transaction::create_htlc_tx(private_key(1), public_key(1), 300'000,
                                                         key_hash(2), payment_hash, 1'000, funds,
                                                         2'000, error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(lock.type, HTLC_LOCK);
    ASSERT_EQ(lock.outputs.size(), 2u);
    // The HTLC output has no plain key hash; both key hashes, the payment hash and the timeout sit
    // in its script.
    EXPECT_TRUE(lock.outputs[0].pubkey_hash.empty());
    EXPECT_EQ(lock.outputs[0].script_pubkey,
              Script::create_htlc_output(key_hash(2), key_hash(1), payment_hash, 1'000).bytes);
    // 500,000 - 300,000 - 2,000 = 198,000 goes back to key 1 as change.
    EXPECT_EQ(lock.outputs[1].value, 198'000);
    EXPECT_EQ(lock.outputs[1].pubkey_hash, key_hash(1));
    EXPECT_TRUE(lock.verify_all_signatures(spent_map(funds)));

    // The HTLC coin is output 0 of the lock, so the claim and refund spend that outpoint and are
    // verified against that one output.
    const OutPoint locked(lock.get_txid(), 0);
    const std::map<OutPoint, TxOut> spent = {{locked, lock.outputs[0]}};
    const std::vector<uint8_t>& script = lock.outputs[0].script_pubkey;

    const Transaction claim = Transaction::create_htlc_claim_tx(
        private_key(2), public_key(2), address(2), 300'000, 1'000, locked, script, kSecret, error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(claim.locktime, 0u);
    EXPECT_EQ(claim.inputs[0].sequence, SEQUENCE_FINAL);
    // The claim input holds this fixed 4-byte marker in its pubkey field, not the signer's public
    // key.
    EXPECT_EQ(claim.inputs[0].pubkey, (std::vector<uint8_t>{'H', 'T', 'L', 'C'}));
    // The 300,000 that was locked, less the 1,000 fee.
    EXPECT_EQ(claim.outputs[0].value, 299'000);
    EXPECT_TRUE(claim.verify_all_signatures(spent));

    const Transaction refund = Transaction::create_htlc_refund_tx(
        private_key(1), public_key(1), address(1), 300'000, 1'000, locked, script, 1'000, error);
    ASSERT_TRUE(error.empty()) << error;
    // The refund locktime of 1,000 equals the lock's timeout and its input uses SEQUENCE_REFUND,
    // and verification passes.
    EXPECT_EQ(refund.locktime, 1'000u);
    EXPECT_EQ(refund.inputs[0].sequence, SEQUENCE_REFUND);
    EXPECT_TRUE(refund.verify_all_signatures(spent));

    // A refund asked for too early does not pass the script.
    const Transaction early = Transaction::create_htlc_refund_tx(
        private_key(1), public_key(1), address(1), 300'000, 1'000, locked, script, 999, error);
    ::testing::internal::CaptureStderr();
    // A locktime of 999 is one below the timeout, so verification fails; stderr is captured so
    // whatever the failed check prints stays out of the test log.
    EXPECT_FALSE(early.verify_all_signatures(spent));
    ::testing::internal::GetCapturedStderr();
}

TEST(TransactionBuilders, HashTimeLockedRefusalsInOrder) {
    const Utxos funds = {coin(7, 2, 500'000, 1)};
    // Zero-filled buffers where only the size matters: 32 and 20 bytes are accepted, 31 and 19 are
    // one short.
    const std::vector<uint8_t> h32(32), h31(31), pkh20(20), pkh19(19);
    auto lock = [&](const std::vector<uint8_t>& pkh, const std::vector<uint8_t>& hash, int64_t amount,
                    const Utxos& utxos, int64_t fee, std::string& e) {
        return Transaction::create_htlc_tx(private_key(1), public_key(1), amount, pkh, hash, 10, utxos,
                                           fee, e);
    };
    const Utxos overflowing = {coin(1, 0, kMax, 1), coin(2, 0, kMax, 1), coin(3, 0, 2, 1)};
    struct Case {
        const char* name;
        std::function<Transaction(std::string&)> build;
        std::string error;
    };
    // Each case passes every check that the cases above it fail, so the messages fix the order:
    // recipient hash size, payment hash size, positive amount, funds, then input count; for a
    // claim, the fee against the amount comes before the preimage, then overflow.
    const Case cases[] = {
        {"both sizes wrong", [&](std::string& e) { return lock(pkh19, h31, 1, funds, 0, e); },
         "recipient_pkh must be 20 bytes"},
        {"payment hash", [&](std::string& e) { return lock(pkh20, h31, 0, funds, 0, e); },
         "payment_hash must be 32 bytes"},
        {"zero amount", [&](std::string& e) { return lock(pkh20, h32, 0, {}, 0, e); },
         "amount must be positive"},
        {"empty utxos", [&](std::string& e) { return lock(pkh20, h32, 1, {}, 0, e); },
         "Insufficient funds"},
        {"overflowing utxos", [&](std::string& e) { return lock(pkh20, h32, 1, overflowing, 0, e); },
         "Insufficient funds"},
        {"too many inputs",
         [&](std::string& e) { return lock(pkh20, h32, 1, Utxos(65'536, funds[0]), 0, e); },
         "Too many inputs"},
        {"claim: fee equals amount, empty preimage",
         [&](std::string& e) {
             // A fee equal to the amount fails even though the preimage is empty too, so the
             // amount check runs first.
             return Transaction::create_htlc_claim_tx(private_key(2), public_key(2), address(2), 500,
                                                      500, OutPoint(), {}, {}, e);
         },
         "HTLC amount too small to cover fee"},
        {"claim: empty preimage",
         [&](std::string& e) {
             // A 499 fee leaves one unit, so the empty preimage is what gets refused.
             return Transaction::create_htlc_claim_tx(private_key(2), public_key(2), address(2), 500,
                                                      499, OutPoint(), {}, {}, e);
         },
         "Preimage cannot be empty"},
        {"claim: value overflows",
         [&](std::string& e) {
             // A fee of -1 makes kMax minus the fee overflow, which is refused as insufficient
             // funds.
             return Transaction::create_htlc_claim_tx(private_key(2), public_key(2), address(2), kMax,
                                                      -1, OutPoint(), {}, {1}, e);
         },
         "Insufficient funds"},
        {"refund: fee above amount",
         [&](std::string& e) {
             // The 501 fee is one more than the 500 locked.
             return Transaction::create_htlc_refund_tx(private_key(1), public_key(1), address(1), 500,
                                                       501, OutPoint(), {}, 5, e);
         },
         "HTLC amount too small to cover fee"},
    };
    for (const Case& c : cases) {
        std::string error;
        expect_empty(c.build(error));
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// A claim or refund is paid to the address the caller names, which need not be the signer's: a builder
// that paid the signing key instead would pass every test that spends to the signer's own address.
TEST(TransactionBuilders, HashTimeLockedClaimAndRefundPayTheNamedAddress) {
    const Utxos funds = {coin(7, 2, 500'000, 1)};
    const std::vector<uint8_t> payment_hash = crypto::sha256(kSecret).to_bytes();
    std::string error;
    const Transaction lock = Transaction::create_htlc_tx(private_key(1), public_key(1), 300'000,
                                                         key_hash(2), payment_hash, 1'000, funds,
                                                         2'000, error);
    ASSERT_TRUE(error.empty()) << error;
    const OutPoint locked(lock.get_txid(), 0);
    const std::map<OutPoint, TxOut> spent = {{locked, lock.outputs[0]}};
    const std::vector<uint8_t>& script = lock.outputs[0].script_pubkey;

    struct Case {
        const char* name;
        uint8_t destination;
        std::function<Transaction(const std::string&, std::string&)> build;
    };
    // Every case pays a key other than the signer's, covering both a third key and the other party
    // of the HTLC.
    const Case cases[] = {
        {"claim by the recipient to a third key", 3,
         [&](const std::string& to, std::string& e) {
             return Transaction::create_htlc_claim_tx(private_key(2), public_key(2), to, 300'000, 1'000,
                                                      locked, script, kSecret, e);
         }},
        {"claim by the recipient to the sender's key", 1,
         [&](const std::string& to, std::string& e) {
             return Transaction::create_htlc_claim_tx(private_key(2), public_key(2), to, 300'000, 1'000,
                                                      locked, script, kSecret, e);
         }},
        {"refund by the sender to a third key", 3,
         [&](const std::string& to, std::string& e) {
             return Transaction::create_htlc_refund_tx(private_key(1), public_key(1), to, 300'000, 1'000,
                                                       locked, script, 1'000, e);
         }},
        {"refund by the sender to the recipient's key", 2,
         [&](const std::string& to, std::string& e) {
             return Transaction::create_htlc_refund_tx(private_key(1), public_key(1), to, 300'000, 1'000,
                                                       locked, script, 1'000, e);
         }},
    };
    for (const Case& c : cases) {
        std::string e;
        const Transaction tx = c.build(address(c.destination), e);
        ASSERT_TRUE(e.empty()) << c.name << ": " << e;
        ASSERT_EQ(tx.outputs.size(), 1u) << c.name;
        const TxOut& paid = tx.outputs[0];
        // 300,000 locked less the 1,000 fee is the only output, since claim and refund make no
        // change.
        EXPECT_EQ(paid.value, 299'000) << c.name;
        EXPECT_EQ(paid.pubkey_hash, key_hash(c.destination)) << c.name;
        EXPECT_EQ(paid.script_pubkey, Script::create_p2pkh_output(key_hash(c.destination)).bytes) << c.name;
        // Turning the output's key hash back into an address with version 0 must give the address
        // that was asked for.
        EXPECT_EQ(crypto::hash160_to_address(paid.get_pubkey_hash(), 0), address(c.destination)) << c.name;
        // Paying elsewhere must not disturb the spend: the signer's key still satisfies the HTLC
        // script.
        EXPECT_TRUE(tx.verify_all_signatures(spent)) << c.name;
    }
}

TEST(TransactionBuilders, MessageTransactionRefusals) {
    // The loop fixes the fee at 100, so an input value of 99 is one short of it.
    auto build = [](const std::string& text, int64_t input_value, int64_t fee, std::string& e) {
        return Transaction::create_message_tx(private_key(1), public_key(1), address(2), text,
                                              OutPoint(test::txid_of(1), 0), input_value, fee, e);
    };
    struct Case {
        std::string text;
        int64_t input_value;
        std::string error;
    };
    // Checks run in this order: empty text, the 512-byte limit, then the fee input. Each case
    // fails at a different one, and 512 bytes with enough input passes all three.
    const Case cases[] = {
        {"", 100, "Message cannot be empty"},
        {std::string(513, 'm'), 100, "Message exceeds maximum size (512 bytes)"},
        {"hi", 99, "Insufficient fee input value"},
        // Its own checks passed, it always ends without a recipient key.
        {std::string(512, 'm'), 100, "Recipient public key required for encrypted messages"},
    };
    for (const Case& c : cases) {
        std::string error;
        // Like the payment refusals, every refusal returns the default transaction.
        expect_empty(build(c.text, c.input_value, 100, error));
        EXPECT_EQ(error, c.error) << c.text.size();
    }
}

}  // namespace
}  // namespace zelmor
