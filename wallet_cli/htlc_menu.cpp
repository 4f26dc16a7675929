// The hash-time-locked contract menu: lock coins behind a secret, claim with the secret,
// refund after expiry, list and note down records.

#include "core/amount.h"
#include "core/crypto.h"
#include "core/printable.h"
#include "core/transaction.h"
#include "wallet_cli/console.h"
#include "wallet_cli/wallet_app.h"
#include "znft/znft_crypto.h"

#include <cctype>
#include <filesystem>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

using namespace wallet_cli;
using zelmor::printable;
using zelmor::rpc::RpcClient;

namespace {

// Fixed fees in the smallest unit. The lock fee is added to the amount when coins are gathered for
// a funding, and the spend fee comes out of the output's value on a claim or refund.
constexpr int64_t kLockFee = 50000;
constexpr int64_t kSpendFee = 40000;
constexpr int64_t kDefaultHours = 24;
constexpr int64_t kSecondsPerHour = 3600;
// The preimage is 32 random bytes, so its hex form is 64 digits; a claim refuses a typed preimage
// of any other length.
constexpr size_t kSecretBytes = 32;
constexpr size_t kSecretHexLength = 64;
// Scripts shorter than 60 hex digits (30 bytes) only draw a warning when an incoming record is
// added; they are still saved.
constexpr size_t kShortScriptHex = 60;
constexpr size_t kTxidHexDigits = 64;
constexpr size_t kHashHexDigits = 64;

// amount - fee for display, held at the int64 bounds (records come from a text file).
int64_t net_of_fee(int64_t amount, int64_t fee) {
    // Example: 1,000,000 less the 40,000 spend fee gives 960,000; only when the subtraction
    // overflows does the result fall to the int64 minimum.
    int64_t net = 0;
    if (zelmor::checked_sub(amount, fee, net)) return net;
    return std::numeric_limits<int64_t>::min();
}

// The leading integer of a typed line, held at the int64 bounds; false when there is none.
bool leading_hours(const std::string& text, int64_t& hours) {
    // Leading blanks and one sign are skipped, then digits are read up to the first non-digit, so
    // "  36h" gives 36 and "-5" gives -5. A line with no digit there, such as "abc" or an empty
    // one, gives false.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t first = i;
    int64_t magnitude = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        // Once the value reaches a tenth of the int64 maximum, further digits are consumed but no
        // longer added, so a very long number stays bounded instead of overflowing.
        if (magnitude < std::numeric_limits<int64_t>::max() / 10) magnitude = magnitude * 10 + (text[i] - '0');
        ++i;
    }
    if (i == first) return false;
    hours = negative ? -magnitude : magnitude;
    return true;
}

// A typed line that is a whole decimal number from 0 to 2^32 - 1.
bool parse_u32(const std::string& text, uint32_t& value) {
    int64_t v = 0;
    // Negative values and anything over 4,294,967,295 are refused, as is any text parse_int64 does
    // not accept.
    if (!parse_int64(text, v) || v < 0 || v > std::numeric_limits<uint32_t>::max()) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// A record whose output a spend of this wallet may still take: none sent, or the one sent
// was dropped by the network.
bool open_to_spend(const WalletApp::HtlcRecord& r) {
    return r.spent.empty() || r.spend == WalletApp::HtlcRecord::Spend::dropped;
}

// The answers the recipient's "Add incoming HTLC record" form asks for, in the order it asks, with its own
// labels: copied across, they finish the recipient's side without the records file.
void write_recipient_block(std::ostream& out, const WalletApp::HtlcRecord& r) {
    out << CYAN << "Give these to the recipient (their wallet: option 15, then 5. Add incoming HTLC record):\n"
        << RESET << "  Funding TXID:          " << r.txid << "\n"
        << "  Output index:          " << r.vout << "\n"
        << "  Amount (ZMR):          " << WalletApp::format_zmr(r.amount) << "\n"
        << "  Payment hash:          " << r.payment_hash << "\n"
        << "  Expiry Unix timestamp: " << r.expiry << "\n"
        << "  HTLC scriptPubKey hex: " << r.script_hex << "\n"
        << "They can claim once a block holds the funding and they have the preimage.\n";
}

std::string time_left(uint32_t expiry, uint32_t now) {
    // Callers pass an expiry later than now, so the difference is the seconds left; 5,400 seconds
    // shows as "1h30m".
    const uint32_t r = expiry - now;
    return std::to_string(r / 3600) + "h" + std::to_string((r % 3600) / 60) + "m";
}

}  // namespace

