// Transaction methods: describing confirmed transactions, an address's history, the pool's contents,
// and admitting a client's transaction to the pool.
//
// The wallet asks for 100 to 200 history entries at a time, and each entry and each of its inputs names a
// transaction that lives inside a block file. The history and the transaction description therefore locate
// everything they need in one pass of the chain's index (a short hold of the chain lock that block
// acceptance also needs), then take each block once from the chain's cache of parsed blocks, read outside
// the chain lock, and use the transactions in place.
#include "chain/admission.h"
#include "chain/blockchain.h"
#include "chain/mempool.h"
#include "core/crypto.h"
#include "core/node_refusals.h"
#include "net/network.h"
#include "rpc/rpc_history.h"
#include "rpc/rpc_params.h"
#include "rpc/rpc_server.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelmor::rpc {

using params::kNoChain;
using params::kNoMempool;
using params::kNoNetwork;
using params::need;

namespace {

// The transaction a caller hands over. Bytes that are not one are refused in one text whatever is wrong
// with them, which a sender takes as final: the same bytes never become a transaction.
Transaction transaction_from(const JsonValue& hex) {
    const std::string& text = hex.string_value;
    if (hex.type != JsonValue::kString || text.empty() || text.size() % 2 != 0 ||
        !std::all_of(text.begin(), text.end(), params::is_hex_digit))
        throw std::runtime_error(refusal::kBadHex + std::string(params::kExpectHex));
    try {
        return Transaction::deserialize(crypto::hex_to_bytes(text));
    } catch (const std::exception& e) {
        throw std::runtime_error(refusal::kBadHex + ("the hex of a transaction (" + params::decode_failure(e.what())) +
                                 ")");
    }
}

int64_t clamp_to_int64(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// A transaction of a shared block, found by the ids the block carries computed.
const Transaction* find_in_block(const Block& block, const uint256& txid) {
    for (const Transaction& tx : block.transactions) {
        if (tx.get_txid() == txid) return &tx;
    }
    return nullptr;
}

// The blocks one reply needs, each fetched once (from the chain's cache or its file) and kept alive while
// the reply is built, with an id index for the blocks asked about more than once.
class BlockSet {
public:
    explicit BlockSet(const Blockchain& chain) : chain_(chain) {}

    const Block* get(const uint256& hash) { return hold(hash).block.get(); }

    const Transaction* find(const TxLocation& where, const uint256& txid) {
        Held& held = hold(where.block_hash);
        const Block* block = held.block.get();
        if (!block) return nullptr;
        if (++held.lookups <= kScanLookups) return find_in_block(*block, txid);
        if (held.index.empty()) {
            held.index.reserve(block->transactions.size());
            for (size_t i = 0; i < block->transactions.size(); ++i)
                held.index.emplace_back(block->transactions[i].get_txid(), i);
            // The first of equal ids wins, as a scan would find it.
            std::stable_sort(held.index.begin(), held.index.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        auto it = std::lower_bound(held.index.begin(), held.index.end(), txid,
                                   [](const auto& entry, const uint256& id) { return entry.first < id; });
        if (it == held.index.end() || !(it->first == txid)) return nullptr;
        return &block->transactions[it->second];
    }

private:
    struct Held;
    Held& hold(const uint256& hash) {
        auto it = blocks_.find(hash);
        if (it == blocks_.end()) it = blocks_.emplace(hash, Held{chain_.get_block_shared(hash), {}}).first;
        return it->second;
    }

    // Lookups in one block answered by a scan before an index pays off.
    static constexpr unsigned kScanLookups = 4;
    struct Held {
        std::shared_ptr<const Block> block;
        std::vector<std::pair<uint256, size_t>> index;
        unsigned lookups = 0;
    };
    const Blockchain& chain_;
    std::unordered_map<uint256, Held> blocks_;
};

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

// Room for an entry's text beside its transaction's hex: keys, two ids, numbers, the category.
constexpr size_t kEntryTextRoom = 400;

const char* kind_of(uint8_t type) {
    if (type == TxType::COINBASE) return "coinbase";
    if (type == TxType::MESSAGE) return "message";
    return "transfer";
}

// How often a reply that reads blocks between two looks at the chain starts again when the chain moved.
constexpr int kStateAttempts = 3;

// The gettransaction object for a transaction of the active chain. Everything it says of the chain (where
// the transaction lies, its confirmations, which spent outputs are unspent, where the spent ones came from)
// is read in one state; blocks are read by hash outside the readers' lock, and a block's contents never
// change under its hash.
JsonValue describe_transaction(const Blockchain& chain, const uint256& txid) {
    BlockSet blocks(chain);
    std::optional<TxLocation> home = chain.locate_transactions({txid}).front();
    const Transaction* found = nullptr;
    // The facts of one state, taken once the transaction's block is at hand.
    struct Facts {
        std::optional<TxLocation> home;
        ChainState state;
        int32_t confirmations = 0;
        std::vector<std::optional<TxOut>> spent;
        std::vector<std::optional<TxLocation>> parents;  // for the inputs the unspent set lacks
    } facts;
    for (int attempt = 1;; ++attempt) {
        found = home ? blocks.find(*home, txid) : nullptr;
        if (!found) throw std::runtime_error("Transaction not found");
        const Transaction& tx = *found;
        facts = chain.read([&](const Blockchain::View& v) {
            Facts f;
            f.home = v.locate(txid);
            if (!f.home || f.home->block_hash != home->block_hash) return f;
            f.state = v.tip();
            f.confirmations = v.confirmations(txid);
            for (const TxIn& in : tx.inputs) {
                // Inputs up to the first null outpoint (a coinbase input), which ends the walk.
                if (in.prevout.is_null()) break;
                f.spent.push_back(v.unspent(in.prevout));
                f.parents.push_back(f.spent.back() ? std::nullopt : v.locate(in.prevout.txid));
            }
            return f;
        });
        if (facts.home && facts.home->block_hash == home->block_hash) break;
        // The chain switched between the two looks: start again from where the transaction lies now.
        home = facts.home;
        if (attempt == kStateAttempts || !home) throw std::runtime_error("Transaction not found");
    }
    const Transaction& tx = *found;
    const int32_t confirmations = facts.confirmations;
    uint32_t block_height = 0;
    std::string block_hash;
    uint64_t block_time = 0;
    if (confirmations != 0) {
        block_height = facts.state.height + 1 - static_cast<uint32_t>(confirmations);
        if (const Block* block = blocks.get(home->block_hash)) {
            block_hash = block->get_hash().to_hex();
            block_time = block->header.timestamp;
        }
    }

    const size_t walk = facts.spent.size();
    const bool null_input = walk < tx.inputs.size();
    std::vector<std::optional<TxOut>>& spent = facts.spent;
    for (size_t i = 0; i < walk; ++i) {
        if (spent[i] || !facts.parents[i]) continue;
        const OutPoint& prev = tx.inputs[i].prevout;
        const Transaction* parent = blocks.find(*facts.parents[i], prev.txid);
        if (parent && prev.index < parent->outputs.size()) spent[i] = parent->outputs[prev.index];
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

// One address's confirmed history, written as the reply's text. The entries and their parents are
// located in two passes of the chain's index, and each block they live in is fetched once, shared,
// without copying a transaction; the entries go straight into the text, with no value tree between.
void write_address_history(const Blockchain& chain, const std::vector<uint8_t>& key_hash, uint32_t count,
                           std::string& out) {
    // The list, the places and the parents' places are read in two looks at the chain with the blocks read
    // between them; a state is known by its tip (the derived state is a function of the active chain), so
    // the reply is made again when the tip moved in between.
    BlockSet blocks(chain);
    ChainState state;
    std::vector<uint256> txids;
    std::vector<HistoryEntry> entries;
    std::vector<uint256> parent_ids;
    std::vector<std::optional<TxLocation>> parent_places;
    for (int attempt = 1;; ++attempt) {
        std::vector<std::optional<TxLocation>> places;
        chain.read([&](const Blockchain::View& v) {
            state = v.tip();
            txids = v.address_txids(key_hash, count);
            places.clear();
            places.reserve(txids.size());
            for (const uint256& txid : txids) places.push_back(v.locate(txid));
        });
        entries.clear();
        entries.reserve(txids.size());
        parent_ids.clear();
        for (size_t i = 0; i < txids.size(); ++i) {
            if (!places[i]) continue;
            const Transaction* tx = blocks.find(*places[i], txids[i]);
            if (!tx) continue;
            const Block* block = blocks.get(places[i]->block_hash);
            HistoryEntry e;
            e.tx = tx;
            e.txid = &txids[i];
            e.block_hash = block->get_hash();
            e.block_height = block->height;
            e.confirmations = state.height + 1 - block->height;
            entries.push_back(e);
            // Payments often spend outputs of one parent: a repeat of the last id is not listed again.
            for (const TxIn& in : tx->inputs)
                if (!in.prevout.is_null() && (parent_ids.empty() || parent_ids.back() != in.prevout.txid))
                    parent_ids.push_back(in.prevout.txid);
        }
        std::sort(parent_ids.begin(), parent_ids.end());
        parent_ids.erase(std::unique(parent_ids.begin(), parent_ids.end()), parent_ids.end());
        const bool same_state = chain.read([&](const Blockchain::View& v) {
            parent_places.clear();
            parent_places.reserve(parent_ids.size());
            for (const uint256& txid : parent_ids) parent_places.push_back(v.locate(txid));
            return v.tip().best_hash == state.best_hash;
        });
        if (same_state || attempt == kStateAttempts) break;
    }

    // The value of a spent output that paid the address, from the parent the index names.
    auto paid_value = [&](const OutPoint& prev) -> std::optional<int64_t> {
        const auto at = std::lower_bound(parent_ids.begin(), parent_ids.end(), prev.txid);
        const std::optional<TxLocation>& where = parent_places[static_cast<size_t>(at - parent_ids.begin())];
        if (!where) return std::nullopt;
        const Transaction* parent = blocks.find(*where, prev.txid);
        if (!parent || prev.index >= parent->outputs.size()) return std::nullopt;
        const TxOut& out = parent->outputs[prev.index];
        if (out.get_pubkey_hash() != key_hash) return std::nullopt;
        return out.value;
    };

    size_t text_size = 2;
    for (HistoryEntry& e : entries) {
        const Transaction& tx = *e.tx;
        __int128 amount = 0;
        for (const TxOut& out : tx.outputs) {
            if (out.get_pubkey_hash() != key_hash) continue;
            amount += out.value;
            e.has_message = e.has_message || out.message.has_value();
        }
        for (const TxIn& in : tx.inputs) {
            if (in.prevout.is_null()) continue;
            if (std::optional<int64_t> v = paid_value(in.prevout)) amount -= *v;
        }
        e.amount = clamp_to_int64(amount);
        e.category = tx.type == TxType::COINBASE ? "coinbase"
                     : amount > 0                ? "receive"
                     : amount == 0               ? "self"
                                                 : "send";
        text_size += kEntryTextRoom + 2 * tx.size();
    }

    out.reserve(out.size() + text_size);
    out.push_back('[');
    std::vector<uint8_t> wire;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) out.push_back(',');
        write_history_entry(entries[i], out, wire);
    }
    out.push_back(']');
}

}  // namespace

void write_history_entry(const HistoryEntry& e, std::string& out, std::vector<uint8_t>& wire) {
    out.append(R"({"amount":)");
    out::write_coins(e.amount, out);
    out.append(R"(,"amount_satoshis":)");
    out::write_units(e.amount, out);
    out.append(R"(,"blockhash":)");
    out::write_hash(e.block_hash, out);
    out.append(R"(,"blockheight":)");
    out::write_i32(e.block_height, out);
    out.append(R"(,"confirmations":)");
    out::write_i32(e.confirmations, out);
    out.append(e.has_message ? R"(,"has_message":true,"hex":)" : R"(,"has_message":false,"hex":)");
    wire.clear();
    e.tx->serialize_to(wire);
    write_json_hex(wire.data(), wire.size(), out);
    out.append(R"(,"time":)");
    out::write_i64(e.tx->timestamp, out);
    out.append(R"(,"txid":)");
    out::write_hash(*e.txid, out);
    out.append(R"(,"type":)");
    write_json_string(e.category, out);
    out.push_back('}');
}

JsonValue RpcServer::handle_gettransaction(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    const uint256 txid = params::hash(
        params::require(p, {"txid", params::kBareString | params::kElement}, "Transaction ID required"), "txid");
    return describe_transaction(chain, txid);
}

JsonValue RpcServer::handle_getrawtransaction(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    const uint256 txid =
        params::hash(params::require(p, {"txid", params::kElement | params::kBareString}, "TXID required"), "txid");
    const JsonValue* flag = params::find(p, {"verbose", params::kElement, 1});
    const bool verbose = flag ? params::flag(*flag, "verbose") : true;
    if (verbose) return describe_transaction(chain, txid);
    const std::optional<TxLocation> where = chain.locate_transactions({txid}).front();
    BlockSet blocks(chain);
    const Transaction* tx = where ? blocks.find(*where, txid) : nullptr;
    if (!tx) throw std::runtime_error("Transaction not found");
    return JsonValue(crypto::bytes_to_hex(tx->serialize()));
}

void RpcServer::write_listtransactions(const JsonValue& p, std::string& out) {
    Blockchain& chain = need(blockchain, kNoChain);
    // {"address": a} (any "count" member is ignored) or [a, count]; a count of 0 asks for everything.
    const std::string address = params::address(
        params::require(p, {"address", params::kMember | params::kElement}, "Address required"), "address");
    const JsonValue* c = params::find(p, {"count", params::kElement, 1});
    const uint32_t count = c ? params::whole_uint32(*c, "count") : 10;
    write_address_history(chain, crypto::address_to_hash160(address), count, out);
}

// A full pool holds hundreds of thousands of transactions: the ids are written straight as text, without a
// value (and a string) per id first.
void RpcServer::write_getrawmempool(const JsonValue&, std::string& text) {
    Mempool& pool = need(mempool, kNoMempool);
    const std::vector<uint256> txids = pool.get_txids_for_block(536870912);
    text.reserve(text.size() + 2 + txids.size() * 67);
    text.push_back('[');
    for (size_t i = 0; i < txids.size(); ++i) {
        if (i != 0) text.push_back(',');
        out::write_hash(txids[i], text);
    }
    text.push_back(']');
}

// Pool membership and bytes of the ids a caller names, in one request: a wallet learns what became of its
// own transactions without the whole pool's ids, and reads a pooled parent's bytes, which no block holds.
void RpcServer::write_getmempooltransactions(const JsonValue& p, std::string& text) {
    Mempool& pool = need(mempool, kNoMempool);
    const JsonValue& ids = params::require(p, {"txids", params::kElement | params::kMember}, "Transaction IDs required");
    if (!ids.is_array()) params::refuse("txids", "an array of transaction ids (64 hex digits each)");
    std::vector<uint256> txids;
    txids.reserve(ids.array_items.size());
    for (const JsonValue& id : ids.array_items) txids.push_back(params::hash(id, "txids"));
    text.push_back('[');
    for (size_t i = 0; i < txids.size(); ++i) {
        if (i != 0) text.push_back(',');
        const std::optional<Transaction> tx = pool.get_transaction(txids[i]);
        if (!tx) {
            text.append("null");
            continue;
        }
        text.push_back('"');
        text.append(crypto::bytes_to_hex(tx->serialize()));
        text.push_back('"');
    }
    text.push_back(']');
}

JsonValue RpcServer::handle_sendrawtransaction(const JsonValue& p) {
    Blockchain& chain = need(blockchain, kNoChain);
    Mempool& pool = need(mempool, kNoMempool);
    network::NetworkManager& net = need(network, kNoNetwork);
    const Transaction tx =
        transaction_from(params::require(p, {"hex", params::kMember | params::kElement}, refusal::kHexRequired));
    // A duplicate and a missing parent reach validation and the pool, and are refused with their texts.
    const AdmissionRules rules{AdmissionRules::Known::unchecked, AdmissionRules::Parents::pooled};
    const Admission a = admit_transaction(chain, pool, tx, rules);
    if (a.by_chain()) throw std::runtime_error(refusal::kByChain + a.error());
    if (a.verdict == AdmissionVerdict::already_known)
        throw std::runtime_error(refusal::kByPool + refusal::text({TxRefusal::already_in_pool, {}}));
    if (a.verdict != AdmissionVerdict::accepted) throw std::runtime_error(refusal::kByPool + a.error());
    net.broadcast_transaction(tx);

    JsonValue result;
    result.set("accepted", JsonValue(true));
    result.set("txid", JsonValue(tx.get_txid().to_hex()));
    return result;
}

}  // namespace zelmor::rpc
