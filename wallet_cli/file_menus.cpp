// The file-transfer screens: sending a file, and the sub-menu that scans, downloads, lists,
// serves again and deletes transfers. Each builds its own transfer manager over the console's
// wallet and node client and installs the transfer-database key on it.

#include "core/amount.h"
#include "core/printable.h"
#include "platform/socket.h"
#include "platform/terminal.h"
#include "wallet_cli/console.h"
#include "wallet_cli/file_offer.h"
#include "wallet_cli/wallet_app.h"
#include "znft/znft_chunker.h"
#include "znft/znft_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <iomanip>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>

using namespace wallet_cli;
using zelmor::printable;

namespace {

// Chunk size used to count chunks below; the screen shows it as 64 KiB.
constexpr uint64_t kChunkBytes = 65536;
// Used only in the fee breakdown text; the fee itself comes from ZnftManager::announcement_fee.
constexpr int64_t kFeePerChunk = 1000000;

std::string coins_text(int64_t units) { return zelmor::format_amount(units); }

// A download runs only while the console waits for it, so an incoming record that still
// says it is under way belongs to a receiver that was stopped in the middle: it can be
// downloaded again, and nothing was downloaded.
bool interrupted_download(const znft::TransferRecord& r) {
    // Every direction other than outgoing is treated as incoming.
    return r.direction != znft::kDirectionOutgoing &&
           (r.state == znft::TransferState::IN_PROGRESS || r.state == znft::TransferState::HANDSHAKE);
}

bool downloadable(const znft::TransferRecord& r) {
    // A download may start from a failed record, a newly announced one, or one whose earlier
    // download was cut off.
    return r.state == znft::TransferState::FAILED || r.state == znft::TransferState::INCOMING ||
           interrupted_download(r);
}

// How a scan names a state (it shows what the receiving side can do next).
const char* scan_word(const znft::TransferRecord& r) {
    // Checked before the switch, so an incoming record left in progress or in handshake reads
    // "Interrupted" instead of its raw state.
    if (interrupted_download(r)) return "Interrupted";
    switch (r.state) {
        case znft::TransferState::IN_PROGRESS: return "Downloaded";
        case znft::TransferState::COMPLETED: return "Completed";
        case znft::TransferState::FAILED: return "Failed";
        case znft::TransferState::INCOMING: return "Pending";
        default: return "Unknown";
    }
}

const char* list_word(const znft::TransferRecord& r) {
    if (interrupted_download(r)) return "Interrupted";
    switch (r.state) {
        case znft::TransferState::PENDING: return "Pending";
        case znft::TransferState::HANDSHAKE: return "Handshake";
        case znft::TransferState::IN_PROGRESS: return "In progress";
        case znft::TransferState::COMPLETED: return "Completed";
        case znft::TransferState::FAILED: return "Failed";
        case znft::TransferState::INCOMING: return "Incoming";
    }
    // Reached only for a value outside the listed states.
    return "?";
}

// Why a download failed, for the user; nullptr when the manager said it itself.
const char* download_failure_reason(znft::DownloadFailure why) {
    switch (why) {
        // A null reason makes the caller print no "Reason" line.
        case znft::DownloadFailure::none: return nullptr;
        case znft::DownloadFailure::bad_address:
            return "the announcement names no address the sender can be reached at: ask the sender for "
                   "it and type it at \"Transmitter IP\"";
        case znft::DownloadFailure::refused: return "the sender refused the connection (it is not serving the file)";
        case znft::DownloadFailure::no_answer: return "no answer from the sender";
        case znft::DownloadFailure::closed: return "the sender closed the connection";
        case znft::DownloadFailure::wrong_key: return "the sender's key is not the one that announced the file";
        case znft::DownloadFailure::broken_chunk: return "a chunk arrived broken";
        case znft::DownloadFailure::protocol: return "the sender sent something unexpected";
        case znft::DownloadFailure::local: return "a chunk could not be saved here";
        case znft::DownloadFailure::stopped: return "stopped";
    }
    return nullptr;
}

// An address typed for a transfer that is not a dotted-quad IPv4 address.
void invalid_ip(std::ostream& out, const std::string& typed) {
    out << RED << "[Error] Invalid IP address: " << printable(typed)
        << " (expected four numbers from 0 to 255, like 192.168.1.20)\n" << RESET;
}

}  // namespace

