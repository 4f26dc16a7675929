// Transaction methods: describing confirmed transactions, an address's history, the pool's contents,
// and admitting a client's transaction to the pool.
//
// A slow handler holds a worker and, for each query, the chain lock that block acceptance needs. The wallet asks
// for 100 to 200 history entries at a time, and each entry and each of its inputs names a transaction
// that lives inside a block file; reading a whole block per name would read the same blocks over and
// over. The history and the transaction description therefore group what they need by block height and
// read each block at most once per call, keeping only the few facts they need from it.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/amount.h"
#include "core/crypto.h"
#include "net/network.h"
#include "rpc/rpc_params.h"
#include "rpc/rpc_server.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelmor::rpc {

using params::kNoChain;
using params::kNoMempool;
using params::kNoNetwork;
using params::need;

namespace {

int64_t clamp_to_int64(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// The transactions of one block by id.
std::map<uint256, const Transaction*> index_by_txid(const Block& block) {
    std::map<uint256, const Transaction*> index;
    for (const Transaction& tx : block.transactions) index.emplace(tx.get_txid(), &tx);
    return index;
}

const Transaction* find_in_block(const Block& block, const uint256& txid) {
    for (const Transaction& tx : block.transactions) {
        if (tx.get_txid() == txid) return &tx;
    }
    return nullptr;
}

std::string address_of(const TxOut& out) {
    const std::vector<uint8_t> pkh = out.get_pubkey_hash();
    return pkh.empty() ? std::string() : crypto::hash160_to_address(pkh, 0);
}

// Addresses in first-seen order, each once.
class AddressList {
public:
    void add(std::string address) {
        if (address.empty() || !seen_.insert(address).second) return;
        list_.push_back(std::move(address));
    }
    JsonValue to_json() const {
        JsonValue arr;
        arr.type = JsonValue::kArray;
        arr.array_items.reserve(list_.size());
        for (const std::string& a : list_) arr.push_back(JsonValue(a));
        return arr;
    }
    std::string first() const { return list_.empty() ? std::string() : list_.front(); }

private:
    std::vector<std::string> list_;
    std::set<std::string> seen_;
};

const char* kind_of(uint8_t type) {
    if (type == TxType::COINBASE) return "coinbase";
    if (type == TxType::MESSAGE) return "message";
    return "transfer";
}

// The gettransaction object for a transaction of the active chain.
JsonValue describe_transaction(const Blockchain& chain, const uint256& txid) {
    // The transaction's own block: read once, then reused for the block facts and for any parent that
    // sits in the same block.
    const std::optional<uint32_t> home_height = chain.get_tx_height(txid);
    std::optional<Block> home;
    const Transaction* found = nullptr;
    if (home_height) {
        home = chain.get_block_by_height(*home_height);
        if (home) found = find_in_block(*home, txid);
    }
    if (!found) throw std::runtime_error("Transaction not found");
    const Transaction& tx = *found;

    const ChainState state = chain.get_chain_state();
    const int32_t confirmations = chain.get_confirmations(txid);
    uint32_t block_height = 0;
    std::string block_hash;
    uint64_t block_time = 0;
    if (confirmations != 0) {
        block_height = state.height + 1 - static_cast<uint32_t>(confirmations);
        std::optional<Block> other;
        const Block* block = nullptr;
        if (block_height == *home_height) {
            block = &*home;
        } else if ((other = chain.get_block_by_height(block_height))) {
            block = &*other;
        }
        if (block) {
            block_hash = block->get_hash().to_hex();
            block_time = block->header.timestamp;
        }
    }

    // Inputs up to the first null outpoint (a coinbase input), which ends the walk.
    size_t walk = 0;
    while (walk < tx.inputs.size() && !tx.inputs[walk].prevout.is_null()) ++walk;
    const bool null_input = walk < tx.inputs.size();

    // The spent outputs: from the unspent set, else from the chain's transactions, grouped by the
    // height of the block that holds them.
    std::vector<std::optional<TxOut>> spent(walk);
    std::map<uint32_t, std::vector<size_t>> by_height;
    for (size_t i = 0; i < walk; ++i) {
        const OutPoint& prev = tx.inputs[i].prevout;
        if ((spent[i] = chain.utxo_set.get_utxo(prev))) continue;
        if (std::optional<uint32_t> h = chain.get_tx_height(prev.txid)) by_height[*h].push_back(i);
    }
    for (const auto& [height, inputs] : by_height) {
        std::optional<Block> read;
        const Block* block = nullptr;
        if (height == *home_height) {
            block = &*home;
        } else if ((read = chain.get_block_by_height(height))) {
            block = &*read;
        }
        if (!block) continue;
        const auto index = index_by_txid(*block);
        for (size_t i : inputs) {
            const OutPoint& prev = tx.inputs[i].prevout;
            auto it = index.find(prev.txid);
            if (it != index.end() && prev.index < it->second->outputs.size()) {
                spent[i] = it->second->outputs[prev.index];
            }
        }
    }

    AddressList senders;
    __int128 input_total = 0;
    bool fee_known = tx.type != TxType::COINBASE;
    for (size_t i = 0; i < walk; ++i) {
        const TxIn& in = tx.inputs[i];
        if (spent[i]) {
            input_total += spent[i]->value;
            senders.add(address_of(*spent[i]));
        } else if (!in.pubkey.empty()) {
            senders.add(crypto::hash160_to_address(crypto::hash160(in.pubkey), 0));
            fee_known = false;
        }
    }
    const int64_t output_total = tx.total_output_value();
    int64_t fee = 0;
    if (fee_known && !null_input) fee = std::max<int64_t>(0, clamp_to_int64(input_total - output_total));

    AddressList receivers;
    for (const TxOut& out : tx.outputs) receivers.add(address_of(out));

    JsonValue result;
    result.set("blockhash", JsonValue(std::move(block_hash)));
    result.set("blockheight", out::i32(block_height));
    result.set("confirmations", out::i32(confirmations));
    result.set("fee", out::coins(fee));
    result.set("fee_satoshis", out::units(fee));
    result.set("from", senders.to_json());
    result.set("from_address", JsonValue(senders.first()));
    result.set("hex", JsonValue(crypto::bytes_to_hex(tx.serialize())));
    result.set("time", out::i64(block_time > 0 ? block_time : tx.timestamp));
    result.set("to", receivers.to_json());
    result.set("to_address", JsonValue(receivers.first()));
    result.set("txid", JsonValue(txid.to_hex()));
    result.set("type", JsonValue(kind_of(tx.type)));
    result.set("value", out::coins(output_total));
    result.set("value_satoshis", out::units(output_total));
    return result;
}

// One address's confirmed history, with every block read at most once. Of each block read it keeps
// only the outputs that pay the address; that is all an entry's inputs need to know.
class AddressHistory {
public:
    AddressHistory(const Blockchain& chain, std::vector<uint8_t> key_hash)
        : chain_(chain), key_hash_(std::move(key_hash)) {}

    JsonValue list(uint32_t count) {
        const ChainState state = chain_.get_chain_state();
        const std::vector<uint256> txids = chain_.get_address_txids(key_hash_, count);

        struct Entry {
            std::optional<Transaction> tx;
            std::string block_hash;
            uint32_t block_height = 0;
        };
        std::vector<Entry> entries(txids.size());

        std::map<uint32_t, std::vector<size_t>> wanted;
        for (size_t i = 0; i < txids.size(); ++i) {
            if (std::optional<uint32_t> h = chain_.get_tx_height(txids[i])) wanted[*h].push_back(i);
        }
        for (const auto& [height, positions] : wanted) {
            std::optional<Block> block = read(height);
            if (!block) continue;
            const auto index = index_by_txid(*block);
            const std::string hash = block->get_hash().to_hex();
            for (size_t i : positions) {
                auto it = index.find(txids[i]);
                if (it == index.end()) continue;
                entries[i].tx = *it->second;
                entries[i].block_hash = hash;
                entries[i].block_height = block->height;
            }
        }

        // Blocks that hold the entries' parents and were not read above.
        std::set<uint32_t> parent_heights;
        for (const Entry& e : entries) {
            if (!e.tx) continue;
            for (const TxIn& in : e.tx->inputs) {
                if (in.prevout.is_null()) continue;
                if (std::optional<uint32_t> h = height_of(in.prevout.txid); h && !read_.count(*h)) {
                    parent_heights.insert(*h);
                }
            }
        }
        for (uint32_t h : parent_heights) read(h);

        JsonValue result;
        result.type = JsonValue::kArray;
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            if (!e.tx) continue;
            const Transaction& tx = *e.tx;
            __int128 amount = 0;
            bool has_message = false;
            for (const TxOut& out : tx.outputs) {
                if (out.get_pubkey_hash() != key_hash_) continue;
                amount += out.value;
                has_message = has_message || out.message.has_value();
            }
            for (const TxIn& in : tx.inputs) {
                if (in.prevout.is_null()) continue;
                if (std::optional<int64_t> v = paid_value(in.prevout)) amount -= *v;
            }
            const char* category = tx.type == TxType::COINBASE ? "coinbase"
                                   : amount > 0                ? "receive"
                                   : amount == 0               ? "self"
                                                               : "send";
            JsonValue entry;
            entry.set("amount", out::coins(clamp_to_int64(amount)));
            entry.set("blockhash", JsonValue(e.block_hash));
            entry.set("blockheight", out::i32(e.block_height));
            entry.set("confirmations", out::i32(static_cast<uint32_t>(state.height + 1 - e.block_height)));
            entry.set("has_message", JsonValue(has_message));
            entry.set("hex", JsonValue(crypto::bytes_to_hex(tx.serialize())));
            entry.set("time", out::i64(tx.timestamp));
            entry.set("txid", JsonValue(txids[i].to_hex()));
            entry.set("type", JsonValue(category));
            result.push_back(std::move(entry));
        }
        return result;
    }

private:
    // Reads the active chain's block at a height and notes its outputs that pay the address.
    std::optional<Block> read(uint32_t height) {
        read_.insert(height);
        std::optional<Block> block = chain_.get_block_by_height(height);
        if (!block) return block;
        auto& paid = paid_[height];
        for (const Transaction& tx : block->transactions) {
            for (uint32_t j = 0; j < tx.outputs.size(); ++j) {
                if (tx.outputs[j].get_pubkey_hash() == key_hash_) paid[OutPoint(tx.get_txid(), j)] = tx.outputs[j].value;
            }
        }
        return block;
    }

    std::optional<uint32_t> height_of(const uint256& txid) {
        auto it = heights_.find(txid);
        if (it == heights_.end()) it = heights_.emplace(txid, chain_.get_tx_height(txid)).first;
        return it->second;
    }

    // The value of a spent output that paid the address, looked up where the chain's transaction
    // index places its transaction.
    std::optional<int64_t> paid_value(const OutPoint& prev) {
        std::optional<uint32_t> h = height_of(prev.txid);
        if (!h) return std::nullopt;
        auto block = paid_.find(*h);
        if (block == paid_.end()) return std::nullopt;
        auto it = block->second.find(prev);
        if (it == block->second.end()) return std::nullopt;
        return it->second;
    }

    const Blockchain& chain_;
    const std::vector<uint8_t> key_hash_;
    std::set<uint32_t> read_;
    std::map<uint32_t, std::map<OutPoint, int64_t>> paid_;
    std::map<uint256, std::optional<uint32_t>> heights_;
};

}  // namespace

