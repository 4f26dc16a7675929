/*
 * Covers Block from end to end: the subsidy schedule, the wire form, the Merkle helpers, the
 * coinbase rule, the ordered checks of is_valid, and the genesis and new-block builders. In the
 * wire form, 84 header bytes and 4 more bytes carrying the height come before a 4-byte transaction
 * count at offset 88, and each transaction follows behind its own 4-byte length. Helpers build
 * keys from a fill byte, signed payments, coinbases and mined blocks. seal recomputes the root and
 * mines, so that only the rule under test can fail. Many results are pinned values, so changes to
 * encoding or hashing break them.
 */
#include "core/block.h"

#include "core/consensus.h"
#include "core/crypto.h"
#include "core/transaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using zelmor::Block;
using zelmor::OutPoint;
using zelmor::Transaction;
using zelmor::TxIn;
using zelmor::TxOut;
using zelmor::uint256;
using zelmor::UTXOSet;
namespace crypto = zelmor::crypto;
namespace merkle = zelmor::merkle;

namespace {

// The pinned genesis txid, nonce, id and size in the Genesis test depend on these exact inputs.
const char kGenesisMessage[] = "Zelmor Network Genesis Block - Encrypted Messaging for All";
const char kGenesisAddress[] = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa";
constexpr uint64_t kGenesisTime = 1704067200;
// About every second hash meets this target, so tests find a nonce in a few tries.
constexpr uint32_t kEasyBits = 0x207FFFFF;

// Seconds since the epoch, the unit of header timestamps; FutureTimestampLimit also uses it to
// detect a clock tick between steps.
uint64_t now_seconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

struct Key {
    std::vector<uint8_t> private_key;
    std::vector<uint8_t> public_key;
    std::vector<uint8_t> hash;
    std::string address;

