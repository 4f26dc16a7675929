#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/transaction.h"
#include "wallet/node_refusal.h"
#include "core/uint256.h"
#include "core/utxo.h"

namespace zelmor {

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
    // A record of a transaction this wallet sent and its journal has not seen confirmed: what
    // the journal knows of it (the history marks it). False for everything read from a node.
    bool journaled = false;
    uint8_t journal_state = 0;  // a JournalState while journaled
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

// The journal: every transaction this wallet signs is written down (with what finishing it
// needs) before its first byte goes to a node, and is only ever sent again as the same bytes.
// States and the only evidence that moves them:
//   saved     written down, not yet handed to the node
//   unknown   handed over, no definite answer (time-out, lost connection, interrupt, restart)
//   accepted  the node holds it in its pool
//   confirmed on the active chain
//   failed    the active chain spends one of its inputs in another transaction, or the node refused
//             it for a rule no later block can change; its inputs are free again. Not final while
//             the chain can still change: found on the chain it is confirmed, and once the spend
//             that decided it leaves the chain it is unknown again and sent again.
// A time-out, "not found", a missing input (whatever is known of its parent) or the pool's own
// policy is never a verdict. Every entry is looked at again until the block that decided it is
// deeper than the deepest reorganisation a node accepts.
// An entry carried over from an older wallet file may have no bytes: it is only looked up by id.
enum class JournalState : uint8_t { saved = 0, unknown = 1, accepted = 2, confirmed = 3, failed = 4 };
enum class JournalPurpose : uint8_t {
    payment = 0,
    message = 1,
    htlc_funding = 2,
    htlc_claim = 3,
    htlc_refund = 4,
    file_announcement = 5,
    give_up = 6,  // spends the inputs of a payment the user gave up back to this wallet
};

// Blocks a reorganisation may still undo, at most: an entry decided deeper than this is settled.
constexpr int32_t kJournalSettledDepth = 720;

// An output one of an entry's ancestors spends, and that ancestor. While the active chain spends
// the output in another transaction, the ancestor can never confirm, and neither can the entry.
struct JournalAncestorInput {
    OutPoint outpoint;
    uint256 spender;
    bool operator==(const JournalAncestorInput&) const = default;
};

struct JournalEntry {
    std::vector<uint8_t> wire;      // the signed transaction exactly as sent, and sent again; empty
                                    // for a send an older wallet file named by id only
    uint256 txid;
    std::vector<OutPoint> inputs;
    std::vector<int64_t> input_values;  // units of each input, when the builder knew them
    JournalPurpose purpose = JournalPurpose::payment;
    JournalState state = JournalState::saved;
    int64_t created_at = 0;         // seconds since 1970
    int64_t changed_at = 0;         // when the state last changed
    std::string counterparty;       // address paid or written to; empty when none
    int64_t amount = 0;             // units paid to the counterparty
    int64_t fee = 0;                // units left to the miner
    std::string text;               // the message, when one was sent
    int32_t confirmations = 0;      // while confirmed; while failed by a spend on the chain, that spend's
    std::string refusal;            // the node's last refusal (or why no answer came), when known
    uint256 gives_up;               // a give_up entry: the entry it replaces
    // Given up with no input left to replace it: never sent again, only looked up. Failed while the
    // chain spends its inputs elsewhere; unresolved while an input's parent is unknown to the node (it
    // may still confirm, and then it is confirmed).
    bool abandoned = false;
    // Once held by a node (in its pool or on its chain): whatever becomes of it, History keeps it.
    bool held = false;
    // The inputs of its inputs' parents and of their unconfirmed ancestors, as the node showed them
    // when the entry was first handed over (or at the first look after, when the node could not be
    // asked then); `ancestry_recorded` once they were.
    std::vector<JournalAncestorInput> ancestry;
    bool ancestry_recorded = false;
    // What finishing the transaction needs, by purpose: an HTLC's "preimage", "payment_hash",
    // "script", "expiry", "vout", "value", "note"; a transfer's "transfer_id" and "file".
    std::map<std::string, std::string> details;