JsonValue RpcServer::handle_gettransaction(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    const std::string text = params::text_from_string_or_first(p, "Transaction ID required");
    return describe_transaction(chain, uint256::from_hex(text));
}

JsonValue RpcServer::handle_getrawtransaction(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    std::string text;
    int32_t verbose = 1;
    if (const JsonValue* v = params::first(p)) {
        text = v->string_value;
        // true, false and strings have the number payload 0.
        if (const JsonValue* flag = params::element(p, 1)) verbose = params::to_int32(flag->number_value);
    } else if (p.type == JsonValue::kString) {
        text = p.string_value;
    } else {
        throw std::runtime_error("TXID required");
    }
    const uint256 txid = uint256::from_hex(text);
    if (verbose != 0) return describe_transaction(chain, txid);
    std::optional<Transaction> tx = chain.get_transaction(txid);
    if (!tx) throw std::runtime_error("Transaction not found");
    return JsonValue(crypto::bytes_to_hex(tx->serialize()));
}

JsonValue RpcServer::handle_listtransactions(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    std::string address;
    uint32_t count = 10;
    if (const JsonValue* v = params::member(p, "address")) {
        address = v->string_value;  // any "count" member is ignored
    } else if (const JsonValue* first = params::first(p)) {
        address = first->string_value;
        const JsonValue* c = params::element(p, 1);
        // The low 32 bits of the truncated number: -1 and 0 both ask for everything.
        if (c && c->type == JsonValue::kNumber) {
            count = static_cast<uint32_t>(static_cast<uint64_t>(json_to_int64(c->number_value)));
        }
    } else {
        throw std::runtime_error("Address required");
    }
    if (!crypto::validate_address(address)) throw std::runtime_error("Invalid address");
    return AddressHistory(chain, crypto::address_to_hash160(address)).list(count);
}

