/*
 * Checks the node's console text against golden strings: the banner, the status box filled from
 * NodeStats, and the usage text. Each box row must be exactly 64 columns wide. Width is measured
 * per code point by columns, so a wrong pad or a stray character shows up as a width error. The
 * text from write_stats begins with the whole banner and a newline, then the box.
 */
#include "node/node.h"
#include "node/status_display.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using zelmor::NodeStats;

// Display width of a UTF-8 line: every code point takes one column here.
size_t columns(const std::string& line) {
    size_t n = 0;
    // Counts each byte that is not a UTF-8 continuation byte (bit pattern 10xxxxxx), so a
    // multi-byte character such as ║ adds exactly one.
    for (unsigned char c : line)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(StatusDisplay, BannerIsThirteenRowsOf64Columns) {
    std::ostringstream out;
    zelmor::display::write_banner(out);
    auto lines = lines_of(out.str());
    // The banner opens with a newline, so the first line is empty, followed by 13 rows of 64
    // columns each.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], "");
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(columns(lines[i]), 64u) << i << ": " << lines[i];
    EXPECT_EQ(lines[10], "║             ZELMOR NETWORK - Full Node v10.1.0               ║");
}

TEST(StatusDisplay, DashboardGolden) {
    NodeStats s;
    s.height = 0;
    s.peer_count = 3;
    s.mempool_tx_count = 2;
    s.mempool_bytes = 1023;
    s.total_supply = 123456789;
    s.network_hashrate = 0;
    s.sync_progress = 100;
    // The whole hash does not fit: both ends are shown, the cut marked, never a bare prefix that
    // passes for a hash.
    s.best_block_hash = zelmor::uint256::from_hex("000003b31e1538c6d9aabc1ac01a034001807d859908841746fee59c6c8dec19");
    std::ostringstream out;
    zelmor::display::write_stats(out, s);
    std::string text = out.str();
    std::ostringstream banner;
    zelmor::display::write_banner(banner);
    // rfind from position 0 tests only for a prefix: the stats text must start with the complete
    // banner followed by one newline.
    ASSERT_EQ(text.rfind(banner.str() + "\n", 0), 0u);
    // In this golden, 1023 mempool bytes show as 0 KB, so the size is rounded down to whole
    // kilobytes, and a supply of 123456789 shows as 1.23 ZMR.
    const std::string box =
        "╔══════════════════════════════════════════════════════════════╗\n"
        "║                      NODE STATUS                             ║\n"
        "╠══════════════════════════════════════════════════════════════╣\n"
        "║ Block Height:      0                                         ║\n"
        "║ Best Block:        000003b31e1538c6d9aa…8841746fee59c6c8dec19║\n"
        "║ Connected Peers:   3                                         ║\n"
        "║ Mempool:           2 txs (0 KB)                              ║\n"
        "║ Total Supply:      1.23 ZMR                                  ║\n"
        "║ Network Hashrate:  0.00 KH/s                                 ║\n"
        "║ Status:              ✓ Fully synced                          ║\n"
        "╚══════════════════════════════════════════════════════════════╝\n"
        "\nPress Ctrl+C to stop the node\n"
        "Node is running and accepting connections...\n\n\n";
    EXPECT_EQ(text.substr(banner.str().size() + 1), box);
    for (const auto& l : lines_of(box)) {
        if (!l.empty() && l.rfind("║", 0) == 0) {
            EXPECT_EQ(columns(l), 64u) << l;
        }
    }
}

TEST(StatusDisplay, HashrateAndSyncingRows) {
    struct Case {
        double rate;
        std::string shown;
    };
    // The unit follows the rate before rounding: 999999 is below 1000000, so it prints as 1000.00
    // KH/s and not as 1.00 MH/s.
    const Case cases[] = {{0, "0.00 KH/s"}, {2500000, "2.50 MH/s"}, {3.2e9, "3.20 GH/s"}, {999999, "1000.00 KH/s"}};
    for (const auto& tc : cases) {
        NodeStats s;
        s.network_hashrate = tc.rate;
        std::ostringstream out;
        zelmor::display::write_stats(out, s);
        // The trailing space in the search string makes sure the value ends where the padding of
        // the row begins.
        EXPECT_NE(out.str().find("║ Network Hashrate:  " + tc.shown + " "), std::string::npos) << tc.shown;
    }
    NodeStats s;
    s.syncing = true;
    s.sync_progress = 100;
    std::ostringstream out;
    zelmor::display::write_stats(out, s);
    // With syncing set, the Status row shows the percentage instead of the synced mark, padded
    // with 29 spaces up to the right border.
    EXPECT_NE(out.str().find("║ Status:              Syncing: 100%" + std::string(29, ' ') + "║\n"),
              std::string::npos);
}

TEST(StatusDisplay, UsageTextStartsAndEndsAsPrinted) {
    std::ostringstream out;
    zelmor::display::write_help(out);
    const std::string t = out.str();
    EXPECT_EQ(t.rfind("Zelmor Network - Full Node v10.1.0\n\nUsage: zelmord [options]\n\nOptions:\n", 0), 0u);
    EXPECT_NE(t.find("  --rpcbind <addr>       RPC bind address (default: 127.0.0.1, do not change)\n"),
              std::string::npos);
    // RPC can be moved off loopback, and the checklist says by what.
    EXPECT_NE(t.find("  3. RPC stays on 127.0.0.1 unless --rpcbind (or --bind with rpcuser/rpcpassword) moves it\n"),
              std::string::npos);
    const std::string tail = "  4. Consider running as a systemd service (see docs/zelmord.service)\n";
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    // Together with the checks on the first and last lines, a fixed count of 36 lines catches any
    // line added to or dropped from the usage text.
    EXPECT_EQ(lines_of(t).size(), 36u);
}

}  // namespace
