// The node's console face: banner, usage text and the status dashboard.
#pragma once

#include <ostream>

namespace zelmor {
class Node;
struct NodeStats;
}  // namespace zelmor

namespace zelmor::display {

// Writes the banner to `out` (one newline, then thirteen 64-column rows).
void write_banner(std::ostream& out);

// Writes the usage text to `out`.
void write_help(std::ostream& out);

// Writes the dashboard for `stats` to `out` (banner included; no screen clearing).
void write_stats(std::ostream& out, const NodeStats& stats);

}  // namespace zelmor::display

// Program-facing forms: standard output, flushed.
void print_banner();
void print_help();
void print_stats(const zelmor::Node& node);
void clear_screen();
void move_cursor_home();
