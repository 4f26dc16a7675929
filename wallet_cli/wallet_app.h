// The console wallet: start-up (unlock, create, import, restore), the main menu and its
// screens. One thread; every node call is a synchronous JSON-RPC request.
//
// The class spans several files by concern: wallet_app.cpp (start-up and the menu), node_sync.cpp
// (connecting, importing the node's list, balance), payments.cpp (payments, messages, the question
// before paying twice), records_screens.cpp (history, chats, contacts), htlc_menu.cpp with
// htlc_records.cpp, and file_menus.cpp. Calls between them go one way (the menu calls the screens;
// a screen may use another's step, as History uses the synchronisation, but never one that calls it
// back), and all of them use the parts it holds, which call none of them: ConsolePrompt (typed
// answers), Session (saves, folder locks, the offline refusal) and JournalBridge (the journal's node
// I/O).
//
// Ownership: WalletApp owns its wallet and shares its node client (`rpc`). The streams and
// functions in ConsoleIo are borrowed and must outlive the WalletApp.
//
// Secrets: `password` (kept for every save) and `db_key` are overwritten when the object
// is destroyed, also when the constructor fails. Typed passwords and keys are overwritten
// as soon as they have been used.
#pragma once

#include "core/amount.h"
#include "platform/terminal.h"
#include "rpc/rpc_client.h"
#include "wallet/wallet.h"
#include "wallet_cli/console_prompt.h"
#include "wallet_cli/journal_bridge.h"
#include "wallet_cli/wallet_session.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace znft {
class ZnftManager;
}  // namespace znft

class WalletApp {
public:
    // One hash-time-locked output as this wallet remembers it (one line of the records file).
    struct HtlcRecord {
        std::string txid;          // 64 hex digits, display order
        uint32_t vout = 0;
        int64_t amount = 0;        // base units
        std::string payment_hash;  // SHA-256 of the secret, digest bytes in order, hex
        std::string preimage;      // the secret in hex; empty when unknown
        uint32_t expiry = 0;       // Unix seconds from which the creator may refund
        std::string script_hex;    // locking script
        std::string role;          // "sender" or "receiver"
        std::string note;
        // Not part of the record's line: "claimed" or "refunded" once this wallet has sent a
        // transaction spending the output (a marker line in the records file says so, with
        // that transaction's id); empty otherwise.
        std::string spent;
        std::string spent_txid;
        // Where the node holds that spending transaction, once looked up: only a spend on the
        // chain makes the record claimed or refunded; a dropped one may be sent again.
        enum class Spend { none, unchecked, pending, confirmed, dropped } spend = Spend::none;
    };

    static const std::string WALLET_VERSION;

    // A start-up refusal whose reason the screen already shows in full: `main` ends with exit code 1
    // without writing it a second time.
    struct ShownRefusal : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Default names, relative to the working directory.
    static const char* const DEFAULT_WALLET_FILE;
    static const char* const HTLC_RECORDS_FILE;
    static const char* const ZNFT_DB_DIR;
    static const char* const ZNFT_OUTPUT_DIR;
    // Beside the wallet file: held (flock) by the one program that has the folder open.
    static constexpr const char* FOLDER_LOCK_FILE = wallet_cli::Session::kFolderLockFile;
    static constexpr uint16_t ZNFT_DEFAULT_PORT = 42080;

    zelmor::Wallet wallet;
    std::shared_ptr<zelmor::rpc::RpcClient> rpc;
    std::string wallet_file;
    std::string rpc_host;
    uint16_t rpc_port = 8332;
    bool connected = false;
    bool auto_connect = false;
    std::string password;
    std::vector<uint8_t> db_key;

    // Files and directories of the HTLC records and the file transfers.
    std::string htlc_records_file = HTLC_RECORDS_FILE;
    std::string znft_db_dir = ZNFT_DB_DIR;
    std::string znft_output_dir = ZNFT_OUTPUT_DIR;
    // Where a sending wallet listens for its recipient, and for how long.
    std::string znft_listen_address = "0.0.0.0";
    uint32_t znft_serve_wait_seconds = 1800;

    // Opens or makes the wallet and connects when asked to. Throws std::runtime_error when
    // the wallet cannot be opened or made.
    WalletApp(const std::string& wallet_file, const std::string& rpc_host, uint16_t rpc_port,
              bool auto_connect, ConsoleIo io = ConsoleIo());
    ~WalletApp();
    WalletApp(const WalletApp&) = delete;
    WalletApp& operator=(const WalletApp&) = delete;

    // The main menu; returns after option 0 or at the end of input.
    void run();

    // Units as coins with exactly 8 decimals ("12.50000000"), printed from the integer.
    static std::string format_zmr(int64_t units) { return zelmor::format_amount(units); }

    // Node connection and synchronisation.
    // True when the node answers; otherwise `problem`, when given, says why and what to do.
    bool test_connection(std::string* problem = nullptr);
    // Writes such a problem, one line per line of it, each after `indent`.
    static void write_problem(std::ostream& out, const std::string& problem, const char* indent);
    bool interactive_connect();
    void auto_sync_silent();
    void do_sync();
    void view_balance();
    void show_node_info();

