// road_driver: walks payments through a small network of real nodes, the way a wallet
// does it, with the wallet library and the JSON-RPC client, and checks what every node
// reports at each step. The e2e script starts and stops the processes; this program only
// talks to them.
//
//   road_driver wallets DIR
//       Creates the miner's, the payer's and the payee's wallets in DIR (encrypted wallet
//       files) and writes their addresses to DIR/addresses.
//   road_driver pay DIR PORTS MINER_PID
//       PORTS is the comma-separated RPC ports of the nodes; the miner mines on the first.
//       1. waits for blocks to the miner's address and for one tip on every node;
//       2. funds the payer and the payee, has the payee spend its still unconfirmed funds
//          (its key is known once that spend is in a block), then pays the payee with an
//          encrypted message; each time through getutxos, the wallet library and
//          sendrawtransaction on a node other than the miner's;
//       3. sees every payment in every node's pool, then confirmed in one block everywhere;
//       4. checks getbalance, getutxos and listtransactions of payer and payee on every node
//          and that only the payee reads the message.
//       The miner is paused (SIGSTOP) from the moment a payment is sent until every pool
//       has been seen to hold it, so that no block takes it out of a pool unobserved.
//   road_driver state DIR PORTS write FILE | compare FILE
//       Reads tips, balances, outputs and histories of payer and payee from every node,
//       requires all nodes to agree, and writes them to FILE or compares them with it.
//   road_driver extends PORTS FILE
//       Waits for every node to agree on a tip above the one kept in FILE, with the kept
//       tip still in place at its height.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/amount.h"
#include "core/crypto.h"
#include "core/transaction.h"
#include "core/uint256.h"
#include "core/utxo.h"
#include "rpc/json.h"
#include "rpc/rpc_client.h"
#include "wallet/wallet.h"

using zelmor::COIN;
using zelmor::OutPoint;
using zelmor::Transaction;
using zelmor::TxOut;
using zelmor::uint256;
using zelmor::Wallet;
using zelmor::rpc::JsonValue;
using zelmor::rpc::RpcClient;

namespace {

// Only for the test's own throw-away wallets.
const char* const kWalletPassword = "road-test-wallet-password";

// Amounts of the road, in base units.
constexpr int64_t kFundPayer = 12 * COIN;
constexpr int64_t kFundPayee = 3 * COIN;
constexpr int64_t kPayeeSpend = 1 * COIN;
constexpr int64_t kPayment = 5 * COIN;
constexpr uint32_t kMatureBlocks = 5;

// UTF-8 on purpose: message lengths and fees count bytes, not characters.
const std::string kMessage = "Pago del camino: 5 ZMR \xE2\x80\x94 gracias \xE2\x9C\x93";

// Time limits, in seconds.
constexpr int kFirstBlocksLimit = 240;
constexpr int kPoolLimit = 30;
constexpr int kConfirmLimit = 180;
constexpr int kAgreeLimit = 60;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw Failure(what); }

void step(const std::string& title) { std::cout << "\n== " << title << std::endl; }
void figure(const std::string& text) { std::cout << "   " << text << std::endl; }
void ok(const std::string& text) { std::cout << "   ok  " << text << std::endl; }

void expect(bool condition, const std::string& what) {
    if (!condition) fail(what);
    ok(what);
}

std::string units(int64_t v) {
    std::ostringstream out;
    const char* sign = v < 0 ? "-" : "";
    const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    out << sign << mag / COIN << "." << std::setw(8) << std::setfill('0') << mag % COIN << " ZMR (" << v
        << " units)";
    return out.str();
}

std::string short_hash(const std::string& hex) { return hex.substr(0, 16) + "..."; }

// Amounts in coins travel as JSON numbers with six significant digits.
bool coins_match(double got, int64_t expected_units) {
    const double expected = static_cast<double>(expected_units) / static_cast<double>(COIN);
    return std::fabs(got - expected) <= std::fabs(expected) * 1e-5 + 1e-9;
}

