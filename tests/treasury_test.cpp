/*
 * Tests the treasury module: its fixed key hash and address, calculate_distribution's split of an
 * amount among miners by their counts, create_distribution_tx's transaction built from that split,
 * and validate_distribution_tx's ordered checks of a supplied transaction against the expected
 * split for an amount, miner map and height. Addresses supplies three real addresses sorted so
 * that map order is A, B, C, which the tie and remainder cases depend on. validate folds the
 * boolean result and the error text into one string, so each case is a single comparison.
 */
#include "core/treasury.h"

#include "core/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

using zelmor::Transaction;
using zelmor::TxOut;
namespace crypto = zelmor::crypto;
namespace treasury = zelmor::treasury;

namespace {

using Miners = std::map<std::string, uint32_t>;
using Distribution = std::map<std::string, int64_t>;

// Three valid addresses named so that A < B < C in the map's order.
struct Addresses {
    std::string A, B, C;
    // Derives addresses from three fixed private keys; sorting makes A, B, C follow std::map's key
    // order whatever strings are derived.
    Addresses() {
        std::vector<std::string> all;
        for (uint8_t fill : {0x11, 0x22, 0x33}) {
            all.push_back(crypto::pubkey_to_address(crypto::derive_public_key(std::vector<uint8_t>(32, fill)), 0));
        }
        std::sort(all.begin(), all.end());
        A = all[0];
        B = all[1];
        C = all[2];
    }
};

const Addresses& addr() {
    // Built once on first use and shared by every test.
    static const Addresses a;
    return a;
}

std::string validate(const Transaction& tx, int64_t amount, const Miners& miners, uint32_t height) {
    std::string error = "untouched";
    // The sentinel lets a passing case also show whether the error string was written.
    return treasury::validate_distribution_tx(tx, amount, miners, height, error) ? "valid:" + error : error;
}

}  // namespace

TEST(Treasury, KeyHashAndAddress) {
    EXPECT_EQ(crypto::bytes_to_hex(treasury::get_pubkey_hash()), "34cb8920554d6d62a69809e9db8eaa891ff323be");
    EXPECT_EQ(treasury::get_address(), "15p9xt3TdaVuVLQxuvVd4CWVbufBFCucjC");
    // Each call returns the same object, so the address is built once and handed out by reference.
    EXPECT_EQ(&treasury::get_address(), &treasury::get_address());
    // address_to_hash160 of the address gives back the key hash, which ties the two constants
    // together.
    EXPECT_EQ(crypto::address_to_hash160(treasury::get_address()), treasury::get_pubkey_hash());
}

TEST(Treasury, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        // Eight threads race for the first call, and each must see the complete address.
        threads.emplace_back([&seen, i] { seen[i] = treasury::get_address(); });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& s : seen) EXPECT_EQ(s, "15p9xt3TdaVuVLQxuvVd4CWVbufBFCucjC");
}

TEST(Treasury, DistributionTable) {
    const auto& [A, B, C] = addr();
    struct Case {
        int64_t amount;
        Miners miners;
        Distribution expected;
    };
    // Each share is amount * count / total count, rounded down, and the remainder goes to the top
    // miner, the highest count with ties going to the first address. For example, 100,001 over
    // counts 1, 2, 2 gives 20,000, 40,000 and 40,000 with 1 left, which goes to B, the first of
    // the two largest. For 30,000 over counts 5 and 1, B's 5,000 is dropped and A gets 25,000 +
    // 5,000.
    const Case cases[] = {
        {100'000, {{A, 3}, {B, 1}}, {{A, 75'000}, {B, 25'000}}},
        // Equal counts: the first address in order is the top miner and takes the remainder.
        {100'000, {{A, 1}, {B, 1}, {C, 1}}, {{A, 33'334}, {B, 33'333}, {C, 33'333}}},
        {100'001, {{A, 1}, {B, 2}, {C, 2}}, {{A, 20'000}, {B, 40'001}, {C, 40'000}}},
        // Shares below 10,000 are dropped and reach the top miner through the remainder.
        {30'000, {{A, 5}, {B, 1}}, {{A, 30'000}}},
        {21'000, {{A, 1}, {B, 1}, {C, 3}}, {{C, 21'000}}},
        {15'000, {{A, 1}, {B, 1}}, {}},
        {9'999, {{A, 1}}, {}},
        {10'000, {{A, 1}}, {{A, 10'000}}},
        {0, {{A, 1}}, {}},
        {-5, {{A, 1}}, {}},
        {100'000, {}, {}},
        {100'000, {{A, 0}, {B, 0}}, {}},
        // amount * count exceeds 64 bits.
        {314'159'265'300'000'000, {{A, UINT32_MAX}, {B, 1}}, {{A, 314'159'265'226'854'097}, {B, 73'145'903}}},
    };
    // For 15,000 over two equal counts, both 7,500 shares are dropped, so the top miner gets
    // nothing even though the remainder would have lifted it. In the last case B's share is
    // 314,159,265,300,000,000 / 2^32 rounded down, 73,145,903, computed without the 64-bit product
    // overflowing.
    for (const Case& c : cases) {
        EXPECT_EQ(treasury::calculate_distribution(c.amount, c.miners), c.expected) << c.amount;
    }
}