void WalletApp::htlc_menu() {
    // Every HTLC action needs the node, so an offline wallet is told so and the menu does not
    // open.
    if (!connected) {
        session_.say_offline();
        return;
    }
    // A path with no folder part gives an empty parent, which is taken as the current directory
    // before the folder lock is asked for; without the lock the menu does not open.
    const std::string records_folder = std::filesystem::path(htlc_records_file).parent_path().string();
    if (!session_.lock_written_folder(records_folder.empty() ? "." : records_folder)) return;

    for (;;) {
        write_box(out, "║     HTLC / ATOMIC SWAP (ZMR)           ║");
        out << " 1. Create HTLC  (lock ZMR — start a swap)\n"
            << " 2. Claim HTLC   (reveal preimage, collect ZMR)\n"
            << " 3. Refund HTLC  (recover ZMR after expiry)\n"
            << " 4. List HTLCs   (show saved records)\n"
            << " 5. Add incoming HTLC record  (log a received one)\n"
            << " 0. Back\n"
            << "\nOption: " << std::flush;
        int64_t choice = 0;
        // End of input leaves the menu and a non-number redraws it; a number outside 0 to 5 falls
        // to the switch's default and redraws it too.
        const Read read = read_int(in, choice);
        if (read == Read::end) return;
        if (read == Read::not_a_number) continue;
        if (choice == 0) {
            // Leaving by 0 is flagged, unlike leaving on end of input, which returns without
            // setting it.
            went_back_ = true;
            return;
        }
        prompt_.guarded([&] {
            // Spends and fundings sent earlier are sent again or found first, so that every screen
            // shows what the chain says now (create, claim and refund do so themselves, and stop
            // there when the node is gone).
            if (choice == 4) settle_journal();
            switch (choice) {
                case 1: htlc_create(); break;
                case 2: htlc_claim(); break;
                case 3: htlc_refund(); break;
                case 4: htlc_list(); break;
                case 5: htlc_add_incoming(); break;
                default: break;
            }
        });
        // An action that met the end of input leaves the menu too.
        if (!in) return;
    }
}

int64_t WalletApp::select_htlc_record(const std::vector<HtlcRecord>& candidates) {
    // Records are numbered from 1 as shown, and the typed number is turned back into a 0-based
    // index. With three candidates, typing 2 returns 1, while 0, 4, a non-number or end of input
    // return -1 as a cancel.
    for (size_t i = 0; i < candidates.size(); ++i) print_htlc_record(i + 1, candidates[i]);
    out << "\nSelect record (0=cancel): " << std::flush;
    int64_t choice = 0;
    if (read_int(in, choice) != Read::ok) choice = 0;
    if (choice < 1 || choice > static_cast<int64_t>(candidates.size())) return -1;
    return choice - 1;
}

