// Address methods: balance, counts, spendable outputs, and the public key an address revealed.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/crypto.h"
#include "rpc/rpc_params.h"
#include "rpc/rpc_server.h"

#include <string>
#include <utility>
#include <vector>

namespace zelmor::rpc {

using params::kNoChain;
using params::need;

namespace {

// Room for one output's text: the id, two numbers, the index and the keys.
constexpr size_t kUtxoTextRoom = 160;

// The address parameter of getbalance and getutxos.
constexpr params::Where kAddress{"address", params::kMember | params::kElement};

}  // namespace

JsonValue RpcServer::handle_getbalance(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    const std::string address = params::address(params::require(p, kAddress, "Address required"), "address");
    // Confirmed outputs only: the pool neither adds unconfirmed payments nor hides pooled spends. Read from one
    // state of the chain, like getaddressinfo, so the two never disagree about a moment.
    const int64_t balance = chain.get_address_summary(crypto::address_to_hash160(address)).balance;
    JsonValue result;
    result.set("address", JsonValue(address));
    result.set("balance", out::coins(balance));
    result.set("balance_satoshis", out::units(balance));
    return result;
}

JsonValue RpcServer::handle_getaddressinfo(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    const std::string address = params::address(
        params::require(p, {"address", params::kBareString | params::kElement | params::kMember}, "Address required"),
        "address");
    // Balance and counts read together, from one state: a reorganisation between separate reads could pair
    // the old set's balance with the new index's transaction count.
    const AddressSummary summary = chain.get_address_summary(crypto::address_to_hash160(address));
    JsonValue result;
    result.set("address", JsonValue(address));
    result.set("balance", out::coins(summary.balance));
    result.set("balance_satoshis", out::units(summary.balance));
    result.set("tx_count", out::i32(summary.tx_count));
    result.set("utxo_count", out::i32(summary.utxo_count));
    return result;
}

void RpcServer::write_getutxos(const JsonValue& p, std::string& text) {
    Blockchain& chain = need(blockchain, kNoChain);
    const std::string address = params::address(params::require(p, kAddress, "Address required"), "address");
    const std::vector<uint8_t> key_hash = crypto::address_to_hash160(address);
    // With a pool: confirmed outputs that a pooled transaction spends are gone, and unspent outputs of
    // pooled transactions are offered after the confirmed ones. The set and the pool are read as one pair:
    // the chain publishes the pool that follows each block (or reorganisation) together with it, so an
    // output is never shown unspent on one state while the pool of another spends it.
    const std::vector<std::pair<OutPoint, TxOut>> list = chain.read([&](const Blockchain::View& v) {
        std::vector<std::pair<OutPoint, TxOut>> found = v.unspent_for_address(key_hash);
        if (mempool) mempool->merge_spendable_outputs(key_hash, found);
        return found;
    });

    // A miner's address holds an output per block it found: written straight as text, members in key order.
    text.reserve(text.size() + 2 + list.size() * kUtxoTextRoom);
    text.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& [outpoint, output] = list[i];
        text.append(i == 0 ? R"({"txid":)" : R"(,{"txid":)");
        out::write_hash(outpoint.txid, text);
        text.append(R"(,"value":)");
        out::write_units(output.value, text);
        text.append(R"(,"value_zmr":)");
        out::write_coins(output.value, text);
        text.append(R"(,"vout":)");
        out::write_i32(outpoint.index, text);
        text.push_back('}');
    }
    text.push_back(']');
}

JsonValue RpcServer::handle_getpubkeyforaddress(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    // This method has its own texts for a missing member or element of the wrong type.
    const JsonValue* given = params::find(p, kAddress);
    if (p.is_object() && (!given || given->type != JsonValue::kString))
        throw std::runtime_error("Missing or invalid 'address' parameter");
    if (!given) throw std::runtime_error("Missing address parameter");
    if (given->type != JsonValue::kString) throw std::runtime_error("Invalid address parameter");
    const std::string address = params::address(*given, "address");
    std::optional<std::vector<uint8_t>> key = chain.get_public_key_for_address(address);
    if (!key) {
        throw std::runtime_error(
            "No public key available for this address. The address must send at least one transaction first "
            "to reveal its public key.");
    }
    return JsonValue(crypto::bytes_to_hex(*key));
}

}  // namespace zelmor::rpc
