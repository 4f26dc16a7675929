// The screens of what the wallet holds locally: history, chats, address book, identity.

#include "core/amount.h"
#include "core/crypto.h"
#include "core/printable.h"
#include "core/transaction.h"
#include "wallet_cli/console.h"
#include "wallet_cli/file_offer.h"
#include "wallet_cli/wallet_app.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <istream>
#include <limits>
#include <ostream>

using namespace wallet_cli;
using zelmor::printable;

namespace {

// One page of history; a break comes before every tenth record, so 23 records show as 1–10, 11–20
// and 21–23, each later page asked for.
constexpr size_t kHistoryShown = 10;  // a page of history
// A chat preview longer than this many bytes is cut; it pairs with kPreviewCut so that 37 bytes
// plus "..." make exactly 40.
constexpr size_t kPreviewMax = 40;
constexpr size_t kPreviewCut = 37;
constexpr const char* kUnknownTime = "unknown time";

// Local time "%Y-%m-%d %H:%M"; a time the platform cannot convert gets a placeholder.
std::string local_time_text(uint64_t seconds) {
    // Checked before the cast: a value above time_t's maximum would not survive the conversion, so
    // it gets the placeholder instead of a wrong date.
    if (seconds > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) return kUnknownTime;
    const time_t t = static_cast<time_t>(seconds);
    std::tm parts{};
    // localtime_r returns null when the seconds cannot be broken into local calendar parts.
    if (localtime_r(&t, &parts) == nullptr) return kUnknownTime;
    char text[64];
    // strftime returns 0 when the text does not fit in the buffer; the placeholder then stands in
    // for a partial string.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) return kUnknownTime;
    return text;
}

int64_t magnitude(int64_t v) {
    // Negating the minimum int64_t overflows, so it maps to the maximum, which is one unit smaller
    // than its true size.
    if (v == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
    return v < 0 ? -v : v;
}

// A record this wallet paid for: an input signed with its key. Amounts alone cannot tell: a
// message or a file offer received moves no coin to this wallet, just as a payment to itself
// moves none.
bool sent_by(const zelmor::Wallet& wallet, const zelmor::Transaction& tx) {
    // Matches on the full public key bytes of each input; one matching input is enough.
    for (const zelmor::TxIn& in : tx.inputs) {
        if (in.pubkey == wallet.public_key) return true;
    }
    return false;
}

// The other party of a record: the first output that does not pay this wallet when it sent,
// else the key of the first input.
std::string counterparty_of(const zelmor::Wallet& wallet, const zelmor::Transaction& tx, bool sent) {
    // Any exception from the address helpers is swallowed, so a record whose keys cannot be turned
    // into an address shows with an empty counterparty.
    try {
        if (sent) {
            // When sending, outputs to this wallet's own key hash are change, so they are skipped
            // and the first other payee is named.
            const std::vector<uint8_t> own = zelmor::crypto::hash160(wallet.public_key);
            for (const zelmor::TxOut& out : tx.outputs) {
                const std::vector<uint8_t> key_hash = out.get_pubkey_hash();
                // Only 20-byte key hashes become addresses; an output with any other hash length
                // is passed over.
                if (key_hash.size() == 20 && key_hash != own) return zelmor::crypto::hash160_to_address(key_hash, 0);
            }
        } else if (!tx.inputs.empty() && !tx.inputs.front().pubkey.empty()) {
            return zelmor::crypto::pubkey_to_address(tx.inputs.front().pubkey, 0);
        }
    } catch (const std::exception&) {
    }
    return "";
}

// What a transaction pays to others than this wallet (what a recipient gets).
int64_t paid_to_others(const zelmor::Wallet& wallet, const zelmor::Transaction& tx) {
    const std::vector<uint8_t> own = zelmor::crypto::hash160(wallet.public_key);
    int64_t paid = 0;
    for (const zelmor::TxOut& out : tx.outputs) {
        // Every output whose key hash differs from the wallet's own is summed; an overflow
        // saturates to the int64_t maximum.
        if (out.get_pubkey_hash() != own && !zelmor::checked_add(paid, out.value, paid)) {
            return std::numeric_limits<int64_t>::max();
        }
    }
    return paid;
}

}  // namespace

void WalletApp::view_history() {
    // What the node holds now, before anything is shown: a status as old as the last
    // synchronisation says "Pending" for a payment mined long ago.
    bool synchronised = false;
    // Offline, no sync is tried and the status note below tells the reader statuses may be stale.
    if (connected) synchronised = sync_quietly();
    write_box(out, "║           TRANSACTION HISTORY          ║");
    const std::vector<zelmor::WalletTx> history =
        wallet.get_transaction_history(std::numeric_limits<uint64_t>::max());
    if (history.empty()) {
        out << "\nThere are no locally saved transactions.\n"
            << "\nTry to use option 7 to synchronize with the node.\n";
        // Older byteless journal entries are still listed when no record is saved; the give-up
        // offer is not made on this path.
        show_older_unknown_sends();
        return;
    }
    if (!synchronised) {
        out << YELLOW << "\n[Info] Not synchronised with a node: statuses are as last seen.\n" << RESET;
    }
    // Ten at a time, newest first; a miner finds blocks faster than anyone reads them, so the
    // older ones are a key away instead of out of reach.
    out << "\nLast " << std::min<size_t>(kHistoryShown, history.size()) << " transactions:\n\n";
    for (size_t shown = 0; shown < history.size(); ++shown) {
        // shown is the index of the next record, so the question comes before index 10, 20 and so
        // on, never before the first.
        if (shown > 0 && shown % kHistoryShown == 0) {
            const size_t left = history.size() - shown;
            out << "\n" << left << " older transactions. m and Enter shows the next "
                << std::min<size_t>(kHistoryShown, left) << "; Enter goes back: " << std::flush;
            std::string answer;
            // When input ends, the screen returns at once: neither the older unknown sends nor the
            // give-up offer is shown.
            if (!prompt_.read_text(answer)) return;
            answer = trim(answer);
            if (answer != "m" && answer != "M") {
                // run() reads went_back_ once this screen returns; the questions after the loop
                // clear it again only when they actually ask something.
                went_back_ = true;
                break;  // the give-up offer below still comes
            }
            // With shown = 10 and 23 records (left = 13) this prints "Transactions 11 to 20 of
            // 23".
            out << "\nTransactions " << shown + 1 << " to " << shown + std::min<size_t>(kHistoryShown, left) << " of "
                << history.size() << ":\n\n";
        }
        const zelmor::WalletTx& record = history[shown];
        out << "\n" << repeat("─", 38) << "\n"
            << "TXID:     " << record.tx.get_txid().to_hex() << "\n"
            << "Type:     ";
        // A fee is known only for what this wallet sent itself.
        const bool sent = record.amount < 0 || (record.amount == 0 && (record.fee > 0 || sent_by(wallet, record.tx)));
        std::optional<std::string> offer;
        if (!record.messages.empty()) {
            // Only the first message is tried as a file offer; when it is not one, every message
            // is printed as text below.
            offer = file_offer_text(record.messages.front(), sent, counterparty_of(wallet, record.tx, sent));
        }
        // Checked before sent, so a coinbase always shows as mined whatever its amount.
        if (record.tx.type == zelmor::COINBASE) {
            out << GREEN << "MINED (Coinbase)" << RESET;
        } else if (sent) {
            out << RED << "SENT" << RESET;
        } else {
            out << GREEN << "RECIBED" << RESET;
        }
        // Sent: what the recipient gets, with the fee beside it (the balance moved by both).
        int64_t shown_amount = magnitude(record.amount);
        int64_t shown_fee = record.fee;
        // Coinbase and received records keep magnitude(amount) as it stands; only a send with a
        // non-positive amount is split into what the recipient got and the fee.
        if (sent && record.tx.type != zelmor::COINBASE && record.amount <= 0) {
            // A wallet-written record: amount -1050 with fee 50 shows 1000 and a 50 fee.
            if (shown_fee > 0 && magnitude(record.amount) >= shown_fee) {
                shown_amount = magnitude(record.amount) - shown_fee;  // as this wallet wrote it down
            } else {
                // The node's record: the balance moved by what others got and the fee.
                const int64_t paid = paid_to_others(wallet, record.tx);
                // A node record with no fee: amount -1050 and 1000 paid to others shows 1000 and a
                // derived fee of 50. If others got more than the balance moved (including the
                // saturated sum), the amount and fee stay as recorded.
                if (shown_fee <= 0 && paid <= magnitude(record.amount)) {
                    shown_amount = paid;
                    shown_fee = magnitude(record.amount) - paid;
                }
            }
        }
        out << "\nAmount: " << format_zmr(shown_amount) << " ZMR\n";
        if (shown_fee > 0) out << "Fee:      " << format_zmr(shown_fee) << " ZMR\n";
        out << "Status:   ";
        // The confirmation count goes through uint32_t so it prints as a number whatever integer
        // type holds it.
        if (record.confirmed) {
            out << GREEN << "Confirmed (" << static_cast<uint32_t>(record.confirmations) << " conf)" << RESET;
        } else if (record.journaled) {
            // A journaled but unconfirmed record: a failed journal state is red, any other state
            // yellow, with the journal's own wording.
            const auto state = static_cast<zelmor::JournalState>(record.journal_state);
            out << (state == zelmor::JournalState::failed ? RED : YELLOW) << "Unresolved: "
                << journal_entry_words(record.tx.get_txid()) << RESET;
        } else {
            out << YELLOW << "Pending" << RESET;
        }
        out << "\n";
        if (offer) {
            out << CYAN << *offer << RESET << "\n";
        } else if (!record.messages.empty()) {
            out << CYAN << "Message: ";
            // Each message is quoted separately and passed through printable, so control bytes a
            // sender put in a message are not written raw to the terminal.
            for (const std::string& text : record.messages) out << "\"" << printable(text) << "\"";
            out << RESET << "\n";
        }
    }
    // Reached after the last record or when the reader went back, so both follow-up questions come
    // either way.
    show_older_unknown_sends();
    offer_give_up();
}

void WalletApp::show_older_unknown_sends() {
    std::vector<zelmor::JournalEntry> older;
    for (const zelmor::JournalEntry& e : wallet.get_journal()) {
        // Only entries that are both byteless and unresolved are listed here; offer_give_up takes
        // the non-byteless ones.
        if (e.byteless() && e.unresolved()) older.push_back(e);
    }
    if (older.empty()) return;
    out << YELLOW << "\nPayments of unknown outcome recorded by an earlier version of this wallet:\n" << RESET;
    for (size_t i = 0; i < older.size(); ++i) {
        out << "  " << (i + 1) << ". " << older[i].txid.to_hex() << "  ";
        // Without a recorded counterparty the amount is left out as well.
        if (older[i].counterparty.empty()) {
            out << "address not recorded";
        } else {
            out << format_zmr(older[i].amount) << " ZMR to " << printable(older[i].counterparty);
        }
        out << "\n     " << journal_entry_words(older[i].txid) << "\n";
    }
    out << "Until the chain shows one, a payment that may repeat it asks first. Dismiss one once you know\n"
        << "its fate (nothing is sent). Select (0 to keep them all): " << std::flush;
    // Cleared so that run() pauses with "Press enter" after the answer's result instead of
    // redrawing the menu over it.
    went_back_ = false;  // a new question: what its answer does is read before the menu
    int64_t choice = 0;
    // A non-number, 0 or a number outside 1..count keeps every entry; choice 1 maps to older[0].
    if (read_int(in, choice) != Read::ok || choice < 1 || choice > static_cast<int64_t>(older.size())) return;
    // The wallet file is saved only when the dismissal took effect.
    if (wallet.journal_dismiss(older[static_cast<size_t>(choice - 1)].txid)) {
        session_.save_wallet();
        out << "Dismissed: it is no longer asked about.\n";
    }
}

void WalletApp::offer_give_up() {
    std::vector<zelmor::JournalEntry> open;
    for (const zelmor::JournalEntry& e : wallet.get_journal()) {
        // Only unresolved payments with bytes that are not already abandoned can get a
        // replacement.
        if (e.unresolved() && e.purpose == zelmor::JournalPurpose::payment && !e.byteless() && !e.abandoned) {
            open.push_back(e);
        }
    }
    // Giving up needs a node, so offline nothing is shown even when open entries exist.
    if (open.empty() || !connected) return;
    out << "\nUnconfirmed payments that can be given up:\n";
    for (size_t i = 0; i < open.size(); ++i) {
        out << "  " << (i + 1) << ". " << open[i].txid.to_hex() << "  " << format_zmr(open[i].amount) << " ZMR to "
            << printable(open[i].counterparty) << "\n";
    }
    out << "Give one up? Its coins are sent back to this wallet; at most one of the two can confirm.\n"
        << "Select (0 to keep them all): " << std::flush;
    went_back_ = false;  // a new question: what its answer does is read before the menu
    int64_t choice = 0;
    // The same rule as show_older_unknown_sends: anything but 1..count returns with nothing given
    // up.
    if (read_int(in, choice) != Read::ok || choice < 1 || choice > static_cast<int64_t>(open.size())) return;
    const zelmor::JournalEntry& chosen = open[static_cast<size_t>(choice - 1)];
    // Payments made from its change can never confirm without it: they share its fate.
    const std::vector<zelmor::JournalEntry> children = wallet.journal_children(chosen.txid);
    auto list_children = [&] {
        for (const zelmor::JournalEntry& c : children) {
            out << "  - " << c.txid.to_hex() << "  " << format_zmr(c.amount) << " ZMR to " << printable(c.counterparty)
                << "\n";
        }
    };
    if (!children.empty()) {
        out << YELLOW << "\nThese unconfirmed transactions spend its change and can only confirm with it:\n";
        list_children();
        out << RESET << "¿Give it up with them? (s/n): " << std::flush;
        // Any answer other than yes ends here; nothing has been built or sent yet.
        if (!prompt_.read_yes()) {
            out << "Nothing was given up.\n";
            return;
        }
    }
    std::string error;
    // Starts as refused; create_give_up overwrites it and fills unknown_inputs with the inputs it
    // could not send back.
    zelmor::Wallet::GiveUp outcome = zelmor::Wallet::GiveUp::refused;
    size_t unknown_inputs = 0;
    const std::optional<zelmor::Transaction> tx =
        wallet.create_give_up(chosen.txid, kGiveUpFee, journal_.node(), io.now(), outcome, error, &unknown_inputs);
    // With every input already spent elsewhere no replacement exists; the journal change is
    // mirrored and saved, and the save failure only warns since the decision is already made.
    if (outcome == zelmor::Wallet::GiveUp::none_left) {
        mirror_journal();
        if (!session_.save_wallet()) session_.warn_unsaved();
        out << YELLOW << "[Info] The chain spends every one of its inputs in other transactions, so it can never confirm\n"
            << "       and holds none of your coins: it is given up without a replacement. Should it ever confirm,\n"
            << "       History shows it.\n"
            << RESET;
        return;
    }
    // Here too no replacement is built; the entry stops being resent but stays unresolved, as the
    // message explains.
    if (outcome == zelmor::Wallet::GiveUp::unknown_left) {
        mirror_journal();
        if (!session_.save_wallet()) session_.warn_unsaved();
        out << YELLOW << "[Warning] The node does not hold the transactions its inputs come from (other nodes may), so\n"
            << "          nothing can be sent back and it may still confirm. It is no longer sent; until the chain\n"
            << "          decides, History shows it and a new payment to the same address asks first.\n"
            << RESET;
        return;
    }
    // Any other outcome without a transaction carries the reason in error.
    if (!tx) {
        out << RED << "[Error] " << printable(error) << "\n" << RESET;
        return;
    }
    // The replacement is journaled as a give-up paying this wallet's own address, linked to the
    // original through gives_up.
    zelmor::JournalEntry entry;
    entry.purpose = zelmor::JournalPurpose::give_up;
    entry.counterparty = wallet.address;
    entry.fee = kGiveUpFee;
    entry.gives_up = chosen.txid;
    // The values of the inputs it kept (one that is gone is left out).
    for (const zelmor::TxIn& in : tx->inputs) {
        for (size_t i = 0; i < chosen.inputs.size(); ++i) {
            if (chosen.inputs[i] == in.prevout) entry.input_values.push_back(chosen.input_values[i]);
        }
    }
    const std::optional<zelmor::JournalState> state = send_journaled(*tx, entry);
    // Without a journal state nothing more is shown.
    if (!state) return;
    out << YELLOW << "[Info] Replacement " << tx->get_txid().to_hex() << ": " << journal_entry_words(tx->get_txid())
        << ".\n       Whichever of the two a block takes first, the other can never confirm.\n";
    if (unknown_inputs != 0) {
        out << "       " << unknown_inputs << " of its inputs could not be sent back: the node does not hold the\n"
            << "       transactions they come from (other nodes may). Until a block decides, it may still confirm.\n";
    }
    if (!children.empty()) {
        // Cancelled only once the node took the replacement: until then the original may still confirm.
        if (*state == zelmor::JournalState::accepted || *state == zelmor::JournalState::confirmed) {
            out << "These are cancelled with it:\n";
        } else {
            out << "The node has not taken the replacement; until a block decides between the two, these wait\n"
                << "on the same verdict:\n";
        }
        list_children();
    }
    // Closes the yellow colour opened with the replacement report.
    out << RESET;
}

void WalletApp::view_chats() {
    // Chats are refreshed from the node first; offline the reader may connect, and declining still
    // shows what is stored locally.
    if (connected) {
        do_sync();
    } else {
        out << "\n  The wallet is not connected to any node.\n"
            << "  ¿Do you want to connect to one now? (s/n): " << std::flush;
        if (prompt_.read_yes() && interactive_connect()) do_sync();
    }

    write_box(out, "║                 CHATS                  ║");
    const auto chats = wallet.get_all_chats();
    if (chats.empty()) {
        out << "\nThere are not chats\n";
        return;
    }
    out << "\nChats (" << chats.size() << "):\n\n";
    // Records the addresses in display order so the number typed maps back to the conversation.
    std::vector<std::string> order;
    size_t number = 0;
    for (const auto& [address, messages] : chats) {
        order.push_back(address);
        std::string name = address;
        if (const auto entry = wallet.get_address_book_entry(address)) name = entry->label + " (" + address + ")";
        out << ++number << ". " << printable(name) << "\n"
            << "   Message: " << messages.size() << " | Last: ";
        // The preview shows the newest message; an empty conversation previews as an empty quote.
        const zelmor::ChatMessage* m = messages.empty() ? nullptr : &messages.back();
        // A file offer previews with its own text; no counterparty is passed for the list.
        if (const auto offer = m ? file_offer_text(m->text, m->is_outgoing, "") : std::nullopt) {
            out << *offer;
        } else {
            std::string last = m ? m->text : std::string();
            // Cut first, then made printable: the cut counts the sender's bytes.
            if (last.size() > kPreviewMax) last = prefix(last, kPreviewCut) + "...";
            out << "\"" << printable(last) << "\"";
        }
        out << "\n\n";
    }
    out << "Select a conversation (0 to return): " << std::flush;
    int64_t choice = 0;
    // A non-number counts as 0, so it returns to the menu like 0 does.
    if (read_int(in, choice) != Read::ok) choice = 0;
    if (choice >= 1 && choice <= static_cast<int64_t>(order.size())) {
        view_chat_with_address(order[static_cast<size_t>(choice - 1)]);
    } else {
        went_back_ = true;
    }
}

void WalletApp::view_chat_with_address(const std::string& address) {
    const std::vector<zelmor::ChatMessage> messages = wallet.get_chat_with_address(address);
    std::string title = address;
    // A contact's label replaces the address in the title; the full address is still printed on
    // the next line.
    if (const auto entry = wallet.get_address_book_entry(address)) title = entry->label;
    title = printable(title);

    // setw(24) pads a shorter title so the box border lines up.
    out << BOX_TOP << "║   Chat with: " << std::left << std::setw(24) << title << "║\n"
        << BOX_BOTTOM << "Address: " << printable(address) << "\n\n";
    if (messages.empty()) {
        out << "There are no messages in this conversation.\n";
        return;
    }
    for (const zelmor::ChatMessage& m : messages) {
        const std::string when = local_time_text(m.timestamp);
        if (m.is_outgoing) {
            // Outgoing messages are pushed right with fixed runs of spaces, incoming ones stay at
            // the left margin.
            out << GREEN << std::string(37, ' ') << "[" << when << "]\n";
            if (m.amount > 0) out << std::string(27, ' ') << format_zmr(m.amount) << " ZMR →\n";
            out << std::string(36, ' ') << "📤" << " ";
        } else {
            out << CYAN << "[" << when << "]\n";
            if (m.amount > 0) out << " ← " << format_zmr(m.amount) << " ZMR\n";
            out << "📥" << " ";
        }
        // The file offer names the other party: the recipient for an outgoing message, the sender
        // for an incoming one.
        if (const auto offer = file_offer_text(m.text, m.is_outgoing, m.is_outgoing ? m.to_address : m.from_address)) {
            out << *offer << "\n" << RESET;
        } else {
            out << "\"" << printable(m.text) << "\"\n" << RESET;
        }
        // A message of this wallet that no block holds yet, or that never went out, says so.
        if (const auto entry = m.is_outgoing ? wallet.get_journal_entry(m.txid) : std::nullopt; entry && entry->unresolved()) {
            out << YELLOW << std::string(36, ' ') << "(" << journal_entry_words(entry->txid) << ")\n" << RESET;
        } else if (entry && entry->state == zelmor::JournalState::failed) {
            out << RED << std::string(36, ' ') << "(not sent: " << journal_state_words(entry->state) << ")\n" << RESET;
        }
        out << "\n";
    }
}

void WalletApp::address_book_menu() {
    for (;;) {
        write_box(out, "║              ADDRESS BOOK              ║");
        out << "1. View contacts\n2. Add contact\n3. Delete contact\n0. Back\n\nOption: " << std::flush;
        int64_t choice = 0;
        const Read read = read_int(in, choice);
        // End of input leaves without setting went_back_.
        if (read == Read::end) return;
        // A non-number redraws the menu without a message.
        if (read == Read::not_a_number) continue;
        if (choice == 0) {
            went_back_ = true;
            return;
        }
        // Each action runs inside prompt_.guarded and the menu is shown again after it.
        prompt_.guarded([&] { address_book_action(choice); });
    }
}

void WalletApp::address_book_action(int64_t choice) {
    if (choice == 1) {
        const std::vector<zelmor::AddressBookEntry> book = wallet.get_address_book();
        if (book.empty()) {
            out << "\nEmpty book.\n";
        } else {
            out << "\nContacts (" << book.size() << "):\n\n";
            for (const zelmor::AddressBookEntry& entry : book) {
                out << repeat("─", 37) << "\n"
                    << CYAN << printable(entry.label) << RESET << "\n  " << printable(entry.address) << "\n";
                if (!entry.notes.empty()) out << "  Notas: " << printable(entry.notes) << "\n";
            }
        }
    } else if (choice == 2) {
        out << "\nAddress: " << std::flush;
        std::string address;
        if (!prompt_.read_text(address)) return;
        // The address is trimmed before it is checked; the label and notes are stored as typed,
        // and only an empty label is refused.
        address = trim(address);
        if (!zelmor::Wallet::is_valid_address(address)) {
            out << RED << "Invalid address\n" << RESET;
            return;
        }
        out << "Label: " << std::flush;
        std::string label;
        if (!prompt_.read_text(label)) return;
        if (label.empty()) {
            out << RED << "The label cannot be empty\n" << RESET;
            return;
        }
        out << "Notes (optional): " << std::flush;
        std::string notes;
        if (!prompt_.read_text(notes)) return;
        wallet.add_address_book_entry(address, label, notes);
        // On a failed save the contact stays in memory and only a warning is shown.
        if (!session_.save_wallet()) return session_.warn_unsaved();
        out << GREEN << "Contact \"" << printable(label) << "\" added\n" << RESET;
    } else if (choice == 3) {
        out << "\nAddress to delete: " << std::flush;
        std::string address;
        if (!prompt_.read_text(address)) return;
        // The address is trimmed the same way it was when added, so a pasted address with spaces
        // still matches.
        wallet.remove_address_book_entry(trim(address));
        if (!session_.save_wallet()) return session_.warn_unsaved();
        out << GREEN << "Contact deleted\n" << RESET;
    }
}

void WalletApp::show_wallet_info() {
    write_box(out, "║           WALLET INFORMATION           ║");
    out << "File:   " << wallet_file << "\n"
        << "Address: " << wallet.address << "\n"
        << "Label:  " << printable(wallet.label) << "\n"
        << "\nIdentity URI (share this so others can message you):\n  "
        << "zelmor:" << wallet.address << "?pk=" << zelmor::crypto::bytes_to_hex(wallet.public_key) << "\n";
}
