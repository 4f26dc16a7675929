// The client's typed wrappers: parameters of each method, the keys read from
// its result, and the conversion of failures into empty results.
#include "rpc/rpc_client.h"

#include "core/crypto.h"
#include "core/printable.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace zelmor::rpc {
namespace {

// One write, so that lines of concurrent calls do not interleave. The reason may be the
// node's own text: shown, never obeyed by the terminal.
void print_line(const std::string& prefix, const char* reason) {
    std::cerr << ("[RPC Client] " + prefix + printable(reason) + "\n") << std::flush;
}

JsonValue empty_object() {
    JsonValue v;
    v.type = JsonValue::kObject;
    return v;
}

JsonValue address_param(const std::string& address) {
    JsonValue params;
    params.set("address", JsonValue(address));
    return params;
}

JsonValue single_item(std::string text) {
    JsonValue params;
    params.push_back(JsonValue(std::move(text)));
    return params;
}

// Narrowing after the one saturating conversion of json.h. A present member of
// another type reads as 0, the number payload every JSON value carries.
int64_t to_int64(const JsonValue& v) { return json_to_int64(v.number_value); }
int32_t to_int32(const JsonValue& v) {
    return static_cast<int32_t>(std::clamp<int64_t>(to_int64(v), std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Values the node's reply carries as hex text. A node that sends anything else is refused in words
// about the reply, never in the hex or transaction parser's own ("stoul", "Not enough data").
bool is_hex_text(const std::string& text) {
    return text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

uint256 hash_in_reply(const JsonValue& v, const char* what) {
    if (v.type != JsonValue::kString || v.string_value.size() != 64 || !is_hex_text(v.string_value))
        throw std::runtime_error(std::string("the node's reply has a ") + what + " that is not 64 hex digits");
    return uint256::from_hex(v.string_value);
}

std::vector<uint8_t> bytes_in_reply(const JsonValue& v, const char* what) {
    if (v.type != JsonValue::kString || !is_hex_text(v.string_value))
        throw std::runtime_error(std::string("the node's reply has a ") + what + " that is not hex text");
    return crypto::hex_to_bytes(v.string_value);
}

Transaction transaction_in_reply(const JsonValue& v, const char* what) {
    const std::vector<uint8_t> bytes = bytes_in_reply(v, what);
    try {
        return Transaction::deserialize(bytes);
    } catch (const std::exception&) {
        throw std::runtime_error(std::string("the node's reply has a ") + what + " that is not a transaction");
    }
}

// The member, or null when the value is not an object or lacks it. Unlike
// JsonValue::get this tells a missing member from one that is null.
const JsonValue* member(const JsonValue& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.object_members.find(key);
    return it == object.object_members.end() ? nullptr : &it->second;
}

// The shared shape of submitblock and sendrawtransaction: only an "accepted"
// that is true counts; a failed call hands its reason to the caller. A reply
// without that flag, or an error answer, is the node's refusal; a failure of the
// exchange itself leaves the outcome unknown, since the node may have taken the
// request before the answer was lost. `reply`, when given, receives the node's
// result on acceptance.
SendOutcome ask_node_to_accept(RpcClient& client, const std::string& method, const char* key,
                               const std::function<std::vector<uint8_t>()>& serialize, const char* refusal,
                               std::string& error, JsonValue* reply = nullptr) {
    try {
        JsonValue params;
        try {
            params.set(key, JsonValue(crypto::bytes_to_hex(serialize())));
        } catch (const std::exception& e) {
            throw NotSentError(e.what());  // cannot be written: nothing was sent
        }
        JsonValue result = client.call(method, params);
        const JsonValue* accepted = member(result, "accepted");
        if (accepted && accepted->type == JsonValue::kBool && accepted->bool_value) {
            if (reply) *reply = std::move(result);
            return SendOutcome::accepted;
        }
        error = refusal;
        return SendOutcome::refused;
    } catch (const NodeError& e) {
        error = method + " error: " + e.what();
        return SendOutcome::refused;
    } catch (const NotSentError& e) {
        error = method + " error: " + e.what();
        return SendOutcome::not_sent;
    } catch (const std::exception& e) {
        error = method + " error: " + e.what();
        return SendOutcome::unknown;
    }
}

}  // namespace

std::optional<JsonValue> RpcClient::call_or_report(const std::string& method, const JsonValue& params) {
    try {
        return call(method, params);
    } catch (const std::exception& e) {
        print_line(method + " error: ", e.what());
        return std::nullopt;
    }
}

std::optional<int> RpcClient::get_block_count() {
    std::optional<JsonValue> result = call_or_report("getblockcount", empty_object());
    if (!result || result->type != JsonValue::kNumber) return std::nullopt;
    return to_int32(*result);
}

bool RpcClient::test_connection() { return get_block_count().has_value(); }

std::optional<uint256> RpcClient::get_best_block_hash() {
    try {
        JsonValue result = call("getbestblockhash", empty_object());
        if (result.type != JsonValue::kString) return std::nullopt;
        return hash_in_reply(result, "block hash");
    } catch (const std::exception& e) {
        print_line("getbestblockhash error: ", e.what());
        return std::nullopt;
    }
}

std::optional<JsonValue> RpcClient::get_block(const uint256& hash) {
    return call_or_report("getblock", single_item(hash.to_hex()));
}

std::optional<JsonValue> RpcClient::get_transaction(const uint256& txid) {
    return call_or_report("gettransaction", single_item(txid.to_hex()));
}

std::optional<JsonValue> RpcClient::get_peer_info() { return call_or_report("getpeerinfo", empty_object()); }
std::optional<JsonValue> RpcClient::get_network_info() { return call_or_report("getnetworkinfo", empty_object()); }
std::optional<JsonValue> RpcClient::get_mining_info() { return call_or_report("getmininginfo", empty_object()); }
std::optional<JsonValue> RpcClient::get_mempool_info() { return call_or_report("getmempoolinfo", empty_object()); }

std::optional<JsonValue> RpcClient::list_transactions(const std::string& address, uint32_t count) {
    JsonValue params = single_item(address);
    // The node reads the count as a signed 32-bit number.
    params.push_back(JsonValue(static_cast<int32_t>(count)));
    return call_or_report("listtransactions", params);
}

std::optional<int64_t> RpcClient::get_balance(const std::string& address) {
    std::optional<JsonValue> result = call_or_report("getbalance", address_param(address));
    const JsonValue* balance = result ? member(*result, "balance_satoshis") : nullptr;
    if (!balance) return std::nullopt;
    return to_int64(*balance);
}

std::optional<std::vector<uint8_t>> RpcClient::get_public_key_for_address(const std::string& address) {
    try {
        JsonValue result = call("getpubkeyforaddress", address_param(address));
        if (result.type != JsonValue::kString) return std::nullopt;
        return bytes_in_reply(result, "public key");
    } catch (const std::exception& e) {
        print_line("getpubkeyforaddress: ", e.what());
        return std::nullopt;
    }
}

std::optional<BlockTemplate> RpcClient::get_block_template(const std::string& address) {
    try {
        const JsonValue result = call("getblocktemplate", address_param(address));
        BlockTemplate t;
        if (auto* v = member(result, "version")) t.version = to_int32(*v);
        if (auto* v = member(result, "previousblockhash")) t.previous_block_hash = hash_in_reply(*v, "previousblockhash");
        if (auto* v = member(result, "height")) t.height = to_int32(*v);
        // A compact target always stays below 2^31.
        if (auto* v = member(result, "bits")) t.bits = static_cast<uint32_t>(to_int32(*v));
        if (auto* v = member(result, "curtime")) t.curtime = to_int64(*v);
        if (auto* v = member(result, "prevblocktime")) t.prevblocktime = to_int64(*v);
        if (auto* v = member(result, "miningaddress")) t.mining_address = v->string_value;
        if (auto* v = member(result, "coinbasevalue")) t.coinbase_value = to_int64(*v);
        const JsonValue* reward = member(result, "miner_reward");
        t.miner_reward = reward ? to_int64(*reward) : t.coinbase_value;
        if (auto* v = member(result, "total_fees")) t.total_fees = to_int64(*v);
        if (auto* v = member(result, "treasury_value")) t.treasury_value = to_int64(*v);
        if (auto* v = member(result, "treasury_address")) t.treasury_address = v->string_value;
        if (auto* list = member(result, "tx_data"); list && list->is_array()) {
            t.transactions.reserve(list->array_items.size());
            for (const JsonValue& entry : list->array_items) {
                const JsonValue* data = member(entry, "data");
                if (!data) continue;  // not an object, or no transaction in it
                t.transactions.push_back(transaction_in_reply(*data, "tx_data entry"));
            }
        }
        return t;
    } catch (const std::exception& e) {
        print_line("getblocktemplate error: ", e.what());
        return std::nullopt;
    }
}

bool RpcClient::submit_block(const Block& block, std::string& error) {
    bool stale = false;
    return submit_block(block, error, stale);
}

bool RpcClient::submit_block(const Block& block, std::string& error, bool& stale) {
    JsonValue reply;
    stale = false;
    if (ask_node_to_accept(*this, "submitblock", "data", [&] { return block.serialize(); },
                           "Block rejected by node", error, &reply) != SendOutcome::accepted)
        return false;
    const JsonValue* flag = member(reply, "stale");
    stale = flag && flag->type == JsonValue::kBool && flag->bool_value;
    return true;
}

bool RpcClient::send_raw_transaction(const Transaction& tx, std::string& error) {
    return submit_transaction(tx, error) == SendOutcome::accepted;
}

SendOutcome RpcClient::submit_transaction(const Transaction& tx, std::string& error) {
    return ask_node_to_accept(*this, "sendrawtransaction", "hex", [&] { return tx.serialize(); },
                              "Transaction rejected by node", error);
}

SendOutcome RpcClient::submit_raw_transaction(const std::vector<uint8_t>& wire, std::string& error) {
    return ask_node_to_accept(*this, "sendrawtransaction", "hex", [&] { return wire; }, "Transaction rejected by node",
                              error);
}

std::optional<std::vector<uint256>> RpcClient::get_raw_mempool() {
    const std::optional<JsonValue> result = call_or_report("getrawmempool", empty_object());
    if (!result || !result->is_array()) return std::nullopt;
    std::vector<uint256> ids;
    ids.reserve(result->array_items.size());
    try {
        for (const JsonValue& item : result->array_items) {
            if (item.type == JsonValue::kString) ids.push_back(hash_in_reply(item, "transaction id"));
        }
    } catch (const std::exception& e) {
        print_line("getrawmempool error: ", e.what());
        return std::nullopt;
    }
    return ids;
}

std::optional<std::vector<PoolTx>> RpcClient::find_in_pool(const std::vector<uint256>& txids) {
    std::vector<PoolTx> found(txids.size());
    if (txids.empty()) return found;
    JsonValue ids;
    ids.type = JsonValue::kArray;
    for (const uint256& id : txids) ids.push_back(JsonValue(id.to_hex()));
    JsonValue params;
    params.type = JsonValue::kArray;
    params.push_back(std::move(ids));
    try {
        const JsonValue reply = call("getmempooltransactions", params);
        if (!reply.is_array() || reply.array_items.size() != txids.size()) return std::nullopt;
        for (size_t i = 0; i < txids.size(); ++i) {
            const JsonValue& item = reply.array_items[i];
            if (item.type != JsonValue::kString) continue;
            std::vector<uint8_t> wire = crypto::hex_to_bytes(item.string_value);
            if (wire.empty()) return std::nullopt;
            found[i].held = true;
            found[i].wire = std::move(wire);
        }
        return found;
    } catch (const NodeError& e) {
        if (std::string_view(e.what()).find("Method not found") == std::string_view::npos) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // An older node: its whole pool's ids.
    try {
        const JsonValue pool = call("getrawmempool", empty_object());
        if (!pool.is_array()) return std::nullopt;
        std::unordered_set<std::string> held;
        held.reserve(pool.array_items.size());
        for (const JsonValue& item : pool.array_items) {
            if (item.type == JsonValue::kString) held.insert(item.string_value);
        }
        for (size_t i = 0; i < txids.size(); ++i) found[i].held = held.count(txids[i].to_hex()) != 0;
        return found;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<TxPlace> RpcClient::find_transaction(const uint256& txid) {
    const std::optional<std::vector<PoolTx>> pooled = find_in_pool({txid});
    if (!pooled) return std::nullopt;
    if (pooled->front().held) return TxPlace{TxPlace::pool, 0};
    try {
        const JsonValue found = call("gettransaction", single_item(txid.to_hex()));
        const JsonValue* confirmations = member(found, "confirmations");
        if (!confirmations) return std::nullopt;
        const int32_t n = to_int32(*confirmations);
        // A transaction the node indexes but no longer counts on its chain is nowhere.
        if (n <= 0) return TxPlace{TxPlace::nowhere, 0};
        return TxPlace{TxPlace::chain, n};
    } catch (const NodeError& e) {
        // The node's "Error: Transaction not found": on neither the chain nor (asked first) the
        // pool. Any other error answer says nothing about where the transaction is.
        if (std::string_view(e.what()).ends_with("Transaction not found")) return TxPlace{TxPlace::nowhere, 0};
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::pair<OutPoint, TxOut>>> RpcClient::get_utxos_for_address(const std::string& address) {
    try {
        const JsonValue result = call("getutxos", address_param(address));
        std::vector<std::pair<OutPoint, TxOut>> utxos;
        if (!result.is_array()) return utxos;
        // The node lists only outputs that pay this address, so every output is
        // rebuilt for its key hash, decoded once and only when there is an entry.
        std::optional<std::vector<uint8_t>> pubkey_hash;
        utxos.reserve(result.array_items.size());
        for (const JsonValue& entry : result.array_items) {
            if (!entry.is_object()) continue;
            const JsonValue* value = member(entry, "value");
            if (!pubkey_hash) pubkey_hash = crypto::address_to_hash160(address);
            const JsonValue* txid = member(entry, "txid");
            const JsonValue* vout = member(entry, "vout");
            OutPoint outpoint(txid ? hash_in_reply(*txid, "txid") : uint256(),
                              vout ? static_cast<uint32_t>(to_int32(*vout)) : 0);
            utxos.emplace_back(outpoint, TxOut(value ? to_int64(*value) : 0, *pubkey_hash));
        }
        return utxos;
    } catch (const std::exception& e) {
        print_line("getutxos error: ", e.what());
        return std::nullopt;
    }
}

}  // namespace zelmor::rpc
