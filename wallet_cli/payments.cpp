// Payments, message-only transactions and the resolution of a typed destination.

#include "core/amount.h"
#include "core/printable.h"
#include "core/transaction.h"
#include "core/utxo.h"
#include "wallet_cli/console.h"
#include "wallet_cli/wallet_app.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <limits>
#include <ostream>
#include <set>

using namespace wallet_cli;

namespace {

// Runs two console flows that send from this wallet: a ZMR payment with an optional encrypted
// message, and a message-only transaction. Both resolve the typed destination (an address, or a
// contact label matched without regard to case) and ask before sending again to someone whose
// earlier send is still unresolved. They then fetch this address's UTXOs from the node, keep the
// ones the wallet may spend, check those cover amount plus fee, show a summary and ask to confirm.
// After that they fetch the recipient's public key if a message is carried, build the transaction
// and hand it with a journal entry to send_journaled. report_send turns the resulting journal
// state into console text and records sent messages as outgoing chats.
constexpr size_t kMaxMessageBytes = 512;
// A summary quotes at most this many bytes of a message and appends "..." when the message is
// longer.
constexpr size_t kPreviewBytes = 30;
// Every payment is estimated with a payment output and a change output.
constexpr uint64_t kPaymentOutputs = 2;

// The cast to unsigned char keeps std::tolower's argument in range for bytes above 127, such as
// those inside multibyte UTF-8 text.
std::string lower(const std::string& s) {
    std::string l = s;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
}

// The quoted start of a message for a summary.
std::string preview(const std::string& message) {
    // A 40-byte message yields a quote, the printable form of its first 30 bytes, "..." and a
    // closing quote; a 10-byte message is quoted whole with no ellipsis.
    std::string quoted = "\"";
    quoted += zelmor::printable(prefix(message, kPreviewBytes));
    if (message.size() > kPreviewBytes) quoted += "...";
    quoted += '"';
    return quoted;
}

using zelmor::printable;
using zelmor::rpc::RpcClient;

using Outputs = std::vector<std::pair<zelmor::OutPoint, zelmor::TxOut>>;

// Both send flows filter the node's outputs through this one path, so they agree on what may be
// spent.
Outputs spendable_now(const zelmor::Wallet& wallet, const Outputs& utxos) {
    return wallet_cli::spendable_outputs(wallet, utxos);
}

// True when the outputs the builder may spend reach `needed`; otherwise says so, and why, before any
// summary asks to confirm.
bool covers(std::ostream& out, const Outputs& utxos, const Outputs& spendable, __int128 needed) {
    // Sums are kept in __int128 so adding many int64 output values cannot overflow. Example:
    // needed 1000, spendable 600, all outputs 900 gives the error plus a note that 300 are held
    // back.
    __int128 can_spend = 0;
    for (const auto& item : spendable) can_spend += item.second.value;
    if (can_spend >= needed) return true;
    __int128 all = 0;
    for (const auto& item : utxos) all += item.second.value;
    // format_zmr takes an int64_t, so larger sums are clamped to its maximum before printing.
    const auto shown = [](__int128 v) {
        return WalletApp::format_zmr(static_cast<int64_t>(std::min<__int128>(v, std::numeric_limits<int64_t>::max())));
    };
    out << RED << "[Error] Insufficient funds: " << shown(needed) << " ZMR are needed (amount and fee), "
        << shown(can_spend) << " ZMR can be spent.\n";
    // The extra line appears only when the wallet's filter left some of the node's outputs out;
    // equal totals print just the shortfall.
    if (all > can_spend) {
        out << "        " << shown(all - can_spend)
            << " ZMR are held by transactions not confirmed yet (option 5, Transaction History, shows them).\n";
    }
    out << RESET;
    return false;
}

}  // namespace

