// Ready-made node answers for wallet tests, over the stand-in node of support/fake_node.h.
// The node's handlers run on its own thread; what they record is guarded here.
#pragma once

#include "core/transaction.h"
#include "support/fake_node.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelmor::test {

// A JSON array of `items`, as the node lists them.
inline rpc::JsonValue array_of(std::vector<rpc::JsonValue> items) {
    rpc::JsonValue list;
    list.type = rpc::JsonValue::kArray;
    for (rpc::JsonValue& i : items) list.push_back(std::move(i));
    return list;
}

struct UtxoEntry {
    uint256 txid;
    uint32_t vout = 0;
    int64_t value = 0;
};

class WalletNode {
public:
    WalletNode() = default;
    WalletNode(const WalletNode&) = delete;
    WalletNode& operator=(const WalletNode&) = delete;

    uint16_t port() const { return node_.port(); }
    void on(const std::string& method, FakeNode::Handler handler) { node_.on(method, std::move(handler)); }
    std::vector<std::string> methods_called() const { return node_.calls(); }

    void set_block_count(int64_t height);
    // getbestblockhash and getblock: the chain's last block, of the time `clock` gives when asked (a
    // refund's time lock is checked against it).
    void set_tip_time(std::function<int64_t()> clock);
    void set_balance(int64_t units);
    void set_utxos(const std::vector<UtxoEntry>& utxos);
    // getpubkeyforaddress: the key's hex for `address`, null for any other address.
    void set_public_key(const std::string& address, const std::vector<uint8_t>& key);
    void set_transactions(const rpc::JsonValue& list);
    // sendrawtransaction answers {"accepted": accept} and keeps every transaction offered.
    void set_accept_transactions(bool accept);
    std::vector<Transaction> sent_transactions() const;

    // getrawmempool, getmempooltransactions and gettransaction answered from the ids this node holds:
    // in its pool or on its chain (one confirmation); any other id is "Transaction not found".
    // Transactions accepted from now on go to `accepted_go`.
    enum class Place { pool, chain };
    void track_places(Place accepted_go);
    void put(const uint256& txid, Place where);
    // gettransaction of an id on the chain gives these bytes as "hex" (sent ones are known).
    void know(const Transaction& tx);
    // An unspent output of `value` units paying `to`, from a transaction on this node's chain (whose
    // bytes it gives), with an empty list of the address's transactions: a coin that exists.
    UtxoEntry coin_on_chain(const std::string& to, int64_t value);
    // Forgets every pooled transaction, as a restarted node does.
    void empty_pool();
    // Forgets one transaction wherever this node holds it (its block left the chain, and no pool took it).
    void drop(const uint256& txid);

private:
    mutable std::mutex mutex_;
    std::vector<Transaction> sent_;
    bool tracking_ = false;
    Place accepted_go_ = Place::pool;
    std::set<uint256> pool_;
    std::set<uint256> chain_;
    std::map<uint256, Transaction> known_;
    FakeNode node_;  // last member: its thread stops before the rest goes
};

}  // namespace zelmor::test
