// The JSON document model: the wire format of all JSON-RPC traffic.
//
// One value type holds every kind; all payload fields are always present and
// only the one selected by `type` is printed or looked up, so reading the
// wrong payload gives an empty value instead of an error. Numbers are doubles.
// Objects keep their members sorted by key (std::string order), which fixes
// the member order of every reply.
//
// The parser is lenient (missing commas and colons are accepted, a malformed
// tail is ignored) but always terminates: a value that consumes nothing ends
// its container, and nesting deeper than kMaxDepth is an error. A caller that
// parses untrusted text passes a value budget: every value costs about
// sizeof(JsonValue) (~120 bytes) however short its text, so without one a
// flat array of single digits grows to some 60 times its text. Reading and
// writing numbers does not depend on the locale.
//
// The writer emits valid JSON in valid UTF-8 whatever the payloads hold:
// keys are escaped like strings, control characters other than \t, \n and
// \r become \u00XX, and each byte that is not part of a well-formed UTF-8
// sequence becomes \ufffd.
//
// A value is owned by one thread at a time; the two shared null values
// returned for missing members and elements are immutable.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zelmor::rpc {

class JsonValue {
public:
    static constexpr int32_t kNull = 0;
    static constexpr int32_t kBool = 1;
    static constexpr int32_t kNumber = 2;
    static constexpr int32_t kString = 3;
    static constexpr int32_t kArray = 4;
    static constexpr int32_t kObject = 5;

    // Arrays and objects nested deeper than this make parse throw.
    static constexpr int kMaxDepth = 256;

    int32_t type = kNull;
    bool bool_value = false;
    double number_value = 0.0;
    std::string string_value;
    std::vector<JsonValue> array_items;
    std::map<std::string, JsonValue> object_members;

    JsonValue() = default;
    JsonValue(bool b) : type(kBool), bool_value(b) {}
    JsonValue(double d) : type(kNumber), number_value(d) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    JsonValue(T n) : type(kNumber), number_value(static_cast<double>(n)) {}
    JsonValue(const char* s) : type(kString), string_value(s) {}
    JsonValue(std::string_view s) : type(kString), string_value(s) {}
    JsonValue(const std::string& s) : type(kString), string_value(s) {}
    JsonValue(std::string&& s) : type(kString), string_value(std::move(s)) {}

    JsonValue(const JsonValue&) = default;
    JsonValue(JsonValue&&) noexcept = default;
    JsonValue& operator=(const JsonValue&) = default;
    JsonValue& operator=(JsonValue&&) noexcept = default;
    ~JsonValue() = default;

    // Parses the first value of text; what follows it is ignored. Throws
    // std::invalid_argument or std::out_of_range (what() "stod") for a number
    // that cannot be converted, std::runtime_error for nesting beyond kMaxDepth.
    static JsonValue parse(std::string_view text);
    // As above, but throws JsonBudgetExceeded as soon as more than max_values
    // values (members and elements included) have been read.
    static JsonValue parse(std::string_view text, size_t max_values);

    // Compact text, written into one buffer reserved up front.
    std::string to_string() const;
    // Appends the compact text to out.
    void write_to(std::string& out) const;
    // At least the length of the compact text in the common case (numbers are
    // counted at their widest); for reserving room before write_to.
    size_t text_size_hint() const;

    bool is_null() const { return type == kNull; }
    bool is_object() const { return type == kObject; }
    bool is_array() const { return type == kArray; }

    // The member (object) or element (array); a shared null value otherwise.
    const JsonValue& get(const std::string& key) const;
    const JsonValue& operator[](size_t index) const;

    // A null value first becomes an object / array. On a value of another kind
    // the member or item is stored but never printed or found.
    void set(const std::string& key, const JsonValue& value);
    void set(const std::string& key, JsonValue&& value);
    void set(std::string&& key, JsonValue&& value);
    void push_back(const JsonValue& value);
    void push_back(JsonValue&& value);
};

// Thrown by parse when the text holds more values than the caller allows.
class JsonBudgetExceeded : public std::runtime_error {
public:
    JsonBudgetExceeded() : std::runtime_error("JSON value budget exceeded") {}
};

// Appends s as a JSON string literal, escaped as the writer escapes strings.
void write_json_string(std::string_view s, std::string& out);
// Appends a number as the writer writes a number value.
void write_json_number(double value, std::string& out);
// Appends the string literal of the bytes' lower-case hex: the text write_json_string gives for
// crypto::bytes_to_hex(bytes), written without the intermediate string.
void write_json_hex(const uint8_t* bytes, size_t size, std::string& out);

// The one conversion from a JSON number to an integer: truncates toward zero
// and saturates at the int64 range instead of overflowing; NaN gives 0.
int64_t json_to_int64(double value);

}  // namespace zelmor::rpc