// Builds a UTXOSet from the node's list, asks the wallet which outpoints it may spend, then walks
// the original list so the result keeps the node's order. send_transaction counts inputs in that
// order when it prices the fee. An item whose outpoint is listed more than once is kept each time
// it appears.
std::vector<std::pair<zelmor::OutPoint, zelmor::TxOut>> wallet_cli::spendable_outputs(
    const zelmor::Wallet& wallet, const std::vector<std::pair<zelmor::OutPoint, zelmor::TxOut>>& utxos) {
    zelmor::UTXOSet set;
    for (const auto& [outpoint, output] : utxos) set.add_utxo(outpoint, output);
    std::set<zelmor::OutPoint> usable;
    for (const auto& [outpoint, output] : wallet.get_spendable_utxos(set)) usable.insert(outpoint);
    std::vector<std::pair<zelmor::OutPoint, zelmor::TxOut>> spendable;
    for (const auto& item : utxos) {
        if (usable.count(item.first) != 0) spendable.push_back(item);
    }
    return spendable;
}

// Input that is already a valid address is returned unchanged and the book is not read. Otherwise,
// labels are compared after lowercasing both sides, so "Alice" and "alice" both match the input
// "ALICE". An empty return tells the caller to stop.
std::string WalletApp::resolve_address_or_label(const std::string& input) {
    if (zelmor::Wallet::is_valid_address(input)) return input;

    const std::vector<zelmor::AddressBookEntry> book = wallet.get_address_book();
    const std::string wanted = lower(input);
    std::vector<zelmor::AddressBookEntry> matches;
    for (const zelmor::AddressBookEntry& entry : book) {
        if (lower(entry.label) == wanted) matches.push_back(entry);
    }

    // A single match is used without asking, and the console shows which contact was picked.
    if (matches.size() == 1) {
        out << CYAN << "  Contact found: " << printable(matches[0].label) << " → " << printable(matches[0].address) << "\n"
            << RESET;
        return matches[0].address;
    }
    if (matches.size() > 1) {
        out << YELLOW << "\nThere are " << matches.size() << " contacts with the label \"" << printable(input) << "\":\n";
        for (size_t i = 0; i < matches.size(); ++i) out << "  " << (i + 1) << ". " << printable(matches[i].address) << "\n";
        out << RESET << "Select (number): " << std::flush;
        int64_t choice = 0;
        // A failed read or a number outside 1..matches.size() returns an empty string without any
        // message, so the send is abandoned.
        if (read_int(in, choice) != Read::ok || choice < 1 || choice > static_cast<int64_t>(matches.size())) return "";
        return matches[static_cast<size_t>(choice - 1)].address;
    }

    out << RED;
    // With no contact matched, the error either lists every contact or, when the book is empty,
    // points to where contacts are added.
    if (book.empty()) {
        out << "\n \"" << printable(input) << "\" not a valid address your book address is empty.\n"
            << "   Use a Zelmor address or add a label to the addressin the option 6.\n";
    } else {
        out << "\n \"" << printable(input) << "\" not a valid address it does not match with any contact in the address book.\n"
            << "   Available contacts:\n";
        for (const zelmor::AddressBookEntry& entry : book) {
            out << "     • " << printable(entry.label) << " (" << printable(entry.address) << ")\n";
        }
    }
    out << RESET;
    return "";
}

// Returns the first journal entry, in journal order, that is unresolved, is a payment or a
// message, and either names this destination or is byteless with no recorded counterparty. Entries
// with any other purpose never block a send.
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
    // No unresolved send means the caller continues without a prompt.
    if (!earlier) return true;
    // For a byteless entry only the TXID and its journal words are shown, without amount or fee.
    // The send goes ahead only on a yes answer.
    if (earlier->byteless()) {
        out << YELLOW << "\n[Warning] An earlier payment "
            << (earlier->counterparty.empty() ? "(to an address this wallet did not record)" : "to this address")
            << " has an unknown outcome:\n"
            << "          TXID " << earlier->txid.to_hex() << ": " << journal_entry_words(earlier->txid) << ".\n"
            << "          If it reaches the chain, sending again pays twice. Once you know its fate, dismiss it\n"
            << "          in option 5 (Transaction History).\n"
            << RESET << "¿Send another one anyway? (s/n): " << std::flush;
        if (prompt_.read_yes()) return true;
        out << "Nothing new was sent.\n";
        return false;
    }
    // Otherwise amount and fee are shown, and the wording depends on whether the earlier send was
    // abandoned. A no answer still returns false.
    out << YELLOW << "\n[Warning] An earlier " << (earlier->purpose == zelmor::JournalPurpose::message ? "message" : "payment")
        << " to this address is not confirmed yet:\n"
        << "          TXID " << earlier->txid.to_hex() << ", " << format_zmr(earlier->amount) << " ZMR + fee "
        << format_zmr(earlier->fee) << " ZMR: " << journal_entry_words(earlier->txid) << ".\n"
        << (earlier->abandoned
                ? "          It was given up and is no longer sent, but it may still confirm: sending again may pay twice.\n"
                : "          It keeps being sent as the same bytes until a block takes it; sending again pays twice.\n"
                  "          To give it up, use option 5 (Transaction History).\n")
        << RESET << "¿Send another one anyway? (s/n): " << std::flush;
    if (prompt_.read_yes()) return true;
    out << "Nothing new was sent.\n";
    return false;
}

