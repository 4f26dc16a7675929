// The HTLC records file: one record per line, nine TAB-separated fields, the note last.
//
// A line that starts with "#spent" notes that this wallet sent a transaction claiming or
// refunding the output of the record with that TXID and index: "#spent", txid, vout,
// "claimed" or "refunded", and the spending TXID, TAB-separated. It is written when the
// spend is sent; whether the output is really spent is looked up on the node by that
// TXID, so a spend the network dropped can be sent again (the newest marker of an output
// counts). Readers of the plain format skip it as a comment, so the file stays readable by
// them; records themselves are never rewritten.
//
// Reader and writer share the field layout below. A new record is added by writing the
// whole file again to a temporary owner-only file beside it and renaming that over the old
// one, so a crash never leaves a torn line and a record once listed is never lost.

#include "core/crypto.h"
#include "core/printable.h"
#include "core/transaction.h"
#include "platform/atomic_file.h"
#include "wallet_cli/console.h"
#include "wallet_cli/wallet_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <optional>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>

using namespace wallet_cli;

namespace {

constexpr char kFieldSeparator = '\t';
constexpr size_t kFieldCount = 9;  // txid vout amount payment_hash preimage expiry script_hex role note
constexpr const char* kSpentMarker = "#spent";  // then txid vout how spending_txid

// The value of the decimal number at the start of a field; 0 when there is none or it is
// out of range for [min, max].
int64_t leading_number(const std::string& field, int64_t min, int64_t max) {
    size_t i = 0;
    while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    const size_t first = i;
    unsigned __int128 magnitude = 0;
    while (i < field.size() && std::isdigit(static_cast<unsigned char>(field[i]))) {
        magnitude = magnitude * 10 + static_cast<unsigned>(field[i] - '0');
        if (magnitude > (static_cast<unsigned __int128>(1) << 64)) return 0;
        ++i;
    }
    if (i == first) return 0;
    const __int128 v = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
    if (v < min || v > max) return 0;
    return static_cast<int64_t>(v);
}

// Splits at the first eight separators; the ninth field (the note) keeps any further TABs.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() + 1 < kFieldCount) {
        const size_t tab = line.find(kFieldSeparator, start);
        if (tab == std::string::npos) break;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    fields.resize(kFieldCount);
    return fields;
}

std::string record_line(const WalletApp::HtlcRecord& r) {
    std::ostringstream line;
    line << r.txid << kFieldSeparator << r.vout << kFieldSeparator << r.amount << kFieldSeparator
         << r.payment_hash << kFieldSeparator << r.preimage << kFieldSeparator << r.expiry << kFieldSeparator
         << r.script_hex << kFieldSeparator << r.role << kFieldSeparator << r.note << "\n";
    return line.str();
}

// Replaces path with bytes through the atomic writer, owner-only.
bool replace_file(const std::string& path, const std::string& bytes) {
    return zelmor::platform::write_file_atomically(path, bytes, 0600);
}

// The records file's text, ending in a newline when not empty; empty when there is no file. False for
// something that is not a records file, or one that could not be read: it must never be replaced.
bool read_records_text(const std::string& path, std::string& contents) {
    contents.clear();
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return true;
    if (!std::filesystem::is_regular_file(status)) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return false;
    if (!contents.empty() && contents.back() != '\n') contents.push_back('\n');
    return true;
}

}  // namespace

