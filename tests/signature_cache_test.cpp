/*
 * Checks SignatureCache, which remembers successful signature checks under a single entry derived
 * from the digest, the signature and the public key. verify answers a stored entry without the
 * curve check and stores an entry only when the curve check succeeds, so a failed check is never
 * remembered; entry_for, contains, insert, size and clear expose that state directly. The cache
 * holds at most its capacity and evicts the oldest entries first.
 * Transaction::verify_all_signatures goes through the process-wide shared() cache, with entries
 * built from the PrecomputedSignatureHash of each input, and concurrent verify, insert and clear
 * must keep both the verdicts and the bound.
 */
#include "core/signature_cache.h"

#include "core/crypto.h"
#include "core/signature_hasher.h"
#include "core/transaction.h"
#include "support/tx_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zelmor {
namespace {

using test::key_hash;
using test::private_key;
using test::public_key;

// One signature check: the digest that was signed, the signature over it and the key to check it
// against.
struct Check {
    uint256 hash;
    std::vector<uint8_t> signature;
    std::vector<uint8_t> pubkey;
};

// The digest is 32 copies of hash_fill and the signature is deterministic, so the same arguments
// always give the same Check and the same cache entry.
Check signed_check(uint8_t hash_fill, uint8_t key_fill) {
    Check c;
    c.hash = uint256(std::vector<uint8_t>(32, hash_fill));
    c.signature = crypto::sign_message_deterministic(c.hash.to_bytes(), private_key(key_fill));
    c.pubkey = public_key(key_fill);
    return c;
}

TEST(SignatureCache, HitGivesTheSameVerdictAndEveryChangedPartMisses) {
    SignatureCache cache;
    const Check good = signed_check(0x11, 1);
    // The first verify runs the curve check, succeeds and stores the entry that entry_for computes
    // from the same three parts.
    ASSERT_TRUE(cache.verify(good.hash, good.signature, good.pubkey));
    const uint256 entry = SignatureCache::entry_for(good.hash, good.signature, good.pubkey);
    EXPECT_TRUE(cache.contains(entry));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.verify(good.hash, good.signature, good.pubkey));
    // The second verify is a hit, so the size stays at 1.
    EXPECT_EQ(cache.size(), 1u);

    struct Case {
        std::string name;
        Check check;
    };
    std::vector<Case> cases;
    // Copies good, applies one edit and records it under a name, so each case differs from the
    // stored check in exactly one way.
    auto changed = [&](const std::string& name, auto&& edit) {
        Check c = good;
        edit(c);
        cases.push_back({name, c});
    };
    changed("digest", [](Check& c) { c.hash.data[31] ^= 0x01; });
    changed("signature byte", [](Check& c) { c.signature[c.signature.size() / 2] ^= 0x01; });
    changed("signature of another key", [](Check& c) {
        c.signature = crypto::sign_message_deterministic(c.hash.to_bytes(), private_key(2));
    });
    changed("signature with a byte added", [](Check& c) { c.signature.push_back(0x00); });
    changed("empty signature", [](Check& c) { c.signature.clear(); });
    changed("another key", [](Check& c) { c.pubkey = public_key(2); });
    changed("key byte", [](Check& c) { c.pubkey[5] ^= 0x01; });
    changed("truncated key", [](Check& c) { c.pubkey.pop_back(); });
    // The signature and key are length-separated: moving a byte across the boundary is
    // another entry.
    changed("byte moved from key to signature", [](Check& c) {
        c.signature.push_back(c.pubkey.front());
        c.pubkey.erase(c.pubkey.begin());
    });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(cache.contains(SignatureCache::entry_for(c.check.hash, c.check.signature,
                                                              c.check.pubkey)));
        // Checking twice shows that the first failure was not stored and turned into a hit on the
        // second call.
        EXPECT_FALSE(cache.verify(c.check.hash, c.check.signature, c.check.pubkey));
        EXPECT_FALSE(cache.verify(c.check.hash, c.check.signature, c.check.pubkey));
        EXPECT_EQ(cache.size(), 1u) << "a failed check was stored";
    }
    EXPECT_TRUE(cache.verify(good.hash, good.signature, good.pubkey));
}

