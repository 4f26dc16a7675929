#include "rpc/json.h"

#include "core/hex_pair.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace zelmor::rpc {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
public:
    Parser(std::string_view text, size_t max_values) : s_(text), values_left_(max_values) {}

    // depth: how many arrays and objects enclose this value.
    JsonValue value(int depth) {
        skip_space();
        if (at_end()) return {};
        char c = s_[pos_];
        // Counted before the value is built, so a budget stops the parse
        // before the memory is spent. An unknown word consumes nothing and
        // builds nothing, but is counted too: it ends the parse anyway.
        if (values_left_ == 0) throw JsonBudgetExceeded();
        --values_left_;
        if (c == '"') return JsonValue(string());
        if (c == '-' || is_digit(c)) return number();
        if (c == '[') return array(depth + 1);
        if (c == '{') return object(depth + 1);
        std::string_view rest = s_.substr(pos_);
        if (rest.starts_with("null")) {
            pos_ += 4;
            return {};
        }
        if (rest.starts_with("true")) {
            pos_ += 4;
            return JsonValue(true);
        }
        if (rest.starts_with("false")) {
            pos_ += 5;
            return JsonValue(false);
        }
        return {};  // unknown word: nothing consumed
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }

    void skip_space() {
        while (!at_end() && is_space(s_[pos_])) ++pos_;
    }

    // At '"'. An unterminated string ends with the text. \n, \r and \t map to
    // their control characters; a backslash before any other character gives
    // that character; a trailing lone backslash stays.
    std::string string() {
        ++pos_;
        std::string out;
        while (!at_end()) {
            size_t stop = s_.find_first_of("\"\\", pos_);
            if (stop == std::string_view::npos) stop = s_.size();
            out.append(s_.data() + pos_, stop - pos_);
            pos_ = stop;
            if (at_end()) break;
            if (s_[pos_] == '"') {
                ++pos_;
                break;
            }
            if (pos_ + 1 >= s_.size()) {  // backslash is the last character
                out.push_back('\\');
                ++pos_;
                break;
            }
            char e = s_[pos_ + 1];
            out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
            pos_ += 2;
        }
        return out;
    }

    // Optional '-', a run of digits and dots, then an exponent when one with
    // digits follows. The longest convertible prefix of the run gives the value
    // (1.2.3 is 1.2); the whole run is consumed.
    JsonValue number() {
        const size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        while (!at_end() && (is_digit(s_[pos_]) || s_[pos_] == '.')) ++pos_;
        if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            size_t p = pos_ + 1;
            if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
            if (p < s_.size() && is_digit(s_[p])) {
                while (p < s_.size() && is_digit(s_[p])) ++p;
                pos_ = p;
            }
        }
        double v = 0.0;
        auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, v);
        if (ec == std::errc::invalid_argument || ptr == s_.data() + start) throw std::invalid_argument("stod");
        if (ec == std::errc::result_out_of_range) throw std::out_of_range("stod");
        return JsonValue(v);
    }

    void check_depth(int depth) const {
        if (depth > JsonValue::kMaxDepth) throw std::runtime_error("JSON nesting deeper than 256 levels");
    }

    JsonValue array(int depth) {
        check_depth(depth);
        ++pos_;
        skip_space();
        JsonValue result;
        result.type = JsonValue::kArray;
        while (!at_end()) {
            if (s_[pos_] == ']') {
                ++pos_;
                break;
            }
            const size_t start = pos_;
            JsonValue item = value(depth);
            if (pos_ == start) break;  // nothing consumed: end the array here
            result.array_items.push_back(std::move(item));
            skip_space();
            if (!at_end() && s_[pos_] == ',') {
                ++pos_;
                skip_space();
            }
        }
        return result;
    }

    JsonValue object(int depth) {
        check_depth(depth);
        ++pos_;
        skip_space();
        JsonValue result;
        result.type = JsonValue::kObject;
        while (!at_end()) {
            if (s_[pos_] == '}') {
                ++pos_;
                break;
            }
            const size_t start = pos_;
            std::string key;
            if (s_[pos_] == '"') key = string();
            skip_space();
            if (!at_end() && s_[pos_] == ':') ++pos_;
            skip_space();
            JsonValue member = value(depth);
            if (pos_ == start) break;  // neither key, colon nor value: end the object here
            result.object_members.insert_or_assign(std::move(key), std::move(member));
            skip_space();
            if (!at_end() && s_[pos_] == ',') {
                ++pos_;
                skip_space();
            }
        }
        return result;
    }

    std::string_view s_;
    size_t pos_ = 0;
    size_t values_left_;
};

// Room for any number's text: a 64-bit integer or %g with six digits.
constexpr size_t kNumberRoom = 24;

size_t estimate_size(const JsonValue& v) {
    switch (v.type) {
        case JsonValue::kBool: return 5;
        case JsonValue::kNumber: return kNumberRoom;
        case JsonValue::kString: return v.string_value.size() + 2;
        case JsonValue::kArray: {
            size_t n = 2 + v.array_items.size();
            for (const auto& item : v.array_items) n += estimate_size(item);
            return n;
        }
        case JsonValue::kObject: {
            size_t n = 2 + v.object_members.size();
            for (const auto& [key, member] : v.object_members) n += key.size() + 3 + estimate_size(member);
            return n;
        }
        default: return 4;
    }
}

}  // namespace

