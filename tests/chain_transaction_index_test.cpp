// The chain's transaction and address indexes against the ordered maps they replaced, over random sequences
// of blocks connected and taken off again, and written out and read back as a snapshot does.
#include "chain/transaction_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zelmor {
namespace {

using Blocks = std::vector<TransactionIndex::BlockEntries>;

// The ordered maps, filled as the chain filled them: a later block wins an id; a key's list grows in order.
struct Model {
    std::map<uint256, uint32_t> txs;
    AddressIndex addresses;
    explicit Model(const Blocks& connected) {
        for (const auto& block : connected) {
            for (const uint256& txid : block.txids) txs[txid] = block.height;
            for (const auto& [key, position] : block.touches) addresses[key].push_back(block.txids[position]);
        }
    }
};

class Maker {
public:
    explicit Maker(uint64_t seed) : rng_(seed) {
        // Few keys, so that one key's records span several runs; some of other lengths, one empty.
        for (int i = 0; i < 40; ++i) {
            std::vector<uint8_t> key(20);
            for (auto& b : key) b = static_cast<uint8_t>(rng_() % 4);  // close keys: long shared prefixes
            keys_.push_back(key);
        }
        keys_.push_back({});
        keys_.push_back({1, 2, 3});
        keys_.push_back(std::vector<uint8_t>(21, 0));
        keys_.push_back(std::vector<uint8_t>(19, 0xff));
    }
    const std::vector<std::vector<uint8_t>>& keys() const { return keys_; }

    TransactionIndex::BlockEntries block(uint32_t height) {
        TransactionIndex::BlockEntries b;
        b.height = height;
        const size_t n = 1 + rng_() % 30;
        for (size_t i = 0; i < n; ++i) {
            uint256 txid;
            // Now and then an id seen before: the same transaction again in a later block.
            if (!seen_.empty() && rng_() % 25 == 0) {
                txid = seen_[rng_() % seen_.size()];
            } else {
                for (auto& byte : txid.data) byte = static_cast<uint8_t>(rng_());
                seen_.push_back(txid);
            }
            b.txids.push_back(txid);
        }
        // Each transaction touches a few distinct keys; listed in block order.
        for (uint32_t i = 0; i < n; ++i) {
            std::vector<size_t> picked;
            for (size_t k = rng_() % 4; k > 0; --k) {
                const size_t key = rng_() % keys_.size();
                if (std::find(picked.begin(), picked.end(), key) == picked.end()) picked.push_back(key);
            }
            for (size_t key : picked) b.touches.emplace_back(keys_[key], i);
        }
        return b;
    }
    uint64_t next() { return rng_(); }

private:
    std::mt19937_64 rng_;
    std::vector<std::vector<uint8_t>> keys_;
    std::vector<uint256> seen_;
};

// Connects `count` new blocks on top of `connected`.
void connect_blocks(Maker& maker, TransactionIndex& index, Blocks& connected, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        connected.push_back(maker.block(static_cast<uint32_t>(connected.size())));
        index.connect(connected.back());
    }
}

