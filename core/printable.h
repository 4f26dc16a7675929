// Text from outside the program (the chain, another wallet, a node, a file) made safe to
// show on a terminal or to use as a name: it can be read, never obeyed, and it shows what
// it holds in the order it holds it.
#pragma once

#include <string>
#include <string_view>

namespace zelmor {

// The text with every control character replaced by U+FFFD: C0 (newline and tab included),
// DEL and C1, and every byte that is not part of well-formed UTF-8 (so a raw 0x9B, the
// 8-bit CSI, cannot start a sequence either). With ESC gone no escape sequence can clear the
// screen, move the cursor or draw a fake prompt; what followed the ESC stays visible as
// plain text. The characters that reorder or hide text are replaced too: the bidirectional
// embeddings, overrides, isolates and marks (U+202A..U+202E, U+2066..U+2069, U+200E, U+200F,
// U+061C) and the zero-width characters (U+200B..U+200D, U+2060, U+FEFF), so "report"
// U+202E "fdp.exe" cannot pass for "reportexe.pdf". Well-formed printable UTF-8 passes
// unchanged.
std::string printable(std::string_view text);

// The same characters dropped instead of replaced: for text that becomes a name (the file
// name another wallet announced).
std::string without_hidden_characters(std::string_view text);

// The longest start of text of at most max_bytes that does not end inside a well-formed
// UTF-8 character: where text must be cut to a byte limit.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

}  // namespace zelmor