bool wait_for(int seconds, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

// ---- nodes ----

struct Node {
    std::string name;
    uint16_t port = 0;
    std::unique_ptr<RpcClient> client;

    std::string label() const { return name + " (rpc " + std::to_string(port) + ")"; }

    // A call whose failure is an answer worth reading; null when the node cannot be reached.
    std::optional<JsonValue> try_call(const std::string& method, const JsonValue& params, std::string* error = nullptr) {
        try {
            return client->call(method, params);
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            return std::nullopt;
        }
    }
    JsonValue call(const std::string& method, const JsonValue& params) {
        std::string error;
        auto result = try_call(method, params, &error);
        if (!result) fail(label() + ": " + method + " failed: " + error);
        return *result;
    }
};

std::vector<Node> connect_nodes(const std::string& ports) {
    std::vector<Node> nodes;
    for (const std::string& p : split(ports, ',')) {
        Node n;
        n.name = "node" + std::to_string(nodes.size() + 1);
        n.port = static_cast<uint16_t>(std::stoi(p));
        n.client = std::make_unique<RpcClient>("127.0.0.1", n.port);
        nodes.push_back(std::move(n));
    }
    if (nodes.size() < 2) fail("at least two nodes are needed");
    return nodes;
}

JsonValue address_param(const std::string& address) {
    JsonValue p;
    p.set("address", JsonValue(address));
    return p;
}

JsonValue history_param(const std::string& address) {
    JsonValue p;
    p.push_back(JsonValue(address));
    p.push_back(JsonValue(0));  // all of them
    return p;
}

struct Tip {
    int64_t height = -1;
    std::string hash;
};

std::optional<Tip> tip_of(Node& node) {
    auto height = node.try_call("getblockcount", JsonValue());
    auto hash = node.try_call("getbestblockhash", JsonValue());
    if (!height || !hash || height->type != JsonValue::kNumber || hash->type != JsonValue::kString)
        return std::nullopt;
    return Tip{zelmor::rpc::json_to_int64(height->number_value), hash->string_value};
}

// Every node on one tip; the tip, or nothing when they do not agree within the limit.
std::optional<Tip> common_tip(std::vector<Node>& nodes, int seconds) {
    std::optional<Tip> agreed;
    wait_for(seconds, [&] {
        std::optional<Tip> first;
        for (Node& n : nodes) {
            auto t = tip_of(n);
            if (!t) return false;
            if (!first) first = t;
            else if (t->hash != first->hash) return false;
        }
        agreed = first;
        return true;
    });
    return agreed;
}

std::set<std::string> pool_of(Node& node) {
    std::set<std::string> ids;
    auto pool = node.try_call("getrawmempool", JsonValue());
    if (pool)
        for (const JsonValue& id : pool->array_items) ids.insert(id.string_value);
    return ids;
}

// ---- the miner ----

// Holds the miner still between a payment's send and the moment every pool was seen to
// hold it; resumes it whatever happens.
class MinerPause {
public:
    explicit MinerPause(pid_t pid) : pid_(pid) {}
    ~MinerPause() { resume(); }
    MinerPause(const MinerPause&) = delete;
    MinerPause& operator=(const MinerPause&) = delete;
    void pause() {
        if (pid_ <= 0 || paused_) return;
        if (::kill(pid_, SIGSTOP) != 0) fail("cannot pause the miner (pid " + std::to_string(pid_) + ")");
        paused_ = true;
        figure("miner paused");
    }
    void resume() {
        if (!paused_) return;
        ::kill(pid_, SIGCONT);
        paused_ = false;
        figure("miner resumed");
    }

private:
    pid_t pid_;
    bool paused_ = false;
};

// ---- wallets ----

struct Parties {
    Wallet miner, payer, payee;
    const Wallet* wallet_of(const std::string& address) const {
        for (const Wallet* w : {&miner, &payer, &payee})
            if (w->address == address) return w;
        return nullptr;
    }
    std::string name_of(const std::string& address) const {
        if (address == miner.address) return "miner";
        if (address == payer.address) return "payer";
        if (address == payee.address) return "payee";
        return address;
    }
};

void load_wallet(Wallet& w, const std::string& dir, const std::string& name) {
    if (!w.load_from_file(dir + "/" + name + ".dat", kWalletPassword)) fail("cannot load the " + name + " wallet");
}

void load_parties(Parties& p, const std::string& dir) {
    load_wallet(p.miner, dir, "miner");
    load_wallet(p.payer, dir, "payer");
    load_wallet(p.payee, dir, "payee");
}

int cmd_wallets(const std::string& dir) {
    std::ofstream out(dir + "/addresses");
    for (const char* name : {"miner", "payer", "payee"}) {
        Wallet w;
        if (!w.create_new_wallet(name)) fail(std::string("cannot create the ") + name + " wallet");
        if (!w.save_to_file(dir + "/" + name + ".dat", kWalletPassword))
            fail(std::string("cannot save the ") + name + " wallet");
        Wallet back;
        load_wallet(back, dir, name);
        if (back.address != w.address || back.private_key != w.private_key)
            fail(std::string("the ") + name + " wallet does not read back");
        out << name << " " << w.address << "\n";
        std::cout << name << " " << w.address << "\n";
    }
    if (!out.flush()) fail("cannot write " + dir + "/addresses");
    return 0;
}

// ---- one payment ----

struct Payment {
    std::string label;
    Wallet* from = nullptr;
    std::string from_name;
    std::string to;
    int64_t amount = 0;
    std::optional<std::string> message;
    size_t via = 1;  // index of the node it is sent to

    Transaction tx;
    std::string txid;
    int64_t fee = 0;
    std::string block_hash;
    int64_t block_height = 0;
    size_t block_position = 0;  // index in the block's transaction list
};

Payment make_payment(std::string label, Wallet& from, std::string to, int64_t amount, size_t via,
                     std::optional<std::string> message = std::nullopt) {
    Payment p;
    p.label = std::move(label);
    p.from = &from;
    p.from_name = from.label;
    p.to = std::move(to);
    p.amount = amount;
    p.via = via;
    p.message = std::move(message);
    return p;
}

// What the console does: every listed output goes into a local set; the fee is estimated
// for as many outputs, in the node's order, as cover amount plus a one-input fee.
int64_t console_fee(const Wallet& w, const std::vector<std::pair<OutPoint, TxOut>>& listed, int64_t amount,
                    const std::optional<std::string>& message) {
    const bool has_message = message.has_value();
    const uint64_t len = has_message ? message->size() : 0;
    const int64_t first = w.estimate_transaction_fee(1, 2, has_message, len);
    uint64_t count = 0;
    int64_t sum = 0;
    for (const auto& [op, out] : listed) {
        ++count;
        sum += out.value;
        if (sum >= amount + first) break;
    }
    return w.estimate_transaction_fee(count, 2, has_message, len);
}

void build_and_send(std::vector<Node>& nodes, Parties& parties, Payment& p, MinerPause& miner) {
    Node& node = nodes.at(p.via);
    figure(p.label + ": " + parties.name_of(p.from->address) + " pays " + units(p.amount) + " to " +
           parties.name_of(p.to) + (p.message ? " with an encrypted message" : "") + ", through " + node.label());

    auto listed = node.client->get_utxos_for_address(p.from->address);
    if (!listed || listed->empty()) fail(node.label() + ": getutxos lists nothing for the " + parties.name_of(p.from->address));
    zelmor::UTXOSet local;
    int64_t listed_sum = 0;
    for (const auto& [op, out] : *listed) {
        local.add_utxo(op, out);
        listed_sum += out.value;
    }
    figure("getutxos: " + std::to_string(listed->size()) + " outputs, " + units(listed_sum));
    p.fee = console_fee(*p.from, *listed, p.amount, p.message);
    figure("fee: " + units(p.fee));

    std::optional<std::vector<uint8_t>> recipient_key;
    if (p.message) {
        recipient_key = node.client->get_public_key_for_address(p.to);
        if (!recipient_key) fail(node.label() + ": getpubkeyforaddress knows no key for " + parties.name_of(p.to));
        const Wallet* recipient = parties.wallet_of(p.to);
        expect(recipient && *recipient_key == recipient->public_key,
               "getpubkeyforaddress gives the recipient's own key " +
                   zelmor::crypto::bytes_to_hex(*recipient_key).substr(0, 16) + "...");
    }

    std::string error;
    auto tx = p.from->create_transaction(p.to, p.amount, p.fee, local, p.message, recipient_key, error);
    if (!tx) fail("the wallet library builds no transaction: " + error);
    p.tx = *tx;
    p.txid = p.tx.get_txid().to_hex();

    // The builder's fee is the one it was told to leave: inputs minus outputs.
    int64_t in_sum = 0;
    for (const auto& in : p.tx.inputs) {
        auto spent = local.get_utxo(in.prevout);
        if (!spent) fail("the transaction spends an output that was not listed");
        in_sum += spent->value;
    }
    expect(in_sum - p.tx.total_output_value() == p.fee,
           "transaction " + short_hash(p.txid) + ": " + std::to_string(p.tx.inputs.size()) + " inputs, " +
               std::to_string(p.tx.outputs.size()) + " outputs, inputs - outputs = fee");
    expect(p.tx.outputs.at(0).value == p.amount && (p.tx.outputs.at(0).message.has_value() == p.message.has_value()),
           "output 0 pays the amount" + std::string(p.message ? " and carries the message" : ""));

    miner.pause();
    if (!node.client->send_raw_transaction(p.tx, error)) fail(node.label() + ": sendrawtransaction: " + error);
    ok("sendrawtransaction accepted " + short_hash(p.txid) + " on " + node.name);
}

void see_in_every_pool(std::vector<Node>& nodes, const std::vector<Payment*>& payments) {
    for (Node& n : nodes) {
        std::set<std::string> pool;
        bool seen = wait_for(kPoolLimit, [&] {
            pool = pool_of(n);
            for (const Payment* p : payments)
                if (!pool.count(p->txid)) return false;
            return true;
        });
        if (!seen) fail(n.label() + ": the pool does not hold every payment after " + std::to_string(kPoolLimit) + " s");
        ok(n.name + " pool holds " + std::to_string(payments.size()) + " payment(s) (" + std::to_string(pool.size()) +
           " transactions in the pool)");
    }
}

void see_confirmed_everywhere(std::vector<Node>& nodes, std::vector<Payment*> payments) {
    for (Payment* p : payments) {
        for (Node& n : nodes) {
            JsonValue info;
            bool confirmed = wait_for(kConfirmLimit, [&] {
                auto r = n.try_call("gettransaction", JsonValue(p->txid));
                if (!r || r->get("confirmations").number_value < 1) return false;
                info = *r;
                return true;
            });
            if (!confirmed) fail(n.label() + ": " + p->label + " not confirmed within " + std::to_string(kConfirmLimit) + " s");
            const std::string hash = info.get("blockhash").string_value;
            const int64_t height = zelmor::rpc::json_to_int64(info.get("blockheight").number_value);
            if (p->block_hash.empty()) {
                p->block_hash = hash;
                p->block_height = height;
                const JsonValue block = n.call("getblock", JsonValue(hash));
                const auto& ids = block.get("tx").array_items;
                auto at = std::find_if(ids.begin(), ids.end(),
                                       [&](const JsonValue& id) { return id.string_value == p->txid; });
                if (at == ids.end()) fail(n.label() + ": getblock " + short_hash(hash) + " does not list " + p->label);
                p->block_position = static_cast<size_t>(at - ids.begin());
            }
            expect(hash == p->block_hash && height == p->block_height,
                   n.name + ": " + p->label + " in block " + std::to_string(height) + " " + short_hash(hash));
            expect(zelmor::rpc::json_to_int64(info.get("fee_satoshis").number_value) == p->fee &&
                       info.get("from_address").string_value == p->from->address,
                   n.name + ": gettransaction fee " + units(p->fee) + ", sent from the " + p->from_name + "'s address");
            expect(!pool_of(n).count(p->txid), n.name + ": " + p->label + " left the pool");
        }
    }
}

// ---- what every node must report afterwards ----

struct Expected {
    int64_t balance = 0;
    std::vector<std::pair<OutPoint, int64_t>> outputs;  // in outpoint order
    struct Entry {
        const Payment* payment;
        const char* type;
        int64_t amount;
        bool has_message;
    };
    std::vector<Entry> history;  // any order: sorted newest first (block, then place in it) when checked
};

void check_address(Node& n, const std::string& who, const std::string& address, Expected e) {
    int64_t tip_height = -1;
    JsonValue bal = n.call("getbalance", address_param(address));
    const int64_t units_got = zelmor::rpc::json_to_int64(bal.get("balance_satoshis").number_value);
    expect(units_got == e.balance && coins_match(bal.get("balance").number_value, e.balance),
           n.name + " getbalance " + who + ": " + units(units_got));

    std::sort(e.outputs.begin(), e.outputs.end());
    JsonValue utxos = n.call("getutxos", address_param(address));
    bool same = utxos.array_items.size() == e.outputs.size();
    for (size_t i = 0; same && i < e.outputs.size(); ++i) {
        const JsonValue& u = utxos.array_items[i];
        same = u.get("txid").string_value == e.outputs[i].first.txid.to_hex() &&
               zelmor::rpc::json_to_int64(u.get("vout").number_value) == e.outputs[i].first.index &&
               zelmor::rpc::json_to_int64(u.get("value").number_value) == e.outputs[i].second &&
               coins_match(u.get("value_zmr").number_value, e.outputs[i].second);
    }
    std::string listing;
    for (const auto& [op, v] : e.outputs)
        listing += " " + short_hash(op.txid.to_hex()) + ":" + std::to_string(op.index) + "=" + std::to_string(v);
    if (!same) fail(n.label() + ": getutxos " + who + " gives " + utxos.to_string() + ", expected" + listing);
    ok(n.name + " getutxos " + who + ":" + listing);

    std::sort(e.history.begin(), e.history.end(), [](const Expected::Entry& a, const Expected::Entry& b) {
        return std::pair(a.payment->block_height, a.payment->block_position) >
               std::pair(b.payment->block_height, b.payment->block_position);
    });
    // A block the miner submitted just before its pause may still arrive: the confirmations are judged
    // against the tip read around the call, and the call is repeated when that tip moved under it.
    JsonValue history;
    tip_height = -1;
    for (int attempt = 0; attempt < 5 && tip_height < 0; ++attempt) {
        const auto before = tip_of(n);
        history = n.call("listtransactions", history_param(address));
        const auto after = tip_of(n);
        if (before && after && before->hash == after->hash) tip_height = before->height;
    }
    if (tip_height < 0) fail(n.label() + ": the tip kept moving while listtransactions " + who + " was read");
    if (history.array_items.size() != e.history.size())
        fail(n.label() + ": listtransactions " + who + " has " + std::to_string(history.array_items.size()) +
             " entries, expected " + std::to_string(e.history.size()) + ": " + history.to_string());
    for (size_t i = 0; i < e.history.size(); ++i) {
        const JsonValue& h = history.array_items[i];
        const Expected::Entry& x = e.history[i];
        const int64_t height = zelmor::rpc::json_to_int64(h.get("blockheight").number_value);
        const bool right = h.get("txid").string_value == x.payment->txid && h.get("type").string_value == x.type &&
                           coins_match(h.get("amount").number_value, x.amount) &&
                           h.get("has_message").bool_value == x.has_message &&
                           h.get("blockhash").string_value == x.payment->block_hash &&
                           height == x.payment->block_height &&
                           zelmor::rpc::json_to_int64(h.get("confirmations").number_value) == tip_height + 1 - height &&
                           h.get("hex").string_value == zelmor::crypto::bytes_to_hex(x.payment->tx.serialize());
        if (!right) fail(n.label() + ": listtransactions " + who + " entry " + std::to_string(i) + " is " + h.to_string());
        ok(n.name + " listtransactions " + who + " #" + std::to_string(i) + ": " + x.type + " " + units(x.amount) +
           (x.has_message ? " with message" : "") + " (" + x.payment->label + ", block " + std::to_string(height) +
           " transaction " + std::to_string(x.payment->block_position) + ")");
    }
}

// The recipient reads the message from the node's history; nobody else can.
void check_message(Node& n, Parties& parties, const Payment& p) {
    JsonValue history = n.call("listtransactions", history_param(parties.payee.address));
    const JsonValue* entry = nullptr;
    for (const JsonValue& h : history.array_items)
        if (h.get("txid").string_value == p.txid) entry = &h;
    if (!entry) fail(n.label() + ": the paid transaction is not in the payee's history");
    const Transaction tx = Transaction::deserialize(zelmor::crypto::hex_to_bytes(entry->get("hex").string_value));
    const auto read = parties.payee.decrypt_transaction_messages(tx);
    expect(read.size() == 1 && read[0] == *p.message,
           n.name + ": the payee decrypts \"" + (read.empty() ? std::string() : read[0]) + "\"");
    const auto other = parties.miner.decrypt_transaction_messages(tx);
    expect(other.empty() || other[0].empty(), n.name + ": another key reads nothing");
}

// As the console's synchronisation does: the node's history becomes the wallet's, and the
// message lands in the chat with the payer.
void import_history(Node& n, Wallet& w, const std::string& counterparty, const Payment& p) {
    auto history = n.client->list_transactions(w.address, 0);
    if (!history) fail(n.label() + ": listtransactions failed");
    for (const JsonValue& item : history->array_items) {
        zelmor::WalletTx rec;
        rec.tx = Transaction::deserialize(zelmor::crypto::hex_to_bytes(item.get("hex").string_value));
        rec.block_height = static_cast<uint32_t>(zelmor::rpc::json_to_int64(item.get("blockheight").number_value));
        rec.timestamp = static_cast<uint64_t>(zelmor::rpc::json_to_int64(item.get("time").number_value));
        rec.amount = zelmor::rpc::json_to_int64(item.get("amount").number_value * static_cast<double>(COIN));
        rec.confirmations = static_cast<int32_t>(zelmor::rpc::json_to_int64(item.get("confirmations").number_value));
        rec.confirmed = rec.confirmations > 0;
        if (item.get("has_message").type == JsonValue::kBool && item.get("has_message").bool_value)
            rec.messages = w.decrypt_transaction_messages(rec.tx);
        w.add_transaction(rec);
    }
    const auto chat = w.get_chat_with_address(counterparty);
    expect(chat.size() == 1 && chat[0].text == *p.message && !chat[0].is_outgoing && chat[0].amount == p.amount &&
               chat[0].txid.to_hex() == p.txid,
           "the payee's wallet, synchronised from " + n.name + ", holds the message in its chat with the payer");
    const auto stats = w.get_stats(zelmor::UTXOSet());
    expect(stats.transaction_count == history->array_items.size() && stats.confirmed_count == stats.transaction_count,
           "the payee's wallet history: " + std::to_string(stats.transaction_count) + " confirmed records");
}

OutPoint out(const Payment& p, uint32_t index) { return OutPoint(uint256::from_hex(p.txid), index); }

int cmd_pay(const std::string& dir, const std::string& ports, pid_t miner_pid) {
    Parties parties;
    load_parties(parties, dir);
    std::vector<Node> nodes = connect_nodes(ports);
    MinerPause miner(miner_pid);

    step("1. blocks mature to the miner's address; every node reports the same tip");
    Node& mining_node = nodes[0];
    const int64_t needed = kFundPayer + kFundPayee + 2 * COIN;
    int64_t miner_balance = 0;
    bool mined = wait_for(kFirstBlocksLimit, [&] {
        auto t = tip_of(mining_node);
        auto b = mining_node.try_call("getbalance", address_param(parties.miner.address));
        if (!t || !b) return false;
        miner_balance = zelmor::rpc::json_to_int64(b->get("balance_satoshis").number_value);
        return t->height >= kMatureBlocks && miner_balance >= needed;
    });
    if (!mined) fail("no " + std::to_string(kMatureBlocks) + " blocks to the miner within " + std::to_string(kFirstBlocksLimit) + " s");
    miner.pause();  // so that the figures below describe one tip
    auto tip = common_tip(nodes, kAgreeLimit);
    if (!tip) fail("the nodes do not agree on a tip within " + std::to_string(kAgreeLimit) + " s");
    for (Node& n : nodes) {
        auto t = tip_of(n);
        figure(n.name + ": height " + std::to_string(t ? t->height : -1) + " tip " + (t ? short_hash(t->hash) : "?"));
    }
    ok("every node at height " + std::to_string(tip->height) + ", tip " + tip->hash);
    figure("miner's confirmed balance on " + mining_node.name + ": " + units(miner_balance));
    miner.resume();

    step("2a. the miner funds the payer and the payee; the payee spends its unconfirmed funds, which reveals its key");
    Payment fund_payer = make_payment("funding of the payer", parties.miner, parties.payer.address, kFundPayer, 1);
    Payment fund_payee = make_payment("funding of the payee", parties.miner, parties.payee.address, kFundPayee, 1);
    build_and_send(nodes, parties, fund_payer, miner);
    build_and_send(nodes, parties, fund_payee, miner);
    see_in_every_pool(nodes, {&fund_payer, &fund_payee});
    // The payee's only output is still in the pools: getutxos lists it, the node takes the pooled
    // parent, and every peer accepts the child on top of it.
    Payment payee_spend =
        make_payment("the payee's spend", parties.payee, parties.miner.address, kPayeeSpend, nodes.size() - 1);
    build_and_send(nodes, parties, payee_spend, miner);
    expect(payee_spend.tx.inputs.at(0).prevout == out(fund_payee, 0), "the payee's spend takes its unconfirmed funding");
    see_in_every_pool(nodes, {&fund_payer, &fund_payee, &payee_spend});
    for (Node& n : nodes) {
        std::string error;
        auto r = n.try_call("getpubkeyforaddress", address_param(parties.payee.address), &error);
        expect(!r && error.find("No public key available for this address.") != std::string::npos,
               n.name + ": no key for the payee while its spend is unconfirmed (\"" + error.substr(0, 40) + "...\")");
    }
    miner.resume();
    see_confirmed_everywhere(nodes, {&fund_payer, &fund_payee, &payee_spend});
    for (Node& n : nodes) {
        auto key = n.client->get_public_key_for_address(parties.payee.address);
        expect(key && *key == parties.payee.public_key, n.name + ": getpubkeyforaddress gives the payee's key");
    }

    step("2. the payer pays the payee with an encrypted message (on " + nodes[1].name + ", not the miner's node)");
    Payment pay = make_payment("the payment", parties.payer, parties.payee.address, kPayment, 1, kMessage);
    build_and_send(nodes, parties, pay, miner);
    const int64_t message_fee = 30'000 + 15'000 * 1 + 5'000 * 2 + 200 * static_cast<int64_t>(kMessage.size());
    expect(pay.fee == message_fee, "fee of one input, two outputs and a " + std::to_string(kMessage.size()) +
                                       "-byte message: " + units(message_fee));

    step("3. the payment is in every node's pool, then confirmed in one block on every node");
    see_in_every_pool(nodes, {&pay});
    for (Node& n : nodes) {
        std::string error;
        auto r = n.try_call("gettransaction", JsonValue(pay.txid), &error);
        expect(!r && error.find("Transaction not found") != std::string::npos,
               n.name + ": gettransaction does not know the pooled payment yet");
    }
    miner.resume();
    see_confirmed_everywhere(nodes, {&pay});

    step("4. balances, outputs and histories of payer and payee on every node; the payee reads the message");
    miner.pause();  // so that the figures below describe one tip (a block already on its way may still come)
    auto final_tip = common_tip(nodes, kAgreeLimit);
    if (!final_tip) fail("the nodes do not agree on a tip");
    Expected payer;
    payer.balance = kFundPayer - kPayment - pay.fee;
    payer.outputs = {{out(pay, 1), payer.balance}};
    payer.history = {{&pay, "send", -(kPayment + pay.fee), false}, {&fund_payer, "receive", kFundPayer, false}};
    Expected payee;
    const int64_t payee_change = kFundPayee - kPayeeSpend - payee_spend.fee;
    payee.balance = payee_change + kPayment;
    payee.outputs = {{out(payee_spend, 1), payee_change}, {out(pay, 0), kPayment}};
    payee.history = {{&pay, "receive", kPayment, true},
                     {&payee_spend, "send", -(kPayeeSpend + payee_spend.fee), false},
                     {&fund_payee, "receive", kFundPayee, false}};
    figure("expected: payer " + units(payer.balance) + ", payee " + units(payee.balance));
    figure("every node at height " + std::to_string(final_tip->height) + ", tip " + short_hash(final_tip->hash));
    for (Node& n : nodes) {
        check_address(n, "payer", parties.payer.address, payer);
        check_address(n, "payee", parties.payee.address, payee);
        check_message(n, parties, pay);
    }
    import_history(nodes.back(), parties.payee, parties.payer.address, pay);
    std::cout << "\nroad: payments confirmed and checked on " << nodes.size() << " nodes" << std::endl;
    return 0;
}

// ---- state before and after a restart ----

JsonValue read_state(std::vector<Node>& nodes, const Parties& parties, Tip& tip) {
    auto agreed = common_tip(nodes, kAgreeLimit);
    if (!agreed) fail("the nodes do not agree on a tip within " + std::to_string(kAgreeLimit) + " s");
    tip = *agreed;
    std::optional<std::string> first_text;
    JsonValue first;
    for (Node& n : nodes) {
        JsonValue s;
        auto t = tip_of(n);
        if (!t || t->hash != tip.hash) fail(n.label() + ": the tip moved while the state was read");
        s.set("height", JsonValue(t->height));
        s.set("tip", JsonValue(t->hash));
        for (const auto& [who, address] : {std::pair<std::string, std::string>{"payer", parties.payer.address},
                                           {"payee", parties.payee.address}}) {
            JsonValue a;
            a.set("getbalance", n.call("getbalance", address_param(address)));
            a.set("getutxos", n.call("getutxos", address_param(address)));
            a.set("listtransactions", n.call("listtransactions", history_param(address)));
            s.set(who, std::move(a));
        }
        const std::string text = s.to_string();
        if (!first_text) {
            first_text = text;
            first = s;
        } else if (text != *first_text) {
            fail(n.label() + " reports another state than " + nodes[0].name + ":\n" + text + "\n" + *first_text);
        }
        figure(n.name + ": height " + std::to_string(t->height) + " tip " + short_hash(t->hash) + ", payer " +
               units(zelmor::rpc::json_to_int64(s.get("payer").get("getbalance").get("balance_satoshis").number_value)) +
               " in " + std::to_string(s.get("payer").get("listtransactions").array_items.size()) + " transactions, payee " +
               units(zelmor::rpc::json_to_int64(s.get("payee").get("getbalance").get("balance_satoshis").number_value)) +
               " in " + std::to_string(s.get("payee").get("listtransactions").array_items.size()) + " transactions");
    }
    return first;
}

int cmd_state(const std::string& dir, const std::string& ports, const std::string& mode, const std::string& file) {
    Parties parties;
    load_parties(parties, dir);
    std::vector<Node> nodes = connect_nodes(ports);
    Tip tip;
    const std::string text = read_state(nodes, parties, tip).to_string();
    ok("every node reports the same tip, balances, outputs and histories");
    if (mode == "write") {
        std::ofstream f(file, std::ios::trunc);
        f << text;
        if (!f.flush()) fail("cannot write " + file);
        figure("state at height " + std::to_string(tip.height) + " kept in " + file);
        return 0;
    }
    std::ifstream f(file);
    std::stringstream before;
    before << f.rdbuf();
    if (before.str().empty()) fail("no state in " + file);
    if (mode != "compare") fail("state: write or compare");
    if (before.str() != text) fail("the state changed across the restart:\nbefore " + before.str() + "\nafter  " + text);
    ok("tip " + short_hash(tip.hash) + " at height " + std::to_string(tip.height) +
       ", balances, outputs and histories are the ones before the restart");
    return 0;
}

// After the restart the miner goes on: every node follows it past the kept tip, which
// stays in place below the new blocks.
int cmd_extends(const std::string& ports, const std::string& file) {
    std::vector<Node> nodes = connect_nodes(ports);
    std::ifstream f(file);
    std::stringstream text;
    text << f.rdbuf();
    const JsonValue kept = JsonValue::parse(text.str());
    const int64_t old_height = zelmor::rpc::json_to_int64(kept.get("height").number_value);
    const std::string old_tip = kept.get("tip").string_value;
    std::optional<Tip> tip;
    bool grown = wait_for(kConfirmLimit, [&] {
        tip = common_tip(nodes, 5);
        return tip && tip->height > old_height;
    });
    if (!grown) fail("the nodes do not agree on a tip above height " + std::to_string(old_height));
    for (Node& n : nodes) {
        JsonValue params;
        params.push_back(JsonValue(old_height));
        JsonValue hash = n.call("getblockhash", params);
        expect(hash.string_value == old_tip, n.name + ": block " + std::to_string(old_height) + " is still " +
                                                 short_hash(old_tip) + " below the new tip");
    }
    ok("every node follows the miner to height " + std::to_string(tip->height) + ", tip " + short_hash(tip->hash));
    return 0;
}

// The journal of a wallet file, one entry a line: id, purpose, state, wire bytes in hex (the same
// bytes the wallet sends; a test hands one to a node the wallet cannot reach).
int cmd_journal(const std::string& file, const std::string& password) {
    zelmor::Wallet w;
    if (!w.load_from_file(file, password)) throw Failure("cannot open " + file + ": " + w.load_error);
    for (const zelmor::JournalEntry& e : w.get_journal()) {
        std::cout << e.txid.to_hex() << " " << static_cast<int>(e.purpose) << " " << static_cast<int>(e.state) << " "
                  << (e.wire.empty() ? std::string("-") : zelmor::crypto::bytes_to_hex(e.wire)) << "\n";
    }
    return 0;
}

// Rewrites a wallet file as the previous version wrote one holding a send of unknown outcome: the
// key and label, no contacts or chats, then that version's list of ids (it kept no bytes and no
// journal). The key-derivation settings and salt of the file are kept.
int cmd_older_file(const std::string& file, const std::string& password, const std::string& txid_hex) {
    zelmor::Wallet w;
    if (!w.load_from_file(file, password)) throw Failure("cannot open " + file + ": " + w.load_error);
    if (w.scrypt_n == 0 || w.kdf_salt.size() != 32) throw Failure(file + " is not a scrypt wallet file");
    auto u32 = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u64 = [](std::vector<uint8_t>& b, uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    std::vector<uint8_t> payload = w.private_key;
    u32(payload, static_cast<uint32_t>(w.label.size()));
    payload.insert(payload.end(), w.label.begin(), w.label.end());
    u32(payload, 0);           // contacts
    u32(payload, 0);           // chats
    u32(payload, 0x4E4B4E55);  // the list of sends of unknown outcome
    u32(payload, 1);
    const std::vector<uint8_t> id = zelmor::uint256::from_hex(txid_hex).to_bytes();
    payload.insert(payload.end(), id.begin(), id.end());
    const std::vector<uint8_t> key = zelmor::crypto::scrypt_kdf(std::vector<uint8_t>(password.begin(), password.end()),
                                                                w.kdf_salt, w.scrypt_n, w.scrypt_r, w.scrypt_p, 32);
    std::vector<uint8_t> bytes = {'Z', 'E', 'L', 'M', 'O', 'R', 3};
    u64(bytes, w.scrypt_n);
    u32(bytes, w.scrypt_r);
    u32(bytes, w.scrypt_p);
    bytes.insert(bytes.end(), w.kdf_salt.begin(), w.kdf_salt.end());
    const std::vector<uint8_t> sealed =
        zelmor::crypto::encrypt_message(std::string(payload.begin(), payload.end()), zelmor::crypto::derive_public_key(key))
            .serialize();
    bytes.insert(bytes.end(), sealed.begin(), sealed.end());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Failure("cannot write " + file);
    return 0;
}

int usage() {
    std::cerr << "usage: road_driver wallets DIR\n"
                 "       road_driver journal WALLET_FILE PASSWORD\n"
                 "       road_driver older-file WALLET_FILE PASSWORD TXID\n"
                 "       road_driver pay DIR PORT,PORT,... MINER_PID\n"
                 "       road_driver state DIR PORT,PORT,... write|compare FILE\n"
                 "       road_driver extends PORT,PORT,... FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "wallets") return cmd_wallets(args[1]);
        if (args.size() == 3 && args[0] == "journal") return cmd_journal(args[1], args[2]);
        if (args.size() == 4 && args[0] == "older-file") return cmd_older_file(args[1], args[2], args[3]);
        if (args.size() == 4 && args[0] == "pay") return cmd_pay(args[1], args[2], static_cast<pid_t>(std::stol(args[3])));
        if (args.size() == 5 && args[0] == "state") return cmd_state(args[1], args[2], args[3], args[4]);
        if (args.size() == 3 && args[0] == "extends") return cmd_extends(args[1], args[2]);
        return usage();
    } catch (const Failure& f) {
        std::cout << "   FAIL " << f.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cout << "   FAIL unexpected error: " << e.what() << std::endl;
        return 1;
    }
}