void WalletApp::send_transaction() {
    if (!connected) {
        out << RED
            << "[Error] You cannot send offline transactions to the node: connect with option 7 (Synchronize with "
               "the Node) first.\n"
            << RESET;
        return;
    }
    // If the session is not ready for node screens, the flow ends before anything is asked.
    if (!session_.node_screen_ready()) return;
    write_box(out, "║             SEND ZMR FUNDS             ║");
    out << "\nYou can write a Zelmor address or an address book label.\n"
        << "Destination: " << std::flush;
    std::string typed;
    if (!prompt_.read_text(typed)) return;
    // Surrounding spaces are trimmed first, so a pasted address with stray spaces still passes
    // is_valid_address.
    const std::string destination = resolve_address_or_label(trim(typed));
    if (destination.empty()) return;
    // The double-send check comes before the amount is asked, so a refusal wastes no input.
    if (!confirm_no_double_send(destination)) return;

    out << "Amount (ZMR): " << std::flush;
    int64_t amount = 0;
    if (!prompt_.read_amount("[Error] Amount must be grater than 0.\n", amount)) return;

    out << "\n¿Do you want to add an encrypted message? (s/n): " << std::flush;
    const bool with_message = prompt_.read_yes();
    std::optional<std::string> message;
    if (with_message) {
        out << "Write your message (máx. 512 bytes): " << std::flush;
        std::string text;
        if (!prompt_.read_text(text)) return;
        // Truncation keeps whole UTF-8 characters. Example: 300 two-byte characters (600 bytes)
        // become 256 characters, exactly 512 bytes.
        if (text.size() > kMaxMessageBytes) {
            out << YELLOW << "Message turned into 512 bytes.\n" << RESET;
            text.resize(zelmor::utf8_prefix(text, kMaxMessageBytes).size());  // whole characters only
        }
        message = std::move(text);
    }

    out << "\n[1/4] Checking available outputs (UTXOs)...\n" << std::flush;
    const auto utxos = node_call([&](RpcClient& node) { return node.get_utxos_for_address(wallet.address); });
    if (!connected) return;  // said so already: the node is gone, which is not "no funds"
    if (!utxos || utxos->empty()) {
        out << RED << "[Error] You don't have funds available to spend.\n" << RESET;
        return;
    }
    // spendable feeds the builder and, after building, supplies the value of each chosen input for
    // the journal.
    const Outputs usable = spendable_now(wallet, *utxos);
    zelmor::UTXOSet spendable;
    for (const auto& [outpoint, output] : usable) spendable.add_utxo(outpoint, output);
    out << "[2/4] Calculating fees...\n";

    // The fee depends on how many inputs the payment needs, which depends on the fee: estimate
    // with one input, count the outputs (in the node's order) that cover amount + that
    // estimate, and price that many inputs.
    const uint64_t message_len = message ? message->size() : 0;
    // Example: amount 5000, first_fee 300, target 5300. Usable outputs 3000, 2000, 1000 give
    // running sums 3000, 5000, 6000, so the loop stops at 3 inputs and the fee is priced for 3
    // inputs.
    const int64_t first_fee = wallet.estimate_transaction_fee(1, kPaymentOutputs, message.has_value(), message_len);
    const __int128 target = static_cast<__int128>(amount) + first_fee;
    __int128 sum = 0;
    uint64_t inputs = 0;
    for (const auto& [outpoint, output] : usable) {
        sum += output.value;
        ++inputs;
        if (sum >= target) break;
    }
    // If no outputs are usable, inputs stays 0 and std::max prices one input. If the outputs never
    // reach the target, every usable output is counted and covers then reports the shortfall.
    const int64_t fee =
        wallet.estimate_transaction_fee(std::max<uint64_t>(inputs, 1), kPaymentOutputs, message.has_value(), message_len);
    // This check uses the final fee, which is priced for more inputs and can exceed the first
    // estimate.
    if (!covers(out, *utxos, usable, static_cast<__int128>(amount) + fee)) return;

    write_box(out, "║          TRANSACTION SUMMARY           ║");
    out << "  Destination:    " << destination << "\n"
        << "  Amount:   " << format_zmr(amount) << " ZMR\n"
        << "  Fees (est): " << format_zmr(fee) << " ZMR\n";
    if (message) out << "  Message:    " << preview(*message) << " (" << message->size() << " bytes)\n";
    out << "  ─────────────────────────────────────\n"
        << "  TOTAL:      " << YELLOW << format_zmr(amount + fee) << " ZMR" << RESET
        << "\n\n¿Confirm transaction? (s/n): " << std::flush;
    if (!prompt_.read_yes()) {
        out << "Transacton aborted.\n";
        return;
    }

    out << "\n[3/4] Building and signing transaction...\n";
    std::optional<std::vector<uint8_t>> recipient_key;
    // The key is fetched only for a non-empty message. If it is missing, the user may drop the
    // message. message.reset() then makes the builder get no message and makes message_sent false,
    // while the fee shown stays as confirmed.
    if (message && !message->empty()) {
        out << "[Info] Obtaining the recipient's public key...\n" << std::flush;
        recipient_key = node_call([&](RpcClient& node) { return node.get_public_key_for_address(destination); });
        if (!connected) return;
        if (!recipient_key) {
            out << YELLOW
                << "\nNo public key was found for the recipient.\n   The recipient must have sent at least one "
                   "transaction\n   to reveal its public key.\n"
                << RESET << "¿Continue without the message? (s/n): " << std::flush;
            if (!prompt_.read_yes()) {
                out << "Transacton aborted.\n";
                return;
            }
            message.reset();
        }
    }

    std::string error;
    const std::optional<zelmor::Transaction> tx =
        wallet.create_transaction(destination, amount, fee, spendable, message, recipient_key, error);
    if (!tx) {
        out << RED << "[Error] " << printable(error) << "\n" << RESET;
        return;
    }

    out << "[4/4] Propagating to the node...\n" << std::flush;
    // message_sent is taken after the possible reset, so a dropped message is neither journaled
    // nor turned into a chat.
    const bool message_sent = message && !message->empty();
    zelmor::JournalEntry entry;
    entry.purpose = zelmor::JournalPurpose::payment;
    entry.counterparty = destination;
    entry.amount = amount;
    entry.fee = fee;
    if (message_sent) entry.text = *message;
    // input_values follows tx->inputs in order. An input whose outpoint is not in spendable is
    // recorded as 0.
    for (const zelmor::TxIn& input : tx->inputs) {
        const std::optional<zelmor::TxOut> spent = spendable.get_utxo(input.prevout);
        entry.input_values.push_back(spent ? spent->value : 0);
    }
    const std::optional<zelmor::JournalState> state = send_journaled(*tx, entry);
    // Without a state, this flow prints nothing further.
    if (!state) return;
    report_send(*tx, *state, "transaction", message_sent);
}

