// Text from others on the terminal: every invisible or layout character, by its Unicode
// properties, is shown as U+FFFD (or dropped from a name); what can be seen stays as it is.

#include "core/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// The UTF-8 form of one code point.
std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// `middle` between "a" and "b" (built by appending: GCC 12 warns, wrongly, on "a" + temporary).
std::string between(const std::string& middle) {
    std::string s = "a";
    s += middle;
    s += 'b';
    return s;
}

}  // namespace

TEST(Printable, InvisibleAndLayoutCharactersAreReplacedByClass) {
    const struct {
        const char* what;
        char32_t cp;
    } hidden[] = {
        {"Cc: NUL", 0x0000},
        {"Cc: ESC", 0x001B},
        {"Cc: DEL", 0x007F},
        {"Cc: C1 CSI", 0x009B},
        {"Cf: soft hyphen", 0x00AD},
        {"Cf: Arabic letter mark", 0x061C},
        {"Cf: Arabic number sign", 0x0600},
        {"Cf: zero-width space", 0x200B},
        {"Cf: zero-width joiner", 0x200D},
        {"Cf: right-to-left mark", 0x200F},
        {"Zl: line separator", 0x2028},
        {"Zp: paragraph separator", 0x2029},
        {"Cf: right-to-left override", 0x202E},
        {"Cf: word joiner", 0x2060},
        {"Default ignorable, unassigned", 0x2065},
        {"Cf: first strong isolate", 0x2068},
        {"Cf: byte order mark", 0xFEFF},
        {"Cf: interlinear annotation", 0xFFF9},
        {"Default ignorable Mn: combining grapheme joiner", 0x034F},
        {"Default ignorable Lo: Hangul filler", 0x3164},
        {"Default ignorable Lo: Hangul choseong filler", 0x115F},
        {"Default ignorable Lo: halfwidth Hangul filler", 0xFFA0},
        {"Default ignorable Mn: Mongolian variation selector", 0x180B},
        {"Default ignorable Mn: variation selector 16", 0xFE0F},
        {"Default ignorable Mn: variation selector 17", 0xE0100},
        {"Cf: language tag", 0xE0001},
        {"Cf: tag space", 0xE0020},
        {"Cf: tag latin capital A", 0xE0041},
        {"Cf: cancel tag", 0xE007F},
        {"Default ignorable, unassigned plane 14", 0xE0FFF},
        {"Cf: shorthand format control", 0x1BCA0},
        {"Cf: musical symbol begin beam", 0x1D173},
    };
    for (const auto& c : hidden) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(zelmor::is_invisible(c.cp));
        EXPECT_EQ(zelmor::printable(between(utf8(c.cp))), between(kFffd));
        EXPECT_EQ(zelmor::without_hidden_characters(between(utf8(c.cp))), "ab");
    }

    const struct {
        const char* what;
        std::string text;
    } shown[] = {
        {"ASCII letters, digits, space", "Hello World 0123 ~"},
        {"Latin accents, precomposed", "ñandú café Ærø"},
        {"combining acute and diaeresis", "e\xCC\x81 u\xCC\x88"},
        {"combining marks of other scripts", "\xE0\xA4\x95\xE0\xA4\xBF \xD8\xA8\xD9\x8E"},  // Devanagari, Arabic
        {"Cyrillic, Greek, CJK, Hangul syllable", "Привет Ωμέγα 中文 한"},
        {"Arabic and Hebrew letters", "سلام שלום"},
        {"no-break and narrow no-break space", "1\xC2\xA0" "000\xE2\x80\xAF" "000"},
        {"ideographic space (Zs)", "a\xE3\x80\x80" "b"},
        {"emoji", "📥 😀 🎉 👍🏽"},  // the skin tone modifier is a symbol, not a format character
        {"regional indicators (a flag)", "🇪🇸"},
        {"private use and U+FFFD itself", "\xEE\x80\x80 \xEF\xBF\xBD"},
        {"the neighbours of the ranges", "\xE2\x80\xA7\xE2\x80\xB0\xE2\x81\x9F\xEF\xBB\xBE\xEF\xBF\xBC"},  // 2027 2030 205F FEFE FFFC
    };
    for (const auto& c : shown) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zelmor::printable(c.text), c.text);
        EXPECT_EQ(zelmor::without_hidden_characters(c.text), c.text);
    }
}

// An emoji sequence joined by U+200D, or styled by a variation selector, shows its parts.
TEST(Printable, JoinedEmojiShowTheirParts) {
    const std::string family = "👨\xE2\x80\x8D👩\xE2\x80\x8D👧";
    EXPECT_EQ(zelmor::printable(family), "👨" + kFffd + "👩" + kFffd + "👧");
    EXPECT_EQ(zelmor::without_hidden_characters(family), "👨👩👧");
    EXPECT_EQ(zelmor::printable("\xE2\x9D\xA4\xEF\xB8\x8F"), "\xE2\x9D\xA4" + kFffd);  // U+2764 U+FE0F
}

// The tag characters spell text no terminal shows: "hi" followed by invisible "ATTACK".
TEST(Printable, TagTextIsShownAsReplacements) {
    std::string hidden = "hi";
    for (char c : std::string("ATTACK")) hidden += utf8(0xE0000 + static_cast<char32_t>(c));
    EXPECT_EQ(zelmor::printable(hidden), "hi" + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd);
    EXPECT_EQ(zelmor::without_hidden_characters(hidden + ".txt"), "hi.txt");
}
