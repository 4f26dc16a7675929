/*
 * Renders the node's console output: a boxed banner, the usage text and a status dashboard built
 * from a NodeStats snapshot, each written to any ostream so it can be captured as well as shown.
 * Every box is 64 screen columns, 62 between the borders, and the helpers pad text to that width.
 * write_stats draws the banner first and then the dashboard but never clears the screen, so
 * callers use clear_screen or move_cursor_home before redrawing. The global print_ functions are
 * the standard-output forms.
 */
#include "node/status_display.h"

#include <iomanip>
#include <iostream>
#include <sstream>

#include "node/node.h"
#include "platform/terminal.h"

namespace zelmor::display {
namespace {

// Concatenates `s` n times; std::string(n, c) repeats only a single byte, and "═" takes several
// bytes in UTF-8.
std::string repeat(const char* s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

const char* const kArt[6] = {
    "███████╗███████╗██╗     ███╗   ███╗ ██████╗ ██████╗ ",
    "╚══███╔╝██╔════╝██║     ████╗ ████║██╔═══██╗██╔══██╗",
    "  ███╔╝ █████╗  ██║     ██╔████╔██║██║   ██║██████╔╝",
    " ███╔╝  ██╔══╝  ██║     ██║╚██╔╝██║██║   ██║██╔══██╗",
    "███████╗███████╗███████╗██║ ╚═╝ ██║╚██████╔╝██║  ██║",
    "╚══════╝╚══════╝╚══════╝╚═╝     ╚═╝ ╚═════╝ ╚═╝  ╚═╝",
};
// The rows are UTF-8 box characters, so their byte length is not their width; padding uses this
// count instead.
constexpr int kArtColumns = 52;  // every art row is this many columns on screen

std::string fixed2(double v) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(2) << v;
    return s.str();
}

// Scales hashes per second to the largest unit that keeps the number at 1 or more: 2,500,000,000
// gives "2.50 GH/s", 3,400,000 gives "3.40 MH/s" and 250,000 gives "250.00 KH/s".
std::string hashrate_text(double hashes_per_second) {
    double x = hashes_per_second / 1000000.0;
    if (x >= 1000.0) return fixed2(x / 1000.0) + " GH/s";
    if (x >= 1.0) return fixed2(x) + " MH/s";
    return fixed2(x * 1000.0) + " KH/s";
}

// The 64 digits do not fit the 42 columns: both ends, with a mark that shows the middle is left out
// (getbestblockhash gives the whole hash).
std::string abbreviated_hash(const std::string& hex) { return hex.substr(0, 20) + "…" + hex.substr(hex.size() - 21); }

// Labels are 21 columns, so a 42-column value ends the row at 63 before the border; setw only
// pads, and a longer value pushes the border to the right.
void value_row(std::ostream& out, const char* label, const std::string& value) {
    out << label << std::left << std::setw(42) << value << std::right << "║\n";
}

}  // namespace

void write_banner(std::ostream& out) {
    const std::string blank_row = "║" + std::string(62, ' ') + "║\n";
    out << "\n";
    out << "╔" << repeat("═", 62) << "╗\n";
    out << blank_row;
    // Each art row is two spaces, 52 art columns and 8 spaces, filling the 62 columns between the
    // borders.
    for (const char* row : kArt) out << "║  " << row << std::string(62 - 2 - kArtColumns, ' ') << "║\n";
    out << blank_row;
    // 13 spaces, the 34-character title and 15 spaces add up to the 62 inner columns.
    out << "║" << std::string(13, ' ') << "ZELMOR NETWORK - Full Node v10.1.0" << std::string(15, ' ') << "║\n";
    out << blank_row << blank_row;
    out << "╚" << repeat("═", 62) << "╝\n";
}

void write_help(std::ostream& out) {
    out << "Zelmor Network - Full Node v10.1.0\n\n"
        << "Usage: zelmord [options]\n\n"
        << "Options:\n"
        << "  --config <file>        Load settings from a key=value file you write\n"
        << "  --conf <file>          (the same; keys: docs/configuration.md)\n"
        << "  --testnet              Run on testnet network\n"
        << "  --datadir <dir>        Specify data directory (default: ~/.zelmor)\n"
        << "  --bind <addr>          P2P bind address (default: 0.0.0.0 = public node)\n"
        << "                         Use 127.0.0.1 for local-only mode\n"
        << "  --port <port>          P2P listening port (default: 8333)\n"
        << "  --p2pport <port>       P2P listening port (same as --port)\n"
        << "  --rpcbind <addr>       RPC bind address (default: 127.0.0.1, do not change)\n"
        << "  --rpcport <port>       RPC server port (default: 8332)\n"
        << "  --addnode <ip:port>    Add a node to connect to (repeatable)\n"
        << "  --nolisten             Do not accept incoming P2P connections\n"
        << "  --maxconnections <n>   Maximum peer connections (default: 125)\n"
        << "  --loglevel <level>     Log level: debug|info|warning|error (default: info)\n"
        << "  --logfile <path>       Log to file instead of only stdout\n"
        << "  --help, -h             Show this help message\n\n"
        << "Examples:\n"
        << "  zelmord\n"
        << "  zelmord --config zelmord.conf                  (settings from your file)\n"
        << "  zelmord --testnet                              (ports 18333/18332, ~/.zelmor/testnet)\n"
        << "  zelmord --datadir /var/zelmor --port 9333\n"
        << "  zelmord --bind 0.0.0.0 --port 8333            (public node)\n"
        << "  zelmord --bind 127.0.0.1 --nolisten           (local-only node)\n"
        << "  zelmord --addnode 192.168.1.100:8333\n\n"
        << "Public node checklist:\n"
        << "  1. Open TCP port 8333 in your firewall\n"
        << "  2. Use --bind 0.0.0.0 (default)\n"
        << "  3. RPC stays on 127.0.0.1 unless --rpcbind (or --bind with rpcuser/rpcpassword) moves it\n"
        << "  4. Consider running as a systemd service (see docs/zelmord.service)\n";
}

void write_stats(std::ostream& out, const NodeStats& stats) {
    write_banner(out);
    out << "\n";
    out << "╔" << repeat("═", 62) << "╗\n";
    out << "║                      NODE STATUS                             ║\n";
    out << "╠" << repeat("═", 62) << "╣\n";
    // Each row stringifies its value before padding, so every value goes through value_row's fixed
    // width.
    value_row(out, "║ Block Height:      ", std::to_string(stats.height));
    value_row(out, "║ Best Block:        ", abbreviated_hash(stats.best_block_hash.to_hex()));
    value_row(out, "║ Connected Peers:   ", std::to_string(stats.peer_count));
    value_row(out, "║ Mempool:           ",
              std::to_string(stats.mempool_tx_count) + " txs (" + std::to_string(stats.mempool_bytes / 1024) + " KB)");
    // Supply is counted in units of 1/100,000,000 ZMR: 2,100,000,000,000,000 units shows as
    // "21000000.00 ZMR".
    value_row(out, "║ Total Supply:      ", fixed2(static_cast<double>(stats.total_supply) / 100000000.0) + " ZMR");
    value_row(out, "║ Network Hashrate:  ", hashrate_text(stats.network_hashrate));
    value_row(out, "║ Status:              ",
              stats.syncing ? "Syncing: " + std::to_string(stats.sync_progress) + "%" : std::string("✓ Fully synced"));
    out << "╚" << repeat("═", 62) << "╝\n";
    out << "\nPress Ctrl+C to stop the node\n";
    out << "Node is running and accepting connections...\n";
    out << "\n\n";
}

}  // namespace zelmor::display

void print_banner() {
    zelmor::display::write_banner(std::cout);
    // The flush makes the banner appear at once, even when later output stays buffered.
    std::cout << "\n" << std::flush;
}

void print_help() { zelmor::display::write_help(std::cout); }

// Both cursor helpers only forward to the platform layer, which handles the terminal.
void clear_screen() { zelmor::platform::clear_screen(); }

void move_cursor_home() { zelmor::platform::move_cursor_home(); }