void WalletApp::htlc_create() {
    if (!session_.node_screen_ready()) return;
    write_box(out, "║           CREATE HTLC OUTPUT           ║");
    out << "\n"
        << "  This locks ZMR that the recipient can claim by\n"
        << "  revealing a secret (preimage).  If they don't\n"
        << "  claim in time, you get a refund.\n\n"
        << "Amount to lock (ZMR): " << std::flush;
    int64_t amount = 0;
    // On false the action ends before anything is asked for or built.
    if (!prompt_.read_amount("[Error] Amount must be > 0\n", amount)) return;

    out << "Recipient ZMR address: " << std::flush;
    std::string typed;
    if (!prompt_.read_text(typed)) return;
    // A label is resolved to its address first; an empty result ends the action without a message
    // here.
    const std::string recipient = resolve_address_or_label(trim(typed));
    if (recipient.empty()) return;
    if (!zelmor::crypto::validate_address(recipient)) {
        out << RED << "[Error] Invalid address.\n" << RESET;
        return;
    }
    // The funding builder takes the hash of the recipient's address rather than the text address,
    // so the lock is bound to that hash.
    const std::vector<uint8_t> recipient_hash = zelmor::crypto::address_to_hash160(recipient);

    out << "Expiry (hours from now, default 24): " << std::flush;
    std::string line;
    if (!prompt_.read_text(line)) return;
    int64_t hours = kDefaultHours;
    // A blank or non-numeric answer keeps 24 hours; a number below 1, zero or negative, becomes 1
    // hour.
    if (leading_hours(line, hours)) {
        if (hours < 1) hours = 1;
    } else {
        hours = kDefaultHours;
    }
    const int64_t now = io.now();
    // An expiry past the 32-bit time lock would wrap into the past and make the output
    // refundable at once.
    if (hours > (static_cast<int64_t>(std::numeric_limits<uint32_t>::max()) - now) / kSecondsPerHour) {
        out << RED << "[Error] Expiry out of range.\n" << RESET;
        return;
    }
    const uint32_t expiry = static_cast<uint32_t>(now + hours * kSecondsPerHour);

    // The raw secret is wiped as soon as its hash and hex form exist. From then on only secret_hex
    // holds it, and each early return below wipes that too.
    std::vector<uint8_t> secret = znft::crypto::random_bytes(kSecretBytes);
    const std::vector<uint8_t> payment_hash = zelmor::crypto::sha256(secret).to_bytes();
    const std::string hash_hex = zelmor::crypto::bytes_to_hex(payment_hash);
    std::string secret_hex = zelmor::crypto::bytes_to_hex(secret);
    zelmor::crypto::wipe_whole(secret);

    out << "Note (e.g. 'BTC swap with Alice', optional): " << std::flush;
    std::string note;
    if (!prompt_.read_text(note)) {
        zelmor::crypto::wipe_whole(secret_hex);
        return;
    }

    out << "\n[1/4] Fetching UTXOs...\n" << std::flush;
    const auto utxos = node_call([&](RpcClient& node) { return node.get_utxos_for_address(wallet.address); });
    // A node call that lost the connection ends the action without a message here; a connected
    // node with no coins gets the error below.
    if (!connected) {
        zelmor::crypto::wipe_whole(secret_hex);
        return;
    }
    if (!utxos || utxos->empty()) {
        zelmor::crypto::wipe_whole(secret_hex);
        out << RED << "[Error] No spendable UTXOs.\n" << RESET;
        return;
    }
    // Coins are gathered in the order given until they cover the amount plus the lock fee, with a
    // 128-bit sum so many large values cannot overflow it. Example: locking 1,000,000 needs
    // 1,050,000, so outputs of 600,000 and 600,000 are both taken, summing 1,200,000.
    const int64_t needed = amount + kLockFee;
    std::vector<std::pair<zelmor::OutPoint, zelmor::TxOut>> taken;
    __int128 sum = 0;
    // Never a coin of a transaction that may still confirm: the same set a payment spends from.
    for (const auto& utxo : spendable_outputs(wallet, *utxos)) {
        taken.push_back(utxo);
        sum += utxo.second.value;
        if (sum >= needed) break;
    }
    if (sum < needed) {
        zelmor::crypto::wipe_whole(secret_hex);
        out << RED << "[Error] Insufficient funds (need " << format_zmr(needed) << " ZMR).\n" << RESET;
        return;
    }

    write_box(out, "║            HTLC SUMMARY                ║");
    out << "  Recipient:    " << printable(recipient) << "\n"
        << "  Amount:       " << format_zmr(amount) << " ZMR\n"
        << "  Fee (est):    " << format_zmr(kLockFee) << " ZMR\n"
        << "  Expiry:       " << hours << "h  (timestamp " << expiry << ")\n"
        << "  Payment hash: " << hash_hex << "\n\n"
        << YELLOW << "  ★  SAVE YOUR PREIMAGE — share it with the counterparty\n"
        << "     ONLY after you have received the other side of the swap.\n"
        << "  Preimage: " << secret_hex << "\n"
        << RESET << "\n¿Confirm and broadcast? (s/n): " << std::flush;
    // Nothing is built or sent until the user confirms, after the preimage has been shown for
    // saving.
    if (!prompt_.read_yes()) {
        zelmor::crypto::wipe_whole(secret_hex);
        out << "Cancelled.\n";
        return;
    }

    out << "\n[2/4] Building HTLC transaction...\n";
    std::string error;
    // Success is judged by the error text staying empty, not by the returned transaction.
    const zelmor::Transaction tx = zelmor::Transaction::create_htlc_tx(
        wallet.private_key, wallet.public_key, amount, recipient_hash, payment_hash, expiry, taken, kLockFee, error);
    if (!error.empty()) {
        zelmor::crypto::wipe_whole(secret_hex);
        out << RED << "[Error] " << printable(error) << "\n" << RESET;
        return;
    }

    HtlcRecord record;
    record.txid = tx.get_txid().to_hex();
    // The HTLC output is taken as output 0, the same index its script is read from below; a later
    // claim or refund spends that outpoint.
    record.vout = 0;
    record.amount = amount;
    record.payment_hash = hash_hex;
    record.preimage = secret_hex;
    record.expiry = expiry;
    record.script_hex = zelmor::crypto::bytes_to_hex(tx.outputs[0].script_pubkey);
    record.role = "sender";
    record.note = note;

    // The secret and what a refund needs are written down with the funding, before it leaves:
    // coins locked on the chain without them could never be refunded.
    out << "[3/4] Broadcasting...\n" << std::flush;
    // The journal entry carries the record's details, preimage included, and each input's value;
    // the warning about the records file below relies on the wallet file holding them.
    zelmor::JournalEntry entry;
    entry.purpose = zelmor::JournalPurpose::htlc_funding;
    entry.counterparty = recipient;
    entry.amount = amount;
    entry.fee = kLockFee;
    for (const auto& [outpoint, output] : taken) entry.input_values.push_back(output.value);
    entry.details = htlc_details(record);
    const std::optional<zelmor::JournalState> state = send_journaled(tx, entry);
    // No state ends the action without a message here, while failed means the network refused it.
    // In both cases the secret is wiped and no record is saved.
    if (!state) {
        zelmor::crypto::wipe_whole(secret_hex);
        zelmor::crypto::wipe_whole(record.preimage);
        return;
    }
    if (*state == zelmor::JournalState::failed) {
        zelmor::crypto::wipe_whole(secret_hex);
        zelmor::crypto::wipe_whole(record.preimage);
        out << RED << "[Error] " << printable(journal_refusal(tx.get_txid())) << "\n" << RESET;
        return;
    }
    // The record is saved only for a funding that was not refused: accepted, confirmed or still
    // unresolved.
    if (!save_htlc_record(record)) {
        out << YELLOW << "[Warning] The HTLC record could not be written to " << htlc_records_file
            << "; the wallet file keeps it (refund from option 3 after expiry).\n"
            << RESET;
    }
    // The record's copy of the preimage is wiped once saved; secret_hex is kept until it has been
    // shown one last time.
    zelmor::crypto::wipe_whole(record.preimage);

    // A send that is neither accepted nor confirmed still shows the TXID, the preimage and the
    // recipient block, since the journal sends the same bytes again.
    if (*state != zelmor::JournalState::accepted && *state != zelmor::JournalState::confirmed) {
        out << YELLOW << "[Warning] " << unresolved_send_words("HTLC", tx.get_txid()) << "\n"
            << "          It is written down with its preimage and sent again as the same bytes until a block takes "
               "it.\n"
            << RESET << "TXID:         " << record.txid << "\n"
            << "Preimage:     " << secret_hex << "\n\n";
        zelmor::crypto::wipe_whole(secret_hex);
        write_recipient_block(out, record);
        return;
    }
    out << "[4/4] Done.\n\n"
        << GREEN << "╔" << repeat("═", 40) << "╗\n"
        << "║        HTLC CREATED SUCCESSFULLY       ║\n"
        << "╚" << repeat("═", 40) << "╝\n"
        << RESET << "TXID:         " << record.txid << "\n"
        << "Payment hash: " << hash_hex << "\n"
        << "Preimage:     " << secret_hex << "\n\n"
        << YELLOW << "Share the payment hash (NOT the preimage) with the counterparty\n"
        << "so they can build their side of the swap.\n"
        << RESET << "Sent, waiting for a block: the coins are locked once a block holds the funding.\n\n";
    zelmor::crypto::wipe_whole(secret_hex);
    write_recipient_block(out, record);
}

