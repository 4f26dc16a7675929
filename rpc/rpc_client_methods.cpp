// The client's typed wrappers: parameters of each method, the keys read from
// its result, and the conversion of failures into empty results.
#include "rpc/rpc_client.h"

#include "core/crypto.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <limits>

namespace zelmor::rpc {
namespace {

// One write, so that lines of concurrent calls do not interleave.
void print_line(const std::string& prefix, const char* reason) {
    std::cerr << ("[RPC Client] " + prefix + reason + "\n") << std::flush;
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

// Narrowing after the one saturating conversion of json.h.
int32_t to_int32(const JsonValue& v) {
    return static_cast<int32_t>(std::clamp<int64_t>(json_to_int64(v.number_value),
                                                    std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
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
        return uint256::from_hex(result.string_value);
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
    if (!result || !result->is_object()) return std::nullopt;
    auto it = result->object_members.find("balance_satoshis");
    if (it == result->object_members.end()) return std::nullopt;
    return json_to_int64(it->second.number_value);
}

std::optional<std::vector<uint8_t>> RpcClient::get_public_key_for_address(const std::string& address) {
    try {
        JsonValue result = call("getpubkeyforaddress", address_param(address));
        if (result.type != JsonValue::kString) return std::nullopt;
        return crypto::hex_to_bytes(result.string_value);
    } catch (const std::exception& e) {
        print_line("getpubkeyforaddress: ", e.what());
        return std::nullopt;
    }
}

}  // namespace zelmor::rpc