TEST(Treasury, BuiltTransaction) {
    const auto& [A, B, C] = addr();
    const Miners miners = {{A, 3}, {B, 1}};
    const auto before = std::chrono::system_clock::now();
    // Height 259,200 is written into the marker input's signature, where validation later reads it
    // back.
    const Transaction tx = treasury::create_distribution_tx(100'000, miners, 259'200);
    EXPECT_EQ(tx.type, zelmor::TREASURY_DISTRIBUTION);
    EXPECT_EQ(tx.version, 1u);
    EXPECT_EQ(tx.locktime, 0u);
    // timestamp comes from the clock at build time, in seconds; the +1 lets it trail the test's
    // earlier reading by one second.
    EXPECT_GE(tx.timestamp + 1, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                           before.time_since_epoch())
                                                           .count()));
    ASSERT_EQ(tx.inputs.size(), 1u);
    EXPECT_TRUE(tx.inputs[0].prevout.is_distribution_marker());
    // The validator reads the height from these four signature bytes; the pubkey is empty and the
    // sequence is all ones.
    EXPECT_EQ(tx.inputs[0].signature, std::vector<uint8_t>({0x80, 0xF4, 0x03, 0x00}));
    EXPECT_TRUE(tx.inputs[0].pubkey.empty());
    EXPECT_EQ(tx.inputs[0].sequence, 0xFFFFFFFFu);
    ASSERT_EQ(tx.outputs.size(), 2u);
    // Outputs follow map order, A's 75,000 then B's 25,000, each a standard p2pkh output with no
    // message.
    EXPECT_EQ(tx.outputs[0].value, 75'000);
    EXPECT_EQ(tx.outputs[0].get_pubkey_hash(), crypto::address_to_hash160(A));
    EXPECT_EQ(tx.outputs[0].script_pubkey, TxOut(75'000, crypto::address_to_hash160(A)).script_pubkey);
    EXPECT_FALSE(tx.outputs[0].message.has_value());
    EXPECT_EQ(tx.outputs[1].value, 25'000);
    EXPECT_EQ(tx.outputs[1].get_pubkey_hash(), crypto::address_to_hash160(B));

    // A passing validation leaves the error text untouched.
    EXPECT_EQ(validate(tx, 100'000, miners, 259'200), "valid:untouched");
    // Also after the wire round trip.
    EXPECT_EQ(validate(Transaction::deserialize(tx.serialize()), 100'000, miners, 259'200), "valid:untouched");
}

TEST(Treasury, InvalidMinerAddressIsSkippedWithALogLine) {
    const auto& [A, B, C] = addr();
    std::string reason;
    try {
        // The expected log line embeds address_to_hash160's own exception text, which is read here
        // first.
        crypto::address_to_hash160("0bad");
    } catch (const std::exception& e) {
        reason = e.what();
    }
    ASSERT_FALSE(reason.empty());
    testing::internal::CaptureStderr();
    const Transaction tx = treasury::create_distribution_tx(100'000, {{"0bad", 1}, {A, 1}}, 518'400);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Treasury] Skipping invalid miner address '0bad': " + reason + "\n");
    ASSERT_EQ(tx.outputs.size(), 1u);
    // Only A's output remains.
    EXPECT_EQ(tx.outputs[0].get_pubkey_hash(), crypto::address_to_hash160(A));
}

TEST(Treasury, ValidationChecksInOrder) {
    const auto& [A, B, C] = addr();
    const Miners miners = {{A, 3}, {B, 1}};
    const Transaction good = treasury::create_distribution_tx(100'000, miners, 259'200);
    // Each case changes one thing in a copy of a valid transaction; the returned text is the first
    // check that fails.
    auto check = [&](auto mutate) {
        Transaction tx = good;
        mutate(tx);
        return validate(tx, 100'000, miners, 259'200);
    };

    // Checks run in this order: type, input count, prevout, signature length, height, output
    // addresses, per-output amounts, total, then outputs expected but absent.
    EXPECT_EQ(check([](Transaction& t) { t.type = zelmor::TRANSFER; }), "Distribution tx has wrong type");
    EXPECT_EQ(check([](Transaction& t) { t.inputs.clear(); }), "Distribution tx must have exactly one input");
    EXPECT_EQ(check([](Transaction& t) { t.inputs.push_back(t.inputs[0]); }),
              "Distribution tx must have exactly one input");
    // A changed index or a non-zero txid each makes the prevout something other than the
    // distribution marker.
    EXPECT_EQ(check([](Transaction& t) { t.inputs[0].prevout.index = 0xFFFFFFFF; }),
              "Distribution tx input has invalid prevout");
    EXPECT_EQ(check([](Transaction& t) { t.inputs[0].prevout.txid = zelmor::uint256(static_cast<uint64_t>(1)); }),
              "Distribution tx input has invalid prevout");
    // Fewer than four signature bytes are too short to carry the height.
    EXPECT_EQ(check([](Transaction& t) { t.inputs[0].signature.resize(3); }), "Distribution tx signature too short");
    // The same transaction validated for the next height reports both heights.
    EXPECT_EQ(validate(good, 100'000, miners, 259'201), "Distribution tx encodes wrong height (259200 vs expected 259201)");
    // Bytes after the height are not examined.
    EXPECT_EQ(check([](Transaction& t) { t.inputs[0].signature.push_back(9); }), "valid:untouched");
    EXPECT_EQ(check([&](Transaction& t) { t.outputs[1] = TxOut(25'000, crypto::address_to_hash160(C)); }),
              "Distribution tx contains unexpected output address");

    // One unit off either way passes the amount check; two do not.
    EXPECT_EQ(check([](Transaction& t) { t.outputs[0].value -= 1; }), "valid:untouched");
    EXPECT_EQ(check([](Transaction& t) {
                  t.outputs[0].value += 1;
                  t.outputs[1].value -= 1;
              }),
              "valid:untouched");
    EXPECT_EQ(check([](Transaction& t) { t.outputs[0].value += 1; }),
              "Distribution tx total outputs exceed treasury balance (100001 > 100000)");
    EXPECT_EQ(check([](Transaction& t) { t.outputs[0].value += 2; }),
              "Distribution tx output amount mismatch (expected 75000, got 75002)");
    // An extreme value is caught by the per-output check and printed in full.
    EXPECT_EQ(check([](Transaction& t) { t.outputs[1].value = INT64_MIN; }),
              "Distribution tx output amount mismatch (expected 25000, got -9223372036854775808)");

    // A duplicate output to one recipient passes the per-output checks but not the total.
    EXPECT_EQ(check([](Transaction& t) { t.outputs.push_back(t.outputs[0]); }),
              "Distribution tx total outputs exceed treasury balance (175000 > 100000)");
    // A recipient without an output is not examined.
    EXPECT_EQ(check([](Transaction& t) { t.outputs.pop_back(); }), "valid:untouched");
    // Removing every output is refused while the expected split is non-empty, unlike removing just
    // one.
    EXPECT_EQ(check([](Transaction& t) { t.outputs.clear(); }),
              "Distribution tx has no outputs but treasury has distributable balance");
}

TEST(Treasury, EmptyDistributionNeedsNoTransaction) {
    const auto& [A, B, C] = addr();
    struct Case {
        int64_t amount;
        Miners miners;
    };
    // A balance below one minimum share, and shares that each fall below it.
    const Case cases[] = {{9'999, {{A, 1}}}, {1, {{A, 1}}}, {15'000, {{A, 1}, {B, 1}}}, {29'997, {{A, 1}, {B, 1}, {C, 1}}}};
    // Every amount here splits into shares all under 10,000 (for example 29,997 over three equal
    // counts is 9,999 each), so the distribution is empty.
    for (const Case& c : cases) {
        EXPECT_TRUE(treasury::calculate_distribution(c.amount, c.miners).empty()) << c.amount;
        const Transaction built = treasury::create_distribution_tx(c.amount, c.miners, 259'200);
        // The builder then returns a transaction with no outputs.
        EXPECT_TRUE(built.outputs.empty());
        // No transaction at all can settle it: the block carries none.
        EXPECT_EQ(validate(built, c.amount, c.miners, 259'200), "Distribution tx not expected (distribution is empty)");
        Transaction paying = built;
        // Adding a payment does not help: when the expected split is empty, every transaction that
        // passes the structural checks is rejected.
        paying.outputs.emplace_back(c.amount, crypto::address_to_hash160(A));
        EXPECT_EQ(validate(paying, c.amount, c.miners, 259'200),
                  "Distribution tx not expected (distribution is empty)");
    }
    // The structural checks still come first.
    Transaction wrong_type = treasury::create_distribution_tx(15'000, {{A, 1}, {B, 1}}, 259'200);
    wrong_type.type = zelmor::TRANSFER;
    // The wrong type is reported before the "not expected" message.
    EXPECT_EQ(validate(wrong_type, 15'000, {{A, 1}, {B, 1}}, 259'200), "Distribution tx has wrong type");
}
