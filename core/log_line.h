// One log line written by one call.
#pragma once

#include <ostream>
#include <sstream>

namespace zelmor {

// Writes the parts (as `<<` prints them) and a newline to `out` in one write, then flushes. Lines come from
// several threads at once (a block's, the snapshot worker, the script checks), and a line written piece by
// piece could be cut by another's; the node's log file takes each write whole.
template <typename... Parts>
void log_line(std::ostream& out, const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    line << '\n';
    out << line.str() << std::flush;
}

}  // namespace zelmor