// A stored entry is believed without the curve check: this is why only checks that
// succeeded may ever be stored.
TEST(SignatureCache, StoredEntryAnswersWithoutTheCurveCheck) {
    SignatureCache cache;
    // The two-byte signature cannot pass the curve check, so verify must refuse it and store
    // nothing.
    const Check forged{uint256(uint64_t{7}), {0x30, 0x00}, public_key(1)};
    EXPECT_FALSE(cache.verify(forged.hash, forged.signature, forged.pubkey));
    EXPECT_EQ(cache.size(), 0u);
    cache.insert(SignatureCache::entry_for(forged.hash, forged.signature, forged.pubkey));
    // After the entry is inserted by hand, verify accepts the same forged check: a stored entry is
    // never checked again.
    EXPECT_TRUE(cache.verify(forged.hash, forged.signature, forged.pubkey));
    cache.clear();
    EXPECT_FALSE(cache.verify(forged.hash, forged.signature, forged.pubkey));
}

TEST(SignatureCache, StaysWithinItsBoundAndTheOldestLeavesFirst) {
    // With capacity 3, inserting 1 to 10 in order must leave only 8, 9 and 10.
    SignatureCache cache(3);
    for (uint64_t i = 1; i <= 10; ++i) {
        cache.insert(uint256(i));
        EXPECT_LE(cache.size(), 3u);
    }
    for (uint64_t i = 1; i <= 7; ++i) EXPECT_FALSE(cache.contains(uint256(i))) << i;
    for (uint64_t i = 8; i <= 10; ++i) EXPECT_TRUE(cache.contains(uint256(i))) << i;

    // Storing an entry again neither evicts nor counts twice.
    cache.insert(uint256(uint64_t{9}));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.contains(uint256(uint64_t{8})));
    // 8 is the oldest of 8, 9 and 10, so inserting 11 evicts it.
    cache.insert(uint256(uint64_t{11}));
    EXPECT_FALSE(cache.contains(uint256(uint64_t{8})));
    EXPECT_TRUE(cache.contains(uint256(uint64_t{11})));

    // Capacity 0 still gives the right verdict from the curve check but keeps nothing.
    SignatureCache none(0);
    const Check good = signed_check(0x22, 3);
    EXPECT_TRUE(none.verify(good.hash, good.signature, good.pubkey));
    EXPECT_EQ(none.size(), 0u);

    // shared() is the instance that transaction verification uses, sized at DEFAULT_CAPACITY.
    EXPECT_EQ(SignatureCache::shared().capacity(), SignatureCache::DEFAULT_CAPACITY);
}

// Two inputs spending outputs of keys 1 and 2, signed.
struct SignedPair {
    // The transaction spending both coins, and the outputs it spends keyed by their outpoints.
    Transaction tx;
    std::map<OutPoint, TxOut> spent;