    // Payments and messages.
    void send_transaction();
    void send_message_only();
    std::string resolve_address_or_label(const std::string& input);

    // History, chats, contacts and wallet information.
    void view_history();
    void view_chats();
    void view_chat_with_address(const std::string& address);
    void address_book_menu();
    void show_wallet_info();

    // File transfers.
    void send_file_znft();
    void manage_file_transfers();

    // Hash-time-locked contracts.
    void htlc_menu();
    std::vector<HtlcRecord> load_htlc_records();
    // Adds one record; false (nothing changed) when the file cannot be read or replaced.
    bool save_htlc_record(const HtlcRecord& record);
    // Notes that this wallet claimed or refunded the record's output ("claimed" or
    // "refunded") in a marker line that readers of the plain format skip as a comment;
    // false (nothing changed) when the file cannot be read or replaced.
    bool mark_htlc_spent(const HtlcRecord& record, const std::string& how, const std::string& spending_txid);
    void print_htlc_record(uint64_t index, const HtlcRecord& record);
    // Looks up the spending transaction of every record that has one and sets its `spend`;
    // a record whose lookup fails stays `unchecked`.
    void check_htlc_spends(std::vector<HtlcRecord>& records);
    // For records whose output no spend of this wallet is known to have taken: reads the blocks
    // since the funding's for the transaction that spent it (the other side's claim or refund).
    void find_htlc_spends_on_chain(std::vector<HtlcRecord>& records);

    // Words for a journal state, as every screen shows it.
    static const char* journal_state_words(zelmor::JournalState state) {
        return wallet_cli::JournalBridge::state_words(state);
    }

private:
    struct ImportResult {
        bool answered = false;  // the node gave an array
        int64_t handled = 0;
        int64_t decrypted = 0;
    };

    void start_up();
    // Refuses (throws, having said why) a wallet path that no password or answer can make work: an
    // existing file that is not an openable wallet, or a new one whose folder cannot take it.
    void check_wallet_path();
    void unlock();
    void create_wallet();
    void import_wallet();
    void restore_wallet();
    std::string prompt_new_password();
    bool restore_attempt();
    void derive_db_key();
    void connect_at_start();

    void show_address();
    void synchronise_menu_option();
    void export_private_key();
    void change_label();

    ImportResult import_node_transactions();
    // Settles the journal and brings records the node listed as unconfirmed up to date.
    void refresh_unconfirmed();
    // Import and refresh without the screens of the synchronisation; false when the node
    // gave no list.
    bool sync_quietly();
    // The journal's node I/O (wallet_cli/journal_bridge.h), under the names the screens use.
    std::optional<zelmor::JournalState> send_journaled(const zelmor::Transaction& tx, zelmor::JournalEntry entry) {
        return journal_.send(tx, std::move(entry));
    }
    std::string journal_refusal(const zelmor::uint256& txid) const { return journal_.refusal(txid); }
    bool settle_journal() { return journal_.settle(); }
    void mirror_journal() { journal_.mirror(); }
    std::string journal_entry_words(const zelmor::uint256& txid) const { return journal_.entry_words(txid); }
    std::optional<std::optional<zelmor::rpc::JsonValue>> chain_transaction(const zelmor::uint256& txid) {
        return journal_.chain_transaction(txid);
    }
    // The first line about a send the node did not take (yet), in what the node said: an input it
    // does not hold, a conflict in its pool, or no definite answer.
    std::string unresolved_send_words(const std::string& what, const zelmor::uint256& txid) const;
    // How a record's claim or refund stands while no block holds it.
    std::string htlc_spend_waiting_words(const HtlcRecord& record) const;
    // Names the sends an older wallet file recorded with an unknown outcome (start-up).
    void name_older_unknown_sends();
    // History: the older file's sends of unknown outcome, and the offer to dismiss one.
    void show_older_unknown_sends();
    std::optional<zelmor::JournalEntry> unresolved_send_to(const std::string& destination) const;
    // An unresolved payment or message to the same address: says so and asks; false when the
    // user keeps to the earlier one.
    bool confirm_no_double_send(const std::string& destination);
    // Gives up one unresolved payment through a replacement paying its inputs back (History).
    void offer_give_up();
    // What a payment or message send says about the state its journal entry reached; files an
    // outgoing message in its chat unless it failed.
    void report_send(const zelmor::Transaction& tx, zelmor::JournalState state, const char* what, bool message_sent);
    // Takes the wallet folder's lock or throws, after saying which folder is in use.
    void lock_folder();

