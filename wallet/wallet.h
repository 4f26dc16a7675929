#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/transaction.h"
#include "core/uint256.h"
#include "core/utxo.h"

namespace zelmor {

class Blockchain;

// One history record. History lives in memory only; the console rebuilds it from the node.
struct WalletTx {
    Transaction tx;                 // its id is the record's key
    uint256 block_hash;             // zero while unconfirmed
    uint32_t block_height = 0;
    uint32_t block_order = 0;       // larger is later in the same block (a rank, not a position)
    uint64_t timestamp = 0;         // seconds since 1970
    int64_t amount = 0;             // net effect on the balance: > 0 received, < 0 sent
    int64_t fee = 0;
    bool confirmed = false;
    int32_t confirmations = 0;
    std::vector<std::string> messages;  // texts as this wallet reads them
    // What the console knows of an unconfirmed record it sent itself: the node's answer never
    // came (the node may hold it or not), or the node holds it nowhere any more, so its coins
    // are spendable again. Both false for everything read from a node.
    bool outcome_unknown = false;
    bool dropped = false;
};

// One message of a chat, stored in the wallet file. Text is binary-safe.
struct ChatMessage {
    std::string from_address;
    std::string to_address;
    std::string text;
    uint64_t timestamp = 0;
    uint256 txid;                   // no chat holds two messages with the same txid
    bool is_outgoing = false;
    int64_t amount = 0;             // value moved with the message, never negative
};

// One contact of the address book, stored in the wallet file (all but created_at).
struct AddressBookEntry {
    std::string address;
    std::string label;
    std::string notes;
    int64_t created_at = 0;         // seconds: last add, or when read from the file
};

struct WalletStats {
    int64_t balance = 0;
    uint64_t transaction_count = 0;
    uint64_t confirmed_count = 0;
    uint64_t pending_count = 0;
    int64_t total_received = 0;
    int64_t total_sent = 0;
    uint64_t contact_count = 0;
};

// The wallet of one secp256k1 key with its label, history, contacts, chats, reserved
// inputs and the key-derivation settings of its file.
//
// Members are public: the console and the file transfer read the key material directly,
// without the lock. Member functions that touch members hold `mutex` for their whole
// body, except: the constructor and destructor, is_valid_address (static),
// estimate_transaction_fee (pure), get_balance and decrypt_transaction_messages (read the
// key without it), get_stats (locks only while counting), and create_transaction and
// create_message_transaction (lock only inside get_spendable_utxos). The mutex is not
// recursive, so no member calls another locking member while holding it. Lock order:
// wallet mutex, then a chain's or UTXO set's own lock.
//
// The wallet does not wipe its own key on destruction; callers that copy keys wipe the
// copies. A wallet owns a mutex and is neither copied nor moved.
class Wallet {
public:
    std::vector<uint8_t> private_key;   // 32 bytes big-endian; empty until a key is set
    std::vector<uint8_t> public_key;    // 33-byte compressed key of private_key
    std::string address;                // version-0 address of public_key
    std::string label;
    std::map<uint256, WalletTx> transactions;               // never written to the file
    std::map<std::string, AddressBookEntry> address_book;   // by address
    std::map<std::string, std::vector<ChatMessage>> chats;  // by counterparty address
    std::set<OutPoint> pending_inputs;                      // never offered for spending
    // Transactions handed to a node whose answer never came, oldest first: the console looks
    // each up before it sends anything else. Kept in the file (after the chats, where older
    // readers stop), so that quitting does not forget them.
    std::vector<uint256> unknown_outcomes;
    mutable std::mutex mutex;
    std::string wallet_path;            // last file successfully written or loaded
    std::vector<uint8_t> kdf_salt;      // 32 bytes once a file has been saved or read
    uint32_t pbkdf2_iterations = 0;     // from a format-2 file; 0 otherwise
    uint64_t scrypt_n = 0;
    uint32_t scrypt_r = 0;
    uint32_t scrypt_p = 0;
    // Why the last load_from_file refused the file whatever the password: a damaged file (too
    // short, a header or body that does not parse, a payload that decrypts but does not read)
    // or key-derivation settings no password can make work or wait for. Empty when the last
    // load failed only because the password was wrong, or succeeded.
    std::string load_error;

    Wallet() = default;
    ~Wallet() = default;
    Wallet(const Wallet&) = delete;
    Wallet& operator=(const Wallet&) = delete;
    Wallet(Wallet&&) = delete;
    Wallet& operator=(Wallet&&) = delete;

    // Keys.
    bool create_new_wallet(const std::string& label);
    bool import_from_private_key(const std::vector<uint8_t>& key, const std::string& label);
    static bool is_valid_address(const std::string& address);

    // Wallet file: always writes format 3; reads formats 3, 2 and legacy.
    bool save_to_file(const std::string& path, const std::string& password);
    bool load_from_file(const std::string& path, const std::string& password);

    // History, chats and contacts.
    void add_transaction(const WalletTx& record);
    void add_chat_message(const ChatMessage& message);
    std::map<std::string, std::vector<ChatMessage>> get_all_chats() const;
    std::vector<ChatMessage> get_chat_with_address(const std::string& address) const;
    void add_address_book_entry(const std::string& address, const std::string& label,
                                const std::string& notes);
    void remove_address_book_entry(const std::string& address);
    std::optional<AddressBookEntry> get_address_book_entry(const std::string& address) const;
    std::vector<AddressBookEntry> get_address_book() const;
    std::optional<WalletTx> get_transaction(const uint256& txid) const;
    // Newest first: unconfirmed records (newest timestamp first), then by block height and
    // order in the block, the latest first.
    std::vector<WalletTx> get_transaction_history(uint64_t limit) const;
    int64_t get_balance(const UTXOSet& utxo_set) const;
    WalletStats get_stats(const UTXOSet& utxo_set) const;
    std::vector<std::string> decrypt_transaction_messages(const Transaction& tx) const;
    // Rebuilds history and chats from every block of a local chain, under the wallet's
    // mutex and then the chain's own locks. No program calls it: wallets have no chain.
    void scan_blockchain(const Blockchain& chain);

    // Payments and messages.
    int64_t estimate_transaction_fee(uint64_t inputs, uint64_t outputs, bool has_message,
                                     uint64_t message_len) const;
    std::vector<std::pair<OutPoint, TxOut>> get_spendable_utxos(const UTXOSet& utxo_set) const;
    void add_pending_input(const OutPoint& outpoint);
    void remove_pending_input(const OutPoint& outpoint);
    void clear_pending_inputs();
    std::set<OutPoint> get_pending_inputs() const;
    std::optional<Transaction> create_transaction(const std::string& to, int64_t amount, int64_t fee,
                                                  const UTXOSet& utxo_set,
                                                  const std::optional<std::string>& message,
                                                  const std::optional<std::vector<uint8_t>>& recipient_pubkey,
                                                  std::string& error);
    std::optional<Transaction> create_message_transaction(const std::string& to, const std::string& text,
                                                          int64_t extra_fee, const UTXOSet& utxo_set,
                                                          const std::optional<std::vector<uint8_t>>& recipient_pubkey,
                                                          std::string& error);
};

}  // namespace zelmor
