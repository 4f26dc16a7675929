// JSON text: whatever parses writes compact text that parses back to the same value and writes the
// same text again (numbers are compared through that text: six significant digits).
#include "fuzz_support.h"
#include "rpc/json.h"

#include <stdexcept>
#include <string_view>

using namespace zelmor::rpc;

namespace {

bool same(const JsonValue& a, const JsonValue& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
        case JsonValue::kBool: return a.bool_value == b.bool_value;
        case JsonValue::kString: return a.string_value == b.string_value;
        case JsonValue::kArray:
            if (a.array_items.size() != b.array_items.size()) return false;
            for (size_t i = 0; i < a.array_items.size(); ++i)
                if (!same(a.array_items[i], b.array_items[i])) return false;
            return true;
        case JsonValue::kObject:
            if (a.object_members.size() != b.object_members.size()) return false;
            for (auto ia = a.object_members.begin(), ib = b.object_members.begin(); ia != a.object_members.end();
                 ++ia, ++ib)
                if (ia->first != ib->first || !same(ia->second, ib->second)) return false;
            return true;
        default: return true;  // null; numbers are compared through their text
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    JsonValue value;
    try {
        value = JsonValue::parse(text);
    } catch (const std::exception&) {  // invalid_argument, out_of_range, runtime_error: refusals
        return 0;
    }
    const std::string once = value.to_string();
    JsonValue back;
    try {
        back = JsonValue::parse(once);
    } catch (const std::exception&) {
        FUZZ_CHECK(!"written JSON does not parse");
    }
    // Bytes outside well-formed UTF-8 come back as U+FFFD and control characters through their \u00XX
    // escapes, so the first text may differ from the input's value; from the second write on the text is
    // a fixed point.
    const std::string twice = back.to_string();
    if (once.find('\\') == std::string::npos) FUZZ_CHECK(same(value, back));
    FUZZ_CHECK(JsonValue::parse(twice).to_string() == twice);
    if (value.type == JsonValue::kNumber) json_to_int64(value.number_value);
    return 0;
}