// For sent messages, a chat entry is stored and the wallet saved unless the state is failed or the
// journal lacks the TXID. The chat's timestamp is the journal's created_at, and its amount is 0
// when what is "message". The switch then reports the state, and unknown falls through to the
// unresolved warning at the end.
void WalletApp::report_send(const zelmor::Transaction& tx, zelmor::JournalState state, const char* what,
                            bool message_sent) {
    const std::string id = tx.get_txid().to_hex();
    if (message_sent) {
        zelmor::ChatMessage chat;
        const std::optional<zelmor::JournalEntry> entry = wallet.get_journal_entry(tx.get_txid());
        if (entry && state != zelmor::JournalState::failed) {
            chat.from_address = wallet.address;
            chat.to_address = entry->counterparty;
            chat.text = entry->text;
            chat.timestamp = static_cast<uint64_t>(entry->created_at);
            chat.txid = tx.get_txid();
            chat.is_outgoing = true;
            // Only the literal "message" marks a message-only send; any other label stores the
            // journal amount.
            chat.amount = std::string(what) == "message" ? 0 : entry->amount;
            wallet.add_chat_message(chat);
            session_.save_wallet();
        }
    }
    switch (state) {
        case zelmor::JournalState::failed:
            out << RED << "[Error] The node rejected the " << what << ": " << printable(journal_refusal(tx.get_txid()))
                << "\n" << RESET;
            return;
        case zelmor::JournalState::accepted:
        case zelmor::JournalState::confirmed:
            out << GREEN;
            write_box(out, std::string(what) == "message" ? "║              MESSAGE SENT              ║"
                                                          : "║         SUCCESSFUL TRANSACTION         ║");
            out << RESET << "TXID: " << id << "\n" << "Sent, waiting for a block.\n";
            if (message_sent) {
                out << CYAN << (std::string(what) == "message" ? "Your message has been encrypted and sent\n"
                                                               : "Encrypted message included\n")
                    << "View in: Option 12 'Chats'\n" << RESET;
            }
            return;
        // saved means the node was never reached. The output says the same bytes go out later,
        // rather than that anything failed.
        case zelmor::JournalState::saved:
            out << YELLOW << "[Warning] The node could not be reached: nothing was sent yet. The " << what
                << " is written down and is sent as these same bytes once the node answers.\n"
                << RESET << "TXID: " << id << "\n";
            return;
        case zelmor::JournalState::unknown:
            break;
    }
    // A pool conflict ends the warning with "the chain decides" instead of "a block takes it".
    const bool conflict =
        zelmor::classify_refusal(journal_refusal(tx.get_txid())) == zelmor::RefusalKind::pool_conflict;
    out << YELLOW << "[Warning] " << unresolved_send_words(what, tx.get_txid()) << "\n"
        << "          It is written down and sent again as the same bytes until "
        << (conflict ? "the chain decides" : "a block takes it") << "; do not send it again.\n"
        << RESET << "TXID: " << id << "\n";
}

