// Shared by the method handlers: how parameters are picked out of a request and how ledger values
// become JSON numbers. Internal to rpc/.
#pragma once

#include "core/uint256.h"
#include "rpc/json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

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

// The usual text parameter: member `key` of an object, else element 0 of an array. A value that is
// not a string gives its (empty) string payload. Throws `missing` when neither shape is there.
inline std::string text_from_member_or_first(const JsonValue& params, const std::string& key,
                                             const char* missing) {
    if (const JsonValue* v = member(params, key)) return v->string_value;
    if (const JsonValue* v = first(params)) return v->string_value;
    throw std::runtime_error(missing);
}

// A bare string, else element 0 of an array.
inline std::string text_from_string_or_first(const JsonValue& params, const char* missing) {
    if (params.type == JsonValue::kString) return params.string_value;
    if (const JsonValue* v = first(params)) return v->string_value;
    throw std::runtime_error(missing);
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

// A JSON number as a signed 32-bit integer, saturating at the int32 range.
inline int32_t to_int32(double value) {
    const int64_t v = json_to_int64(value);
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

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