std::optional<int64_t> WalletApp::htlc_funding_value(const HtlcRecord& record, bool quiet) {
    // Not on the chain (yet) is an answer, said below in the screen's own words.
    const std::optional<std::optional<zelmor::rpc::JsonValue>> lookup =
        chain_transaction(zelmor::uint256::from_hex(record.txid));
    const std::optional<zelmor::rpc::JsonValue> found = lookup ? *lookup : std::nullopt;
    // Three cases count as not on the chain: a failed or empty lookup, a reply with no raw hex,
    // and a transaction with no confirmations yet, such as one only in the mempool.
    if (!found || found->get("hex").string_value.empty() || found->get("confirmations").number_value <= 0) {
        // With quiet set, as when an incoming record is added, a missing transaction returns
        // nothing and prints no message.
        if (quiet) return std::nullopt;
        out << RED << "[Error] The funding transaction " << printable(record.txid)
            << " is not on the chain (yet): its value cannot be read.\n" << RESET;
        return std::nullopt;
    }
    try {
        // The raw transaction is decoded, and its output at the record's index must carry exactly
        // the record's script; only then is that output's value returned.
        const zelmor::Transaction funding =
            zelmor::Transaction::deserialize(zelmor::crypto::hex_to_bytes(found->get("hex").string_value));
        if (record.vout < funding.outputs.size() &&
            zelmor::crypto::bytes_to_hex(funding.outputs[record.vout].script_pubkey) == record.script_hex) {
            return funding.outputs[record.vout].value;
        }
    } catch (const std::exception&) {
    }
    // Raw hex that does not decode ends in the same script-differs message as a mismatch.
    if (quiet) return std::nullopt;
    out << RED << "[Error] Output " << record.vout << " of " << printable(record.txid)
        << " on the chain is not the HTLC of this record (its script differs).\n" << RESET;
    return std::nullopt;
}

