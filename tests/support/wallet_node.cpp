#include "support/wallet_node.h"

#include "core/crypto.h"

namespace zelmor::test {

void WalletNode::set_block_count(int64_t height) {
    on("getblockcount", [height](const rpc::JsonValue&) { return rpc::JsonValue(height); });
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
        if (params.get("address").string_value == address) return rpc::JsonValue(hex);
        return rpc::JsonValue();
    });
}

void WalletNode::set_transactions(const rpc::JsonValue& list) {
    on("listtransactions", [list](const rpc::JsonValue&) { return list; });
}

void WalletNode::set_accept_transactions(bool accept) {
    on("sendrawtransaction", [this, accept](const rpc::JsonValue& params) {
        Transaction tx = Transaction::deserialize(crypto::hex_to_bytes(params.get("hex").string_value));
        {
            std::lock_guard<std::mutex> lock(mutex_);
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

}  // namespace zelmor::test
