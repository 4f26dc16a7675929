// Text from outside the program (the chain, another wallet, a node, a file) made safe to
// show on a terminal: it can be read, never obeyed.
#pragma once

#include <string>
#include <string_view>

namespace zelmor {

// The text with every control character replaced by U+FFFD: C0 (newline and tab included),
// DEL and C1, and every byte that is not part of well-formed UTF-8 (so a raw 0x9B, the
// 8-bit CSI, cannot start a sequence either). With ESC gone no escape sequence can clear the
// screen, move the cursor or draw a fake prompt; what followed the ESC stays visible as
// plain text. Well-formed printable UTF-8 passes unchanged.
std::string printable(std::string_view text);

}  // namespace zelmor
