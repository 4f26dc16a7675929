// Shared by the method handlers: how parameters are picked out of a request and how ledger values
// become JSON numbers. Internal to rpc/.
#pragma once

#include "core/crypto.h"
#include "core/uint256.h"
#include "rpc/json.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelmor::rpc::params {

// Member `key` of an object (a member whose value is null still counts); nullptr otherwise.
inline const JsonValue* member(const JsonValue& params, const std::string& key) {
    if (!params.is_object()) return nullptr;
    auto it = params.object_members.find(key);
    return it == params.object_members.end() ? nullptr : &it->second;
}

// Element 0 of a non-empty array; nullptr otherwise.
inline const JsonValue* first(const JsonValue& params) {
    if (!params.is_array() || params.array_items.empty()) return nullptr;
    return &params.array_items[0];
}

// Element i of an array long enough; nullptr otherwise.
inline const JsonValue* element(const JsonValue& params, size_t i) {
    if (!params.is_array() || params.array_items.size() <= i) return nullptr;
    return &params.array_items[i];
}

// ---- Checked readers ---------------------------------------------------------------------------------
//
// Every handler takes its parameters through these, at the top of the handler, so that every method
// refuses a value of the wrong type or form the same way: "Invalid parameter '<name>': expected <what>",
// without a library's own text. A parameter that is absent raises the method's own "... required" text.

// Where a method looks for a parameter, tried in the order of this list: the parameters themselves
// when they are a bare value of that kind (kBareString, kBareNumber), element `index` of an array
// (kElement), member `key` of an object (kMember).
enum Shape : unsigned { kBareString = 1, kBareNumber = 2, kElement = 4, kMember = 8 };

struct Where {
    const char* name;  // named in refusals: the object key, or the documented name of the element
    unsigned shapes;
    size_t index = 0;
};

// The parameter's value, or nullptr when the request does not carry it in any of the shapes.
inline const JsonValue* find(const JsonValue& params, const Where& where) {
    if ((where.shapes & kBareString) && params.type == JsonValue::kString) return &params;
    if ((where.shapes & kBareNumber) && params.type == JsonValue::kNumber) return &params;
    if (where.shapes & kElement) {
        if (const JsonValue* v = element(params, where.index)) return v;
    }
    if (where.shapes & kMember) {
        if (const JsonValue* v = member(params, where.name)) return v;
    }
    return nullptr;
}

// The parameter, or the method's `missing` text when it is absent.
inline const JsonValue& require(const JsonValue& params, const Where& where, const char* missing) {
    if (const JsonValue* v = find(params, where)) return *v;
    throw std::runtime_error(missing);
}

[[noreturn]] inline void refuse(const char* name, const std::string& expected) {
    throw std::runtime_error("Invalid parameter '" + std::string(name) + "': expected " + expected);
}

inline const std::string& string_of(const JsonValue& v, const char* name, const char* expected) {
    if (v.type != JsonValue::kString) refuse(name, expected);
    return v.string_value;
}

inline bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline constexpr const char* kExpectAddress = "an address (Base58 text such as 1N7AxmWXS6mHDaMUvoX9AcJdUVK592vZmW)";
inline constexpr const char* kExpectHash = "64 hex digits";
inline constexpr const char* kExpectHex = "hex text (pairs of the digits 0-9 and a-f, nothing else)";
inline constexpr const char* kExpectWhole = "a whole number from 0 to 4294967295";

// A valid address, checksum included.
inline std::string address(const JsonValue& v, const char* name) {
    const std::string& text = string_of(v, name, kExpectAddress);
    if (!crypto::validate_address(text)) refuse(name, kExpectAddress);
    return text;
}

// A hash or transaction id: exactly 64 hex digits, most significant first.
inline uint256 hash(const JsonValue& v, const char* name) {
    const std::string& text = string_of(v, name, kExpectHash);
    if (text.size() != 64 || !std::all_of(text.begin(), text.end(), is_hex_digit)) refuse(name, kExpectHash);
    return uint256::from_hex(text);
}

// A non-empty byte string as hex: an even number of hex digits and nothing else.
inline std::vector<uint8_t> hex_bytes(const JsonValue& v, const char* name) {
    const std::string& text = string_of(v, name, kExpectHex);
    if (text.empty() || text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), is_hex_digit))
        refuse(name, kExpectHex);
    return crypto::hex_to_bytes(text);
}

// A JSON number that is a whole number from 0 to 2^32 - 1 (a height, a count).
inline uint32_t whole_uint32(const JsonValue& v, const char* name, const char* expected = kExpectWhole) {
    if (v.type != JsonValue::kNumber) refuse(name, expected);
    const double d = v.number_value;
    if (!std::isfinite(d) || d < 0 || d > 4294967295.0 || std::floor(d) != d) refuse(name, expected);
    return static_cast<uint32_t>(d);
}

// true/false, or a number (0 is false).
inline bool flag(const JsonValue& v, const char* name) {
    if (v.type == JsonValue::kBool) return v.bool_value;
    if (v.type == JsonValue::kNumber) return v.number_value != 0;
    refuse(name, "true, false or a number (0 for false)");
}