// The wording depends on how the journal's refusal text is classified. A pool conflict reuses the
// journal entry's own words. Other refusals the node names count as temporary. Anything else is
// reported as no definite answer, quoting the refusal only when it is non-empty.
std::string WalletApp::unresolved_send_words(const std::string& what, const zelmor::uint256& txid) const {
    const std::string refusal = journal_refusal(txid);
    switch (zelmor::classify_refusal(refusal)) {
        case zelmor::RefusalKind::missing_input:
            // The node asked may lack an unconfirmed parent that other pools hold: no verdict.
            return "The node does not hold one of the " + what + "'s inputs (" + printable(refusal) +
                   "), and no other spend of it is known on the chain.";
        case zelmor::RefusalKind::pool_conflict:
            return "The " + what + " is not in the node's pool: " + journal_entry_words(txid) + ".";
        default:
            if (zelmor::names_node_refusal(refusal)) {
                return "The node does not take the " + what + " for now (" + printable(refusal) + ").";
            }
            return "The node gave no definite answer" +
                   (refusal.empty() ? std::string() : " (" + printable(refusal) + ")") + ": the " + what +
                   " may or may not have reached it.";
    }
}

// Differs from send_transaction: the message is required and cannot be empty, the fee follows a
// fixed size formula, a missing recipient key aborts instead of offering a plain payment, and the
// journal entry carries amount 0.
void WalletApp::send_message_only() {
    if (!connected) {
        session_.say_offline();
        return;
    }
    if (!session_.node_screen_ready()) return;
    write_box(out, "║         SEND ENCRYPTED MESSAGE         ║");
    out << "\nYou can write a Zelmor address or an address book label..\n"
        << "Destination: " << std::flush;
    std::string typed;
    if (!prompt_.read_text(typed)) return;
    const std::string destination = resolve_address_or_label(trim(typed));
    if (destination.empty()) return;
    if (!confirm_no_double_send(destination)) return;

    out << "Write your message (máx. 512 bytes): " << std::flush;
    std::string message;
    if (!prompt_.read_text(message)) return;
    if (message.empty()) {
        out << RED << "[Error] The message cannot be empty..\n" << RESET;
        return;
    }
    if (message.size() > kMaxMessageBytes) {
        out << YELLOW << "Message turned into 512 bytes\n" << RESET;
        message.resize(zelmor::utf8_prefix(message, kMaxMessageBytes).size());  // whole characters only
    }
    // The fee is computed after truncation. Example: a 200-byte message costs 100*200+10000 =
    // 30000, and the largest, 512 bytes, costs 61200.
    const int64_t fee = 100 * static_cast<int64_t>(message.size()) + 10000;

    out << "\n[1/4] Consulting UTXOs to pay fees...\n" << std::flush;
    const auto utxos = node_call([&](RpcClient& node) { return node.get_utxos_for_address(wallet.address); });
    if (!connected) return;
    if (!utxos || utxos->empty()) {
        out << RED << "[Error] You need funds to pay the message fees.\n" << RESET;
        return;
    }
    const Outputs usable = spendable_now(wallet, *utxos);
    // Only the fee needs covering, because no amount is paid to the recipient.
    if (!covers(out, *utxos, usable, fee)) return;
    zelmor::UTXOSet spendable;
    for (const auto& [outpoint, output] : usable) spendable.add_utxo(outpoint, output);

    write_box(out, "║             MESSAGE SUMMARY            ║");
    out << "  Destination:     " << destination << "\n"
        << "  Message:     " << preview(message) << "\n"
        << "  Length:    " << message.size() << " bytes\n"
        << "  Fee:         " << YELLOW << format_zmr(fee) << " ZMR" << RESET
        << "\n\n¿Confirm message sending? (s/n): " << std::flush;
    if (!prompt_.read_yes()) {
        out << "Transaction aborted.\n";
        return;
    }

    out << "\n[2/4] Building message transaction...\n"
        << "[Info] Obtaining the recipient's public key...\n"
        << std::flush;
    // The key is requested only after the user confirms, so an unknown recipient is discovered
    // after the summary.
    const std::optional<std::vector<uint8_t>> recipient_key =
        node_call([&](RpcClient& node) { return node.get_public_key_for_address(destination); });
    if (!connected) return;
    if (!recipient_key) {
        out << RED
            << "\nNo public key was found for the recipient.\n   The recipient must have sent at least one "
               "transaction\n  to reveal its public key.\n"
            << RESET;
        return;
    }

    std::string error;
    const std::optional<zelmor::Transaction> tx =
        wallet.create_message_transaction(destination, message, 0, spendable, recipient_key, error);
    if (!tx) {
        out << RED << "[Error] " << printable(error) << "\n" << RESET;
        return;
    }

    out << "[3/4] Signing message...\n"
        << "[4/4] Propagating to the node...\n"
        << std::flush;
    zelmor::JournalEntry entry;
    entry.purpose = zelmor::JournalPurpose::message;
    entry.counterparty = destination;
    // The journal amount is 0 because only the fee leaves the wallet.
    entry.amount = 0;
    entry.fee = fee;
    entry.text = message;
    for (const zelmor::TxIn& input : tx->inputs) {
        const std::optional<zelmor::TxOut> spent = spendable.get_utxo(input.prevout);
        entry.input_values.push_back(spent ? spent->value : 0);
    }
    const std::optional<zelmor::JournalState> state = send_journaled(*tx, entry);
    if (!state) return;
    // message_sent is passed as true because an empty message was already rejected above.
    report_send(*tx, *state, "message", true);
}
