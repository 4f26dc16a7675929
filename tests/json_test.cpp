#include "rpc/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using zelmor::rpc::JsonBudgetExceeded;
using zelmor::rpc::JsonValue;

namespace {

std::string reparsed(const std::string& text) { return JsonValue::parse(text).to_string(); }

}  // namespace

TEST(JsonParse, LenientGrammarTable) {
    struct Case {
        std::string text;
        std::string printed;
    } cases[] = {
        {"", "null"},
        {"   \t\r\n\v\f", "null"},
        {"nul", "null"},
        {"null", "null"},
        {"true", "true"},
        {"tru", "null"},
        {"false", "false"},
        {"[1 2]", "[1,2]"},
        {"{\"a\" 1}", "{\"a\":1}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"[1,2", "[1,2]"},
        {"{\"a\":[1,{\"b\":\"x", "{\"a\":[1,{\"b\":\"x\"}]}"},
        {"\"abc", "\"abc\""},
        {"\"a\\u0041\"", "\"au0041\""},
        {"\"q\\\"b\\\\s\\/e\\x\"", "\"q\\\"b\\\\s/ex\""},
        {"\"nl\\nret\\rtab\\t\"", "\"nl\\nret\\rtab\\t\""},
        {"\"end\\", "\"end\\\\\""},  // a lone trailing backslash stays
        {"12abc", "12"},
        {"1.2.3", "1.2"},
        {"-0", "0"},
        {"007", "7"},
        {".5", "null"},  // '.' cannot start a number: an unknown word
        {"[1,,2]", "[1]"},  // the second comma starts no value
        {"{:1}", "{\"\":1}"},
        {"[true false null]", "[true,false,null]"},
        {"  {\"k\" : [ 1 , \"v\" ] } trailing", "{\"k\":[1,\"v\"]}"},
        // Exponents are read at every depth.
        {"1.5e3", "1500"},
        {"[5e-05]", "[5e-05]"},
        {"{\"a\":5e-05,\"b\":1}", "{\"a\":5e-05,\"b\":1}"},
        {"[1E+2,2e2,-3.5E-1]", "[100,200,-0.35]"},
        {"[1e,2]", "[1]"},  // "e" without digits is not an exponent and ends the array
        // A value that consumes nothing ends its container instead of looping.
        {"{a:1}", "{}"},
        {"[abc]", "[]"},
        {"[1,abc,2]", "[1]"},
        {"{\"a\" x}", "{\"a\":null}"},
        {"{\"a\":1,b:2}", "{\"a\":1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(reparsed(c.text), c.printed) << "input: " << c.text;
}

TEST(JsonParse, KindsAndPayloads) {
    JsonValue v = JsonValue::parse("{\"s\":\"x\",\"n\":2.5,\"a\":[true],\"o\":{}}");
    ASSERT_EQ(v.type, JsonValue::kObject);
    EXPECT_EQ(v.get("s").type, JsonValue::kString);
    EXPECT_EQ(v.get("n").number_value, 2.5);
    EXPECT_EQ(v.get("a")[0].type, JsonValue::kBool);
    EXPECT_EQ(v.get("o").type, JsonValue::kObject);
    // Every value carries every payload: the wrong one reads as empty.
    EXPECT_EQ(v.get("n").string_value, "");
    EXPECT_EQ(v.get("s").number_value, 0.0);
    // A string keeps raw bytes, including ones above 0x7F and control bytes.
    EXPECT_EQ(JsonValue::parse("\"\xC3\xA9\x01\"").string_value, "\xC3\xA9\x01");
}

TEST(JsonParse, NumberFailuresThrowLikeStod) {
    for (const char* text : {"-", "[-]", "{\"a\":-x}", "-."}) {
        try {
            JsonValue::parse(text);
            ADD_FAILURE() << text << " did not throw";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stod") << text;
        }
    }
    for (const char* text : {"1e400", "[-1e400]", "1e-400"}) {
        try {
            JsonValue::parse(text);
            ADD_FAILURE() << text << " did not throw";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stod") << text;
        }
    }
}

TEST(JsonParse, DeepNestingIsBoundedAndTerminates) {
    std::string ok = std::string(256, '[') + std::string(256, ']');
    EXPECT_EQ(JsonValue::parse(ok).to_string(), ok);
    EXPECT_THROW(JsonValue::parse(std::string(257, '[')), std::runtime_error);
    EXPECT_THROW(JsonValue::parse(std::string(100000, '[')), std::runtime_error);
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_THROW(JsonValue::parse(objects), std::runtime_error);
    // Closers alone are not nesting: the first value is null, the rest ignored.
    EXPECT_EQ(reparsed(std::string(100000, ']')), "null");
}

TEST(JsonWrite, NumbersTable) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {3.0, "3"},
        {-0.0, "0"},
        {2.5, "2.5"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1234567.5, "1.23457e+06"},
        {1e20, "1e+20"},
        {0.0000125, "1.25e-05"},
        {0.00005, "5e-05"},
        {0.0001, "0.0001"},
        {123456.75, "123457"},
        {-1.0, "-1"},
        {9007199254740992.0, "9007199254740992"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {9223372036854775808.0, "9.22337e+18"},  // 2^63 is not an int64
        {1.0 / 3.0, "0.333333"},
        {100000000.0 / 100000000.0 * 0.3, "0.3"},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonValue(c.value).to_string(), c.text) << c.value;
    EXPECT_EQ(JsonValue(42).to_string(), "42");
    EXPECT_EQ(JsonValue(int64_t{-7}).to_string(), "-7");
    EXPECT_EQ(JsonValue(uint32_t{4294967295u}).to_string(), "4294967295");
}

TEST(JsonWrite, NumbersIgnoreTheLocale) {
    // A locale with a decimal comma, if the system has one.
    const char* names[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"};
    const char* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    for (const char* n : names)
        if (std::setlocale(LC_ALL, n)) break;
    EXPECT_EQ(JsonValue(2.5).to_string(), "2.5");
    EXPECT_EQ(JsonValue::parse("[2.5,5e-05]").to_string(), "[2.5,5e-05]");
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(JsonWrite, StringsAndKeys) {
    EXPECT_EQ(JsonValue("q\"b\\t\t").to_string(), "\"q\\\"b\\\\t\\t\"");
    EXPECT_EQ(JsonValue("a\nb\rc").to_string(), "\"a\\nb\\rc\"");
    JsonValue o;
    o.set("b", 1);
    o.set("a", 2);
    o.set("B", 3);
    o.set("ab", 4);
    o.set("\xC3\xA9", 5);  // bytes above 0x7F sort after ASCII
    EXPECT_EQ(o.to_string(), "{\"B\":3,\"a\":2,\"ab\":4,\"b\":1,\"\xC3\xA9\":5}");
    JsonValue key;
    key.set("k\"\x01", true);  // keys are escaped like strings
    EXPECT_EQ(key.to_string(), R"({"k\"\u0001":true})");
}

// Whatever a payload holds, the text is JSON in valid UTF-8: control characters as \u00XX, each
// byte outside a well-formed sequence as \ufffd, well-formed sequences unchanged.
TEST(JsonWrite, ControlCharactersAndInvalidUtf8AreEscaped) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", R"("\u007f")"},
        {"\t\n\r", R"("\t\n\r")"},
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},  // 2, 3, 4 bytes
        {"\xFF", R"("\ufffd")"},
        {"\xC3", R"("\ufffd")"},                   // cut short at the end
        {"\xC3(", R"("\ufffd(")"},                 // cut short by ASCII
        {"\xC0\xAF", R"("\ufffd\ufffd")"},          // overlong '/'
        {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},  // overlong, three bytes
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\x80" "a", R"("\ufffda")"},             // lone continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(JsonValue(c.in).to_string(), c.out) << c.out;
    // The same inside long plain runs, at every offset: the writer skips plain text several bytes at a time.
    for (const auto& c : cases) {
        for (size_t offset = 0; offset < 17; ++offset) {
            const std::string before(offset, 'a'), after(19 - offset, '0');
            EXPECT_EQ(JsonValue(before + c.in + after).to_string(),
                      "\"" + before + c.out.substr(1, c.out.size() - 2) + after + "\"")
                << c.out << " at " << offset;
        }
    }
}

TEST(JsonParse, ValueBudgetStopsTheParseEarly) {
    EXPECT_EQ(JsonValue::parse("[1,2,3]", 4).array_items.size(), 3u);
    EXPECT_THROW(JsonValue::parse("[1,2,3]", 3), JsonBudgetExceeded);
    EXPECT_THROW(JsonValue::parse(R"({"a":{"b":[1]}})", 3), JsonBudgetExceeded);
    EXPECT_EQ(JsonValue::parse(R"({"a":{"b":[1]}})", 4).to_string(), R"({"a":{"b":[1]}})");
    // A flat array of a million single digits stops at the budget instead of growing to ~120 MB.
    std::string flat = "[0";
    for (int i = 1; i < 1'000'000; ++i) flat += ",0";
    flat += "]";
    EXPECT_THROW(JsonValue::parse(flat, 65'536), JsonBudgetExceeded);
    EXPECT_EQ(JsonValue::parse(flat).array_items.size(), 1'000'000u);  // no budget: as before
}

TEST(JsonValueModel, LookupsSetAndPushBack) {
    JsonValue v;
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ(v.to_string(), "null");
    v.set("x", JsonValue("y"));
    EXPECT_EQ(v.type, JsonValue::kObject);
    EXPECT_EQ(v.to_string(), "{\"x\":\"y\"}");
    v.set("x", 5);  // replaces
    EXPECT_EQ(v.to_string(), "{\"x\":5}");

    JsonValue a;
    a.push_back(1);
    JsonValue item("s");
    a.push_back(item);
    a.push_back(std::move(item));
    EXPECT_EQ(a.type, JsonValue::kArray);
    EXPECT_EQ(a.to_string(), "[1,\"s\",\"s\"]");

    // Missing members and elements give shared, empty nulls.
    for (const JsonValue* missing : {&v.get("nope"), &a.get("x"), &a[3], &v[0], &JsonValue(1.0).get("x")}) {
        EXPECT_TRUE(missing->is_null());
        EXPECT_EQ(missing->string_value, "");
        EXPECT_EQ(missing->number_value, 0.0);
        EXPECT_TRUE(missing->array_items.empty());
        EXPECT_TRUE(missing->object_members.empty());
    }

    // Setting into a value of another kind stores but neither prints nor finds.
    JsonValue n(7);
    n.set("k", 1);
    n.push_back(2);
    EXPECT_EQ(n.to_string(), "7");
    EXPECT_TRUE(n.get("k").is_null());
    EXPECT_TRUE(n[0].is_null());

    // Copies are deep.
    JsonValue copy = v;
    copy.set("x", 6);
    EXPECT_EQ(v.get("x").number_value, 5.0);
}

TEST(JsonValueModel, SaturatingIntegerConversion) {
    using zelmor::rpc::json_to_int64;
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(json_to_int64(2.9), 2);
    EXPECT_EQ(json_to_int64(-2.9), -2);
    EXPECT_EQ(json_to_int64(1e30), max);
    EXPECT_EQ(json_to_int64(9223372036854775808.0), max);
    EXPECT_EQ(json_to_int64(-1e30), min);
    EXPECT_EQ(json_to_int64(-9223372036854775808.0), min);
    EXPECT_EQ(json_to_int64(std::numeric_limits<double>::infinity()), max);
    EXPECT_EQ(json_to_int64(std::nan("")), 0);
}

TEST(JsonValueModel, LargeDocumentRoundTrips) {
    JsonValue doc;
    for (int i = 0; i < 20000; ++i) {
        JsonValue entry;
        entry.set("i", i);
        entry.set("h", std::string(64, 'a' + i % 26));
        entry.set("v", i / 8.0);
        doc.push_back(std::move(entry));
    }
    std::string text = doc.to_string();
    EXPECT_GT(text.size(), 1000000u);
    EXPECT_EQ(JsonValue::parse(text).to_string(), text);
}

namespace {

bool keys_are_plain(const JsonValue& v) {
    for (const auto& item : v.array_items)
        if (!keys_are_plain(item)) return false;
    for (const auto& [key, member] : v.object_members)
        if (key.find_first_of("\"\\") != std::string::npos || !keys_are_plain(member)) return false;
    return true;
}

}  // namespace

TEST(JsonParse, RandomInputsTerminateWithValuesOrKnownErrors) {
    // Deterministic fuzzing over the characters the grammar cares about.
    const std::string alphabet = "[]{}\":,-.0123456789eE+ \\ntrufalsx\t";
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 50000; ++i) {
        std::string text(next() % 40, ' ');
        for (char& c : text) c = alphabet[next() % alphabet.size()];
        try {
            JsonValue v = JsonValue::parse(text);
            // Whatever was read prints as text that reads back to the same value.
            std::string printed = v.to_string();
            if (keys_are_plain(v)) {  // keys are written unescaped, so only plain ones read back
                EXPECT_EQ(JsonValue::parse(printed).to_string(), printed) << text;
            }
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
    }
}
