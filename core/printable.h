// Text from outside the program (the chain, another wallet, a node, a file) made safe to
// show on a terminal or to use as a name: it can be read, never obeyed, and it shows what
// it holds in the order it holds it.
#pragma once

#include <string>
#include <string_view>

namespace zelmor {

// The text with every character that is invisible or changes the layout replaced by U+FFFD,
// and so is every byte that is not part of well-formed UTF-8 (a raw 0x9B, the 8-bit CSI,
// cannot start a sequence either). Invisible means a Default_Ignorable_Code_Point or a code
// point of general category Cc, Cf, Zl or Zp (core/invisible_table.h, generated from the
// Unicode Character Database): the C0 and C1 controls with ESC, newline and tab, so no escape
// sequence can clear the screen or draw a fake prompt; the bidirectional controls, so "report"
// U+202E "fdp.exe" cannot pass for "reportexe.pdf"; the zero-width and joining characters,
// the soft hyphen, fillers (U+3164), variation selectors, tag characters (U+E0000..U+E007F),
// and the line and paragraph separators. Letters, marks (combining accents), symbols and
// emoji pass unchanged; a sequence that is joined by U+200D or styled by a variation selector
// shows its parts with U+FFFD between them. This is the one filter for text from others.
std::string printable(std::string_view text);

// The same characters dropped instead of replaced: for text that becomes a name (the file
// name another wallet announced).
std::string without_hidden_characters(std::string_view text);

// The longest start of text of at most max_bytes that does not end inside a well-formed
// UTF-8 character: where text must be cut to a byte limit.
// True for the code points printable() replaces.
bool is_invisible(char32_t code_point);

std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

}  // namespace zelmor
