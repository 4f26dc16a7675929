// History, chats and the address book.

#include "wallet/wallet.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/amount.h"
#include "core/crypto.h"

namespace zelmor {
namespace {

constexpr size_t kMaxChatMessages = 100;  // an add past this drops the oldest message

// Seconds since the Unix epoch from the system clock; used only to stamp address book entries, so
// a clock change shifts those stamps.
int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// |v|, saturated: the most negative amount has no positive twin.
int64_t magnitude(int64_t v) {
    if (v == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
    return v < 0 ? -v : v;
}

// a + b held at the int64 bounds: statistics are reported, never wrapped.
int64_t add_clamped(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (checked_add(a, b, sum)) return sum;
    // On overflow the sign of b picks the bound: with a at max minus 1 and b equal to 5 the result
    // is max, and with a at min plus 1 and b equal to minus 5 it is min.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Version-0 Base58Check text of a key hash, whatever its length.
std::string key_hash_address(const std::vector<uint8_t>& key_hash) {
    // Layout is one zero version byte, the hash, then the first four bytes of hash256 over those
    // two; a 20-byte hash gives 25 bytes before encoding.
    std::vector<uint8_t> payload;
    payload.reserve(1 + key_hash.size() + 4);
    payload.push_back(0x00);
    payload.insert(payload.end(), key_hash.begin(), key_hash.end());
    const std::vector<uint8_t> check = crypto::hash256(payload).to_bytes();
    payload.insert(payload.end(), check.begin(), check.begin() + 4);
    return crypto::base58_encode(payload);
}

// Appends unless the chat already holds a message of that transaction; keeps the newest 100.
void append_to_chat(std::vector<ChatMessage>& chat, const ChatMessage& message) {
    // Deduplication by txid keeps re-adding the same record from filing a second copy of its
    // message; the scan is linear but bounded by the cap.
    for (const ChatMessage& m : chat) {
        if (m.txid == message.txid) return;
    }
    chat.push_back(message);
    // A single erase is enough because each call grows the chat by at most one; erasing the front
    // shifts the rest down.
    if (chat.size() > kMaxChatMessages) chat.erase(chat.begin());
}

// Files the first message of a history record in the chat of its counterparty: the first
// output not paying this wallet for a payment, the key of the first input for a receipt.
// The caller holds the wallet's mutex.
void record_chat_message(Wallet& w, const WalletTx& record, const uint256& id) {
    // Only the first text of a record becomes a chat message; records without texts add nothing.
    if (record.messages.empty()) return;

    ChatMessage message;
    message.txid = id;
    message.timestamp = record.timestamp;
    message.text = record.messages.front();
    // A zero amount counts as incoming.
    message.is_outgoing = record.amount < 0;
    message.amount = magnitude(record.amount);

    if (message.is_outgoing) {
        message.from_address = w.address;
        // Outputs paying the wallet's own key hash are skipped as change; if every output does,
        // to_address stays empty and the message is dropped below.
        const std::vector<uint8_t> own = crypto::hash160(w.public_key);
        for (const TxOut& out : record.tx.outputs) {
            const std::vector<uint8_t> key_hash = out.get_pubkey_hash();
            if (key_hash != own) {
                message.to_address = key_hash_address(key_hash);
                break;
            }
        }
    } else {
        message.to_address = w.address;
        const auto& inputs = record.tx.inputs;
        if (!inputs.empty() && !inputs.front().pubkey.empty()) {
            try {
                // Version 0 matches the prefix key_hash_address uses, so both directions produce
                // the same form of address. A key that fails to convert drops the whole message.
                message.from_address = crypto::pubkey_to_address(inputs.front().pubkey, 0);
            } catch (const std::exception&) {
                return;
            }
        }
    }

    const std::string& counterparty = message.is_outgoing ? message.to_address : message.from_address;
    // Without this check messages with no known counterparty would gather under the empty key.
    if (counterparty.empty()) return;
    append_to_chat(w.chats[counterparty], message);
}

}  // namespace

void Wallet::add_transaction(const WalletTx& record) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint256 id = record.tx.get_txid();
    // A record with a txid already present replaces the stored one, but its chat message is not
    // updated because the chat already holds that txid.
    transactions[id] = record;
    record_chat_message(*this, record, id);
}

void Wallet::add_chat_message(const ChatMessage& message) {
    std::lock_guard<std::mutex> lock(mutex);
    // The counterparty is used as given, with no derivation from the transaction and no empty
    // check.
    const std::string& counterparty = message.is_outgoing ? message.to_address : message.from_address;
    append_to_chat(chats[counterparty], message);
}

std::map<std::string, std::vector<ChatMessage>> Wallet::get_all_chats() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy so callers can read it after the lock is released.
    return chats;
}

std::vector<ChatMessage> Wallet::get_chat_with_address(const std::string& counterparty) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = chats.find(counterparty);
    return it == chats.end() ? std::vector<ChatMessage>{} : it->second;
}