    // The private key is 32 copies of the fill byte, so a given fill always gives the same public
    // key, hash160 and address.
    explicit Key(uint8_t fill) : private_key(32, fill) {
        public_key = crypto::derive_public_key(private_key);
        hash = crypto::hash160(public_key);
        address = crypto::hash160_to_address(hash, 0);
    }
};

// Only the low byte of n reaches the hash, so ids repeat every 256 values; every caller here stays
// below that.
uint256 id(uint64_t n) { return crypto::sha256(std::vector<uint8_t>{static_cast<uint8_t>(n), 0x5A}); }

// Builds one Merkle step by hand, as hash256 of the two ids' bytes joined, so expected roots are
// spelled out without the code under test.
uint256 pair_hash(const uint256& a, const uint256& b) {
    std::vector<uint8_t> bytes = a.to_bytes();
    const std::vector<uint8_t> right = b.to_bytes();
    bytes.insert(bytes.end(), right.begin(), right.end());
    return crypto::hash256(bytes);
}

// Finds a nonce that meets the header's bits and leaves the id cache empty.
void mine(Block& block) {
    while (!block.header.check_proof_of_work()) ++block.header.nonce;
    // get_hash caches the id, so without this reset a later call could return the id of the header
    // as it was before mining.
    block.cached_hash.reset();
}

// Recomputes the root, stamps a current time and mines: a block that passes every rule that does not
// concern the case under test.
void seal(Block& block) {
    // The root goes first because mining covers it. A nonzero timestamp is kept so that a test can
    // pin the time, and the easy bits keep mining short.
    block.update_merkle_root();
    if (block.header.timestamp == 0) block.header.timestamp = now_seconds();
    block.header.bits = kEasyBits;
    mine(block);
}

// Because error starts as "untouched", "valid:untouched" means is_valid passed and wrote nothing
// into error; a failure returns only the error text.
std::string validity(const Block& block, const UTXOSet& utxos) {
    std::string error = "untouched";
    return block.is_valid(error, utxos) ? "valid:" + error : error;
}

// A coinbase paying the subsidy of height 1 to `to`.
Transaction coinbase(const Key& to, int64_t reward = 800'000'000) {
    // The default reward equals block_subsidy below height 210,000, so with no fees the coinbase
    // sits exactly at the subsidy.
    return Transaction::create_coinbase_tx(to.address, reward, 0, 1, "test");
}

// A signed payment from `from` spending the given outputs, paying `amount` to `to`.
Transaction pay(const Key& from, const Key& to, int64_t amount, const std::vector<std::pair<OutPoint, TxOut>>& spend,
                int64_t fee = 1'000) {
    // A failed build shows up as a failed expectation in the calling test instead of a transaction
    // nobody checked.
    std::string error;
    Transaction tx = Transaction::create_standard_tx(from.private_key, from.public_key, to.address, amount, spend,
                                                     fee, std::nullopt, std::nullopt, error);
    EXPECT_EQ(error, "");
    return tx;
}

// at() throws on an index past the outputs, so a wrong index fails loudly.
std::pair<OutPoint, TxOut> output_of(const Transaction& tx, uint32_t index) {
    return {OutPoint(tx.get_txid(), index), tx.outputs.at(index)};
}

// Its single input names the zero id with DISTRIBUTION_MARKER_INDEX instead of a real output;
// callers change only the type, so the type alone decides whether that input is looked up.
Transaction distribution_like(uint8_t type) {
    Transaction tx;
    tx.type = type;
    TxIn in;
    in.prevout = OutPoint(uint256(), zelmor::DISTRIBUTION_MARKER_INDEX);
    in.signature = {0x01, 0x00, 0x00, 0x00};
    tx.inputs.push_back(in);
    tx.outputs.emplace_back(5'000, Key(0x44).hash);
    return tx;
}

// Catches any std::exception, so a parse failure of any standard type comes back as its message
// and an empty string means success.
std::string parse_error(const std::vector<uint8_t>& bytes) {
    try {
        Block::deserialize(bytes);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Writes v little-endian over four bytes that already exist at `at`, to forge a count or length
// field in place.
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- subsidy -------------------------------------------------------------------------------------------

TEST(BlockSubsidy, Schedule) {
    // Each halving step at multiples of 210,000 is checked on both sides. 6,299,999 is the last
    // height paying 1, and the heights after it, up to UINT32_MAX, must all pay 0.
    const std::pair<uint32_t, int64_t> table[] = {
        {0, 800'000'000},      {209'999, 800'000'000}, {210'000, 400'000'000}, {419'999, 400'000'000},
        {420'000, 200'000'000}, {6'299'999, 1},        {6'300'000, 0},          {13'439'999, 0},
        {13'440'000, 0},        {UINT32_MAX, 0},
    };
    for (const auto& [height, subsidy] : table) EXPECT_EQ(zelmor::block_subsidy(height), subsidy) << height;
}

// ---- wire form -----------------------------------------------------------------------------------------

TEST(BlockWire, EmptyBlockIs92BytesAndRoundTrips) {
    // With no transactions only the fixed part remains: 84 header bytes, 4 bytes at offset 84 and
    // a zero count at offset 88, so 92 bytes; size() must give the same number.
    Block block;
    block.height = 7;
    block.header.nonce = 99;
    const std::vector<uint8_t> bytes = block.serialize();
    ASSERT_EQ(bytes.size(), 92u);
    EXPECT_EQ(block.size(), 92u);
    const Block back = Block::deserialize(bytes);
    EXPECT_TRUE(back.transactions.empty());
    EXPECT_EQ(back.height, 7u);
    EXPECT_EQ(back.header.nonce, 99u);
    EXPECT_EQ(back.serialize(), bytes);
}

TEST(BlockWire, TransactionsRoundTripWithHeightAndEmptyCaches) {
    const Key alice(0x11), bob(0x22);
    Block block;
    block.height = 123'456;
    block.transactions.push_back(coinbase(alice));
    block.transactions.push_back(pay(alice, bob, 300'000'000, {output_of(block.transactions[0], 0)}));
    block.update_merkle_root();
    block.header.timestamp = 1'800'000'000;
    // Fills the id cache before serializing: the parsed copy must start with both caches empty and
    // still recompute an equal id.
    block.get_hash();

    const std::vector<uint8_t> bytes = block.serialize();
    EXPECT_EQ(block.size(), bytes.size());
    const Block back = Block::deserialize(bytes);
    EXPECT_FALSE(back.cached_hash.has_value());
    EXPECT_FALSE(back.cached_merkle_root.has_value());
    EXPECT_EQ(back.height, 123'456u);
    ASSERT_EQ(back.transactions.size(), 2u);
    EXPECT_EQ(back.transactions[1].get_txid(), block.transactions[1].get_txid());
    EXPECT_EQ(back.get_hash(), block.get_hash());
    EXPECT_EQ(back.serialize(), bytes);
    EXPECT_EQ(back.size(), bytes.size());

    // Bytes after the last transaction are ignored.
    std::vector<uint8_t> longer = bytes;
    longer.insert(longer.end(), {1, 2, 3});
    EXPECT_EQ(Block::deserialize(longer).serialize(), bytes);
}

TEST(BlockWire, TruncationTexts) {
    const Key alice(0x11);
    Block block;
    block.transactions.push_back(coinbase(alice));
    const std::vector<uint8_t> bytes = block.serialize();
    // The first 84 bytes are the header, so the hash-range texts match the header test; cuts in
    // the height, the count or inside the coinbase all give the generic text.
    for (size_t length = 0; length < bytes.size(); ++length) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        const bool inside_hash = length >= 4 && length < 68;
        EXPECT_EQ(parse_error(cut), inside_hash ? "Not enough bytes to deserialize uint256" : "Not enough data")
            << length;
    }
}

TEST(BlockWire, LengthFieldsAreCheckedBeforeAllocating) {
    // A count of four billion transactions with nothing behind it.
    std::vector<uint8_t> bytes = Block().serialize();
    // A count of 0xFFFFFFFF with no bytes behind it must be refused from the bytes that remain,
    // not by first making room for that many transactions.
    put_u32(bytes, 88, 0xFFFFFFFF);
    EXPECT_EQ(parse_error(bytes), "Not enough data");

    // One transaction claiming 4 GiB.
    bytes = Block().serialize();
    put_u32(bytes, 88, 1);
    // One transaction whose length field is 0xFFFFFFFF, followed by a single byte.
    bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    EXPECT_EQ(parse_error(bytes), "Not enough data");
}

TEST(BlockWire, DeclaredLengthDecidesWhereTheNextTransactionStarts) {
    const Key alice(0x11), bob(0x22);
    Block block;
    block.transactions.push_back(coinbase(alice));
    block.transactions.push_back(coinbase(bob));
    std::vector<uint8_t> bytes = block.serialize();

    // Three junk bytes inside the first transaction's length are skipped.
    const size_t first_length_at = 92;
    const uint32_t first_length = static_cast<uint32_t>(block.transactions[0].serialize().size());
    // The first length sits at offset 92, right after the count. Raising it by 3 and inserting 3
    // bytes after the transaction's real end shows that the parser moves on by the declared
    // length, not by what the transaction parser read.
    put_u32(bytes, first_length_at, first_length + 3);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(first_length_at + 4 + first_length), {7, 7, 7});
    const Block back = Block::deserialize(bytes);
    ASSERT_EQ(back.transactions.size(), 2u);
    EXPECT_EQ(back.transactions[1].get_txid(), block.transactions[1].get_txid());

    // A transaction's own parse error passes through.
    std::vector<uint8_t> broken = Block().serialize();
    put_u32(broken, 88, 1);
    // A count of one and a length of 3, followed by three bytes: too little for the transaction's
    // version field, so the transaction parser's own message reaches the caller.
    broken.insert(broken.end(), {3, 0, 0, 0, 0x01, 0x01, 0x00});
    EXPECT_EQ(parse_error(broken), "Not enough data for version");
}

TEST(BlockWire, MutatedBytesParseOrThrowCleanly) {
    // Deterministic mutations of a real block: every result either parses and re-serialises, or throws a
    // standard exception; nothing crashes or allocates from a wild length (the sanitizers watch).
    const Key alice(0x11), bob(0x22);
    Block block;
    block.transactions.push_back(coinbase(alice));
    Transaction with_message = pay(alice, bob, 1'000, {output_of(block.transactions[0], 0)});
    with_message.outputs[0].message = crypto::encrypt_message("hello", bob.public_key);
    with_message.cached_txid.reset();
    block.transactions.push_back(with_message);
    const std::vector<uint8_t> original = block.serialize();

    // A fixed seed makes the 3,000 rounds the same on every run, so a failure reproduces.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3'000; ++round) {
        std::vector<uint8_t> bytes = original;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 3) {
                case 0: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: bytes[at] = static_cast<uint8_t>(rng()); break;
                default: bytes.resize(at); break;
            }
            // A cut can empty the buffer, and rng() % 0 would then divide by zero, so editing
            // stops.
            if (bytes.empty()) break;
        }
        try {
            const Block parsed = Block::deserialize(bytes);
            // Any bytes that parse must give a block whose size() matches its own re-encoding,
            // even when trailing bytes were ignored.
            EXPECT_EQ(parsed.size(), parsed.serialize().size());
        } catch (const std::exception&) {
        }
    }
}

TEST(BlockWire, CachedIdGoesStaleAfterAHeaderChange) {
    Block block;
    block.header.timestamp = 1'800'000'000;
    const uint256 first = block.get_hash();
    block.header.nonce += 1;
    // The id was cached before the nonce change, so the same id returns; the deserialized copy has
    // no cache and hashes the changed header.
    EXPECT_EQ(block.get_hash(), first);
    const Block copy = Block::deserialize(block.serialize());
    EXPECT_NE(copy.get_hash(), first);
    EXPECT_EQ(copy.get_hash(), block.header.get_hash());
}

// ---- Merkle trees --------------------------------------------------------------------------------------

TEST(Merkle, RootShapes) {
    // An empty list gives the zero id, and a single id is its own root with no hashing.
    EXPECT_TRUE(merkle::compute_merkle_root({}).is_zero());
    EXPECT_TRUE(Block().calculate_merkle_root().is_zero());
    EXPECT_EQ(merkle::compute_merkle_root({id(1)}), id(1));

    const uint256 a = id(1), b = id(2), c = id(3);
    EXPECT_EQ(merkle::compute_merkle_root({a, b}), pair_hash(a, b));
    EXPECT_EQ(merkle::compute_merkle_root({a, b, c}), pair_hash(pair_hash(a, b), pair_hash(c, c)));
    // The duplicated last element cannot be told apart.
    EXPECT_EQ(merkle::compute_merkle_root({a, b, c, c}), merkle::compute_merkle_root({a, b, c}));
    // Each level pairs an odd last id with itself: five ids become (a,b),(c,d),(e,e), and then the
    // lone (e,e) node is paired with itself again.
    const uint256 d = id(4), e = id(5);
    EXPECT_EQ(merkle::compute_merkle_root({a, b, c, d, e}),
              pair_hash(pair_hash(pair_hash(a, b), pair_hash(c, d)), pair_hash(pair_hash(e, e), pair_hash(e, e))));
}

TEST(Merkle, BranchesVerifyForEveryIndex) {
    // For each size from 1 to 9 and each index, the branch must prove the id against the real
    // root. It must fail once a different id changes: the next index, wrapping to 0, which for n =
    // 1 is the proven id itself.
    for (uint64_t n = 1; n <= 9; ++n) {
        std::vector<uint256> ids;
        for (uint64_t i = 0; i < n; ++i) ids.push_back(id(i));
        const uint256 root = merkle::compute_merkle_root(ids);
        for (uint64_t index = 0; index < n; ++index) {
            const std::vector<uint256> branch = merkle::compute_merkle_branch(ids, index);
            EXPECT_TRUE(merkle::verify_merkle_branch(ids[index], branch, index, root)) << n << ":" << index;
            std::vector<uint256> changed = ids;
            changed[(index + 1) % n] = id(100 + index);
            EXPECT_FALSE(merkle::verify_merkle_branch(ids[index], branch, index, merkle::compute_merkle_root(changed)))
                << n << ":" << index;
        }
        // An index equal to the count is out of range and gives an empty branch.
        EXPECT_TRUE(merkle::compute_merkle_branch(ids, n).empty());
    }
    EXPECT_TRUE(merkle::compute_merkle_branch({id(1)}, 0).empty());
    EXPECT_TRUE(merkle::verify_merkle_branch(id(1), {}, 0, id(1)));
}

TEST(Merkle, BlockRootFollowsItsTransactions) {
    const Key alice(0x11), bob(0x22);
    Block block;
    block.transactions.push_back(coinbase(alice));
    block.update_merkle_root();
    // With one transaction the root is its txid, and update_merkle_root also fills
    // cached_merkle_root.
    EXPECT_EQ(block.header.merkle_root, block.transactions[0].get_txid());
    EXPECT_EQ(block.cached_merkle_root, block.header.merkle_root);
    EXPECT_TRUE(block.check_merkle_root());

    const uint256 id_before = block.get_hash();
    block.transactions.push_back(coinbase(bob));
    // A new transaction leaves the header's root stale until update_merkle_root is called again.
    EXPECT_FALSE(block.check_merkle_root());
    block.update_merkle_root();
    EXPECT_TRUE(block.check_merkle_root());
    EXPECT_EQ(block.get_hash(), id_before);  // the cached id is not cleared
}

// ---- coinbase rule -------------------------------------------------------------------------------------

TEST(BlockRules, CoinbaseRule) {
    const Key alice(0x11), bob(0x22);
    // The most the coinbase outputs may add up to at height 1 in this test: the subsidy plus
    // 10,000,000,000.
    const int64_t limit = zelmor::block_subsidy(1) + 10'000'000'000;
    auto with_outputs = [&](std::vector<int64_t> values) {
        Block block;
        block.height = 1;
        Transaction cb = coinbase(alice);
        cb.outputs.clear();
        for (int64_t v : values) cb.outputs.emplace_back(v, alice.hash);
        block.transactions.push_back(cb);
        return block;
    };
    EXPECT_TRUE(with_outputs({limit}).has_valid_coinbase());
    EXPECT_TRUE(with_outputs({limit - 5, 5}).has_valid_coinbase());
    EXPECT_FALSE(with_outputs({limit + 1}).has_valid_coinbase());
    // A negative output is refused even though the sum, 0, is within the limit.
    EXPECT_FALSE(with_outputs({1, -1}).has_valid_coinbase());
    // A 64-bit sum would wrap to 0 here.
    const int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_FALSE(with_outputs({max, max, 2}).has_valid_coinbase());
    // No outputs at all is refused; a single zero output is accepted.
    EXPECT_FALSE(with_outputs({}).has_valid_coinbase());
    EXPECT_TRUE(with_outputs({0}).has_valid_coinbase());

    // Each change below breaks the structure alone: a prevout index of 0, a second input, the
    // TRANSFER type, or a second coinbase in the block; an empty block has no coinbase at all.
    Block block = with_outputs({100});
    block.transactions[0].inputs[0].prevout.index = 0;
    EXPECT_FALSE(block.has_valid_coinbase());
    block = with_outputs({100});
    block.transactions[0].inputs.push_back(block.transactions[0].inputs[0]);
    EXPECT_FALSE(block.has_valid_coinbase());
    block = with_outputs({100});
    block.transactions[0].type = zelmor::TRANSFER;
    EXPECT_FALSE(block.has_valid_coinbase());
    block = with_outputs({100});
    block.transactions.push_back(coinbase(bob));
    EXPECT_FALSE(block.has_valid_coinbase());
    EXPECT_FALSE(Block().has_valid_coinbase());
}

// ---- is_valid ------------------------------------------------------------------------------------------

class BlockValidity : public ::testing::Test {
protected:
    const Key alice{0x11}, bob{0x22}, carol{0x33};
    UTXOSet utxos;
    // Alice starts with one 500,000,000 output in the set; every block built by block_with pays
    // its coinbase to carol.
    std::pair<OutPoint, TxOut> funding{OutPoint(id(77), 0), TxOut(500'000'000, alice.hash)};

    void SetUp() override { utxos.add_utxo(funding.first, funding.second); }

    // Height 1, carol's coinbase first, then the given transactions in their order, sealed so that
    // only the rule under test can fail.
    Block block_with(std::vector<Transaction> rest) {
        Block block;
        block.height = 1;
        block.transactions.push_back(coinbase(carol));
        for (Transaction& tx : rest) block.transactions.push_back(std::move(tx));
        seal(block);
        return block;
    }
};

// Each case breaks one rule, and the exact text shows which check refused it; cases that change
// the header mine again, so proof of work passes and the later check is reached.
TEST_F(BlockValidity, EachCheckInOrder) {
    const Block good = block_with({pay(alice, bob, 100'000'000, {funding})});
    EXPECT_EQ(validity(good, utxos), "valid:untouched");

    EXPECT_EQ(validity(Block(), utxos), "Block has no transactions");

    Block b = good;
    b.header.bits = 0;  // a zero target: no hash meets it
    EXPECT_EQ(validity(b, utxos), "Invalid proof of work");

    b = good;
    // The wrong root is mined over, so proof of work passes and the root check is the one that
    // fails.
    b.header.merkle_root = id(9);
    mine(b);
    EXPECT_EQ(validity(b, utxos), "Invalid merkle root");

    b = good;
    // Sealing again keeps root and work correct, so the second coinbase reaches the coinbase
    // check.
    b.transactions.push_back(coinbase(bob));
    seal(b);
    EXPECT_EQ(validity(b, utxos), "Invalid or missing coinbase transaction");

    b = good;
    // Timestamp 0 is refused; mining again keeps the work check from failing first.
    b.header.timestamp = 0;
    mine(b);
    EXPECT_EQ(validity(b, utxos), "Invalid block timestamp");

    // Bob's input names an outpoint that is not in the set.
    b = block_with({pay(bob, carol, 1'000, {{OutPoint(id(78), 0), TxOut(50'000, bob.hash)}})});
    EXPECT_EQ(validity(b, utxos), "UTXO not found for transaction input");