    bool unresolved() const { return state != JournalState::confirmed && state != JournalState::failed; }
    // Named by an older wallet file without its bytes: looked up by id, never sent.
    bool byteless() const { return wire.empty(); }
};

// Where a node holds a transaction, as far as it said.
struct JournalPlace {
    enum Where { pool, chain, nowhere } where = nowhere;
    int32_t confirmations = 0;
};

// Whether the node's active chain spends an output, and by which transaction.
struct JournalSpend {
    bool spent = false;
    uint256 by;                 // the spending transaction, while spent
    int32_t confirmations = 0;  // of that transaction
};

// What the journal needs of a node. Each call may fail to get an answer; a failure is never
// taken as evidence of anything.
struct JournalNode {
    // Where the node holds a transaction; empty when it could not be asked.
    std::function<std::optional<JournalPlace>(const uint256& txid)> find;
    // not_delivered: certainly not handed over (no connection could be made).
    enum class Answer { accepted, refused, no_answer, not_delivered };
    // Hands these bytes to the node; on `refused` the node's text is in `refusal` (on
    // `no_answer`, what the transport said).
    std::function<Answer(const std::vector<uint8_t>& wire, std::string& refusal)> send;
    // Whether the active chain spends an output, and by which transaction; empty when it could not
    // be told. Without it a missing input decides nothing.
    std::function<std::optional<JournalSpend>(const OutPoint& outpoint)> spender;
    // A transaction as the node shows it, on its active chain (`confirmed`) or in its pool (`tx`
    // empty: it holds no such transaction); empty when the node could not be asked.
    struct Found {
        std::optional<Transaction> tx;
        bool confirmed = false;
    };
    std::function<std::optional<Found>(const uint256& txid)> lookup;
};


// What one look at the node has learnt of an entry so far. The resolution asks for more only when
// the decision needs it: a look at the chain's spends costs many calls.
struct JournalFacts {
    enum class Place { not_asked, no_answer, nowhere, pool, chain };
    // Whether the active chain spends one of its inputs, or an input of a recorded ancestor, in
    // another transaction.
    enum class Spends { not_asked, unknown, none, elsewhere };
    enum class Sent { not_yet, accepted, refused, no_answer, not_delivered };

    JournalState state = JournalState::saved;
    bool byteless = false;
    bool abandoned = false;
    bool parent_failed = false;       // a journal entry whose output it spends is failed
    Place place = Place::not_asked;   // where the chain and pool put it
    Spends spends = Spends::not_asked;
    int32_t spend_depth = 0;          // confirmations of that spend, while elsewhere
    Sent sent = Sent::not_yet;
    RefusalKind refusal = RefusalKind::not_a_verdict;  // while refused
    Place place_after_refusal = Place::not_asked;      // asked again after a missing input
    // Another entry of the journal that spends one of its inputs has just been found on the active
    // chain (the facts of the look at that entry; nothing else is known of this one).
    bool conflict_confirmed = false;
    bool failed_by_rule = false;      // failed for a rule of its own, which no block can change
};

// The next step of a resolution: ask the node something, or settle on a state (`move`, which may
// name the state the entry is in already), or leave the entry as it is. `let_go`: failed by a spend
// deeper than any reorganisation reaches; the entry is settled and no longer looked at.
struct JournalStep {
    enum class Action { keep, move, ask_place, ask_spends, send, ask_place_again, let_go };
    // Why a move is made, for the text the entry keeps.
    enum class Why { evidence, parent_failed, spent_elsewhere, conflict_confirmed, rule, node_refusal, no_answer };
    Action action = Action::keep;
    JournalState to = JournalState::saved;
    Why why = Why::evidence;
    bool operator==(const JournalStep&) const = default;
};

// The journal's rules: from what is known of an entry, the next step. Pure.
JournalStep decide_journal_step(const JournalFacts& facts);

// One change a resolution made, for the console to report.
struct JournalChange {
    uint256 txid;
    JournalState from = JournalState::saved;
    JournalState to = JournalState::saved;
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
    // Every transaction this wallet signed and has not seen finished, oldest first; kept in the
    // wallet file in a section after the chats, where older readers stop.
    std::vector<JournalEntry> journal;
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
    // Why no password can open the file at `path`, read before anyone is asked for one: a folder,
    // a file that cannot be read (with the system's reason), one that is not a wallet file, or
    // the damage and key-derivation settings load_from_file would refuse. Empty when only a
    // password can decide.
    static std::string file_problem(const std::string& path);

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
    // What create_message_transaction charges for carrying a text of this many bytes, on top of
    // the caller's fee.
    static int64_t message_price(size_t text_bytes);
    std::optional<Transaction> create_message_transaction(const std::string& to, const std::string& text,
                                                          int64_t extra_fee, const UTXOSet& utxo_set,
                                                          const std::optional<std::vector<uint8_t>>& recipient_pubkey,
                                                          std::string& error);