JsonValue RpcServer::handle_getrawmempool(const JsonValue&) {
    Mempool& pool = need(mempool, kNoMempool);
    const std::vector<SharedTransaction> txs = pool.get_transactions_for_block(536870912);
    JsonValue result;
    result.type = JsonValue::kArray;
    result.array_items.reserve(txs.size());
    for (const SharedTransaction& tx : txs) result.push_back(JsonValue(tx->get_txid().to_hex()));
    return result;
}

JsonValue RpcServer::handle_sendrawtransaction(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    Mempool& pool = need(mempool, kNoMempool);
    network::NetworkManager& net = need(network, kNoNetwork);
    const std::string hex = params::text_from_member_or_first(p, "hex", "Transaction hex required");
    const Transaction tx = Transaction::deserialize(crypto::hex_to_bytes(hex));
    // Chain validation passes a coinbase without looking at its values, so none is summed here:
    // the pool would refuse it anyway, and its outputs may hold any 64-bit value.
    if (tx.type == TxType::COINBASE) {
        throw std::runtime_error("Mempool rejected: Coinbase transactions not allowed in mempool");
    }

    // Each input's output: confirmed, else an output of a pooled parent.
    std::vector<std::optional<TxOut>> confirmed(tx.inputs.size());
    std::map<OutPoint, TxOut> pooled_parents;
    std::map<uint256, std::optional<Transaction>> parents;  // each pooled parent copied once
    for (size_t i = 0; i < tx.inputs.size(); ++i) {
        const OutPoint& prev = tx.inputs[i].prevout;
        if ((confirmed[i] = chain.utxo_set.get_utxo(prev))) continue;
        auto it = parents.find(prev.txid);
        if (it == parents.end()) it = parents.emplace(prev.txid, pool.get_transaction(prev.txid)).first;
        const std::optional<Transaction>& parent = it->second;
        if (parent && prev.index < parent->outputs.size()) pooled_parents[prev] = parent->outputs[prev.index];
    }

    std::string err;
    if (!chain.validate_transaction(tx, pooled_parents, err)) {
        throw std::runtime_error("Transaction rejected: " + err);
    }

    int64_t input_total = 0;
    for (size_t i = 0; i < tx.inputs.size(); ++i) {
        int64_t value = 0;
        if (confirmed[i]) {
            value = confirmed[i]->value;
        } else if (auto it = pooled_parents.find(tx.inputs[i].prevout); it != pooled_parents.end()) {
            value = it->second.value;
        }
        if (!checked_add(input_total, value, input_total)) throw std::runtime_error("Value overflow");
    }
    int64_t fee = 0;
    if (!checked_sub(input_total, tx.total_output_value(), fee) || fee < 0) {
        throw std::runtime_error("Invalid transaction: outputs exceed inputs");
    }

    if (!pool.add_transaction(tx, fee, err)) throw std::runtime_error("Mempool rejected: " + err);
    net.broadcast_transaction(tx);

    JsonValue result;
    result.set("accepted", JsonValue(true));
    result.set("txid", JsonValue(tx.get_txid().to_hex()));
    return result;
}

}  // namespace zelmor::rpc