::testing::AssertionResult same_as_model(const TransactionIndex& index, const Blocks& connected, Maker& maker) {
    const Model model(connected);
    if (index.transaction_map() != model.txs) return ::testing::AssertionFailure() << "transactions differ";
    if (index.size() != model.txs.size()) return ::testing::AssertionFailure() << "size differs";
    if (index.address_map() != model.addresses) return ::testing::AssertionFailure() << "address lists differ";
    for (const auto& [txid, height] : model.txs) {
        if (index.height_of(txid) != height) return ::testing::AssertionFailure() << "height of " << txid.to_hex();
    }
    uint64_t pairs = 0;
    for (const auto& key : maker.keys()) {
        auto it = model.addresses.find(key);
        const std::vector<uint256> list = it == model.addresses.end() ? std::vector<uint256>{} : it->second;
        pairs += list.size();
        const std::vector<uint256> newest(list.rbegin(), list.rend());
        if (index.address_txids(key, 0) != newest) return ::testing::AssertionFailure() << "list of a key";
        const std::vector<uint256> first3(newest.begin(), newest.begin() + std::min<size_t>(3, newest.size()));
        if (index.address_txids(key, 3) != first3) return ::testing::AssertionFailure() << "newest three of a key";
        if (index.address_tx_count(key) != list.size()) return ::testing::AssertionFailure() << "count of a key";
    }
    if (index.address_pairs() != pairs) return ::testing::AssertionFailure() << "pair count";
    if (index.address_keys() != model.addresses.size()) return ::testing::AssertionFailure() << "key count";
    // The walks the snapshot writes: ids in order, keys in the maps' order with their lists.
    std::vector<std::pair<uint256, uint32_t>> walked_txs;
    index.for_each_transaction([&](const uint256& txid, uint32_t height) {
        walked_txs.emplace_back(txid, height);
        return true;
    });
    if (walked_txs != std::vector<std::pair<uint256, uint32_t>>(model.txs.begin(), model.txs.end()))
        return ::testing::AssertionFailure() << "transaction walk";
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint256>>> walked_keys;
    index.for_each_address([&](const std::vector<uint8_t>& key, const std::vector<uint256>& txids) {
        walked_keys.emplace_back(key, txids);
        return true;
    });
    if (walked_keys != std::vector<std::pair<std::vector<uint8_t>, std::vector<uint256>>>(model.addresses.begin(),
                                                                                          model.addresses.end()))
        return ::testing::AssertionFailure() << "address walk";
    return ::testing::AssertionSuccess();
}

// Blocks connected and taken off at random (more on than off, so the index grows past many run splits),
// checked against the maps after every step.
TEST(TransactionIndex, MatchesTheOrderedMapsThroughConnectsAndDisconnects) {
    for (const uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Maker maker(seed);
        TransactionIndex index;
        Blocks connected;
        for (int step = 0; step < 400; ++step) {
            if (!connected.empty() && maker.next() % 3 == 0) {
                ASSERT_TRUE(index.disconnect(connected.back()));
                connected.pop_back();
            } else {
                connect_blocks(maker, index, connected, 1);
            }
            if (step % 10 == 0) {
                ASSERT_TRUE(same_as_model(index, connected, maker)) << "step " << step;
            }
        }
        ASSERT_TRUE(same_as_model(index, connected, maker));
        while (!connected.empty()) {
            ASSERT_TRUE(index.disconnect(connected.back()));
            connected.pop_back();
        }
        EXPECT_TRUE(same_as_model(index, connected, maker));
        EXPECT_EQ(index.size(), 0u);
    }
}

// Only the block connected last can be taken off; any other leaves the index as it was.
TEST(TransactionIndex, DisconnectRefusesAnyButTheLastBlock) {
    Maker maker(7);
    TransactionIndex index;
    Blocks connected;
    connect_blocks(maker, index, connected, 5);
    EXPECT_FALSE(index.disconnect(connected[2]));
    TransactionIndex::BlockEntries other = maker.block(4);
    EXPECT_FALSE(index.disconnect(other));
    EXPECT_TRUE(same_as_model(index, connected, maker));
}