void write_json_number(double x, std::string& out) {
    char buf[64];
    std::to_chars_result r;
    // The range test keeps the cast defined; 2^63 itself is out of range.
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0 &&
        static_cast<double>(static_cast<int64_t>(x)) == x) {
        r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(x));
    } else {
        // As printf("%.6g") in the C locale.
        r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 6);
    }
    out.append(buf, r.ptr);
}

namespace {

// Byte classes of the string writer: 0 copied as it is, 1 a two-character
// escape, 2 a \u00XX escape, 3 the lead byte of a multi-byte sequence that
// must be checked.
constexpr std::array<uint8_t, 256> kStringClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 2;
    t['\t'] = t['\n'] = t['\r'] = t['"'] = t['\\'] = 1;
    t[0x7F] = 2;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
    return t;
}();

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0
// when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8_sequence(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Whether none of the eight bytes at p needs escaping (class 0 above): no control byte, quote, backslash,
// DEL or byte from 0x80 up. Long texts such as hex are mostly such runs.
bool plain_run8(const char* p) {
    constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
    uint64_t x;
    std::memcpy(&x, p, 8);
    const auto has_zero = [](uint64_t v) { return (v - k01) & ~v; };
    const uint64_t flagged = ((x - 0x20 * k01) & ~x) | x | has_zero(x ^ ('"' * k01)) | has_zero(x ^ ('\\' * k01)) |
                             has_zero(x ^ (0x7F * k01));
    return (flagged & k80) == 0;
}

}  // namespace

void write_json_string(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t from = 0;  // start of the bytes not yet copied
    size_t i = 0;
    while (i < s.size()) {
        while (i + 8 <= s.size() && plain_run8(s.data() + i)) i += 8;
        if (i == s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const uint8_t cls = kStringClass[c];
        if (cls == 0) {
            ++i;
            continue;
        }
        if (cls == 3) {
            if (size_t n = utf8_sequence(s, i)) {
                i += n;
                continue;
            }
        }
        out.append(s.data() + from, i - from);
        if (cls == 1) {
            out.push_back('\\');
            out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : static_cast<char>(c));
        } else if (cls == 2) {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(esc, 6);
        } else {
            out.append("\\ufffd");
        }
        from = ++i;
    }
    out.append(s.data() + from, s.size() - from);
    out.push_back('"');
}

namespace {

// The two hex digits of every byte value, for writing a byte at a time.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
    std::array<std::array<char, 2>, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = {detail::kHexDigits[b >> 4], detail::kHexDigits[b & 0x0f]};
    return t;
}();

}  // namespace

void write_json_hex(const uint8_t* bytes, size_t size, std::string& out) {
    // Through a small buffer: appending whole runs beats growing the string a byte at a time, and
    // nothing is written twice.
    char buf[1024];
    out.push_back('"');
    while (size != 0) {
        const size_t n = std::min(size, sizeof buf / 2);
        for (size_t i = 0; i < n; ++i) std::memcpy(buf + 2 * i, kHexPairs[bytes[i]].data(), 2);
        out.append(buf, 2 * n);
        bytes += n;
        size -= n;
    }
    out.push_back('"');
}

JsonValue JsonValue::parse(std::string_view text) { return Parser(text, SIZE_MAX).value(0); }

JsonValue JsonValue::parse(std::string_view text, size_t max_values) { return Parser(text, max_values).value(0); }

size_t JsonValue::text_size_hint() const { return estimate_size(*this); }

std::string JsonValue::to_string() const {
    std::string out;
    out.reserve(estimate_size(*this));
    write_to(out);
    return out;
}

void JsonValue::write_to(std::string& out) const {
    switch (type) {
        case kBool: out.append(bool_value ? "true" : "false"); return;
        case kNumber: write_json_number(number_value, out); return;
        case kString: write_json_string(string_value, out); return;
        case kArray: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : array_items) {
                if (!first) out.push_back(',');
                first = false;
                item.write_to(out);
            }
            out.push_back(']');
            return;
        }
        case kObject: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : object_members) {
                if (!first) out.push_back(',');
                first = false;
                write_json_string(key, out);
                out.push_back(':');
                member.write_to(out);
            }
            out.push_back('}');
            return;
        }
        default: out.append("null"); return;
    }
}

const JsonValue& JsonValue::get(const std::string& key) const {
    static const JsonValue missing_member;
    if (type != kObject) return missing_member;
    auto it = object_members.find(key);
    return it == object_members.end() ? missing_member : it->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
    static const JsonValue missing_element;
    if (type != kArray || index >= array_items.size()) return missing_element;
    return array_items[index];
}

void JsonValue::set(const std::string& key, const JsonValue& value) {
    if (type == kNull) type = kObject;
    object_members.insert_or_assign(key, value);
}

void JsonValue::set(const std::string& key, JsonValue&& value) {
    if (type == kNull) type = kObject;
    object_members.insert_or_assign(key, std::move(value));
}

void JsonValue::set(std::string&& key, JsonValue&& value) {
    if (type == kNull) type = kObject;
    object_members.insert_or_assign(std::move(key), std::move(value));
}

void JsonValue::push_back(const JsonValue& value) {
    if (type == kNull) type = kArray;
    array_items.push_back(value);
}

void JsonValue::push_back(JsonValue&& value) {
    if (type == kNull) type = kArray;
    array_items.push_back(std::move(value));
}

int64_t json_to_int64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

}  // namespace zelmor::rpc
