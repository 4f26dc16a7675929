// The method table, the chain queries, and the peer and pool summaries.
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/consensus.h"
#include "net/network.h"
#include "rpc/rpc_params.h"
#include "rpc/rpc_server.h"

#include <string>

namespace zelmor::rpc {

using params::kNoChain;
using params::kNoMempool;
using params::kNoNetwork;
using params::need;

void RpcServer::register_default_handlers() {
    // Wraps a member handler in a callable that captures this server, so the registered methods
    // are usable only while the server lives.
    auto bind = [this](JsonValue (RpcServer::*handler)(const JsonValue&)) {
        return [this, handler](const JsonValue& p) { return (this->*handler)(p); };
    };
    // The heavy reads, up to thousands of entries, write their results straight as text. Their replies grow
    // with the chain or the pool, so they are registered as large reads and run on the large-reply lane.
    auto text = [this](void (RpcServer::*writer)(const JsonValue&, std::string&)) {
        // Same as bind, for writers that append their JSON text to `out` instead of returning a
        // JsonValue.
        return TextHandler([this, writer](const JsonValue& p, std::string& out) { (this->*writer)(p, out); });
    };
    // Short names for the kinds, which decide how each method is scheduled.
    constexpr MethodKind reads = MethodKind::reads;
    constexpr MethodKind changes = MethodKind::changes_state;
    constexpr MethodKind large = MethodKind::large_reads;
    // Judges every pooled candidate against the chain; its text, some megabytes, is written straight out.
    register_method("getblocktemplate", text(&RpcServer::write_getblocktemplate), MethodKind::validates);
    // Submitting a block and sending a transaction change state, so they are registered apart from
    // the plain reads.
    register_method("submitblock", bind(&RpcServer::handle_submitblock), changes);
    register_method("getbalance", bind(&RpcServer::handle_getbalance), reads);
    register_method("sendrawtransaction", bind(&RpcServer::handle_sendrawtransaction), changes);
    register_method("getblockcount", bind(&RpcServer::handle_getblockcount), reads);
    register_method("getbestblockhash", bind(&RpcServer::handle_getbestblockhash), reads);
    register_method("getblock", bind(&RpcServer::handle_getblock), reads);
    // Answers with the whole block object, transaction list included, like getblock.
    register_method("getblockheader", bind(&RpcServer::handle_getblock), reads);
    register_method("gettransaction", bind(&RpcServer::handle_gettransaction), reads);
    register_method("getpeerinfo", bind(&RpcServer::handle_getpeerinfo), reads);
    register_method("getnetworkinfo", bind(&RpcServer::handle_getnetworkinfo), reads);
    register_method("getmininginfo", bind(&RpcServer::handle_getmininginfo), reads);
    register_method("getmempoolinfo", bind(&RpcServer::handle_getmempoolinfo), reads);
    // getutxos, listtransactions and the two pool listings are the text writers registered as
    // large reads.
    register_method("getutxos", text(&RpcServer::write_getutxos), large);
    register_method("getpubkeyforaddress", bind(&RpcServer::handle_getpubkeyforaddress), reads);
    register_method("listtransactions", text(&RpcServer::write_listtransactions), large);
    register_method("getaddressinfo", bind(&RpcServer::handle_getaddressinfo), reads);
    register_method("getblockhash", bind(&RpcServer::handle_getblockhash), reads);
    register_method("getrawmempool", text(&RpcServer::write_getrawmempool), large);
    register_method("getmempooltransactions", text(&RpcServer::write_getmempooltransactions), large);
    register_method("getrawtransaction", bind(&RpcServer::handle_getrawtransaction), reads);
}

// ---- chain queries ---------------------------------------------------------------------------------

JsonValue RpcServer::handle_getblockcount(const JsonValue&) {
    // The height of the active chain's tip, from the chain state.
    return out::i32(need(blockchain, kNoChain).get_chain_state().height);
}

JsonValue RpcServer::handle_getbestblockhash(const JsonValue&) {
    // The tip's hash as hex text, read from the same chain state as getblockcount.
    return JsonValue(need(blockchain, kNoChain).get_chain_state().best_hash.to_hex());
}

JsonValue RpcServer::handle_getblockhash(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    // The height may be given in the parameters as an element or a bare number; whole_uint32 turns
    // it into a height.
    const uint32_t height = params::whole_uint32(
        params::require(p, {"height", params::kElement | params::kBareNumber}, "Block height required"), "height");
    // The hash comes from the index; the block is read (or found cached) only to show it is there.
    const std::vector<uint256> hash = chain.get_block_hashes(height, 1);
    // A height with an indexed hash but no readable block fails with the same error as a height
    // past the tip.
    if (hash.empty() || !chain.get_block_shared(hash.front()))
        throw std::runtime_error("Block not found at height " + std::to_string(height));
    return JsonValue(hash.front().to_hex());
}

JsonValue RpcServer::handle_getblock(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    const uint256 hash = params::hash(
        params::require(p, {"hash", params::kBareString | params::kElement}, "Block hash required"), "hash");
    // The shared pointer keeps the block alive while the result is built from it.
    std::shared_ptr<const Block> block = chain.get_block_shared(hash);
    if (!block) throw std::runtime_error("Block not found");

    JsonValue txids;
    txids.type = JsonValue::kArray;
    // One txid per transaction, in block order; the reserve avoids regrowing the array.
    txids.array_items.reserve(block->transactions.size());
    // Each txid is computed by get_txid and written as hex.
    for (const Transaction& tx : block->transactions) txids.push_back(JsonValue(tx.get_txid().to_hex()));

    const BlockHeader& h = block->header;
    JsonValue result;
    result.set("bits", out::i32(h.bits));
    // Difficulty is derived from the compact bits, which also appear raw under "bits".
    result.set("difficulty", JsonValue(difficulty::get_difficulty(h.bits)));
    result.set("hash", JsonValue(block->get_hash().to_hex()));
    result.set("height", out::i32(block->height));
    result.set("merkleroot", JsonValue(h.merkle_root.to_hex()));
    result.set("nonce", out::i32(h.nonce));
    result.set("previousblockhash", JsonValue(h.prev_block_hash.to_hex()));
    // The block's size and transaction count are both reported, the count also derivable from the
    // "tx" list.
    result.set("size", JsonValue(block->size()));
    result.set("time", out::i64(h.timestamp));
    result.set("tx_count", out::i32(static_cast<uint64_t>(block->transactions.size())));
    result.set("tx", std::move(txids));
    result.set("version", out::i32(h.version));
    return result;
}

// Gives the same object as getblock; the table binds getblockheader to handle_getblock directly.
JsonValue RpcServer::handle_getblockheader(const JsonValue& p) { return handle_getblock(p); }

// ---- peers and pool size ---------------------------------------------------------------------------

JsonValue RpcServer::handle_getpeerinfo(const JsonValue&) {
    // Fails with the kNoNetwork error when the server has no network.
    network::NetworkManager& net = need(network, kNoNetwork);
    JsonValue result;
    result.type = JsonValue::kArray;
    // One object per peer in the order get_peer_info lists them; no peers gives an empty array.
    for (const network::PeerInfo& peer : net.get_peer_info()) {
        JsonValue entry;
        // The address and port joined by a colon into one string.
        entry.set("addr", JsonValue(peer.address + ":" + std::to_string(peer.port)));
        entry.set("height", out::i32(peer.height));
        entry.set("outbound", JsonValue(peer.outbound));
        entry.set("version", out::i32(peer.version));
        result.push_back(std::move(entry));
    }
    return result;
}

// Only the peer count and this node's own protocol version, not those of its peers.
JsonValue RpcServer::handle_getnetworkinfo(const JsonValue&) {
    network::NetworkManager& net = need(network, kNoNetwork);
    JsonValue result;
    result.set("connections", out::i32(net.get_peer_count()));
    // The protocol constant this build speaks, not a value negotiated with peers.
    result.set("version", JsonValue(network::kProtocolVersion));
    return result;
}

JsonValue RpcServer::handle_getmempoolinfo(const JsonValue&) {
    // All three members come from the one stats value this single call returns.
    const MempoolStats stats = need(mempool, kNoMempool).get_stats();
    JsonValue result;
    // "bytes" and "usage" are 64-bit, "size" is the pooled transaction count.
    result.set("bytes", out::i64(stats.total_bytes));
    result.set("size", out::i32(stats.count));
    result.set("usage", out::i64(stats.usage));
    return result;
}

}  // namespace zelmor::rpc