    // Alice's output spent with Bob's key.
    b = block_with({pay(bob, carol, 1'000, {{funding.first, TxOut(500'000'000, bob.hash)}})});
    // Captured so that anything the signature check prints stays out of the test log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(validity(b, utxos), "Invalid transaction signature in block");
    testing::internal::GetCapturedStderr();

    b = good;
    // Version 0 with its work redone fails only at the version check.
    b.header.version = 0;
    mine(b);
    EXPECT_EQ(validity(b, utxos), "Invalid block version");
}

TEST_F(BlockValidity, FutureTimestampLimit) {
    // Retried when the clock ticks between building the block and checking it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint64_t now = now_seconds();
        Block at_limit = block_with({});
        // Exactly 7,200 seconds ahead passes and 7,201 fails. Both are judged against the clock at
        // check time, so a round in which the second changes is run again.
        at_limit.header.timestamp = now + 7'200;
        mine(at_limit);
        Block beyond = at_limit;
        beyond.header.timestamp = now + 7'201;
        mine(beyond);
        const std::string at_limit_result = validity(at_limit, utxos);
        const std::string beyond_result = validity(beyond, utxos);
        if (now_seconds() != now) continue;
        EXPECT_EQ(at_limit_result, "valid:untouched");
        EXPECT_EQ(beyond_result, "Block timestamp too far in the future");
        return;
    }
    FAIL() << "clock kept moving";
}

TEST_F(BlockValidity, SpendOrderInsideABlock) {
    const Transaction parent = pay(alice, bob, 200'000'000, {funding});
    const Transaction child = pay(bob, carol, 50'000'000, {output_of(parent, 0)});
    EXPECT_EQ(validity(block_with({parent, child}), utxos), "valid:untouched");
    // A child placed before its parent is refused: an output made in the block can be spent only
    // by a later transaction.
    EXPECT_EQ(validity(block_with({child, parent}), utxos), "UTXO not found for transaction input");

    // An output created in the block may be spent once only.
    const Transaction other_child = pay(bob, alice, 60'000'000, {output_of(parent, 0)});
    // The second spend of the parent's output finds it already used.
    EXPECT_EQ(validity(block_with({parent, child, other_child}), utxos), "UTXO not found for transaction input");

    // The coinbase's outputs are spendable in its own block.
    Block b;
    b.height = 1;
    b.transactions.push_back(coinbase(carol));
    // Spends the coinbase made just above in the same block.
    b.transactions.push_back(pay(carol, bob, 1'000'000, {output_of(b.transactions[0], 0)}));
    seal(b);
    EXPECT_EQ(validity(b, utxos), "valid:untouched");

    // Two spends of one output of the set both find it here; the chain refuses that.
    const Transaction again = pay(alice, carol, 100'000'000, {funding});
    EXPECT_EQ(validity(block_with({parent, again}), utxos), "valid:untouched");
}

TEST_F(BlockValidity, DistributionMarkerSpendsNothingOnlyInADistribution) {
    EXPECT_EQ(validity(block_with({distribution_like(zelmor::TREASURY_DISTRIBUTION)}), utxos), "valid:untouched");
    // Under TRANSFER the marker input is looked up like any other and is not found; the capture
    // keeps any printout out of the log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(validity(block_with({distribution_like(zelmor::TRANSFER)}), utxos),
              "UTXO not found for transaction input");
    testing::internal::GetCapturedStderr();
}

TEST_F(BlockValidity, SizeLimit) {
    // A coinbase with many zero-value outputs and a long text, padded to an exact block size.
    auto block_of_size = [&](uint64_t target) {
        Block b;
        b.height = 1;
        Transaction cb = coinbase(carol);
        // 28,000 zero-value outputs bring the block close to the target, and the coinbase input's
        // signature then grows by exactly the gap; the padding step needs b.size() to be at most
        // target.
        cb.outputs.resize(28'000, TxOut(0, carol.hash));
        b.transactions.push_back(cb);
        std::vector<uint8_t>& text = b.transactions[0].inputs[0].signature;
        text.resize(text.size() + (target - b.size()), 'x');
        // Clears the cached txid so that the root computed in seal covers the edited transaction.
        b.transactions[0].cached_txid.reset();
        seal(b);
        EXPECT_EQ(b.size(), target);
        EXPECT_EQ(b.serialize().size(), target);
        return b;
    };
    // 1,000,000 bytes is accepted and one byte more is refused.
    EXPECT_EQ(validity(block_of_size(1'000'000), utxos), "valid:untouched");
    EXPECT_EQ(validity(block_of_size(1'000'001), utxos), "Block too large");
}

TEST_F(BlockValidity, ErrorTextReplacesOldContent) {
    std::string error = "earlier text";
    // is_valid replaces the old text in error instead of appending to it.
    EXPECT_FALSE(Block().is_valid(error, utxos));
    EXPECT_EQ(error, "Block has no transactions");
}

// ---- builders ------------------------------------------------------------------------------------------

TEST(Genesis, DeterministicAndPinned) {
    // The builder leaves the header unmined, with nonce 0 and no cached id; the test mines it
    // itself and pins the results.
    Block genesis = Block::create_genesis_block(kGenesisMessage, kGenesisAddress, kGenesisTime);
    EXPECT_FALSE(genesis.cached_hash.has_value());
    EXPECT_EQ(genesis.height, 0u);
    EXPECT_EQ(genesis.header.version, 1u);
    EXPECT_TRUE(genesis.header.prev_block_hash.is_zero());
    EXPECT_EQ(genesis.header.timestamp, kGenesisTime);
    EXPECT_EQ(genesis.header.bits, 0x207FFFFFu);
    EXPECT_EQ(genesis.header.nonce, 0u);
    ASSERT_EQ(genesis.transactions.size(), 1u);
    const Transaction& cb = genesis.transactions[0];
    EXPECT_EQ(cb.timestamp, kGenesisTime);
    EXPECT_EQ(cb.outputs.at(0).value, 800'000'000);
    EXPECT_EQ(crypto::bytes_to_hex(cb.outputs[0].get_pubkey_hash()), "62e907b15cbf27d5425399ebf6f0fb50ebb88f18");
    EXPECT_EQ(genesis.header.merkle_root, cb.get_txid());
    EXPECT_EQ(cb.get_txid().to_hex(), "febb622224ee1475f8a8ab70ce2d512e90896ade67cebf77f1147da886c24ec5");

    mine(genesis);
    // mine counts up from 0, so nonce 2 is the first nonce that meets the target.
    EXPECT_EQ(genesis.header.nonce, 2u);
    EXPECT_EQ(genesis.get_hash().to_hex(), "1e38aafc18b6a1830429c47b0cf63edd82c311bfe032309c52e084f895b58901");
    EXPECT_EQ(genesis.size(), 257u);
    EXPECT_EQ(genesis.serialize().size(), 257u);
    std::string error;
    UTXOSet empty;
    // Valid against an empty set: the only transaction is the coinbase, which spends nothing from
    // the set.
    EXPECT_TRUE(genesis.is_valid(error, empty)) << error;

    Block again = Block::create_genesis_block(kGenesisMessage, kGenesisAddress, kGenesisTime);
    mine(again);
    // Two builds from the same inputs give byte-identical blocks.
    EXPECT_EQ(again.serialize(), genesis.serialize());

    Block other = Block::create_genesis_block("another text", kGenesisAddress, kGenesisTime);
    mine(other);
    EXPECT_NE(other.get_hash(), genesis.get_hash());
}

TEST(NewBlock, SubsidyFeesAndSupplyCap) {
    const Key alice(0x11), miner(0x55);
    UTXOSet utxos;
    const std::pair<OutPoint, TxOut> funding{OutPoint(id(77), 0), TxOut(500'000'000, alice.hash)};
    utxos.add_utxo(funding.first, funding.second);

    const uint64_t before = now_seconds();
    // Empty transaction list at height 0: one coinbase output paying the full subsidy to the
    // miner, the current time (bracketed by `before` and the later clock reading), the given bits
    // and nonce 0, unmined.
    Block empty = Block::create_new_block({}, uint256(), 0, miner.address, 0x1E0FFFFF, utxos, 0);
    EXPECT_FALSE(empty.cached_hash.has_value());
    ASSERT_EQ(empty.transactions.size(), 1u);
    ASSERT_EQ(empty.transactions[0].outputs.size(), 1u);
    EXPECT_EQ(empty.transactions[0].outputs[0].value, 800'000'000);
    EXPECT_EQ(empty.transactions[0].outputs[0].get_pubkey_hash(), miner.hash);
    EXPECT_GE(empty.header.timestamp, before);
    EXPECT_LE(empty.header.timestamp, now_seconds());
    EXPECT_EQ(empty.header.bits, 0x1E0FFFFFu);
    EXPECT_EQ(empty.header.nonce, 0u);
    EXPECT_TRUE(empty.check_merkle_root());

    // A payment with a 50,000 fee, and a child of it paying 30,000 more.
    const Transaction parent = pay(alice, alice, 400'000'000, {funding}, 50'000);
    const Transaction child = pay(alice, miner, 100'000'000, {output_of(parent, 0)}, 30'000);
    const uint256 prev = id(5);
    // The transactions keep their order after the coinbase. Fees total 50,000 + 30,000 = 80,000;
    // the first coinbase output stays at the subsidy, and the second carries 40,000.
    Block full = Block::create_new_block({parent, child}, prev, 1'000, miner.address, 0x1D00FFFF, utxos, 0);
    EXPECT_EQ(full.height, 1'000u);
    EXPECT_EQ(full.header.prev_block_hash, prev);
    ASSERT_EQ(full.transactions.size(), 3u);
    EXPECT_EQ(full.transactions[1].get_txid(), parent.get_txid());
    EXPECT_EQ(full.transactions[2].get_txid(), child.get_txid());
    const Transaction& cb = full.transactions[0];
    ASSERT_EQ(cb.outputs.size(), 2u);
    EXPECT_EQ(cb.outputs[0].value, 800'000'000);
    EXPECT_EQ(cb.outputs[1].value, 40'000);  // half the fees to the treasury
    EXPECT_EQ(full.calculate_total_fees(utxos), 80'000);
    EXPECT_EQ(full.transactions[0].inputs[0].signature,
              std::vector<uint8_t>({0xE8, 0x03, 0x00, 0x00, 'M', 'i', 'n', 'e', 'd', ' ', 'b', 'y', ' ', 'Z', 'e',
                                    'l', 'm', 'o', 'r', ' ', 'N', 'e', 't', 'w', 'o', 'r', 'k'}));

    // At height 0 the cap is half the maximum supply. Supply at the cap: reward and fees both become 0.
    const int64_t cap0 = 157'079'632'650'000'000;
    // Only the parent is included, so fees are 50,000; with no room left the single output is 0
    // and no second output appears.
    Block capped = Block::create_new_block({parent}, prev, 0, miner.address, 0x1E0FFFFF, utxos, cap0);
    ASSERT_EQ(capped.transactions[0].outputs.size(), 1u);
    EXPECT_EQ(capped.transactions[0].outputs[0].value, 0);

    // Room for the fees and part of the subsidy.
    Block partial = Block::create_new_block({parent}, prev, 0, miner.address, 0x1E0FFFFF, utxos, cap0 - 100'000);
    // With 100,000 of room, the second output carries half of the 50,000 fees, 25,000, and the
    // first gets 50,000.
    ASSERT_EQ(partial.transactions[0].outputs.size(), 2u);
    EXPECT_EQ(partial.transactions[0].outputs[0].value, 50'000);
    EXPECT_EQ(partial.transactions[0].outputs[1].value, 25'000);

    // Room for only part of the fees.
    Block squeezed = Block::create_new_block({parent}, prev, 0, miner.address, 0x1E0FFFFF, utxos, cap0 - 30'000);
    // 30,000 of room is less than the 50,000 of fees: the second output carries half of the
    // 30,000, 15,000, and the first gets nothing.
    ASSERT_EQ(squeezed.transactions[0].outputs.size(), 2u);
    EXPECT_EQ(squeezed.transactions[0].outputs[0].value, 0);
    EXPECT_EQ(squeezed.transactions[0].outputs[1].value, 15'000);

    // Above the last capped step the cap is the maximum supply itself.
    Block late = Block::create_new_block({}, prev, 3'363'840, miner.address, 0x1E0FFFFF, utxos,
                                         314'159'265'300'000'000 - 10);
    // Ten units of room are left, so the reward is cut to 10.
    EXPECT_EQ(late.transactions[0].outputs[0].value, 10);
}
