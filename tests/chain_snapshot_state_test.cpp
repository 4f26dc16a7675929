// A snapshot read back restores every part of the derived state it was written from: a field dropped or
// swapped on either side (the treasury's pending payout above all, which decides what the next distribution
// block must carry) would make a restarted node judge blocks differently from one that never stopped.
#include "chain/blockchain.h"
#include "support/chain_access.h"
#include "support/chain_fixture.h"
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace zelmor {
namespace {

using namespace testsupport;
using Access = BlockchainTestAccess;

struct DerivedState {
    ChainState tip;
    TreasuryState treasury;
    std::vector<std::pair<OutPoint, TxOut>> utxos;
    std::map<uint256, uint32_t> tx_index;
    std::map<std::string, std::vector<uint8_t>> pubkeys;
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint256>>> addresses;
};

DerivedState derived_state(Blockchain& chain) {
    DerivedState s;
    s.tip = chain.get_chain_state();
    s.treasury = Access::treasury(chain);
    s.utxos = chain.utxo_set.get_all();
    s.tx_index = Access::tx_index(chain);
    s.pubkeys = Access::pubkey_index(chain);
    for (const auto& [key, txids] : Access::address_index(chain)) {
        s.addresses.emplace_back(std::vector<uint8_t>(key.begin(), key.end()), txids);
    }
    return s;
}

void expect_same(const DerivedState& got, const DerivedState& want) {
    EXPECT_EQ(got.tip.best_hash, want.tip.best_hash);
    EXPECT_EQ(got.tip.height, want.tip.height);
    EXPECT_EQ(got.tip.total_supply, want.tip.total_supply);
    EXPECT_EQ(got.treasury.balance, want.treasury.balance);
    EXPECT_EQ(got.treasury.last_distribution_height, want.treasury.last_distribution_height);
    EXPECT_EQ(got.treasury.pending_amount, want.treasury.pending_amount);
    EXPECT_EQ(got.treasury.distribution_pending, want.treasury.distribution_pending);
    EXPECT_EQ(got.treasury.miner_blocks, want.treasury.miner_blocks);
    EXPECT_EQ(got.treasury.distribution_miners, want.treasury.distribution_miners);
    ASSERT_EQ(got.utxos.size(), want.utxos.size());
    for (size_t i = 0; i < got.utxos.size(); ++i) {
        EXPECT_EQ(got.utxos[i].first, want.utxos[i].first);
        EXPECT_EQ(got.utxos[i].second.serialize(), want.utxos[i].second.serialize());
    }
    EXPECT_EQ(got.tx_index, want.tx_index);
    EXPECT_EQ(got.pubkeys, want.pubkeys);
    EXPECT_EQ(got.addresses, want.addresses);
}

TEST(SnapshotState, ReadBackRestoresEveryFieldItWasWrittenFrom) {
    TempDir dir;
    Blockchain chain(dir.path());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    uint256 prev = chain.get_chain_state().best_hash;
    for (uint32_t h = 1; h <= 3; ++h) {
        const Block b = build_block(prev, h, test_key(h).address, {}, 0, 0, false);
        Access::connect_unchecked(chain, b);
        prev = b.get_hash();
    }

    // Every treasury field away from its default and from the others, as between the freeze of a payout and
    // the distribution block that settles it.
    for (const bool pending : {true, false}) {
        SCOPED_TRACE(pending);
        TreasuryState& t = Access::treasury(chain);
        t.balance = 1'234'567;
        t.last_distribution_height = 259'200;
        t.pending_amount = pending ? 7'654'321 : 0;
        t.distribution_pending = pending;
        t.miner_blocks = {{test_key(1).address, 3}, {test_key(2).address, 1}};
        t.distribution_miners = {{test_key(3).address, 5}};
        const DerivedState before = derived_state(chain);
        ASSERT_TRUE(chain.save_snapshot());

        // What the read must restore is wiped first, so nothing survives from memory.
        Access::treasury(chain) = TreasuryState{};
        Access::clear_tx_index(chain);
        Access::pubkey_index(chain).clear();
        std::string err;
        ASSERT_TRUE(Access::try_snapshot(chain, err)) << err;
        expect_same(derived_state(chain), before);
    }
    ::testing::internal::GetCapturedStdout();
}

// The file's layout, written out here field by field from the state the chain answers queries with.
std::vector<uint8_t> expected_file(const DerivedState& s) {
    std::vector<uint8_t> out;
    auto u8 = [&](uint8_t v) { out.push_back(v); };
    auto le = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto raw = [&](const auto& bytes) { out.insert(out.end(), std::begin(bytes), std::end(bytes)); };
    auto miners = [&](const std::map<std::string, uint32_t>& m) {
        le(m.size(), 4);
        for (const auto& [address, blocks] : m) {
            le(address.size(), 2);
            raw(address);
            le(blocks, 4);
        }
    };
    raw(std::string("ZSNAP001"));
    raw(s.tip.best_hash.data);
    le(s.tip.height, 4);
    le(static_cast<uint64_t>(s.tip.total_supply), 8);
    le(s.utxos.size(), 4);
    for (const auto& [outpoint, txout] : s.utxos) {
        raw(outpoint.txid.data);
        le(outpoint.index, 4);
        const std::vector<uint8_t> bytes = txout.serialize();
        le(bytes.size(), 4);
        raw(bytes);
    }
    le(static_cast<uint64_t>(s.treasury.balance), 8);
    le(s.treasury.last_distribution_height, 4);
    le(static_cast<uint64_t>(s.treasury.pending_amount), 8);
    u8(s.treasury.distribution_pending ? 1 : 0);
    miners(s.treasury.miner_blocks);
    miners(s.treasury.distribution_miners);
    le(s.tx_index.size(), 4);
    for (const auto& [txid, height] : s.tx_index) {
        raw(txid.data);
        le(height, 4);
    }
    le(s.addresses.size(), 4);
    for (const auto& [key, txids] : s.addresses) {
        u8(static_cast<uint8_t>(key.size()));
        raw(key);
        le(txids.size(), 4);
        for (const uint256& txid : txids) raw(txid.data);
    }
    le(s.pubkeys.size(), 4);
    for (const auto& [address, pubkey] : s.pubkeys) {
        le(address.size(), 2);
        raw(address);
        u8(static_cast<uint8_t>(pubkey.size()));
        raw(pubkey);
    }
    const uint256 sum = crypto::sha256(out);
    raw(sum.data);
    return out;
}

// A state of several megabytes (many times the writer's buffer; a busy key whose list crosses its edges) is
// written as the file's layout has it, byte for byte, and reads back.
TEST(SnapshotState, TheWrittenFileIsTheLayoutByteForByteAndReadsBack) {
    TempDir dir;
    Blockchain chain(dir.path());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(chain.initialize(kGenesisMessage));
    std::mt19937_64 random(5);
    uint256 prev = chain.get_chain_state().best_hash;
    for (uint32_t h = 1; h <= 300; ++h) {
        std::vector<Transaction> txs;
        if (h % 10 == 0) txs.push_back(random_fan_out(random, 1'700'000'000 + h, 2'000, 1'000, 3));
        // Every coinbase pays test_key(1): one key with a list of 300.
        const Block b = build_block(prev, h, test_key(1).address, txs, 0, 0, false);
        Access::connect_unchecked(chain, b);
        prev = b.get_hash();
    }
    TreasuryState& t = Access::treasury(chain);
    t.balance = 1'234'567;
    t.pending_amount = 7'654'321;
    t.distribution_pending = true;
    t.miner_blocks = {{test_key(1).address, 300}};
    t.distribution_miners = {{test_key(2).address, 5}};
    Access::pubkey_index(chain)[test_key(3).address] = std::vector<uint8_t>(33, 0x03);
    Access::pubkey_index(chain)[test_key(4).address] = std::vector<uint8_t>(65, 0x04);

    const DerivedState before = derived_state(chain);
    ASSERT_GE(before.utxos.size(), 60'000u);
    ASSERT_TRUE(chain.save_snapshot());
    std::ifstream in(dir.path() + "/snapshot.dat", std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> expected = expected_file(before);
    ASSERT_GT(expected.size(), 4u << 20);
    ASSERT_EQ(file.size(), expected.size());
    size_t first_difference = 0;
    while (first_difference < file.size() && file[first_difference] == expected[first_difference]) ++first_difference;
    EXPECT_EQ(first_difference, file.size()) << "the files part at byte " << first_difference;

    Access::treasury(chain) = TreasuryState{};
    Access::clear_tx_index(chain);
    Access::pubkey_index(chain).clear();
    std::string err;
    ASSERT_TRUE(Access::try_snapshot(chain, err)) << err;
    expect_same(derived_state(chain), before);
    ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace zelmor