std::vector<WalletApp::HtlcRecord> WalletApp::load_htlc_records() {
    zelmor::platform::remove_stale_temps(htlc_records_file);  // left by a save that was interrupted
    std::vector<HtlcRecord> records;
    std::ifstream file(htlc_records_file, std::ios::binary);
    if (!file) return records;
    std::string line;
    struct Spent {
        std::string txid;
        uint32_t vout;
        std::string how;
        std::string spending_txid;
    };
    std::vector<Spent> spent;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(std::string(kSpentMarker) + kFieldSeparator, 0) == 0) {
            std::vector<std::string> f = split_fields(line);
            if (f[3] == "claimed" || f[3] == "refunded") {
                spent.push_back({f[1], static_cast<uint32_t>(leading_number(f[2], 0, std::numeric_limits<uint32_t>::max())),
                                 f[3], f[4]});
            }
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = split_fields(line);
        if (f[0].empty()) continue;
        HtlcRecord r;
        r.txid = std::move(f[0]);
        r.vout = static_cast<uint32_t>(leading_number(f[1], 0, std::numeric_limits<uint32_t>::max()));
        r.amount = leading_number(f[2], std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
        r.payment_hash = std::move(f[3]);
        r.preimage = std::move(f[4]);
        r.expiry = static_cast<uint32_t>(leading_number(f[5], 0, std::numeric_limits<uint32_t>::max()));
        r.script_hex = std::move(f[6]);
        r.role = std::move(f[7]);
        r.note = std::move(f[8]);
        records.push_back(std::move(r));
    }
    for (const Spent& mark : spent) {
        for (HtlcRecord& r : records) {
            if (r.txid == mark.txid && r.vout == mark.vout) {
                r.spent = mark.how;
                r.spent_txid = mark.spending_txid;
                r.spend = HtlcRecord::Spend::unchecked;
            }
        }
    }
    return records;
}

bool WalletApp::save_htlc_record(const HtlcRecord& record) {
    std::string contents;
    if (!read_records_text(htlc_records_file, contents)) return false;
    contents += record_line(record);
    return replace_file(htlc_records_file, contents);
}

bool WalletApp::mark_htlc_spent(const HtlcRecord& record, const std::string& how, const std::string& spending_txid) {
    std::ostringstream line;
    line << kSpentMarker << kFieldSeparator << record.txid << kFieldSeparator << record.vout << kFieldSeparator << how
         << kFieldSeparator << spending_txid << "\n";
    std::string contents;
    if (!read_records_text(htlc_records_file, contents)) return false;
    // A funding known only from the journal (its record never reached the file) gets its record written
    // with the mark, so the mark settles something and the file tells the whole story.
    const std::string key = record.txid + kFieldSeparator + std::to_string(record.vout) + kFieldSeparator;
    const bool listed = contents.rfind(key, 0) == 0 || contents.find("\n" + key) != std::string::npos;
    if (!listed) contents += record_line(record);
    contents += line.str();
    return replace_file(htlc_records_file, contents);
}

std::map<std::string, std::string> WalletApp::htlc_details(const HtlcRecord& r) {
    return {{"txid", r.txid},         {"vout", std::to_string(r.vout)},     {"value", std::to_string(r.amount)},
            {"payment_hash", r.payment_hash}, {"preimage", r.preimage},     {"expiry", std::to_string(r.expiry)},
            {"script", r.script_hex}, {"role", r.role},                     {"note", r.note}};
}

std::vector<WalletApp::HtlcRecord> WalletApp::load_htlc_records_with_journal() {
    std::vector<HtlcRecord> records = load_htlc_records();
    const std::vector<zelmor::JournalEntry> journal = wallet.get_journal();
    auto detail = [](const zelmor::JournalEntry& e, const char* key) {
        const auto it = e.details.find(key);
        return it == e.details.end() ? std::string() : it->second;
    };
    for (const zelmor::JournalEntry& e : journal) {
        if (e.purpose != zelmor::JournalPurpose::htlc_funding || e.state == zelmor::JournalState::failed) continue;
        const std::string txid = e.txid.to_hex();
        bool listed = false;
        for (const HtlcRecord& r : records) listed = listed || r.txid == txid;
        if (listed) continue;
        HtlcRecord r;
        r.txid = txid;
        r.vout = static_cast<uint32_t>(leading_number(detail(e, "vout"), 0, std::numeric_limits<uint32_t>::max()));
        r.amount = e.amount;
        r.payment_hash = detail(e, "payment_hash");
        r.preimage = detail(e, "preimage");
        r.expiry = static_cast<uint32_t>(leading_number(detail(e, "expiry"), 0, std::numeric_limits<uint32_t>::max()));
        r.script_hex = detail(e, "script");
        r.role = "sender";
        r.note = detail(e, "note");
        records.push_back(std::move(r));
    }
    // Spends the journal holds and the records file does not note (its write failed).
    for (const zelmor::JournalEntry& e : journal) {
        if (e.purpose != zelmor::JournalPurpose::htlc_claim && e.purpose != zelmor::JournalPurpose::htlc_refund) continue;
        if (e.inputs.empty()) continue;
        for (HtlcRecord& r : records) {
            if (r.txid != e.inputs[0].txid.to_hex() || r.vout != e.inputs[0].index) continue;
            if (!r.spent_txid.empty() && r.spent_txid != e.txid.to_hex() && e.state == zelmor::JournalState::failed) continue;
            r.spent = e.purpose == zelmor::JournalPurpose::htlc_claim ? "claimed" : "refunded";
            r.spent_txid = e.txid.to_hex();
            r.spend = HtlcRecord::Spend::unchecked;
        }
    }
    return records;
}