// What a transaction or block parser's refusal means, in a caller's words; the parsers' own texts ("Not enough
// data for OutPoint index") name their internals.
inline std::string decode_failure(const std::string& parser_text) {
    static constexpr std::pair<const char*, const char*> kMeaning[] = {
        {"Not enough data for version", "the bytes end inside a transaction's version"},
        {"Not enough data for timestamp", "the bytes end inside a transaction's timestamp"},
        {"Not enough bytes to deserialize uint256", "the bytes end inside a 32-byte hash"},
        {"Not enough data for OutPoint index", "the bytes end inside an input's output index"},
        {"Not enough data for signature", "the bytes end inside an input's signature"},
        {"Not enough data for pubkey", "the bytes end inside an input's public key"},
        {"Not enough data for sequence", "the bytes end inside an input's sequence"},
        {"Not enough data for TxOut value", "the bytes end inside an output's value"},
        {"Invalid script data: offset out of range", "the bytes end before an output's script"},
        {"Invalid script length encoding", "the bytes end inside an output's script length"},
        {"Invalid script data: insufficient bytes", "the bytes end inside an output's script"},
        {"Not enough data for message flag", "the bytes end before an output's message flag"},
        {"Not enough data for message length", "the bytes end inside an output's message length"},
        {"Not enough data for message", "the bytes end inside an output's message"},
        {"EncryptedMessage::deserialize: truncated version byte", "an output's message record is empty"},
        {"EncryptedMessage::deserialize: unknown format version", "an output's message has an unknown format version"},
        {"EncryptedMessage::deserialize: truncated header", "an output's message record is cut short"},
        {"EncryptedMessage::deserialize: truncated body", "an output's message record is cut short"},
        {"EncryptedMessage::deserialize: implausible ciphertext length",
         "an output's message announces more ciphertext than a message may hold"},
        {"Not enough data for locktime", "the bytes end inside a transaction's lock time"},
        {"Not enough data", "the bytes end before it is whole"},
    };
    for (const auto& [text, meaning] : kMeaning)
        if (parser_text == text) return meaning;
    return "these bytes do not decode as one";
}

// `bytes` decoded by `decode` (a transaction or block parser), exactly as the same bytes from a peer are: a
// length written in a longer form than it needs is read, and bytes after the end of what was decoded are
// ignored (the decoded value is written afresh wherever it goes, and its id is that of those bytes). A
// refusal names the parameter and says what is wrong with the bytes.
template <typename T, typename Decode>
T decoded(const std::vector<uint8_t>& bytes, const char* name, const char* what, Decode decode) {
    try {
        return decode(bytes);
    } catch (const std::exception& e) {
        refuse(name, std::string("the hex of a ") + what + " (" + decode_failure(e.what()) + ")");
    }
}

// A component the handler cannot work without; throws `missing` when the node has not set it.
template <typename T>
T& need(T* component, const char* missing) {
    if (!component) throw std::runtime_error(missing);
    return *component;
}
inline constexpr const char* kNoChain = "Blockchain not initialized";
inline constexpr const char* kNoMempool = "Mempool not initialized";
inline constexpr const char* kNoNetwork = "Network not initialized";

}  // namespace zelmor::rpc::params

namespace zelmor::rpc::out {

// The number each field shows. A 32-bit field is shown as a signed 32-bit number (2^31 and above
// come out negative), a 64-bit field as a signed 64-bit number, an amount in base units (exact up
// to 2^53) or in coins.
inline double i32_value(uint32_t v) { return static_cast<int32_t>(v); }
inline double i32_value(int32_t v) { return v; }
inline double i32_value(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline double i64_value(uint64_t v) { return static_cast<double>(static_cast<int64_t>(v)); }
inline double i64_value(int64_t v) { return static_cast<double>(v); }
inline double units_value(int64_t v) { return static_cast<double>(v); }
inline double coins_value(int64_t v) { return static_cast<double>(v) / 100000000.0; }

// The same numbers as values, and as text for results written straight into a reply.
inline JsonValue i32(uint32_t v) { return JsonValue(i32_value(v)); }
inline JsonValue i32(int32_t v) { return JsonValue(i32_value(v)); }
inline JsonValue i32(uint64_t v) { return JsonValue(i32_value(v)); }
inline JsonValue i64(uint64_t v) { return JsonValue(i64_value(v)); }
inline JsonValue i64(int64_t v) { return JsonValue(i64_value(v)); }
inline JsonValue units(int64_t v) { return JsonValue(units_value(v)); }
inline JsonValue coins(int64_t v) { return JsonValue(coins_value(v)); }
inline void write_i32(uint32_t v, std::string& text) { write_json_number(i32_value(v), text); }
inline void write_i64(uint64_t v, std::string& text) { write_json_number(i64_value(v), text); }
inline void write_coins(int64_t v, std::string& text) { write_json_number(coins_value(v), text); }
inline void write_units(int64_t v, std::string& text) { write_json_number(units_value(v), text); }
// A hash or id as the string its to_hex gives (most significant byte first), written in place.
inline void write_hash(const uint256& id, std::string& text) {
    uint8_t text_order[32];
    std::reverse_copy(id.data.begin(), id.data.end(), text_order);
    write_json_hex(text_order, sizeof text_order, text);
}

}  // namespace zelmor::rpc::out