void Wallet::add_address_book_entry(const std::string& entry_address, const std::string& entry_label,
                                    const std::string& notes) {
    std::lock_guard<std::mutex> lock(mutex);
    // Re-adding an address overwrites its label, notes and timestamp.
    address_book[entry_address] = AddressBookEntry{entry_address, entry_label, notes, now_seconds()};
}

void Wallet::remove_address_book_entry(const std::string& entry_address) {
    std::lock_guard<std::mutex> lock(mutex);
    address_book.erase(entry_address);
}

std::optional<AddressBookEntry> Wallet::get_address_book_entry(const std::string& entry_address) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = address_book.find(entry_address);
    if (it == address_book.end()) return std::nullopt;
    return it->second;
}

std::vector<AddressBookEntry> Wallet::get_address_book() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<AddressBookEntry> entries;
    entries.reserve(address_book.size());
    // Entries come out in map order, sorted by address.
    for (const auto& [key, entry] : address_book) entries.push_back(entry);
    return entries;
}

std::optional<WalletTx> Wallet::get_transaction(const uint256& txid) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = transactions.find(txid);
    if (it == transactions.end()) return std::nullopt;
    return it->second;
}

std::vector<WalletTx> Wallet::get_transaction_history(uint64_t limit) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<WalletTx> history;
    // A limit of 0 yields an empty history rather than meaning no limit.
    if (limit == 0) return history;
    // A total order: records of one second (a block holds many) keep one place on every call.
    std::vector<std::pair<const uint256*, const WalletTx*>> order;
    order.reserve(transactions.size());
    // Pointers into the map stay valid because the lock is held and the map is not modified until
    // the copy at the end.
    for (const auto& [id, record] : transactions) order.emplace_back(&id, &record);
    const auto newer = [](const auto& x, const auto& y) {
        const WalletTx& a = *x.second;
        const WalletTx& b = *y.second;
        // Unconfirmed records sort first, then confirmed ones by descending height and descending
        // position within the block.
        if (a.confirmed != b.confirmed) return !a.confirmed;
        if (a.confirmed) {
            if (a.block_height != b.block_height) return a.block_height > b.block_height;
            if (a.block_order != b.block_order) return a.block_order > b.block_order;
        }
        // Timestamp and then txid break the remaining ties, so no two distinct records compare
        // equal.
        if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
        return *x.first > *y.first;
    };
    // With limit 10 and 3 records n is 3; with limit 10 and 50 records only the newest 10 are
    // sorted into place.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, order.size()));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), newer);
    history.reserve(n);
    for (size_t i = 0; i < n; ++i) history.push_back(*order[i].second);
    return history;
}

int64_t Wallet::get_balance(const UTXOSet& utxo_set) const {
    // The UTXO set is queried by the hash160 of the wallet's key without taking the wallet's
    // mutex.
    return utxo_set.get_balance(crypto::hash160(public_key));
}

WalletStats Wallet::get_stats(const UTXOSet& utxo_set) const {
    WalletStats stats;
    // The balance is read before locking, so the mutex is not held during the UTXO lookup.
    stats.balance = get_balance(utxo_set);
    std::lock_guard<std::mutex> lock(mutex);
    stats.transaction_count = transactions.size();
    stats.contact_count = address_book.size();
    for (const auto& [id, record] : transactions) {
        if (record.confirmed) {
            ++stats.confirmed_count;
        } else {
            ++stats.pending_count;
        }
        // Zero amounts fall into the sent branch and add nothing. A record of the most negative
        // amount adds max to total_sent through magnitude, and any further amount then clamps.
        if (record.amount > 0) {
            stats.total_received = add_clamped(stats.total_received, record.amount);
        } else {
            stats.total_sent = add_clamped(stats.total_sent, magnitude(record.amount));
        }
    }
    return stats;
}

std::vector<std::string> Wallet::decrypt_transaction_messages(const Transaction& tx) const {
    std::vector<std::string> texts;
    // The index paired with each decrypted text is discarded; texts keep the order the transaction
    // returns them in.
    for (auto& [index, text] : tx.decrypt_messages(private_key)) texts.push_back(std::move(text));
    return texts;
}

}  // namespace zelmor