std::string WalletApp::htlc_spend_waiting_words(const HtlcRecord& r) const {
    const std::optional<zelmor::JournalEntry> e =
        is_hex(r.spent_txid, 64) ? wallet.get_journal_entry(zelmor::uint256::from_hex(r.spent_txid)) : std::nullopt;
    // Refused for now: the node holds something else, and a block decides between the two.
    if (e && e->state == zelmor::JournalState::unknown) {
        switch (zelmor::classify_refusal(e->refusal)) {
            case zelmor::RefusalKind::pool_conflict:
                return "not taken: the node's pool holds another spend of this output; waiting for the chain";
            case zelmor::RefusalKind::missing_input:
                return "not taken: the node does not hold this output; waiting for the chain";
            default:
                break;
        }
    }
    return "pending (sent, not yet in a block)";
}

void WalletApp::check_htlc_spends(std::vector<HtlcRecord>& records) {
    for (HtlcRecord& r : records) {
        if (r.spend != HtlcRecord::Spend::unchecked) continue;
        // A marker without a readable spending id cannot be checked: it is taken at its word.
        if (!is_hex(r.spent_txid, 64)) {
            r.spend = HtlcRecord::Spend::confirmed;
            continue;
        }
        const zelmor::uint256 txid = zelmor::uint256::from_hex(r.spent_txid);
        // A spend of this wallet: what its journal entry says (settled before any menu action).
        if (const std::optional<zelmor::JournalEntry> e = wallet.get_journal_entry(txid)) {
            r.spend = e->state == zelmor::JournalState::confirmed ? HtlcRecord::Spend::confirmed
                      : e->state == zelmor::JournalState::failed  ? HtlcRecord::Spend::dropped
                                                                  : HtlcRecord::Spend::pending;
            continue;
        }
        const std::optional<zelmor::rpc::TxPlace> place =
            node_call([&](zelmor::rpc::RpcClient& node) { return node.find_transaction(txid); });
        if (!place) return;  // the rest stay unchecked
        if (place->where == zelmor::rpc::TxPlace::chain) {
            r.spend = HtlcRecord::Spend::confirmed;
        } else if (place->where == zelmor::rpc::TxPlace::pool) {
            r.spend = HtlcRecord::Spend::pending;
        } else {
            r.spend = HtlcRecord::Spend::dropped;
        }
    }
    find_htlc_spends_on_chain(records);
}