    // The journal. An entry is added in state `saved`, before the transaction is sent; the
    // caller saves the wallet file and sends nothing when that save fails.
    // False when the transaction is already in the journal.
    bool journal_add(const Transaction& tx, JournalEntry entry, int64_t now);
    // A send an older wallet file named by id only, as an unknown entry without bytes; false when
    // the journal holds that id already.
    bool journal_add_byteless(const uint256& txid, JournalEntry entry, int64_t now);
    // The inputs of the parents of `tx`'s inputs, and of their unconfirmed ancestors, as the node
    // shows them (a parent it does not hold adds nothing); empty when the node could not be asked.
    // Node calls are made without the lock.
    std::optional<std::vector<JournalAncestorInput>> journal_ancestry(const Transaction& tx,
                                                                      const JournalNode& node) const;
    // Records what an entry stands on (see JournalEntry::ancestry).
    void journal_set_ancestry(const uint256& txid, std::vector<JournalAncestorInput> ancestry);
    // Forgets an entry still `saved` (written down, never handed to a node): its save failed, so it
    // must not be sent. False when there is none.
    bool journal_forget_unsent(const uint256& txid);
    // Forgets an unresolved entry without bytes (the user knows its fate); false when there is none.
    bool journal_dismiss(const uint256& txid);
    // Unresolved entries that spend an output of `txid`, and theirs in turn: they can confirm only
    // with it.
    std::vector<JournalEntry> journal_children(const uint256& txid) const;
    std::vector<JournalEntry> get_journal() const;
    std::optional<JournalEntry> get_journal_entry(const uint256& txid) const;
    // Sets one entry's state as given (a decision's step, or a test's set-up); `confirmations` is kept
    // while confirmed or failed, `refusal` when not empty. No other entry changes.
    void journal_set_state(const uint256& txid, JournalState state, int64_t now, int32_t confirmations = 0,
                           const std::string& refusal = "");
    // Inputs of unresolved entries: never offered for spending.
    std::set<OutPoint> journal_reserved_inputs() const;
    // Brings every unresolved entry to what the node and the chain say, sending each again as the
    // same bytes, parents before children. Node calls are made without the wallet's lock.
    // `only`: when set, that entry (and its parents) alone.
    std::vector<JournalChange> resolve_journal(const JournalNode& node, int64_t now,
                                               const std::optional<uint256>& only = std::nullopt);
    // Sends one entry for the first time (saved -> accepted / unknown / failed); its unresolved
    // parents in the journal go first. The state it ends in.
    JournalState journal_send(const JournalNode& node, const uint256& txid, int64_t now);
    // Giving up an unresolved payment: a transaction spending back to this wallet, with `fee` left
    // to the miner, every input of it that still exists (unspent on the node's chain, or an output
    // of a transaction in its pool), so at most one of the two can confirm. An input that is gone
    // can never be spent, and a replacement spending one could never confirm either.
    // An input whose parent the node holds neither in its pool nor on its chain is unknown, not gone:
    // other pools may hold the parent, and the payment may still confirm.
    // `outcome`: replacement (the transaction is returned; `unknown_inputs` counts the inputs it could
    // not take), none_left (the active chain spends every input elsewhere: the entry can never confirm,
    // is failed and marked abandoned, nothing is returned), unknown_left (no input can be taken and
    // some are unknown: the entry is marked abandoned, never sent again, and stays unresolved until the
    // chain decides), or refused (`error` says why; nothing changed).
    enum class GiveUp { replacement, none_left, unknown_left, refused };
    std::optional<Transaction> create_give_up(const uint256& txid, int64_t fee, const JournalNode& node, int64_t now,
                                              GiveUp& outcome, std::string& error, size_t* unknown_inputs = nullptr);
    // Drops finished entries nobody needs any more (confirmed deeper than `depth`; failed by a spend
    // deeper than `depth`, or by a rule before `failed_before`), keeping HTLC fundings, whose refund
    // data lives here too.
    void journal_prune(int32_t depth, int64_t failed_before);
};

}  // namespace zelmor