    SignedPair() {
        tx.timestamp = 1'700'000'000;
        for (const auto& [point, out] : {test::coin(0x0A, 0, 70'000, 1), test::coin(0x0B, 3, 50'000, 2)}) {
            TxIn in;
            in.prevout = point;
            tx.inputs.push_back(in);
            spent[point] = out;
        }
        tx.outputs = {TxOut(100'000, key_hash(3))};
        // Each input is signed against the locking script of the key that owns its coin.
        tx.sign_input(0, private_key(1), Script::create_p2pkh_output(key_hash(1)));
        tx.sign_input(1, private_key(2), Script::create_p2pkh_output(key_hash(2)));
    }
};

// The entries the interpreter looks up for each pay-to-public-key-hash input of `tx`,
// with the given spent outputs' scripts as script code.
std::vector<uint256> entries_of(const Transaction& tx, const std::vector<Script>& script_codes) {
    // The hashes are computed once for the whole transaction, then taken per input with its own
    // script code.
    const PrecomputedSignatureHash sighash(tx);
    std::vector<uint256> entries;
    for (size_t i = 0; i < tx.inputs.size(); ++i) {
        std::vector<uint8_t> signature = tx.inputs[i].signature;
        // An unsigned input gives no entry, so the result can be shorter than the inputs.
        if (signature.empty()) continue;
        // The last signature byte is the hash type; it selects the hash and is removed before the
        // entry is formed.
        const uint8_t hash_type = signature.back();
        signature.pop_back();
        const uint256 hash = sighash.hash(i, script_codes[i], static_cast<SigHashType>(hash_type));
        entries.push_back(SignatureCache::entry_for(hash, signature, tx.inputs[i].pubkey));
    }
    return entries;
}

TEST(SignatureCache, TransactionVerificationFillsTheSharedCacheAndAnyChangedByteMisses) {
    SignatureCache& cache = SignatureCache::shared();
    // The shared cache lives for the whole process, so it is emptied to make the size checks count
    // only this test's entries.
    cache.clear();
    const SignedPair pair;
    const std::vector<Script> codes = {Script::create_p2pkh_output(key_hash(1)),
                                       Script::create_p2pkh_output(key_hash(2))};
    ASSERT_TRUE(pair.tx.verify_all_signatures(pair.spent));
    const std::vector<uint256> original = entries_of(pair.tx, codes);
    ASSERT_EQ(original.size(), 2u);
    EXPECT_TRUE(cache.contains(original[0]));
    EXPECT_TRUE(cache.contains(original[1]));
    EXPECT_EQ(cache.size(), 2u);
    // Both entries are stored by now, so this verification is answered from the cache.
    EXPECT_TRUE(pair.tx.verify_all_signatures(pair.spent));  // answered from the cache

    // The script code is committed too: the same transaction checked against another
    // locking script is another entry.
    {
        const Script other = Script::create_p2pkh_output(key_hash(4));
        // A different script code changes each input's hash and so its entry.
        const std::vector<uint256> entries = entries_of(pair.tx, {other, other});
        EXPECT_FALSE(cache.contains(entries[0]));
        EXPECT_FALSE(cache.contains(entries[1]));
    }

    // Every single-byte change of the wire form that still parses gives at least one input
    // an entry never stored, and the verification refuses it without storing anything.
    const std::vector<uint8_t> wire = pair.tx.serialize();
    ::testing::internal::CaptureStderr();
    size_t parsed = 0;
    for (size_t pos = 0; pos < wire.size(); ++pos) {
        std::vector<uint8_t> bytes = wire;
        // Flipping the lowest bit of one byte at a time gives every single-position change of the
        // wire form.
        bytes[pos] ^= 0x01;
        Transaction changed;
        try {
            changed = Transaction::deserialize(bytes);
        } catch (const std::exception&) {
            continue;
        }
        ++parsed;
        const std::vector<uint256> entries = entries_of(changed, codes);
        bool any_new = false;
        for (const uint256& e : entries) any_new = any_new || !cache.contains(e);
        EXPECT_TRUE(any_new) << "byte " << pos;
        EXPECT_FALSE(changed.verify_all_signatures(pair.spent)) << "byte " << pos;
    }
    ::testing::internal::GetCapturedStderr();
    // More than half the changes must parse, so the loop checks a real number of cases.
    EXPECT_GT(parsed, wire.size() / 2);
    // None of the rejected variants may have added an entry, so only the two original entries
    // remain.
    EXPECT_EQ(cache.size(), 2u) << "a failed check was stored";
}

TEST(SignatureCache, ConcurrentUseGivesTheRightVerdicts) {
    // Small enough that eviction runs all the time.
    SignatureCache cache(16);
    std::vector<Check> good;
    // Six distinct digests signed by keys 1, 2 and 3 in turn.
    for (uint8_t i = 0; i < 6; ++i) good.push_back(signed_check(static_cast<uint8_t>(0x40 + i), 1 + i % 3));
    std::vector<Check> bad = good;
    // Flipping the top bit of the first digest byte makes every signature in bad fail the curve
    // check.
    for (Check& c : bad) c.hash.data[0] ^= 0x80;

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                // Each thread walks the checks from a different starting point, so threads verify
                // different checks at the same time.
                const size_t k = static_cast<size_t>(round + t) % good.size();
                if (!cache.verify(good[k].hash, good[k].signature, good[k].pubkey)) ++wrong;
                // Thread t checks a bad signature in every fourth round, when round % 4 equals t.
                if (round % 4 == t) {
                    if (cache.verify(bad[k].hash, bad[k].signature, bad[k].pubkey)) ++wrong;
                }
                // The thread number in the upper 32 bits keeps each thread's filler entries
                // distinct from every other thread's.
                for (uint64_t n = 0; n < 8; ++n) cache.insert(uint256(uint64_t(t) << 32 | (round * 8 + n)));
                // Read while other threads insert, the size must still never exceed the capacity.
                if (cache.size() > cache.capacity()) ++wrong;
                // Thread 0 empties the cache in rounds 9, 19, 29 and 39 while the others keep
                // using it.
                if (t == 0 && round % 10 == 9) cache.clear();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.size(), 16u);
    // No failed check may have been stored at any point, including during evictions and clears.
    for (const Check& c : bad) {
        EXPECT_FALSE(cache.contains(SignatureCache::entry_for(c.hash, c.signature, c.pubkey)));
    }
}

}  // namespace
}  // namespace zelmor
