/*
 * Installs canned JSON-RPC answers on the fake node, one helper per method, each capturing its
 * answer when it is set. Handlers run on the node's thread, so the sent list, the pool and chain
 * id sets and the known transactions are touched only under mutex_. sendrawtransaction records
 * every offered transaction. Once track_places turns tracking on, it also files accepted ones in
 * the pool or on the chain, and mempool and transaction queries are then answered from those sets.
 */
#include "support/wallet_node.h"

#include "core/crypto.h"

#include <stdexcept>

namespace zelmor::test {

void WalletNode::set_block_count(int64_t height) {
    on("getblockcount", [height](const rpc::JsonValue&) { return rpc::JsonValue(height); });
}

void WalletNode::set_tip_time(std::function<int64_t()> clock) {
    // Every tip answer uses the same fixed 64-character hash; only the block's time varies, read
    // from the clock at each getblock call.
    const std::string tip(64, 'c');
    on("getbestblockhash", [tip](const rpc::JsonValue&) { return rpc::JsonValue(tip); });
    on("getblock", [tip, clock = std::move(clock)](const rpc::JsonValue&) {
        rpc::JsonValue block;
        block.set("hash", rpc::JsonValue(tip));
        block.set("time", rpc::JsonValue(clock()));
        return block;
    });
}

void WalletNode::set_balance(int64_t units) {
    on("getbalance", [units](const rpc::JsonValue&) {
        rpc::JsonValue r;
        r.set("balance_satoshis", rpc::JsonValue(units));
        return r;
    });
}

void WalletNode::set_utxos(const std::vector<UtxoEntry>& utxos) {
    on("getutxos", [utxos](const rpc::JsonValue&) {
        rpc::JsonValue list;
        list.type = rpc::JsonValue::kArray;
        for (const UtxoEntry& u : utxos) {
            rpc::JsonValue item;
            item.set("txid", rpc::JsonValue(u.txid.to_hex()));
            item.set("vout", rpc::JsonValue(u.vout));
            item.set("value", rpc::JsonValue(u.value));
            list.push_back(std::move(item));
        }
        return list;
    });
}

void WalletNode::set_public_key(const std::string& address, const std::vector<uint8_t>& key) {
    const std::string hex = crypto::bytes_to_hex(key);
    on("getpubkeyforaddress", [address, hex](const rpc::JsonValue& params) {
        // Any other address gets a default-constructed JsonValue in place of the key.
        if (params.get("address").string_value == address) return rpc::JsonValue(hex);
        return rpc::JsonValue();
    });
}

void WalletNode::set_transactions(const rpc::JsonValue& list) {
    on("listtransactions", [list](const rpc::JsonValue&) { return list; });
}

void WalletNode::set_accept_transactions(bool accept) {
    on("sendrawtransaction", [this, accept](const rpc::JsonValue& params) {
        // The transaction is recorded and made known whether or not accept is true; only placing
        // its id depends on accept and tracking.
        Transaction tx = Transaction::deserialize(crypto::hex_to_bytes(params.get("hex").string_value));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // For example, with tracking on and accepted_go_ set to pool, an accepted id lands in
            // pool_ and then appears in getrawmempool.
            if (tracking_ && accept) (accepted_go_ == Place::pool ? pool_ : chain_).insert(tx.get_txid());
            known_[tx.get_txid()] = tx;
            sent_.push_back(std::move(tx));
        }
        rpc::JsonValue r;
        r.set("accepted", rpc::JsonValue(accept));
        return r;
    });
}

std::vector<Transaction> WalletNode::sent_transactions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void WalletNode::track_places(Place accepted_go) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tracking_ = true;
        accepted_go_ = accepted_go;
    }
    on("getrawmempool", [this](const rpc::JsonValue&) {
        std::lock_guard<std::mutex> lock(mutex_);
        rpc::JsonValue list;
        list.type = rpc::JsonValue::kArray;
        for (const uint256& id : pool_) list.push_back(rpc::JsonValue(id.to_hex()));
        return list;
    });
    on("getmempooltransactions", [this](const rpc::JsonValue& params) {
        // The requested ids are the first element of the params array; missing or empty params
        // give an empty reply list.
        const rpc::JsonValue ids = params.is_array() && !params.array_items.empty() ? params.array_items[0]
                                                                                    : rpc::JsonValue();
        std::lock_guard<std::mutex> lock(mutex_);
        rpc::JsonValue list;
        list.type = rpc::JsonValue::kArray;
        for (const rpc::JsonValue& item : ids.array_items) {
            const uint256 id = uint256::from_hex(item.string_value);
            // An id not in the pool answers null in its slot, keeping the reply aligned with the
            // requested ids.
            if (pool_.count(id) == 0) {
                list.push_back(rpc::JsonValue());
                continue;
            }
            // A pooled id whose bytes this node was never given shows bytes that are no transaction.
            const auto it = known_.find(id);
            list.push_back(rpc::JsonValue(it == known_.end() ? std::string("00")
                                                             : crypto::bytes_to_hex(it->second.serialize())));
        }
        return list;
    });
    on("gettransaction", [this](const rpc::JsonValue& params) {
        const std::string hex = params.is_array() && !params.array_items.empty() ? params.array_items[0].string_value : "";
        std::lock_guard<std::mutex> lock(mutex_);
        // Only chain ids are searched, so a pooled id still throws not found; the hex field
        // appears only when the bytes are known.
        for (const uint256& id : chain_) {
            if (id.to_hex() == hex) {
                rpc::JsonValue r;
                r.set("txid", rpc::JsonValue(hex));
                r.set("confirmations", rpc::JsonValue(1));
                if (auto it = known_.find(id); it != known_.end()) {
                    r.set("hex", rpc::JsonValue(crypto::bytes_to_hex(it->second.serialize())));
                }
                return r;
            }
        }
        throw std::runtime_error("Transaction not found");
    });
}

void WalletNode::put(const uint256& txid, Place where) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing from the pool first means moving an id to the chain takes it out of the pool;
    // putting an id in the pool leaves any chain entry in place.
    pool_.erase(txid);
    (where == Place::pool ? pool_ : chain_).insert(txid);
}

void WalletNode::know(const Transaction& tx) {
    std::lock_guard<std::mutex> lock(mutex_);
    known_[tx.get_txid()] = tx;
}

UtxoEntry WalletNode::coin_on_chain(const std::string& to, int64_t value) {
    // The coinbase's output 0 pays to; its bytes become known and its id goes on the chain.
    const Transaction coin = Transaction::create_coinbase_tx(to, value, 0, 1, "");
    know(coin);
    put(coin.get_txid(), Place::chain);
    set_transactions(array_of({}));
    return UtxoEntry{coin.get_txid(), 0, coin.outputs[0].value};
}

void WalletNode::empty_pool() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only pooled ids are cleared; chain ids and known bytes stay.
    pool_.clear();
}

void WalletNode::drop(const uint256& txid) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The known bytes stay, so a later put makes the id answerable with its hex again.
    pool_.erase(txid);
    chain_.erase(txid);
}

}  // namespace zelmor::test