std::optional<int64_t> WalletApp::chain_tip_time() {
    // The tip time takes two node calls, one for the best block hash and one for the block. A
    // failed call, or a time field that is not a number, gives no value.
    const std::optional<zelmor::uint256> best =
        node_call([](RpcClient& node) { return node.get_best_block_hash(); });
    if (!best) return std::nullopt;
    const std::optional<zelmor::rpc::JsonValue> block = node_call([&](RpcClient& node) { return node.get_block(*best); });
    if (!block || block->get("time").type != zelmor::rpc::JsonValue::kNumber) return std::nullopt;
    return zelmor::rpc::json_to_int64(block->get("time").number_value);
}

bool WalletApp::htlc_record_usable(const HtlcRecord& record) {
    // The records file is plain text anyone can edit, and the decoders below are lenient.
    if (!is_hex(record.txid, kTxidHexDigits)) {
        out << RED << "[Error] The record's TXID is not 64 hex digits.\n" << RESET;
        return false;
    }
    if (!is_hex_bytes(record.script_hex)) {
        out << RED << "[Error] The record's script is not hex.\n" << RESET;
        return false;
    }
    return true;
}

void WalletApp::htlc_claim() {
    if (!session_.node_screen_ready()) return;
    write_box(out, "║           CLAIM HTLC OUTPUT            ║");
    out << "\n";
    std::vector<HtlcRecord> records = load_htlc_records_with_journal();
    // The spend state used in the filter below is whatever check_htlc_spends leaves in each
    // record.
    check_htlc_spends(records);
    std::vector<HtlcRecord> candidates;
    for (HtlcRecord& r : records) {
        // A record is claimable when this wallet is its receiver or it holds a saved preimage, and
        // no live spend is on it. Records are moved out, since the full list is not used again.
        if ((r.role == "receiver" || !r.preimage.empty()) && open_to_spend(r)) candidates.push_back(std::move(r));
    }
    if (candidates.empty()) {
        out << "  No claimable HTLC records found.\n"
            << "  Use option 5 to add an incoming HTLC first.\n";
        return;
    }
    const int64_t chosen = select_htlc_record(candidates);
    if (chosen < 0) return;
    // The index is within candidates, since select_htlc_record returns -1 for anything else.
    const HtlcRecord& record = candidates[static_cast<size_t>(chosen)];

    // A saved preimage is used as it is, otherwise one is typed; either way it must be 64 hex
    // digits.
    std::string secret_hex = record.preimage;
    if (secret_hex.empty()) {
        out << "Enter preimage (64-char hex): " << std::flush;
        std::string line;
        if (!prompt_.read_text(line)) return;
        secret_hex = trim(line);
    }
    if (!is_hex(secret_hex, kSecretHexLength)) {
        out << RED << "[Error] Preimage must be 64 hex chars.\n" << RESET;
        return;
    }
    const std::vector<uint8_t> secret = zelmor::crypto::hex_to_bytes(secret_hex);
    const std::string computed = zelmor::crypto::bytes_to_hex(zelmor::crypto::sha256(secret).to_bytes());
    // The hash is compared as hex text with the record's payment hash, so a claim only goes out
    // with a preimage whose hash is that text.
    if (computed != record.payment_hash) {
        out << RED << "[Error] SHA256(preimage) does not match payment hash.\n"
            << "  computed:  " << computed << "\n"
            << "  expected:  " << printable(record.payment_hash) << "\n"
            << RESET;
        return;
    }
    spend_htlc_output(zelmor::JournalPurpose::htlc_claim, record, secret);
}

