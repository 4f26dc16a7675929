// Connecting to a node, importing its list of the wallet's transactions, the
// synchronisation, balance and node-information screens.

#include "core/amount.h"
#include "core/crypto.h"
#include "core/printable.h"
#include "core/transaction.h"
#include "platform/socket.h"
#include "wallet_cli/console.h"
#include "wallet_cli/wallet_app.h"

#include <chrono>
#include <memory>
#include <set>
#include <string_view>
#include <istream>
#include <ostream>
#include <stdexcept>

using namespace wallet_cli;
using zelmor::printable;
using zelmor::rpc::JsonValue;
using zelmor::rpc::json_to_int64;

namespace {

// An import asks the node for every transaction of the address (a count of 0): History pages
// through all of them.
constexpr uint32_t kImportCount = 0;

// A failed call that took this long used up the client's time-out: the node is silent.
constexpr auto kSilentNode =
    std::chrono::seconds(zelmor::rpc::RpcClient::kTimeoutSeconds) - std::chrono::milliseconds(500);

// The smallest request every node answers (any reply, even an error, proves it is there).
constexpr const char* kProbeBody = R"({"jsonrpc":"2.0","method":"getblockcount","params":{},"id":"probe"})";

// One item of the node's listtransactions answer as a history record. Missing keys read as
// null (0, false, ""); a "hex" that does not parse throws and ends the import.
zelmor::WalletTx record_from_item(const zelmor::Wallet& wallet, const JsonValue& item, bool& decrypted) {
    zelmor::WalletTx record;
    record.tx = zelmor::Transaction::deserialize(zelmor::crypto::hex_to_bytes(item.get("hex").string_value));
    record.block_height = static_cast<uint32_t>(json_to_int64(item.get("blockheight").number_value));
    const int64_t time = json_to_int64(item.get("time").number_value);
    record.timestamp = time < 0 ? 0 : static_cast<uint64_t>(time);
    // The exact units when the node gives them; an older node gives only coins, rounded to six
    // significant digits, of which the nearest unit is the best reading.
    const JsonValue& units = item.get("amount_satoshis");
    record.amount = units.type == JsonValue::kNumber ? json_to_int64(units.number_value)
                                                     : zelmor::coins_to_units_rounded(item.get("amount").number_value);
    record.fee = 0;
    const int64_t confirmations = json_to_int64(item.get("confirmations").number_value);
    record.confirmed = item.get("confirmations").number_value > 0;
    record.confirmations = static_cast<int32_t>(static_cast<uint32_t>(confirmations));
    const JsonValue& has_message = item.get("has_message");
    decrypted = false;
    if (has_message.type == JsonValue::kBool && has_message.bool_value) {
        record.messages = wallet.decrypt_transaction_messages(record.tx);
        decrypted = !record.messages.empty();
    }
    return record;
}

// What this wallet wrote down when it sent the transaction is exact and knows the fee and
// the text it sent, none of which the node's entry has: those stay, and the node adds
// what only it knows (the block, the confirmations).
void keep_local_figures(const zelmor::Wallet& wallet, zelmor::WalletTx& record) {
    std::lock_guard<std::mutex> lock(wallet.mutex);
    const auto it = wallet.transactions.find(record.tx.get_txid());
    if (it == wallet.transactions.end()) return;
    const zelmor::WalletTx& local = it->second;
    if (local.fee > 0) {
        record.amount = local.amount;
        record.fee = local.fee;
    }
    if (record.messages.empty()) record.messages = local.messages;
}

}  // namespace