// The newest N of a key and its count, for lists of every size around the asked N: each transaction touches
// the key and a neighbour that differs from it in the last byte only, so the two lists interleave. Checked as
// the list grows block by block, as it shrinks again, and after a load of the same lists.
TEST(TransactionIndex, NewestAndCountMatchTheListForEverySizeAndAsk) {
    const std::vector<uint8_t> key(20, 0x5a);
    std::vector<uint8_t> neighbour = key;
    neighbour.back() = 0x5b;
    // 5,000: the records cross the storage's chunk edges, growing and shrinking.
    for (const uint32_t size : {0u, 1u, 2u, 10u, 11u, 5'000u}) {
        SCOPED_TRACE(size);
        TransactionIndex index;
        Blocks connected;
        std::vector<uint256> list;  // the key's, in chain order
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            ASSERT_EQ(index.address_tx_count(key), list.size());
            const uint64_t held = list.size();
            for (const uint64_t ask : {uint64_t{0}, uint64_t{1}, uint64_t{10}, uint64_t{11}, held, held + 1}) {
                const size_t n = ask == 0 ? list.size() : std::min<size_t>(ask, list.size());
                const std::vector<uint256> newest(list.rbegin(), list.rbegin() + static_cast<std::ptrdiff_t>(n));
                ASSERT_EQ(index.address_txids(key, ask), newest) << "ask " << ask;
            }
        };
        // Three transactions a block: the first touches both keys, the second the neighbour, the third the key.
        for (uint32_t h = 0; list.size() < size; ++h) {
            TransactionIndex::BlockEntries b;
            b.height = h;
            for (uint32_t i = 0; i < 3; ++i) b.txids.push_back(uint256(uint64_t{h} * 3 + i + 1));
            b.touches = {{key, 0}, {neighbour, 0}, {neighbour, 1}};
            list.push_back(b.txids[0]);
            if (list.size() < size) {
                b.touches.emplace_back(key, 2);
                list.push_back(b.txids[2]);
            }
            index.connect(b);
            connected.push_back(b);
        }
        check("grown");
        if (size == 0) {
            EXPECT_EQ(index.address_keys(), 0u);
        }

        TransactionIndex loaded;
        index.for_each_address([&](const std::vector<uint8_t>& k, const std::vector<uint256>& txids) {
            loaded.load_address(k, txids);
            return true;
        });
        std::swap(index, loaded);
        check("loaded");
        std::swap(index, loaded);
        // A copy answers the same, and goes its own way.
        TransactionIndex copy = index;
        std::swap(index, copy);
        check("copied");
        std::swap(index, copy);
        if (!connected.empty()) {
            ASSERT_TRUE(copy.disconnect(connected.back()));
        }

        while (!connected.empty()) {
            ASSERT_TRUE(index.disconnect(connected.back()));
            for (const auto& touch : connected.back().touches) {
                if (touch.first == key) list.pop_back();
            }
            connected.pop_back();
            if (connected.size() % 397 == 0) check("shrunk");
        }
        check("empty");
        EXPECT_EQ(index.address_keys(), 0u);
        EXPECT_EQ(index.address_pairs(), 0u);
    }
}

// What the snapshot writes, read back into an empty index in bulk, is the same index; blocks then
// connected on top land after the loaded lists.
TEST(TransactionIndex, SnapshotWalksReadBackTheSameIndex) {
    Maker maker(13);
    TransactionIndex index;
    Blocks connected;
    connect_blocks(maker, index, connected, 120);
    // A walk given up by its poll (a snapshot giving way to a block) stops in its sort, before its first
    // record, and leaves the index as it was: the walks below read all of it.
    struct GaveWay {};
    const std::function<void()> give_way = [] { throw GaveWay{}; };
    int calls = 0;
    EXPECT_THROW(index.for_each_transaction([&](const uint256&, uint32_t) { return ++calls > 0; }, give_way), GaveWay);
    EXPECT_THROW(index.for_each_address([&](const std::vector<uint8_t>&, const std::vector<uint256>&) { return ++calls > 0; },
                                        give_way),
                 GaveWay);
    EXPECT_EQ(calls, 0);
    TransactionIndex loaded;
    index.for_each_transaction([&](const uint256& txid, uint32_t height) {
        loaded.load_transaction(txid, height);
        return true;
    });
    index.for_each_address([&](const std::vector<uint8_t>& key, const std::vector<uint256>& txids) {
        loaded.load_address(key, txids);
        return true;
    });
    ASSERT_TRUE(same_as_model(loaded, connected, maker));
    connect_blocks(maker, loaded, connected, 40);
    EXPECT_TRUE(same_as_model(loaded, connected, maker));
    // A copy is a separate index.
    TransactionIndex copy = loaded;
    copy.connect(maker.block(160));
    EXPECT_TRUE(same_as_model(loaded, connected, maker));
    // Blocks connected after the load come off again down to the loaded lists.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(loaded.disconnect(connected.back()));
        connected.pop_back();
    }
    EXPECT_TRUE(same_as_model(loaded, connected, maker));
}

