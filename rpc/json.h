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
// its container, and nesting deeper than kMaxDepth is an error. Reading and
// writing numbers does not depend on the locale.
//
// A value is owned by one thread at a time; the two shared null values
// returned for missing members and elements are immutable.
#pragma once

#include <cstdint>
#include <map>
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

    // Compact text, written into one buffer reserved up front.
    std::string to_string() const;
    // Appends the compact text to out.
    void write_to(std::string& out) const;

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

// The one conversion from a JSON number to an integer: truncates toward zero
// and saturates at the int64 range instead of overflowing; NaN gives 0.
int64_t json_to_int64(double value);

}  // namespace zelmor::rpc