bool WalletApp::node_answers() {
    if (!rpc) return false;
    try {
        rpc->send_http_request(rpc->build_http_request(kProbeBody));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void WalletApp::check_node_after_failure(std::chrono::steady_clock::time_point started) {
    // A quick failure is either a refused connection or the node's own error answer; one
    // more exchange tells them apart. A failure that took the whole time-out needs no second
    // wait to be sure.
    if (std::chrono::steady_clock::now() - started < kSilentNode && node_answers()) return;
    mark_node_lost();
}

void WalletApp::mark_node_lost() {
    connected = false;
    out << RED << "[Error] The node " << rpc_host << ":" << rpc_port
        << " is not answering; the wallet is now offline. Use option 7 to connect to a node.\n"
        << RESET << std::flush;
}

bool WalletApp::node_still_there() {
    if (!connected) return false;
    if (node_answers()) return true;
    mark_node_lost();
    return false;
}

bool WalletApp::test_connection(std::string* problem) {
    std::string why;
    try {
        if (!rpc) rpc = std::make_shared<zelmor::rpc::RpcClient>(rpc_host, rpc_port);
        connected = rpc->check_connection(why).has_value();
    } catch (const std::exception& e) {
        connected = false;
        why = e.what();
    }
    if (problem) *problem = why;
    return connected;
}

// The client's reason, one indented line each: it says whether nothing answers there or the node
// asks for credentials or TLS, which the wallet does not speak.
void WalletApp::write_problem(std::ostream& out, const std::string& problem, const char* indent) {
    size_t start = 0;
    while (start < problem.size()) {
        size_t end = problem.find('\n', start);
        if (end == std::string::npos) end = problem.size();
        out << indent << printable(problem.substr(start, end - start)) << "\n";
        start = end + 1;
    }
}

bool WalletApp::interactive_connect() {
    // The host and port in use (from the command line or the last attempt) are offered first.
    const std::string default_host = rpc_host.empty() ? "127.0.0.1" : rpc_host;
    const std::string default_port = std::to_string(rpc_port);
    write_box(out, "║           CONNECT TO A NODE            ║");
    out << "\nEnter the details of the RPC node you want to connect to.\n"
        << "Host RPC [" << default_host << "]: " << std::flush;
    std::string host;
    if (!read_text(host)) return false;
    host = trim(host);
    if (host.empty()) host = default_host;
    // The client dials dotted IPv4 only, as --rpchost says: a host name would fail later as "could not
    // connect" while a node runs at the address the user meant.
    if (!zelmor::platform::parse_ipv4(host)) {
        out << RED << "Invalid host: '" << host << "' (expected an IPv4 address such as 127.0.0.1)\n" << RESET;
        return false;
    }
    out << "Port RPC [" << default_port << "]: " << std::flush;
    std::string port_text;
    if (!read_text(port_text)) return false;
    if (port_text.empty()) port_text = default_port;
    int32_t number = 0;
    if (!leading_int32(port_text, number)) {
        out << RED << "Invalid port\n" << RESET;
        return false;
    }
    const uint16_t port = static_cast<uint16_t>(static_cast<uint32_t>(number) & 0xFFFFu);
    out << "\n  Trying to connect to " << host << ":" << port << "...\n" << std::flush;

    rpc_host = host;
    rpc_port = port;
    bool answered = false;
    std::string problem;
    try {
        rpc = std::make_shared<zelmor::rpc::RpcClient>(rpc_host, rpc_port);
        answered = rpc->check_connection(problem).has_value();
    } catch (const std::exception& e) {
        answered = false;
        problem = e.what();
    }
    if (answered) {
        connected = true;
        out << GREEN << "  Connected to " << host << ":" << port << "\n" << RESET;
        return true;
    }
    connected = false;
    out << RED << "  Could not connect to " << host << ":" << port << ".\n";
    write_problem(out, problem, "     ");
    out << RESET;
    rpc_host.clear();
    rpc.reset();
    return false;
}

WalletApp::ImportResult WalletApp::import_node_transactions() {
    ImportResult result;
    const std::optional<JsonValue> reply =
        node_call([&](zelmor::rpc::RpcClient& node) { return node.list_transactions(wallet.address, kImportCount); });
    if (!reply || !reply->is_array()) return result;
    result.answered = true;
    // The node lists newest first; within one block that is the reverse of the block's order.
    uint32_t later_in_block = static_cast<uint32_t>(reply->array_items.size());
    std::set<zelmor::uint256> on_chain;
    for (const JsonValue& item : reply->array_items) {
        bool decrypted = false;
        zelmor::WalletTx record = record_from_item(wallet, item, decrypted);
        record.block_order = later_in_block--;
        keep_local_figures(wallet, record);
        on_chain.insert(record.tx.get_txid());
        {
            // Known already: updated in place (add_transaction would file its message in a chat again).
            std::lock_guard<std::mutex> lock(wallet.mutex);
            const auto it = wallet.transactions.find(record.tx.get_txid());
            if (it != wallet.transactions.end()) {
                it->second = std::move(record);
                ++result.handled;
                if (decrypted) ++result.decrypted;
                continue;
            }
        }
        wallet.add_transaction(record);
        ++result.handled;
        if (decrypted) ++result.decrypted;
    }
    // The list holds everything the active chain holds for the address: a record shown confirmed
    // that it no longer holds left the chain in a reorganisation. It is unconfirmed again, and the
    // refresh looks it up (received ones too).
    std::lock_guard<std::mutex> lock(wallet.mutex);
    for (auto& [txid, record] : wallet.transactions) {
        if (record.confirmed && !record.journaled && on_chain.count(txid) == 0) {
            record.confirmed = false;
            record.confirmations = 0;
            record.block_hash = zelmor::uint256();
            record.block_height = 0;
        }
    }
    return result;
}

std::optional<std::optional<JsonValue>> WalletApp::chain_transaction(const zelmor::uint256& txid) {
    bool not_found = false;
    const std::optional<JsonValue> found = node_call([&](zelmor::rpc::RpcClient& node) -> std::optional<JsonValue> {
        JsonValue params;
        params.type = JsonValue::kArray;
        params.push_back(JsonValue(txid.to_hex()));
        try {
            return node.call("gettransaction", params);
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

std::optional<zelmor::JournalSpend> WalletApp::chain_spender(const zelmor::OutPoint& outpoint,
                                                              std::shared_ptr<std::optional<JsonValue>> history) {
    const std::optional<std::optional<JsonValue>> parent = chain_transaction(outpoint.txid);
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
    if (parent_tx.outputs[outpoint.index].get_pubkey_hash() == zelmor::crypto::hash160(wallet.public_key)) {
        // An output of this wallet: the node's list of the address holds every transaction of the
        // active chain that spends one (read once per look at the journal).
        if (!*history) {
            *history = node_call(
                [&](zelmor::rpc::RpcClient& node) { return node.list_transactions(wallet.address, kImportCount); });
            if (!*history || !(*history)->is_array()) {
                history->reset();
                return std::nullopt;
            }
        }
        for (const JsonValue& item : (*history)->array_items) {
            try {
                const zelmor::Transaction tx =
                    zelmor::Transaction::deserialize(zelmor::crypto::hex_to_bytes(item.get("hex").string_value));
                if (!spends(tx)) continue;
                return zelmor::JournalSpend{true, tx.get_txid(),
                                            static_cast<int32_t>(json_to_int64(item.get("confirmations").number_value))};
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        return zelmor::JournalSpend{};
    }
    // Any other output (an HTLC): the blocks from its parent's on, as far as one look reads.
    const std::optional<int> tip = node_call([](zelmor::rpc::RpcClient& node) { return node.get_block_count(); });
    if (!tip) return std::nullopt;
    const uint32_t from = static_cast<uint32_t>(json_to_int64((*parent)->get("blockheight").number_value));
    if (static_cast<uint32_t>(*tip) - from >= kHtlcScanBlocks) return std::nullopt;
    for (uint32_t height = from; height <= static_cast<uint32_t>(*tip); ++height) {
        const std::optional<JsonValue> hash = node_call([&](zelmor::rpc::RpcClient& node) -> std::optional<JsonValue> {
            JsonValue params;
            params.type = JsonValue::kArray;
            params.push_back(JsonValue(static_cast<double>(height)));
            try {
                return node.call("getblockhash", params);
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
            const std::optional<std::optional<JsonValue>> found = chain_transaction(txid);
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

zelmor::JournalNode WalletApp::journal_node() {
    zelmor::JournalNode node;
    node.find = [this](const zelmor::uint256& txid) -> std::optional<zelmor::JournalPlace> {
        const std::optional<zelmor::rpc::TxPlace> place =
            node_call([&](zelmor::rpc::RpcClient& client) { return client.find_transaction(txid); });
        if (!place) return std::nullopt;
        zelmor::JournalPlace p;
        p.where = place->where == zelmor::rpc::TxPlace::chain  ? zelmor::JournalPlace::chain
                  : place->where == zelmor::rpc::TxPlace::pool ? zelmor::JournalPlace::pool
                                                               : zelmor::JournalPlace::nowhere;
        p.confirmations = place->confirmations;
        return p;
    };
    node.send = [this](const std::vector<uint8_t>& wire, std::string& refusal) {
        using zelmor::rpc::SendOutcome;
        if (!connected || !rpc) return zelmor::JournalNode::Answer::not_delivered;
        const auto started = std::chrono::steady_clock::now();
        const SendOutcome outcome = rpc->submit_raw_transaction(wire, refusal);
        if (outcome == SendOutcome::unknown || outcome == SendOutcome::not_sent) check_node_after_failure(started);
        switch (outcome) {
            case SendOutcome::accepted: return zelmor::JournalNode::Answer::accepted;
            case SendOutcome::refused: return zelmor::JournalNode::Answer::refused;
            case SendOutcome::not_sent: return zelmor::JournalNode::Answer::not_delivered;
            case SendOutcome::unknown: break;
        }
        return zelmor::JournalNode::Answer::no_answer;
    };
    auto history = std::make_shared<std::optional<JsonValue>>();
    node.spender = [this, history](const zelmor::OutPoint& outpoint) { return chain_spender(outpoint, history); };
    return node;
}

std::optional<zelmor::JournalState> WalletApp::send_journaled(const zelmor::Transaction& tx, zelmor::JournalEntry entry) {
    const zelmor::uint256 txid = tx.get_txid();
    if (!wallet.journal_add(tx, std::move(entry), io.now())) {
        out << RED << "[Error] Transaction " << txid.to_hex() << " was already written down; it is not sent twice.\n"
            << RESET;
        return std::nullopt;
    }
    // Written down before the first byte leaves: whatever happens from here (no answer, Ctrl-C,
    // a kill, a closed terminal), the next start finds it and sends the same bytes again.
    if (!save_wallet()) {
        {
            std::lock_guard<std::mutex> lock(wallet.mutex);
            std::erase_if(wallet.journal, [&](const zelmor::JournalEntry& e) { return e.txid == txid; });
        }
        out << RED << "[Error] Nothing was sent: the transaction could not be written down first.\n" << RESET;
        return std::nullopt;
    }
    const zelmor::JournalState state = wallet.journal_send(journal_node(), txid, io.now());
    mirror_journal();
    save_wallet();
    return state;
}

std::string WalletApp::journal_refusal(const zelmor::uint256& txid) const {
    const std::optional<zelmor::JournalEntry> e = wallet.get_journal_entry(txid);
    return e ? e->refusal : std::string();
}

int64_t WalletApp::journal_net_amount(const zelmor::JournalEntry& e, const zelmor::Transaction& tx) const {
    const std::vector<uint8_t> own = zelmor::crypto::hash160(wallet.public_key);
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

void WalletApp::mirror_journal() {
    for (const zelmor::JournalEntry& e : wallet.get_journal()) {
        if (e.purpose == zelmor::JournalPurpose::give_up || e.byteless()) continue;
        const std::optional<zelmor::WalletTx> known = wallet.get_transaction(e.txid);
        if (known && known->confirmed && !known->journaled) continue;  // the node's own record wins
        // Never sent, or refused at once: nothing to show unless the history already shows it.
        if (!known && e.state == zelmor::JournalState::failed) continue;
        zelmor::WalletTx record;
        try {
            record.tx = zelmor::Transaction::deserialize(e.wire);
        } catch (const std::exception&) {
            continue;
        }
        record.timestamp = static_cast<uint64_t>(e.created_at);
        record.amount = journal_net_amount(e, record.tx);
        record.fee = e.fee;
        record.confirmed = e.state == zelmor::JournalState::confirmed;
        record.confirmations = e.confirmations;
        record.journaled = true;
        record.journal_state = static_cast<uint8_t>(e.state);
        if (!e.text.empty()) record.messages.push_back(e.text);
        {
            // Replaced in place: add_transaction would file the message in a chat again.
            std::lock_guard<std::mutex> lock(wallet.mutex);
            if (wallet.transactions.count(e.txid) != 0) {
                wallet.transactions[e.txid] = std::move(record);
                continue;
            }
        }
        wallet.add_transaction(record);
    }
}

void WalletApp::name_older_unknown_sends() {
    for (const zelmor::JournalEntry& e : wallet.get_journal()) {
        if (!e.byteless() || !e.unresolved()) continue;
        out << YELLOW << "[Warning] Transaction " << e.txid.to_hex() << ": " << journal_entry_words(e.txid);
        if (!e.counterparty.empty()) {
            out << "; " << format_zmr(e.amount) << " ZMR to " << printable(e.counterparty) << ".\n"
                << "          A payment to that address asks first";
        } else {
            out << ".\n          Its address was not recorded: every payment asks first";
        }
        out << " until the chain shows it or you dismiss it\n"
            << "          in option 5 (Transaction History).\n"
            << RESET;
    }
}

bool WalletApp::settle_journal() {
    std::vector<zelmor::JournalEntry> before = wallet.get_journal();
    if (before.empty()) return true;
    const std::vector<zelmor::JournalChange> changes = wallet.resolve_journal(journal_node(), io.now());
    for (const zelmor::JournalChange& c : changes) {
        out << YELLOW << "[Info] Transaction " << c.txid.to_hex() << ": " << journal_entry_words(c.txid);
        if (c.to == zelmor::JournalState::failed) out << " (" << printable(journal_refusal(c.txid)) << ")";
        if (c.from == zelmor::JournalState::confirmed) out << "; its block left the chain";
        out << ".\n" << RESET;
    }
    wallet.journal_prune(kJournalKeepDepth, io.now() - kJournalKeepFailedSeconds);
    mirror_journal();
    if (!changes.empty()) save_wallet();
    return true;
}

std::string WalletApp::journal_entry_words(const zelmor::uint256& txid) const {
    const std::optional<zelmor::JournalEntry> e = wallet.get_journal_entry(txid);
    if (!e) return "?";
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
    return journal_state_words(e->state);
}

const char* WalletApp::journal_state_words(zelmor::JournalState state) {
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

std::optional<zelmor::JournalEntry> WalletApp::unresolved_send_to(const std::string& destination) const {
    for (const zelmor::JournalEntry& e : wallet.get_journal()) {
        // An older file's send whose address is not known may have gone to this one.
        const bool same = e.counterparty == destination || (e.byteless() && e.counterparty.empty());
        if (e.unresolved() && same &&
            (e.purpose == zelmor::JournalPurpose::payment || e.purpose == zelmor::JournalPurpose::message)) {
            return e;
        }
    }
    return std::nullopt;
}

bool WalletApp::confirm_no_double_send(const std::string& destination) {
    const std::optional<zelmor::JournalEntry> earlier = unresolved_send_to(destination);
    if (!earlier) return true;
    if (earlier->byteless()) {
        out << YELLOW << "\n[Warning] An earlier payment "
            << (earlier->counterparty.empty() ? "(to an address this wallet did not record)" : "to this address")
            << " has an unknown outcome:\n"
            << "          TXID " << earlier->txid.to_hex() << ": " << journal_entry_words(earlier->txid) << ".\n"
            << "          If it reaches the chain, sending again pays twice. Once you know its fate, dismiss it\n"
            << "          in option 5 (Transaction History).\n"
            << RESET << "¿Send another one anyway? (s/n): " << std::flush;
        if (read_yes()) return true;
        out << "Nothing new was sent.\n";
        return false;
    }
    out << YELLOW << "\n[Warning] An earlier " << (earlier->purpose == zelmor::JournalPurpose::message ? "message" : "payment")
        << " to this address is not confirmed yet:\n"
        << "          TXID " << earlier->txid.to_hex() << ", " << format_zmr(earlier->amount) << " ZMR + fee "
        << format_zmr(earlier->fee) << " ZMR: " << journal_entry_words(earlier->txid) << ".\n"
        << "          It keeps being sent as the same bytes until a block takes it; sending again pays twice.\n"
        << "          To give it up, use option 5 (Transaction History).\n"
        << RESET << "¿Send another one anyway? (s/n): " << std::flush;
    if (read_yes()) return true;
    out << "Nothing new was sent.\n";
    return false;
}

void WalletApp::refresh_unconfirmed() {
    std::vector<zelmor::uint256> unconfirmed;
    {
        std::lock_guard<std::mutex> lock(wallet.mutex);
        for (const auto& [txid, record] : wallet.transactions) {
            if (!record.confirmed && !record.journaled) unconfirmed.push_back(txid);
        }
    }
    // Records the node listed as unconfirmed: brought to what it holds now.
    for (const zelmor::uint256& txid : unconfirmed) {
        const std::optional<zelmor::rpc::TxPlace> place =
            node_call([&](zelmor::rpc::RpcClient& node) { return node.find_transaction(txid); });
        if (!place) return;  // the node went away: what is known stays as it was
        if (place->where == zelmor::rpc::TxPlace::pool) continue;
        std::lock_guard<std::mutex> lock(wallet.mutex);
        const auto it = wallet.transactions.find(txid);
        if (it == wallet.transactions.end() || it->second.journaled) continue;
        if (place->where == zelmor::rpc::TxPlace::nowhere) {
            // Left the chain and held by no pool of this node: it moved nothing.
            wallet.transactions.erase(it);
            continue;
        }
        it->second.confirmed = true;
        it->second.confirmations = place->confirmations;
    }
}

bool WalletApp::sync_quietly() {
    try {
        settle_journal();
        const ImportResult result = import_node_transactions();
        if (!result.answered) return false;
        refresh_unconfirmed();
        if (!connected) return false;
    } catch (const std::exception& e) {
        out << RED << "[Error] Synchronization failure: " << printable(e.what()) << "\n" << RESET;
        return false;
    }
    wallet.clear_pending_inputs();
    save_wallet();
    return true;
}

void WalletApp::auto_sync_silent() {
    try {
        // What was sent before (and not seen confirmed) is sent again first, whatever the import.
        settle_journal();
        const ImportResult result = import_node_transactions();
        if (!result.answered) return;
        refresh_unconfirmed();
        wallet.clear_pending_inputs();
        out << CYAN << "  Auto-sync: " << result.handled << " loaded transactions\n" << RESET;
        save_wallet();
    } catch (const std::exception&) {
        // A start-up import that fails says nothing; the user can synchronise from the menu.
    }
}

void WalletApp::do_sync() {
    write_box(out, "║      Synchronizing with the node       ║");
    out << "\n[1/4] Consulting height of the blockchain...\n" << std::flush;
    try {
        const std::optional<int> height = node_call([](zelmor::rpc::RpcClient& node) { return node.get_block_count(); });
        if (!connected) return;
        if (!height) {
            out << RED << "[Error] The blockchain height could not be obtained.\n" << RESET;
            return;
        }
        out << "      Blocks on the network: " << static_cast<uint32_t>(*height) << "\n";

        out << "[2/4] Updating balance and UTXOs...\n" << std::flush;
        const std::optional<int64_t> balance =
            node_call([&](zelmor::rpc::RpcClient& node) { return node.get_balance(wallet.address); });
        const auto utxos =
            node_call([&](zelmor::rpc::RpcClient& node) { return node.get_utxos_for_address(wallet.address); });
        if (!connected) return;
        if (balance && utxos) {
            out << "      Balance synchronized: " << GREEN << format_zmr(*balance) << " ZMR" << RESET
                << "\n      Available UTXOs:    " << utxos->size() << "\n";
        }

        out << "[3/4] Scanning transactions...\n" << std::flush;
        const ImportResult result = import_node_transactions();
        if (!connected) return;
        if (result.answered) {
            out << "      Transactions processed: " << result.handled << "\n"
                << "      Decrypted messages:  " << result.decrypted << "\n";
        }

        out << "[4/4] Cleaning temporary data...\n" << std::flush;
        settle_journal();
        refresh_unconfirmed();
        if (!connected) return;
        wallet.clear_pending_inputs();
        out << GREEN << "\n✓ SYNCHRONIZATION COMPLETED\n" << RESET;
        save_wallet();
    } catch (const std::exception& e) {
        out << RED << "[Error] Synchronization failure: " << printable(e.what()) << "\n" << RESET;
    }
}

void WalletApp::view_balance() {
    if (!connected) {
        out << RED << "[Error] This function requires a connection to the node.\n" << RESET;
        return;
    }
    try {
        const std::optional<int64_t> balance =
            node_call([&](zelmor::rpc::RpcClient& node) { return node.get_balance(wallet.address); });
        if (!connected) return;
        if (!balance) {
            out << RED << "[Error] The node balance could not be obtained.\n" << RESET;
            return;
        }
        write_box(out, "║         DETAILED BALANCE SHEET         ║");
        out << "  Available: " << GREEN << format_zmr(*balance) << " ZMR" << RESET;
        const auto utxos =
            node_call([&](zelmor::rpc::RpcClient& node) { return node.get_utxos_for_address(wallet.address); });
        if (utxos) {
            out << "\n  UTXOs:      " << utxos->size() << " confirmed outputs\n";
        } else {
            out << "\n";
        }
    } catch (const std::exception& e) {
        out << "[RPC Error] " << printable(e.what()) << "\n";
    }
}

void WalletApp::show_node_info() {
    write_box(out, "║            NODE INFORMATION            ║");
    if (!connected) {
        out << "Not connected.\n";
        return;
    }
    try {
        const std::optional<int> height = node_call([](zelmor::rpc::RpcClient& node) { return node.get_block_count(); });
        if (!connected) {
            out << "Not connected.\n";
            return;
        }
        if (height) out << "Height:  " << static_cast<uint32_t>(*height) << " blocks\n";
        out << "Node:    " << rpc_host << ":" << rpc_port << "\n"
            << GREEN << "Status:  Connected\n" << RESET;
    } catch (const std::exception& e) {
        out << "Error: " << printable(e.what()) << "\n";
        connected = false;
    }
}