void WalletApp::spend_htlc_output(zelmor::JournalPurpose kind, const HtlcRecord& record,
                                  const std::vector<uint8_t>& secret) {
    // Claim and refund share this path and differ only in the builder. The claim builder takes the
    // secret and the refund builder the record's expiry, which is why a refund passes an empty
    // secret.
    const bool claim = kind == zelmor::JournalPurpose::htlc_claim;
    if (!htlc_record_usable(record)) return;

    out << "Destination address (leave blank = my address): " << std::flush;
    std::string destination;
    if (!prompt_.read_text(destination)) return;
    destination = trim(destination);
    // A blank destination sends to this wallet's own address.
    if (destination.empty()) destination = wallet.address;
    if (!zelmor::crypto::validate_address(destination)) {
        out << RED << "[Error] Invalid address.\n" << RESET;
        return;
    }

    // The value spent is the output's on the chain, never a typed one: a spend of less leaves the
    // difference to the miner.
    const std::optional<int64_t> value = htlc_funding_value(record);
    // With no chain value there is no spend; the lookup has already told the user why.
    if (!value) return;
    out << (claim ? "\n  Claiming " : "\n  Refunding ") << format_zmr(*value) << " ZMR\n"
        << "  Fee est.: " << format_zmr(kSpendFee) << " ZMR\n"
        << "  Net:      " << format_zmr(net_of_fee(*value, kSpendFee)) << " ZMR\n"
        << "\n¿Confirm? (s/n): " << std::flush;
    if (!prompt_.read_yes()) {
        out << "Cancelled.\n";
        return;
    }

    std::string error;
    // The TXID and script were checked as hex above, so these decoders see only well-formed input.
    const zelmor::OutPoint outpoint(zelmor::uint256::from_hex(record.txid), record.vout);
    const std::vector<uint8_t> script = zelmor::crypto::hex_to_bytes(record.script_hex);
    const zelmor::Transaction tx =
        claim ? zelmor::Transaction::create_htlc_claim_tx(wallet.private_key, wallet.public_key, destination, *value,
                                                          kSpendFee, outpoint, script, secret, error)
              : zelmor::Transaction::create_htlc_refund_tx(wallet.private_key, wallet.public_key, destination, *value,
                                                           kSpendFee, outpoint, script, record.expiry, error);
    if (!error.empty()) {
        out << RED << "[Error] " << printable(error) << "\n" << RESET;
        return;
    }
    // Sending, journaling and marking the record spent are left to htlc_send_spend, with the chain
    // value as the one input.
    htlc_send_spend(tx, record, *value, kind);
}

void WalletApp::htlc_send_spend(const zelmor::Transaction& tx, const HtlcRecord& record, int64_t value,
                                zelmor::JournalPurpose purpose) {
    const bool claim = purpose == zelmor::JournalPurpose::htlc_claim;
    zelmor::JournalEntry entry;
    entry.purpose = purpose;
    // The journal records this wallet's own address as counterparty whatever destination was
    // typed. Its amount is the chain value net of the spend fee, so 1,000,000 gives 960,000.
    entry.counterparty = wallet.address;
    entry.amount = net_of_fee(value, kSpendFee);
    entry.fee = kSpendFee;
    entry.input_values = {value};
    entry.details = htlc_details(record);
    entry.details.erase("preimage");  // the claim itself carries it
    const std::optional<zelmor::JournalState> state = send_journaled(tx, entry);
    // As with a funding, no state ends quietly and failed shows the network's refusal; in both
    // cases the record is not marked spent.
    if (!state) return;
    const std::string txid = tx.get_txid().to_hex();
    if (*state == zelmor::JournalState::failed) {
        out << RED << "[Error] " << printable(journal_refusal(tx.get_txid())) << "\n" << RESET;
        return;
    }
    // Any send that was not refused marks the record, pending or not, which takes it out of the
    // claim and refund lists until its spend is found dropped.
    if (!mark_htlc_spent(record, claim ? "claimed" : "refunded", txid)) {
        out << YELLOW << "[Warning] Could not note the " << (claim ? "claim" : "refund") << " in " << htlc_records_file
            << " (the wallet file keeps it).\n" << RESET;
    }
    if (*state == zelmor::JournalState::accepted || *state == zelmor::JournalState::confirmed) {
        out << GREEN;
        write_box(out, claim ? "║        HTLC CLAIMED SUCCESSFULLY       ║" : "║       HTLC REFUNDED SUCCESSFULLY       ║");
        out << RESET << (claim ? "Claim TXID: " : "Refund TXID: ") << txid << "\n"
            << "Sent, waiting for a block: the record counts as " << (claim ? "claimed" : "refunded")
            << " once a block holds it.\n";
        return;
    }
    out << YELLOW << "[Warning] " << unresolved_send_words(claim ? "claim" : "refund", tx.get_txid()) << "\n"
        << "          It is written down and sent again as the same bytes until a block takes it.\n"
        << RESET << (claim ? "Claim TXID: " : "Refund TXID: ") << txid << "\n";
}

