#include "rpc/json.h"

#include <charconv>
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
    explicit Parser(std::string_view text) : s_(text) {}

    // depth: how many arrays and objects enclose this value.
    JsonValue value(int depth) {
        skip_space();
        if (at_end()) return {};
        char c = s_[pos_];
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

void write_number(double x, std::string& out) {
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

void write_string(const std::string& s, std::string& out) {
    out.push_back('"');
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char* esc = nullptr;
        switch (s[i]) {
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            default: continue;
        }
        out.append(s, from, i - from);
        out.append(esc, 2);
        from = i + 1;
    }
    out.append(s, from, std::string::npos);
    out.push_back('"');
}

}  // namespace

JsonValue JsonValue::parse(std::string_view text) { return Parser(text).value(0); }

std::string JsonValue::to_string() const {
    std::string out;
    out.reserve(estimate_size(*this));
    write_to(out);
    return out;
}

void JsonValue::write_to(std::string& out) const {
    switch (type) {
        case kBool: out.append(bool_value ? "true" : "false"); return;
        case kNumber: write_number(number_value, out); return;
        case kString: write_string(string_value, out); return;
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
                out.push_back('"');
                out.append(key);  // keys are written as they are
                out.append("\":");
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
