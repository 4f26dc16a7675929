// The answers of the unspent set's address queries as a walk over every entry gives them, for comparing the
// set's own (indexed) answers against.
#pragma once

#include "core/amount.h"
#include "core/utxo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace zelmor::test {

// Byte-wise lexicographic order, the same as std::less on the vectors.
struct KeyHashLess {
    bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

// Every key hash the set's entries pay, plus `extra` (keys nothing may pay): balance, count and the outputs
// in order must be exactly what filtering get_all() by TxOut::get_pubkey_hash gives. `checked` counts the
// key hashes compared.
inline ::testing::AssertionResult address_queries_match_walk(const UTXOSet& set,
                                                             const std::vector<std::vector<uint8_t>>& extra = {},
                                                             size_t* checked = nullptr) {
    std::map<std::vector<uint8_t>, std::vector<std::pair<OutPoint, TxOut>>, KeyHashLess> by_key;
    for (auto& entry : set.get_all()) by_key[entry.second.get_pubkey_hash()].push_back(entry);
    for (const auto& key : extra) by_key[key];
    by_key[{}];
    for (const auto& [key, want] : by_key) {
        const auto got = set.get_utxos_for_address(key);
        SaturatingSum balance;
        for (const auto& entry : want) balance.add(entry.second.value);
        auto failure = [&](const char* what) {
            return ::testing::AssertionFailure() << what << " differs for a key hash of " << key.size()
                                                 << " bytes (" << want.size() << " entries by the walk, "
                                                 << got.size() << " by the index)";
        };
        if (got.size() != want.size()) return failure("the output list");
        for (size_t i = 0; i < got.size(); ++i) {
            if (!(got[i].first == want[i].first) || got[i].second.serialize() != want[i].second.serialize() ||
                got[i].second.pubkey_hash != want[i].second.pubkey_hash) {
                return failure("an output or its place");
            }
        }
        if (set.get_balance(key) != balance.value()) return failure("the balance");
        if (set.count_for_address(key) != want.size()) return failure("the count");
    }
    if (checked) *checked = by_key.size();
    return ::testing::AssertionSuccess();
}

}  // namespace zelmor::test
