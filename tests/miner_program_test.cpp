/*
 * Tests the miner program's argument parsing, its console texts, its record of fetched templates
 * and how it builds a block from a node's template. Arguments go through a helper that prepends a
 * program name and keeps the outcome, options and error of one parse_options call together. Text
 * tests write into string streams and then compare the exact output, or count the display columns
 * of each line to check that boxes are square. TemplateLog is fed templates in order and then
 * asked to name found blocks that differ only in parent, merkle root, time or nonce.
 */
#include "miner/miner_program.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/transaction.h"

namespace zelmor::miner_program {
namespace {

// Bundles the three results of one parse_options call so each case can check them side by side.
struct Parsed {
    ParseOutcome outcome;
    MinerOptions options;
    std::string error;
};

// Prepends a program name as argv[0], so the listed arguments sit where argv[1] onward would;
// options start as a default MinerOptions, which is what an empty list reports.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "zelmor-miner");
    Parsed p{ParseOutcome::run, {}, {}};
    // args.data() stays valid for the call because the vector outlives it; the outcome seeded
    // above is always replaced by the return value.
    p.outcome = parse_options(static_cast<int>(args.size()), args.data(), p.options, p.error);
    return p;
}

// Display columns of a line: UTF-8 code points (the box characters are one column each).
size_t columns(const std::string& line) {
    size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point
    // counts once: "│a" is four bytes but two columns.
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n', and a final newline yields no trailing empty line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(MinerOptionsTest, ReadsLeftToRightWithTheLastOccurrenceWinning) {
    // --address appears twice; the later A2 replaces A1 while the other options keep their values.
    Parsed p = parse({"--address", "A1", "--rpchost", "10.1.2.3", "--rpcport", "18332", "--threads", "4",
                      "--address", "A2"});
    ASSERT_EQ(p.outcome, ParseOutcome::run);
    EXPECT_EQ(p.options.address, "A2");
    EXPECT_EQ(p.options.rpc_host, "10.1.2.3");
    EXPECT_EQ(p.options.rpc_port, 18332);
    EXPECT_EQ(p.options.threads, 4u);

    p = parse({});
    EXPECT_EQ(p.options.address, "");
    EXPECT_EQ(p.options.rpc_host, "127.0.0.1");
    EXPECT_EQ(p.options.rpc_port, 8332);
    EXPECT_EQ(p.options.threads, 0u);

    // A value is whatever follows, even an option.
    p = parse({"--address", "-h"});
    EXPECT_EQ(p.outcome, ParseOutcome::run);
    EXPECT_EQ(p.options.address, "-h");
}

// Whatever the miner cannot do as asked ends it: a typo must not leave it mining on every core.
TEST(MinerOptionsTest, UnknownArgumentsAndMissingValuesAreRefused) {
    struct Case {
        std::vector<const char*> args;
        std::string error;
    };
    // Unknown options and missing values end with the usage hint; a bad --rpchost value gets an
    // "Error:" message without it. A value-taking option in last place counts as missing its
    // value.
    const Case cases[] = {
        {{"--address", "A", "--thread", "1"}, "Unknown option: --thread\nUse --help for usage information"},
        {{"stray", "--address", "A"}, "Unknown option: stray\nUse --help for usage information"},
        {{"--address", "A", "--version"}, "Unknown option: --version\nUse --help for usage information"},
        {{"--address", "A", "--threads"}, "Missing value for --threads\nUse --help for usage information"},
        {{"--address"}, "Missing value for --address\nUse --help for usage information"},
        {{"--address", "A", "--rpchost", "localhost"},
         "Error: Invalid value for --rpchost: 'localhost' (expected an IPv4 address such as 127.0.0.1)"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        // The expected text is streamed so a failed check names its case.
        EXPECT_EQ(p.outcome, ParseOutcome::error) << c.error;
        EXPECT_EQ(p.error, c.error);
    }
}

// Reading stops at the first help flag: a bad value after it is never seen (help), but one before
// it fails first (error).
TEST(MinerOptionsTest, HelpEndsTheReadingWhereItStands) {
    EXPECT_EQ(parse({"-h", "--address", "A"}).outcome, ParseOutcome::help);
    EXPECT_EQ(parse({"--address", "A", "--help"}).outcome, ParseOutcome::help);
    EXPECT_EQ(parse({"--help", "--rpcport", "nope"}).outcome, ParseOutcome::help);
    EXPECT_EQ(parse({"--rpcport", "nope", "--help"}).outcome, ParseOutcome::error);
}

TEST(MinerOptionsTest, MalformedNumbersAreRefusedWithAMessage) {
    struct Case {
        const char* option;
        const char* value;
        bool ok;
    };
    // Accepted ranges are 1..65535 for --rpcport and 0..1024 for --threads, in plain decimal
    // digits only; a sign, whitespace, trailing text, an empty string or an overflowing number is
    // refused.
    const Case cases[] = {
        {"--rpcport", "1", true},      {"--rpcport", "65535", true},  {"--rpcport", "0", false},
        {"--rpcport", "65536", false}, {"--rpcport", "-1", false},    {"--rpcport", "+80", false},
        {"--rpcport", "80x", false},   {"--rpcport", " 80", false},   {"--rpcport", "", false},
        {"--rpcport", "99999999999999999999999", false},
        {"--threads", "0", true},      {"--threads", "1024", true},   {"--threads", "1025", false},
        {"--threads", "-2", false},    {"--threads", "two", false},   {"--threads", "4.5", false},
    };
    for (const Case& c : cases) {
        // A valid address is given so only the numeric option can fail.
        const Parsed p = parse({"--address", "A", c.option, c.value});
        EXPECT_EQ(p.outcome, c.ok ? ParseOutcome::run : ParseOutcome::error) << c.option << " '" << c.value << "'";
        if (!c.ok) {
            // The message must name the option and quote the value, e.g. '80x'; for the empty
            // value it must contain ''.
            EXPECT_NE(p.error.find(c.option), std::string::npos) << p.error;
            EXPECT_NE(p.error.find(std::string("'") + c.value + "'"), std::string::npos) << p.error;
        }
    }
}

TEST(MinerTextsTest, ConfigurationShowsAutoForZeroThreads) {
    MinerOptions o;
    o.address = "1Addr";
    std::ostringstream out;
    print_configuration(out, o);
    EXPECT_EQ(out.str(),
              "Miner Configuration:\n  Mining Address: 1Addr\n  RPC Server:     127.0.0.1:8332\n"
              "  Threads:        Auto\n\nConnecting to Zelmor Core node...\n");
    o.threads = 6;
    // Clears the stream's buffer so only the second report is searched.
    out.str("");
    print_configuration(out, o);
    EXPECT_NE(out.str().find("  Threads:        6\n"), std::string::npos);
}

TEST(MinerTextsTest, DashboardRowsLineUpAndValuesAreScaled) {
    MiningStats stats;
    stats.hashrate = 1'234'567;
    stats.total_hashes = 5'000'000;
    stats.uptime_seconds = 59;
    std::ostringstream out;
    // Height 0, bits 0x1E0FFFFF, status "Connected", 2 found and 1 stale. The rows are wrapped in
    // ANSI escapes: save cursor, move to row 10, clear below, and restore the cursor at the end.
    print_mining_dashboard(out, stats, 0, 0x1E0FFFFF, "Connected", 2, 1);
    const std::string text = out.str();
    const std::string head = "\x1b[s\x1b[10;0H\x1b[J", tail = "\x1b[u";
    ASSERT_EQ(text.substr(0, head.size()), head);
    ASSERT_EQ(text.substr(text.size() - tail.size()), tail);
    const std::vector<std::string> rows = lines_of(text.substr(head.size(), text.size() - head.size() - tail.size()));
    // The expected rows show the scaling: 1,234,567 H/s becomes "1.23 MH/s", 5,000,000 hashes "5
    // M", 59 seconds "0 minutes" (whole minutes), and bits 0x1E0FFFFF difficulty 1.0000.
    const std::vector<std::string> expected = {
        "┌─────────────────────────────────────────────────────────────┐",
        "│                    MINING DASHBOARD                         │",
        "├─────────────────────────────────────────────────────────────┤",
        "│ Hashrate:                      1.23 MH/s                    │",
        "│ Block Height:                0                              │",
        "│ Difficulty:                 1.0000                          │",
        "│ Blocks Found:                2                              │",
        "│ Stale Blocks:                1                              │",
        "│ Total Hashes:                   5 M                         │",
        "│ Uptime:                       0 minutes                     │",
        "│ Node Status:         Connected                              │",
        "└─────────────────────────────────────────────────────────────┘",
    };
    EXPECT_EQ(rows, expected);
    // Each row, borders included, is 63 columns wide.
    for (const std::string& row : rows) EXPECT_EQ(columns(row), 63u) << row;

    // The status alone is left-aligned: the next redraw's numbers are right-aligned again. The fixed
    // notation stays set on the stream.
    out.str("");
    print_mining_dashboard(out, stats, 123456, 0x1B00FFFF, "RPC Error", 0, 0);
    EXPECT_NE(out.str().find("│ Node Status:         RPC Error                              │"), std::string::npos);
    EXPECT_NE(out.str().find("│ Block Height:           123456                              │"), std::string::npos);
    out.str("");
    // Printing 1.5 as "1.5000" shows the dashboard left fixed notation with four decimals on the
    // stream.
    out << 1.5;
    EXPECT_EQ(out.str(), "1.5000");
}

TEST(MinerTextsTest, BoxesAreSquare) {
    std::ostringstream banner, stats_out;
    print_banner(banner);
    MiningStats stats;
    stats.total_hashes = 123;
    stats.hashrate = 2'500'000;
    stats.uptime_seconds = 125;
    print_final_statistics(stats_out, stats, 4, 1);
    for (const std::string& text : {banner.str(), stats_out.str()}) {
        for (const std::string& line : lines_of(text)) {
            // rfind(x, 0) == 0 is a starts-with test, so only lines inside a box are measured.
            const bool box = line.rfind("╔", 0) == 0 || line.rfind("║", 0) == 0 || line.rfind("╚", 0) == 0;
            if (box) {
                EXPECT_EQ(columns(line), 44u) << line;
            }
        }
    }
    // The averages scale the same way: 2,500,000 H/s prints as "2.50 MH/s", and 125 seconds as "2
    // minutes".
    EXPECT_NE(stats_out.str().find("\nFinal Statistics:\n  Total Hashes:    123\n  Blocks Found:    4\n"
                                   "  Stale Blocks:    1\n  Avg Hashrate:    2.50 MH/s\n  Total Runtime:   2 minutes\n\n"),
              std::string::npos)
        << stats_out.str();
}

TEST(MinerTextsTest, BlockFoundShowsTheBlocksOwnId) {
    Block b;
    b.header.bits = 0x207FFFFF;
    b.header.nonce = 77;
    b.height = 12;
    std::ostringstream out;
    print_block_found(out, b);
    // The expected hash comes from the header itself; only its first 56 hex digits are printed,
    // followed by "...".
    const std::string hex = b.header.get_hash().to_hex();
    EXPECT_NE(out.str().find("Block Hash:   " + hex.substr(0, 56) + "...\nHeight:       12\nTransactions: 0\n"
                             "Nonce:        77\n\nSubmitting block to node...\n"),
              std::string::npos)
        << out.str();
    const std::vector<std::string> lines = lines_of(out.str());
    ASSERT_GE(lines.size(), 5u);
    // The three framed lines of the announcement are each 64 columns wide.
    EXPECT_EQ(columns(lines[2]), 64u);
    EXPECT_EQ(columns(lines[3]), 64u);
    EXPECT_EQ(columns(lines[4]), 64u);
}

// A found block names the template it was built from by its parent and its transactions (the header's time
// and nonce are the miner's own), the newest such template when the same work came twice, and says whether
// newer work had come meanwhile.
TEST(MinerTextsTest, BlockFoundNamesItsTemplate) {
    // Builds a template that differs from the others only in parent and merkle root, at height 5.
    auto tmpl = [](uint8_t prev, uint64_t merkle) {
        Block b;
        b.header.prev_block_hash = uint256(prev);
        b.header.merkle_root = uint256(merkle);
        b.height = 5;
        return b;
    };
    TemplateLog log;
    // note returns a running number for each template it records; a repeat of earlier work gets a
    // new number (3), not its old one.
    EXPECT_EQ(log.note(tmpl(1, 10)), 1u);
    EXPECT_EQ(log.note(tmpl(1, 11)), 2u);
    EXPECT_EQ(log.note(tmpl(1, 10)), 3u);  // the same payments again
    struct Case {
        Block found;
        std::string line;
    };
    // Same parent and merkle root as #2 but its own time and nonce: it is still named #2, with #3
    // reported as the newest.
    Block mined = tmpl(1, 11);
    mined.header.timestamp = 1'700'000'123;
    mined.header.nonce = 99;
    const std::vector<Case> cases = {
        {mined, "Template:     #2 (the newest is #3)\n"},
        {tmpl(1, 10), "Template:     #3 (the newest)\n"},
        {tmpl(2, 11), "Template:     not among the last 64 fetched\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        // name's result converts to false when nothing matches and otherwise exposes number and
        // newest, as the checks below use.
        print_block_found(out, c.found, log.name(c.found));
        EXPECT_NE(out.str().find("Nonce:        " + std::to_string(c.found.header.nonce) + "\n" + c.line +
                                 "\nSubmitting block to node...\n"),
                  std::string::npos)
            << out.str();
    }
    // Only the latest are kept.
    for (uint64_t i = 0; i < TemplateLog::kKept; ++i) log.note(tmpl(3, 100 + i));
    // After kKept more notes, templates #1 to #3 have all dropped out, so tmpl(1, 10) is no longer
    // named.
    EXPECT_FALSE(log.name(tmpl(1, 10)));
    // tmpl(3, 100) was the first note of the new batch, so its number is 4 and the newest is 3 +
    // kKept.
    EXPECT_EQ(log.name(tmpl(3, 100))->number, 4u);
    EXPECT_EQ(log.name(tmpl(3, 100))->newest, 3u + TemplateLog::kKept);
}

TEST(MinerTextsTest, EachSubmissionOutcomeHasItsOwnReport) {
    struct Case {
        Submission outcome;
        std::optional<int> height;
        std::string text;
    };
    // An accepted block shows the new height only when one is given; the rejection text includes
    // the reason passed in.
    const Case cases[] = {
        {Submission::accepted, 42, "Block accepted by node!\nNew chain height: 42\n"},
        {Submission::accepted, std::nullopt, "Block accepted by node!\n"},
        {Submission::stale, 42, "Block is stale: the node stored it on a side branch, not on its best chain\n"},
        {Submission::rejected, std::nullopt, "❌ Block rejected: Block rejected by node\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        print_submission(out, c.outcome, "Block rejected by node", c.height);
        // Every report ends with the same "Resuming mining..." lines.
        EXPECT_EQ(out.str(), c.text + "\nResuming mining...\n\n");
    }
    // Nothing reached the node, or no answer came back: neither is a rejection.
    const struct {
        Submission outcome;
        std::string reason, text;
    } transport[] = {
        {Submission::unreachable, "Failed to connect to RPC server at 127.0.0.1:8332",
         "❌ Node cannot be reached: Failed to connect to RPC server at 127.0.0.1:8332\n"
         "   The block was not submitted. Is zelmord still running?\n"},
        {Submission::no_answer, "Timed out waiting for RPC server at 127.0.0.1:8332",
         "⚠ No answer from the node: Timed out waiting for RPC server at 127.0.0.1:8332\n"
         "   It may or may not have taken the block.\n"},
    };
    // A failed connection and a missing answer each get their own wording, and neither text
    // contains "rejected".
    for (const auto& c : transport) {
        std::ostringstream out;
        print_submission(out, c.outcome, c.reason, std::nullopt);
        EXPECT_EQ(out.str(), c.text + "\nResuming mining...\n\n");
        EXPECT_EQ(out.str().find("rejected"), std::string::npos);
    }
}

TEST(BlockFromTemplateTest, BuildsAHeaderAndACoinbaseFromTheTemplate) {
    const crypto::KeyPair keys = crypto::generate_keypair();
    const std::string address = crypto::pubkey_to_address(keys.public_key, 0);
    rpc::BlockTemplate tmpl;
    tmpl.version = 1;
    tmpl.previous_block_hash = uint256::from_hex("00000000000000000000000000000000000000000000000000000000deadbeef");
    tmpl.height = 5;
    tmpl.bits = 0x1E0FFFFF;
    tmpl.miner_reward = 800'000'000;
    tmpl.total_fees = 40'000;
    struct Case {
        int64_t curtime, prevblocktime;
        uint64_t timestamp;
    };
    // The header time is curtime when it is later than the previous block's time, otherwise that
    // time plus one: 1,699,999,000 against 1,700,000,000 gives 1,700,000,001.
    const Case cases[] = {
        {1'700'000'100, 1'700'000'000, 1'700'000'100},  // curtime is later: kept
        {1'700'000'000, 1'700'000'000, 1'700'000'001},  // not later: one past the previous block
        {1'699'999'000, 1'700'000'000, 1'700'000'001},
    };
    for (const Case& c : cases) {
        tmpl.curtime = c.curtime;
        tmpl.prevblocktime = c.prevblocktime;
        const Block b = block_from_template(tmpl, address);
        EXPECT_EQ(b.header.timestamp, c.timestamp) << c.curtime << " " << c.prevblocktime;
        EXPECT_EQ(b.header.version, 1u);
        EXPECT_EQ(b.header.prev_block_hash, tmpl.previous_block_hash);
        EXPECT_EQ(b.header.bits, tmpl.bits);
        EXPECT_EQ(b.header.nonce, 0u);
        EXPECT_EQ(b.height, 5u);
        ASSERT_EQ(b.transactions.size(), 1u);
        // The single coinbase must match, by txid, one created from the address, reward, fees and
        // height of the template.
        EXPECT_EQ(b.transactions[0].get_txid(),
                  Transaction::create_coinbase_tx(address, 800'000'000, 40'000, 5, kCoinbaseText).get_txid());
        // The merkle root is recomputed from the block's own transactions, so it agrees with the
        // coinbase above.
        EXPECT_EQ(b.header.merkle_root, b.calculate_merkle_root());
    }
}

}  // namespace
}  // namespace zelmor::miner_program