// The loads in batches, as the start-up makes them, give the index the loads one record at a time give:
// batches of one, of a few and of everything, on tables sized ahead or not, a key listed twice in one batch
// (its lists appended in order) and an id the transactions do not hold.
TEST(TransactionIndex, BatchedLoadsMatchTheLoadsOneByOne) {
    Maker maker(17);
    TransactionIndex index;
    Blocks connected;
    connect_blocks(maker, index, connected, 150);
    std::vector<std::pair<uint256, uint32_t>> txs;
    index.for_each_transaction([&](const uint256& txid, uint32_t height) {
        txs.emplace_back(txid, height);
        return true;
    });
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint256>>> lists;
    index.for_each_address([&](const std::vector<uint8_t>& key, const std::vector<uint256>& txids) {
        lists.emplace_back(key, txids);
        return true;
    });
    uint256 unknown;
    unknown.data[5] = 0xAB;
    // The first key again at the end, with an id no record holds between two it has.
    lists.push_back({lists.front().first, {lists.front().second.back(), unknown, lists.front().second.front()}});

    // Loaded one by one: the lists in order, and with the first key again at the end.
    TransactionIndex in_order, repeated;
    for (const auto& [txid, height] : txs) in_order.load_transaction(txid, height);
    for (size_t i = 0; i + 1 < lists.size(); ++i) in_order.load_address(lists[i].first, lists[i].second);
    for (const auto& [txid, height] : txs) repeated.load_transaction(txid, height);
    for (const auto& [key, txids] : lists) repeated.load_address(key, txids);

    // repeat: the first key's list again at the end.
    struct Case {
        size_t batch;
        bool reserved;
        bool repeat;
    };
    for (const Case c : {Case{1, false, true}, Case{3, true, true}, Case{7, false, false}, Case{100'000, true, true},
                         Case{100'000, true, false}}) {
        SCOPED_TRACE(std::to_string(c.batch) + (c.repeat ? " repeat" : ""));
        TransactionIndex one_by_one = c.repeat ? repeated : in_order;
        const size_t loaded_lists = c.repeat ? lists.size() : lists.size() - 1;
        TransactionIndex batched;
        if (c.reserved) batched.reserve(txs.size(), lists.size());
        std::vector<std::pair<uint256, uint32_t>> records;
        for (size_t i = 0; i < txs.size(); ++i) {
            records.push_back(txs[i]);
            if (records.size() == c.batch || i + 1 == txs.size()) {
                batched.load_transactions(records);
                records.clear();
            }
        }
        TransactionIndex::AddressLists gathered;
        for (size_t i = 0; i < loaded_lists; ++i) {
            gathered.add_key(lists[i].first);
            gathered.txids.insert(gathered.txids.end(), lists[i].second.begin(), lists[i].second.end());
            if (gathered.size == c.batch || i + 1 == loaded_lists) {
                batched.load_addresses(gathered);
                gathered.clear();
            }
        }
        EXPECT_EQ(batched.transaction_map(), one_by_one.transaction_map());
        EXPECT_EQ(batched.address_map(), one_by_one.address_map());
        EXPECT_EQ(batched.address_pairs(), one_by_one.address_pairs());
        EXPECT_EQ(batched.address_keys(), one_by_one.address_keys());
        EXPECT_FALSE(batched.height_of(unknown).has_value());
        for (const auto& key : maker.keys()) {
            EXPECT_EQ(batched.address_txids(key, 0), one_by_one.address_txids(key, 0));
            EXPECT_EQ(batched.address_tx_count(key), one_by_one.address_tx_count(key));
        }
        // Blocks connected on top and taken off again find the same state in both.
        Blocks more = connected;
        Maker later(99);
        connect_blocks(later, batched, more, 30);
        for (size_t i = connected.size(); i < more.size(); ++i) one_by_one.connect(more[i]);
        EXPECT_EQ(batched.address_map(), one_by_one.address_map());
        for (size_t i = more.size(); i-- > connected.size();) {
            ASSERT_TRUE(batched.disconnect(more[i]));
            ASSERT_TRUE(one_by_one.disconnect(more[i]));
        }
        EXPECT_EQ(batched.address_map(), one_by_one.address_map());
        EXPECT_EQ(batched.transaction_map(), one_by_one.transaction_map());
    }
}

// An id an address list names that the transactions do not hold is listed for its key all the same, and
// its height stays unknown (as the ordered maps had it).
TEST(TransactionIndex, ListedIdWithoutATransactionRecord) {
    TransactionIndex index;
    uint256 known, unknown;
    known.data[0] = 1;
    unknown.data[0] = 2;
    index.load_transaction(known, 5);
    const std::vector<uint8_t> key(20, 7);
    index.load_address(key, {unknown, known});
    EXPECT_EQ(index.address_txids(key, 0), (std::vector<uint256>{known, unknown}));
    EXPECT_EQ(index.height_of(known), 5u);
    EXPECT_FALSE(index.height_of(unknown).has_value());
    EXPECT_EQ(index.size(), 1u);
}

// The id and key tables through many growth steps (tens of thousands of ids and keys, blocks of up to 400
// transactions, so that blocks land before, during and after each step), blocks now and then taken off
// again, against hash-map models: after every block the ids of the last blocks, samples of all ids and
// keys and ids never added; every few blocks every id and key. A copy made part-way answers alone for what
// it held.
TEST(TransactionIndex, GrowthKeepsEveryAnswerOfTheHashMapModel) {
    std::mt19937_64 rng(29);
    auto random_id = [&] {
        uint256 id;
        for (auto& b : id.data) b = static_cast<uint8_t>(rng());
        return id;
    };
    std::vector<std::vector<uint8_t>> keys;
    std::unordered_map<uint256, std::vector<uint32_t>> heights;  // every height an id was connected at
    std::unordered_map<std::string, std::vector<uint256>> lists;  // key bytes -> its transactions in order
    std::vector<uint256> ids;                                     // every id ever connected
    Blocks connected;
    TransactionIndex index;
    size_t held = 0;

    auto key_text = [](const std::vector<uint8_t>& key) { return std::string(key.begin(), key.end()); };
    auto check_id = [&](const TransactionIndex& ix, const uint256& id) -> ::testing::AssertionResult {
        auto it = heights.find(id);
        const std::optional<uint32_t> want =
            it == heights.end() || it->second.empty() ? std::nullopt : std::optional<uint32_t>(it->second.back());
        if (ix.height_of(id) != want) return ::testing::AssertionFailure() << "height of " << id.to_hex();
        return ::testing::AssertionSuccess();
    };
    auto check_key = [&](const TransactionIndex& ix, const std::vector<uint8_t>& key) -> ::testing::AssertionResult {
        auto it = lists.find(key_text(key));
        const std::vector<uint256> none;
        const std::vector<uint256>& list = it == lists.end() ? none : it->second;
        if (ix.address_tx_count(key) != list.size()) return ::testing::AssertionFailure() << "count of a key";
        std::vector<uint256> newest(list.rbegin(), list.rbegin() + std::min<size_t>(2, list.size()));
        if (ix.address_txids(key, 2) != newest) return ::testing::AssertionFailure() << "newest two of a key";
        return ::testing::AssertionSuccess();
    };
    auto check = [&](const TransactionIndex& ix, bool everything) -> ::testing::AssertionResult {
        if (ix.size() != held) return ::testing::AssertionFailure() << ix.size() << " ids, not " << held;
        for (size_t i = 0; i < (everything ? ids.size() : 64); ++i)
            if (auto r = check_id(ix, everything ? ids[i] : ids[rng() % ids.size()]); !r) return r;
        for (size_t i = 0; i < (everything ? keys.size() : 16); ++i)
            if (auto r = check_key(ix, everything ? keys[i] : keys[rng() % keys.size()]); !r) return r;
        for (int i = 0; i < 16; ++i)
            if (ix.contains(random_id())) return ::testing::AssertionFailure() << "an id never added is found";
        for (size_t b = connected.size() >= 3 ? connected.size() - 3 : 0; b < connected.size(); ++b)
            for (const uint256& id : connected[b].txids)
                if (auto r = check_id(ix, id); !r) return r;
        return ::testing::AssertionSuccess();
    };
    auto connect = [&] {
        TransactionIndex::BlockEntries block;
        block.height = static_cast<uint32_t>(connected.size());
        const size_t n = 1 + rng() % 400;
        std::unordered_set<uint256> in_block;
        for (uint32_t i = 0; i < n; ++i) {
            // Now and then the same transaction again in a later block.
            const uint256 id = !ids.empty() && rng() % 50 == 0 ? ids[rng() % ids.size()] : random_id();
            if (!in_block.insert(id).second) continue;
            block.txids.push_back(id);
            // Mostly a new key, so that the key table grows too.
            if (keys.empty() || rng() % 3 != 0) {
                keys.emplace_back(20);
                for (auto& b : keys.back()) b = static_cast<uint8_t>(rng());
            }
            block.touches.emplace_back(keys[keys.size() - 1 - rng() % std::min<size_t>(keys.size(), 100)],
                                       static_cast<uint32_t>(block.txids.size() - 1));
        }
        index.connect(block);
        for (const uint256& id : block.txids) {
            auto& h = heights[id];
            if (h.empty()) {
                ids.push_back(id);
                ++held;
            }
            h.push_back(block.height);
        }
        for (const auto& [key, position] : block.touches) lists[key_text(key)].push_back(block.txids[position]);
        connected.push_back(std::move(block));
    };
    auto disconnect = [&] {
        const TransactionIndex::BlockEntries& block = connected.back();
        ASSERT_TRUE(index.disconnect(block));
        for (const uint256& id : block.txids) {
            auto& h = heights[id];
            h.pop_back();
            if (h.empty()) --held;
        }
        for (const auto& [key, position] : block.touches) lists[key_text(key)].pop_back();
        connected.pop_back();
    };

    std::optional<TransactionIndex> copy;
    std::unordered_map<uint256, uint32_t> at_copy;  // what the index held when copied
    for (int step = 0; held < 30'000; ++step) {
        if (!connected.empty() && rng() % 5 == 0) {
            disconnect();
            if (HasFatalFailure()) return;
        } else {
            connect();
        }
        ASSERT_TRUE(check(index, step % 15 == 0)) << "step " << step << ", " << held << " ids";
        if (!copy && held > 15'000) {
            copy.emplace(index);
            for (const auto& [id, h] : heights)
                if (!h.empty()) at_copy[id] = h.back();
            ASSERT_TRUE(check(*copy, true));
        }
    }
    ASSERT_TRUE(check(index, true));
    // The copy still holds the ids it was made with, and none added since.
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->size(), at_copy.size());
    for (const auto& [id, h] : at_copy) ASSERT_EQ(copy->height_of(id), h);
    for (size_t b = connected.size() - 3; b < connected.size(); ++b)
        for (const uint256& id : connected[b].txids)
            ASSERT_TRUE(at_copy.count(id) || !copy->contains(id));
    // Taken off again to nothing, through the shrinking steps.
    while (!connected.empty()) {
        disconnect();
        if (HasFatalFailure()) return;
        if (connected.size() % 10 == 0) {
            ASSERT_TRUE(check(index, false)) << connected.size() << " blocks left";
        }
    }
    EXPECT_EQ(index.size(), 0u);
}

}  // namespace
}  // namespace zelmor