    // Every call to the node goes through node_call. A call that fails because the node
    // cannot be reached (refused, or silent for the client's whole time-out) turns
    // `connected` off with one error line, and later calls fail at once without touching
    // the network until the user connects again: a dead node costs at most one time-out per
    // action. A node that answers with an error stays connected.
    template <class Call>
    auto node_call(Call&& call) {
        return journal_.node_call(std::forward<Call>(call));
    }
    void check_node_after_failure(std::chrono::steady_clock::time_point started);
    // `connected` off, with the one line that says so.
    void mark_node_lost();
    // True when the node sends any reply at all to a small request.
    bool node_answers();
    // Before work that reaches the node outside node_call (the transfer manager): false,
    // after the error line, when the node does not answer.
    bool node_still_there();

    // A transfer manager over this wallet and node client, holding the database key.
    std::unique_ptr<znft::ZnftManager> make_transfer_manager(uint16_t port);
    // While a transfer waits for its recipient: the hint on leaving, and keys read one by
    // one without echo when the input is a terminal.
    void keys_for_wait(std::optional<zelmor::platform::EchoOff>& keys);
    // The fee a file announcement paid: from the chain, else from the journal; empty when
    // neither knows it.
    std::optional<int64_t> announcement_fee(const std::string& control_txid);
    // One action (1 to 5) of the file-transfer sub-menu.
    void transfer_action(znft::ZnftManager& manager, int64_t choice);

    void address_book_action(int64_t choice);

    void htlc_create();
    void htlc_claim();
    void htlc_refund();
    void htlc_list();
    void htlc_add_incoming();
    // The records file, plus the fundings only the journal holds (their record could not be
    // written), with the spends the journal knows of.
    std::vector<HtlcRecord> load_htlc_records_with_journal();
    // A record's fields as journal details, and back.
    static std::map<std::string, std::string> htlc_details(const HtlcRecord& record);
    // The funding output's value as the chain holds it; empty (after an error line) when the
    // funding is not on the chain or its output there is not the record's script.
    // `quiet`: no error line.
    std::optional<int64_t> htlc_funding_value(const HtlcRecord& record, bool quiet = false);
    // The time of the chain's last block, which a refund's time lock is checked against; empty
    // when the node does not give it.
    std::optional<int64_t> chain_tip_time();
    // The rest of a claim (with its checked secret) or a refund (secret empty) of a chosen record:
    // asks the destination, shows the amounts, and on confirmation builds and sends the spend.
    void spend_htlc_output(zelmor::JournalPurpose kind, const HtlcRecord& record, const std::vector<uint8_t>& secret);
    // Sends a claim or refund through the journal and says what became of it.
    void htlc_send_spend(const zelmor::Transaction& tx, const HtlcRecord& record, int64_t value,
                         zelmor::JournalPurpose purpose);
    // False, after an error line, when a record's stored TXID or script would not decode.
    bool htlc_record_usable(const HtlcRecord& record);
    // Numbered list and a choice; the chosen index into `candidates`, or -1.
    int64_t select_htlc_record(const std::vector<HtlcRecord>& candidates);

    // Left to the miner by a replacement that gives a payment up.
    static constexpr int64_t kGiveUpFee = 35000;

    // How far the chain was read for the spend of each HTLC output ("txid:vout").
    struct ChainSpendScan {
        uint32_t next_height = 0;  // 0: the funding's height not known yet
        bool found = false;
        std::string how;           // "claimed" or "refunded"
        std::string txid;
    };
    std::map<std::string, ChainSpendScan> htlc_chain_spends_;
    // Blocks read for HTLC spends in one look, at most.
    static constexpr uint32_t kHtlcScanBlocks = 2000;

    // What option 7 offers first: the node of the command line, or the last one connected to (not a
    // port or host typed for an attempt that failed).
    std::string offered_host_;
    uint16_t offered_port_ = 8332;

    // Set by a screen the user left with its own "back" answer: the main menu then follows at
    // once, with no "Press enter to continue..." to swallow the next choice.
    bool went_back_ = false;

    std::istream& in;
    std::ostream& out;
    ConsoleIo io;
    // After the stream and the clock it borrows.
    wallet_cli::JournalBridge journal_;
    // Typed answers over `io`.
    wallet_cli::ConsolePrompt prompt_{io};
    // Saves, folder locks and the offline refusal; after the journal it settles.
    wallet_cli::Session session_{wallet, wallet_file, password, connected, journal_, out};
};


// File existence and the transfer port answer, shared by the screens.
namespace wallet_cli {

// Whether stat of the path succeeds.
bool file_exists(const std::string& path);

// The port typed at the send-file screen: empty, or text without leading digits, gives
// 42080; false for a number outside 1..65535.
bool transfer_port_answer(const std::string& text, uint16_t& port);

// The node's outputs of this wallet (in the node's order) that a payment may spend now: exactly the
// builder's own set, less the inputs of transactions that may still confirm and of a send in progress.
std::vector<std::pair<zelmor::OutPoint, zelmor::TxOut>> spendable_outputs(
    const zelmor::Wallet& wallet, const std::vector<std::pair<zelmor::OutPoint, zelmor::TxOut>>& utxos);

}  // namespace wallet_cli
