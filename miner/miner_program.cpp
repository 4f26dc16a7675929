/*
 * Implements the console side of the miner: parse_options fills MinerOptions from argv, and the
 * printers write fixed-width boxes and ANSI cursor sequences to whatever stream they are given.
 * TemplateLog keeps a bounded, mutex-guarded list of fetched templates, numbered in order, so that
 * a found block can be matched back to one of them. submit_block sends a block through submitblock
 * and sorts the reply and the client's exceptions into the five Submission outcomes, and
 * print_submission words them. block_from_template turns a node template into a block ready to
 * hash: the coinbase first, then the template's transactions, then the merkle root.
 */
#include "miner/miner_program.h"

#include <algorithm>
#include <charconv>
#include <iomanip>
#include <iterator>
#include <string_view>
#include <system_error>

#include "core/consensus.h"
#include "core/crypto.h"
#include "platform/socket.h"

namespace zelmor::miner_program {
namespace {

// Builds box borders by appending a multi-byte glyph `times` times, so a zero or negative count
// gives an empty string; repeat("═", 42) gives 42 glyphs, one column each.
std::string repeat(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// Plain decimal digits only, within [low, high]; no sign, no spaces, no suffix.
bool parse_decimal(std::string_view text, uint64_t low, uint64_t high, uint64_t& value) {
    if (text.empty()) return false;
    // For an unsigned target, from_chars takes no '+' or '-' and skips no spaces, and it reports
    // an error past 2^64-1; requiring `end` to reach the end of the text refuses a suffix such as
    // "8332x", and "65536" parses but fails the range test.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

}  // namespace

ParseOutcome parse_options(int argc, const char* const argv[], MinerOptions& options, std::string& error) {
    // Starts at 1 to skip the program name; an option that takes a value moves i past that value
    // at the ++i below.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help wins over anything still unread: "--help --bogus" returns help, but "--bogus
        // --help" stops at the error first.
        if (arg == "--help" || arg == "-h") return ParseOutcome::help;
        const bool takes_value = arg == "--address" || arg == "--rpchost" || arg == "--rpcport" || arg == "--threads";
        // A typo such as --thread must not leave the miner on every core, nor a missing
        // value on the defaults.
        if (!takes_value) {
            error = "Unknown option: " + std::string(arg) + "\nUse --help for usage information";
            return ParseOutcome::error;
        }
        // An option in the last position has no value: for {prog, "--address"}, argc is 2 and i +
        // 1 is 2.
        if (i + 1 >= argc) {
            error = "Missing value for " + std::string(arg) + "\nUse --help for usage information";
            return ParseOutcome::error;
        }
        // The next argument is taken whatever it looks like, so "--address --threads" sets the
        // address to the text "--threads".
        const std::string_view value = argv[++i];
        if (arg == "--address") {
            options.address = value;
        } else if (arg == "--rpchost") {
            // The client dials dotted IPv4 only; a host name would fail later as "cannot connect".
            if (!platform::parse_ipv4(std::string(value))) {
                error = "Error: Invalid value for --rpchost: '" + std::string(value) +
                        "' (expected an IPv4 address such as 127.0.0.1)";
                return ParseOutcome::error;
            }
            options.rpc_host = value;
        } else if (arg == "--rpcport") {
            uint64_t port = 0;
            if (!parse_decimal(value, 1, 65535, port)) {
                error = "Error: Invalid value for --rpcport: '" + std::string(value) +
                        "' (expected a port from 1 to 65535)";
                return ParseOutcome::error;
            }
            // The range check above keeps the value within uint16_t, so the cast loses nothing.
            options.rpc_port = static_cast<uint16_t>(port);
        } else {
            uint64_t threads = 0;
            // Zero passes and means automatic; the upper limit is kMaxThreads.
            if (!parse_decimal(value, 0, kMaxThreads, threads)) {
                error = "Error: Invalid value for --threads: '" + std::string(value) +
                        "' (expected 0 for automatic, or 1 to " + std::to_string(kMaxThreads) + ")";
                return ParseOutcome::error;
            }
            options.threads = static_cast<size_t>(threads);
        }
    }
    return ParseOutcome::run;
}

// The text rows must stay 42 columns between the side bars to line up with the 42-glyph borders.
void print_banner(std::ostream& out) {
    out << "\n╔" << repeat("═", 42) << "╗\n"
        << "║         ZELMOR NETWORK MINER v10.1.0     ║\n"
        << "║     High-Performance CPU Mining Tool     ║\n"
        << "╚" << repeat("═", 42) << "╝\n"
        << std::endl;
}

void print_usage(std::ostream& out) {
    out << "Usage: zelmor-miner [options]\n\n"
        << "Options:\n"
        << "  --address <addr>   Mining address (required)\n"
        << "  --rpchost <host>   RPC server host (default: 127.0.0.1)\n"
        << "  --rpcport <port>   RPC server port (default: 8332)\n"
        << "  --threads <n>      Number of threads (default: auto)\n"
        << "  --help, -h         Show this help message\n";
}

// \r returns to column 0 and ESC[K erases from there to the end of the line.
void clear_line(std::ostream& out) { out << "\r\x1b[K"; }

void print_configuration(std::ostream& out, const MinerOptions& options) {
    out << "Miner Configuration:" << std::endl;
    out << "  Mining Address: " << options.address << std::endl;
    out << "  RPC Server:     " << options.rpc_host << ":" << options.rpc_port << std::endl;
    out << "  Threads:        ";
    if (options.threads == 0)
        out << "Auto";
    else
        out << options.threads;
    out << std::endl << std::endl;
    out << "Connecting to Zelmor Core node..." << std::endl;
}

void print_mining_dashboard(std::ostream& out, const MiningStats& stats, uint32_t height, uint32_t bits,
                            const std::string& status, uint32_t blocks_found, uint32_t blocks_stale) {
    // Save the cursor, draw from row 10 down over whatever was there, restore.
    out << "\x1b[s" << "\x1b[10;0H" << "\x1b[J";
    // Each row pads its contents to 61 columns between the bars, so each setw width and the
    // literal spaces after it are paired.
    out << "┌" << repeat("─", 61) << "┐\n";
    out << "│                    MINING DASHBOARD                         │\n";
    out << "├" << repeat("─", 61) << "┤\n";
    // std::fixed and the precision stay set on the caller's stream after return (precision 4 from
    // the difficulty row on).
    out << std::fixed << std::setprecision(2);
    // Hashrate is in hashes per second; 2,500,000 shows as 2.50 MH/s.
    out << "│ Hashrate:                " << std::setw(10) << stats.hashrate.load() / 1'000'000.0
        << " MH/s                    │\n";
    out << "│ Block Height:       " << std::setw(10) << height << "                              │\n";
    out << std::setprecision(4);
    out << "│ Difficulty:             " << std::setw(10) << difficulty::get_difficulty(bits)
        << "                          │\n";
    out << "│ Blocks Found:       " << std::setw(10) << blocks_found << "                              │\n";
    out << "│ Stale Blocks:       " << std::setw(10) << blocks_stale << "                              │\n";
    // Integer division truncates: 1,999,999 hashes shows as 1 M, and 119 seconds of uptime as 1
    // minute.
    out << "│ Total Hashes:          " << std::setw(10) << stats.total_hashes.load() / 1'000'000
        << " M                         │\n";
    out << "│ Uptime:              " << std::setw(10) << stats.uptime_seconds.load() / 60
        << " minutes                     │\n";
    // The status is left-padded to 35 columns and right alignment is restored; a longer status is
    // not cut and pushes the right bar out.
    out << "│ Node Status:         " << std::left << std::setw(35) << status << std::right << "    │\n";
    out << "└" << repeat("─", 61) << "┘\n";
    // Restores the cursor saved before drawing; the flush makes the redraw appear at once.
    out << "\x1b[u" << std::flush;
}

// Drops the oldest entry once kKept are held, so the deque never grows past 64; pre-incrementing
// count_ numbers templates from 1. Only parent and merkle root are stored, since the miner changes
// time and nonce.
uint64_t TemplateLog::note(const Block& tmpl) {
    std::lock_guard lock(mutex_);
    if (recent_.size() == kKept) recent_.pop_front();
    recent_.push_back(Kept{tmpl.header.prev_block_hash, tmpl.header.merkle_root, ++count_});
    return count_;
}

// Searches newest first, so when two kept templates share parent and merkle root the later number
// wins. `newest` is count_, which counts every template noted: after 70 notes entries 7 to 70
// remain, and a block from #5 gives nothing.
std::optional<TemplateLog::Named> TemplateLog::name(const Block& found) const {
    std::lock_guard lock(mutex_);
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        if (it->prev == found.header.prev_block_hash && it->merkle_root == found.header.merkle_root)
            return Named{it->number, count_};
    }
    return std::nullopt;
}

namespace {

void print_block_lines(std::ostream& out, const Block& block) {
    out << "\n\n╔" << repeat("═", 62) << "╗" << std::endl;
    out << "║                         BLOCK FOUND!                         ║" << std::endl;
    out << "╚" << repeat("═", 62) << "╝" << std::endl;
    // Shows only the first 56 characters of the hash's hex, followed by "...".
    out << "Block Hash:   " << block.get_hash().to_hex().substr(0, 56) << "..." << std::endl;
    out << "Height:       " << block.height << std::endl;
    out << "Transactions: " << block.transactions.size() << std::endl;
    out << "Nonce:        " << block.header.nonce << std::endl;
}

}  // namespace

void print_block_found(std::ostream& out, const Block& block) {
    print_block_lines(out, block);
    out << "\nSubmitting block to node..." << std::endl;
}

// With Named{3, 5} this prints "#3 (the newest is #5)"; with Named{5, 5} it prints "#5 (the
// newest)".
void print_block_found(std::ostream& out, const Block& block, const std::optional<TemplateLog::Named>& from) {
    print_block_lines(out, block);
    out << "Template:     ";
    if (!from)
        out << "not among the last " << TemplateLog::kKept << " fetched";
    else if (from->number == from->newest)
        out << "#" << from->number << " (the newest)";
    else
        out << "#" << from->number << " (the newest is #" << from->newest << ")";
    out << std::endl;
    out << "\nSubmitting block to node..." << std::endl;
}

void print_submission(std::ostream& out, Submission outcome, const std::string& error,
                      const std::optional<int>& height) {
    switch (outcome) {
        case Submission::accepted:
            out << "Block accepted by node!" << std::endl;
            // The new height is printed only when the caller knows it.
            if (height) out << "New chain height: " << *height << std::endl;
            break;
        case Submission::stale:
            out << "Block is stale: the node stored it on a side branch, not on its best chain" << std::endl;
            break;
        case Submission::rejected:
            out << "❌ Block rejected: " << error << std::endl;
            break;
        case Submission::unreachable:
            // Nothing reached the node, so nothing was refused: the block is lost, not rejected.
            out << "❌ Node cannot be reached: " << error
                << "\n   The block was not submitted. Is zelmord still running?" << std::endl;
            break;
        case Submission::no_answer:
            out << "⚠ No answer from the node: " << error << "\n   It may or may not have taken the block."
                << std::endl;
            break;
    }
    out << "\nResuming mining..." << std::endl << std::endl;
}

void print_final_statistics(std::ostream& out, const MiningStats& stats, uint32_t blocks_accepted,
                            uint32_t blocks_stale) {
    out << "\n\n";
    out << "╔" << repeat("═", 42) << "╗" << std::endl;
    out << "║         Mining Session Ended             ║" << std::endl;
    out << "╚" << repeat("═", 42) << "╝" << std::endl;
    out << "\nFinal Statistics:" << std::endl;
    out << "  Total Hashes:    " << stats.total_hashes.load() << std::endl;
    // "Blocks Found" here counts only blocks on the node's active chain; stale ones are listed on
    // their own.
    out << "  Blocks Found:    " << blocks_accepted << std::endl;
    out << "  Stale Blocks:    " << blocks_stale << std::endl;
    // The hashrate is already an average since the Miner's construction, so it is printed as the
    // session average.
    out << "  Avg Hashrate:    " << std::fixed << std::setprecision(2) << stats.hashrate.load() / 1'000'000.0 << " MH/s"
        << std::endl;
    out << "  Total Runtime:   " << stats.uptime_seconds.load() / 60 << " minutes" << std::endl;
    out << std::endl;
}

Submission submit_block(rpc::RpcClient& client, const Block& block, std::string& error) {
    try {
        rpc::JsonValue params;
        // The node receives the hex of the block's serialization under "data".
        params.set("data", rpc::JsonValue(crypto::bytes_to_hex(block.serialize())));
        const rpc::JsonValue result = client.call("submitblock", params);
        const rpc::JsonValue* accepted = result.is_object() ? &result.get("accepted") : nullptr;
        // Anything but an object whose "accepted" is the boolean true counts as rejected, with a
        // generic reason.
        if (!accepted || accepted->type != rpc::JsonValue::kBool || !accepted->bool_value) {
            error = "Block rejected by node";
            return Submission::rejected;
        }
        const rpc::JsonValue& stale = result.get("stale");
        // Stale only when "stale" is the boolean true; a missing or non-boolean value means
        // accepted.
        return stale.type == rpc::JsonValue::kBool && stale.bool_value ? Submission::stale : Submission::accepted;
    } catch (const rpc::NodeError& e) {
        error = std::string("submitblock error: ") + e.what();
        return Submission::rejected;
    } catch (const rpc::NotSentError& e) {
        error = e.what();
        return Submission::unreachable;
    } catch (const std::exception& e) {
        error = e.what();
        return Submission::no_answer;
    }
}

// The template is taken by value so its transactions can be moved into the block instead of
// copied.
Block block_from_template(rpc::BlockTemplate tmpl, const std::string& address) {
    Block block;
    block.header.version = static_cast<uint32_t>(tmpl.version);
    block.header.prev_block_hash = tmpl.previous_block_hash;
    // Curtime 1000 with prevblocktime 1000 gives 1001, so the header's time is after the parent's
    // even when the node's clock is not.
    block.header.timestamp =
        std::max(static_cast<uint64_t>(tmpl.curtime), static_cast<uint64_t>(tmpl.prevblocktime) + 1);
    block.header.bits = tmpl.bits;
    block.header.nonce = 0;
    block.height = static_cast<uint32_t>(tmpl.height);
    // One extra slot is kept for the coinbase, which goes first.
    block.transactions.reserve(tmpl.transactions.size() + 1);
    block.transactions.push_back(
        Transaction::create_coinbase_tx(address, tmpl.miner_reward, tmpl.total_fees, block.height, kCoinbaseText));
    block.transactions.insert(block.transactions.end(), std::make_move_iterator(tmpl.transactions.begin()),
                              std::make_move_iterator(tmpl.transactions.end()));
    // Computed after every transaction is in place; this root is also what TemplateLog compares to
    // match a found block to its template.
    block.update_merkle_root();
    return block;
}

}  // namespace zelmor::miner_program
