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
    // The node of the command line or the last one connected to is offered first: a mistyped port
    // that failed is not offered again.
    const std::string default_host = offered_host_;
    const std::string default_port = std::to_string(offered_port_);
    write_box(out, "║           CONNECT TO A NODE            ║");
    out << "\nEnter the details of the RPC node you want to connect to.\n"
        << "Host RPC [" << default_host << "]: " << std::flush;
    std::string host;
    if (!prompt_.read_text(host)) return false;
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
    if (!prompt_.read_text(port_text)) return false;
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
        offered_host_ = host;
        offered_port_ = port;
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
    // The node lists newest first; within one block that is the reverse of the block's order. Read
    // oldest first, so that messages join their chats in the chain's order, as they do one by one.
    const std::vector<JsonValue>& items = reply->array_items;
    std::set<zelmor::uint256> on_chain;
    for (size_t i = items.size(); i-- > 0;) {
        const JsonValue& item = items[i];
        bool decrypted = false;
        zelmor::WalletTx record = record_from_item(wallet, item, decrypted);
        record.block_order = static_cast<uint32_t>(items.size() - i);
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

void WalletApp::refresh_unconfirmed() {
    std::vector<zelmor::uint256> unconfirmed;
    {
        std::lock_guard<std::mutex> lock(wallet.mutex);
        for (const auto& [txid, record] : wallet.transactions) {
            if (!record.confirmed && !record.journaled) unconfirmed.push_back(txid);
        }
    }
    if (unconfirmed.empty()) return;
    // Records the node listed as unconfirmed: brought to what it holds now. The pool is asked once for
    // all of them; what it does not hold is looked up on the chain.
    const std::optional<std::vector<zelmor::rpc::PoolTx>> pooled =
        node_call([&](zelmor::rpc::RpcClient& node) { return node.find_in_pool(unconfirmed); });
    if (!pooled) return;  // the node went away: what is known stays as it was
    for (size_t i = 0; i < unconfirmed.size(); ++i) {
        if ((*pooled)[i].held) continue;
        const zelmor::uint256& txid = unconfirmed[i];
        const std::optional<zelmor::rpc::TxPlace> place =
            node_call([&](zelmor::rpc::RpcClient& node) { return node.find_transaction(txid); });
        if (!place) return;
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
    session_.save_wallet();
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
        session_.save_wallet();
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
        session_.save_wallet();
    } catch (const std::exception& e) {
        out << RED << "[Error] Synchronization failure: " << printable(e.what()) << "\n" << RESET;
    }
}

void WalletApp::view_balance() {
    if (!connected) {
        session_.say_offline();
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
        const auto utxos =
            node_call([&](zelmor::rpc::RpcClient& node) { return node.get_utxos_for_address(wallet.address); });
        if (!connected) return;
        write_box(out, "║         DETAILED BALANCE SHEET         ║");
        // What a payment can spend now: the outputs the node offers (its pool's spends taken out, its
        // pool's change added) less those of this wallet's transactions that may still confirm. The
        // confirmed balance beside it when the two differ.
        if (utxos) {
            int64_t available = 0;
            for (const auto& [outpoint, output] : spendable_outputs(wallet, *utxos)) {
                zelmor::checked_add(available, output.value, available);
            }
            out << "  Available: " << GREEN << format_zmr(available) << " ZMR" << RESET;
            if (available != *balance) out << "  (confirmed balance: " << format_zmr(*balance) << " ZMR)";
            out << "\n  UTXOs:      " << utxos->size() << " confirmed outputs\n";
        } else {
            out << "  Available: " << GREEN << format_zmr(*balance) << " ZMR" << RESET << "\n";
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
