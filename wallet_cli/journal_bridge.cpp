// The journal's node I/O: where the node holds an entry, what it says to the same bytes, which
// transaction of its chain spends an output, and what the node shows of an entry's ancestors.

#include "wallet_cli/journal_bridge.h"

#include "core/amount.h"
#include "core/crypto.h"
#include "core/printable.h"
#include "wallet_cli/console.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <mutex>
#include <ostream>
#include <string_view>
#include <vector>

namespace wallet_cli {

using zelmor::printable;
using zelmor::rpc::JsonValue;
using zelmor::rpc::json_to_int64;

namespace {

// Blocks read for the spend of an output no address list covers (an HTLC), in one look at most.
constexpr uint32_t kScanBlocks = 2000;

JsonValue one_param(JsonValue item) {
    JsonValue params;
    params.type = JsonValue::kArray;
    params.push_back(std::move(item));
    return params;
}

}  // namespace

struct JournalBridge::LookCache {
    // Each address's list of the active chain's transactions, by key hash (20 bytes as text), once read.
    std::map<std::string, std::vector<zelmor::Transaction>> lists;
    // Confirmations of each listed transaction.
    std::map<zelmor::uint256, int32_t> confirmations;
    // What the node's pool holds of the ids asked so far: the journal's own ids, their inputs' parents
    // and recorded ancestors in the first question of a look, anything else one by one after it.
    std::map<zelmor::uint256, zelmor::rpc::PoolTx> pool;
    bool pool_asked = false;
    // The node's gettransaction answers of this look.
    std::map<zelmor::uint256, std::optional<JsonValue>> chain;
};
JournalBridge::JournalBridge(zelmor::Wallet& wallet, std::shared_ptr<zelmor::rpc::RpcClient>& rpc, std::ostream& out,
                             Hooks hooks)
    : wallet_(wallet), rpc_(rpc), out_(out), hooks_(std::move(hooks)) {}

std::optional<std::optional<JsonValue>> JournalBridge::chain_transaction(const zelmor::uint256& txid) {
    bool not_found = false;
    const std::optional<JsonValue> found = node_call([&](zelmor::rpc::RpcClient& node) -> std::optional<JsonValue> {
        try {
            return node.call("gettransaction", one_param(JsonValue(txid.to_hex())));
        } catch (const zelmor::rpc::NodeError& e) {
            // The node's "Transaction not found": an answer, not a failure to be shown.
            not_found = std::string_view(e.what()).ends_with("Transaction not found");
        } catch (const std::exception&) {
        }
        return std::nullopt;
    });
    if (found && found->is_object()) return found;
    if (not_found) return std::optional<JsonValue>();
    return std::nullopt;
}

std::optional<std::optional<JsonValue>> JournalBridge::chain_transaction(const zelmor::uint256& txid,
                                                                        LookCache& cache) {
    if (const auto it = cache.chain.find(txid); it != cache.chain.end()) return it->second;
    std::optional<std::optional<JsonValue>> found = chain_transaction(txid);
    if (found) cache.chain.emplace(txid, *found);
    return found;
}

std::optional<zelmor::rpc::PoolTx> JournalBridge::in_pool(const zelmor::uint256& txid, LookCache& cache) {
    if (const auto it = cache.pool.find(txid); it != cache.pool.end()) return it->second;
    // The first question of a look names every id the look may need, so that the pool is asked once.
    std::vector<zelmor::uint256> ids{txid};
    if (!cache.pool_asked) {
        std::set<zelmor::uint256> wanted{txid};
        for (const zelmor::JournalEntry& e : wallet_.get_journal()) {
            wanted.insert(e.txid);
            for (const zelmor::OutPoint& in : e.inputs) wanted.insert(in.txid);
            for (const zelmor::JournalAncestorInput& a : e.ancestry) wanted.insert(a.spender);
        }
        ids.assign(wanted.begin(), wanted.end());
    }
    const std::optional<std::vector<zelmor::rpc::PoolTx>> found =
        node_call([&](zelmor::rpc::RpcClient& node) { return node.find_in_pool(ids); });
    if (!found) return std::nullopt;
    cache.pool_asked = true;
    for (size_t i = 0; i < ids.size(); ++i) cache.pool[ids[i]] = (*found)[i];
    return cache.pool[txid];
}

std::optional<zelmor::JournalSpend> JournalBridge::chain_spender(const zelmor::OutPoint& outpoint, LookCache& cache) {
    const std::optional<std::optional<JsonValue>> parent = chain_transaction(outpoint.txid, cache);
    if (!parent) return std::nullopt;
    // Its parent is not on the active chain: nothing there spends it.
    if (!*parent || (*parent)->get("confirmations").number_value <= 0) return zelmor::JournalSpend{};
    zelmor::Transaction parent_tx;
    try {
        parent_tx = zelmor::Transaction::deserialize(zelmor::crypto::hex_to_bytes((*parent)->get("hex").string_value));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (outpoint.index >= parent_tx.outputs.size()) return zelmor::JournalSpend{};
    auto spends = [&](const zelmor::Transaction& tx) {
        for (const zelmor::TxIn& in : tx.inputs) {
            if (in.prevout == outpoint) return true;
        }
        return false;
    };
    const std::vector<uint8_t> key_hash = parent_tx.outputs[outpoint.index].get_pubkey_hash();
    if (key_hash.size() == 20) {
        // An output paying an address: the node's list of that address holds every transaction of
        // the active chain that spends one (read once per look at the journal).
        const std::string list_key(key_hash.begin(), key_hash.end());
        auto list = cache.lists.find(list_key);
        if (list == cache.lists.end()) {
            const std::string address = zelmor::crypto::hash160_to_address(key_hash);
            const std::optional<JsonValue> reply =
                node_call([&](zelmor::rpc::RpcClient& node) { return node.list_transactions(address, 0); });
            if (!reply || !reply->is_array()) return std::nullopt;
            std::vector<zelmor::Transaction> txs;
            try {
                for (const JsonValue& item : reply->array_items) {
                    txs.push_back(
                        zelmor::Transaction::deserialize(zelmor::crypto::hex_to_bytes(item.get("hex").string_value)));
                    cache.confirmations[txs.back().get_txid()] =
                        static_cast<int32_t>(json_to_int64(item.get("confirmations").number_value));
                }
            } catch (const std::exception&) {
                return std::nullopt;
            }
            list = cache.lists.emplace(list_key, std::move(txs)).first;
        }
        for (const zelmor::Transaction& tx : list->second) {
            if (spends(tx)) return zelmor::JournalSpend{true, tx.get_txid(), cache.confirmations[tx.get_txid()]};
        }
        return zelmor::JournalSpend{};
    }
    // Any other output (an HTLC): the blocks from its parent's on, as far as one look reads.
    const std::optional<int> tip = node_call([](zelmor::rpc::RpcClient& node) { return node.get_block_count(); });
    if (!tip) return std::nullopt;
    const uint32_t from = static_cast<uint32_t>(json_to_int64((*parent)->get("blockheight").number_value));
    if (static_cast<uint32_t>(*tip) - from >= kScanBlocks) return std::nullopt;
    for (uint32_t height = from; height <= static_cast<uint32_t>(*tip); ++height) {
        const std::optional<JsonValue> hash = node_call([&](zelmor::rpc::RpcClient& node) -> std::optional<JsonValue> {
            try {
                return node.call("getblockhash", one_param(JsonValue(static_cast<double>(height))));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        });
        if (!hash || hash->type != JsonValue::kString) return std::nullopt;
        const std::optional<JsonValue> block = node_call([&](zelmor::rpc::RpcClient& node) {
            return node.get_block(zelmor::uint256::from_hex(hash->string_value));
        });
        if (!block) return std::nullopt;
        for (const JsonValue& id : block->get("tx").array_items) {
            if (id.type != JsonValue::kString || id.string_value.size() != 64) continue;
            const zelmor::uint256 txid = zelmor::uint256::from_hex(id.string_value);
            if (txid == outpoint.txid) continue;
            const std::optional<std::optional<JsonValue>> found = chain_transaction(txid, cache);
            if (!found || !*found) return std::nullopt;
            try {
                const zelmor::Transaction tx =
                    zelmor::Transaction::deserialize(zelmor::crypto::hex_to_bytes((*found)->get("hex").string_value));
                if (spends(tx)) {
                    return zelmor::JournalSpend{
                        true, txid, static_cast<int32_t>(json_to_int64((*found)->get("confirmations").number_value))};
                }
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return zelmor::JournalSpend{};
}

std::optional<zelmor::JournalNode::Found> JournalBridge::lookup(const zelmor::uint256& txid, LookCache& cache) {
    const std::optional<std::optional<JsonValue>> on_chain = chain_transaction(txid, cache);
    if (!on_chain) return std::nullopt;
    if (*on_chain && (*on_chain)->get("confirmations").number_value > 0) {
        try {
            return zelmor::JournalNode::Found{
                zelmor::Transaction::deserialize(zelmor::crypto::hex_to_bytes((*on_chain)->get("hex").string_value)),
                true};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    const std::optional<zelmor::rpc::PoolTx> pooled = in_pool(txid, cache);
    if (!pooled) return std::nullopt;
    if (!pooled->held) return zelmor::JournalNode::Found{};
    // Held by a node that does not show the bytes of its pool: what it spends cannot be told.
    if (pooled->wire.empty()) return std::nullopt;
    try {
        return zelmor::JournalNode::Found{zelmor::Transaction::deserialize(pooled->wire), false};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<zelmor::JournalPlace> JournalBridge::place(const zelmor::uint256& txid, LookCache& cache) {
    const std::optional<zelmor::rpc::PoolTx> pooled = in_pool(txid, cache);
    if (!pooled) return std::nullopt;
    if (pooled->held) return zelmor::JournalPlace{zelmor::JournalPlace::pool, 0};
    const std::optional<std::optional<JsonValue>> on_chain = chain_transaction(txid, cache);
    if (!on_chain) return std::nullopt;
    if (!*on_chain) return zelmor::JournalPlace{};
    const int64_t confirmations = json_to_int64((*on_chain)->get("confirmations").number_value);
    // A transaction the node indexes but no longer counts on its chain is nowhere.
    if (confirmations <= 0) return zelmor::JournalPlace{};
    return zelmor::JournalPlace{zelmor::JournalPlace::chain,
                                static_cast<int32_t>(std::min<int64_t>(confirmations, INT32_MAX))};
}

zelmor::JournalNode JournalBridge::node() {
    zelmor::JournalNode node;
    node.send = [this](const std::vector<uint8_t>& wire, std::string& refusal) {
        using zelmor::rpc::SendOutcome;
        if (!hooks_.connected() || !rpc_) return zelmor::JournalNode::Answer::not_delivered;
        const auto started = std::chrono::steady_clock::now();
        const SendOutcome outcome = rpc_->submit_raw_transaction(wire, refusal);
        if (outcome == SendOutcome::unknown || outcome == SendOutcome::not_sent) hooks_.call_failed(started);
        switch (outcome) {
            case SendOutcome::accepted: return zelmor::JournalNode::Answer::accepted;
            case SendOutcome::refused: return zelmor::JournalNode::Answer::refused;
            case SendOutcome::not_sent: return zelmor::JournalNode::Answer::not_delivered;
            case SendOutcome::unknown: break;
        }
        return zelmor::JournalNode::Answer::no_answer;
    };
    auto cache = std::make_shared<LookCache>();
    node.find = [this, cache](const zelmor::uint256& txid) { return place(txid, *cache); };
    node.spender = [this, cache](const zelmor::OutPoint& outpoint) { return chain_spender(outpoint, *cache); };
    node.lookup = [this, cache](const zelmor::uint256& txid) { return lookup(txid, *cache); };
    return node;
}

std::optional<zelmor::JournalState> JournalBridge::send(const zelmor::Transaction& tx, zelmor::JournalEntry entry) {
    const zelmor::uint256 txid = tx.get_txid();
    if (!wallet_.journal_add(tx, std::move(entry), hooks_.now())) {
        out_ << RED << "[Error] Transaction " << txid.to_hex() << " was already written down; it is not sent twice.\n"
             << RESET;
        return std::nullopt;
    }
    // Written down before the first byte leaves: whatever happens from here (no answer, Ctrl-C,
    // a kill, a closed terminal), the next start finds it and sends the same bytes again.
    if (!hooks_.save()) {
        wallet_.journal_forget_unsent(txid);
        out_ << RED << "[Error] Nothing was sent: the transaction could not be written down first.\n" << RESET;
        return std::nullopt;
    }
    const zelmor::JournalState state = wallet_.journal_send(node(), txid, hooks_.now());
    mirror();
    hooks_.save();
    return state;
}

std::string JournalBridge::refusal(const zelmor::uint256& txid) const {
    const std::optional<zelmor::JournalEntry> e = wallet_.get_journal_entry(txid);
    return e ? e->refusal : std::string();
}

int64_t JournalBridge::net_amount(const zelmor::JournalEntry& e, const zelmor::Transaction& tx) const {
    const std::vector<uint8_t> own = zelmor::crypto::hash160(wallet_.public_key);
    int64_t to_me = 0;
    for (const zelmor::TxOut& output : tx.outputs) {
        if (output.get_pubkey_hash() == own) zelmor::checked_add(to_me, output.value, to_me);
    }
    // A claim or refund spends an HTLC output, no coin of this wallet's: what it pays here arrives.
    if (e.purpose == zelmor::JournalPurpose::htlc_claim || e.purpose == zelmor::JournalPurpose::htlc_refund) {
        return to_me;
    }
    int64_t spent = 0;
    bool known = e.input_values.size() == e.inputs.size() && !e.inputs.empty();
    for (int64_t v : e.input_values) {
        if (v <= 0 || !zelmor::checked_add(spent, v, spent)) known = false;
    }
    if (known) return to_me - spent;
    return -(e.amount + e.fee);
}

void JournalBridge::mirror() {
    for (const zelmor::JournalEntry& e : wallet_.get_journal()) {
        if (e.byteless()) continue;
        // A replacement shows only when the chain took it and then undid it: the node's list no longer
        // shows it, and the user did not cause that.
        if (e.purpose == zelmor::JournalPurpose::give_up && !(e.state == zelmor::JournalState::failed && e.held)) {
            continue;
        }
        const std::optional<zelmor::WalletTx> known = wallet_.get_transaction(e.txid);
        // The node's own record wins while both say confirmed; a journal that saw it leave the chain
        // since is newer.
        if (known && known->confirmed && !known->journaled && e.state == zelmor::JournalState::confirmed) continue;
        // Never held by a node (refused at once): nothing to show unless the history already shows it.
        // One a node held stays, with what became of it.
        if (!known && e.state == zelmor::JournalState::failed && !e.held) continue;
        zelmor::WalletTx record;
        try {
            record.tx = zelmor::Transaction::deserialize(e.wire);
        } catch (const std::exception&) {
            continue;
        }
        record.timestamp = static_cast<uint64_t>(e.created_at);
        record.amount = net_amount(e, record.tx);
        record.fee = e.fee;
        record.confirmed = e.state == zelmor::JournalState::confirmed;
        record.confirmations = e.confirmations;
        record.journaled = true;
        record.journal_state = static_cast<uint8_t>(e.state);
        if (!e.text.empty()) record.messages.push_back(e.text);
        {
            // Replaced in place: add_transaction would file the message in a chat again.
            std::lock_guard<std::mutex> lock(wallet_.mutex);
            if (wallet_.transactions.count(e.txid) != 0) {
                wallet_.transactions[e.txid] = std::move(record);
                continue;
            }
        }
        wallet_.add_transaction(record);
    }
}

bool JournalBridge::settle() {
    if (wallet_.get_journal().empty()) return true;
    const std::vector<zelmor::JournalChange> changes = wallet_.resolve_journal(node(), hooks_.now());
    for (const zelmor::JournalChange& c : changes) {
        out_ << YELLOW << "[Info] Transaction " << c.txid.to_hex() << ": " << entry_words(c.txid);
        if (c.to == zelmor::JournalState::failed) out_ << " (" << printable(refusal(c.txid)) << ")";
        if (c.from == zelmor::JournalState::confirmed) out_ << "; its block left the chain";
        out_ << ".\n" << RESET;
    }
    wallet_.journal_prune(kKeepDepth, hooks_.now() - kKeepFailedSeconds);
    mirror();
    if (!changes.empty()) hooks_.save();
    return true;
}

std::string JournalBridge::entry_words(const zelmor::uint256& txid) const {
    const std::optional<zelmor::JournalEntry> e = wallet_.get_journal_entry(txid);
    if (!e) return "?";
    if (e->unresolved() && e->abandoned) {
        return "given up, no longer sent: the node does not hold what its inputs come from, so it may still "
               "confirm until the chain decides";
    }
    if (e->state == zelmor::JournalState::unknown && e->byteless()) {
        return "outcome unknown (recorded by an earlier version of this wallet; looked up on the chain by its id)";
    }
    const zelmor::RefusalKind kind = zelmor::classify_refusal(e->refusal);
    if (e->state == zelmor::JournalState::unknown && kind == zelmor::RefusalKind::pool_conflict) {
        return "the node holds a conflicting transaction; waiting for the chain";
    }
    if (e->state == zelmor::JournalState::unknown && kind == zelmor::RefusalKind::missing_input) {
        return "not confirmed yet (the node does not hold one of the inputs; it is sent again as the same bytes)";
    }
    if (e->state == zelmor::JournalState::unknown && zelmor::names_node_refusal(e->refusal)) {
        return "not confirmed yet (the node does not take it for now; it is sent again as the same bytes)";
    }
    // A claim or refund spends the HTLC output, no coin of this wallet's: when it fails, nothing
    // comes back, and the output is either untouched (a rule) or gone to another spend.
    const bool htlc_spend =
        e->purpose == zelmor::JournalPurpose::htlc_claim || e->purpose == zelmor::JournalPurpose::htlc_refund;
    if (e->state == zelmor::JournalState::failed && htlc_spend) {
        if (kind == zelmor::RefusalKind::rule) return "failed: refused by the node, the HTLC output is not spent by it";
        return "failed: the chain spends the HTLC output in another transaction; nothing came to this wallet by it";
    }
    if (e->state == zelmor::JournalState::failed && e->abandoned) {
        return "given up: the chain spends every one of its inputs in other transactions, so nothing was paid "
               "(shown again should it ever confirm)";
    }
    return state_words(e->state);
}

const char* JournalBridge::state_words(zelmor::JournalState state) {
    switch (state) {
        case zelmor::JournalState::saved: return "written down, not yet sent";
        case zelmor::JournalState::unknown:
            return "not confirmed yet (the node gave no definite answer; it is sent again as the same bytes)";
        case zelmor::JournalState::accepted: return "sent, waiting for a block";
        case zelmor::JournalState::confirmed: return "confirmed";
        case zelmor::JournalState::failed: return "failed: nothing was paid, its coins are spendable again";
    }
    return "?";
}

}  // namespace wallet_cli