void WalletApp::find_htlc_spends_on_chain(std::vector<HtlcRecord>& records) {
    std::optional<int> tip;
    for (HtlcRecord& r : records) {
        if (r.spend == HtlcRecord::Spend::confirmed || !is_hex(r.txid, 64)) continue;
        const std::string key = r.txid + ":" + std::to_string(r.vout);
        const zelmor::uint256 funding_id = zelmor::uint256::from_hex(r.txid);
        if (const auto known = htlc_chain_spends_.find(key); known != htlc_chain_spends_.end() && known->second.found) {
            // Found once, but a reorganisation can take that spend out again: still on the chain?
            const std::optional<std::optional<zelmor::rpc::JsonValue>> spend =
                chain_transaction(zelmor::uint256::from_hex(known->second.txid));
            if (!spend) return;
            if (*spend && (*spend)->get("confirmations").number_value > 0) {
                r.spent = known->second.how;
                r.spent_txid = known->second.txid;
                r.spend = HtlcRecord::Spend::confirmed;
                continue;
            }
            htlc_chain_spends_.erase(known);  // read the blocks again from the funding's
        }
        // Blocks from the funding's on are read once each: a spend is found where it was mined.
        ChainSpendScan& scan = htlc_chain_spends_[key];
        if (scan.next_height == 0) {
            const std::optional<std::optional<zelmor::rpc::JsonValue>> lookup = chain_transaction(funding_id);
            if (!lookup) return;
            const std::optional<zelmor::rpc::JsonValue>& funding = *lookup;
            if (!funding || funding->get("confirmations").number_value <= 0) {
                htlc_chain_spends_.erase(key);
                continue;  // not on the chain (yet): nothing can spend it there
            }
            scan.next_height = static_cast<uint32_t>(zelmor::rpc::json_to_int64(funding->get("blockheight").number_value));
        }
        if (!tip) tip = node_call([](zelmor::rpc::RpcClient& node) { return node.get_block_count(); });
        if (!tip) return;
        uint32_t budget = kHtlcScanBlocks;
        while (scan.next_height <= static_cast<uint32_t>(*tip) && budget-- > 0 && !scan.found) {
            const uint32_t height = scan.next_height;
            const std::optional<zelmor::rpc::JsonValue> hash = node_call([&](zelmor::rpc::RpcClient& node) {
                zelmor::rpc::JsonValue params;
                params.type = zelmor::rpc::JsonValue::kArray;
                params.push_back(zelmor::rpc::JsonValue(static_cast<double>(height)));
                try {
                    return std::optional<zelmor::rpc::JsonValue>(node.call("getblockhash", params));
                } catch (const std::exception&) {
                    return std::optional<zelmor::rpc::JsonValue>();
                }
            });
            if (!hash || hash->type != zelmor::rpc::JsonValue::kString || !is_hex(hash->string_value, 64)) return;
            const std::optional<zelmor::rpc::JsonValue> block = node_call(
                [&](zelmor::rpc::RpcClient& node) { return node.get_block(zelmor::uint256::from_hex(hash->string_value)); });
            if (!block) return;
            for (const zelmor::rpc::JsonValue& id : block->get("tx").array_items) {
                if (id.type != zelmor::rpc::JsonValue::kString || !is_hex(id.string_value, 64) || id.string_value == r.txid) {
                    continue;
                }
                const zelmor::uint256 txid = zelmor::uint256::from_hex(id.string_value);
                const std::optional<std::optional<zelmor::rpc::JsonValue>> lookup = chain_transaction(txid);
                if (!lookup || !*lookup) return;
                const std::optional<zelmor::rpc::JsonValue>& found = *lookup;
                zelmor::Transaction tx;
                try {
                    tx = zelmor::Transaction::deserialize(zelmor::crypto::hex_to_bytes(found->get("hex").string_value));
                } catch (const std::exception&) {
                    continue;
                }
                for (const zelmor::TxIn& in : tx.inputs) {
                    if (in.prevout.txid != funding_id || in.prevout.index != r.vout) continue;
                    // Two ways out of an HTLC: a spend with the refund's sequence is the refund.
                    scan.found = true;
                    scan.how = in.sequence == zelmor::SEQUENCE_REFUND ? "refunded" : "claimed";
                    scan.txid = id.string_value;
                }
                if (scan.found) break;
            }
            if (!scan.found) ++scan.next_height;
        }
        if (scan.found) {
            r.spent = scan.how;
            r.spent_txid = scan.txid;
            r.spend = HtlcRecord::Spend::confirmed;
        }
    }
}

void WalletApp::print_htlc_record(uint64_t index, const HtlcRecord& r) {
    out << "  [" << index << "] ";
    if (r.role == "sender") {
        out << YELLOW << "SENT  ";
    } else {
        out << CYAN << "RECV  ";
    }
    out << RESET << format_zmr(r.amount) << " ZMR" << "  expiry=" << r.expiry
        << "  hash=" << zelmor::printable(prefix(r.payment_hash, 16)) << "...\n"
        << "      TXID: " << zelmor::printable(r.txid) << " [out:" << r.vout << "]\n";
    if (!r.note.empty()) out << "      Note: " << zelmor::printable(r.note) << "\n";
}