namespace wallet_cli {

bool transfer_port_answer(const std::string& text, uint16_t& port) {
    // An empty answer takes the default port shown in brackets.
    if (text.empty()) {
        port = WalletApp::ZNFT_DEFAULT_PORT;
        return true;
    }
    // leading_int32 stops at the first non-digit, so "8080 x" gives port 8080.
    int32_t value = 0;
    if (!leading_int32(text, value)) {
        port = WalletApp::ZNFT_DEFAULT_PORT;
        return true;
    }
    // Numbers outside 1 to 65535, such as 0 or 70000, are refused instead of being cut down to 16
    // bits.
    if (value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace wallet_cli

std::optional<int64_t> WalletApp::announcement_fee(const std::string& control_txid) {
    // Only a full 64-digit txid is looked up; other records get no fee here and the list shows an
    // estimate.
    if (control_txid.size() != 64) return std::nullopt;
    const zelmor::uint256 txid = zelmor::uint256::from_hex(control_txid);
    const std::optional<std::optional<zelmor::rpc::JsonValue>> lookup = chain_transaction(txid);
    // Both layers of the nested optional collapse into one, so a failed lookup and an unknown
    // transaction alike fall through to the journal.
    const std::optional<zelmor::rpc::JsonValue> found = lookup ? *lookup : std::nullopt;
    // The chain's fee is used when it holds a number; the journal's recorded fee covers an
    // announcement the chain does not show.
    if (found && found->get("fee_satoshis").type == zelmor::rpc::JsonValue::kNumber) {
        return zelmor::rpc::json_to_int64(found->get("fee_satoshis").number_value);
    }
    if (const std::optional<zelmor::JournalEntry> e = wallet.get_journal_entry(txid)) return e->fee;
    return std::nullopt;
}

std::unique_ptr<znft::ZnftManager> WalletApp::make_transfer_manager(uint16_t port) {
    // Both folders must be locked before a manager is built; on failure nullptr is returned and
    // the callers simply return.
    if (!session_.lock_written_folder(znft_db_dir, false, true) || !session_.lock_written_folder(znft_output_dir, false, true)) {
        return nullptr;
    }
    auto manager = std::make_unique<znft::ZnftManager>(wallet, *rpc, znft_db_dir, znft_output_dir, port);
    // The database key is installed only when the wallet holds one.
    if (!db_key.empty()) manager->db.set_db_encryption_key(db_key);
    // A record exists only with its announcement's journal entry. One whose entry is gone was
    // settled deep in the chain and pruned: the node still holds it (when it cannot be asked, the
    // record stays for now).
    manager->forget_unannounced([this](const std::string& control_txid) {
        // Returning true keeps the record: an id that is not 64 hex digits, or one whose journal
        // entry still exists, is kept without asking the node.
        if (!is_hex(control_txid, 64)) return true;
        const zelmor::uint256 txid = zelmor::uint256::from_hex(control_txid);
        if (wallet.get_journal_entry(txid)) return true;
        const std::optional<zelmor::rpc::TxPlace> place =
            node_call([&](zelmor::rpc::RpcClient& node) { return node.find_transaction(txid); });
        // An empty place means the node could not be asked, and the record is kept; only an answer
        // of nowhere lets the manager forget it.
        return !place || place->where != zelmor::rpc::TxPlace::nowhere;
    });
    // The listen address and serve wait set on the app are copied onto each new manager.
    manager->listen_address = znft_listen_address;
    manager->serve_wait_seconds = znft_serve_wait_seconds;
    // The announcement leaves through the journal like every other transaction, with the
    // transfer it announces named, so that it stays listed and servable while it may confirm.
    manager->publish = [this](const zelmor::Transaction& tx, int64_t fee, const znft::TransferRecord& record,
                              std::string& reason) {
        using Answer = znft::ZnftManager::PublishAnswer;
        // The entry names the transfer id and file, so the journal ties the announcement back to
        // its transfer.
        zelmor::JournalEntry entry;
        entry.purpose = zelmor::JournalPurpose::file_announcement;
        entry.counterparty = record.recipient_address;
        entry.fee = fee;
        entry.details = {{"transfer_id", record.id.to_hex()}, {"file", record.file_name}};
        const std::optional<zelmor::JournalState> state = send_journaled(tx, entry);
        if (!state) {
            reason = "the announcement could not be written down first; nothing was published";
            return Answer::refused;
        }
        // failed becomes refused with the journal's own refusal text; accepted or confirmed
        // becomes sent; any other state becomes pending.
        if (*state == zelmor::JournalState::failed) {
            reason = journal_refusal(tx.get_txid());
            return Answer::refused;
        }
        return *state == zelmor::JournalState::accepted || *state == zelmor::JournalState::confirmed ? Answer::sent
                                                                                                        : Answer::pending;
    };
    // Enter or q ends a wait for the other wallet and comes back to the menu.
    manager->wait_watch = [this](const znft::WaitStatus&) {
        // Without a key reader the wait is never cut short; true keeps waiting.
        if (!io.read_key) return true;
        // Polls for a key for up to 200 ms per call, so Enter or q is noticed within that time.
        const int key = io.read_key(200);
        return !(key == '\n' || key == '\r' || key == 'q' || key == 'Q');
    };
    return manager;
}

void WalletApp::keys_for_wait(std::optional<zelmor::platform::EchoOff>& keys) {
    // No hint is printed when keys cannot be read, since the wait then runs its course.
    if (!io.read_key) return;
    out << "Press Enter or q to stop waiting and go back to the menu.\n" << std::flush;
    // The EchoOff goes into the caller's optional, so it lasts until the caller's block ends after
    // the wait.
    if (io.terminal_input) keys.emplace(true);
}

void WalletApp::send_file_znft() {
    if (!connected) {
        session_.say_offline();
        return;
    }
    if (!session_.node_screen_ready()) return;
    write_box(out, "║            SEND FILE (ZNFT)            ║");
    out << "\nThis function encrypts and transfers a file directly\n"
        << "to another wallet using the ZNFT protocol.\n\n"
        << "Recipient address or contact information: " << std::flush;
    std::string typed;
    if (!prompt_.read_text(typed)) return;
    // On an empty result the screen ends without asking anything more.
    const std::string recipient = resolve_address_or_label(trim(typed));
    if (recipient.empty()) return;

    out << "File path to send: " << std::flush;
    std::string path;
    if (!prompt_.read_text(path)) return;
    if (path.empty()) {
        out << RED << "[Error] The path cannot be empty.\n" << RESET;
        return;
    }
    struct stat st;
    // Any stat failure is reported as a missing file.
    if (::stat(path.c_str(), &st) != 0) {
        out << RED << "[Error] The file does not exist: " << printable(path) << "\n" << RESET;
        return;
    }
    // Directories, devices and other non-regular files are refused.
    if (!S_ISREG(st.st_mode)) {
        out << RED << "[Error] Not a file: " << printable(path) << " (give the path of the file to send)\n" << RESET;
        return;
    }
    // A negative size from stat is treated as zero.
    const uint64_t size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    // Checked before chunking, so the chunk count stays far below UINT32_MAX and the clamp below
    // never changes it.
    if (size > znft::kMaxFileSize) {
        out << RED << "[Error] The file is too large to send: " << printable(path) << " (" << size
            << " bytes; at most " << znft::kMaxFileSize << ", 4 GiB less one)\n" << RESET;
        return;
    }
    // Ceiling division: a 100000-byte file gives (100000 + 65535) / 65536 = 2 chunks, and an empty
    // file gives 0.
    const uint64_t chunks = size == 0 ? 0 : (size + kChunkBytes - 1) / kChunkBytes;
    // What the announcement will pay, to the unit: the transfer refuses to pay anything else.
    const int64_t fee = znft::ZnftManager::announcement_fee(static_cast<uint32_t>(std::min<uint64_t>(chunks, UINT32_MAX)),
                                                            znft::ZnftManager::announced_name(path).size());

    out << "\n  File:  " << printable(znft::FileChunker::extract_filename(path)) << "\n"
        << "  Size:   " << size_text(size) << "\n"
        << "  Chunks:   " << chunks << " (64 KiB c/u)\n"
        << "  Cypher:  AES-256-GCM + ECIES secp256k1\n"
        << "  Channel:    Direct P2P  + PFS (ECDH ephemeral)\n"
        << "  Fee:      " << YELLOW << coins_text(fee) << " ZMR" << RESET << " (" << chunks << " chunk"
        << (chunks == 1 ? "" : "s") << " × " << coins_text(kFeePerChunk) << " ZMR, base and announcement)\n";

    // The receiver connects to this machine. Offered is the address this wallet's own connection
    // to its node has, unless it names no host; 0.0.0.0 is never announced.
    std::optional<std::string> offered = rpc->local_address();
    // An unspecified local address is dropped, so no default is offered in brackets and the user
    // must type one.
    if (offered && znft::ZnftManager::unspecified_ipv4(*offered)) offered.reset();
    out << "\n" << "IP address for the receiver to connect" << (offered ? " [" + *offered + "]" : std::string())
        << ": " << std::flush;
    std::string ip;
    if (!prompt_.read_text(ip)) return;
    ip = trim(ip);
    // Enter alone accepts the offered address.
    if (ip.empty() && offered) ip = *offered;
    if (ip.empty()) {
        out << RED << "[Error] No address given: type this machine's address as the receiver reaches it, like "
                      "192.168.1.20. Nothing was sent.\n"
            << RESET;
        return;
    }
    if (!zelmor::platform::parse_ipv4(ip).has_value()) {
        invalid_ip(out, ip);
        return;
    }
    if (znft::ZnftManager::unspecified_ipv4(ip)) {
        out << RED << "[Error] " << ip << " names no host, so the receiver could not connect to it: type this "
                      "machine's address as the receiver reaches it, like 192.168.1.20. Nothing was sent.\n"
            << RESET;
        return;
    }
    out << "Port ZNFT [" << ZNFT_DEFAULT_PORT << "]: " << std::flush;
    std::string port_text;
    if (!prompt_.read_text(port_text)) return;
    uint16_t port = ZNFT_DEFAULT_PORT;
    // transfer_port_answer fills in the default port for an empty answer; a number outside 1 to
    // 65535 is refused.
    if (!transfer_port_answer(port_text, port)) {
        out << RED << "[Error] Invalid port: " << printable(port_text) << " (expected 1 to 65535)\n" << RESET;
        return;
    }

    out << "\n¿Confirm transaction? (s/n): " << std::flush;
    // Any answer but s or S, including end of input, cancels before any node call or transaction.
    if (!prompt_.read_yes()) {
        out << "Transaction aborted\n";
        return;
    }

    out << "\n" << std::flush;
    // The manager's own node calls cannot tell a lost node from a refusal.
    if (!node_still_there()) return;
    // Built only after confirmation, so the folders are locked only for a send that goes ahead.
    const std::unique_ptr<znft::ZnftManager> manager = make_transfer_manager(port);
    if (!manager) return;
    manager->agreed_fee = fee;
    znft::SendResult result;
    {
        std::optional<zelmor::platform::EchoOff> keys;
        keys_for_wait(keys);
        // The EchoOff from keys_for_wait stays in force for the whole send and is released when
        // this block ends, before any result is printed.
        result = manager->send_file(recipient, path, ip, port, {});
    }
    // left is checked first, so leaving the wait is reported as a stop that can be resumed, not as
    // an error.
    if (result.left) {
        out << YELLOW << "\nStopped waiting for the recipient. The transfer is announced and can be served again:\n"
            << "  option 14, then 4 (Resume interrupted shipment). Transfer ID: " << result.transfer_id_hex << "\n"
            << RESET;
    } else if (result.success) {
        out << GREEN;
        write_box(out, "║         FILE SENT SUCCESSFULLY         ║");
        out << RESET << "Transfer ID: " << result.transfer_id_hex << "\n"
            << "Control TX:  " << result.control_txid << "\n"
            << CYAN << "File transferred and verified by the recipient\n" << RESET;
    } else {
        out << RED << "\nTransfer error: " << printable(result.error) << "\n" << RESET;
    }
}

void WalletApp::manage_file_transfers() {
    if (!connected) {
        session_.say_offline();
        return;
    }
    // One manager, on the default port, serves every action of this submenu until it returns.
    const std::unique_ptr<znft::ZnftManager> manager = make_transfer_manager(ZNFT_DEFAULT_PORT);
    if (!manager) return;

    for (;;) {
        write_box(out, "║           FILE TRANSFERS (ZNFT)        ║");
        out << "1. Search for incoming transfers\n"
            << "2. Download incoming transfer\n"
            << "3. View all transfers\n"
            << "4. Resume interrupted shipment\n"
            << "5. Delete transfer\n"
            << "0. Go back\n\nOption: " << std::flush;
        int64_t choice = 0;
        const Read read = read_int(in, choice);
        // At the end of input the menu would only show itself again.
        if (read == Read::end) return;
        // A line that is not a number shows the menu again.
        if (read == Read::not_a_number) continue;
        if (choice == 0) {
            // went_back_ is set only on this exit, not on the returns at end of input.
            went_back_ = true;
            return;
        }
        // guarded shows any exception as an error line and keeps the menu running.
        prompt_.guarded([&] { transfer_action(*manager, choice); });
        // Input that ended inside an action ends the menu too.
        if (!in) return;
    }
}

void WalletApp::transfer_action(znft::ZnftManager& manager, int64_t choice) {
    // The number chosen at a selection prompt, counted from 1; 0 when cancelled.
    const auto select = [this](size_t count) -> size_t {
        out << "\nSelect (0 to cancel): " << std::flush;
        int64_t chosen = 0;
        if (read_int(in, chosen) != Read::ok || chosen < 1 || chosen > static_cast<int64_t>(count)) return 0;
        return static_cast<size_t>(chosen);
    };

    // A node lost during an earlier action of this menu: said again here, not a silent return.
    if ((choice == 1 || choice == 2) && !connected) {
        session_.say_offline();
        return;
    }
    if (choice == 1) {
        out << "\nScanning blockchain for incoming transfers...\n" << std::flush;
        // An empty scan must not stand for "nothing was sent" when the node is gone.
        if (!node_still_there()) return;
        // Every found record is listed, including ones that cannot be downloaded.
        const std::vector<znft::TransferRecord> found = manager.scan_incoming_transfers();
        if (found.empty()) {
            out << "  No incoming transfers were found.\n";
            return;
        }
        out << CYAN << found.size() << "found transfers:\n\n" << RESET;
        for (size_t i = 0; i < found.size(); ++i) {
            const znft::TransferRecord& r = found[i];
            out << "  [" << (i + 1) << "] ID: " << r.id.to_hex() << "\n"
                << "      File: " << printable(r.file_name) << "\n"
                << "      Size:  " << size_text(r.file_size) << "\n"
                << "      Transmitter:  " << printable(r.peer_ip) << ":" << r.port << "\n"
                << "      Status:  " << scan_word(r) << "\n\n";
        }
    } else if (choice == 2) {
        if (!node_still_there()) return;
        std::vector<znft::TransferRecord> pending;
        // Only records that downloadable accepts are offered.
        for (znft::TransferRecord& r : manager.scan_incoming_transfers()) {
            if (downloadable(r)) pending.push_back(std::move(r));
        }
        if (pending.empty()) {
            out << "  There are no pending download transfers.\n";
            return;
        }
        out << "\n  Transfers available:\n\n";
        for (size_t i = 0; i < pending.size(); ++i) {
            out << "  " << (i + 1) << ". " << printable(pending[i].file_name) << " (" << pending[i].id.to_hex() << ")\n"
                << "     Transmitter: " << printable(pending[i].peer_ip) << ":" << pending[i].port << "\n";
        }
        const size_t chosen = select(pending.size());
        if (chosen == 0) return;
        const znft::TransferRecord& r = pending[chosen - 1];
        // An announcement that names no host (0.0.0.0, from an older sender) offers nothing to take.
        const bool named = !znft::ZnftManager::unspecified_ipv4(r.peer_ip);
        out << "\nTransmitter IP"
            << (named ? " [" + printable(r.peer_ip) + "]" : std::string(" (the announcement names none: ask the sender)"))
            << ": " << std::flush;
        std::string answer;
        if (!prompt_.read_text(answer)) return;
        answer = trim(answer);
        // Without a typed address the stored one is used.
        std::string address = r.peer_ip;
        if (answer.empty() && !named) {
            out << RED << "[Error] No address to download from: type the sender's address, like 192.168.1.20.\n"
                << RESET;
            return;
        }
        if (!answer.empty()) {
            if (!zelmor::platform::parse_ipv4(answer).has_value()) {
                invalid_ip(out, answer);
                return;
            }
            if (znft::ZnftManager::unspecified_ipv4(answer)) {
                out << RED << "[Error] " << answer << " names no host: type the sender's address, like 192.168.1.20.\n"
                    << RESET;
                return;
            }
            // download_transfer is given only the id, so a new address is saved into the stored
            // record before downloading.
            if (std::optional<znft::TransferRecord> stored = manager.get_transfer(r.id)) {
                stored->peer_ip = answer;
                // A refused save keeps the old record; downloading would then
                // go to the old address while naming the new one.
                try {
                    manager.db.save(*stored);
                } catch (const std::exception& e) {
                    out << RED << "[Error] " << printable(e.what()) << "\n" << RESET;
                    return;
                }
            }
            address = answer;
        }
        out << "\n  Downloading from " << printable(address) << ":" << r.port << "...\n" << std::flush;
        bool downloaded = false;
        {
            std::optional<zelmor::platform::EchoOff> keys;
            keys_for_wait(keys);
            downloaded = manager.download_transfer(r.id, {});
        }
        if (downloaded) {
            // Path built from the output folder and file name, replaced by the record's own
            // output_path when it has one.
            std::string saved = znft_output_dir + "/" + r.file_name;
            if (std::optional<znft::TransferRecord> done = manager.get_transfer(r.id)) {
                if (!done->output_path.empty()) saved = done->output_path;
            }
            out << GREEN << "\nFile downloaded successfully.\n" << "  Saved in: " << printable(saved) << "\n";
        } else if (manager.last_wait_left) {
            out << YELLOW << "\nStopped waiting for the sender; the download can be tried again.\n";
        } else {
            out << RED << "\nError during download.\n";
            if (const char* reason = download_failure_reason(manager.last_download_failure)) {
                out << "   Reason: " << reason << ".\n";
            }
            // Whether the sender is online does not matter while there is no address to reach it at.
            if (manager.last_download_failure != znft::DownloadFailure::bad_address)
                out << "   Verify that the sender is online and try again\n";
        }
        out << RESET;
    } else if (choice == 3) {
        const std::vector<znft::TransferRecord> all = manager.list_all_transfers();
        if (all.empty()) {
            out << "\n  No transfers recorded.\n";
            return;
        }
        out << "\n  Total: " << all.size() << " transfers(s):\n\n";
        for (const znft::TransferRecord& r : all) {
            // Every direction other than outgoing is shown as reception.
            const bool incoming = r.direction != znft::kDirectionOutgoing;
            out << "  ─────────────────────────────────────\n"
                << (incoming ? CYAN : YELLOW) << "  " << (incoming ? "↓ RECEPTION" : "↑ SENT") << RESET << "  "
                << r.id.to_hex() << "\n"
                << "  File:  " << printable(r.file_name) << "\n"
                << "  Progress: " << r.chunks_done << "/" << r.total_chunks << " chunks\n";
            // Transfers with no chunks show no fee line.
            if (r.total_chunks != 0) {
                // What the announcement really paid, as the chain (or, until mined, the journal) says.
                const std::optional<int64_t> paid = announcement_fee(r.control_txid);
                // When neither chain nor journal gives the fee, it is recomputed from the chunk
                // count and name length and marked as an estimate.
                const int64_t fee = paid ? *paid : znft::ZnftManager::announcement_fee(r.total_chunks, r.file_name.size());
                out << "  Fee:      " << YELLOW << coins_text(fee) << " ZMR" << RESET << (paid ? "" : " (estimate)")
                    << "\n";
            }
            if (r.state == znft::TransferState::COMPLETED) out << GREEN;
            if (r.state == znft::TransferState::FAILED) out << RED;
            out << "  Status:   " << list_word(r) << RESET << "\n";
            // A saved path is shown only for completed transfers that record one.
            if (!r.output_path.empty() && r.state == znft::TransferState::COMPLETED) {
                out << "  Saved: " << printable(r.output_path) << "\n";
            }
        }
    } else if (choice == 4) {
        std::vector<znft::TransferRecord> resumable;
        for (znft::TransferRecord& r : manager.list_all_transfers()) {
            // Every outgoing transfer not yet completed is offered, failed ones included.
            if (r.direction == znft::kDirectionOutgoing && r.state != znft::TransferState::COMPLETED) {
                resumable.push_back(std::move(r));
            }
        }
        if (resumable.empty()) {
            out << "\n  There are no pending outgoing transfers.\n";
            return;
        }
        out << "\n  Resumable transfers:\n";
        for (size_t i = 0; i < resumable.size(); ++i) {
            out << "  " << (i + 1) << ". " << printable(resumable[i].file_name) << " (" << resumable[i].id.to_hex()
                << ")\n";
        }
        const size_t chosen = select(resumable.size());
        if (chosen == 0) return;
        bool served = false;
        {
            std::optional<zelmor::platform::EchoOff> keys;
            keys_for_wait(keys);
            // chosen counts from 1, so chosen - 1 indexes the list.
            served = manager.resume_send(resumable[chosen - 1].id, {});
        }
        if (served) {
            out << GREEN << "\nTransfer completed.\n";
        } else if (manager.last_wait_left) {
            out << YELLOW << "\nStopped waiting for the recipient; the transfer can be resumed later.\n";
        } else {
            out << RED << "\nThe transfer could not be completed.\n";
        }
        out << RESET;
    } else if (choice == 5) {
        const std::vector<znft::TransferRecord> all = manager.list_all_transfers();
        if (all.empty()) {
            out << "\n  There are no transfers to delete.\n";
            return;
        }
        out << "\n  Transfers:\n";
        for (size_t i = 0; i < all.size(); ++i) {
            const bool incoming = all[i].direction != znft::kDirectionOutgoing;
            out << "  " << (i + 1) << ". " << (incoming ? "↓" : "↑") << " " << printable(all[i].file_name) << " ("
                << all[i].id.to_hex() << ")\n";
        }
        const size_t chosen = select(all.size());
        if (chosen == 0) return;
        // The id is taken from the list just shown, so the number typed names the transfer
        // displayed next to it.
        manager.delete_transfer(all[chosen - 1].id);
        out << GREEN << "  Deleted transfer.\n" << RESET;
    }
}