void WalletApp::htlc_refund() {
    if (!session_.node_screen_ready()) return;
    write_box(out, "║          REFUND HTLC (TIMEOUT)         ║");
    out << "\n";
    // now is this computer's clock cut to 32 bits, used only to tell expired from pending among
    // the records the chain will not yet refund.
    const uint32_t now = static_cast<uint32_t>(io.now());
    std::vector<HtlcRecord> records = load_htlc_records_with_journal();
    check_htlc_spends(records);
    // The chain takes a refund once its last block's time has reached the expiry, whatever this
    // computer's clock says: only those are offered, and one expired by this clock alone waits.
    const std::optional<int64_t> tip_time = chain_tip_time();
    std::vector<HtlcRecord> candidates;
    std::vector<HtlcRecord> waiting;
    std::vector<HtlcRecord> pending;
    // Only sender records with no live spend are sorted. Example with tip time 1,000 and now
    // 1,200: expiry 900 is refundable, 1,100 waits for a later block, and 1,500 is pending.
    // Without a tip time nothing is refundable, and every expired record waits.
    for (HtlcRecord& r : records) {
        if (r.role != "sender" || !open_to_spend(r)) continue;
        if (tip_time && r.expiry <= *tip_time) {
            candidates.push_back(std::move(r));
        } else if (r.expiry <= now) {
            waiting.push_back(std::move(r));
        } else {
            pending.push_back(std::move(r));
        }
    }
    if (candidates.empty()) {
        // With nothing refundable the screen only reports: expired records by TXID prefix, pending
        // ones with their time left, which is positive since their expiry is after now.
        out << (waiting.empty() ? "  No expired HTLC records found.\n" : "  No HTLC record can be refunded yet.\n");
        if (!waiting.empty()) out << "\n  Expired (the chain takes a refund only after a block past the expiry):\n";
        for (const HtlcRecord& r : waiting) {
            out << "    - " << printable(prefix(r.txid, 16))
                << "...  expired; refundable once a block past the expiry is mined\n";
        }
        if (!pending.empty()) out << "\n  Pending (not yet expired):\n";
        for (const HtlcRecord& r : pending) {
            out << "    - " << printable(prefix(r.txid, 16)) << "...  expires in " << time_left(r.expiry, now) << "\n";
        }
        return;
    }
    const int64_t chosen = select_htlc_record(candidates);
    if (chosen < 0) return;
    spend_htlc_output(zelmor::JournalPurpose::htlc_refund, candidates[static_cast<size_t>(chosen)], {});
}

void WalletApp::htlc_list() {
    std::vector<HtlcRecord> records = load_htlc_records_with_journal();
    check_htlc_spends(records);
    if (records.empty()) {
        out << "\n  No HTLC records saved.\n";
        return;
    }
    const uint32_t now = static_cast<uint32_t>(io.now());
    out << "\n  Total: " << records.size() << " record(s):\n\n";
    for (size_t i = 0; i < records.size(); ++i) {
        const HtlcRecord& r = records[i];
        print_htlc_record(i + 1, r);
        out << "      Status: ";
        // Any spent word other than "claimed" is called a refund.
        const std::string spend_word = r.spent == "claimed" ? "claim" : "refund";
        // The funding's journal entry is looked up only for a TXID of 64 hex digits, since an
        // edited record may hold anything.
        const std::optional<zelmor::JournalEntry> funding =
            is_hex(r.txid, kTxidHexDigits) ? wallet.get_journal_entry(zelmor::uint256::from_hex(r.txid)) : std::nullopt;
        // The status is decided in order. A refused funding comes first, then an unresolved
        // funding with no spend yet, then the spend's state, and last the expiry.
        if (funding && funding->state == zelmor::JournalState::failed) {
            out << RED << "funding failed, not on the chain (" << printable(funding->refusal) << ")";
        } else if (funding && funding->unresolved() && r.spent.empty()) {
            out << YELLOW << "funding " << journal_entry_words(funding->txid);
        } else if (r.spend == HtlcRecord::Spend::confirmed) {
            out << CYAN << r.spent;
        } else if (r.spend == HtlcRecord::Spend::pending) {
            out << YELLOW << spend_word << " " << htlc_spend_waiting_words(r);
        } else if (r.spend == HtlcRecord::Spend::unchecked) {
            out << YELLOW << spend_word << " sent (not confirmed: the node could not be asked)";
        } else if (r.spend == HtlcRecord::Spend::dropped) {
            // A dropped spend leaves the output free again, so its expiry is shown as for an
            // unspent record.
            out << RED << spend_word << " dropped by the network, can be sent again" << RESET << "; ";
            if (now < r.expiry) {
                out << GREEN << "active (expires in " << time_left(r.expiry, now) << ")";
            } else {
                out << RED << "EXPIRED";
            }
        } else if (now < r.expiry) {
            out << GREEN << "active (expires in " << time_left(r.expiry, now) << ")";
        } else {
            out << RED << "EXPIRED";
        }
        // The whole record: what a claim, a refund or the counterparty needs, without the records file.
        out << RESET << "\n      Payment hash: " << printable(r.payment_hash) << "\n      Script: "
            << printable(r.script_hex) << "\n\n";
    }
}

void WalletApp::htlc_add_incoming() {
    write_box(out, "║       ADD INCOMING HTLC RECORD         ║");
    out << "\n"
        << "  Enter the HTLC details as provided by the counterparty.\n\n";
    HtlcRecord record;
    std::string line;
    // Each answer is checked as it comes; a bad one ends the action before anything is saved.
    const auto refuse = [&](const std::string& what) {
        out << RED << "[Error] " << what << ": \"" << printable(line) << "\"\n" << RESET;
    };

    out << "Funding TXID (64 hex chars): " << std::flush;
    if (!prompt_.read_text(line)) return;
    record.txid = trim(line);
    // refuse returns nothing, so returning its call ends the action with the bad line quoted.
    if (!is_hex(record.txid, kTxidHexDigits)) return refuse("The TXID must be 64 hex digits");
    out << "Output index (usually 0): " << std::flush;
    if (!prompt_.read_text(line)) return;
    // A blank index keeps the record's default output index; anything else must be a whole number
    // from 0 to 2^32 - 1.
    if (!trim(line).empty() && !parse_u32(line, record.vout)) return refuse("Not an output index");
    out << "Amount (ZMR): " << std::flush;
    if (!prompt_.read_amount("[Error] Amount must be > 0\n", record.amount)) return;
    out << "Payment hash (64 hex chars): " << std::flush;
    if (!prompt_.read_text(line)) return;
    record.payment_hash = trim(line);
    if (!is_hex(record.payment_hash, kHashHexDigits)) return refuse("The payment hash must be 64 hex digits");
    out << "Expiry Unix timestamp: " << std::flush;
    if (!prompt_.read_text(line)) return;
    // Any value from 0 to 2^32 - 1 is accepted as the expiry.
    if (!parse_u32(line, record.expiry)) return refuse("Not a Unix time");
    out << "HTLC scriptPubKey hex: " << std::flush;
    if (!prompt_.read_text(line)) return;
    record.script_hex = trim(line);
    if (!is_hex_bytes(record.script_hex)) return refuse("The script must be hex, two digits a byte");
    out << "Note (optional): " << std::flush;
    if (!prompt_.read_text(record.note)) return;
    // The receiver role makes the record a claim candidate and keeps it out of refunds, which only
    // sender records reach.
    record.role = "receiver";

    if (record.script_hex.size() < kShortScriptHex) {
        out << YELLOW << "[Warning] Script seems very short — double-check it.\n" << RESET;
    }
    // What is claimed later is the value on the chain; the record shows it too when it is known.
    if (const std::optional<int64_t> value = htlc_funding_value(record, true); value && *value != record.amount) {
        out << YELLOW << "[Info] The output holds " << format_zmr(*value) << " ZMR on the chain, not "
            << format_zmr(record.amount) << " ZMR; the record keeps the chain's value.\n" << RESET;
        record.amount = *value;
    }
    // Nothing is saved after any earlier refusal or end of input. A failed write here is reported
    // as an error, not as the warning a funding gets.
    if (!save_htlc_record(record)) {
        out << RED << "[Error] The HTLC record could not be written to " << htlc_records_file << ".\n" << RESET;
        return;
    }
    out << GREEN << "\n  Record saved. Use option 2 to claim once you receive the preimage.\n" << RESET;
}
